import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory } from 'vue-router'

const fake = await vi.hoisted(async () => {
  const { installFakeInternals } = await import('../../shared/native/testing/fakeInternals.js')
  return installFakeInternals()
})
vi.mock('clientjs', () => ({ ClientJS: class { getFingerprint() { return 1 } } }))
// No page is drawn here, so the route's page need not be loaded: only where sign-in leads counts.
vi.mock('./MainPage.vue', () => ({ default: { name: 'MainPage', render: () => null } }))

const { default: LoginPage } = await import('./LoginPage.vue')
const { accountKind } = await import('./account.js')
const { createAppRouter } = await import('../router/index.js')
const { setRequestBases } = await import('../services/http.js')
const { useUserInfoStore } = await import('../stores/userInfo.js')
const { createUiI18n } = await import('../../shared/i18n/index.js')

const RECORD = { token: 'tok', nickname: 'Ana', id: 10001, acc: '13800138000', mailAddr: 'a@b.c', headImgUrl: '', regType: 1, state: 1 }
const reply = (body) => ({ status: 200, headers: {}, body, text: null, error: null })

describe('accountKind', () => {
  it.each([
    ['13800138000', 'phone'],
    ['19912345678', 'phone'],
    ['12800138000', null],
    [' 13800138000', null],
    ['1380013800', null],
    ['ana@example.test', 'email'],
    ['a@b.c', 'email'],
    ['a@@b.c', null],
    ['ana@example', null],
    ['an a@example.test', null],
  ])('%j is %s', (account, kind) => {
    expect(accountKind(account)).toBe(kind)
  })
})

describe('LoginPage', () => {
  let pinia
  let router

  function mountLogin(props = {}) {
    return mount(LoginPage, { props, global: { plugins: [pinia, router, createUiI18n('en-US')] } })
  }
  async function fill(wrapper, account, password = 'pw') {
    await wrapper.get('#login-account').setValue(account)
    await wrapper.get('#login-password').setValue(password)
  }

  beforeEach(async () => {
    pinia = createPinia()
    setActivePinia(pinia)
    localStorage.clear()
    router = createAppRouter(createMemoryHistory())
    await router.push('/login')
    setRequestBases({ v1: 'https://api.test/api/v1', v2: '', auth: '' })
    window.showToast = vi.fn()
    fake.handle('protect_text', ({ text }) => `p:${text}`)
    fake.calls.length = 0
  })
  afterEach(() => vi.restoreAllMocks())

  const proxied = () => fake.callsOf('proxy_request').map((c) => c.args.request)
  // Resolves when a navigation to `path` has finished.
  const arrivalAt = (path) =>
    new Promise((resolve) => {
      const stop = router.afterEach((to, _from, failure) => {
        if (to.path !== path || failure) return
        stop()
        resolve()
      })
    })

  it.each([
    ['13800138000', '/auth/login', { phone: '13800138000', password: 'pw', app: 'veskan' }],
    ['ana@example.test', '/auth/loginByEmail', { email: 'ana@example.test', password: 'pw', app: 'veskan' }],
  ])('signs %s in by its kind, stores the session and goes to /main', async (account, path, body) => {
    fake.handle('proxy_request', () => reply({ code: 200, data: RECORD }))
    const arrived = arrivalAt('/main')
    const wrapper = mountLogin()
    await fill(wrapper, account)
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(proxied()).toMatchObject([{ url: `https://api.test/api/v1${path}`, method: 'POST', body }])
    const store = useUserInfoStore()
    expect(store.getUserToken).toBe('tok')
    expect(store.userInfo.id).toBe('10001')
    expect(fake.callsOf('plugin:event|emit').map((c) => c.args.event)).toEqual(['login_success'])
    expect(wrapper.emitted('loginSuccess')).toHaveLength(1)
    await arrived
    expect(router.currentRoute.value.path).toBe('/main')
  })

  it.each([
    ['', 'pw', 'Please enter your account number and password'],
    ['13800138000', '', 'Please enter your account number and password'],
    ['12800138000', 'pw', 'Please enter a valid phone number or email'],
    [' 13800138000', 'pw', 'Please enter a valid phone number or email'],
  ])('refuses %j / %j without a request', async (account, password, toast) => {
    const wrapper = mountLogin()
    await fill(wrapper, account, password)
    await wrapper.get('button').trigger('submit')
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(proxied()).toEqual([])
    expect(window.showToast).toHaveBeenLastCalledWith(toast)
    expect(wrapper.get('button').attributes('disabled')).toBeUndefined()
  })

  it('sends one request for a double click, showing the busy label meanwhile', async () => {
    let answer
    fake.handle('proxy_request', () => new Promise((resolve) => (answer = resolve)))
    const wrapper = mountLogin({ modal: true })
    await fill(wrapper, '13800138000')
    await wrapper.get('form').trigger('submit')
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(proxied()).toHaveLength(1)
    expect(wrapper.get('button').text()).toBe('Logging in...')
    answer(reply({ code: 1008, message: 'wrong password' }))
    await flushPromises()
    expect(window.showToast).toHaveBeenCalledWith('wrong password')
    expect(wrapper.get('button').text()).toBe('Login')
    expect(wrapper.get('#login-account').element.value).toBe('13800138000')
  })

  it('stays signed out without a message when the record has no token', async () => {
    fake.handle('proxy_request', () => reply({ code: 200, data: { ...RECORD, token: '' } }))
    const wrapper = mountLogin()
    await fill(wrapper, '13800138000')
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(useUserInfoStore().isLogin).toBe(false)
    expect(window.showToast).not.toHaveBeenCalled()
    expect(wrapper.emitted('loginSuccess')).toBeUndefined()
  })

  it('announces login_success before closing the modal and telling the host; stays on the page in modal mode', async () => {
    fake.handle('proxy_request', () => reply({ code: 200, data: RECORD }))
    const store = useUserInfoStore()
    store.openLoginDialog()
    const order = []
    fake.handle('plugin:event|emit', () => null)
    const wrapper = mountLogin({ modal: true })
    const originalClose = store.closeLoginDialog
    vi.spyOn(store, 'closeLoginDialog').mockImplementation(() => {
      order.push(`close after ${fake.callsOf('plugin:event|emit').length} emits`)
      originalClose()
    })
    await router.push('/other').catch(() => {})
    const path = router.currentRoute.value.path
    await fill(wrapper, '13800138000')
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(order).toEqual(['close after 1 emits'])
    expect(wrapper.emitted('loginSuccess')).toHaveLength(1)
    expect(store.showLoginDialog).toBe(false)
    expect(router.currentRoute.value.path).toBe(path)
  })

  it('shows login.loginFailed when announcing the sign-in fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    fake.handle('proxy_request', () => reply({ code: 200, data: RECORD }))
    const emitCommand = window.__KESTRO_INTERNALS__.invoke
    window.__KESTRO_INTERNALS__.invoke = (cmd, args) => (cmd === 'plugin:event|emit' ? Promise.reject('bus down') : emitCommand(cmd, args))
    const wrapper = mountLogin()
    await fill(wrapper, '13800138000')
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    window.__KESTRO_INTERNALS__.invoke = emitCommand
    expect(window.showToast).toHaveBeenCalledWith('Login failed. Please try again.')
    expect(wrapper.emitted('loginSuccess')).toBeUndefined()
  })

  it.each([
    ['zh-CN', '打破边界，畅连无界'],
    ['fr-FR', 'Break Barriers,No Limits'],
  ])('shows the slogan of %s', (locale, slogan) => {
    const wrapper = mount(LoginPage, { global: { plugins: [pinia, router, createUiI18n(locale)] } })
    expect(wrapper.get('.login-slogan').text()).toBe(slogan)
  })

  it('shows the version the build gives it', () => {
    vi.stubEnv('VITE_KESTRO_VERSION', '2.14.7')
    try {
      const wrapper = mount(LoginPage, { global: { plugins: [pinia, router, createUiI18n('zh-CN')] } })
      expect(wrapper.get('.login-version').text()).toBe('Desktop Version 2.14.7')
    } finally {
      vi.unstubAllEnvs()
    }
  })
})

import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory } from 'vue-router'

const fake = await vi.hoisted(async () => {
  const { installFakeInternals } = await import('../shared/native/testing/fakeInternals.js')
  return installFakeInternals()
})
vi.mock('clientjs', () => ({ ClientJS: class { getFingerprint() { return 1 } } }))

const { default: App } = await import('./App.vue')
const { createAppRouter } = await import('./router/index.js')
const { useUserInfoStore } = await import('./stores/userInfo.js')
const { createUiI18n } = await import('../shared/i18n/index.js')

// A language list as an earlier fetch cached it.
const LISTS = JSON.stringify({ source: [{ key: 'zh', name: 'Chinese', model: ['default'] }], target: [{ key: 'en', name: 'English', model: ['default'] }] })

// Window calls made after the mounted page has settled: what the tests' own actions cause.
let settledAt = 0
const windowCalls = () =>
  fake.calls.slice(settledAt).filter((c) => c.cmd.startsWith('plugin:window|')).map((c) => [c.cmd.slice(14), c.args.label ?? 'own'])
const emitted = () => fake.callsOf('plugin:event|emit').map((c) => [c.args.event, c.args.payload])

let pinia
let router
let i18n
let wrapper

async function mountApp(path = '/index.html') {
  router = createAppRouter(createMemoryHistory())
  await router.push(path)
  i18n = createUiI18n()
  wrapper = mount(App, { global: { plugins: [pinia, router, i18n], stubs: { transition: false } }, attachTo: document.body })
  await vi.waitFor(() => expect(router.currentRoute.value.matched.length).toBeGreaterThan(0))
  // The main page centres the subtitle window once it is mounted; wait for that before acting.
  if (router.currentRoute.value.path === '/main') {
    await vi.waitFor(() => expect(fake.callsOf('plugin:window|primary_monitor')).toHaveLength(1))
  }
  await flushPromises()
  settledAt = fake.calls.length
  return wrapper
}

const byLabel = (label) => wrapper.get(`button[aria-label="${label}"]`)
const bodyButton = (text) => [...document.body.querySelectorAll('button')].find((b) => b.textContent.trim().startsWith(text))

// The router loads the main page on demand; compiling it can take longer than one test may on a
// busy machine, so it is loaded once here, under a deadline of its own.
beforeAll(() => import('./pages/MainPage.vue'), 60_000)

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  localStorage.clear()
  sessionStorage.clear()
  fake.calls.length = 0
  for (const name of ['hide', 'close', 'minimize', 'start_dragging']) fake.handle(`plugin:window|${name}`, () => null)
  fake.handle('proxy_request', () => ({ status: 200, body: { code: 500 }, text: null }))
  // What the main page asks the back end for when it is mounted: no monitor, no audio devices.
  fake.handle('plugin:window|primary_monitor', () => null)
  fake.handle('get_audio_devices', () => ({ microphones: [], system_audio: [] }))
  fake.handle('get_capture_status', () => ({ mic_capturing: false, system_capturing: false }))
  delete window.__veskanInitialRemBaseWidth
  vi.spyOn(navigator, 'language', 'get').mockReturnValue('zh-CN')
})
afterEach(() => {
  wrapper?.unmount()
  vi.restoreAllMocks()
})

describe('routing', () => {
  it.each(['/index.html', '/', '/nowhere/at/all'])('shows the main page for %s', async (path) => {
    await mountApp(path)
    expect(router.currentRoute.value.path).toBe('/main')
    expect(document.title).toBe('主页 - 翻译')
    expect(wrapper.find('.main-page').exists()).toBe(true)
  })

  it('shows the sign-in page on a white background only while signed out', async () => {
    await mountApp('/login')
    expect(document.title).toBe('登录 - Veskan翻译助手')
    expect(wrapper.get('.app-root').attributes('style')).toContain('#FFFFFF')
    useUserInfoStore().auth.token = 'tok'
    await router.push('/nowhere')
    await router.push('/login')
    expect(router.currentRoute.value.path).toBe('/main')
    expect(wrapper.get('.app-root').attributes('style')).toContain('#F8F8F8')
  })
})

describe('set-up', () => {
  it('installs the toast function, fixes the page scale and fetches the language list once per run', async () => {
    // An earlier run's list in local storage serves the language card, so the one request is the shell's.
    localStorage.setItem('languageStorage', LISTS)
    Object.defineProperty(document.documentElement, 'clientWidth', { configurable: true, value: 1000 })
    await mountApp()
    expect(typeof window.showToast).toBe('function')
    expect(document.documentElement.style.fontSize).toBe('100px')
    Object.defineProperty(document.documentElement, 'clientWidth', { configurable: true, value: 1600 })
    window.dispatchEvent(new Event('resize'))
    expect(document.documentElement.style.fontSize).toBe('100px')
    await vi.waitFor(() => expect(fake.callsOf('proxy_request').map((c) => c.args.request.url)).toEqual(['/translate/languages']))
  })

  it('asks for no language list when this run already has one', async () => {
    sessionStorage.setItem('languageStorage', LISTS)
    await mountApp()
    expect(fake.callsOf('proxy_request')).toEqual([])
  })

  it.each([
    ['de-AT', null, 'de-DE', []],
    ['ja-JP', null, 'en-US', ['en-US']],
    ['de-AT', 'zh-CN', 'zh-CN', ['zh-CN']],
  ])('with language %s and stored %s shows %s', async (tag, stored, locale, checked) => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue(tag)
    if (stored) localStorage.setItem('app-language', stored)
    await mountApp()
    expect(i18n.global.locale.value).toBe(locale)
    expect(useUserInfoStore().language).toBe(locale)
    expect(localStorage.getItem('app-language')).toBe(stored)
    wrapper.vm.view = 'language'
    await flushPromises()
    const marked = [...document.body.querySelectorAll('[data-locale]')].filter((b) => b.querySelector('.check'))
    expect(marked.map((b) => b.dataset.locale)).toEqual(checked)
  })
})

describe('title bar', () => {
  it('minimises, and closes the main window after hiding the subtitle window', async () => {
    await mountApp()
    await byLabel('最小化').trigger('click')
    await byLabel('关闭').trigger('click')
    await flushPromises()
    expect(windowCalls()).toEqual([['minimize', 'own'], ['hide', 'subtitle'], ['close', 'own']])
  })

  it('closes even when the subtitle window cannot be hidden', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    fake.handle('plugin:window|hide', () => {
      throw 'window not found: subtitle'
    })
    await mountApp()
    await byLabel('关闭').trigger('click')
    await flushPromises()
    expect(windowCalls().at(-1)).toEqual(['close', 'own'])
    expect(error).toHaveBeenCalledWith('Failed to hide subtitle window:', 'window not found: subtitle')
  })

  it('drags the window from the bar but not from its buttons or with another button', async () => {
    await mountApp()
    await wrapper.get('.title-bar').trigger('mousedown', { button: 0 })
    await wrapper.get('.title-bar').trigger('mousedown', { button: 2 })
    await byLabel('设置').trigger('mousedown', { button: 0 })
    await flushPromises()
    expect(windowCalls()).toEqual([['start_dragging', 'own']])
    expect(wrapper.get('.title-bar').attributes()).toHaveProperty('data-kestro-drag-region')
  })
})

describe('settings', () => {
  it('changes the UI locale, stores it and tells the other window, also for the locale in use', async () => {
    localStorage.setItem('app-language', 'en-US')
    await mountApp()
    for (const locale of ['en-US', 'zh-CN']) {
      await byLabel('设置').trigger('click')
      bodyButton('Interface Language').click()
      await flushPromises()
      document.body.querySelector(`[data-locale="${locale}"]`).click()
      await flushPromises()
      expect(wrapper.vm.view).toBe('none')
    }
    expect(localStorage.getItem('app-language')).toBe('zh-CN')
    expect(i18n.global.locale.value).toBe('zh-CN')
    expect(emitted()).toEqual([
      ['app_locale_change', { locale: 'en-US' }],
      ['app_locale_change', { locale: 'zh-CN' }],
    ])
  })

  it('stays open when the dark area around it is clicked', async () => {
    await mountApp()
    await byLabel('设置').trigger('click')
    document.body.querySelector('.dialog-overlay').click()
    await flushPromises()
    expect(wrapper.vm.view).toBe('setting')
  })

  it('offers sign-in while signed out', async () => {
    await mountApp()
    await byLabel('设置').trigger('click')
    bodyButton('登录').click()
    await flushPromises()
    expect(wrapper.vm.view).toBe('none')
    expect(useUserInfoStore().showLoginDialog).toBe(true)
  })

  it('signs out: hides the subtitle window, keeps the language choices, opens the sign-in modal on /main', async () => {
    localStorage.setItem('app-language', 'zh-CN')
    localStorage.setItem('sourceLang', 'ja')
    localStorage.setItem('userInfo', '{}')
    const store = useUserInfoStore()
    store.auth.token = 'tok'
    await mountApp('/main')
    await byLabel('设置').trigger('click')
    bodyButton('退出登录').click()
    await flushPromises()
    expect(wrapper.vm.view).toBe('logout')
    bodyButton('确定').click()
    await flushPromises()
    // The shell hides it before the session ends; the main page hides it again when it does.
    expect(windowCalls()).toEqual([['hide', 'subtitle'], ['hide', 'subtitle']])
    expect(store.isLogin).toBe(false)
    expect({ ...localStorage }).toEqual({ 'app-language': 'zh-CN', sourceLang: 'ja', targetLang: 'en' })
    expect(router.currentRoute.value.path).toBe('/main')
    expect(store.showLoginDialog).toBe(true)
    expect(wrapper.vm.view).toBe('none')
    expect(wrapper.find('.login-mask').exists()).toBe(true)
  })
})

describe('sign-in modal', () => {
  it('closes on the mask and on its close button, not on clicks inside the panel', async () => {
    const store = useUserInfoStore()
    await mountApp()
    store.openLoginDialog()
    await flushPromises()
    await wrapper.get('.login-panel').trigger('click')
    expect(store.showLoginDialog).toBe(true)
    await wrapper.get('.login-mask').trigger('click')
    expect(store.showLoginDialog).toBe(false)
    store.openLoginDialog()
    await flushPromises()
    await byLabel('关闭登录弹窗').trigger('click')
    expect(store.showLoginDialog).toBe(false)
  })

  it('goes on to /main after a sign-in through the modal over the sign-in page', async () => {
    const store = useUserInfoStore()
    await mountApp('/login')
    store.openLoginDialog()
    await flushPromises()
    wrapper.findComponent({ name: 'LoginModal' }).vm.$emit('loginSuccess')
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe('/main'))
    expect(store.showLoginDialog).toBe(false)
  })
})

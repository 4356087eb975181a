// The service access layer against the stand-in service's real HTTP server on 127.0.0.1. The
// bridge is the test fake; its proxy_request performs the request over HTTP as the back end does.
import { afterAll, beforeAll, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { installFakeInternals } from '../../shared/native/testing/fakeInternals.js'
import { proxyOverHttp } from '../../shared/native/testing/loopbackProxy.js'
import { DEFAULT_PASSWORD, startService } from '../../../../tools/service/src/server.js'

vi.mock('clientjs', () => ({ ClientJS: class { getFingerprint() { return 31337 } } }))

let service
let fake
let api
let http
let sessionAccessOf
let store

beforeAll(async () => {
  service = await startService()
  fake = installFakeInternals({ proxy_request: proxyOverHttp, protect_text: ({ text }) => `p:${text}`, unprotect_text: ({ text }) => text.slice(2) })
  vi.stubEnv('VITE_CONFIG_ENDPOINTS', `http://127.0.0.1:1/unreachable,${service.configUrl}`)
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
  const config = await import('./serverConfig.js')
  http = await import('./http.js')
  const server = config.applyServerConfig(await config.loadServerConfig())
  http.setRequestBases({ v1: server.apiUrl, v2: server.apiUrlV2, auth: server.apiUrl })
  api = await import('./api.js')
  const { router } = await import('../router/index.js')
  sessionAccessOf = (await import('../sessionAccess.js')).sessionAccessOf
  vi.spyOn(router, 'replace').mockResolvedValue()
})
afterAll(async () => {
  fake.uninstall()
  vi.unstubAllEnvs()
  vi.restoreAllMocks()
  await service.close()
})
beforeEach(async () => {
  setActivePinia(createPinia())
  localStorage.clear()
  sessionStorage.clear()
  window.showToast = vi.fn()
  const { useUserInfoStore } = await import('../stores/userInfo.js')
  store = useUserInfoStore()
  http.setSessionAccess(sessionAccessOf(store))
})

async function signIn(phone) {
  const record = await api.loginByPhone({ phone, password: DEFAULT_PASSWORD, app: 'veskan' })
  await store.onLoginSuccess({ nickname: record.nickname, id: String(record.id) }, { token: record.token })
  return record
}

describe('against the stand-in service', () => {
  it('takes the second endpoint when the first cannot be reached, with the service\'s own addresses', async () => {
    const { getApiUrl, getApiUrlV2, getSocketUrl } = await import('./serverConfig.js')
    expect([getApiUrl(), getApiUrlV2(), getSocketUrl()]).toEqual([
      `${service.url}/api/v1`,
      `${service.url}/api/v2`,
      `ws://127.0.0.1:${service.port}/api/v1`,
    ])
  })

  it('signs in, sends the identity headers and confirms the session', async () => {
    // The interface shows German: the requests name it.
    const { setUiLocale } = await import('../../shared/i18n/index.js')
    setUiLocale('de-DE')
    onTestFinished(() => setUiLocale('zh-CN'))
    const record = await signIn('13800138000')
    expect(record.nickname).toBe('Ana')
    expect(await store.checkAuth()).toBe(api.SessionVerdict.VALID)
    const me = service.requests.findLast((r) => r.path === '/api/v1/auth/me')
    expect(me.headers).toMatchObject({ 'x-os-type': 'pc', 'accept-language': 'de-DE', 'device-id': '31337' })
  })

  it('shows the service message of a refused sign-in', async () => {
    expect(await api.loginByEmail({ email: 'ana@example.test', password: 'wrong', app: 'veskan' })).toBeUndefined()
    expect(window.showToast).toHaveBeenCalledWith('邮箱或密码错误')
  })

  it.each([
    ['13900139000', '请尝试重新登录'],
    ['13600136000', '账号已在其他设备登录'],
    ['13700137000', null],
  ])('ends the session of account %s with its notice', async (phone, notice) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    await signIn(phone)
    expect(await store.checkAuth()).toBe(api.SessionVerdict.REFUSED)
    expect(store.isLogin).toBe(false)
    expect(localStorage.getItem('authToken')).toBeNull()
    window.showToast.mockClear()
    vi.advanceTimersByTime(1000)
    if (notice) expect(window.showToast).toHaveBeenCalledWith(notice)
    else expect(window.showToast).not.toHaveBeenCalled()
    vi.useRealTimers()
  })

  it('caches only the languages of the default model', async () => {
    const list = await api.initLanguageList()
    expect(list.source.map((e) => e.key)).toEqual(['zh', 'en', 'yue', 'ja', 'ar'])
    expect(list.target.map((e) => e.key)).not.toContain('tlh')
    expect(api.readCachedLanguageList()).toEqual(list)
  })
})

import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFakeInternals } from '../shared/native/testing/fakeInternals.js'

vi.mock('clientjs', () => ({ ClientJS: class { getFingerprint() { return 1 } } }))

const CONFIG = 'https://config-one.test/api/v1/config/baseUrl'
const envelope = (body) => ({ status: 200, headers: {}, body, text: null, error: null })

let fake
let app
let requests

// A back end whose proxy answers the configuration and the profile check; `profile` is the
// profile reply, or a string to refuse the request as a transport failure would.
async function start({ profile = { code: 200, data: { nickname: 'Ana', id: 1 } } } = {}) {
  requests = []
  fake = installFakeInternals({
    proxy_request: ({ request }) => {
      requests.push(request)
      if (request.url === CONFIG) return envelope({ code: 200, data: { apiUrl: 'api.test', socketUrl: 'rt.test' } })
      if (request.url.endsWith('/auth/me')) {
        if (typeof profile === 'string') throw profile
        return envelope(profile)
      }
      return envelope({ code: 500 })
    },
    protect_text: ({ text }) => `p:${text}`,
    unprotect_text: ({ text }) => {
      if (!text.startsWith('p:')) throw 'cannot unprotect'
      return text.slice(2)
    },
  })
  vi.resetModules()
  const { bootstrap } = await import('./bootstrap.js')
  const { useUserInfoStore } = await import('./stores/userInfo.js')
  app = await bootstrap('#app')
  return useUserInfoStore()
}

function storeSession(token = 'p:tok') {
  localStorage.setItem('userInfo', JSON.stringify({ nickname: 'Old', id: '1' }))
  localStorage.setItem('authToken', JSON.stringify({ token }))
}

// Every test starts the application afresh. The first start also compiles its whole import graph,
// the main page the router loads on demand included, which on a busy machine can take longer than
// one test may. Compile it once here, under a deadline of its own.
beforeAll(() => Promise.all([import('./bootstrap.js'), import('./pages/MainPage.vue')]), 60_000)

beforeEach(() => {
  vi.stubEnv('VITE_CONFIG_ENDPOINTS', `${CONFIG},https://config-two.test/api/v1/config/baseUrl`)
  document.body.innerHTML = '<div id="app"></div>'
  localStorage.clear()
  sessionStorage.clear()
  for (const level of ['log', 'warn', 'error']) vi.spyOn(console, level).mockImplementation(() => {})
})
afterEach(() => {
  app?.unmount()
  fake.uninstall()
  vi.unstubAllEnvs()
  vi.restoreAllMocks()
})

const mounted = () => document.querySelector('#app .app-root') !== null

describe('bootstrap', () => {
  it('fixes the request bases from the configuration and confirms a stored session', async () => {
    storeSession()
    const store = await start()
    expect(requests[0]).toEqual({ url: CONFIG, method: 'GET', headers: { 'x-os-type': 'pc' }, timeout_ms: 4000, max_response_bytes: 65536 })
    const me = requests.find((r) => r.url.endsWith('/auth/me'))
    expect(me).toMatchObject({ url: 'https://api.test/api/v1/auth/me', method: 'POST', headers: { Authorization: 'Bearer tok' } })
    expect(requests.some((r) => r.url === 'https://api.test/api/v2/translate/languages')).toBe(true)
    expect(store.isLogin).toBe(true)
    expect(store.userInfo.nickname).toBe('Ana')
    expect(mounted()).toBe(true)
  })

  it('mounts signed out, without the stored session, when the service cannot be reached', async () => {
    storeSession()
    const store = await start({ profile: 'Request failed: error sending request' })
    expect(store.isLogin).toBe(false)
    expect(localStorage.getItem('userInfo')).toBeNull()
    expect(localStorage.getItem('authToken')).toBeNull()
    expect(mounted()).toBe(true)
  })

  it('sends no session check without a stored token', async () => {
    localStorage.setItem('userInfo', '{"nickname":"Old"}')
    const store = await start()
    expect(requests.some((r) => r.url.endsWith('/auth/me'))).toBe(false)
    expect(store.isLogin).toBe(false)
    expect(mounted()).toBe(true)
  })

  it.each([
    ['a token stored in the clear', () => storeSession('tok')],
    ['a profile that is no JSON', () => { storeSession(); localStorage.setItem('userInfo', '{') }],
  ])('mounts signed out with %s', async (_, prepare) => {
    prepare()
    const store = await start()
    expect(store.isLogin).toBe(false)
    expect(requests.some((r) => r.url.endsWith('/auth/me'))).toBe(false)
    expect(mounted()).toBe(true)
  })
})

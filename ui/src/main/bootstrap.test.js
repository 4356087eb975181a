import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFakeInternals } from '../shared/native/testing/fakeInternals.js'

vi.mock('clientjs', () => ({ ClientJS: class { getFingerprint() { return 1 } } }))

const CONFIG = 'https://config-one.test/api/v1/config/baseUrl'
const envelope = (body) => ({ status: 200, headers: {}, body, text: null, error: null })

let fake
let app
let requests

// A back end whose proxy answers the configuration and the profile check. `config` and `profile`
// are the replies: an envelope, a string to refuse the request as a transport failure would, or a
// function of the request giving either (or a promise of one, which may never settle).
async function start({ config = { code: 200, data: { apiUrl: 'api.test', socketUrl: 'rt.test' } }, profile = { code: 200, data: { nickname: 'Ana', id: 1 } }, others = () => ({ code: 500 }) } = {}) {
  // An application of an earlier test may still finish a request; it lands in that test's list.
  const seen = []
  requests = seen
  const answer = async (reply, request) => {
    const value = typeof reply === 'function' ? await reply(request) : reply
    if (typeof value === 'string') throw value
    return envelope(value)
  }
  fake = installFakeInternals({
    proxy_request: ({ request }) => {
      seen.push(request)
      if (request.url.endsWith('/config/baseUrl')) return answer(config, request)
      if (request.url.endsWith('/auth/me')) return answer(profile, request)
      return answer(others, request)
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

// A reply held until the test lets it go.
function held() {
  let release
  const reply = new Promise((resolve) => {
    release = resolve
  })
  return { reply: () => reply, release }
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
const asked = (path) => requests.filter((r) => r.url.endsWith(path))

describe('bootstrap', () => {
  it('fixes the request bases from the configuration and confirms a stored session', async () => {
    storeSession()
    const store = await start()
    await vi.waitFor(() => expect(store.userInfo.nickname).toBe('Ana'))
    expect(requests[0]).toEqual({ url: CONFIG, method: 'GET', headers: { 'x-os-type': 'pc' }, timeout_ms: 4000, max_response_bytes: 65536 })
    expect(asked('/auth/me')[0]).toMatchObject({ url: 'https://api.test/api/v1/auth/me', method: 'POST', headers: { Authorization: 'Bearer tok' }, timeout_ms: 4000 })
    await vi.waitFor(() => expect(requests.some((r) => r.url === 'https://api.test/api/v2/translate/languages')).toBe(true))
    expect(store.isLogin).toBe(true)
    expect(mounted()).toBe(true)
  })

  it('writes the configuration it uses to the console as text, labelled "serverConfig"', async () => {
    await start()
    await vi.waitFor(() => expect(console.log).toHaveBeenCalledWith(expect.any(String), 'serverConfig'))
    const [text] = console.log.mock.calls.find((call) => call[1] === 'serverConfig')
    expect(JSON.parse(text)).toEqual({ apiUrl: 'api.test', socketUrl: 'rt.test' })
  })

  // A server error or no answer says nothing about the session: the user starts signed in as far
  // as is known, and the next request that needs the session asks again.
  it.each([
    ['no answer', 'Request failed: error sending request'],
    ['a server error', { code: 500, message: '' }],
  ])('mounts signed in, with the stored session, when the session check gets %s', async (_, profile) => {
    storeSession()
    const store = await start({ profile })
    await vi.waitFor(() => expect(asked('/auth/me').length).toBe(1))
    // The check has been answered once the answer's handling has had its turn.
    await new Promise((resolve) => setTimeout(resolve, 0))
    expect(store.isLogin).toBe(true)
    expect(store.userInfo.nickname).toBe('Old')
    expect(JSON.parse(localStorage.getItem('userInfo'))).toEqual({ nickname: 'Old', id: '1' })
    expect(JSON.parse(localStorage.getItem('authToken'))).toEqual({ token: 'p:tok' })
    expect(mounted()).toBe(true)
  })

  it('mounts signed out, without the stored session, when the service refuses it', async () => {
    storeSession()
    const store = await start({ profile: { code: 401, message: '' } })
    await vi.waitFor(() => expect(store.isLogin).toBe(false))
    expect(localStorage.getItem('userInfo')).toBeNull()
    expect(localStorage.getItem('authToken')).toBeNull()
    expect(mounted()).toBe(true)
  })

  it('sends no session check without a stored token', async () => {
    localStorage.setItem('userInfo', '{"nickname":"Old"}')
    const store = await start()
    await vi.waitFor(() => expect(asked('/translate/languages').length).toBeGreaterThan(0))
    expect(asked('/auth/me')).toHaveLength(0)
    expect(store.isLogin).toBe(false)
    expect(mounted()).toBe(true)
  })

  it.each([
    ['a token stored in the clear', () => storeSession('tok')],
    ['a profile that is no JSON', () => { storeSession(); localStorage.setItem('userInfo', '{') }],
  ])('mounts signed out with %s', async (_, prepare) => {
    prepare()
    const store = await start()
    await vi.waitFor(() => expect(asked('/translate/languages').length).toBeGreaterThan(0))
    expect(store.isLogin).toBe(false)
    expect(asked('/auth/me')).toHaveLength(0)
    expect(mounted()).toBe(true)
  })

  it('draws the window while the configuration is on its way; requests and the session check wait for it', async () => {
    storeSession()
    const config = held()
    const store = await start({ config: config.reply })
    expect(mounted()).toBe(true)
    // The restored session shows at once.
    expect(store.isLogin).toBe(true)
    expect(requests.map((r) => r.url)).toEqual([CONFIG])

    // What the shell asked for meanwhile goes to the service the configuration names.
    config.release({ code: 200, data: { apiUrl: 'late.test', socketUrl: 'rt.test' } })
    await vi.waitFor(() => expect(asked('/auth/me')).toHaveLength(1))
    expect(asked('/auth/me')[0].url).toBe('https://late.test/api/v1/auth/me')
    await vi.waitFor(() => expect(asked('/translate/languages').length).toBeGreaterThan(0))
    expect(asked('/translate/languages').every((r) => r.url === 'https://late.test/api/v2/translate/languages')).toBe(true)
  })

  it('draws the window while the session check is on its way', async () => {
    storeSession()
    const check = held()
    const store = await start({ profile: check.reply })
    await vi.waitFor(() => expect(asked('/auth/me')).toHaveLength(1))
    expect(mounted()).toBe(true)
    expect(store.isLogin).toBe(true)

    check.release({ code: 200, data: { nickname: 'Ana', id: 1 } })
    await vi.waitFor(() => expect(store.userInfo.nickname).toBe('Ana'))
  })
})

describe('the built-in fallback', () => {
  const FALLBACK_ME = 'https://config-one.test/api/v1/auth/me'

  it('asks for the configuration again when a request fails on it, and sends the request there', async () => {
    storeSession()
    let configAnswers = 0
    const store = await start({
      // Garbage at start-up, a usable configuration once asked again.
      config: () => (++configAnswers <= 2 ? { code: 200, data: '<html>busy</html>' } : { code: 200, data: { apiUrl: 'api.test' } }),
      profile: (request) => (request.url === FALLBACK_ME ? 'Request failed: error sending request' : { code: 200, data: { nickname: 'Ana', id: 1 } }),
    })
    await vi.waitFor(() => expect(store.userInfo.nickname).toBe('Ana'))
    expect(asked('/auth/me').map((r) => r.url)).toEqual([FALLBACK_ME, 'https://api.test/api/v1/auth/me'])
    expect(store.isLogin).toBe(true)
  })

  it('is asked about once for requests that fail together, and not at all for a reply of the service', async () => {
    // Refused after a task, so that both requests below have failed by then.
    const config = () => new Promise((resolve) => setTimeout(() => resolve('Request failed: error sending request'), 0))
    await start({
      config,
      others: (request) => (request.url.endsWith('/translate/languages') ? { code: 500 } : 'Request failed: error sending request'),
    })
    await vi.waitFor(() => expect(asked('/translate/languages').length).toBeGreaterThan(0))
    expect(asked('/config/baseUrl')).toHaveLength(2)

    const { apiRequest } = await import('./services/http.js')
    const results = await Promise.all([apiRequest({ url: '/a' }), apiRequest({ url: '/b' })])
    expect(results.every((r) => r.error)).toBe(true)
    expect(asked('/config/baseUrl')).toHaveLength(4)
    expect(asked('/a')).toHaveLength(1)
    expect(asked('/b')).toHaveLength(1)
  })
})

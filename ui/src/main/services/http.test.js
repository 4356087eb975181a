import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

const fake = await vi.hoisted(async () => {
  const { installFakeInternals } = await import('../../shared/native/testing/fakeInternals.js')
  return installFakeInternals()
})
const fingerprints = vi.hoisted(() => ({ computed: 0 }))
vi.mock('clientjs', () => ({ ClientJS: class { getFingerprint() { fingerprints.computed++; return 2718281828 } } }))

const { apiRequest, authRequest, getFingerId, proxyRequest, setRequestBases, setSessionAccess } = await import('./http.js')
const { useUserInfoStore } = await import('../stores/userInfo.js')
const { router } = await import('../router/index.js')
const { sessionAccessOf } = await import('../sessionAccess.js')
const { setUiLocale } = await import('../../shared/i18n/index.js')

// Answers proxy_request with `reply` (or what `reply(request)` gives) and records the requests.
function serve(reply) {
  const requests = []
  fake.handle('proxy_request', ({ request }) => {
    requests.push(request)
    return typeof reply === 'function' ? reply(request) : reply
  })
  return requests
}
const json = (body, status = 200) => ({ status, headers: {}, body, text: null, error: null })

beforeEach(() => {
  setActivePinia(createPinia())
  setSessionAccess(sessionAccessOf(useUserInfoStore()))
  localStorage.clear()
  setUiLocale('zh-CN')
  setRequestBases({ v1: 'https://api.test/api/v1', v2: 'https://api.test/api/v2', auth: 'https://api.test/api/v1' })
  window.showToast = vi.fn()
})
afterEach(() => {
  vi.useRealTimers()
  fake.calls.length = 0
})

describe('proxyRequest', () => {
  it('builds the request: upper-case method, x-os-type first, body only when it carries something', async () => {
    const requests = serve(json({ code: 200 }))
    await proxyRequest({ url: 'https://x.test/a', method: 'post', data: { a: 1 }, params: { q: '1' } })
    await proxyRequest({ url: 'https://x.test/b', headers: { 'x-os-type': 'mac' } })
    for (const data of [null, false, 0, '']) await proxyRequest({ url: 'https://x.test/c', data })
    await proxyRequest({ url: 'https://x.test/d', data: {} })
    expect(requests[0]).toEqual({ url: 'https://x.test/a', method: 'POST', headers: { 'x-os-type': 'pc' }, query_params: { q: '1' }, body: { a: 1 }, timeout_ms: 10000, max_response_bytes: 65536 })
    expect(requests[1]).toEqual({ url: 'https://x.test/b', method: 'GET', headers: { 'x-os-type': 'mac' }, timeout_ms: 10000, max_response_bytes: 65536 })
    expect(requests.slice(2, 6).every((r) => !('body' in r))).toBe(true)
    expect(requests[6].body).toEqual({})
  })

  it('gives every request a time limit and a size limit, its caller\'s where it names one', async () => {
    const requests = serve(json({ code: 200 }))
    await proxyRequest({ url: 'https://x.test/a', timeout: 2500, maxBytes: 1024 })
    await apiRequest({ url: '/b', timeout: 1500 })
    await authRequest({ url: '/c' })
    expect(requests.map((r) => [r.timeout_ms, r.max_response_bytes])).toEqual([[2500, 1024], [1500, 65536], [10000, 65536]])
  })

  it.each([
    ['a JSON body', json({ code: 200, data: [1] }), { code: 200, data: [1] }],
    ['a JSON body that is no object', json(42), 42],
    ['JSON text', { status: 201, body: null, text: '{"code":7}' }, { code: 7 }],
    ['text that is no JSON', { status: 200, body: null, text: 'hello' }, { data: 'hello' }],
    ['an empty body', { status: 204, body: null, text: '' }, { data: {} }],
    ['a body of false', { status: 200, body: false, text: null }, { data: {} }],
    ['status 401', json({ code: 401 }, 401), { error: true, message: 'HTTP error 401' }],
    ['status 500', { status: 500, body: null, text: 'oops' }, { error: true, message: 'HTTP error 500' }],
  ])('maps a reply with %s', async (_, reply, result) => {
    serve(reply)
    expect(await proxyRequest({ url: 'https://x.test/' })).toEqual(result)
  })

  it('turns a refused command into a failure result and never rejects', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    serve(() => {
      throw 'Unsupported method: HEAD'
    })
    expect(await proxyRequest({ url: 'https://x.test/', method: 'HEAD' })).toEqual({ error: true, message: 'Unsupported method: HEAD' })
    serve(() => {
      throw 'Request failed: error sending request for url (https://x.test/): connection refused'
    })
    expect(await proxyRequest({ url: 'https://x.test/' })).toEqual({ error: true, message: '当前无网络连接，请检查网络重新尝试' })
    expect(error).toHaveBeenCalledWith('Proxy request failed:', expect.stringContaining('Request failed'))
    // A time-out, before or after the reply's head, is a network failure to the user too.
    for (const reason of [
      'Request failed: error sending request for url (https://x.test/): operation timed out',
      'Failed to read response body: request or response body error: operation timed out',
    ]) {
      serve(() => {
        throw reason
      })
      expect(await proxyRequest({ url: 'https://x.test/' })).toEqual({ error: true, message: '当前无网络连接，请检查网络重新尝试' })
    }
    error.mockRestore()
  })
})

describe('apiRequest and authRequest', () => {
  it('puts the base before paths, keeps absolute URLs and overwrites the identity headers', async () => {
    const requests = serve(json({ code: 200 }))
    setUiLocale('fr-FR')
    await apiRequest({ url: '/auth/login', headers: { 'Accept-Language': 'xx', 'device-id': 'mine', 'x-os-type': 'keep' } })
    await apiRequest({ url: '/translate/languages' }, 'v2')
    await apiRequest({ url: 'https://other.test/x' })
    await apiRequest({ url: 'httpish-path' })
    expect(requests.map((r) => r.url)).toEqual([
      'https://api.test/api/v1/auth/login',
      'https://api.test/api/v2/translate/languages',
      'https://other.test/x',
      'httpish-path',
    ])
    expect(requests[0].headers).toEqual({ 'x-os-type': 'keep', 'Accept-Language': 'fr-FR', 'device-id': '2718281828' })
  })

  it('names the language the interface shows as each request is sent, whatever is stored', async () => {
    const requests = serve(json({ code: 200 }))
    localStorage.setItem('app-language', 'zh-CN')
    for (const locale of ['en-US', 'de-DE', 'zh-CN']) {
      setUiLocale(locale)
      await apiRequest({ url: '/a' })
      await authRequest({ url: '/auth/me', method: 'POST' })
    }
    expect(requests.map((r) => r.headers['Accept-Language'])).toEqual(['en-US', 'en-US', 'de-DE', 'de-DE', 'zh-CN', 'zh-CN'])
  })

  it('sends the bearer token only from authRequest', async () => {
    const requests = serve(json({ code: 200 }))
    useUserInfoStore().auth.token = 'tok'
    await apiRequest({ url: '/a' })
    await authRequest({ url: '/auth/me', method: 'POST' })
    expect(requests[0].headers).toEqual({ 'x-os-type': 'pc', 'Accept-Language': 'zh-CN', 'device-id': '2718281828' })
    expect(requests[1].headers.Authorization).toBe('Bearer tok')
    useUserInfoStore().auth.token = ''
    await authRequest({ url: '/auth/me', method: 'POST' })
    expect(requests[2].headers).not.toHaveProperty('Authorization')
  })

  it('ends the session on 403 without a notice', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    vi.useFakeTimers()
    serve(json({ code: 403, message: 'no' }))
    const replace = vi.spyOn(router, 'replace').mockResolvedValue()
    const store = useUserInfoStore()
    store.auth.token = 'tok'
    expect(await authRequest({ url: '/auth/me' })).toEqual({ code: 403, message: 'no' })
    expect(store.isLogin).toBe(false)
    expect(replace).toHaveBeenCalledWith('/')
    vi.advanceTimersByTime(5000)
    expect(window.showToast).not.toHaveBeenCalled()
    expect(warn).toHaveBeenCalledWith('need login')
    replace.mockRestore()
    warn.mockRestore()
  })

  it('coalesces session notices: two 401 half a second apart give one toast a second after the second', async () => {
    vi.useFakeTimers()
    serve(json({ code: 401 }))
    const replace = vi.spyOn(router, 'replace').mockResolvedValue()
    await authRequest({ url: '/auth/me' })
    vi.advanceTimersByTime(500)
    await authRequest({ url: '/auth/me' })
    vi.advanceTimersByTime(999)
    expect(window.showToast).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    expect(window.showToast).toHaveBeenCalledTimes(1)
    expect(window.showToast).toHaveBeenCalledWith('请尝试重新登录')
    vi.advanceTimersByTime(5000)
    expect(window.showToast).toHaveBeenCalledTimes(1)
    expect(replace).toHaveBeenCalledTimes(2)
    replace.mockRestore()
  })

  it.each([
    [{ code: 2008, message: '账号已在其他设备登录' }, '账号已在其他设备登录'],
    [{ code: 2008 }, '当前无网络连接，请检查网络重新尝试'],
  ])('shows the message of a 2008 reply, or the no-network text', async (reply, text) => {
    vi.useFakeTimers()
    serve(json(reply))
    const replace = vi.spyOn(router, 'replace').mockResolvedValue()
    await authRequest({ url: '/auth/me' })
    vi.advanceTimersByTime(1000)
    expect(window.showToast).toHaveBeenCalledWith(text)
    replace.mockRestore()
  })

  // A's request is answered only after A signed out and B signed in: the refusal is of A's
  // session, and B's stays whole, in the store and in storage, without a notice.
  it.each([401, 403, 2008])('leaves the session of now alone when a reply with code %s was for an earlier one', async (code) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    fake.handle('protect_text', ({ text }) => `protected:${text}`)
    const replace = vi.spyOn(router, 'replace').mockResolvedValue()
    const answers = []
    const requests = serve(() => new Promise((resolve) => answers.push(resolve)))
    const store = useUserInfoStore()
    await store.onLoginSuccess({ nickname: 'A' }, { token: 'token-a' })
    const late = authRequest({ url: '/auth/me', method: 'POST' })
    const check = store.checkAuth()
    await vi.waitFor(() => expect(answers).toHaveLength(2))
    expect(requests.map((r) => r.headers.Authorization)).toEqual(['Bearer token-a', 'Bearer token-a'])

    store.clearUserInfo()
    localStorage.setItem('fingerprintId', '2718281828')
    await store.onLoginSuccess({ nickname: 'B' }, { token: 'token-b' })
    const stored = { ...localStorage }
    vi.useFakeTimers()
    for (const answer of answers) answer(json({ code, message: 'elsewhere' }))
    expect(await late).toEqual({ code, message: 'elsewhere' })
    expect(await check).toBe('unknown')
    vi.advanceTimersByTime(5000)

    expect([store.getUserToken, store.userInfo.nickname]).toEqual(['token-b', 'B'])
    expect({ ...localStorage }).toEqual(stored)
    expect(stored.authToken).toBe('{"token":"protected:token-b"}')
    expect(window.showToast).not.toHaveBeenCalled()
    expect(replace).not.toHaveBeenCalled()

    // A refusal of B's own session still ends it.
    vi.useRealTimers()
    serve(json({ code }))
    await authRequest({ url: '/auth/me', method: 'POST' })
    expect(store.isLogin).toBe(false)
    expect(localStorage.getItem('authToken')).toBeNull()
    expect(replace).toHaveBeenCalledWith('/')
    replace.mockRestore()
  })

  it('leaves session codes in apiRequest replies and HTTP-status 401 alone', async () => {
    serve((request) => (request.url.endsWith('/status') ? json({ code: 401 }, 401) : json({ code: 401 })))
    const replace = vi.spyOn(router, 'replace').mockResolvedValue()
    const store = useUserInfoStore()
    store.auth.token = 'tok'
    expect(await apiRequest({ url: '/x' })).toEqual({ code: 401 })
    expect(await authRequest({ url: '/status' })).toEqual({ error: true, message: 'HTTP error 401' })
    expect(store.isLogin).toBe(true)
    expect(replace).not.toHaveBeenCalled()
    replace.mockRestore()
  })
})

describe('getFingerId', () => {
  it('computes the id once and keeps it until the storage is cleared', async () => {
    expect(await getFingerId()).toBe('2718281828')
    localStorage.setItem('fingerprintId', '42')
    expect(await getFingerId()).toBe('42')
    useUserInfoStore().clearUserInfo()
    expect(localStorage.getItem('fingerprintId')).toBeNull()
    expect(await getFingerId()).toBe('2718281828')
  })

  it('computes it once for the requests of a first run that come while it is computed', async () => {
    const requests = serve(json({ code: 200 }))
    fingerprints.computed = 0
    await Promise.all([apiRequest({ url: '/a' }), authRequest({ url: '/b' }), getFingerId()])
    expect(fingerprints.computed).toBe(1)
    expect(requests.map((r) => r.headers['device-id'])).toEqual(['2718281828', '2718281828'])
  })
})

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

const fake = await vi.hoisted(async () => {
  const { installFakeInternals } = await import('../../shared/native/testing/fakeInternals.js')
  return installFakeInternals()
})
vi.mock('clientjs', () => ({ ClientJS: class { getFingerprint() { return 1 } } }))

const { fetchProfile, initLanguageList, loginByEmail, loginByPhone, readCachedLanguageList } = await import('./api.js')
const { setRequestBases } = await import('./http.js')
const { messages } = await import('../../shared/i18n/index.js')

// The page's texts are Chinese until a locale is chosen.
const TEXTS = messages['zh-CN']
const entry = (key, model) => ({ key, name: key, nativeName: key, i18n: { name: {} }, model })
const reply = (body) => ({ status: 200, headers: {}, body, text: null, error: null })

beforeEach(() => {
  setActivePinia(createPinia())
  localStorage.clear()
  sessionStorage.clear()
  setRequestBases({ v1: 'https://api.test/api/v1', v2: 'https://api.test/api/v2', auth: 'https://api.test/api/v1' })
  window.showToast = vi.fn()
})
afterEach(() => vi.restoreAllMocks())

describe('language list', () => {
  it('keeps the entries served by the default model and caches them in both storages', async () => {
    fake.handle('proxy_request', ({ request }) => {
      expect(request.url).toBe('https://api.test/api/v2/translate/languages')
      return reply({
        code: 200,
        data: {
          source: [entry('zh', ['default']), entry('la', ['pro']), entry('yue', 'default,pro')],
          target: [entry('en', ['pro', 'default']), entry('tlh', [])],
          version: 3,
        },
      })
    })
    const list = await initLanguageList()
    expect(list.source.map((e) => e.key)).toEqual(['zh', 'yue'])
    expect(list.target.map((e) => e.key)).toEqual(['en'])
    expect(list.version).toBe(3)
    expect(JSON.parse(sessionStorage.getItem('languageStorage'))).toEqual(list)
    expect(JSON.parse(localStorage.getItem('languageStorage'))).toEqual(list)
  })

  it('leaves the cache as it was when the fetch fails, without a toast', async () => {
    localStorage.setItem('languageStorage', JSON.stringify({ source: [entry('zh', ['default'])], target: [] }))
    fake.handle('proxy_request', () => reply({ code: 500, message: 'down' }))
    expect(await initLanguageList()).toBeUndefined()
    expect(sessionStorage.getItem('languageStorage')).toBeNull()
    expect(readCachedLanguageList().source[0].key).toBe('zh')
    expect(window.showToast).not.toHaveBeenCalled()
  })

  it.each([
    ['no lists at all', {}],
    ['no "target"', { source: [entry('zh', ['default'])] }],
    ['a "source" that is no list', { source: 'zh', target: [] }],
  ])('throws on a reply with %s and keeps the good cached list', async (_, data) => {
    const good = JSON.stringify({ source: [entry('zh', ['default'])], target: [entry('en', ['default'])] })
    sessionStorage.setItem('languageStorage', good)
    localStorage.setItem('languageStorage', good)
    vi.spyOn(console, 'error').mockImplementation(() => {})
    fake.handle('proxy_request', () => reply({ code: 200, data }))
    await expect(initLanguageList()).rejects.toThrow(TypeError)
    expect(sessionStorage.getItem('languageStorage')).toBe(good)
    expect(localStorage.getItem('languageStorage')).toBe(good)
    expect(console.error).toHaveBeenCalledWith('初始化语言列表失败:', expect.any(TypeError))
  })

  it.each([
    ['a corrupt session value', '{oops', JSON.stringify({ source: [], target: [{ key: 'en' }] }), 'en'],
    ['a session value without lists', JSON.stringify({ source: [] }), JSON.stringify({ source: [], target: [{ key: 'fr' }] }), 'fr'],
    ['nothing usable', 'null', '[1]', null],
  ])('reads the local cache past %s', (_, session, local, key) => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    sessionStorage.setItem('languageStorage', session)
    localStorage.setItem('languageStorage', local)
    expect(readCachedLanguageList()?.target[0].key ?? null).toBe(key)
  })
})

describe('sign-in and profile', () => {
  it.each([
    [{ code: 200, data: { token: 't' } }, { token: 't' }, false],
    [{ code: 1008, message: '手机号或密码错误' }, undefined, true],
    [{ code: 1008, message: '' }, undefined, false],
  ])('answers %j with the record or a toast of its message', async (body, result, toast) => {
    fake.handle('proxy_request', () => reply(body))
    expect(await loginByPhone({ phone: '13800138000', password: 'p', app: 'veskan' })).toEqual(result)
    expect(window.showToast).toHaveBeenCalledTimes(toast ? 1 : 0)
  })

  // Whatever comes back that is no answer of the service, the user hears that sign-in failed.
  it.each([
    ['an HTML page', { status: 200, headers: {}, body: null, text: '<!DOCTYPE html><html></html>', error: null }, TEXTS.login.loginFailed],
    ['JSON cut short', { status: 200, headers: {}, body: null, text: '{"code":200,"data":', error: null }, TEXTS.login.loginFailed],
    ['"data" that is a text', reply({ code: 200, message: 'success', data: 'ok' }), TEXTS.login.loginFailed],
    ['a code that is a text', reply({ code: '200', data: { token: 't' } }), TEXTS.login.loginFailed],
    ['no object at all', reply(42), TEXTS.login.loginFailed],
    ['an HTTP error', { status: 502, headers: {}, body: null, text: '<html></html>', error: null }, 'HTTP error 502'],
    ['a time-out', 'Request failed: error sending request for url (https://api.test/api/v1/auth/login): operation timed out', TEXTS.supplement.noNetWork],
    ['a body past the limit', 'Failed to read response body: request or response body error: the response body is longer than 65536 bytes', TEXTS.supplement.noNetWork],
  ])('tells the user of a sign-in answered with %s', async (_, answer, toast) => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const requests = []
    fake.handle('proxy_request', ({ request }) => {
      requests.push(request)
      if (typeof answer === 'string') throw answer
      return answer
    })
    expect(await loginByPhone({ phone: '13800138000', password: 'p', app: 'veskan' })).toBeUndefined()
    expect(window.showToast.mock.calls).toEqual([[toast]])
    expect(requests[0].timeout_ms).toBe(15000)
  })

  it('shows the message of a profile reply that ends the session', async () => {
    vi.useFakeTimers()
    const requests = []
    fake.handle('proxy_request', ({ request }) => {
      requests.push(request)
      return reply({ code: 401, message: '登录已过期' })
    })
    expect(await fetchProfile()).toBeUndefined()
    // A session check is short: the start-up and the start button wait for it.
    expect(requests[0].timeout_ms).toBe(4000)
    expect(window.showToast).toHaveBeenCalledWith('登录已过期')
    vi.advanceTimersByTime(1000)
    expect(window.showToast).toHaveBeenLastCalledWith('请尝试重新登录')
    vi.useRealTimers()
  })
})

describe('size limits', () => {
  // The back end reads no more of an answer than this: a sign-in or a profile is a few hundred
  // bytes, the language lists some tens of kilobytes.
  it('bounds the answer of every request by what it can be', async () => {
    const requests = []
    fake.handle('proxy_request', ({ request }) => {
      requests.push(request)
      return reply({ code: 500 })
    })
    await loginByPhone({ phone: '13800138000', password: 'p', app: 'veskan' })
    await loginByEmail({ email: 'a@b.test', password: 'p', app: 'veskan' })
    await fetchProfile()
    await initLanguageList()
    expect(requests.map((r) => [r.url.replace('https://api.test', ''), r.max_response_bytes])).toEqual([
      ['/api/v1/auth/login', 64 * 1024],
      ['/api/v1/auth/loginByEmail', 64 * 1024],
      ['/api/v1/auth/me', 64 * 1024],
      ['/api/v2/translate/languages', 1024 * 1024],
    ])
  })
})

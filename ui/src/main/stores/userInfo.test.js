import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

const fake = await vi.hoisted(async () => {
  const { installFakeInternals } = await import('../../shared/native/testing/fakeInternals.js')
  return installFakeInternals()
})
vi.mock('clientjs', () => ({ ClientJS: class { getFingerprint() { return 1 } } }))

const { useUserInfoStore } = await import('./userInfo.js')
const { setRequestBases } = await import('../services/http.js')
const { SessionVerdict } = await import('../services/api.js')

// Protection stand-in: reversible, and refused for values it did not make.
fake.handle('protect_text', ({ text }) => `protected:${[...text].reverse().join('')}`)
fake.handle('unprotect_text', ({ text }) => {
  if (!text.startsWith('protected:')) throw 'unprotect failed: not protected by this user'
  return [...text.slice('protected:'.length)].reverse().join('')
})

let store
beforeEach(() => {
  setActivePinia(createPinia())
  localStorage.clear()
  store = useUserInfoStore()
  setRequestBases({ v1: 'https://api.test/api/v1', v2: '', auth: 'https://api.test/api/v1' })
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => vi.restoreAllMocks())

describe('session at rest', () => {
  it('stores the token only in protected form and restores it', async () => {
    await store.onLoginSuccess({ nickname: 'Ana', id: '7' }, { token: 'secret-token' })
    expect(localStorage.getItem('authToken')).not.toContain('secret-token')
    expect(JSON.parse(localStorage.getItem('userInfo'))).toEqual({ nickname: 'Ana', id: '7' })

    setActivePinia(createPinia())
    const restored = useUserInfoStore()
    await restored.hydrateFromLocal()
    expect(restored.getUserToken).toBe('secret-token')
    expect(restored.userInfo).toEqual({ nickname: 'Ana', id: '7' })
  })

  it('keeps a session it cannot protect for this page only, and says so', async () => {
    const toasts = []
    window.showToast = (message) => toasts.push(message)
    fake.handle('protect_text', () => {
      throw 'no keyring'
    })
    localStorage.setItem('authToken', JSON.stringify({ token: 'protected:dlo' }))
    await store.setAuthToken({ token: 'new' })
    expect(store.isLogin).toBe(true)
    expect(localStorage.getItem('authToken')).toBeNull()
    expect(toasts).toEqual(['登录信息无法保存到密钥环，下次启动时需要重新登录'])
    delete window.showToast
    fake.handle('protect_text', ({ text }) => `protected:${[...text].reverse().join('')}`)
  })

  it.each([
    ['a token that cannot be unprotected', '{"nickname":"A"}', '{"token":"plain-token"}'],
    ['a profile that is no JSON', '{nick', '{"token":"protected:kot"}'],
    ['a session that is no JSON', '{"nickname":"A"}', 'protected:kot'],
    ['a session without a token', '{"nickname":"A"}', '{"value":1}'],
  ])('starts signed out, window intact, with %s', async (_, profile, session) => {
    localStorage.setItem('userInfo', profile)
    localStorage.setItem('authToken', session)
    localStorage.setItem('sourceLang', 'ja')
    await store.hydrateFromLocal()
    expect(store.isLogin).toBe(false)
    expect(store.userInfo.nickname).toBe('')
    expect(localStorage.getItem('userInfo')).toBeNull()
    expect(localStorage.getItem('authToken')).toBeNull()
    expect(store.sourceLang).toBe('ja')
    expect(store.keyringLocked).toBe(false)
  })

  it('keeps the stored session for a later run while the keyring cannot be used', async () => {
    fake.handle('unprotect_text', () => {
      throw 'Unprotect text failed: the keyring cannot be used: the default keyring is locked'
    })
    localStorage.setItem('userInfo', '{"nickname":"A"}')
    localStorage.setItem('authToken', '{"token":"protected:kot"}')
    await store.hydrateFromLocal()
    expect(store.isLogin).toBe(false)
    expect(store.userInfo.nickname).toBe('')
    expect(localStorage.getItem('userInfo')).toBe('{"nickname":"A"}')
    expect(localStorage.getItem('authToken')).toBe('{"token":"protected:kot"}')
    // The main page tells the user why they start signed out.
    expect(store.keyringLocked).toBe(true)
    fake.handle('unprotect_text', ({ text }) => {
      if (!text.startsWith('protected:')) throw 'unprotect failed: not protected by this user'
      return [...text.slice('protected:'.length)].reverse().join('')
    })
  })

  it('restores nothing when only the profile is stored', async () => {
    localStorage.setItem('userInfo', '{"nickname":"A"}')
    await store.hydrateFromLocal()
    expect(store.isLogin).toBe(false)
    expect(store.userInfo.nickname).toBe('')
  })

  // Sign-in A waits on the keyring while the user signs out and in again as B. However A's
  // protection ends, it must leave B's stored session alone; the same token twice (a service
  // that gives an account the token it already has) must not confuse the two.
  it.each([
    ['fails', 'tok-a', 'tok-b'],
    ['fails, with the same token', 'tok', 'tok'],
    ['succeeds', 'tok-a', 'tok-b'],
    ['succeeds, with the same token', 'tok', 'tok'],
  ])('leaves a later sign-in\'s session alone when an earlier protection %s late', async (outcome, first, second) => {
    const toasts = []
    window.showToast = (message) => toasts.push(message)
    let finishFirst
    fake.handle('protect_text', ({ text }) => {
      fake.handle('protect_text', ({ text: later }) => `protected:B:${later}`)
      return new Promise((resolve, reject) => {
        finishFirst = () => (outcome.startsWith('fails') ? reject('the keyring was locked') : resolve(`protected:A:${text}`))
      })
    })
    const late = store.onLoginSuccess({ nickname: 'A' }, { token: first })
    await vi.waitFor(() => expect(finishFirst).toBeTypeOf('function'))
    store.clearUserInfo()
    await store.onLoginSuccess({ nickname: 'B' }, { token: second })
    const storedB = localStorage.getItem('authToken')
    expect(JSON.parse(storedB)).toEqual({ token: `protected:B:${second}` })

    finishFirst()
    await late
    expect(localStorage.getItem('authToken')).toBe(storedB)
    expect(JSON.parse(localStorage.getItem('userInfo'))).toEqual({ nickname: 'B' })
    expect([store.getUserToken, store.userInfo.nickname]).toEqual([second, 'B'])
    expect(toasts).toEqual([])
    delete window.showToast
    fake.handle('protect_text', ({ text }) => `protected:${[...text].reverse().join('')}`)
  })

  it('does not store a token the user signed out of while it was being protected', async () => {
    const pending = store.setAuthToken({ token: 'late' })
    store.clearUserInfo()
    await pending
    expect(localStorage.getItem('authToken')).toBeNull()
  })
})

describe('clearUserInfo', () => {
  it('keeps exactly the UI language, the language pair and the cached language list', () => {
    const kept = { 'app-language': 'de-DE', sourceLang: 'ja', targetLang: 'fr', languageStorage: '{"source":[],"target":[]}' }
    for (const [key, value] of Object.entries(kept)) localStorage.setItem(key, value)
    for (const key of ['userInfo', 'authToken', 'fingerprintId', 'justLoggedIn', 'other']) localStorage.setItem(key, 'x')
    store.auth.token = 'tok'
    store.clearUserInfo()
    expect({ ...localStorage }).toEqual(kept)
    expect([store.isLogin, store.sourceLang, store.targetLang]).toEqual([false, 'ja', 'fr'])
  })

  it('writes back the pair held in the store when none is stored', () => {
    store.sourceLang = 'ko'
    store.clearUserInfo()
    expect({ ...localStorage }).toEqual({ sourceLang: 'ko', targetLang: 'en' })
  })
})

describe('checkAuth', () => {
  const reply = (body) => ({ status: 200, headers: {}, body, text: null, error: null })

  it('asks nothing without a token', async () => {
    const before = fake.callsOf('proxy_request').length
    expect(await store.checkAuth()).toBe(SessionVerdict.REFUSED)
    expect(fake.callsOf('proxy_request')).toHaveLength(before)
  })

  it('refreshes the profile of a valid session', async () => {
    fake.handle('proxy_request', () => reply({ code: 200, data: { nickname: 'New', id: 9, acc: 'a', mailAddr: '', headImgUrl: '', regType: 1, state: 2, extra: 1 } }))
    store.auth.token = 'tok'
    expect(await store.checkAuth()).toBe(SessionVerdict.VALID)
    expect(JSON.parse(localStorage.getItem('userInfo'))).toEqual({ nickname: 'New', id: 9, acc: 'a', mailAddr: '', headImgUrl: '', regType: 1, state: 2 })
  })

  // Only the service's refusal ends the session; a server error or no answer says nothing of it,
  // and the session stays for the next request that needs it to ask again.
  it.each([
    ['a profile', SessionVerdict.VALID, () => reply({ code: 200, data: { nickname: 'New' } }), true],
    ['code 401', SessionVerdict.REFUSED, () => reply({ code: 401, message: '' }), false],
    ['code 403', SessionVerdict.REFUSED, () => reply({ code: 403 }), false],
    ['code 2008', SessionVerdict.REFUSED, () => reply({ code: 2008, message: '' }), false],
    ['code 500', SessionVerdict.UNKNOWN, () => reply({ code: 500, message: '' }), true],
    ['HTTP status 500', SessionVerdict.UNKNOWN, () => ({ status: 500, headers: {}, body: null, text: 'Internal Server Error', error: null }), true],
    ['HTTP status 503 with a 401 in its body', SessionVerdict.UNKNOWN, () => ({ status: 503, headers: {}, body: { code: 401 }, text: null, error: null }), true],
    ['no answer', SessionVerdict.UNKNOWN, () => { throw 'Request failed: error sending request' }, true],
    ['code 200 without a profile', SessionVerdict.UNKNOWN, () => reply({ code: 200, data: null }), true],
  ])('answers %s with the verdict %s', async (_, verdict, answer, kept) => {
    fake.handle('proxy_request', answer)
    localStorage.setItem('userInfo', '{"nickname":"Old"}')
    localStorage.setItem('authToken', '{"token":"protected:kot"}')
    store.auth.token = 'tok'
    expect(await store.checkAuth()).toBe(verdict)
    expect(store.isLogin).toBe(kept)
    expect(localStorage.getItem('authToken')).toBe(kept ? '{"token":"protected:kot"}' : null)
    expect(localStorage.getItem('userInfo') !== null).toBe(kept)
  })

  it('leaves a session begun while an earlier one was being checked alone', async () => {
    let answer
    fake.handle('proxy_request', () => new Promise((resolve) => { answer = resolve }))
    store.auth.token = 'old'
    const checked = store.checkAuth()
    await vi.waitFor(() => expect(answer).toBeTypeOf('function'))
    store.clearUserInfo()
    store.setUserInfo({ nickname: 'B' })
    await store.setAuthToken({ token: 'new' })
    answer(reply({ code: 200, data: { nickname: 'Old' } }))
    expect(await checked).toBe(SessionVerdict.UNKNOWN)
    expect([store.getUserToken, store.userInfo.nickname]).toEqual(['new', 'B'])
    expect(JSON.parse(localStorage.getItem('userInfo'))).toEqual({ nickname: 'B' })
  })
})

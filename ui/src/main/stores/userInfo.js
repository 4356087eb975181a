import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { protectText, unprotectText } from '../../shared/native/index.js'
import { t } from '../../shared/i18n/index.js'
import { SessionVerdict, checkProfile } from '../services/api.js'
import { showToast } from '../services/toast.js'

const emptyProfile = () => ({ nickname: '', id: '', acc: '', mailAddr: '', headImgUrl: '', regType: 0 })

// What survives a sign-out: the UI language, the language pair and the cached language list.
const KEPT_KEYS = ['app-language', 'sourceLang', 'targetLang', 'languageStorage']
// How the native side begins an unprotect refused because the keyring itself cannot be used.
const KEYRING_UNAVAILABLE = 'Unprotect text failed: the keyring cannot be used:'

function profileFields(record) {
  const { nickname, id, acc, mailAddr, headImgUrl, regType, state } = record ?? {}
  return { nickname, id, acc, mailAddr, headImgUrl, regType, state }
}

// The signed-in user, the session token, the UI language and the language pair. The token is
// kept in memory in the clear and at rest ("authToken") only in protected form.
export const useUserInfoStore = defineStore('userInfo', () => {
  const userInfo = ref(emptyProfile())
  const auth = ref({ token: '' })
  const language = ref('')
  const sourceLang = ref('zh')
  const targetLang = ref('en')
  const showLoginDialog = ref(false)
  // The stored session could not be opened because the keyring could not be used (its unlock
  // prompt was dismissed, say): the main page tells the user once it is up.
  const keyringLocked = ref(false)

  const isLogin = computed(() => Boolean(auth.value.token))
  const getUserToken = computed(() => auth.value.token)
  const getUserProfile = computed(() => userInfo.value)
  const getLanguage = computed(() => language.value)
  const getSourceLang = computed(() => sourceLang.value)
  const getTargetLang = computed(() => targetLang.value)

  function setLanguage(locale) {
    language.value = locale
  }

  function setSourceLang(code) {
    sourceLang.value = code
    localStorage.setItem('sourceLang', code)
  }

  function setTargetLang(code) {
    targetLang.value = code
    localStorage.setItem('targetLang', code)
  }

  function setUserInfo(profile) {
    userInfo.value = { ...userInfo.value, ...profile }
    localStorage.setItem('userInfo', JSON.stringify(profile))
  }

  // Counts the sessions set and ended. Protecting a token waits on the keyring, and a sign-out
  // or a later sign-in may come meanwhile; the token alone cannot tell them apart (the service
  // may give the same account the same token again).
  let sessionGeneration = 0

  // Merges the session and stores it with its token protected. A token that cannot be protected
  // is not stored at all: the session then lasts for this page only.
  async function setAuthToken(session) {
    const generation = ++sessionGeneration
    auth.value = { ...auth.value, ...session }
    const token = session?.token
    if (typeof token !== 'string' || token === '') {
      localStorage.setItem('authToken', JSON.stringify(session))
      return
    }
    let protectedToken
    try {
      protectedToken = await protectText(token)
    } catch (error) {
      console.error('Failed to protect the session token:', error)
      // Signed out, or signed in anew, meanwhile: what is stored now is a later session's.
      if (generation !== sessionGeneration) return
      localStorage.removeItem('authToken')
      showToast(t('recovery.sessionNotSaved'))
      return
    }
    if (generation !== sessionGeneration) return
    localStorage.setItem('authToken', JSON.stringify({ ...session, token: protectedToken }))
  }

  async function onLoginSuccess(profile, session) {
    setUserInfo(profile)
    await setAuthToken(session)
  }

  // Restores the stored session (both profile and token, or neither) and the language choices.
  // A stored value that does not parse or whose token cannot be unprotected means signed out,
  // and the unusable values are removed.
  async function hydrateFromLocal() {
    const storedProfile = localStorage.getItem('userInfo')
    const storedSession = localStorage.getItem('authToken')
    if (storedProfile !== null && storedSession !== null) {
      try {
        const profile = JSON.parse(storedProfile)
        const session = JSON.parse(storedSession)
        if (!profile || typeof profile !== 'object' || !session || typeof session.token !== 'string') {
          throw new Error('stored session is malformed')
        }
        const token = session.token === '' ? '' : await unprotectText(session.token)
        sessionGeneration++
        userInfo.value = profile
        auth.value = { ...session, token }
      } catch (error) {
        userInfo.value = emptyProfile()
        auth.value = { token: '' }
        // A keyring that is locked or cannot be reached now (a dismissed unlock prompt) says
        // nothing about the stored session: this run starts signed out, the next one may open it.
        if (String(error).startsWith(KEYRING_UNAVAILABLE)) {
          console.error('Stored session kept, the keyring cannot be used now:', error)
          keyringLocked.value = true
        } else {
          console.error('Stored session discarded:', error)
          localStorage.removeItem('userInfo')
          localStorage.removeItem('authToken')
        }
      }
    }
    const storedLanguage = localStorage.getItem('app-language')
    if (storedLanguage) language.value = storedLanguage
    const storedSource = localStorage.getItem('sourceLang')
    if (storedSource) sourceLang.value = storedSource
    const storedTarget = localStorage.getItem('targetLang')
    if (storedTarget) targetLang.value = storedTarget
  }

  function clearUserInfo() {
    sessionGeneration++
    const kept = {
      'app-language': localStorage.getItem('app-language') || '',
      sourceLang: localStorage.getItem('sourceLang') || sourceLang.value,
      targetLang: localStorage.getItem('targetLang') || targetLang.value,
      languageStorage: localStorage.getItem('languageStorage') || '',
    }
    userInfo.value = emptyProfile()
    auth.value = { token: '' }
    localStorage.clear()
    for (const key of KEPT_KEYS) {
      if (kept[key]) localStorage.setItem(key, kept[key])
    }
    sourceLang.value = kept.sourceLang
    targetLang.value = kept.targetLang
  }

  // The session of this moment as a request carries it: its token, and which session it is.
  function currentSession() {
    return { token: auth.value.token, generation: sessionGeneration }
  }

  // Ends `session` (one that currentSession gave) when it is still the current one, and answers
  // whether it did. A refusal that comes after a sign-out, or after another sign-in, is about a
  // session that has gone: the one of now, its profile and what is stored of it stay.
  function endSession(session) {
    if (session?.generation !== sessionGeneration) return false
    clearUserInfo()
    return true
  }

  function openLoginDialog() {
    showLoginDialog.value = true
  }

  function closeLoginDialog() {
    showLoginDialog.value = false
  }

  // The service's verdict on the session (SessionVerdict). A valid session gets its profile
  // refreshed and a refused one ends; without a verdict (a server error, no answer) the session
  // stays as it is, to be asked about again by the next request that needs it. Without a session
  // there is nothing to ask about: REFUSED.
  async function checkAuth() {
    if (!auth.value.token) return SessionVerdict.REFUSED
    const generation = sessionGeneration
    let result
    try {
      result = await checkProfile()
    } catch (error) {
      console.error('Token validation failed:', error)
      return SessionVerdict.UNKNOWN
    }
    const sameSession = generation === sessionGeneration
    if (result.verdict === SessionVerdict.VALID) {
      // Signed out or in anew meanwhile: the answer is about a session that has gone.
      if (!sameSession) return SessionVerdict.UNKNOWN
      setUserInfo(profileFields(result.profile))
    } else if (result.verdict === SessionVerdict.REFUSED) {
      // The request itself ends a refused session; one begun after it is not the one refused.
      if (sameSession) clearUserInfo()
      else if (auth.value.token) return SessionVerdict.UNKNOWN
    }
    return result.verdict
  }

  return {
    userInfo, auth, language, sourceLang, targetLang, showLoginDialog,
    isLogin, getUserToken, getUserProfile, getLanguage, getSourceLang, getTargetLang,
    setLanguage, setSourceLang, setTargetLang, setUserInfo, setAuthToken, onLoginSuccess,
    keyringLocked, hydrateFromLocal, clearUserInfo, currentSession, endSession, openLoginDialog, closeLoginDialog, checkAuth,
  }
})

// The store under the name the rest of the pages know it by.
export const userInfoStore = useUserInfoStore

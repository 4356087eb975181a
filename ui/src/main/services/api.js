import { apiRequest, authRequest, isForEarlierSession } from './http.js'
import { showToast } from './toast.js'
import { t } from '../../shared/i18n/index.js'
import { readCachedLanguageList, writeCachedLanguageList } from '../../shared/languageCache.js'

export { readCachedLanguageList }

// The service's result codes; the pages act on UNAUTHORIZED, FORBIDDEN, ACCOUNT_LOGIN_ELSEWHERE
// and QUOTA_NOT_ENOUGH and show the service's "message" for the others.
export const ResultCode = Object.freeze({
  BAD_REQUEST: 400, UNAUTHORIZED: 401, FORBIDDEN: 403, NOT_FOUND: 404, SERVER_ERROR: 500,
  USER_NOT_FOUND: 1001, EMAIL_NOT_VERIFIED: 1002, PHONE_NUMBER_NOT_MATCH: 1003,
  PHONE_NUMBER_ALREADY_REGISTERED: 1004, EMAIL_ALREADY_REGISTERED: 1005, PHONE_NUMBER_NOT_EXIST: 1006,
  EMAIL_NOT_EXIST: 1007, PHONE_NUMBER_OR_PASSWORD_ERROR: 1008, EMAIL_OR_PASSWORD_ERROR: 1009,
  CODE_EXPIRED: 2001, CODE_ERROR_OR_VERIFIED: 2002, SMS_SEND_TOO_FREQUENTLY: 2003, INVITE_CODE_NOT_EXIST: 2004,
  INVITE_CODE_USED: 2005, LEVEL_NOT_ENOUGH: 2006, QUOTA_NOT_ENOUGH: 2007, ACCOUNT_LOGIN_ELSEWHERE: 2008,
  FILE_TYPE_NOT_ALLOWED: 3001, LANGUAGE_NOT_SUPPORTED: 3002, BUZZWORD_NOT_FOUND: 4001, CLONE_VOICE_NOT_FOUND: 4002,
  DEVICE_ALREADY_EXISTS: 4003, DEVICE_ALREADY_BIND: 4004, UNKNOWN_DEVICE: 4005, DEVICE_NOT_BIND: 4006,
  APPLE_ORDER_NOT_FOUND: 5001, EMAIL_SEND_FAILED: 5002, SMS_SEND_FAILED: 5003, AUDIO_GENERATION_FAILED: 5004,
  PAYMENT_TYPE_NOT_SUPPORTED: 5005, PAYMENT_FAILED: 5006, TRANSLATE_FAILED: 5007, TRANSLATE_IMAGE_FAILED: 5008,
  TTS_FAILED: 5009, UPLOAD_ERROR: 5010, OCR_FAILED: 5011, RECORD_NOT_EXIST_ERROR: 6000, RECORD_TASK_RUNNING: 6001,
  RECORD_TASK_FAIL: 6002, RECORD_EXPORT_FAIL: 6003, MIND_FAIL: 6100, MIND_WRONG_CONTENT_ERROR: 6101,
  MIND_CONTENT_EMPTY_ERROR: 6102, MIND_CONTENT_LIMIT_ERROR: 6103, MIND_TASK_NOT_EXIST_ERROR: 6104, SUMMARY_FAIL: 6200,
  SUMMARY_WRONG_CONTENT_ERROR: 6201, SUMMARY_CONTENT_EMPTY_ERROR: 6202, SUMMARY_CONTENT_LIMIT_ERROR: 6203,
  SUMMARY_TASK_NOT_EXIST_ERROR: 6204, SOCKET_ERROR: 7000, CLIENT_NOT_EXIST: 7001,
})

export const MODEL_ID = 'default'

// How long a session check may take (at start-up and before acting for the user), and a
// sign-in, which may have more to do on the service's side.
export const SESSION_CHECK_TIMEOUT = 4000
export const SIGN_IN_TIMEOUT = 15000
// The sign-ins and the profile take the requests' own limit (REQUEST_MAX_BYTES), their answers
// being a few hundred bytes; the language lists name every language in every UI language, some
// tens of kilobytes.
export const LANGUAGE_LIST_MAX_BYTES = 1024 * 1024

const hasMessage = (reply) => typeof reply?.message === 'string' && reply.message !== ''
const isRecord = (value) => value !== null && typeof value === 'object' && !Array.isArray(value)

// The reply's "data" on code 200; otherwise its message (if any) as a toast, and nothing.
function dataOrToast(reply) {
  if (reply && reply.code === 200) return reply.data
  if (hasMessage(reply)) showToast(reply.message)
  return undefined
}

// A sign-in's record, as dataOrToast gives it; a reply that is no reply of the service (an HTML
// page, a text that is no JSON) or whose "data" is no record is a failed sign-in all the same,
// and the user is told so.
function signInRecord(reply) {
  const envelope = typeof reply?.code === 'number'
  if (envelope && reply.code === 200) {
    if (isRecord(reply.data)) return reply.data
    showToast(t('login.loginFailed'))
    return undefined
  }
  if (!envelope && !hasMessage(reply)) {
    showToast(t('login.loginFailed'))
    return undefined
  }
  return dataOrToast(reply)
}

export async function loginByPhone(body) {
  return signInRecord(await apiRequest({ url: '/auth/login', method: 'POST', data: body, timeout: SIGN_IN_TIMEOUT }))
}

export async function loginByEmail(body) {
  return signInRecord(
    await apiRequest({ url: '/auth/loginByEmail', method: 'POST', data: body, timeout: SIGN_IN_TIMEOUT }),
  )
}

// What the service says of the signed-in user's session. Only a refusal (the codes on which the
// authorised requests end a session) is a verdict against it: a server error, no answer, or an
// answer without a profile says nothing about the session.
export const SessionVerdict = Object.freeze({ VALID: 'valid', REFUSED: 'refused', UNKNOWN: 'unknown' })
const SESSION_ENDING_CODES = new Set([ResultCode.UNAUTHORIZED, ResultCode.FORBIDDEN, ResultCode.ACCOUNT_LOGIN_ELSEWHERE])

// The profile with the verdict on the session: {verdict, profile}, the profile only when VALID.
export async function checkProfile() {
  const reply = await authRequest({ url: '/auth/me', method: 'POST', timeout: SESSION_CHECK_TIMEOUT })
  // The refusal of a session that had gone by the time it came: not the user's of now, and not to
  // be shown to them.
  if (isForEarlierSession(reply)) return { verdict: SessionVerdict.REFUSED }
  const profile = dataOrToast(reply)
  if (profile && typeof profile === 'object') return { verdict: SessionVerdict.VALID, profile }
  return { verdict: SESSION_ENDING_CODES.has(reply?.code) ? SessionVerdict.REFUSED : SessionVerdict.UNKNOWN }
}

export async function fetchProfile() {
  return (await checkProfile()).profile
}

export async function fetchLanguages() {
  const reply = await apiRequest({ url: '/translate/languages', method: 'GET', maxBytes: LANGUAGE_LIST_MAX_BYTES }, 'v2')
  return reply && reply.code === 200 ? reply.data : undefined
}

const servedByDefaultModel = (entry) => Boolean(entry?.model?.includes?.(MODEL_ID))

// Fetches the language lists, keeps the entries the default model serves and caches them in
// session and local storage. Resolves with the cached object, or nothing when the fetch failed
// (the cache is then left as it was). A successful reply without both lists throws and leaves the
// cache alone too: caching empty lists over a good one would keep the selectors shut.
export async function initLanguageList() {
  try {
    const data = await fetchLanguages()
    if (data == null) return undefined
    if (!Array.isArray(data.source) || !Array.isArray(data.target)) {
      throw new TypeError('the language reply has no "source" and "target" lists')
    }
    const list = {
      ...data,
      source: data.source.filter(servedByDefaultModel),
      target: data.target.filter(servedByDefaultModel),
    }
    writeCachedLanguageList(list)
    return list
  } catch (error) {
    console.error('初始化语言列表失败:', error)
    throw error
  }
}

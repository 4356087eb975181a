import { ClientJS } from 'clientjs'
import { invoke } from '../../shared/native/index.js'
import { currentUiLocale, t } from '../../shared/i18n/index.js'
import { showToast } from './toast.js'
import { warmFontProbe } from './fontProbe.js'

const FINGERPRINT_KEY = 'fingerprintId'
const SESSION_NOTICE_DELAY = 1000
// How long a request may take when its caller names no time of its own. The back end enforces
// it, for connecting and for the whole exchange, and answers a request past it as a network
// failure.
export const REQUEST_TIMEOUT = 10000
// The longest answer a request takes when its caller names no limit of its own: the service's
// replies to a sign-in and to the profile are a few hundred bytes. The back end stops reading past
// it and answers as for an answer that did not arrive whole, so a huge body is neither downloaded
// nor parsed nor shown.
export const REQUEST_MAX_BYTES = 64 * 1024

// The bases the wrappers put before relative paths, set at start-up once the configuration is
// known (setRequestBases).
const bases = { v1: '', v2: '', auth: '' }
let basesKnown = Promise.resolve()
// While the bases are the built-in fallback rather than the service's own: asks the service for
// its configuration again, resolving with its bases, or with nothing while it still gives none.
let renewBases = null
let renewal = null

// `renew` is given while the bases are the built-in fallback (see renewBases).
export function setRequestBases({ v1, v2, auth }, { renew } = {}) {
  bases.v1 = v1 ?? ''
  bases.v2 = v2 ?? ''
  bases.auth = auth ?? ''
  renewBases = renew ?? null
}

// The signed-in user's session as requests need it: `current()` gives the session of this moment
// as {token} (the token empty while signed out) with whatever tells it from the sessions before
// and after it, and `end(that)` ends that session, once the service says it is over, and answers
// whether it did: a reply may come after its session has already given way to another, which
// is not the one the service refused. The bootstrap sets it; until then requests go without a
// user, in the one session there is.
let session = { current: () => ({ token: '' }), end: () => true }

export function setSessionAccess({ current, end }) {
  session = { current, end }
}

// Requests made until `pending` settles wait for it: start-up draws the window while it is still
// asking for the configuration, and sets the bases once it is known.
export function holdRequestsUntil(pending) {
  basesKnown = Promise.resolve(pending).catch(() => {})
}

// Whether the bases changed for the service's own, after a request failed on the fallback ones.
// Requests that fail meanwhile share the one renewal.
function renewedBases() {
  if (!renewBases) return Promise.resolve(false)
  renewal ??= (async () => {
    const before = { ...bases }
    let next = null
    try {
      next = await renewBases()
    } catch (error) {
      console.error('Configuration renewal failed:', error)
    }
    if (!next) return false
    setRequestBases(next)
    return before.v1 !== bases.v1 || before.v2 !== bases.v2 || before.auth !== bases.auth
  })().finally(() => {
    renewal = null
  })
  return renewal
}

const failure = (message) => (message ? { error: true, message } : { error: true })

// A reply of the service itself carries its result code; a failure result or a body of
// something else does not.
const isServiceReply = (result) => typeof result?.code === 'number'

// A value that is sent (body) or taken (reply body) only when it carries something.
const meaningful = (value) => value !== undefined && value !== null && value !== false && value !== 0 && value !== ''

// The back end's words for a request that did not get through or whose answer did not arrive
// whole (a time-out among them).
const TRANSPORT_FAILURES = ['Request failed: ', 'Failed to read response body: ']

function refusalMessage(reason) {
  // A transport failure names URLs and library internals; the user is told what it means.
  if (typeof reason === 'string') {
    return TRANSPORT_FAILURES.some((prefix) => reason.startsWith(prefix)) ? t('supplement.noNetWork') : reason
  }
  return reason?.message ?? String(reason)
}

// Performs one service request through the back end's proxy; never rejects. Besides the request
// options of every wrapper, `timeout` (ms, REQUEST_TIMEOUT when not given) and `maxBytes` (the
// longest reply body taken, REQUEST_MAX_BYTES when not given) bound what the request may cost.
export async function proxyRequest(options) {
  const request = {
    url: options.url,
    method: (options.method || 'GET').toUpperCase(),
    headers: { 'x-os-type': 'pc', ...(options.headers ?? {}) },
    timeout_ms: options.timeout ?? REQUEST_TIMEOUT,
    max_response_bytes: options.maxBytes ?? REQUEST_MAX_BYTES,
  }
  if (options.params != null) request.query_params = options.params
  if (meaningful(options.data)) request.body = options.data
  let reply
  try {
    reply = await invoke('proxy_request', { request })
  } catch (reason) {
    console.error('Proxy request failed:', reason)
    return failure(refusalMessage(reason))
  }
  const status = Number(reply?.status)
  if (!(status >= 200 && status <= 299)) return failure(`HTTP error ${reply?.status}`)
  if (meaningful(reply.body)) return reply.body
  if (typeof reply.text === 'string' && reply.text !== '') {
    try {
      return JSON.parse(reply.text)
    } catch {
      return { data: reply.text }
    }
  }
  return { data: {} }
}

// The device id: the browser fingerprint, computed once and kept in local storage. Its font probe
// is looked up in small tasks first (see warmFontProbe), so that computing it does not hold the
// page; requests made meanwhile wait for the one computation.
let pendingFingerId = null

export function getFingerId() {
  const stored = localStorage.getItem(FINGERPRINT_KEY)
  if (stored) return Promise.resolve(stored)
  pendingFingerId ??= warmFontProbe()
    .then(() => {
      const id = String(new ClientJS().getFingerprint())
      localStorage.setItem(FINGERPRINT_KEY, id)
      return id
    })
    .finally(() => {
      pendingFingerId = null
    })
  return pendingFingerId
}

const isAbsolute = (url) => typeof url === 'string' && url.startsWith('http')

function resolveUrl(url, base) {
  return isAbsolute(url) ? url : base + url
}

// Sends the request that `prepare` builds from the current bases. One that got no reply of the
// service while the bases are the fallback ones is sent once more when asking for the
// configuration again gives other bases: the fallback may name a host that is not the service's.
async function sendOnBases(options, prepare) {
  const result = await proxyRequest(prepare())
  if (isServiceReply(result) || isAbsolute(options.url) || !(await renewedBases())) return result
  return proxyRequest(prepare())
}

// The service answers in the language a request names: the one the interface shows as it is sent,
// which on a profile with no stored choice is the guess from the web view's language.
async function identityHeaders(headers) {
  const locale = currentUiLocale()
  return { ...(headers ?? {}), 'Accept-Language': locale, 'device-id': await getFingerId() }
}

// A request without a user (sign-in, languages); never rejects.
export async function apiRequest(options, version = 'v1') {
  let headers
  try {
    await basesKnown
    headers = await identityHeaders(options.headers)
  } catch (error) {
    return failure(error?.message)
  }
  const base = () => (version === 'v2' ? bases.v2 : bases.v1)
  return sendOnBases(options, () => ({ ...options, url: resolveUrl(options.url, base()), headers }))
}

// The session notice: notices within a second of each other give one toast, a second after the
// last of them, with its text.
let noticeTimer = null
let noticeText = ''

function sendSessionNotice(text) {
  noticeText = text || t('supplement.noNetWork')
  clearTimeout(noticeTimer)
  noticeTimer = setTimeout(() => {
    noticeTimer = null
    showToast(noticeText)
  }, SESSION_NOTICE_DELAY)
}

// Replies of authRequest that refused a session which had given way to another, or had ended,
// by the time they came: the user is told nothing of them.
const earlierSessionReplies = new WeakSet()

// Whether `result` (of authRequest) refused a session that had already gone when it came.
export function isForEarlierSession(result) {
  return typeof result === 'object' && result !== null && earlierSessionReplies.has(result)
}

// A request on behalf of the signed-in user; ends the session when the service says so. Never
// rejects; the caller sees the result whatever its code.
export async function authRequest(options) {
  let headers
  let carried
  try {
    await basesKnown
    carried = session.current()
    headers = await identityHeaders(options.headers)
    if (carried.token) headers.Authorization = `Bearer ${carried.token}`
  } catch (error) {
    return failure(error?.message)
  }
  const result = await sendOnBases(options, () => ({ ...options, url: resolveUrl(options.url, bases.auth), headers }))
  // The refusal is of the session the request carried; a session begun since is not told of it.
  switch (result?.code) {
    case 403:
      console.warn('need login')
      if (!session.end(carried)) earlierSessionReplies.add(result)
      break
    case 401:
      if (session.end(carried)) sendSessionNotice(t('supplement.loginAgain'))
      else earlierSessionReplies.add(result)
      break
    case 2008:
      if (session.end(carried)) sendSessionNotice(result.message)
      else earlierSessionReplies.add(result)
      break
    default:
      break
  }
  return result
}

import { io } from 'socket.io-client'
import { reactive } from 'vue'
import { getSocketUrl } from './serverConfig.js'
import { keepPingCheckMonotonic } from './pingClock.js'
import { boundText } from '../../shared/boundText.js'

export const CallbackKind = Object.freeze({ SEND_MSG: 'sendMessage' })
// "session refused": the service turned the connection down itself (for example it no longer
// knows the token), so trying again will not help.
export const SocketError = Object.freeze({
  TRANSPORT_CLOSE: 'transport close',
  OUT_OF_CREDIT: 'out of credit',
  SESSION_REFUSED: 'session refused',
})
export const ResultReason = Object.freeze({ RECOGNIZING: 'recognizing', RECOGNIZED: 'recognized' })

export const MODEL_ID = 'default'
export const RECONNECT_DELAY = 500
// A connection attempt that has not come up within this time is reported as a lost transport,
// so that the user hears of an unreachable host at once; the attempt itself goes on.
export const CONNECT_NOTICE_MS = 1500
// A connection attempt is given up after this time and the owner's next reconnect starts a fresh
// one: a host that went silent (dropped packets, a hung proxy) may never answer the old attempt,
// and translation must come back within seconds of the host answering again.
export const CONNECT_TIMEOUT_MS = 3500
// Audio given while the connection is not up is held for it and sent once it is, ahead of the
// connection's "start": a short reconnect loses no words. Only this much of the most recent audio
// is kept, so that a long outage does not come out as a flood of stale bubbles.
export const HELD_AUDIO_MS = 3000
// What a channel keeps of one result at most: its recognised text and its translation are cut to
// this many characters. A result of a few megabytes, relayed and laid out whole, held both windows
// (their pages share one web process) for seconds, so that audio stopped being forwarded.
export const RESULT_TEXT_LIMIT = 4000
// An id or a language code longer than this is no id or code; ids are refused, codes cut.
const ID_LIMIT = 256
const SHORT_LIMIT = 64
// The one way the client itself ends a connection; every other reason is a lost transport.
const CLIENT_DISCONNECT = 'io client disconnect'
const OUT_OF_CREDIT_CODE = 2007

// A number or a string of at most `limit` characters; anything else is left out.
function short(value, limit) {
  if (typeof value === 'number') return value
  return typeof value === 'string' ? boundText(value, limit) : undefined
}

const hasNoId = (id) => id === undefined || id === null
const isId = (id) => (typeof id === 'number' && Number.isFinite(id)) || (typeof id === 'string' && id.length <= ID_LIMIT)

// One real-time channel of the translation service for one audio channel ("mic" or "system").
// It never reconnects by itself when made with `reconnection` false: after a lost transport it
// reports "transport close" and its owner calls `reconnectSocket`. Lost is every end of the
// connection that the client did not ask for (a closed or reset transport, a ping time-out, the
// server going away) and, while the owner wants the channel up, every failed or overdue
// connection attempt. A refusal by the service itself is reported as "session refused".
//
// `options`: getToken() gives the session's token and getLanguagePair() the chosen
// {sourceLang, targetLang}, both read at each connection; `url` is the socket base of the service
// configuration unless given.
export class TranslateChannel {
  static SocketError = SocketError
  SocketError = SocketError

  #url
  // The address the present socket was made for.
  #socketUrl
  #reconnection
  #getToken
  #getLanguagePair
  #resultCallbacks = new Map()
  #errorCallbacks = new Map()
  #reconnectTimer = null
  // The owner wants the channel connected: from a join, rebuild or reconnect until a stop.
  #wanted = false
  #connectAttempt = 0
  #connectWatchdog = null
  // [{at, payload}]: "stt" messages given while the connection was not up, oldest first.
  #heldAudio = []
  #warnedNoId = false

  constructor(channel, reconnection, { url, getToken, getLanguagePair }) {
    this.channel = channel
    this.#reconnection = reconnection
    this.#url = url
    this.#getToken = getToken
    this.#getLanguagePair = getLanguagePair
    this.translateMessage = reactive({ dataMap: new Map(), timeline: [] })
    this.socketErrorStatus = ''
    this.socket = this.#makeSocket()
  }

  // The spoken language and the translation language; the "system" channel runs reversed.
  get languages() {
    const { sourceLang, targetLang } = this.#getLanguagePair()
    return this.channel === 'system'
      ? { spoken: targetLang, translation: sourceLang }
      : { spoken: sourceLang, translation: targetLang }
  }

  #log(...args) {
    console.log(`[${this.channel}]`, ...args)
  }

  #auth() {
    return { authorization: `Bearer ${this.#getToken() ?? ''}` }
  }

  // Without an address of its own the channel goes where the service's configuration says at the
  // time it connects: the main page makes its channels as it mounts, and the window is drawn
  // without waiting for the configuration.
  #currentUrl() {
    return this.#url ?? `${getSocketUrl()}/translate`
  }

  #makeSocket() {
    this.#socketUrl = this.#currentUrl()
    const socket = io(this.#socketUrl, {
      transports: ['websocket'],
      autoConnect: false,
      reconnection: this.#reconnection,
      timeout: CONNECT_TIMEOUT_MS,
      // Each channel has a connection of its own although both URLs are equal.
      forceNew: true,
      auth: this.#auth(),
      query: { channel: this.channel },
    })
    keepPingCheckMonotonic(socket.io)
    socket.on('connect', () => this.#onConnect())
    socket.on('disconnect', (reason) => this.#onDisconnect(reason))
    socket.on('connect_error', (error) => this.#onConnectError(error))
    socket.on('sttJoin', (payload) => this.#log('sttJoin', payload?.status))
    socket.on('stt', (result) => this.#onResult(result))
    socket.on('sttMeeting', (payload) => this.#onMeeting(payload))
    return socket
  }

  #connect() {
    this.#wanted = true
    if (this.socket.connected) return
    if (this.#socketUrl !== this.#currentUrl()) {
      this.socket.disconnect()
      this.socket.removeAllListeners()
      this.socket = this.#makeSocket()
    }
    this.socket.auth = this.#auth()
    this.#watchAttempt()
    this.socket.connect()
  }

  #watchAttempt() {
    this.#clearWatchdog()
    const attempt = ++this.#connectAttempt
    this.#connectWatchdog = setTimeout(() => {
      this.#connectWatchdog = null
      if (attempt !== this.#connectAttempt || !this.#wanted || this.socket.connected) return
      this.#log('connection attempt still pending')
      this.#reportLost()
    }, CONNECT_NOTICE_MS)
  }

  #clearWatchdog() {
    if (this.#connectWatchdog !== null) clearTimeout(this.#connectWatchdog)
    this.#connectWatchdog = null
  }

  #reportLost() {
    this.socketErrorStatus = SocketError.TRANSPORT_CLOSE
    this.#runErrorCallbacks(SocketError.TRANSPORT_CLOSE)
  }

  // Timed on the monotonic clock: a wall clock set forward would drop what was just said, one set
  // back would keep it all.
  #holdAudio(payload) {
    const at = performance.now()
    this.#heldAudio.push({ at, payload })
    while (at - this.#heldAudio[0].at > HELD_AUDIO_MS) this.#heldAudio.shift()
  }

  #sendHeldAudio() {
    const held = this.#heldAudio
    this.#heldAudio = []
    for (const { payload } of held) this.socket.emit('stt', payload)
  }

  #cancelReconnect() {
    if (this.#reconnectTimer !== null) {
      clearTimeout(this.#reconnectTimer)
      this.#reconnectTimer = null
    }
  }

  #onConnect() {
    this.#clearWatchdog()
    const { spoken, translation } = this.languages
    this.#log('connected')
    // What was said while the connection was down goes out first, as the socket library's own
    // send buffer would have sent it: the service counts it for this connection's session.
    this.#sendHeldAudio()
    this.socket.emit('start', { modelId: MODEL_ID, serviceType: 'stt', languages: [spoken], targetLangs: [translation] })
  }

  #onDisconnect(reason) {
    this.#log('disconnected:', reason)
    if (reason !== CLIENT_DISCONNECT) this.#reportLost()
  }

  #onConnectError(error) {
    this.#clearWatchdog()
    this.#log('connection failed:', error?.message ?? error)
    // The library gives up on the connection object only when the service itself answered with
    // a refusal; a transport that failed leaves it active for the next attempt.
    if (!this.socket.active) {
      this.#wanted = false
      this.#cancelReconnect()
      this.#heldAudio = []
      this.#runErrorCallbacks(SocketError.SESSION_REFUSED)
      return
    }
    if (this.#wanted) this.#reportLost()
  }

  #onMeeting(payload) {
    if (payload?.code === OUT_OF_CREDIT_CODE) this.#runErrorCallbacks(SocketError.OUT_OF_CREDIT)
  }

  #onResult(result) {
    if (!result || typeof result.text !== 'string' || !result.text) return
    if (!hasNoId(result.id) && !isId(result.id)) {
      this.#log('result refused: its id is neither a number nor a short text')
      return
    }
    const isFinish = result.reason === ResultReason.RECOGNIZED
    // Without an id nothing says which utterance an interim result belongs to, so its final
    // result could not take its place: only final results without an id are shown.
    if (hasNoId(result.id) && !isFinish) {
      if (!this.#warnedNoId) this.#log('interim results without an id are not shown')
      this.#warnedNoId = true
      return
    }
    const text = boundText(result.text, RESULT_TEXT_LIMIT)
    const translation = this.languages.translation
    const translated = result.translations?.[translation]
    const translatedText = typeof translated === 'string' ? boundText(translated, RESULT_TEXT_LIMIT) : ''
    const { dataMap, timeline } = this.translateMessage
    let record = hasNoId(result.id) ? undefined : dataMap.get(result.id)
    if (record) {
      record.translatedText = translatedText
      record.isFinish = isFinish
      record.message = text
    } else {
      const createdAt = short(result.createdAt, SHORT_LIMIT)
      record = {
        id: result.id,
        message: text,
        source: short(result.source, SHORT_LIMIT),
        target: translation,
        isFinish,
        time: createdAt,
        createdAt,
        updatedAt: createdAt,
        translatedText,
      }
      // A final result without an id is a record of its own, for the subtitles only: nothing
      // can update it, and keeping it under no id would let the next one take its place.
      if (!hasNoId(result.id)) {
        dataMap.set(result.id, record)
        timeline.push(result.id)
        record = dataMap.get(result.id)
      }
    }
    for (const callback of this.#resultCallbacks.get(CallbackKind.SEND_MSG) ?? []) {
      callback({ channelRef: this.channel, message: record })
    }
  }

  #runErrorCallbacks(kind) {
    for (const callback of this.#errorCallbacks.get(kind) ?? []) callback()
  }

  get connected() {
    return this.socket.connected
  }

  // A join starts a new session: audio still held from an earlier one is not sent into it.
  joinMeeting() {
    this.#cancelReconnect()
    this.translateMessage.dataMap.clear()
    this.translateMessage.timeline.splice(0)
    this.socketErrorStatus = ''
    this.#heldAudio = []
    this.#connect()
  }

  sendAudio(data) {
    const { spoken, translation } = this.languages
    const payload = { audioData: data, languages: [spoken], modelId: MODEL_ID, targetLangs: [translation] }
    if (this.socket.connected) this.socket.emit('stt', payload)
    else this.#holdAudio(payload)
  }

  // A reconnect still pending would otherwise connect a stopped channel.
  stopMeeting() {
    this.#wanted = false
    this.#cancelReconnect()
    this.#clearWatchdog()
    this.#heldAudio = []
    this.socket.emit('stop')
    this.socket.disconnect()
  }

  rebuildMeeting() {
    this.#cancelReconnect()
    this.#clearWatchdog()
    const old = this.socket
    if (old.connected) old.emit('stop')
    old.disconnect()
    old.removeAllListeners()
    this.socketErrorStatus = ''
    this.socket = this.#makeSocket()
    this.#connect()
  }

  reconnectSocket() {
    this.#cancelReconnect()
    this.#wanted = true
    this.#reconnectTimer = setTimeout(() => {
      this.#reconnectTimer = null
      this.#connect()
    }, RECONNECT_DELAY)
  }

  addCallBack(fn, kind) {
    this.#resultCallbacks.set(kind, [fn])
  }

  addErrorCallBack(fn, kind) {
    const list = this.#errorCallbacks.get(kind) ?? []
    list.push(fn)
    this.#errorCallbacks.set(kind, list)
  }
}

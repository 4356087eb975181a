import { io } from 'socket.io-client'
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
// A recogniser told "stop" answers with the final results of what it had heard. A stopped
// connection stays open for them until none of its records is open any more, until the service
// closes it, or at most this long.
export const STOP_DRAIN_MS = 1500
// A stopped connection without an open record still stays open this long: a close that the
// service reads together with the "stop" ends the session before it handles the "stop" (and so
// before it sends the final result of an utterance that had no interim result yet).
export const STOP_SETTLE_MS = 200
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

// Services number results per connection, so an id tells records apart only within one
// connection. Each record gets a key of its own, unique among the records this page makes
// (and apart from those of an earlier load of it: the subtitle window outlives a reload of this
// page), under which both windows keep it.
const PAGE_STAMP = Date.now().toString(36)
let recordsMade = 0
const newRecordKey = () => `${PAGE_STAMP}-${++recordsMade}`

// One "stt" message: the audio as received and the languages of the connection it goes on.
function sttPayload(data, connection) {
  const { languages, targetLangs } = connection.tags
  return { audioData: data, languages, modelId: MODEL_ID, targetLangs }
}

// The records of a connection that have not had their final result, by id.
function openRecords(connection) {
  const open = new Map()
  for (const [id, record] of connection.records) if (!record.isFinish) open.set(id, record)
  return open
}

function subscribe(lists, kind, fn) {
  const list = lists.get(kind) ?? []
  list.push(fn)
  lists.set(kind, list)
  return () => {
    const at = list.indexOf(fn)
    if (at >= 0) list.splice(at, 1)
  }
}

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
  // [{at, data}]: audio given while the connection was not up, oldest first.
  #heldAudio = []
  #warnedNoId = false
  // The connection object in use and what belongs to it (see #makeSocket).
  #line
  // The open records (by id) of the connection lost last, for the next one to complete.
  #orphans = null

  constructor(channel, reconnection, { url, getToken, getLanguagePair }) {
    this.channel = channel
    this.#reconnection = reconnection
    this.#url = url
    this.#getToken = getToken
    this.#getLanguagePair = getLanguagePair
    this.#makeSocket()
  }

  // The spoken language and the translation language of the chosen pair now; the "system"
  // channel runs reversed. A connection takes them when it comes up and keeps them.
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

  // A connection object with its line: {socket, connection (what came up last on it: its
  // languages, its records by id, the open records of a lost predecessor it may complete),
  // retired (stopped: it only waits for its last results), open (the records it waits for)}.
  // The socket becomes `this.socket`.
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
    const line = { socket, connection: null, retired: false, closed: false, open: [], stoppedAt: 0, drainTimer: null }
    socket.on('connect', () => this.#onConnect(line))
    socket.on('disconnect', (reason) => this.#onDisconnect(line, reason))
    socket.on('connect_error', (error) => this.#onConnectError(line, error))
    socket.on('sttJoin', (payload) => this.#log('sttJoin', payload?.status))
    socket.on('stt', (result) => this.#onResult(line, result))
    socket.on('sttMeeting', (payload) => this.#onMeeting(line, payload))
    this.#line = line
    this.socket = socket
  }

  // Stops the line's connection: "stop" goes out, and the connection stays open for the results
  // it answers with (STOP_DRAIN_MS at most), on its own, apart from whatever connects next.
  #retire(line) {
    line.retired = true
    if (!line.socket.connected || !line.connection) {
      this.#close(line)
      return
    }
    line.socket.emit('stop')
    line.open = [...openRecords(line.connection).values()]
    line.stoppedAt = performance.now()
    this.#waitAtMost(line, line.open.length > 0 ? STOP_DRAIN_MS : STOP_SETTLE_MS)
  }

  #waitAtMost(line, ms) {
    if (line.drainTimer !== null) clearTimeout(line.drainTimer)
    line.drainTimer = setTimeout(() => this.#close(line), ms)
  }

  #close(line) {
    if (line.closed) return
    line.closed = true
    if (line.drainTimer !== null) clearTimeout(line.drainTimer)
    line.drainTimer = null
    line.open = []
    line.socket.disconnect()
    line.socket.removeAllListeners()
  }

  #connect() {
    this.#wanted = true
    if (this.socket.connected) return
    if (this.#socketUrl !== this.#currentUrl()) {
      this.#close(this.#line)
      this.#makeSocket()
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
    this.#runErrorCallbacks(SocketError.TRANSPORT_CLOSE)
  }

  // Timed on the monotonic clock: a wall clock set forward would drop what was just said, one set
  // back would keep it all.
  #holdAudio(data) {
    const at = performance.now()
    this.#heldAudio.push({ at, data })
    while (at - this.#heldAudio[0].at > HELD_AUDIO_MS) this.#heldAudio.shift()
  }

  // Held audio goes out in the languages of the connection it is sent on.
  #sendHeldAudio(connection) {
    const held = this.#heldAudio
    this.#heldAudio = []
    for (const { data } of held) this.socket.emit('stt', sttPayload(data, connection))
  }

  #cancelReconnect() {
    if (this.#reconnectTimer !== null) {
      clearTimeout(this.#reconnectTimer)
      this.#reconnectTimer = null
    }
  }

  #onConnect(line) {
    // A stopped connection that the library brought back (with its own reconnection on) has no
    // session to serve.
    if (line.retired) {
      this.#close(line)
      return
    }
    this.#clearWatchdog()
    const { spoken, translation } = this.languages
    const connection = {
      languages: { spoken, translation },
      // The language lists of every "stt" it is sent, one pair of arrays for all of them.
      tags: { languages: [spoken], targetLangs: [translation] },
      records: new Map(),
      // A record left open by a connection that was lost may be completed on the next one.
      adoptable: this.#orphans,
    }
    this.#orphans = null
    line.connection = connection
    this.#log('connected')
    // What was said while the connection was down goes out first, as the socket library's own
    // send buffer would have sent it: the service counts it for this connection's session.
    this.#sendHeldAudio(connection)
    line.socket.emit('start', { modelId: MODEL_ID, serviceType: 'stt', languages: [spoken], targetLangs: [translation] })
  }

  #onDisconnect(line, reason) {
    if (line.retired) {
      this.#close(line)
      return
    }
    this.#log('disconnected:', reason)
    if (reason === CLIENT_DISCONNECT) return
    if (line.connection) this.#orphans = openRecords(line.connection)
    this.#reportLost()
  }

  #onConnectError(line, error) {
    if (line.retired) return
    this.#clearWatchdog()
    this.#log('connection failed:', error?.message ?? error)
    // The library gives up on the connection object only when the service itself answered with
    // a refusal; a transport that failed leaves it active for the next attempt.
    if (!line.socket.active) {
      this.#wanted = false
      this.#cancelReconnect()
      this.#heldAudio = []
      this.#runErrorCallbacks(SocketError.SESSION_REFUSED)
      return
    }
    if (this.#wanted) this.#reportLost()
  }

  // A stopped connection's session has ended: what it still says about credit concerns no one.
  #onMeeting(line, payload) {
    if (!line.retired && payload?.code === OUT_OF_CREDIT_CODE) this.#runErrorCallbacks(SocketError.OUT_OF_CREDIT)
  }

  // The record that a result on `connection` continues, if any: within one connection one id
  // names one record. Ids count per connection, so the next connection's own utterance may carry
  // the id of one its lost predecessor left open: that record is completed only by a result that
  // is plainly the same utterance, with its id and the "createdAt" the service first gave it. Any
  // other result with the id starts a record of its own, and the open one keeps what it showed.
  #recordOf(connection, id, createdAt) {
    const record = connection.records.get(id)
    if (record || !connection.adoptable) return record
    const open = connection.adoptable.get(id)
    if (!open) return undefined
    connection.adoptable.delete(id)
    if (open.isFinish || createdAt === undefined || open.createdAt !== createdAt) return undefined
    connection.records.set(id, open)
    return open
  }

  #onResult(line, result) {
    const connection = line.connection
    if (!connection || !result || typeof result.text !== 'string' || !result.text) return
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
    const translation = connection.languages.translation
    const translated = result.translations?.[translation]
    const translatedText = typeof translated === 'string' ? boundText(translated, RESULT_TEXT_LIMIT) : ''
    const createdAt = short(result.createdAt, SHORT_LIMIT)
    let record = hasNoId(result.id) ? undefined : this.#recordOf(connection, result.id, createdAt)
    if (record) {
      record.translatedText = translatedText
      record.isFinish = isFinish
      record.message = text
    } else {
      record = {
        id: result.id,
        recordKey: newRecordKey(),
        message: text,
        source: short(result.source, SHORT_LIMIT),
        target: translation,
        isFinish,
        time: createdAt,
        createdAt,
        updatedAt: createdAt,
        translatedText,
      }
      // A final result without an id is a record of its own: nothing can update it.
      if (!hasNoId(result.id)) connection.records.set(result.id, record)
    }
    for (const callback of [...(this.#resultCallbacks.get(CallbackKind.SEND_MSG) ?? [])]) {
      callback({ channelRef: this.channel, message: record })
    }
    if (line.retired) this.#drained(line, record)
  }

  // A stopped connection has what it waited for once none of its records is open any more.
  #drained(line, record) {
    if (!record.isFinish && !line.open.includes(record)) {
      // An utterance that the stop found without a result yet: its final one is waited for too.
      if (line.open.length === 0) this.#waitAtMost(line, Math.max(0, line.stoppedAt + STOP_DRAIN_MS - performance.now()))
      line.open.push(record)
    }
    line.open = line.open.filter((open) => !open.isFinish)
    if (line.open.length === 0) this.#close(line)
  }

  #runErrorCallbacks(kind) {
    for (const callback of [...(this.#errorCallbacks.get(kind) ?? [])]) callback()
  }

  get connected() {
    return this.socket.connected
  }

  // A join starts a new session: audio still held from an earlier one is not sent into it, and
  // no result of an earlier connection continues a record of it.
  joinMeeting() {
    this.#cancelReconnect()
    const connection = this.#line.connection
    if (connection) {
      connection.records = new Map()
      connection.adoptable = null
    }
    this.#orphans = null
    this.#heldAudio = []
    this.#connect()
  }

  // Audio goes in the languages its connection started with; until a connection is up it is
  // held for the one that comes up next.
  sendAudio(data) {
    const connection = this.#line.connection
    if (connection && this.socket.connected) this.socket.emit('stt', sttPayload(data, connection))
    else this.#holdAudio(data)
  }

  // A reconnect still pending would otherwise connect a stopped channel. The stopped connection
  // waits for its last results on its own; the channel goes on with a new connection object, so
  // that a join meanwhile neither waits for it nor mixes with it.
  stopMeeting() {
    this.#wanted = false
    this.#cancelReconnect()
    this.#clearWatchdog()
    this.#heldAudio = []
    this.#retire(this.#line)
    this.#makeSocket()
  }

  // The old connection is stopped as by `stopMeeting` and finishes what was said into it in the
  // languages it started with; the new one starts in the pair chosen now.
  rebuildMeeting() {
    this.#cancelReconnect()
    this.#clearWatchdog()
    this.#retire(this.#line)
    this.#makeSocket()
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

  // Both add a subscriber to those of `kind` and give the function that removes it again.
  addCallBack(fn, kind) {
    return subscribe(this.#resultCallbacks, kind, fn)
  }

  addErrorCallBack(fn, kind) {
    return subscribe(this.#errorCallbacks, kind, fn)
  }
}

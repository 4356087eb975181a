import { io } from 'socket.io-client'
import { reactive } from 'vue'
import { getSocketUrl } from './serverConfig.js'
import { useUserInfoStore } from '../stores/userInfo.js'

export const CallbackKind = Object.freeze({ SEND_MSG: 'sendMessage' })
export const SocketError = Object.freeze({ TRANSPORT_CLOSE: 'transport close', OUT_OF_CREDIT: 'out of credit' })
export const ResultReason = Object.freeze({ RECOGNIZING: 'recognizing', RECOGNIZED: 'recognized' })

export const MODEL_ID = 'default'
export const RECONNECT_DELAY = 500
const OUT_OF_CREDIT_CODE = 2007

function storeLanguagePair() {
  const store = useUserInfoStore()
  return { sourceLang: store.sourceLang, targetLang: store.targetLang }
}

function storeToken() {
  return useUserInfoStore().getUserToken
}

// One real-time channel of the translation service for one audio channel ("mic" or "system").
// It never reconnects by itself when made with `reconnection` false: after a lost transport it
// reports "transport close" and its owner calls `reconnectSocket`.
//
// `options` exists for tests: {url, getToken, getLanguagePair}; by default the socket base of the
// service configuration and the user store.
export class TranslateChannel {
  static SocketError = SocketError
  SocketError = SocketError

  #url
  #reconnection
  #getToken
  #getLanguagePair
  #resultCallbacks = new Map()
  #errorCallbacks = new Map()
  #reconnectTimer = null

  constructor(channel, reconnection = true, options = {}) {
    this.channel = channel
    this.#reconnection = reconnection
    this.#url = options.url ?? `${getSocketUrl()}/translate`
    this.#getToken = options.getToken ?? storeToken
    this.#getLanguagePair = options.getLanguagePair ?? storeLanguagePair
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

  #makeSocket() {
    const socket = io(this.#url, {
      transports: ['websocket'],
      autoConnect: false,
      reconnection: this.#reconnection,
      // Each channel has a connection of its own although both URLs are equal.
      forceNew: true,
      auth: this.#auth(),
      query: { channel: this.channel },
    })
    socket.on('connect', () => this.#onConnect())
    socket.on('disconnect', (reason) => this.#onDisconnect(reason))
    socket.on('connect_error', (error) => this.#onConnectError(error))
    socket.on('sttJoin', (payload) => this.#log('sttJoin', payload?.status))
    socket.on('stt', (result) => this.#onResult(result))
    socket.on('sttMeeting', (payload) => this.#onMeeting(payload))
    return socket
  }

  #connect() {
    this.socket.auth = this.#auth()
    this.socket.connect()
  }

  #cancelReconnect() {
    if (this.#reconnectTimer !== null) {
      clearTimeout(this.#reconnectTimer)
      this.#reconnectTimer = null
    }
  }

  #onConnect() {
    const { spoken, translation } = this.languages
    this.#log('connected')
    this.socket.emit('start', { modelId: MODEL_ID, serviceType: 'stt', languages: [spoken], targetLangs: [translation] })
  }

  #onDisconnect(reason) {
    this.#log('disconnected:', reason)
    if (reason === SocketError.TRANSPORT_CLOSE) {
      this.socketErrorStatus = SocketError.TRANSPORT_CLOSE
      this.#runErrorCallbacks(SocketError.TRANSPORT_CLOSE)
    }
  }

  #onConnectError(error) {
    this.#log('connection failed:', error?.message ?? error)
    if (this.socketErrorStatus === SocketError.TRANSPORT_CLOSE) this.#runErrorCallbacks(SocketError.TRANSPORT_CLOSE)
  }

  #onMeeting(payload) {
    if (payload?.code === OUT_OF_CREDIT_CODE) this.#runErrorCallbacks(SocketError.OUT_OF_CREDIT)
  }

  #onResult(result) {
    if (!result || !result.text) return
    const translation = this.languages.translation
    const translatedText = result.translations?.[translation] ?? ''
    const isFinish = result.reason === ResultReason.RECOGNIZED
    const { dataMap, timeline } = this.translateMessage
    let record = dataMap.get(result.id)
    if (record) {
      record.translatedText = translatedText
      record.isFinish = isFinish
      record.message = result.text
    } else {
      dataMap.set(result.id, {
        id: result.id,
        message: result.text,
        source: result.source,
        target: translation,
        isFinish,
        time: result.createdAt,
        createdAt: result.createdAt,
        updatedAt: result.createdAt,
        translatedText,
      })
      timeline.push(result.id)
      record = dataMap.get(result.id)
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

  joinMeeting() {
    this.#cancelReconnect()
    this.translateMessage.dataMap.clear()
    this.translateMessage.timeline.splice(0)
    this.socketErrorStatus = ''
    this.#connect()
  }

  sendAudio(data) {
    const { spoken, translation } = this.languages
    this.socket.emit('stt', { audioData: data, languages: [spoken], modelId: MODEL_ID, targetLangs: [translation] })
  }

  // A reconnect still pending would otherwise connect a stopped channel.
  stopMeeting() {
    this.#cancelReconnect()
    this.socket.emit('stop')
    this.socket.disconnect()
  }

  rebuildMeeting() {
    this.#cancelReconnect()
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
    this.#reconnectTimer = setTimeout(() => {
      this.#reconnectTimer = null
      if (this.socket.connected) return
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

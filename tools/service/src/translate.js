import { ToneRecogniser, SAMPLE_RATE, decodePcm, describeBurst } from './toneRecogniser.js'

export const NAMESPACE = '/api/v1/translate'
export const OUT_OF_CREDIT = 2007

// The real-time translate channel: checks the handshake's "authorization", answers "start" with
// "sttJoin", turns each tone burst of the "stt" audio into one utterance with interim and final
// results, and stops a connection's results once its account's credit is spent. Each connection
// has a recogniser of its own, fed with every "stt" it receives, before its "start" or after.
export function attachTranslateNamespace(io, state) {
  const namespace = io.of(NAMESPACE)

  namespace.use((socket, next) => {
    const authorization = socket.handshake.auth?.authorization
    const token = typeof authorization === 'string' && authorization.startsWith('Bearer ')
      ? authorization.slice('Bearer '.length) : ''
    const account = token ? state.tokens.get(token) : undefined
    if (!account) {
      state.log('translate connection refused: no valid token')
      return next(new Error('unauthorized'))
    }
    socket.data.account = account
    socket.data.channel = String(socket.handshake.query?.channel ?? '')
    next()
  })

  namespace.on('connection', (socket) => {
    const { account, channel } = socket.data
    const session = { languages: [], targetLangs: [], utterance: null, creditReported: false }
    socket.data.session = session
    const logged = state.connections.open(channel)
    state.log(`translate connection of account ${account.id}, channel ${channel || '-'}`)

    const sendResult = (reason, burst) => {
      if (!session.utterance) {
        session.utterance = { id: state.utteranceId(socket), createdAt: Date.now() }
      }
      const source = session.languages[0] ?? ''
      const translations = {}
      for (const lang of session.targetLangs) translations[lang] = describeBurst(burst, lang)
      socket.emit('stt', {
        ...(session.utterance.id === undefined ? {} : { id: session.utterance.id }),
        text: describeBurst(burst, source),
        source,
        translations,
        createdAt: session.utterance.createdAt,
        reason,
      })
      if (reason === 'recognized') session.utterance = null
    }
    const recogniser = new ToneRecogniser((kind, burst) => sendResult(kind === 'end' ? 'recognized' : 'recognizing', burst))

    const takeLanguages = (payload) => {
      if (Array.isArray(payload?.languages)) session.languages = payload.languages.map(String)
      if (Array.isArray(payload?.targetLangs)) session.targetLangs = payload.targetLangs.map(String)
    }

    // The client library sends the audio it held while it was disconnected ahead of the "start"
    // of the new connection. That audio belongs to this connection's session as much as what
    // follows, so "start" only takes the languages: a burst that began while the client was
    // reconnecting is heard whole.
    socket.on('start', (payload) => {
      logged.started(payload)
      takeLanguages(payload)
      socket.emit('sttJoin', { status: 'joined' })
    })

    socket.on('stt', (payload) => {
      logged.audio(payload)
      takeLanguages(payload)
      const samples = decodePcm(payload?.audioData)
      const remaining = state.credit(account)
      if (remaining <= 0) {
        if (!session.creditReported) {
          session.creditReported = true
          socket.emit('sttMeeting', { code: OUT_OF_CREDIT })
        }
        return
      }
      state.spendCredit(account, samples.length / SAMPLE_RATE)
      recogniser.push(samples)
    })

    // The final result of an utterance under way, as a recogniser sends it after "stop".
    socket.on('stop', () => {
      logged.stopped(() => recogniser.flush())
    })

    socket.on('disconnect', (reason) => {
      logged.closed()
      state.log(`translate connection of account ${account.id} closed: ${reason}`)
    })
  })

  return namespace
}

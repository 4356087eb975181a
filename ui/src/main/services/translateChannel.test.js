// The channel client against the stand-in service's real socket.io server on 127.0.0.1.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { startService } from '../../../../tools/service/src/server.js'
import { pcmChunks } from '../../../../tools/service/test/helpers.js'
import { ServerConfig, applyServerConfig } from './serverConfig.js'
import { CallbackKind, HELD_AUDIO_MS, RESULT_TEXT_LIMIT, STOP_DRAIN_MS, SocketError, TranslateChannel } from './translateChannel.js'

const DEADLINE = { timeout: 5000, interval: 10 }
// The timers of the test's own waits, also while the channel's timers are faked.
const realSetTimeout = globalThis.setTimeout
const sleep = (ms) => new Promise((resolve) => realSetTimeout(resolve, ms))
async function until(predicate, what, deadline = 10_000) {
  for (const end = performance.now() + deadline; !predicate(); await sleep(10)) {
    if (performance.now() > end) throw new Error(`timed out waiting for ${what}`)
  }
}
const TONE = [[0, 100], [1000, 500], [0, 100]] // two interim results, then the final one

describe('TranslateChannel against the stand-in service', () => {
  let service
  const channels = []
  let pair
  let token

  beforeAll(async () => {
    service = await startService()
    vi.spyOn(console, 'log').mockImplementation(() => {})
  })
  afterAll(async () => {
    vi.restoreAllMocks()
    await service.close()
  })
  // A stopped connection waits a little for its last results: the next test begins once every
  // connection has gone.
  afterEach(async () => {
    vi.useRealTimers()
    service.setStopFinalDelay(0)
    for (const channel of channels.splice(0)) channel.stopMeeting()
    await vi.waitFor(() => expect(openConnections()).toEqual([]), DEADLINE)
  })

  const openConnections = (channel) => service.connections(channel).filter((c) => c.open)

  function open(name, { account = 10001 } = {}) {
    pair = { sourceLang: 'zh', targetLang: 'en' }
    token = service.issueToken(account)
    const channel = new TranslateChannel(name, false, {
      url: service.socketUrl,
      getToken: () => token,
      getLanguagePair: () => pair,
    })
    channels.push(channel)
    const results = []
    channel.addCallBack((result) => results.push(result), CallbackKind.SEND_MSG)
    return { channel, results }
  }

  // Resolves once the service has answered "start" on the channel's current connection.
  function joined(channel) {
    return new Promise((resolve) => channel.socket.once('sttJoin', resolve))
  }

  // A channel joined, once the service has answered its "start".
  async function connected(name, options) {
    const opened = open(name, options)
    const started = joined(opened.channel)
    opened.channel.joinMeeting()
    await started
    return opened
  }

  function speak(channel, segments = TONE) {
    for (const chunk of pcmChunks(segments)) channel.sendAudio(chunk)
  }

  // The finished utterances among the callbacks (one record is reported several times).
  const finals = (results) => [...new Set(results.filter((r) => r.message.isFinish).map((r) => r.message.id))]

  it('merges interim and final results of one utterance into one record', async () => {
    const { channel, results } = await connected('mic')
    const reasons = []
    channel.socket.on('stt', (raw) => reasons.push(raw.reason))
    speak(channel)
    await vi.waitFor(() => expect(reasons).toContain('recognized'), DEADLINE)

    expect(reasons).toEqual(['recognizing', 'recognizing', 'recognized'])
    expect(results).toHaveLength(3)
    const record = results[0].message
    for (const result of results) {
      expect(result.channelRef).toBe('mic')
      expect(result.message).toBe(record)
    }
    expect(record).toMatchObject({
      message: '1000 赫兹音调，500 毫秒',
      translatedText: 'Tone of 1000 Hz, 500 ms',
      source: 'zh',
      target: 'en',
      isFinish: true,
    })
    expect(record.updatedAt).toBe(record.createdAt)
    expect(record.time).toBe(record.createdAt)
  })

  it('runs the "system" channel in the reversed direction', async () => {
    const { channel, results } = await connected('system')
    speak(channel)
    await vi.waitFor(() => expect(finals(results)).toHaveLength(1), DEADLINE)
    expect(results.at(-1).channelRef).toBe('system')
    expect(results.at(-1).message).toMatchObject({
      message: 'Tone of 1000 Hz, 500 ms',
      source: 'en',
      target: 'zh',
      translatedText: '1000 赫兹音调，500 毫秒',
    })
  })

  it('keeps every subscriber of a kind, and calls one no more once it is removed', async () => {
    const { channel, results } = await connected('mic')
    const second = []
    const offSecond = channel.addCallBack((result) => second.push(result), CallbackKind.SEND_MSG)
    const lost = []
    const offLost = channel.addErrorCallBack(() => lost.push('removed'), SocketError.TRANSPORT_CLOSE)
    channel.addErrorCallBack(() => lost.push('kept'), SocketError.TRANSPORT_CLOSE)
    speak(channel)
    await vi.waitFor(() => expect(finals(results)).toHaveLength(1), DEADLINE)
    expect(second).toEqual(results)

    offSecond()
    offLost()
    const heard = second.length
    service.dropTransports('mic')
    await vi.waitFor(() => expect(lost).toEqual(['kept']), DEADLINE)
    const started = joined(channel)
    channel.reconnectSocket()
    await started
    speak(channel)
    await vi.waitFor(() => expect(finals(results)).toHaveLength(2), DEADLINE)
    expect(second).toHaveLength(heard)
  })

  // The main page makes its channels as it mounts, which may be before the service's
  // configuration has arrived: the channel must go where the configuration says by the time it
  // connects, not where nothing was configured yet.
  it('connects to the configured real-time endpoint when made before the configuration arrived', async () => {
    const before = ServerConfig.socketUrl
    try {
      ServerConfig.socketUrl = ''
      token = service.issueToken(10001)
      pair = { sourceLang: 'zh', targetLang: 'en' }
      const channel = new TranslateChannel('mic', false, { getToken: () => token, getLanguagePair: () => pair })
      channels.push(channel)
      const results = []
      channel.addCallBack((result) => results.push(result), CallbackKind.SEND_MSG)
      applyServerConfig({ apiUrl: service.url + '/api/v1', socketUrl: service.socketUrl.replace(/\/translate$/, '') })

      channel.joinMeeting()
      speak(channel)
      await vi.waitFor(() => expect(finals(results)).toHaveLength(1), DEADLINE)
      expect(channel.connected).toBe(true)
    } finally {
      ServerConfig.socketUrl = before
    }
  })

  it('reports a dropped transport and sends "start" again on reconnect', async () => {
    const { channel, results } = await connected('mic')
    let started
    speak(channel)
    await vi.waitFor(() => expect(finals(results)).toHaveLength(1), DEADLINE)

    const reports = []
    channel.addErrorCallBack(() => reports.push('first'), SocketError.TRANSPORT_CLOSE)
    channel.addErrorCallBack(() => reports.push('second'), SocketError.TRANSPORT_CLOSE)
    expect(service.dropTransports('mic')).toBe(1)
    await vi.waitFor(() => expect(reports).toEqual(['first', 'second']), DEADLINE)
    expect(channel.connected).toBe(false)

    started = joined(channel)
    channel.reconnectSocket()
    await started
    expect(channel.connected).toBe(true)
  })

  // The owner's part after a lost transport: one reconnect per report, as the controller does.
  function reconnectOnReport(channel) {
    const reports = []
    channel.addErrorCallBack(() => {
      reports.push(SocketError.TRANSPORT_CLOSE)
      channel.reconnectSocket()
    }, SocketError.TRANSPORT_CLOSE)
    channel.addErrorCallBack(() => reports.push(SocketError.SESSION_REFUSED), SocketError.SESSION_REFUSED)
    return reports
  }

  const finalTexts = (results) => [...new Set(results.filter((r) => r.message.isFinish).map((r) => r.message.message))]

  // What is held is timed on the monotonic clock; a jump of the wall clock drops nothing. Only
  // the clock is faked; the socket library keeps its real timers.
  it.each([
    ['the held time passes', ['performance'], () => vi.advanceTimersByTime(HELD_AUDIO_MS + 1), ['440']],
    ['the wall clock jumps an hour', ['Date'], () => vi.setSystemTime(Date.now() + 3600_000), ['1000', '440']],
  ])('reports a reset connection, reconnects, and sends on the audio said meanwhile while %s', async (_, faked, pass, kept) => {
    const { channel, results } = await connected('mic')
    const lost = new Promise((resolve) => channel.addErrorCallBack(resolve, SocketError.TRANSPORT_CLOSE))
    expect(service.resetTransports('mic')).toBe(1)
    await lost
    // Said while the channel is down: one tone, then a second one after the clock has moved.
    vi.useFakeTimers({ toFake: faked })
    speak(channel, [[0, 100], [1000, 500], [0, 100]])
    pass()
    speak(channel, [[0, 100], [440, 500], [0, 100]])
    vi.useRealTimers()

    const sent = []
    const emit = channel.socket.emit.bind(channel.socket)
    channel.socket.emit = (event, ...rest) => sent.push(event) && emit(event, ...rest)
    const started = joined(channel)
    channel.reconnectSocket()
    await started
    // The held audio goes out ahead of the new connection's "start".
    const start = sent.indexOf('start')
    expect(start).toBeGreaterThan(0)
    expect(new Set(sent.slice(0, start))).toEqual(new Set(['stt']))
    speak(channel, [[0, 100], [700, 500], [0, 100]])
    await vi.waitFor(() => expect(finalTexts(results)).toContain('700 赫兹音调，500 毫秒'), DEADLINE)
    expect(finalTexts(results)).toEqual([...kept, '700'].map((hz) => `${hz} 赫兹音调，500 毫秒`))
  })

  // Only the wall clock is faked: the socket library keeps its real timers.
  it('keeps a healthy connection when the wall clock jumps an hour forward', async () => {
    const { channel, results } = await connected('mic')
    const reports = reconnectOnReport(channel)
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(Date.now() + 3600_000)
    speak(channel)
    await vi.waitFor(() => expect(finals(results)).toHaveLength(1), DEADLINE)
    expect(reports).toEqual([])
    expect(channel.connected).toBe(true)
  })

  it('starts a join without the audio held for an earlier session', async () => {
    const { channel, results } = open('mic')
    speak(channel) // held: the channel has never connected
    channel.stopMeeting()
    const started = joined(channel)
    channel.joinMeeting()
    await started
    speak(channel, [[0, 100], [440, 500], [0, 100]])
    await vi.waitFor(() => expect(finalTexts(results)).toHaveLength(1), DEADLINE)
    expect(finalTexts(results)).toEqual(['440 赫兹音调，500 毫秒'])
  })

  it.each([
    ['turns the connection away', 'refuse'],
    ['never answers it', 'hang'],
  ])('reports a first connection to a host that %s, and connects once it answers', async (_, mode) => {
    const { channel } = open('mic')
    const reports = reconnectOnReport(channel)
    service.setRealtimeMode(mode)
    try {
      channel.joinMeeting()
      await vi.waitFor(() => expect(reports).toContain(SocketError.TRANSPORT_CLOSE), DEADLINE)
      expect(channel.connected).toBe(false)
    } finally {
      service.setRealtimeMode('up')
    }
    await vi.waitFor(() => expect(channel.connected).toBe(true), { ...DEADLINE, timeout: 10000 })
    expect(reports).not.toContain(SocketError.SESSION_REFUSED)
  })

  it('reports a refused session once, without a lost transport, and joins again with a new token', async () => {
    const { channel } = await connected('mic')
    let started
    const reports = reconnectOnReport(channel)
    service.forgetSessions()
    service.dropTransports('mic') // the service comes back without the session
    await vi.waitFor(() => expect(reports).toContain(SocketError.SESSION_REFUSED), DEADLINE)
    expect(reports).toEqual([SocketError.TRANSPORT_CLOSE, SocketError.SESSION_REFUSED])
    expect(channel.connected).toBe(false)

    token = service.issueToken(10001)
    started = joined(channel)
    channel.joinMeeting()
    await started
    expect(reports).toEqual([SocketError.TRANSPORT_CLOSE, SocketError.SESSION_REFUSED])
  })

  it('stays disconnected when stopped right after reconnectSocket', async () => {
    const { channel } = await connected('mic')
    const reports = []
    channel.addErrorCallBack(() => reports.push(1), SocketError.TRANSPORT_CLOSE)
    service.dropTransports('mic')
    await vi.waitFor(() => expect(reports).toHaveLength(1), DEADLINE)

    // Only the channel's own timer is faked: the socket library keeps the real timers it bound
    // when the connection object was made.
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    channel.reconnectSocket()
    expect(vi.getTimerCount()).toBe(1)
    channel.stopMeeting()
    expect(vi.getTimerCount()).toBe(0)
    vi.advanceTimersByTime(1000)
    vi.useRealTimers()
    expect(channel.connected).toBe(false)
    expect(channel.socket.io._readyState).toBe('closed')
  })

  it('runs the out-of-credit callbacks on code 2007 and stays connected', async () => {
    const { channel } = await connected('mic', { account: 10005 })
    const calls = []
    channel.addErrorCallBack(() => calls.push('a'), SocketError.OUT_OF_CREDIT)
    channel.addErrorCallBack(() => calls.push('b'), SocketError.OUT_OF_CREDIT)
    speak(channel, [[0, 1500]])
    await vi.waitFor(() => expect(calls).toEqual(['a', 'b']), DEADLINE)
    expect(channel.connected).toBe(true)
  })

  it('keeps the pair a connection started with, for its audio and its results, until a rebuild', async () => {
    const { channel, results } = await connected('mic')
    let joins = 0
    channel.socket.on('sttJoin', () => joins++)
    pair = { sourceLang: 'en', targetLang: 'de' }
    speak(channel)
    await vi.waitFor(() => expect(finals(results)).toHaveLength(1), DEADLINE)
    expect(results.at(-1).message).toMatchObject({ message: '1000 赫兹音调，500 毫秒', source: 'zh', target: 'en', translatedText: 'Tone of 1000 Hz, 500 ms' })
    expect(joins).toBe(0)

    channel.rebuildMeeting()
    await joined(channel)
    speak(channel)
    await vi.waitFor(() => expect(finals(results)).toHaveLength(2), DEADLINE)
    expect(results.at(-1).message).toMatchObject({ message: 'Tone of 1000 Hz, 500 ms', source: 'en', target: 'de', translatedText: 'Ton mit 1000 Hz, 500 ms' })
    expect(service.connections('mic').slice(-2).map((c) => [c.start, c.pairs])).toEqual([['zh>en', ['zh>en']], ['en>de', ['en>de']]])
  })

  it('keeps a few thousand characters of a huge result, cut with an ellipsis', async () => {
    const { results } = await connected('system')
    expect(service.sendHugeResult(5 << 20, 'system')).toBe(1)
    await vi.waitFor(() => expect(results).toHaveLength(1), DEADLINE)
    const { message } = results[0]
    for (const text of [message.message, message.translatedText]) {
      expect(text).toHaveLength(RESULT_TEXT_LIMIT)
      expect(text.endsWith('…')).toBe(true)
    }
    expect(message.message.startsWith('huge result huge result')).toBe(true)
    expect(message.translatedText.startsWith('zh: huge result')).toBe(true)
    expect(message).toMatchObject({ source: 'en', isFinish: true })
  })

  it('gives every final result without an id a record of its own and shows no interim one', async () => {
    service.setResultIds('none')
    try {
      const { channel, results } = await connected('mic')
      speak(channel, [...TONE, [1000, 300], [0, 100]])
      await vi.waitFor(() => expect(results).toHaveLength(2), DEADLINE)
      await new Promise((resolve) => setTimeout(resolve, 300))
      expect(results.map((r) => [r.message.message, r.message.isFinish])).toEqual([
        ['1000 赫兹音调，500 毫秒', true],
        ['1000 赫兹音调，300 毫秒', true],
      ])
      expect(results[0].message).not.toBe(results[1].message)
    } finally {
      service.setResultIds('unique')
    }
  })

  it.each([
    ['an id that is an object', { id: { n: 1 } }],
    ['an id of a thousand characters', { id: 'x'.repeat(1000) }],
    ['a text that is no text', { id: 'a', text: ['hi'] }],
  ])('refuses a result with %s', (_, fields) => {
    const { channel, results } = open('mic')
    const result = { id: 'a', text: 'hi', source: 'zh', translations: { en: 'hi' }, createdAt: 1, reason: 'recognized', ...fields }
    for (const listener of channel.socket.listeners('stt')) listener(result)
    expect(results).toEqual([])
  })

  // ---- the edges of an utterance ------------------------------------------------------------

  const UNDER_WAY = [[0, 100], [1000, 500]] // two interim results; the quiet that ends it is missing
  const REST = [[1000, 300], [0, 100]]

  // The channel joined, an utterance under way: its record has had an interim result.
  async function speaking(name = 'mic') {
    const opened = await connected(name)
    speak(opened.channel, UNDER_WAY)
    await vi.waitFor(() => expect(opened.results.length).toBeGreaterThan(0), DEADLINE)
    return { ...opened, record: opened.results[0].message, connection: service.connections(name).at(-1).number }
  }

  const connection = (number) => service.connections().find((c) => c.number === number)

  it.each([
    ['at once', 0],
    ['a while after it', 400],
  ])('stops with "stop" and takes the final result the service sends %s', async (_, delay) => {
    service.setStopFinalDelay(delay)
    const { channel, results, record, connection: number } = await speaking()
    channel.stopMeeting()
    await vi.waitFor(() => expect(record.isFinish).toBe(true), DEADLINE)
    expect(record).toMatchObject({ message: '1000 赫兹音调，500 毫秒', translatedText: 'Tone of 1000 Hz, 500 ms' })
    expect(results.at(-1).message).toBe(record)
    // Once it has what it waited for, the stopped connection goes.
    await vi.waitFor(() => expect(connection(number).open).toBe(false), DEADLINE)
    expect(connection(number)).toMatchObject({ stops: 1, audioAfterStop: 0 })
    expect(channel.connected).toBe(false)
  })

  it('takes the final result of an utterance that had no interim result yet when stopped', async () => {
    const { channel, results } = await connected('mic')
    speak(channel, [[0, 100], [1000, 150]]) // too short for an interim result, not ended by quiet
    await until(() => service.connections('mic').at(-1).pairs.length > 0, 'the audio heard')
    await sleep(100)
    expect(results).toEqual([])
    channel.stopMeeting()
    await vi.waitFor(() => expect(finalTexts(results)).toEqual(['1000 赫兹音调，150 毫秒']), DEADLINE)
  })

  it('sends "stop" on a connection that has nothing open, every time', async () => {
    const { channel } = open('mic')
    const numbers = []
    for (let n = 0; n < 5; n++) {
      const started = joined(channel)
      channel.joinMeeting()
      await started
      numbers.push(service.connections('mic').at(-1).number)
      channel.stopMeeting()
    }
    await vi.waitFor(() => expect(openConnections('mic')).toEqual([]), DEADLINE)
    expect(numbers.map((n) => connection(n).stops)).toEqual([1, 1, 1, 1, 1])
  })

  it.each([
    ['its wait has passed', (number) => {
      vi.advanceTimersByTime(STOP_DRAIN_MS - 1)
      return sleep(100).then(() => {
        expect(connection(number).open).toBe(true)
        vi.advanceTimersByTime(1)
      })
    }],
    ['the service closes it', () => expect(service.dropTransports('mic')).toBe(1)],
  ])('keeps a stopped connection that waits for a final result until %s, and reports no loss', async (_, end) => {
    service.setStopFinalDelay(60_000)
    const { channel, record, connection: number } = await speaking()
    const reports = []
    channel.addErrorCallBack(() => reports.push(SocketError.TRANSPORT_CLOSE), SocketError.TRANSPORT_CLOSE)
    // Only timers set from now on are faked: the socket library keeps the real ones it bound when
    // the connection object was made.
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    channel.stopMeeting()
    await until(() => connection(number).stops === 1, 'the stop handled')
    await sleep(100)
    expect(connection(number).open).toBe(true)
    await end(number)
    vi.useRealTimers()
    await until(() => !connection(number).open, 'the stopped connection closed')
    expect(record.isFinish).toBe(false)
    expect(reports).toEqual([])
  })

  it('starts again at once while the stopped connection waits, and keeps the two apart', async () => {
    service.setStopFinalDelay(500)
    const { channel, results, record, connection: old } = await speaking()
    channel.stopMeeting()
    const started = joined(channel)
    channel.joinMeeting()
    await started
    expect(record.isFinish).toBe(false) // the new connection did not wait for the old one
    const current = service.connections('mic').at(-1).number
    expect(current).not.toBe(old)
    speak(channel, [[0, 100], [440, 500], [0, 100]])
    await vi.waitFor(() => expect(record.isFinish).toBe(true), DEADLINE)
    await vi.waitFor(() => expect(finalTexts(results)).toContain('440 赫兹音调，500 毫秒'), DEADLINE)
    // The old utterance ended on the old connection, the new one on the new.
    expect(record.message).toBe('1000 赫兹音调，500 毫秒')
    expect(connection(old)).toMatchObject({ stops: 1, audioAfterStop: 0 })
  })

  it('finishes an utterance on the connection it began on when the pair changes, in that pair', async () => {
    const { channel, results, record, connection: old } = await speaking()
    // Audio given between the change and the rebuild still goes in the pair of its connection.
    pair = { sourceLang: 'en', targetLang: 'de' }
    speak(channel, [[1000, 100]])
    channel.rebuildMeeting()
    speak(channel, REST)
    await vi.waitFor(() => expect(record.isFinish).toBe(true), DEADLINE)
    expect(record).toMatchObject({ source: 'zh', target: 'en', message: '1000 赫兹音调，600 毫秒', translatedText: 'Tone of 1000 Hz, 600 ms' })
    await vi.waitFor(() => expect(finals(results)).toHaveLength(2), DEADLINE)
    const after = results.at(-1).message
    expect(after).not.toBe(record)
    expect(after).toMatchObject({ source: 'en', target: 'de', message: 'Tone of 1000 Hz, 300 ms', translatedText: 'Ton mit 1000 Hz, 300 ms' })
    const [before, rebuilt] = service.connections('mic').filter((c) => c.number >= old)
    expect(before).toMatchObject({ start: 'zh>en', pairs: ['zh>en'], stops: 1, audioAfterStop: 0 })
    expect(rebuilt).toMatchObject({ start: 'en>de', pairs: ['en>de'] })
  })

  // After a new connection the service numbers its results from "1" again.
  describe('with ids numbered per connection', () => {
    beforeAll(() => service.setResultIds('per-connection'))
    afterAll(() => service.setResultIds('unique'))

    const snapshot = (record) => ({ ...record })

    it.each([
      ['the transport is lost and the channel reconnects', async (channel) => {
        const lost = new Promise((resolve) => channel.addErrorCallBack(resolve, SocketError.TRANSPORT_CLOSE))
        service.dropTransports('mic')
        await lost
        channel.reconnectSocket()
      }],
      ['the channel is rebuilt', (channel) => channel.rebuildMeeting()],
      ['the channel is stopped and joined again', (channel) => {
        channel.stopMeeting()
        channel.joinMeeting()
      }],
    ])('starts a new record, and leaves a finished one as it was, when %s', async (_, renew) => {
      const { channel, results } = await connected('mic')
      speak(channel)
      await vi.waitFor(() => expect(finals(results)).toHaveLength(1), DEADLINE)
      const first = results.at(-1).message
      expect(first.id).toBe('1')
      const kept = snapshot(first)

      await renew(channel)
      await vi.waitFor(() => expect(channel.connected).toBe(true), DEADLINE)
      speak(channel, [[0, 100], [440, 500], [0, 100]])
      await vi.waitFor(() => expect(finalTexts(results)).toContain('440 赫兹音调，500 毫秒'), DEADLINE)
      const second = results.at(-1).message
      expect(second.id).toBe('1')
      expect(second).not.toBe(first)
      expect(second.recordKey).not.toBe(first.recordKey)
      expect(snapshot(first)).toEqual(kept)
    })

    // The channel lost its connection while utterance "1" was under way, and is connected again.
    async function reconnectedWithOpenRecord() {
      const opened = await speaking()
      expect(opened.record.id).toBe('1')
      const lost = new Promise((resolve) => opened.channel.addErrorCallBack(resolve, SocketError.TRANSPORT_CLOSE))
      service.dropTransports('mic')
      await lost
      const started = joined(opened.channel)
      opened.channel.reconnectSocket()
      await started
      return { ...opened, shown: snapshot(opened.record) }
    }

    it('gives the next connection\'s own utterance with the id of an open record a bubble of its own', async () => {
      const { channel, results, record, shown } = await reconnectedWithOpenRecord()
      speak(channel, [[0, 100], [440, 500], [0, 100]])
      await vi.waitFor(() => expect(finalTexts(results)).toEqual(['440 赫兹音调，500 毫秒']), DEADLINE)
      const after = results.at(-1).message
      expect(after.id).toBe('1')
      expect(after).not.toBe(record)
      expect(snapshot(record)).toEqual(shown)
    })

    // Results the service might send on the new connection, given to the channel as they come.
    it.each([
      ['its id and the "createdAt" it was first given', (record) => ({ createdAt: record.createdAt }), true],
      ['its id and another "createdAt"', (record) => ({ createdAt: record.createdAt + 1 }), false],
      ['its id and no "createdAt"', () => ({ createdAt: undefined }), false],
    ])('completes a record left open by a lost connection only by a result with %s', async (_, fields, completes) => {
      const { channel, results, record, shown } = await reconnectedWithOpenRecord()
      const result = { id: '1', text: 'the end', source: 'zh', translations: { en: 'the end' }, reason: 'recognized', ...fields(record) }
      for (const listener of channel.socket.listeners('stt')) listener(result)
      const after = results.at(-1).message
      expect(after.message).toBe('the end')
      expect(after === record).toBe(completes)
      if (!completes) expect(snapshot(record)).toEqual(shown)
    })
  })
})

import { after, afterEach, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { startService } from '../src/server.js'
import { collectResults, connect, next, pcmChunks } from './helpers.js'

const START = { modelId: 'default', serviceType: 'stt', languages: ['zh'], targetLangs: ['en'] }
const stt = (audioData) => ({ audioData, languages: ['zh'], modelId: 'default', targetLangs: ['en'] })

describe('translate channel', () => {
  let service
  const sockets = []
  const open = (options) => {
    const socket = connect(service, options)
    sockets.push(socket)
    return socket
  }

  before(async () => {
    service = await startService()
  })
  afterEach(() => {
    for (const socket of sockets.splice(0)) socket.close()
  })
  after(() => service.close())

  it('refuses a connection without a valid token', async () => {
    for (const token of [undefined, 'not-a-token']) {
      const socket = open({ token })
      const error = await next(socket, 'connect_error')
      assert.equal(error.message, 'unauthorized')
      assert.equal(socket.connected, false)
    }
  })

  it('answers start with sttJoin and turns a 1 kHz burst into one utterance', async () => {
    const socket = open({ token: service.issueToken(10001) })
    await next(socket, 'connect')
    socket.emit('start', START)
    assert.deepEqual(await next(socket, 'sttJoin'), { status: 'joined' })

    const results = collectResults(socket, (r) => r.some((x) => x.reason === 'recognized'))
    for (const chunk of pcmChunks([[0, 200], [1000, 600], [0, 300]])) socket.emit('stt', stt(chunk))
    const got = await results

    const interim = got.filter((r) => r.reason === 'recognizing')
    const final = got.filter((r) => r.reason === 'recognized')
    assert.ok(interim.length >= 2, `interim results: ${interim.length}`)
    assert.equal(final.length, 1)
    assert.equal(new Set(got.map((r) => r.id)).size, 1)
    assert.equal(new Set(got.map((r) => r.createdAt)).size, 1)
    assert.deepEqual(final[0], {
      id: final[0].id,
      text: '1000 赫兹音调，600 毫秒',
      source: 'zh',
      translations: { en: 'Tone of 1000 Hz, 600 ms' },
      createdAt: final[0].createdAt,
      reason: 'recognized',
    })
  })

  it('gives each burst its own id and names its frequency', async () => {
    const socket = open({ token: service.issueToken(10001), channel: 'system' })
    await next(socket, 'connect')
    socket.emit('start', { ...START, languages: ['en'], targetLangs: ['zh', 'de'] })
    const results = collectResults(socket, (r) => r.filter((x) => x.reason === 'recognized').length === 2)
    for (const chunk of pcmChunks([[440, 300], [0, 200], [2000, 150], [0, 100]])) {
      socket.emit('stt', { ...stt(chunk), languages: ['en'], targetLangs: ['zh', 'de'] })
    }
    const finals = (await results).filter((r) => r.reason === 'recognized')
    assert.notEqual(finals[0].id, finals[1].id)
    assert.equal(finals[0].text, 'Tone of 440 Hz, 300 ms')
    assert.equal(finals[1].translations.de, 'Ton mit 2000 Hz, 150 ms')
  })

  it('counts the audio a reconnecting client sends ahead of its start', async () => {
    // The client library's order on a new connection: what it held while disconnected (here
    // the first half of a burst, emitted before the connection is up), then the connect
    // handler's "start", then the live audio.
    const socket = open({ token: service.issueToken(10001) })
    const chunks = pcmChunks([[0, 100], [1000, 600], [0, 100]])
    for (const chunk of chunks.slice(0, 4)) socket.emit('stt', stt(chunk))
    socket.on('connect', () => {
      socket.emit('start', START)
      for (const chunk of chunks.slice(4)) socket.emit('stt', stt(chunk))
    })
    const results = await collectResults(socket, (r) => r.some((x) => x.reason === 'recognized'))
    assert.equal(new Set(results.map((r) => r.id)).size, 1)
    assert.equal(results.at(-1).text, '1000 赫兹音调，600 毫秒')
  })

  it('ends a burst still sounding when the client stops', async () => {
    const socket = open({ token: service.issueToken(10001) })
    await next(socket, 'connect')
    socket.emit('start', START)
    const final = collectResults(socket, (r) => r.some((x) => x.reason === 'recognized'))
    for (const chunk of pcmChunks([[1000, 100]])) socket.emit('stt', stt(chunk))
    socket.emit('stop')
    assert.equal((await final).at(-1).text, '1000 赫兹音调，100 毫秒')
  })

  it('sends sttMeeting 2007 once the account credit is spent', async () => {
    const socket = open({ token: service.issueToken(10005) })
    await next(socket, 'connect')
    socket.emit('start', START)
    const meeting = next(socket, 'sttMeeting')
    for (const chunk of pcmChunks([[0, 1500]])) socket.emit('stt', stt(chunk))
    assert.deepEqual(await meeting, { code: 2007 })
    assert.equal(socket.connected, true)
  })

  it('drops the transport of one channel on request, as a network failure', async () => {
    const token = service.issueToken(10001)
    const mic = open({ token, channel: 'mic' })
    const system = open({ token, channel: 'system' })
    await Promise.all([next(mic, 'connect'), next(system, 'connect')])
    const reason = next(system, 'disconnect')
    const response = await fetch(`${service.url}/__control/drop-transport?channel=system`, { method: 'POST' })
    assert.equal((await response.json()).data.dropped, 1)
    assert.equal(await reason, 'transport close')
    assert.equal(mic.connected, true)
  })
})

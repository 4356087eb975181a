import { after, afterEach, before } from 'node:test'
import { io } from 'socket.io-client'
import { startService } from '../src/server.js'

export const DEADLINE_MS = 5000

// The language fields of an "stt" or "start" message for one spoken and one translation language.
export const languages = (spoken, translation) => ({ languages: [spoken], targetLangs: [translation], modelId: 'default' })

// 16-bit little-endian PCM at 16 kHz, as base64 chunks of `chunkMs`: the segments are
// [frequency Hz (0 = silence), length ms].
export function pcmChunks(segments, chunkMs = 100, amplitude = 12000) {
  const samples = []
  for (const [frequency, ms] of segments) {
    const count = Math.round((ms / 1000) * 16000)
    for (let i = 0; i < count; i++) {
      samples.push(frequency ? Math.round(amplitude * Math.sin((2 * Math.PI * frequency * i) / 16000)) : 0)
    }
  }
  const perChunk = Math.round((chunkMs / 1000) * 16000)
  const chunks = []
  for (let offset = 0; offset < samples.length; offset += perChunk) {
    const part = samples.slice(offset, offset + perChunk)
    const bytes = Buffer.alloc(part.length * 2)
    part.forEach((s, i) => bytes.writeInt16LE(s, i * 2))
    chunks.push(bytes.toString('base64'))
  }
  return chunks
}

export function connect(service, { token, channel = 'mic' } = {}) {
  return io(service.socketUrl, {
    transports: ['websocket'],
    reconnection: false,
    auth: token === undefined ? {} : { authorization: `Bearer ${token}` },
    query: { channel },
  })
}

// Resolves with the first `event` the socket receives, or rejects after the deadline.
export function next(socket, event, deadline = DEADLINE_MS) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${event} within ${deadline} ms`)), deadline)
    socket.once(event, (...args) => {
      clearTimeout(timer)
      resolve(args[0])
    })
  })
}

// Collects "stt" results until `done(results)` holds, or rejects after the deadline.
export function collectResults(socket, done, deadline = DEADLINE_MS) {
  const results = []
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`results incomplete: ${JSON.stringify(results)}`)), deadline)
    socket.on('stt', (result) => {
      results.push(result)
      if (done(results)) {
        clearTimeout(timer)
        resolve(results)
      }
    })
  })
}

export async function postJson(url, body, headers = {}) {
  const response = await fetch(url, {
    method: 'POST',
    headers: { 'content-type': 'application/json', ...headers },
    body: JSON.stringify(body),
  })
  return { status: response.status, json: await response.json() }
}

// A stand-in service for the suite with one signed-in account, and the clients a test opens on it,
// closed after each test. `reset` (a control path) runs after each test too. `fixture.started`
// resolves with a connection of `channel` once the service has answered its "start".
export function serviceWithClients({ reset } = {}) {
  const fixture = { service: null, token: null }
  const clients = []
  const control = (path) => postJson(`${fixture.service.url}/__control/${path}`, {})
  before(async () => {
    fixture.service = await startService()
    fixture.token = fixture.service.issueToken(10001)
  })
  after(() => fixture.service.close())
  afterEach(async () => {
    for (const client of clients.splice(0)) client.close()
    if (reset) await control(reset)
  })
  fixture.control = control
  fixture.started = async (channel, spoken = 'zh', translation = 'en') => {
    const client = connect(fixture.service, { token: fixture.token, channel })
    clients.push(client)
    await next(client, 'connect')
    client.emit('start', { serviceType: 'stt', ...languages(spoken, translation) })
    await next(client, 'sttJoin')
    return client
  }
  return fixture
}

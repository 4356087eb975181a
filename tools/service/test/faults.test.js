// The fault controls, driven over HTTP as a test in another process drives them, against real
// Socket.IO clients.
import { after, afterEach, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { startService } from '../src/server.js'
import { connect, next, postJson } from './helpers.js'

describe('fault controls', () => {
  let service
  let token
  const clients = []

  before(async () => {
    service = await startService()
  })
  after(() => service.close())
  afterEach(async () => {
    for (const client of clients.splice(0)) client.close()
    await control('realtime?mode=up')
  })

  const control = async (path) => postJson(`${service.url}/__control/${path}`, {})

  function open(channel = 'mic', auth = token) {
    const client = connect(service, { token: auth, channel })
    clients.push(client)
    return client
  }

  async function joined(channel) {
    token ??= service.issueToken(10001)
    const client = open(channel)
    await next(client, 'connect')
    return client
  }

  it('resets the connections of one channel, which their clients see as a transport error', async () => {
    const mic = await joined('mic')
    const system = await joined('system')
    const systemReason = new Promise((resolve) => system.once('disconnect', resolve))
    const micReason = next(mic, 'disconnect')
    const { status, json } = await control('reset-transport?channel=mic')
    assert.equal(status, 200)
    assert.deepEqual(json.data, { dropped: 1 })
    assert.equal(await micReason, 'transport error')
    assert.equal(system.connected, true)
    assert.deepEqual((await control('reset-transport')).json.data, { dropped: 1 })
    assert.equal(await systemReason, 'transport error')
  })

  it('turns new connections away while refusing, and serves them again when up', async () => {
    const before = await joined('mic')
    assert.deepEqual((await control('realtime?mode=refuse')).json.data, { mode: 'refuse' })
    const refused = open('system')
    const error = await next(refused, 'connect_error')
    // A transport failure, not an answer of the service: the client would try again.
    assert.equal(refused.active, true)
    assert.notEqual(error.message, 'unauthorized')
    assert.equal(before.connected, true)

    await control('realtime?mode=up')
    refused.connect()
    await next(refused, 'connect')
  })

  it('leaves new connections hanging and lets them go when up again', async () => {
    token ??= service.issueToken(10001)
    await control('realtime?mode=hang')
    const hung = open('mic')
    const outcome = Promise.race([next(hung, 'connect').then(() => 'connected'), next(hung, 'connect_error').then(() => 'failed')])
    // The handshake has reached the service and is held there.
    await waitFor(() => service.realtimeHanging() > 0)
    assert.equal(hung.connected, false)
    await control('realtime?mode=up')
    assert.equal(await outcome, 'failed')
    hung.connect()
    await next(hung, 'connect')
  })

  it('forgets every session: the profile answers 401 and the channel refuses the old token', async () => {
    const old = await joined('mic')
    const { json } = await control('forget-sessions')
    assert.ok(json.data.forgotten >= 1)
    const me = await postJson(`${service.url}/api/v1/auth/me`, {}, { authorization: `Bearer ${token}` })
    assert.equal(me.json.code, 401)
    // Connected clients stay until their transport goes; their next connection is refused.
    assert.equal(old.connected, true)
    const again = open('system')
    const error = await next(again, 'connect_error')
    assert.equal(error.message, 'unauthorized')
    assert.equal(again.active, false)
    // Tokens handed out later are new ones, never a forgotten one again.
    const fresh = service.issueToken(10001)
    assert.notEqual(fresh, token)
    token = fresh
  })

  it('answers an unknown mode with 400 and keeps the one it had', async () => {
    const { status, json } = await control('realtime?mode=sideways')
    assert.equal(status, 400)
    assert.equal(json.code, 400)
    await joined('mic')
  })
})

async function waitFor(predicate, deadline = 5000) {
  const end = Date.now() + deadline
  while (!predicate()) {
    if (Date.now() > end) throw new Error('condition not met in time')
    await new Promise((resolve) => setTimeout(resolve, 10))
  }
}

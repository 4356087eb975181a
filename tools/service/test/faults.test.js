// The fault controls, driven over HTTP as a test in another process drives them, against real
// Socket.IO clients.
import { after, afterEach, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { DEFAULT_PASSWORD, startService } from '../src/server.js'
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

describe('HTTP faults', () => {
  let service
  const CONFIG = '/api/v1/config/baseUrl'

  before(async () => {
    service = await startService()
  })
  after(() => service.close())
  afterEach(async () => {
    for (const path of ['/api/v1/config/baseUrl', '/api/v1/auth/login', '/api/v1/auth/me']) await fault(path, 'none')
  })

  const fault = (path, mode, delay) =>
    postJson(`${service.url}/__control/http-fault?path=${encodeURIComponent(path)}&mode=${mode}${delay === undefined ? '' : `&delay=${delay}`}`, {})
  const signIn = (signal) =>
    fetch(`${service.url}/api/v1/auth/login`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ phone: '13800138000', password: DEFAULT_PASSWORD, app: 'veskan' }),
      signal,
    })

  it('answers the configuration with what is not a configuration, and as usual again after "none"', async () => {
    const cases = [
      ['html', 200, 'text/html', (text) => assert.match(text, /^<!DOCTYPE html>/)],
      ['not-json', 200, 'application/json', (text) => assert.throws(() => JSON.parse(text))],
      ['data-text', 200, 'application/json', (text) => assert.equal(JSON.parse(text).data, 'ok')],
      ['server-error', 500, 'text/html', (text) => assert.match(text, /500/)],
      ['huge', 200, 'application/json', (text) => {
        assert.equal(text.length, 64 * 1024 * 1024)
        assert.equal(JSON.parse(text).data, undefined)
      }],
      ['huge-error', 200, 'application/json', (text) => {
        assert.equal(text.length, 64 * 1024 * 1024)
        const reply = JSON.parse(text)
        assert.equal(reply.code, 500)
        assert.match(reply.message, /^x{1000}/)
      }],
    ]
    for (const [mode, status, type, check] of cases) {
      assert.deepEqual((await fault(CONFIG, mode)).json.data, { route: CONFIG, mode })
      const response = await fetch(service.configUrl)
      assert.equal(response.status, status, mode)
      assert.ok(response.headers.get('content-type').startsWith(type), mode)
      check(await response.text())
    }
    await fault(CONFIG, 'none')
    const reply = await (await fetch(service.configUrl)).json()
    assert.equal(reply.data.apiUrl, `${service.url}/api/v1`)
  })

  it('holds a hanging request until its client gives up, while the other routes answer', async () => {
    await fault('/api/v1/auth/login', 'hang')
    const abort = new AbortController()
    const pending = signIn(abort.signal)
    await waitFor(() => service.httpHeld() === 1)
    const other = await fetch(service.configUrl)
    assert.equal((await other.json()).code, 200)
    abort.abort()
    await assert.rejects(pending)
    await waitFor(() => service.httpHeld() === 0)
  })

  // A session check of one user that the service answers only after another has signed in.
  it('answers the requests held on one route later with the code asked for', async () => {
    const control = (path) => postJson(`${service.url}/__control/${path}`, {})
    const me = (token) => postJson(`${service.url}/api/v1/auth/me`, {}, { authorization: `Bearer ${token}` })
    const token = service.issueToken(10001)
    for (const mode of ['hang', 'late']) {
      await fault('/api/v1/auth/me', mode, 60_000)
      await fault('/api/v1/auth/login', 'hang')
      const first = me(token)
      const second = me(token)
      const abort = new AbortController()
      const login = signIn(abort.signal)
      await waitFor(() => service.httpHeld() === 3)
      assert.deepEqual((await control(`held?path=${encodeURIComponent('/api/v1/auth/me')}`)).json.data, { held: 2 })
      assert.deepEqual((await control('held')).json.data, { held: 3 })
      assert.deepEqual((await control(`answer-held?path=${encodeURIComponent('/api/v1/auth/me')}&code=401`)).json.data, { answered: 2 })
      for (const reply of await Promise.all([first, second])) {
        assert.equal(reply.status, 200, mode)
        assert.deepEqual(reply.json, { code: 401, message: '登录已过期，请重新登录', data: null }, mode)
      }
      // Only that route's; the fault goes on for what comes next.
      assert.equal(service.httpHeld(), 1)
      const third = me(token)
      await waitFor(() => service.httpHeld('/api/v1/auth/me') === 1)
      assert.deepEqual((await control(`answer-held?path=${encodeURIComponent('/api/v1/auth/me')}&code=200`)).json.data, { answered: 1 })
      assert.equal((await third).json.code, 200)
      abort.abort()
      await assert.rejects(login)
      await waitFor(() => service.httpHeld() === 0)
      await fault('/api/v1/auth/login', 'none')
    }
    // Nothing held: nothing answered; a code that is no number is refused.
    assert.deepEqual((await control(`answer-held?path=${encodeURIComponent('/api/v1/auth/me')}&code=401`)).json.data, { answered: 0 })
    assert.equal((await control(`answer-held?path=${encodeURIComponent('/api/v1/auth/me')}&code=soon`)).status, 400)
  })

  it('answers a late route as usual once the delay is over', async () => {
    await fault('/api/v1/auth/login', 'late', 20)
    const reply = await (await signIn()).json()
    assert.equal(reply.code, 200)
    assert.equal(typeof reply.data.token, 'string')
  })

  it('refuses an unknown route or mode', async () => {
    for (const [path, mode] of [['/__control/realtime', 'hang'], [CONFIG, 'sideways']]) {
      const { status, json } = await fault(path, mode)
      assert.equal(status, 400)
      assert.equal(json.code, 400)
    }
  })

  it('lets go of the requests it holds when the service closes', async () => {
    const own = await startService()
    own.setHttpFault('/api/v1/auth/me', 'hang')
    const pending = fetch(`${own.url}/api/v1/auth/me`, { method: 'POST' })
    await waitFor(() => own.httpHeld() === 1)
    await own.close()
    await assert.rejects(pending)
  })
})

async function waitFor(predicate, deadline = 5000) {
  const end = Date.now() + deadline
  while (!predicate()) {
    if (Date.now() > end) throw new Error('condition not met in time')
    await new Promise((resolve) => setTimeout(resolve, 10))
  }
}

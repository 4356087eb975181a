import { afterEach, beforeEach, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { DEFAULT_PASSWORD, startService } from '../src/server.js'
import { SESSIONS_FILE } from '../src/sessions.js'
import { connect, next, postJson } from './helpers.js'

describe('sessions kept in a data folder', () => {
  let root
  let dataDir
  let running = []
  beforeEach(() => {
    root = mkdtempSync(join(tmpdir(), 'stand-in-sessions-'))
    dataDir = join(root, 'service')
  })
  afterEach(async () => {
    await Promise.all(running.map((service) => service.close()))
    running = []
    rmSync(root, { recursive: true, force: true })
  })

  const start = async (options = { dataDir }) => {
    const service = await startService(options)
    running.push(service)
    return service
  }
  const stop = async (service) => {
    running = running.filter((s) => s !== service)
    await service.close()
  }
  const signIn = async (service) => {
    const { json } = await postJson(`${service.url}/api/v1/auth/login`,
      { phone: '13800138000', password: DEFAULT_PASSWORD, app: 'veskan' })
    return json.data.token
  }
  const me = async (service, token) =>
    (await postJson(`${service.url}/api/v1/auth/me`, {}, { authorization: `Bearer ${token}` })).json.code
  const joins = async (service, token) => {
    const socket = connect(service, { token })
    try {
      return await Promise.race([
        next(socket, 'connect').then(() => true),
        next(socket, 'connect_error').then(() => false),
      ])
    } finally {
      socket.close()
    }
  }

  it('still knows the sessions of the service before it, on the HTTP interface and the channel', async () => {
    const first = await start()
    const token = await signIn(first)
    const issued = first.issueToken(10001)
    await stop(first)

    const second = await start()
    assert.equal(await me(second, token), 200)
    assert.equal(await me(second, issued), 200)
    assert.equal(await joins(second, token), true)
    assert.equal(await me(second, 'not-a-token'), 401)
  })

  it('keeps no token in the folder, and the folder and its file are the user\'s alone', async () => {
    const service = await start()
    const token = await signIn(service)
    const kept = readFileSync(join(dataDir, SESSIONS_FILE), 'utf8')
    assert.equal(kept.includes(token), false)
    assert.equal(JSON.parse(kept).sessions.length, 1)
    assert.equal(statSync(dataDir).mode & 0o777, 0o700)
    assert.equal(statSync(join(dataDir, SESSIONS_FILE)).mode & 0o777, 0o600)
  })

  it('forgets for good what it was told to forget', async () => {
    const first = await start()
    const token = await signIn(first)
    first.forgetSessions()
    await stop(first)
    const second = await start()
    assert.equal(await me(second, token), 401)
    assert.equal(await joins(second, token), false)
  })

  it('forgets everything without a data folder', async () => {
    const first = await start({})
    const token = await signIn(first)
    await stop(first)
    const second = await start({ dataDir })
    assert.equal(await me(second, token), 401)
  })

  for (const [what, text] of [['not JSON', '{"sessions": [{"tok'], ['not a list', '{"sessions": 7}'], ['null', 'null']]) {
    it(`starts without sessions when the kept file is ${what}, and keeps new ones`, async () => {
      const first = await start()
      await signIn(first)
      await stop(first)
      writeFileSync(join(dataDir, SESSIONS_FILE), text)
      const second = await start()
      const token = await signIn(second)
      assert.equal(await me(second, token), 200)
      await stop(second)
      assert.equal(await me(await start(), token), 200)
    })
  }
})

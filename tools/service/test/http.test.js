import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { DEFAULT_PASSWORD, startService } from '../src/server.js'
import { postJson } from './helpers.js'

describe('HTTP interface', () => {
  let service
  before(async () => {
    service = await startService()
  })
  after(() => service.close())

  it('answers the configuration with its own loopback addresses', async () => {
    const response = await fetch(service.configUrl)
    assert.match(response.headers.get('content-type'), /^application\/json/)
    assert.deepEqual(await response.json(), {
      code: 200,
      message: 'success',
      data: {
        apiUrl: `${service.url}/api/v1`,
        socketUrl: `ws://127.0.0.1:${service.port}/api/v1`,
        ip: '127.0.0.1',
        countryCode: 'CN',
      },
    })
  })

  const signIn = (path, body) => postJson(`${service.url}/api/v1/auth/${path}`, { app: 'veskan', ...body })

  for (const [path, body, code] of [
    ['login', { phone: '13800138000', password: DEFAULT_PASSWORD }, 200],
    ['loginByEmail', { email: 'ana@example.test', password: DEFAULT_PASSWORD }, 200],
    ['login', { phone: '13800138000', password: 'wrong' }, 1008],
    ['login', { phone: 'ana@example.test', password: DEFAULT_PASSWORD }, 1008],
    ['loginByEmail', { email: 'nobody@example.test', password: DEFAULT_PASSWORD }, 1009],
  ]) {
    it(`answers ${path} ${JSON.stringify(body)} with code ${code}`, async () => {
      const { status, json } = await signIn(path, body)
      assert.equal(status, 200)
      assert.equal(json.code, code)
      if (code === 200) {
        assert.equal(typeof json.data.token, 'string')
        assert.equal(json.data.nickname, 'Ana')
        assert.equal(json.data.id, 10001)
      } else {
        assert.equal(json.data, null)
        assert.ok(json.message)
      }
    })
  }

  for (const [phone, code] of [['13800138000', 200], ['13900139000', 401], ['13700137000', 403], ['13600136000', 2008]]) {
    it(`answers /auth/me of account ${phone} with code ${code}`, async () => {
      const { json: login } = await signIn('login', { phone, password: DEFAULT_PASSWORD })
      const { json } = await postJson(`${service.url}/api/v1/auth/me`, {}, { authorization: `Bearer ${login.data.token}` })
      assert.equal(json.code, code)
      if (code === 200) assert.equal(json.data.acc, phone)
    })
  }

  it('refuses /auth/me without a known bearer token', async () => {
    for (const headers of [{}, { authorization: 'Bearer nope' }, { authorization: 'nope' }]) {
      const { json } = await postJson(`${service.url}/api/v1/auth/me`, {}, headers)
      assert.equal(json.code, 401)
    }
  })

  it('lists languages, some served only by other models than "default"', async () => {
    const { code, data } = await (await fetch(`${service.url}/api/v2/translate/languages`)).json()
    assert.equal(code, 200)
    for (const side of ['source', 'target']) {
      assert.ok(data[side].some((entry) => entry.model.includes('default')))
      assert.ok(data[side].some((entry) => !entry.model.includes('default')))
    }
  })

  it('answers unknown paths and bad bodies with an error envelope', async () => {
    const missing = await fetch(`${service.url}/api/v1/nothing`)
    assert.equal(missing.status, 404)
    const bad = await fetch(`${service.url}/api/v1/auth/login`, { method: 'POST', body: '{oops' })
    assert.equal(bad.status, 400)
    assert.equal((await bad.json()).code, 400)
  })

  it('listens on the loopback interface only', () => {
    assert.match(service.url, /^http:\/\/127\.0\.0\.1:\d+$/)
  })
})

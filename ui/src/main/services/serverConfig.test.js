import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { createServer } from 'node:http'
import { installFakeInternals } from '../../shared/native/testing/fakeInternals.js'

const FIRST = 'https://config-one.test/api/v1/config/baseUrl'
const SECOND = 'https://config-two.test/api/v1/config/baseUrl'

async function loadModule() {
  vi.resetModules()
  return import('./serverConfig.js')
}

// Every test loads the module afresh; the first load also compiles its whole import graph (the
// HTTP layer brings the router, the stores and the sign-in page), which on a busy machine can take
// longer than one test may. Compile it once here, under a deadline of its own.
beforeAll(() => import('./serverConfig.js'), 60_000)

beforeEach(() => {
  vi.stubEnv('VITE_CONFIG_ENDPOINTS', `${FIRST},${SECOND}`)
  vi.stubEnv('VITE_SOCKET_HOST', 'rt.test')
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  vi.unstubAllEnvs()
  vi.restoreAllMocks()
})

describe('applyServerConfig', () => {
  it.each([
    [{ apiUrl: ' api.test ', socketUrl: 'rt.test' }, { apiUrl: 'https://api.test/api/v1', apiUrlV2: 'https://api.test/api/v2', socketUrl: 'wss://rt.test/api/v1' }],
    [{ apiUrl: 'http://127.0.0.1:9/api/v1\n', socketUrl: ' ws://127.0.0.1:9/api/v1' }, { apiUrl: 'http://127.0.0.1:9/api/v1', apiUrlV2: 'http://127.0.0.1:9/api/v2', socketUrl: 'ws://127.0.0.1:9/api/v1' }],
    [{ apiUrl: 'https://v1.api.test/api/v1' }, { apiUrl: 'https://v1.api.test/api/v1', apiUrlV2: 'https://v2.api.test/api/v1', socketUrl: '' }],
    [{ apiUrl: 'https://api.test/rest' }, { apiUrl: 'https://api.test/rest', apiUrlV2: 'https://api.test/rest', socketUrl: '' }],
    [{ socketUrl: 'wss://rt.test/x', ip: '1.2.3.4', countryCode: 'DE' }, { apiUrl: '', apiUrlV2: '', socketUrl: 'wss://rt.test/x', ip: '1.2.3.4', countryCode: 'DE' }],
  ])('normalises %j', async (config, expected) => {
    const { applyServerConfig, ServerConfig } = await loadModule()
    applyServerConfig(config)
    expect(ServerConfig).toMatchObject(expected)
  })

  it('builds the fallback from the build settings', async () => {
    const { DEFAULT_SERVER_CONFIG, applyServerConfig, getApiUrl, getApiUrlV2, getSocketUrl } = await loadModule()
    expect(DEFAULT_SERVER_CONFIG).toEqual({ apiUrl: 'config-one.test', socketUrl: 'rt.test', ip: '127.0.0.1', countryCode: 'CN' })
    applyServerConfig(DEFAULT_SERVER_CONFIG)
    expect([getApiUrl(), getApiUrlV2(), getSocketUrl()]).toEqual([
      'https://config-one.test/api/v1',
      'https://config-one.test/api/v2',
      'wss://rt.test/api/v1',
    ])
  })

  it('builds a fallback without TLS for a configuration endpoint reached without it', async () => {
    vi.stubEnv('VITE_CONFIG_ENDPOINTS', 'http://127.0.0.1:8787/api/v1/config/baseUrl')
    vi.stubEnv('VITE_SOCKET_HOST', '127.0.0.1:8787')
    const { DEFAULT_SERVER_CONFIG, applyServerConfig, getApiUrl, getApiUrlV2, getSocketUrl } = await loadModule()
    applyServerConfig(DEFAULT_SERVER_CONFIG)
    expect([getApiUrl(), getApiUrlV2(), getSocketUrl()]).toEqual([
      'http://127.0.0.1:8787/api/v1',
      'http://127.0.0.1:8787/api/v2',
      'ws://127.0.0.1:8787/api/v1',
    ])
  })
})

describe('loadServerConfig inside the application', () => {
  let fake
  afterEach(() => fake.uninstall())

  function serveConfigs(replies) {
    const asked = []
    fake = installFakeInternals({
      proxy_request: ({ request }) => {
        asked.push(request)
        const reply = replies[request.url]
        if (typeof reply === 'string') throw reply
        return reply
      },
    })
    return asked
  }
  const ok = (data) => ({ status: 200, body: { code: 200, message: 'ok', data }, text: null })

  it('takes the first acceptable answer and never asks the second endpoint', async () => {
    const asked = serveConfigs({ [FIRST]: ok({ apiUrl: 'a.test' }), [SECOND]: ok({ apiUrl: 'b.test' }) })
    const { loadServerConfig } = await loadModule()
    expect(await loadServerConfig()).toEqual({ apiUrl: 'a.test' })
    // Bounded in time and size: a configuration is a few short texts.
    expect(asked).toEqual([{ url: FIRST, method: 'GET', headers: { 'x-os-type': 'pc' }, timeout_ms: 4000, max_response_bytes: 65536 }])
  })

  it.each([
    ['no data', ok(undefined)],
    ['data null', ok(null)],
    ['another code', { status: 200, body: { code: 500, data: { apiUrl: 'a.test' } } }],
    ['an HTTP error', { status: 502, body: null, text: 'bad gateway' }],
    ['a refused request', 'Request failed: error sending request'],
    ['a time-out', 'Request failed: error sending request for url (https://config-one.test/): operation timed out'],
    ['a body past the limit', 'Failed to read response body: request or response body error: the response body is longer than 65536 bytes'],
    ['an HTML page', { status: 200, body: null, text: '<!DOCTYPE html><html><body>Bad Gateway</body></html>' }],
    ['JSON cut short', { status: 200, body: null, text: '{"code":200,"data":{"apiUrl":' }],
    ['"data" that is a text', ok('ok')],
    ['"data" that is a list', ok(['a.test'])],
    ['no "apiUrl"', ok({ socketUrl: 'rt.test' })],
    ['an "apiUrl" that is no text', ok({ apiUrl: 7 })],
    ['an "apiUrl" of blanks', ok({ apiUrl: '  ' })],
    ['an "apiUrl" that names no host', ok({ apiUrl: '<html><body>' })],
    ['an "apiUrl" of another scheme', ok({ apiUrl: 'ftp://a.test/api/v1' })],
    ['a "socketUrl" that is no text', ok({ apiUrl: 'a.test', socketUrl: {} })],
    ['a "socketUrl" of another scheme', ok({ apiUrl: 'a.test', socketUrl: 'https://rt.test/x' })],
    ['an "ip" that is no text', ok({ apiUrl: 'a.test', ip: [1] })],
  ])('passes over an endpoint that answers with %s', async (_, reply) => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    serveConfigs({ [FIRST]: reply, [SECOND]: ok({ apiUrl: 'b.test' }) })
    const { loadServerConfig } = await loadModule()
    expect(await loadServerConfig()).toEqual({ apiUrl: 'b.test' })
  })

  it.each([
    ['full URLs', { apiUrl: 'http://127.0.0.1:9/api/v1', socketUrl: 'ws://127.0.0.1:9/api/v1', ip: '1.2.3.4', countryCode: 'DE' }],
    ['a bare host and no "socketUrl"', { apiUrl: 'a.test' }],
    ['an empty "socketUrl" and null fields', { apiUrl: 'a.test', socketUrl: '', ip: null }],
  ])('takes a configuration with %s', async (_, data) => {
    serveConfigs({ [FIRST]: ok(data) })
    const { loadServerConfig } = await loadModule()
    expect(await loadServerConfig()).toEqual(data)
  })

  it('falls back to the built-in configuration when both endpoints fail', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    serveConfigs({ [FIRST]: 'Request failed: x', [SECOND]: ok(null) })
    const { loadServerConfig, DEFAULT_SERVER_CONFIG } = await loadModule()
    expect(await loadServerConfig()).toEqual(DEFAULT_SERVER_CONFIG)
    expect(console.warn).toHaveBeenCalledWith('获取服务器配置失败，使用默认配置:', new Error('所有配置接口都请求失败'))
  })
})

describe('loadServerConfig outside the application', () => {
  let server
  let base
  beforeEach(async () => {
    server = createServer((req, res) => {
      const [status, body] = {
        '/down/api/v1/config/baseUrl': [503, '{}'],
        '/nodata/api/v1/config/baseUrl': [200, '{"code":200,"message":"ok"}'],
        '/good/api/v1/config/baseUrl': [200, '{"code":200,"data":{"apiUrl":"good.test"}}'],
        '/text/api/v1/config/baseUrl': [200, '{"code":200,"data":"good.test"}'],
      }[req.url] ?? [404, '']
      res.writeHead(status, { 'content-type': 'application/json', 'access-control-allow-origin': '*' })
      res.end(body)
    })
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
    base = `http://127.0.0.1:${server.address().port}`
  })
  afterEach(() => new Promise((resolve) => server.close(resolve)))

  it.each([
    ['down', 'good', { apiUrl: 'good.test' }],
    ['nodata', 'good', { apiUrl: 'good.test' }],
    ['text', 'good', { apiUrl: 'good.test' }],
  ])('asks the endpoints in order over HTTP (%s, then %s)', async (first, second, expected) => {
    vi.stubEnv('VITE_CONFIG_ENDPOINTS', `${base}/${first}/api/v1/config/baseUrl,${base}/${second}/api/v1/config/baseUrl`)
    const { loadServerConfig } = await loadModule()
    expect(await loadServerConfig()).toEqual(expected)
  })

  it('falls back when no endpoint answers', async () => {
    vi.stubEnv('VITE_CONFIG_ENDPOINTS', `${base}/down/api/v1/config/baseUrl,${base}/missing/api/v1/config/baseUrl`)
    const { loadServerConfig } = await loadModule()
    const port = server.address().port
    expect(await loadServerConfig()).toEqual({ apiUrl: `http://127.0.0.1:${port}/api/v1`, socketUrl: 'ws://rt.test/api/v1', ip: '127.0.0.1', countryCode: 'CN' })
    expect(console.warn).toHaveBeenCalledWith(expect.stringContaining('配置接口失败，切换下一个：'), expect.anything())
  })
})

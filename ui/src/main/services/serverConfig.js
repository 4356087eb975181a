import axios from 'axios'
import { insideApp } from '../../shared/native/index.js'
import { proxyRequest } from './http.js'

// Build settings: the two configuration endpoints, in the order they are asked, and the host of
// the real-time endpoint used when neither answers.
const ENDPOINTS_SETTING = import.meta.env.VITE_CONFIG_ENDPOINTS ||
  'https://config.veskan-translator.example/api/v1/config/baseUrl,https://config2.veskan-translator.example/api/v1/config/baseUrl'
const SOCKET_HOST_SETTING = import.meta.env.VITE_SOCKET_HOST || 'rt.veskan-translator.example'

export const CONFIG_ENDPOINTS = ENDPOINTS_SETTING.split(',').map((url) => url.trim()).filter(Boolean)
export const CONFIG_REQUEST_TIMEOUT = 8000
// Inside the application each endpoint gets this long, so that the fallback is reached within
// seconds, and no more than this much of an answer: a configuration is a few short texts.
export const CONFIG_PROXY_TIMEOUT = 4000
export const CONFIG_MAX_BYTES = 64 * 1024

// The fallback speaks what the first configuration endpoint speaks: a service reached over plain
// HTTP (a local one) has no TLS for its HTTP interface or its real-time endpoint either.
function fallbackConfig() {
  let endpoint = null
  try {
    endpoint = new URL(CONFIG_ENDPOINTS[0])
  } catch {
    // No usable endpoint setting: the fallback names no host.
  }
  const host = endpoint?.host ?? ''
  const plain = endpoint?.protocol === 'http:'
  return {
    apiUrl: plain ? `http://${host}/api/v1` : host,
    socketUrl: plain ? `ws://${SOCKET_HOST_SETTING}/api/v1` : SOCKET_HOST_SETTING,
    ip: '127.0.0.1',
    countryCode: 'CN',
  }
}

export const DEFAULT_SERVER_CONFIG = Object.freeze(fallbackConfig())

export const ServerConfig = {
  apiUrl: '',
  apiUrlV2: '',
  socketUrl: '',
  ip: '',
  countryCode: '',
}

// Bare hosts become full URLs; a text with a scheme is kept as it is (trimmed).
function normalisedApiUrl(value) {
  const apiUrl = String(value).trim()
  return apiUrl.startsWith('http://') || apiUrl.startsWith('https://') ? apiUrl : `https://${apiUrl}/api/v1`
}

function normalisedSocketUrl(value) {
  const socketUrl = String(value).trim()
  return socketUrl.startsWith('ws://') || socketUrl.startsWith('wss://') ? socketUrl : `wss://${socketUrl}/api/v1`
}

// Whether `text` is a URL with one of `schemes` and a host, or else a bare host (a port allowed),
// which the normalisation makes a URL of the last scheme.
function namesHost(text, schemes) {
  const trimmed = text.trim()
  try {
    if (schemes.some((scheme) => trimmed.startsWith(`${scheme}//`))) return new URL(trimmed).hostname !== ''
    const url = new URL(`${schemes.at(-1)}//${trimmed}`)
    return url.hostname !== '' && url.pathname === '/' && !url.search && !url.hash && !url.username
  } catch {
    return false
  }
}

const present = (value) => value !== undefined && value !== null && value !== ''

// Whether `data` is a configuration the pages can work with: an object whose "apiUrl" names an
// HTTP interface (a host, or an http or https URL), whose "socketUrl", when there is one, names a
// real-time endpoint (a host, or a ws or wss URL), and whose other fields are texts. An HTML page,
// a text or a list in its place would leave every later request without a base.
export function isUsableConfig(data) {
  if (!data || typeof data !== 'object' || Array.isArray(data)) return false
  if (typeof data.apiUrl !== 'string' || !namesHost(data.apiUrl, ['http:', 'https:'])) return false
  if (present(data.socketUrl)) {
    if (typeof data.socketUrl !== 'string' || !namesHost(data.socketUrl, ['ws:', 'wss:'])) return false
  }
  return ['ip', 'countryCode'].every((key) => data[key] == null || typeof data[key] === 'string')
}

// One configuration request: the reply's "data" when it is a usable configuration, or undefined.
// Rejects when the request itself failed outside the application.
export async function fetchConfigFrom(url) {
  console.log('正在尝试获取配置：' + url)
  let data
  if (insideApp) {
    const result = await proxyRequest({ url, method: 'GET', timeout: CONFIG_PROXY_TIMEOUT, maxBytes: CONFIG_MAX_BYTES })
    data = result && result.code === 200 ? result.data : undefined
  } else {
    const response = await axios.get(url, { timeout: CONFIG_REQUEST_TIMEOUT })
    const reply = response.data
    data = reply && reply.code === 200 ? reply.data : undefined
  }
  if (data == null) return undefined
  if (isUsableConfig(data)) return data
  console.warn('No usable configuration from ' + url)
  return undefined
}

async function firstConfig() {
  for (const url of CONFIG_ENDPOINTS) {
    try {
      const data = await fetchConfigFrom(url)
      if (data != null) return data
    } catch (error) {
      console.warn('配置接口失败，切换下一个：' + url, error)
    }
  }
  throw new Error('所有配置接口都请求失败')
}

// The first usable configuration the endpoints give, or undefined when none gives one (the
// built-in one is then in use); never rejects.
export async function requestServerConfig() {
  try {
    return await firstConfig()
  } catch (error) {
    console.warn('获取服务器配置失败，使用默认配置:', error)
    return undefined
  }
}

// The first usable configuration, or the built-in one; never rejects.
export async function loadServerConfig() {
  return (await requestServerConfig()) ?? { ...DEFAULT_SERVER_CONFIG }
}

// Normalises a configuration (bare hosts become URLs; the version-2 base is derived) and merges
// it over ServerConfig.
export function applyServerConfig(config) {
  const copy = { ...(config ?? {}) }
  if (present(copy.apiUrl)) {
    copy.apiUrl = normalisedApiUrl(copy.apiUrl)
    copy.apiUrlV2 = copy.apiUrl.replace('v1', 'v2')
  }
  if (present(copy.socketUrl)) copy.socketUrl = normalisedSocketUrl(copy.socketUrl)
  for (const [key, value] of Object.entries(copy)) {
    if (value !== undefined) ServerConfig[key] = value
  }
  return ServerConfig
}

export const getApiUrl = () => ServerConfig.apiUrl
export const getApiUrlV2 = () => ServerConfig.apiUrlV2
export const getSocketUrl = () => ServerConfig.socketUrl

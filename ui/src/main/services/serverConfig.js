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

function hostOf(url) {
  try {
    return new URL(url).host
  } catch {
    return ''
  }
}

export const DEFAULT_SERVER_CONFIG = Object.freeze({
  apiUrl: hostOf(CONFIG_ENDPOINTS[0]),
  socketUrl: SOCKET_HOST_SETTING,
  ip: '127.0.0.1',
  countryCode: 'CN',
})

export const ServerConfig = {
  apiUrl: '',
  apiUrlV2: '',
  socketUrl: '',
  ip: '',
  countryCode: '',
}

// One configuration request: the reply's "data", or undefined when the endpoint gave no usable
// answer. Rejects when the request itself failed outside the application.
export async function fetchConfigFrom(url) {
  console.log('正在尝试获取配置：' + url)
  if (insideApp) {
    const result = await proxyRequest({ url, method: 'GET', timeout: CONFIG_PROXY_TIMEOUT, maxBytes: CONFIG_MAX_BYTES })
    return result && result.code === 200 && result.data != null ? result.data : undefined
  }
  const response = await axios.get(url, { timeout: CONFIG_REQUEST_TIMEOUT })
  const reply = response.data
  return reply && reply.code === 200 ? reply.data ?? undefined : undefined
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

// The first acceptable configuration, or the built-in one; never rejects.
export async function loadServerConfig() {
  try {
    return await firstConfig()
  } catch (error) {
    console.warn('获取服务器配置失败，使用默认配置:', error)
    return { ...DEFAULT_SERVER_CONFIG }
  }
}

const present = (value) => value !== undefined && value !== null && value !== ''

// Normalises a configuration (bare hosts become URLs; the version-2 base is derived) and merges
// it over ServerConfig.
export function applyServerConfig(config) {
  const copy = { ...(config ?? {}) }
  if (present(copy.apiUrl)) {
    let apiUrl = String(copy.apiUrl).trim()
    if (!apiUrl.startsWith('http://') && !apiUrl.startsWith('https://')) apiUrl = `https://${apiUrl}/api/v1`
    copy.apiUrl = apiUrl
    copy.apiUrlV2 = apiUrl.replace('v1', 'v2')
  }
  if (present(copy.socketUrl)) {
    let socketUrl = String(copy.socketUrl).trim()
    if (!socketUrl.startsWith('ws://') && !socketUrl.startsWith('wss://')) socketUrl = `wss://${socketUrl}/api/v1`
    copy.socketUrl = socketUrl
  }
  for (const [key, value] of Object.entries(copy)) {
    if (value !== undefined) ServerConfig[key] = value
  }
  return ServerConfig
}

export const getApiUrl = () => ServerConfig.apiUrl
export const getApiUrlV2 = () => ServerConfig.apiUrlV2
export const getSocketUrl = () => ServerConfig.socketUrl

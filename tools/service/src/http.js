import { randomBytes } from 'node:crypto'
import { LANGUAGES } from './languages.js'
import { ME_MESSAGES, profileOf } from './accounts.js'
import { messageFor } from './messages.js'

const MAX_BODY_BYTES = 1 << 20

function send(res, status, envelope) {
  const body = JSON.stringify(envelope)
  res.writeHead(status, {
    'content-type': 'application/json; charset=utf-8',
    'content-length': Buffer.byteLength(body),
    'access-control-allow-origin': '*',
  })
  res.end(body)
}

const ok = (data) => ({ code: 200, message: 'success', data })
const fail = (code, message) => ({ code, message, data: null })

function readJson(req) {
  return new Promise((resolve, reject) => {
    const chunks = []
    let size = 0
    req.on('data', (chunk) => {
      size += chunk.length
      if (size > MAX_BODY_BYTES) {
        reject(new Error('body too large'))
        req.destroy()
        return
      }
      chunks.push(chunk)
    })
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8')
      if (!text.trim()) return resolve({})
      try {
        resolve(JSON.parse(text))
      } catch {
        reject(new Error('body is not JSON'))
      }
    })
    req.on('error', reject)
  })
}

function bearerToken(req) {
  const header = req.headers.authorization ?? ''
  return header.startsWith('Bearer ') ? header.slice('Bearer '.length) : ''
}

// Routes of the service's HTTP interface, plus "/__control/..." for tests driving a running
// service from another process.
export function createHttpHandler(state) {
  return async function handle(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1')
    // Socket.IO serves its own path; everything else is ours.
    if (url.pathname.startsWith('/socket.io/')) return
    if (req.method === 'OPTIONS') {
      res.writeHead(204, {
        'access-control-allow-origin': '*',
        'access-control-allow-headers': '*',
        'access-control-allow-methods': 'GET, POST, OPTIONS',
      })
      return res.end()
    }
    state.requests.push({ method: req.method, path: url.pathname, headers: { ...req.headers, authorization: undefined } })

    let body = {}
    if (req.method === 'POST') {
      try {
        body = await readJson(req)
      } catch (error) {
        return send(res, 400, fail(400, error.message))
      }
    }
    if (await state.httpFaults.apply(url.pathname, res)) return undefined
    const route = `${req.method} ${url.pathname}`
    switch (route) {
      case 'GET /api/v1/config/baseUrl':
        return send(res, 200, ok(state.config()))
      case 'POST /api/v1/auth/login':
        return signIn(res, state, state.accounts.find((a) => a.phone && a.phone === body.phone), body, 1008, req)
      case 'POST /api/v1/auth/loginByEmail':
        return signIn(res, state, state.accounts.find((a) => a.email && a.email === body.email), body, 1009, req)
      case 'POST /api/v1/auth/me': {
        const account = state.tokens.get(bearerToken(req))
        const language = req.headers['accept-language']
        if (!account) return send(res, 200, fail(401, messageFor(ME_MESSAGES[401], language)))
        if (account.meCode !== 200) {
          const key = ME_MESSAGES[account.meCode]
          return send(res, 200, fail(account.meCode, key ? messageFor(key, language) : ''))
        }
        return send(res, 200, ok(profileOf(account)))
      }
      case 'GET /api/v2/translate/languages':
        return send(res, 200, ok(LANGUAGES))
      case 'POST /__control/drop-transport':
        return send(res, 200, ok({ dropped: state.dropTransports(url.searchParams.get('channel') || undefined) }))
      case 'POST /__control/reset-transport':
        return send(res, 200, ok({ dropped: state.resetTransports(url.searchParams.get('channel') || undefined) }))
      case 'POST /__control/realtime': {
        try {
          return send(res, 200, ok({ mode: state.setRealtimeMode(url.searchParams.get('mode') ?? '') }))
        } catch (error) {
          return send(res, 400, fail(400, error.message))
        }
      }
      case 'POST /__control/http-fault': {
        const delay = url.searchParams.get('delay')
        try {
          const set = state.httpFaults.set(url.searchParams.get('path') ?? '', url.searchParams.get('mode') ?? '', delay === null ? undefined : Number(delay))
          return send(res, 200, ok(set))
        } catch (error) {
          return send(res, 400, fail(400, error.message))
        }
      }
      case 'POST /__control/held':
      case 'POST /__control/answer-held':
      case 'POST /__control/lone-surrogate-results':
        return controlLateAndCut(req, res, state, url)
      case 'POST /__control/forget-sessions':
        return send(res, 200, ok({ forgotten: state.forgetSessions() }))
      case 'POST /__control/reset-credit':
        state.resetCredit()
        return send(res, 200, ok(null))
      case 'GET /__control/connections':
        return send(res, 200, ok(state.connections.list(url.searchParams.get('channel') || undefined)))
      case 'POST /__control/stop-final':
        try {
          return send(res, 200, ok({ delay: state.connections.setStopFinalDelay(Number(url.searchParams.get('delay') ?? NaN)) }))
        } catch (error) {
          return send(res, 400, fail(400, error.message))
        }
      case 'POST /__control/result-ids':
      case 'POST /__control/huge-result':
      case 'POST /__control/flood':
        return controlResults(res, state, url)
      default:
        return send(res, 404, fail(404, 'Not Found'))
    }
  }
}

function signIn(res, state, account, body, wrongCode, req) {
  const wrongMessage = messageFor(wrongCode === 1008 ? 'wrongPhoneOrPassword' : 'wrongEmailOrPassword',
    req.headers['accept-language'])
  if (!account || typeof body.password !== 'string' || body.password !== account.password) {
    state.log(`sign-in refused (${wrongCode})`)
    return send(res, 200, fail(wrongCode, wrongMessage))
  }
  if (body.app !== 'veskan') return send(res, 200, fail(400, 'unknown app'))
  const token = randomBytes(24).toString('base64url')
  state.tokens.set(token, account)
  state.log(`sign-in of account ${account.id}`)
  return send(res, 200, ok({ token, ...profileOf(account) }))
}

// The results' faults (faults.js); a request out of their bounds answers 400.
async function controlResults(res, state, url) {
  const query = url.searchParams
  const channel = query.get('channel') || undefined
  const number = (name) => Number(query.get(name) ?? NaN)
  try {
    switch (url.pathname) {
      case '/__control/result-ids':
        return send(res, 200, ok({ mode: state.setResultIds(query.get('mode') ?? '') }))
      case '/__control/huge-result':
        return send(res, 200, ok({ sent: state.sendHugeResult(number('chars'), channel) }))
      default:
        return send(res, 200, ok({ sent: await state.floodResults(number('count'), number('ms') || 0, channel) }))
    }
  } catch (error) {
    return send(res, 400, fail(400, error.message))
  }
}

// The message of a held request's late answer: the session check's own, in the language of the
// control request, which stands in for the held one's.
function heldMessage(code, req) {
  const key = ME_MESSAGES[code]
  return key ? messageFor(key, req.headers['accept-language']) : ''
}

// Requests held and answered later, and texts cut between the halves of a pair (faults.js); a
// request out of their bounds answers 400.
function controlLateAndCut(req, res, state, url) {
  const query = url.searchParams
  const path = query.get('path') ?? undefined
  try {
    switch (url.pathname) {
      case '/__control/held':
        return send(res, 200, ok({ held: state.httpFaults.held(path) }))
      case '/__control/answer-held': {
        const code = Number(query.get('code') ?? NaN)
        if (!Number.isInteger(code)) throw new Error('code must be a whole number')
        return send(res, 200, ok({ answered: state.httpFaults.answerHeld(path, fail(code, heldMessage(code, req))) }))
      }
      default:
        return send(res, 200, ok({ sent: state.sendLoneSurrogateResults(Number(query.get('count') ?? NaN), query.get('channel') || undefined) }))
    }
  } catch (error) {
    return send(res, 400, fail(400, error.message))
  }
}

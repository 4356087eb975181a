// Faults of the real-time channel on demand, for tests that show what the application does when
// the service goes away: connections cut as a network failure would cut them, and a real-time
// endpoint that turns new connections away or leaves them hanging. The HTTP interface (and with
// it every "/__control/..." route) stays up through all of them.

export const REALTIME_MODES = Object.freeze(['up', 'refuse', 'hang'])

// A final frame with the reserved opcode 3 and no payload.
const INVALID_FRAME = Buffer.from([0x83, 0x00])

// `io`: the Socket.IO server; `namespace`: the translate namespace's name.
export function createRealtimeFaults(io, namespace) {
  let mode = 'up'
  const hanging = new Set()

  const connections = (channel) =>
    [...io.of(namespace).sockets.values()].filter((socket) => !channel || socket.data.channel === channel)

  // New Engine.IO requests (the WebSocket handshakes of the translate channel among them) pass
  // here before the server looks at them.
  io.engine.use((req, _res, next) => {
    if (mode === 'up') return next()
    const socket = req.socket
    if (mode === 'refuse') {
      // As from a host that is gone: the connection is reset before anything is answered.
      resetSocket(socket)
      return undefined
    }
    // As from a host that no longer answers: the connection stays open and nothing comes back.
    hanging.add(socket)
    socket.once('close', () => hanging.delete(socket))
    return undefined
  })

  function releaseHanging() {
    for (const socket of hanging) socket.destroy()
    hanging.clear()
  }

  return {
    get mode() {
      return mode
    },
    // How many connections are held unanswered in "hang".
    get hanging() {
      return hanging.size
    },
    // "up": connections are served; "refuse": new ones are reset at once; "hang": new ones are
    // accepted and never answered. Leaving "hang" ends the connections left hanging, so that
    // their clients try again at once. Throws on another mode.
    setMode(next) {
      if (!REALTIME_MODES.includes(next)) throw new Error(`unknown real-time mode ${JSON.stringify(next)}`)
      mode = next
      if (mode !== 'hang') releaseHanging()
      return mode
    },
    // Breaks the TCP connection under every translate connection (of one channel when given),
    // the way a network failure breaks it: a frame that no WebSocket peer accepts, then a TCP
    // reset. Either makes a browser report an error on the socket; the frame makes the Node
    // WebSocket client report one too (it takes a bare reset for a close). The clients see
    // "transport error".
    resetTransports(channel) {
      const cut = connections(channel)
      for (const socket of cut) {
        const tcp = socket.conn.transport?.socket?._socket ?? socket.conn.request?.socket
        if (!tcp) {
          socket.conn.close()
          continue
        }
        tcp.write(INVALID_FRAME, () => resetSocket(tcp))
      }
      return cut.length
    },
    close() {
      mode = 'up'
      releaseHanging()
    },
  }
}

function resetSocket(socket) {
  if (typeof socket.resetAndDestroy === 'function') socket.resetAndDestroy()
  else socket.destroy()
}

// ---- Faults of the results ---------------------------------------------------------------------
//
// Results a misbehaving service sends: utterance ids that collide between connections or are
// missing, a result whose text is huge, and a flood of results. They go to the translate
// connections that are up (of one channel when given), in the languages each one started with.

// How utterances are numbered: "unique" across the service (the default); "per-connection",
// from 1 on each connection, as a service that numbers each session's utterances does (so the
// two channels' ids collide); "none", results without an id.
export const RESULT_ID_MODES = Object.freeze(['unique', 'per-connection', 'none'])
// Bounds of what a test may ask for, so that a typo does not exhaust the service's memory.
export const HUGE_RESULT_MAX_CHARS = 64 << 20
export const FLOOD_MAX_RESULTS = 100_000
export const FLOOD_MAX_MS = 60_000
// A flooded utterance's results: interim ones, then the final one.
export const FLOOD_STEPS = 4
const FLOOD_TICK_MS = 10

// `io`: the Socket.IO server; `namespace`: the translate namespace's name. Each connection's
// session ({languages, targetLangs}) is read from `socket.data.session`.
export function createResultFaults(io, namespace) {
  let idMode = 'unique'
  let sequence = 0
  let batches = 0
  const timers = new Set()

  const connections = (channel) =>
    [...io.of(namespace).sockets.values()].filter((socket) => !channel || socket.data.channel === channel)

  function result(socket, id, text, reason) {
    const session = socket.data.session ?? { languages: [], targetLangs: [] }
    const translations = {}
    for (const lang of session.targetLangs) translations[lang] = `${lang}: ${text}`
    return { ...(id === undefined ? {} : { id }), text, source: session.languages[0] ?? '', translations, createdAt: Date.now(), reason }
  }

  function checkCount(name, value, max) {
    if (!Number.isInteger(value) || value < 1 || value > max) throw new Error(`${name} must be a whole number from 1 to ${max}`)
  }

  return {
    get idMode() {
      return idMode
    },
    setIdMode(next) {
      if (!RESULT_ID_MODES.includes(next)) throw new Error(`unknown result id mode ${JSON.stringify(next)}`)
      idMode = next
      return idMode
    },
    // The id of a new utterance on `socket`'s connection, or undefined for none.
    nextId(socket) {
      if (idMode === 'none') return undefined
      if (idMode === 'per-connection') {
        socket.data.utterances = (socket.data.utterances ?? 0) + 1
        return String(socket.data.utterances)
      }
      return `utt-${++sequence}`
    },
    // One final result whose text is `chars` characters long (its translations a little longer).
    // Returns how many connections got it.
    sendHuge(chars, channel) {
      checkCount('chars', chars, HUGE_RESULT_MAX_CHARS)
      const id = `huge-${++batches}`
      const text = 'huge result '.repeat(Math.ceil(chars / 12)).slice(0, chars)
      const targets = connections(channel)
      for (const socket of targets) socket.emit('stt', result(socket, id, text, 'recognized'))
      return targets.length
    },
    // `count` results spread evenly over `ms`: utterances "flood N" of FLOOD_STEPS results each,
    // interim ones ("flood N …") and then the final one, the last utterance cut short when
    // `count` is not a multiple. Resolves with how many connections got them once all are sent.
    flood(count, ms, channel) {
      checkCount('count', count, FLOOD_MAX_RESULTS)
      if (!Number.isInteger(ms) || ms < 0 || ms > FLOOD_MAX_MS) throw new Error(`ms must be a whole number from 0 to ${FLOOD_MAX_MS}`)
      const batch = ++batches
      const targets = connections(channel)
      const ticks = Math.max(1, Math.floor(ms / FLOOD_TICK_MS))
      let sent = 0
      const sendUpTo = (end) => {
        for (; sent < end; sent++) {
          const utterance = Math.floor(sent / FLOOD_STEPS) + 1
          const final = sent % FLOOD_STEPS === FLOOD_STEPS - 1 || sent === count - 1
          const text = final ? `flood ${utterance}` : `flood ${utterance} …`
          for (const socket of targets) {
            if (socket.connected) socket.emit('stt', result(socket, `flood-${batch}-${utterance}`, text, final ? 'recognized' : 'recognizing'))
          }
        }
      }
      return new Promise((resolve) => {
        let tick = 0
        const step = () => {
          tick++
          sendUpTo(Math.round((count * tick) / ticks))
          if (tick < ticks) {
            const timer = setTimeout(() => {
              timers.delete(timer)
              step()
            }, FLOOD_TICK_MS)
            timers.add(timer)
          } else {
            resolve(targets.length)
          }
        }
        step()
      })
    },
    close() {
      idMode = 'unique'
      for (const timer of timers) clearTimeout(timer)
      timers.clear()
    },
  }
}

// ---- Faults of the HTTP interface ----
// A route of the service's HTTP interface answering on demand as a misbehaving service or a box
// in front of it would: never, late, or with something that is not the service's reply. The
// "/__control/..." routes are never touched.

export const HTTP_FAULT_ROUTES = Object.freeze([
  '/api/v1/config/baseUrl',
  '/api/v1/auth/login',
  '/api/v1/auth/loginByEmail',
  '/api/v1/auth/me',
])
export const HTTP_FAULT_MODES = Object.freeze(['none', 'hang', 'late', 'html', 'not-json', 'data-text', 'server-error', 'huge', 'huge-error'])

const LATE_DEFAULT_MS = 30_000
const HUGE_BYTES = 64 * 1024 * 1024
const HTML_PAGE = '<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head><body><h1>Bad Gateway</h1></body></html>'

export function createHttpFaults() {
  const faults = new Map() // route → { mode, delayMs }
  const held = new Map() // response a "hang" or "late" holds → its route
  const timers = new Set()

  function hold(res, route) {
    held.set(res, route)
    res.once('close', () => held.delete(res))
  }

  function sendRaw(res, status, contentType, body) {
    res.writeHead(status, { 'content-type': contentType, 'content-length': Buffer.byteLength(body) })
    res.end(body)
  }

  // 64 MiB of JSON made as it is sent, at the pace the client reads it: the padding of a
  // success without data, or with `error` the message of a refusal (code 500).
  function sendHuge(res, { error = false } = {}) {
    const head = error ? '{"code":500,"data":null,"message":"' : '{"code":200,"message":"success","padding":"'
    const tail = '"}'
    const block = Buffer.alloc(64 * 1024, 'x')
    let left = HUGE_BYTES - head.length - tail.length
    res.writeHead(200, { 'content-type': 'application/json; charset=utf-8', 'content-length': HUGE_BYTES })
    res.write(head)
    const pump = () => {
      while (left > 0) {
        const part = left >= block.length ? block : block.subarray(0, left)
        left -= part.length
        if (!res.write(part)) return res.once('drain', pump)
      }
      res.end(tail)
      return undefined
    }
    res.once('close', () => {
      left = 0
    })
    pump()
  }

  return {
    // "none" ends the fault of `route`; "late" answers as usual after `delayMs`. Throws on an
    // unknown route or mode.
    set(route, mode, delayMs) {
      if (!HTTP_FAULT_ROUTES.includes(route)) throw new Error(`no faults for the route ${JSON.stringify(route)}`)
      if (!HTTP_FAULT_MODES.includes(mode)) throw new Error(`unknown HTTP fault ${JSON.stringify(mode)}`)
      if (mode === 'none') faults.delete(route)
      else faults.set(route, { mode, delayMs: Number.isFinite(delayMs) && delayMs >= 0 ? delayMs : LATE_DEFAULT_MS })
      return { route, mode }
    },
    // Answers `res` as the fault of `route` says and resolves with true, or resolves with false
    // when the route is to answer as usual: at once without a fault, after the delay with "late".
    async apply(route, res) {
      const fault = faults.get(route)
      if (!fault) return false
      switch (fault.mode) {
        case 'hang':
          hold(res, route)
          return true
        case 'late':
          hold(res, route)
          await new Promise((resolve) => {
            const timer = setTimeout(() => {
              timers.delete(timer)
              resolve()
            }, fault.delayMs)
            timers.add(timer)
          })
          // Given up by its client, or answered meanwhile by answerHeld.
          return res.destroyed || res.writableEnded
        case 'html':
          sendRaw(res, 200, 'text/html; charset=utf-8', HTML_PAGE)
          return true
        case 'not-json':
          sendRaw(res, 200, 'application/json; charset=utf-8', '{"code":200,"message":"success","data":{"apiUrl":')
          return true
        case 'data-text':
          sendRaw(res, 200, 'application/json; charset=utf-8', JSON.stringify({ code: 200, message: 'success', data: 'ok' }))
          return true
        case 'server-error':
          sendRaw(res, 500, 'text/html; charset=utf-8', HTML_PAGE.replaceAll('502 Bad Gateway', '500 Internal Server Error'))
          return true
        case 'huge':
          sendHuge(res)
          return true
        case 'huge-error':
          sendHuge(res, { error: true })
          return true
        default:
          return false
      }
    },
    // How many responses a "hang" or "late" holds now (of `route` when given).
    held(route) {
      return route === undefined ? held.size : [...held.values()].filter((r) => r === route).length
    },
    // Answers the responses held for `route` now with `envelope` (HTTP 200), as a service that
    // took its time would: a refusal that comes after the client has moved on. The route's fault
    // stays as it is. Returns how many were answered.
    answerHeld(route, envelope) {
      const body = JSON.stringify(envelope)
      let answered = 0
      for (const [res, heldRoute] of held) {
        if (heldRoute !== route || res.destroyed) continue
        held.delete(res)
        sendRaw(res, 200, 'application/json; charset=utf-8', body)
        answered++
      }
      return answered
    },
    close() {
      faults.clear()
      for (const timer of timers) clearTimeout(timer)
      timers.clear()
      for (const res of held.keys()) res.destroy()
      held.clear()
    },
  }
}

// ---- A text cut between the halves of a surrogate pair ----
// Some services cut a text at a length in UTF-16 units and send what is left of a pair as a lone
// surrogate; JSON carries it as the escape "\ud83d".

export const LONE_SURROGATE_MAX_RESULTS = 1000

// `count` final results at once to the translate connections that are up (of one channel when
// given), in the languages each one started with: "lone K" for each, and the middle one's text
// (and with it its translations) ending in the high surrogate of an emoji whose low one is cut
// off. Returns how many connections got them.
export function sendLoneSurrogateResults(io, namespace, { count, channel, batch }) {
  if (!Number.isInteger(count) || count < 1 || count > LONE_SURROGATE_MAX_RESULTS) {
    throw new Error(`count must be a whole number from 1 to ${LONE_SURROGATE_MAX_RESULTS}`)
  }
  const cut = Math.floor(count / 2)
  const targets = [...io.of(namespace).sockets.values()].filter((socket) => !channel || socket.data.channel === channel)
  for (const socket of targets) {
    const session = socket.data.session ?? { languages: [], targetLangs: [] }
    for (let k = 1; k <= count; k++) {
      const text = k - 1 === cut ? `lone ${k} \u{1F600}`.slice(0, -1) : `lone ${k}`
      const translations = {}
      for (const lang of session.targetLangs) translations[lang] = `${lang}: ${text}`
      socket.emit('stt', { id: `lone-${batch}-${k}`, text, source: session.languages[0] ?? '', translations, createdAt: Date.now(), reason: 'recognized' })
    }
  }
  return targets.length
}

import { createServer } from 'node:http'
import { Server } from 'socket.io'
import { DEFAULT_ACCOUNTS, normaliseAccount } from './accounts.js'
import { createHttpHandler } from './http.js'
import { createHttpFaults, createRealtimeFaults, createResultFaults, sendLoneSurrogateResults } from './faults.js'
import { NAMESPACE, attachTranslateNamespace } from './translate.js'
import { createSessionStore } from './sessions.js'
import { createConnectionLog } from './connections.js'

export { DEFAULT_ACCOUNTS, DEFAULT_PASSWORD } from './accounts.js'
export { NAMESPACE } from './translate.js'

// Starts the stand-in service on 127.0.0.1 (port 0: a free one). Resolves with its control
// object; `close()` stops it and every connection. With `dataDir`, the sessions it gives out are
// kept in that folder and those of an earlier service there are still valid (sessions.js).
export async function startService({ port = 0, accounts = DEFAULT_ACCOUNTS, config, dataDir, log = () => {} } = {}) {
  const table = accounts.map(normaliseAccount)
  const spent = new Map()
  let issued = 0
  let loneBatches = 0
  const httpServer = createServer()
  const io = new Server(httpServer, { path: '/socket.io', transports: ['websocket', 'polling'], serveClient: false })
  const faults = createRealtimeFaults(io, NAMESPACE)
  const resultFaults = createResultFaults(io, NAMESPACE)
  const httpFaults = createHttpFaults()
  const connections = createConnectionLog()

  const state = {
    accounts: table,
    tokens: createSessionStore({ dataDir, accounts: table, log }),
    requests: [],
    utteranceId: (socket) => resultFaults.nextId(socket),
    httpFaults,
    connections,
    log,
    config: () => ({
      apiUrl: `http://127.0.0.1:${address.port}/api/v1`,
      socketUrl: `ws://127.0.0.1:${address.port}/api/v1`,
      ip: '127.0.0.1',
      countryCode: 'CN',
      ...(config ?? {}),
    }),
    credit: (account) => account.creditSeconds - (spent.get(account.id) ?? 0),
    spendCredit: (account, seconds) => spent.set(account.id, (spent.get(account.id) ?? 0) + seconds),
    resetCredit: () => spent.clear(),
    // Closes the underlying transport of every translate connection (of one channel when given),
    // as a network failure would: the clients see "transport close".
    dropTransports: (channel) => {
      let dropped = 0
      for (const socket of io.of(NAMESPACE).sockets.values()) {
        if (channel && socket.data.channel !== channel) continue
        socket.conn.close()
        dropped++
      }
      return dropped
    },
    resetTransports: (channel) => faults.resetTransports(channel),
    setRealtimeMode: (mode) => faults.setMode(mode),
    realtimeMode: () => faults.mode,
    setResultIds: (mode) => resultFaults.setIdMode(mode),
    sendHugeResult: (chars, channel) => resultFaults.sendHuge(chars, channel),
    floodResults: (count, ms, channel) => resultFaults.flood(count, ms, channel),
    sendLoneSurrogateResults: (count, channel) =>
      sendLoneSurrogateResults(io, NAMESPACE, { count, channel, batch: ++loneBatches }),
    // The service forgets every session it gave out, as one that came back without its session
    // store: "/auth/me" answers 401 and the translate channel refuses the old tokens.
    forgetSessions: () => {
      const forgotten = state.tokens.size
      state.tokens.clear()
      return forgotten
    },
  }

  const handle = createHttpHandler(state)
  httpServer.on('request', (req, res) => {
    handle(req, res).catch((error) => {
      log(`request failed: ${error.message}`)
      if (!res.headersSent) res.writeHead(500)
      res.end()
    })
  })
  attachTranslateNamespace(io, state)

  await new Promise((resolve, reject) => {
    httpServer.once('error', reject)
    httpServer.listen(port, '127.0.0.1', resolve)
  })
  const address = httpServer.address()
  const url = `http://127.0.0.1:${address.port}`

  return {
    port: address.port,
    url,
    configUrl: `${url}/api/v1/config/baseUrl`,
    socketUrl: `ws://127.0.0.1:${address.port}${NAMESPACE}`,
    requests: state.requests,
    dropTransports: state.dropTransports,
    resetTransports: state.resetTransports,
    setRealtimeMode: state.setRealtimeMode,
    realtimeHanging: () => faults.hanging,
    forgetSessions: state.forgetSessions,
    resetCredit: state.resetCredit,
    setResultIds: state.setResultIds,
    sendHugeResult: state.sendHugeResult,
    floodResults: state.floodResults,
    // What each translate connection was sent, and how late "stop" is answered (see the control
    // routes "connections" and "stop-final").
    connections: (channel) => connections.list(channel),
    setStopFinalDelay: (ms) => connections.setStopFinalDelay(ms),
    // Makes a route of the HTTP interface misbehave (see the control route "http-fault").
    setHttpFault: (path, mode, delayMs) => httpFaults.set(path, mode, delayMs),
    httpHeld: (route) => httpFaults.held(route),
    answerHeld: (route, envelope) => httpFaults.answerHeld(route, envelope),
    sendLoneSurrogateResults: state.sendLoneSurrogateResults,
    // Signs an account in directly, as "/auth/login" would; resolves with its token.
    issueToken(accountId) {
      const account = table.find((a) => a.id === accountId)
      if (!account) throw new Error(`no account ${accountId}`)
      // Numbered by a counter of its own: a token forgotten by `forgetSessions` never comes back.
      const token = `test-${accountId}-${++issued}`
      state.tokens.set(token, account)
      return token
    },
    async close() {
      faults.close()
      resultFaults.close()
      httpFaults.close()
      connections.close()
      io.disconnectSockets(true)
      await new Promise((resolve) => io.close(() => resolve()))
      httpServer.closeAllConnections?.()
    },
  }
}

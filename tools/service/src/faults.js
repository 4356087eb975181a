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

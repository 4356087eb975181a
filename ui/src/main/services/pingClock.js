// The real-time library checks a connection's heartbeat on every send against a deadline on the
// wall clock (engine.io-client's `_hasPingExpired`, meant for a ping timer held up while the
// machine slept). A wall clock set forward, by hand or by time sync, then reads as a heartbeat long
// overdue, and the library closes a healthy connection with "ping timeout". The library has no
// option for its clock, so this keeps the same check on the monotonic clock; its ping timer itself
// runs on setTimeout, which does not follow the wall clock either.
//
// A monotonic clock may stand still while the machine sleeps: a connection that died meanwhile is
// then found by the ping timer, or by the transport closing, once the machine is awake again.

const ADOPTED = Symbol('monotonic ping check')

// Every engine (transport connection) that `manager` opens from now on measures its heartbeat with
// `clock` (milliseconds). An engine without the two methods (another version of the library) is
// left as it is.
export function keepPingCheckMonotonic(manager, clock = () => performance.now()) {
  const open = manager.open
  manager.open = function (...args) {
    const result = open.apply(this, args)
    adopt(this.engine, clock)
    return result
  }
}

function adopt(engine, clock) {
  if (!engine || engine[ADOPTED]) return
  if (typeof engine._resetPingTimeout !== 'function' || typeof engine._hasPingExpired !== 'function') return
  engine[ADOPTED] = true
  const reset = engine._resetPingTimeout
  const hasExpired = engine._hasPingExpired
  let deadline = Infinity
  engine._resetPingTimeout = function () {
    reset.call(this)
    // The library has just put its own deadline this far ahead of the wall clock.
    deadline = clock() + (this._pingTimeoutTime - Date.now())
  }
  // One clock read per send, as the library's own check makes.
  engine._hasPingExpired = function () {
    if (!this._pingTimeoutTime) return true
    if (clock() <= deadline) return false
    // Overdue: the library's own check closes the connection, as it would have.
    this._pingTimeoutTime = -Infinity
    return hasExpired.call(this)
  }
}

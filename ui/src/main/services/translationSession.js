// The states of one translation run and the events that move it, in one table. The table decides
// only where a run goes and which effects run on the way; the controller carries the effects out
// (translationController.js). An event that a state has no edge for changes nothing: a lost
// transport reported while paused, a language change before the channels are joined, a second stop.

export const SessionState = Object.freeze({
  // Nothing captures, no connection is wanted.
  IDLE: 'idle',
  // Capture is being started; the channels join once it runs.
  STARTING: 'starting',
  // Capture runs and both channels are joined.
  RUNNING: 'running',
  // As running, while at least one capture stream that died is being restarted (a device that was
  // unplugged, a sound server that went away): its notice shows until the stream runs again.
  DEVICE_LOST: 'deviceLost',
  // Stopped by the user from the subtitle window: no capture and no connection, so nothing can be
  // reported; the resume starts afresh, in the pair chosen by then.
  PAUSED: 'paused',
  // Capture and channels are being stopped (by the user, spent credit or a refused connection).
  STOPPING: 'stopping',
})

export const SessionEvent = Object.freeze({
  START: 'start',
  STARTED: 'started',
  START_FAILED: 'startFailed',
  PAUSE: 'pause',
  RESUME: 'resume',
  STOP: 'stop',
  STOPPED: 'stopped',
  LANGUAGE_CHANGED: 'languageChanged',
  TRANSPORT_LOST: 'transportLost',
  CREDIT_SPENT: 'creditSpent',
  CONNECTION_REFUSED: 'connectionRefused',
  STREAM_LOST: 'streamLost',
  STREAMS_BACK: 'streamsBack',
})

// What the controller does on an edge, in this order:
// startCapture  start both capture streams, then report STARTED or START_FAILED
// join          join both channels and forward the captured audio to them
// undoStart     tell of the failed start and end what it began
// halt          end capture and both channels (for a pause or a stop)
// settle        report STOPPED once the halt has ended
// rebuild       stop the channels' connections and connect them in the pair chosen now
// reconnect     tell of the lost transport and connect the channels again
// creditNotice  tell that the credit is spent
// checkSession  ask the service about the session and tell the user what it said
// recoverCapture restart the dead capture streams, backing off while they cannot start
// deviceNotice  tell of a dead stream at once
// clearNotice   take away the notice of a stream that could not be restarted
const S = SessionState
const E = SessionEvent
const edge = (to, ...effects) => ({ to, effects })
const STOP = edge(S.STOPPING, 'clearNotice', 'halt', 'settle')
const PAUSE = edge(S.PAUSED, 'clearNotice', 'halt')
const START = edge(S.STARTING, 'startCapture')
const WHILE_ON = {
  [E.PAUSE]: PAUSE,
  [E.STOP]: STOP,
  [E.CREDIT_SPENT]: edge(S.STOPPING, 'creditNotice', 'clearNotice', 'halt', 'settle'),
  [E.CONNECTION_REFUSED]: edge(S.STOPPING, 'clearNotice', 'halt', 'checkSession', 'settle'),
  [E.START_FAILED]: edge(S.IDLE, 'clearNotice', 'undoStart'),
}

export const TRANSITIONS = Object.freeze({
  [S.IDLE]: {
    [E.START]: START,
    [E.RESUME]: START,
    // A stop with nothing running still ends what may be left (a capture the native side kept).
    [E.STOP]: STOP,
  },
  [S.STARTING]: {
    ...WHILE_ON,
    [E.STARTED]: edge(S.RUNNING, 'join'),
    [E.STREAM_LOST]: edge(S.DEVICE_LOST, 'deviceNotice', 'recoverCapture'),
  },
  [S.RUNNING]: {
    ...WHILE_ON,
    [E.LANGUAGE_CHANGED]: edge(S.RUNNING, 'rebuild'),
    [E.TRANSPORT_LOST]: edge(S.RUNNING, 'reconnect'),
    [E.STREAM_LOST]: edge(S.DEVICE_LOST, 'deviceNotice', 'recoverCapture'),
  },
  [S.DEVICE_LOST]: {
    ...WHILE_ON,
    [E.STARTED]: edge(S.DEVICE_LOST, 'join'),
    [E.LANGUAGE_CHANGED]: edge(S.DEVICE_LOST, 'rebuild'),
    [E.TRANSPORT_LOST]: edge(S.DEVICE_LOST, 'reconnect'),
    // The running restart takes the new stream into its round.
    [E.STREAM_LOST]: edge(S.DEVICE_LOST, 'deviceNotice'),
    [E.STREAMS_BACK]: edge(S.RUNNING, 'clearNotice'),
  },
  [S.PAUSED]: {
    [E.RESUME]: START,
    [E.STOP]: STOP,
  },
  [S.STOPPING]: {
    [E.STOPPED]: edge(S.IDLE),
    // Started again while the stop still ends the last run: the start waits for it.
    [E.START]: START,
    [E.RESUME]: START,
  },
})

// The edge `event` takes from `state`, or null when the event changes nothing there.
export function transition(state, event) {
  return TRANSITIONS[state]?.[event] ?? null
}

// Translation is on from its start until it is stopped, also while paused.
export const isOn = (state) => state !== S.IDLE && state !== S.STOPPING
// Capture runs (or is being restarted) and the channels are joined or joining.
export const isRunning = (state) => state === S.STARTING || state === S.RUNNING || state === S.DEVICE_LOST

// What each translate connection was sent, and how late the service answers "stop", for tests
// that check what the application sends where and what it does with the results that come after
// its "stop". A recogniser told "stop" sends the final result of what it had; a real one takes a
// while for it.

// The connections remembered, the newest last; older ones are forgotten.
export const CONNECTION_LOG_LIMIT = 200
export const STOP_FINAL_MAX_MS = 60_000

export function createConnectionLog() {
  let stopFinalDelayMs = 0
  let opened = 0
  const entries = []
  const timers = new Set()

  const pairOf = (payload) =>
    Array.isArray(payload?.languages) && Array.isArray(payload?.targetLangs)
      ? `${payload.languages.join(',')}>${payload.targetLangs.join(',')}`
      : null

  return {
    // A new connection of `channel`; returns its entry, which the connection's handlers keep up
    // to date.
    open(channel) {
      const entry = { number: ++opened, channel, open: true, start: null, pairs: new Set(), stops: 0, audioAfterStop: 0 }
      entries.push(entry)
      if (entries.length > CONNECTION_LOG_LIMIT) entries.shift()
      return {
        started(payload) {
          entry.start ??= pairOf(payload)
        },
        audio(payload) {
          const pair = pairOf(payload)
          if (pair !== null) entry.pairs.add(pair)
          if (entry.stops > 0) entry.audioAfterStop++
        },
        // Runs `final` (the recogniser's flush) once the stop delay has passed.
        stopped(final) {
          entry.stops++
          if (stopFinalDelayMs === 0) return final()
          const timer = setTimeout(() => {
            timers.delete(timer)
            final()
          }, stopFinalDelayMs)
          timers.add(timer)
          return undefined
        },
        closed() {
          entry.open = false
        },
      }
    },
    // The connections of `channel` (every one when not given), oldest first: {number, channel,
    // open, start (the pair of the first "start", "zh>en"), pairs (of every "stt"), stops,
    // audioAfterStop (how many "stt" came after the first "stop")}.
    list(channel) {
      return entries
        .filter((entry) => !channel || entry.channel === channel)
        .map((entry) => ({ ...entry, pairs: [...entry.pairs] }))
    },
    get stopFinalDelayMs() {
      return stopFinalDelayMs
    },
    // How long after "stop" the final result of an utterance under way is sent.
    setStopFinalDelay(ms) {
      if (!Number.isInteger(ms) || ms < 0 || ms > STOP_FINAL_MAX_MS) {
        throw new Error(`delay must be a whole number of ms from 0 to ${STOP_FINAL_MAX_MS}`)
      }
      stopFinalDelayMs = ms
      return ms
    },
    close() {
      stopFinalDelayMs = 0
      for (const timer of timers) clearTimeout(timer)
      timers.clear()
    },
  }
}

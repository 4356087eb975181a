import { toRaw } from 'vue'
import { emit } from '../../shared/native/index.js'
import { WindowEvent } from '../../shared/windowEvents.js'

// At most one relay in this time, a frame's length. Timed by a timer and not by the main
// window's animation frames: asking for a frame makes the main window run a rendering update it
// would not otherwise run, once per result while translating, and frames stop altogether while
// that window is minimised, when the subtitles matter most.
export const RELAY_FRAME_MS = 16
// Records in one batch at most; the rest go with the next frame. A page that was held up for a
// while takes a long backlog in one go, and the subtitle page handles one batch in one task.
export const RELAY_BATCH_LIMIT = 500

function defaultSend(payload) {
  return emit(WindowEvent.SUBTITLE_MESSAGE, payload)
}

// Relays the channels' results to the subtitle window at most once a frame. Each relay is a call
// across the bridge and a message for the subtitle page to draw; a service that sends thousands
// of results a second put the subtitles seconds behind. A result that comes after a quiet frame
// goes at once, as results do while someone speaks; what follows within the frame waits for its
// end. Meanwhile the changes of one record (interim results, then the final one) go as its
// latest state, once, in the place of the record's first change since the last relay, so the
// subtitle page sees the records in the order they came and the final state of each. One record
// goes in the payload of a single message, several as {messages: [...]}.
//
// A relay that fails takes no record with it unseen: each record of a batch that failed is sent
// again alone, in its latest state (unless a change of it is waiting for the next relay anyway),
// so that one record the bus cannot carry costs only itself.
//
// `send(payload)`: delivers one "subtitle_message" payload (by default the event bus), rejecting
// or throwing when it could not; `now`: a monotonic clock in ms.
export function createSubtitleRelay({ send = defaultSend, now = () => performance.now() } = {}) {
  // record → its channel, in the order of each record's first change since the last relay. The
  // channel client keeps one record object per result id, so a record is its own key.
  const pending = new Map()
  let timer = null
  let lastRelay = -Infinity

  function schedule() {
    if (timer !== null) return
    const wait = lastRelay + RELAY_FRAME_MS - now()
    if (wait <= 0) flush()
    else timer = setTimeout(flush, wait)
  }

  function unschedule() {
    if (timer !== null) clearTimeout(timer)
    timer = null
  }

  function push(channelRef, record) {
    const raw = toRaw(record)
    if (!pending.has(raw)) pending.set(raw, channelRef)
    schedule()
  }

  // Sends what is pending now (up to a batch).
  function flush() {
    unschedule()
    if (pending.size === 0) return
    lastRelay = now()
    const batch = []
    for (const [record, sourceType] of pending) {
      if (batch.length === RELAY_BATCH_LIMIT) break
      pending.delete(record)
      batch.push({ record, sourceType })
    }
    if (pending.size > 0) schedule()
    deliver(batch)
  }

  // Sends `entries` ({record, sourceType}) as one payload, each record as it is now.
  function deliver(entries) {
    const messages = entries.map(({ record, sourceType }) => ({ message: { ...record }, sourceType }))
    let sending
    try {
      sending = send(messages.length === 1 ? messages[0] : { messages })
    } catch (error) {
      sending = Promise.reject(error)
    }
    return Promise.resolve(sending).catch((error) => {
      if (entries.length === 1) {
        console.error('Failed to relay a subtitle message:', error)
        return
      }
      console.error(`Failed to relay ${entries.length} subtitle messages, sending each alone:`, error)
      for (const entry of entries) {
        if (!pending.has(entry.record)) deliver([entry])
      }
    })
  }

  return { push, flush, get pending() { return pending.size } }
}

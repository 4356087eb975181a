import { toRaw } from 'vue'
import { emit } from '../../shared/native/index.js'
import { WindowEvent } from '../../shared/windowEvents.js'

// When the main window draws no frames (minimised, hidden), results still reach the subtitle
// window this often.
export const RELAY_FALLBACK_MS = 50
// Records in one batch at most; the rest go with the next frame. A page that was held up for a
// while takes a long backlog in one go, and the subtitle page handles one batch in one task.
export const RELAY_BATCH_LIMIT = 500

function defaultSend(payload) {
  return emit(WindowEvent.SUBTITLE_MESSAGE, payload).catch((error) =>
    console.error('Failed to relay a subtitle message:', error))
}

const defaultFrames = {
  request: (callback) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(callback) : null),
  cancel: (handle) => {
    if (typeof cancelAnimationFrame === 'function') cancelAnimationFrame(handle)
  },
}

// Relays the channels' results to the subtitle window at most once a frame. Each relay is a call
// across the bridge and a message for the subtitle page to draw; a service that sends thousands
// of results a second put the subtitles seconds behind. Within a frame the changes of one record
// (interim results, then the final one) go as its latest state, once, in the place of the
// record's first change since the last relay, so the subtitle page sees the records in the order
// they came and the final state of each. One record goes in the payload of a single message,
// several as {messages: [...]}.
//
// `send(payload)`: delivers one "subtitle_message" payload (by default the event bus);
// `frames`: {request(callback) → handle, cancel(handle)}, the page's animation frames by default.
export function createSubtitleRelay({ send = defaultSend, frames = defaultFrames } = {}) {
  // record → its channel, in the order of each record's first change since the last relay. The
  // channel client keeps one record object per result id, so a record is its own key.
  const pending = new Map()
  let frame = null
  let timer = null

  function schedule() {
    if (timer !== null) return
    frame = frames.request(flush)
    // Animation frames stop while the window is not shown; the timer carries on then.
    timer = setTimeout(flush, RELAY_FALLBACK_MS)
  }

  function unschedule() {
    if (frame !== null) frames.cancel(frame)
    frame = null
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
    const batch = []
    for (const [record, sourceType] of pending) {
      if (batch.length === RELAY_BATCH_LIMIT) break
      pending.delete(record)
      batch.push({ message: { ...record }, sourceType })
    }
    if (pending.size > 0) schedule()
    send(batch.length === 1 ? batch[0] : { messages: batch })
  }

  return { push, flush, get pending() { return pending.size } }
}

import { afterEach, describe, expect, it, vi } from 'vitest'
import { reactive } from 'vue'
import { RELAY_BATCH_LIMIT, RELAY_FALLBACK_MS, createSubtitleRelay } from './subtitleRelay.js'

// Animation frames that come when the test says so, or never.
function manualFrames() {
  let callbacks = new Map()
  let next = 1
  return {
    request(callback) {
      callbacks.set(next, callback)
      return next++
    },
    cancel(handle) {
      callbacks.delete(handle)
    },
    run() {
      const due = callbacks
      callbacks = new Map()
      for (const callback of due.values()) callback()
    },
  }
}

// The records as the channel client keeps them: one reactive object per result id.
const record = (id, message, isFinish = false) => reactive({ id, message, translatedText: '', isFinish })

describe('subtitle relay', () => {
  let frames
  let sent
  let relay

  function start() {
    frames = manualFrames()
    sent = []
    relay = createSubtitleRelay({ send: (payload) => sent.push(JSON.parse(JSON.stringify(payload))), frames })
  }

  afterEach(() => vi.useRealTimers())

  it('sends each record once a frame in its latest state, in the order of its first change', () => {
    start()
    const a = record('1', 'one')
    const otherA = record('1', 'uno')
    const b = record('2', 'two')
    relay.push('mic', a)
    relay.push('system', otherA)
    relay.push('mic', b)
    a.message = 'one, final'
    a.isFinish = true
    relay.push('mic', a)
    expect(sent).toEqual([])

    frames.run()
    expect(sent).toEqual([{
      messages: [
        { message: { id: '1', message: 'one, final', translatedText: '', isFinish: true }, sourceType: 'mic' },
        { message: { id: '1', message: 'uno', translatedText: '', isFinish: false }, sourceType: 'system' },
        { message: { id: '2', message: 'two', translatedText: '', isFinish: false }, sourceType: 'mic' },
      ],
    }])

    // A single record goes in the payload of a single message.
    b.message = 'two, final'
    relay.push('mic', b)
    frames.run()
    expect(sent[1]).toEqual({ message: { id: '2', message: 'two, final', translatedText: '', isFinish: false }, sourceType: 'mic' })
    frames.run()
    expect(sent).toHaveLength(2)
  })

  it('goes on by a timer while the window draws no frames, and sends what is left when flushed', () => {
    vi.useFakeTimers()
    start()
    relay.push('mic', record('1', 'one'))
    vi.advanceTimersByTime(RELAY_FALLBACK_MS - 1)
    expect(sent).toEqual([])
    vi.advanceTimersByTime(1)
    expect(sent.map((p) => p.message.message)).toEqual(['one'])
    // The frame that comes late finds nothing to send.
    frames.run()
    expect(sent).toHaveLength(1)

    relay.push('system', record('2', 'two'))
    relay.flush()
    expect(sent.map((p) => p.message.message)).toEqual(['one', 'two'])
    vi.advanceTimersByTime(RELAY_FALLBACK_MS)
    expect(sent).toHaveLength(2)
  })

  it('splits a backlog into batches, one a frame, keeping the order', () => {
    start()
    const count = 2 * RELAY_BATCH_LIMIT + 1
    for (let n = 0; n < count; n++) relay.push('mic', record(String(n), `text ${n}`, true))
    const relayed = () => sent.flatMap((p) => (p.messages ?? [p]).map((m) => m.message.id))
    frames.run()
    expect(relayed()).toHaveLength(RELAY_BATCH_LIMIT)
    frames.run()
    frames.run()
    expect(sent.map((p) => (p.messages ? p.messages.length : 1))).toEqual([RELAY_BATCH_LIMIT, RELAY_BATCH_LIMIT, 1])
    expect(relayed()).toEqual(Array.from({ length: count }, (_, n) => String(n)))
  })
})

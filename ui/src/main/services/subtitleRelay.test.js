import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { reactive } from 'vue'
import { RELAY_BATCH_LIMIT, RELAY_FRAME_MS, createSubtitleRelay } from './subtitleRelay.js'

// The records as the channel client keeps them: one reactive object per result id.
const record = (id, message, isFinish = false) => reactive({ id, message, translatedText: '', isFinish })

describe('subtitle relay', () => {
  let sent
  let relay

  beforeEach(() => {
    vi.useFakeTimers()
    sent = []
    relay = createSubtitleRelay({ send: (payload) => sent.push(JSON.parse(JSON.stringify(payload))), now: () => Date.now() })
  })
  afterEach(() => vi.useRealTimers())

  const nextFrame = () => vi.advanceTimersByTime(RELAY_FRAME_MS)

  it('sends a result after a quiet frame at once, and what follows within the frame at its end, each record in its latest state', () => {
    const a = record('1', 'one')
    const otherA = record('1', 'uno')
    const b = record('2', 'two')
    relay.push('mic', a)
    expect(sent).toEqual([{ message: { id: '1', message: 'one', translatedText: '', isFinish: false }, sourceType: 'mic' }])

    relay.push('system', otherA)
    relay.push('mic', b)
    b.message = 'two, longer'
    relay.push('mic', b)
    a.message = 'one, final'
    a.isFinish = true
    relay.push('mic', a)
    vi.advanceTimersByTime(RELAY_FRAME_MS - 1)
    expect(sent).toHaveLength(1)
    vi.advanceTimersByTime(1)
    expect(sent[1]).toEqual({
      messages: [
        { message: { id: '1', message: 'uno', translatedText: '', isFinish: false }, sourceType: 'system' },
        { message: { id: '2', message: 'two, longer', translatedText: '', isFinish: false }, sourceType: 'mic' },
        { message: { id: '1', message: 'one, final', translatedText: '', isFinish: true }, sourceType: 'mic' },
      ],
    })

    // A frame later all is quiet again: the next result goes at once, in the payload of a single
    // message.
    nextFrame()
    b.message = 'two, final'
    relay.push('mic', b)
    expect(sent[2]).toEqual({ message: { id: '2', message: 'two, final', translatedText: '', isFinish: false }, sourceType: 'mic' })
    nextFrame()
    expect(sent).toHaveLength(3)
  })

  it('sends what is pending at once when flushed, and nothing more when its frame comes', () => {
    relay.push('system', record('1', 'one'))
    relay.push('system', record('2', 'two'))
    relay.flush()
    expect(sent.map((p) => p.message.message)).toEqual(['one', 'two'])
    nextFrame()
    expect(sent).toHaveLength(2)
  })

  it('splits a backlog into batches, one a frame, keeping the order', () => {
    const count = 2 * RELAY_BATCH_LIMIT + 1
    for (let n = 0; n < count; n++) relay.push('mic', record(String(n), `text ${n}`, true))
    const relayed = () => sent.flatMap((p) => (p.messages ?? [p]).map((m) => m.message.id))
    expect(relayed()).toEqual(['0'])
    nextFrame()
    expect(relayed()).toHaveLength(1 + RELAY_BATCH_LIMIT)
    nextFrame()
    nextFrame()
    expect(sent.map((p) => (p.messages ? p.messages.length : 1))).toEqual([1, RELAY_BATCH_LIMIT, RELAY_BATCH_LIMIT])
    expect(relayed()).toEqual(Array.from({ length: count }, (_, n) => String(n)))
  })
})

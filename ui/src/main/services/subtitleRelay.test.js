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

  describe('when a relay fails', () => {
    // A bus that refuses every payload holding a record it cannot carry, the way the back end
    // refused a whole message for one text in it: by a rejection, or by throwing at once.
    let delivered
    let refused
    const busThat = (how) => (payload) => {
      const messages = payload.messages ?? [payload]
      if (messages.some((m) => m.message.message.includes('bad'))) {
        refused.push(messages.map((m) => m.message.id))
        if (how === 'throws') throw new Error('malformed page message')
        return Promise.reject(new Error('malformed page message'))
      }
      delivered.push(...messages.map((m) => [m.message.id, m.message.message]))
      return Promise.resolve()
    }
    // Lets the refusals come back, without moving the clock.
    const settle = () => vi.advanceTimersByTimeAsync(0)
    beforeEach(() => {
      delivered = []
      refused = []
      vi.spyOn(console, 'error').mockImplementation(() => {})
    })
    afterEach(() => vi.restoreAllMocks())

    it.each(['rejects', 'throws'])('sends each record of a batch that %s again alone, and only the bad one is lost', async (how) => {
      relay = createSubtitleRelay({ send: busThat(how), now: () => Date.now() })
      relay.push('mic', record('0', 'first'))
      for (let n = 1; n <= 6; n++) relay.push('mic', record(String(n), n === 4 ? 'a bad one' : `text ${n}`))
      nextFrame()
      await settle()
      expect(delivered.map(([id]) => id)).toEqual(['0', '1', '2', '3', '5', '6'])
      expect(refused).toEqual([['1', '2', '3', '4', '5', '6'], ['4']])
      expect(console.error).toHaveBeenCalledWith('Failed to relay a subtitle message:', expect.any(Error))
    })

    it('sends a record again in its latest state, or leaves it to the next relay when it changed meanwhile', async () => {
      relay = createSubtitleRelay({ send: busThat('rejects'), now: () => Date.now() })
      relay.push('mic', record('0', 'first'))
      const a = record('1', 'one')
      const b = record('2', 'two')
      relay.push('system', a)
      relay.push('mic', b)
      relay.push('mic', record('3', 'bad'))
      nextFrame()
      // Before the refusal comes back: `a` changes and waits for the next frame; `b` changes too,
      // without being pushed again.
      a.message = 'one, final'
      relay.push('system', a)
      b.message = 'two, longer'
      await settle()
      expect(refused).toEqual([['1', '2', '3'], ['3']])
      expect(delivered).toEqual([['0', 'first'], ['2', 'two, longer']])
      nextFrame()
      expect(delivered).toEqual([['0', 'first'], ['2', 'two, longer'], ['1', 'one, final']])
    })
  })
})

import { describe, expect, it, vi } from 'vitest'
import { EDGE_STRIP, SHAPE_INTERVAL, createShapeTracker, shapeRects } from './inputShape.js'

const box = (left, top, right, bottom) => ({ left, top, right, bottom })

describe('the input shape of the subtitle window', () => {
  const window = { width: 800, height: 300 }
  const list = box(16, 60, 784, 240)

  it.each([
    ['the panel shows: all of the window', { panelShown: true, bubbles: [box(20, 70, 200, 110)] }, [[0, 0, 800, 300]]],
    ['no bubbles: the top strip only', { panelShown: false, bubbles: [] }, [[0, 0, 800, EDGE_STRIP]]],
    ['bubbles in full view, rounded outwards', { panelShown: false, bubbles: [box(20.5, 70.2, 200.1, 110.7), box(500, 120, 784, 180)] },
      [[0, 0, 800, EDGE_STRIP], [20, 70, 181, 41], [500, 120, 284, 60]]],
    // The list scrolls its bubbles under the header and past its end; only what it shows counts.
    ['bubbles cut by the list', { panelShown: false, bubbles: [box(20, 30, 200, 90), box(20, 230, 200, 270)] },
      [[0, 0, 800, EDGE_STRIP], [20, 60, 180, 30], [20, 230, 180, 10]]],
    ['bubbles scrolled out of the list', { panelShown: false, bubbles: [box(20, 0, 200, 50), box(20, 250, 200, 290)] },
      [[0, 0, 800, EDGE_STRIP]]],
  ])('%s', (_, state, expected) => {
    expect(shapeRects({ ...window, clip: list, ...state })).toEqual(expected)
  })

  it('gives nothing for a window with no size (not laid out yet)', () => {
    expect(shapeRects({ width: 0, height: 0, panelShown: true })).toEqual([])
    expect(shapeRects({ width: 0, height: 0, panelShown: false, bubbles: [box(0, 0, 10, 10)] })).toEqual([])
  })

  describe('tracker', () => {
    function setUp(measurements, minInterval = 0) {
      const frames = []
      const timers = []
      const sent = []
      const clock = { now: 1000 }
      const send = vi.fn(async (rects) => sent.push(rects))
      const tracker = createShapeTracker({
        measure: () => measurements.shift(),
        send,
        nextFrame: (callback) => frames.push(callback),
        cancelFrame: vi.fn(),
        now: () => clock.now,
        setTimer: (callback, ms) => timers.push({ callback, at: clock.now + ms }),
        clearTimer: vi.fn(),
        minInterval,
      })
      const frame = async () => {
        for (const callback of frames.splice(0)) callback()
        await new Promise((resolve) => setTimeout(resolve, 0))
      }
      return { tracker, frames, timers, sent, send, frame, clock }
    }

    it('measures once a frame however often it is asked, and sends only changes', async () => {
      const strip = [[0, 0, 800, 8]]
      const { tracker, frames, sent, frame } = setUp([strip, strip, [[0, 0, 800, 8], [20, 60, 100, 40]], strip])
      for (let i = 0; i < 50; i++) tracker.schedule()
      expect(frames).toHaveLength(1)
      await frame()
      expect(sent).toEqual([strip])
      tracker.schedule()
      await frame()
      expect(sent).toHaveLength(1) // the same shape again: nothing sent
      tracker.schedule()
      await frame()
      tracker.schedule()
      await frame()
      expect(sent).toEqual([strip, [[0, 0, 800, 8], [20, 60, 100, 40]], strip])
      await frame()
      expect(sent).toHaveLength(3) // no request, no frame, no measurement
    })

    it('sends a shape again after a failed send', async () => {
      const strip = [[0, 0, 800, 8]]
      const { tracker, send, frame } = setUp([strip, strip])
      vi.spyOn(console, 'error').mockImplementation(() => {})
      send.mockRejectedValueOnce(new Error('window not found'))
      tracker.schedule()
      await frame()
      tracker.schedule()
      await frame()
      expect(send.mock.calls).toEqual([[strip], [strip]])
      vi.restoreAllMocks()
    })

    it('sends a moving shape at most every interval, and its last state always', async () => {
      const at = (y) => [[0, 0, 800, 8], [20, y, 100, 40]]
      const { tracker, frames, timers, sent, frame, clock } = setUp([at(100), at(90), at(80)], SHAPE_INTERVAL)
      tracker.schedule()
      await frame()
      expect(sent).toEqual([at(100)])
      // The next frames of a scroll, 16 ms apart: they wait for the interval to end.
      clock.now += 16
      tracker.schedule()
      tracker.schedule()
      expect(frames).toHaveLength(0)
      expect(timers).toHaveLength(1)
      expect(timers[0].at - (clock.now - 16)).toBe(SHAPE_INTERVAL)
      timers.shift().callback()
      await frame()
      expect(sent).toEqual([at(100), at(90)])
      // Long after: at once again.
      clock.now += 1000
      tracker.schedule()
      expect(frames).toHaveLength(1)
      await frame()
      expect(sent).toEqual([at(100), at(90), at(80)])
    })

    it('stops with the frame it asked for', () => {
      const cancel = vi.fn()
      const tracker = createShapeTracker({ measure: () => [], send: vi.fn(), nextFrame: () => 7, cancelFrame: cancel })
      tracker.schedule()
      tracker.stop()
      expect(cancel).toHaveBeenCalledWith(7)
    })
  })
})

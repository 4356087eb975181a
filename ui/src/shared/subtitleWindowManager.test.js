import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFakeInternals } from './native/testing/fakeInternals.js'
import { PREPARE_SHOW_TIMEOUT, SubtitleWindowManager } from './subtitleWindowManager.js'

const monitor = (scaleFactor) => ({
  name: 'primary',
  scaleFactor,
  size: { width: 3840, height: 2160 },
  position: { x: 0, y: 0 },
  workArea: { position: { x: 100, y: 40 }, size: { width: 3000, height: 2000 } },
})

describe('subtitle window manager', () => {
  let fake
  let manager
  let replyWith

  beforeEach(() => {
    fake = installFakeInternals({
      'plugin:window|show': () => null,
      'plugin:window|hide': () => null,
      'plugin:window|set_position': () => null,
      'plugin:window|outer_size': () => ({ width: 1600, height: 600 }),
      'plugin:window|scale_factor': () => 2,
      'plugin:window|primary_monitor': () => monitor(2),
    })
    manager = new SubtitleWindowManager()
    // The subtitle page's side of the handshake, answering with the id it is given (or another).
    replyWith = (transform) => {
      const unwrapped = window.__KESTRO_INTERNALS__.invoke
      window.__KESTRO_INTERNALS__.invoke = async (cmd, args, options) => {
        const result = await unwrapped(cmd, args, options)
        if (cmd === 'plugin:event|emit' && args.event === 'subtitle_prepare_show') {
          fake.emit('subtitle_prepared_show', { requestId: transform(args.payload.requestId) })
        }
        return result
      }
    }
  })
  afterEach(() => {
    vi.useRealTimers()
    fake.uninstall()
  })

  const commands = () => fake.calls.map((c) => (c.cmd === 'plugin:event|emit' ? c.args.event : c.cmd))

  it('shows after the reply, centred on the work area in logical pixels', async () => {
    replyWith((id) => id)
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const shown = manager.show()
    await vi.waitFor(() => expect(fake.callsOf('plugin:window|show')).toHaveLength(1))
    await shown
    expect(vi.getTimerCount()).toBe(0) // the reply ended the wait before the 200 ms
    expect(commands()).toEqual([
      'plugin:event|listen', 'subtitle_prepare_show', 'plugin:event|unlisten',
      'plugin:window|primary_monitor', 'plugin:window|outer_size', 'plugin:window|set_position', 'plugin:window|show',
    ])
    // Work area 1500 × 1000 at (50, 20) logical; window 800 × 300.
    expect(fake.callsOf('plugin:window|set_position')[0].args).toEqual({ label: 'subtitle', value: { Logical: { x: 400, y: 370 } } })
    expect(fake.callsOf('plugin:event|emit')[0].args.payload.requestId).toMatch(/^\d+-[0-9a-z]+$/)
  })

  it('ignores a reply for another request and shows after 200 ms', async () => {
    replyWith((id) => `${id}-other`)
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const shown = manager.show()
    await vi.advanceTimersByTimeAsync(1) // subscribed, sent, and the foreign reply delivered
    expect(fake.callsOf('plugin:event|emit')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(PREPARE_SHOW_TIMEOUT - 2)
    expect(fake.callsOf('plugin:window|show')).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    await shown
    expect(fake.callsOf('plugin:window|show')).toHaveLength(1)
    expect(fake.listenerCount('subtitle_prepared_show')).toBe(0)
  })

  it('still sends the request when the subscription comes into place after the wait', async () => {
    let subscribed
    const held = new Promise((resolve) => { subscribed = resolve })
    const unwrapped = window.__KESTRO_INTERNALS__.invoke
    window.__KESTRO_INTERNALS__.invoke = async (cmd, args, options) => {
      if (cmd === 'plugin:event|listen') await held
      return unwrapped(cmd, args, options)
    }
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const shown = manager.show()
    await vi.advanceTimersByTimeAsync(PREPARE_SHOW_TIMEOUT)
    await shown
    expect(fake.callsOf('plugin:window|show')).toHaveLength(1)
    subscribed()
    await vi.waitFor(() => expect(fake.callsOf('plugin:event|emit')).toHaveLength(1))
    expect(fake.callsOf('plugin:event|emit')[0].args.event).toBe('subtitle_prepare_show')
    await vi.waitFor(() => expect(fake.listenerCount('subtitle_prepared_show')).toBe(0))
  })

  it('never fails the show when the handshake cannot be sent', async () => {
    const unwrapped = window.__KESTRO_INTERNALS__.invoke
    window.__KESTRO_INTERNALS__.invoke = (cmd, args, options) =>
      cmd === 'plugin:event|emit' ? Promise.reject('emit refused') : unwrapped(cmd, args, options)
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    await manager.show()
    expect(error).toHaveBeenCalledWith('Failed to prepare subtitle window before show:', 'emit refused')
    expect(fake.callsOf('plugin:window|show')).toHaveLength(1)
    expect(fake.listenerCount('subtitle_prepared_show')).toBe(0)
    error.mockRestore()
  })

  it.each([
    ['the monitor scale', monitor(2), 2, { x: 400, y: 370 }],
    ['the window scale when the monitor gives none', monitor(0), 2, { x: 400, y: 370 }],
    ['a work area smaller than the window', { ...monitor(1), workArea: { position: { x: 10, y: 0 }, size: { width: 1000, height: 200 } } }, 1, { x: 10, y: 0 }],
  ])('centres with %s', async (_, screen, scale, position) => {
    fake.handle('plugin:window|primary_monitor', () => screen)
    fake.handle('plugin:window|scale_factor', () => scale)
    await manager.centerOnPrimaryMonitor()
    expect(fake.callsOf('plugin:window|set_position')[0].args.value).toEqual({ Logical: position })
    expect(manager.lastPosition).toEqual(position)
  })

  it('does not move the window without a primary monitor', async () => {
    fake.handle('plugin:window|primary_monitor', () => null)
    await manager.centerOnPrimaryMonitor()
    expect(fake.callsOf('plugin:window|set_position')).toHaveLength(0)
  })
})

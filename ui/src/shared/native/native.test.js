import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFakeInternals } from './testing/fakeInternals.js'

async function load() {
  vi.resetModules()
  return import('./index.js')
}

describe('native bridge', () => {
  let fake
  afterEach(() => fake?.uninstall())

  it('flags the page as outside the application when no bridge exists', async () => {
    const native = await load()
    expect(native.insideApp).toBe(false)
    await expect(native.invoke('greet', { name: 'x' })).rejects.toThrow(TypeError)
  })

  describe('inside the application', () => {
    let native
    beforeEach(async () => {
      fake = installFakeInternals({ greet: ({ name }) => `Hello, ${name}!` })
      native = await load()
    })

    it('passes results through and rejects with the plain error text', async () => {
      expect(native.insideApp).toBe(true)
      expect(await native.invoke('greet', { name: 'Ana' })).toBe('Hello, Ana!')
      await expect(native.invoke('nope')).rejects.toBe('Command nope not found')
    })

    it('delivers events until the subscription ends', async () => {
      const seen = []
      const unlisten = await native.listen('login_success', (event) => seen.push(event.payload))
      await native.emit('login_success', { n: 1 })
      await vi.waitFor(() => expect(seen).toEqual([{ n: 1 }]))
      await unlisten()
      await unlisten()
      expect(fake.callsOf('plugin:event|unlisten')).toHaveLength(1)
      await native.emit('login_success', { n: 2 })
      await new Promise((resolve) => setTimeout(resolve, 5))
      expect(seen).toEqual([{ n: 1 }])
      expect(fake.listenerCount('login_success')).toBe(0)
    })

    it('refuses event names the shell would refuse', async () => {
      await expect(native.emit('bad name', null)).rejects.toThrow(/alphanumeric/)
      expect(fake.calls).toHaveLength(0)
    })

    it('addresses windows by label, or the own window without one', async () => {
      fake.handle('plugin:window|set_position', () => null)
      fake.handle('plugin:window|outer_size', () => ({ width: 1600, height: 600 }))
      const subtitle = native.AppWindow.getByLabel('subtitle')
      await subtitle.setPosition(new native.LogicalPosition(10, 20))
      const size = await native.AppWindow.getCurrent().outerSize()
      expect(fake.calls).toEqual([
        { cmd: 'plugin:window|set_position', args: { label: 'subtitle', value: { Logical: { x: 10, y: 20 } } }, options: undefined },
        { cmd: 'plugin:window|outer_size', args: {}, options: undefined },
      ])
      expect(size.toLogical(2)).toMatchObject({ width: 800, height: 300 })
    })

    it('reports focus changes of the own window', async () => {
      const states = []
      const off = await native.AppWindow.getCurrent().onFocusChanged(({ payload }) => states.push(payload))
      fake.emit('kestro://blur', null)
      fake.emit('kestro://focus', null)
      await vi.waitFor(() => expect(states).toEqual([false, true]))
      await off()
      expect(fake.listenerCount('kestro://focus') + fake.listenerCount('kestro://blur')).toBe(0)
    })
  })
})

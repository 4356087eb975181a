import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { installFakeInternals } from '../../shared/native/testing/fakeInternals.js'
import { useBluetoothStore } from './bluetooth.js'

const linked = { id: 'dev-1', name: 'Veskan-01', address: 'C0:FF:EE:00:00:01', rssi: 0, connected: true, battery: 87 }

describe('bluetooth store at start', () => {
  let fake
  afterEach(() => fake?.uninstall())

  function start(reply) {
    fake = installFakeInternals({ get_connected_device: reply })
    setActivePinia(createPinia())
    return useBluetoothStore()
  }

  it('takes up the device the native side is still linked to', async () => {
    const store = start(() => linked)
    await flushPromises()
    expect(store.isConnected).toBe(true)
    expect(store.currentDevice).toEqual(linked)
    expect(store.devices).toEqual([linked])
  })

  it('knows no device when the native side holds none', async () => {
    const store = start(() => null)
    await flushPromises()
    expect(store.isConnected).toBe(false)
    expect(store.currentDevice).toBe(null)
    expect(store.devices).toEqual([])
  })

  it('lets what the pages learned meanwhile stand', async () => {
    let answer
    const store = start(() => new Promise((resolve) => { answer = resolve }))
    store.disconnect()
    answer(linked)
    await flushPromises()
    expect(store.isConnected).toBe(false)
    expect(store.devices).toEqual([])
  })

  it('stays empty outside the application', async () => {
    setActivePinia(createPinia())
    const store = useBluetoothStore()
    await flushPromises()
    expect(store.isConnected).toBe(false)
  })
})

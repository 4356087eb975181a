import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { installFakeInternals } from '../../../shared/native/testing/fakeInternals.js'
import { i18n } from '../../../shared/i18n/index.js'
import { useBluetoothStore } from '../../stores/bluetooth.js'
import BluetoothMain from './BluetoothMain.vue'
import { connectErrorMessage, deviceErrorMessage, pasteFailureNotice } from './deviceMessages.js'

const en = (key) => i18n.global.t(key, {}, { locale: 'en-US' })

describe('device error messages', () => {
  it.each([
    ['bluetooth_not_ready', 'Please enable Bluetooth and try again'],
    ['BLUETOOTH_NOT_READY', 'Please enable Bluetooth and try again'],
    ['No Bluetooth radio found', 'Please check if Bluetooth is enabled'],
    [new Error('bluetooth adapter busy'), 'Please check if Bluetooth is enabled'],
    ['Find BLE devices failed: Error { code: HRESULT(0x80004005) }', 'Find BLE devices failed: Error { code: HRESULT(0x80004005) }'],
  ])('scan failure %j → %j', (failure, message) => {
    expect(deviceErrorMessage(failure, en)).toBe(message)
  })

  it.each([
    ['System BLE connection failed: GATT services unavailable', 'Please wake up the device and try again'],
    ['pairing_not_supported', 'Device does not support pairing. Please remove it from system Bluetooth settings first and try again.'],
    ['system_pairing_failed:AuthenticationFailure', 'System pairing failed. Please ensure the device is powered on and nearby.'],
    ['bluetooth_not_ready', 'Please enable Bluetooth and try again'],
    ['Device not found', 'Device not found'],
  ])('connect failure %j → %j', (failure, message) => {
    expect(connectErrorMessage(failure, en)).toBe(message)
  })

  it.each([
    ['Send Ctrl+V failed: sent 0/4', 'The text is on the clipboard: press Ctrl+V to paste it.'],
    ['Paste not delivered: Asking for remote control: the user declined remote control of the keyboard',
      'The text is on the clipboard: press Ctrl+V to paste it.'],
    ['Paste not delivered: no RemoteDesktop portal on this desktop: not found', 'The text is on the clipboard: press Ctrl+V to paste it.'],
    // The text never reached the clipboard: Ctrl+V would paste something else.
    ['Open clipboard failed: no X display is open', null],
    ['Set clipboard text failed: Wayland clipboard: the compositor cannot be reached', null],
    ['Text is empty', null],
  ])('paste failure %j → %j', (failure, notice) => {
    expect(pasteFailureNotice(failure, en)).toBe(notice)
  })
})

const device = (id, address, extra = {}) => ({ id, name: `Veskan-${id}`, address, rssi: -60, connected: false, battery: 80, ...extra })

describe('BluetoothMain', () => {
  let fake
  let store
  let wrapper
  let scanReply
  let log

  beforeEach(() => {
    setActivePinia(createPinia())
    store = useBluetoothStore()
    log = []
    scanReply = [device('A', 'AA:AA:AA:AA:AA:AA'), device('B', 'BB:BB:BB:BB:BB:BB')]
    fake = installFakeInternals()
    const record = (cmd, answer) => fake.handle(cmd, (args) => {
      log.push(cmd)
      return typeof answer === 'function' ? answer(args) : answer
    })
    record('scan_devices', () => scanReply)
    record('connect_device', ({ device_id }) => scanReply.find((d) => d.id === device_id))
    record('start_button_listener', null)
    record('stop_button_listener', null)
    record('disconnect_device', null)
    i18n.global.locale.value = 'en-US'
    vi.spyOn(console, 'log').mockImplementation(() => {})
    vi.spyOn(console, 'error').mockImplementation(() => {})
  })
  afterEach(() => {
    wrapper?.unmount()
    wrapper = null
    fake.uninstall()
    vi.restoreAllMocks()
    document.body.innerHTML = ''
    i18n.global.locale.value = 'zh-CN'
  })

  async function open() {
    wrapper = mount(BluetoothMain, { global: { plugins: [i18n] }, attachTo: document.body })
    await flushPromises()
    await vi.waitFor(() => expect(wrapper.vm.view).not.toBe('searching'))
    return wrapper
  }

  const dialogText = () => document.querySelector('.bt-dialog')?.textContent ?? ''

  async function connectFirst() {
    await open()
    await wrapper.findAll('.device-item')[0].trigger('click')
    await wrapper.find('.action').trigger('click')
    await flushPromises()
    expect(wrapper.vm.connectState).toBe('connected')
  }

  it('lists a scan and connects the selected device', async () => {
    await connectFirst()
    expect(log).toEqual(['scan_devices', 'connect_device', 'start_button_listener'])
    expect(store.isConnected).toBe(true)
    expect(store.devices.map((d) => d.connected)).toEqual([true, false])
    expect(wrapper.find('.action').text()).toBe('Disconnect')
    expect(wrapper.find('.check').exists()).toBe(true)
  })

  it('shows the fail view and its dialog when nothing is found', async () => {
    scanReply = []
    await open()
    expect(wrapper.vm.view).toBe('fail')
    expect(dialogText()).toContain('No device found')
  })

  it('shows the mapped message in a dialog when connecting fails', async () => {
    fake.handle('connect_device', () => { throw 'System BLE connection failed: GATT services unavailable' })
    await open()
    await wrapper.findAll('.device-item')[1].trigger('click')
    await wrapper.find('.action').trigger('click')
    await flushPromises()
    expect(wrapper.vm.connectState).toBe('none')
    expect(dialogText()).toContain('Please wake up the device and try again')
  })

  it('stops the button listener before disconnecting', async () => {
    await connectFirst()
    log.length = 0
    await wrapper.find('.action').trigger('click')
    await flushPromises()
    expect(log).toEqual(['stop_button_listener', 'disconnect_device'])
    expect(store.isConnected).toBe(false)
    expect(store.currentDevice).toBeNull()
  })

  it('pastes the test sentence on release only, and not while a paste runs', async () => {
    let finishPaste
    fake.handle('paste_text_to_focused_input', () => new Promise((resolve) => { finishPaste = resolve }))
    await connectFirst()
    fake.emit('bluetooth://button-event', { device_id: 'A', button_value: 1 })
    fake.emit('bluetooth://button-event', { device_id: 'A', button_value: 2 })
    await vi.waitFor(() => expect(fake.callsOf('paste_text_to_focused_input')).toHaveLength(1))
    fake.emit('bluetooth://button-event', { device_id: 'other', button_value: 2 })
    await new Promise((resolve) => setTimeout(resolve, 5))
    expect(fake.callsOf('paste_text_to_focused_input')).toHaveLength(1)
    finishPaste(null)
    await flushPromises()
    fake.emit('bluetooth://button-event', { device_id: 'A', button_value: 2 })
    await vi.waitFor(() => expect(fake.callsOf('paste_text_to_focused_input')).toHaveLength(2))
    expect(fake.callsOf('paste_text_to_focused_input')[0].args).toEqual({ text: 'Veskan bluetooth button paste test.' })
    expect(console.log).toHaveBeenCalledWith('Demo text pasted to focused input')
  })

  it('tells the user in the page language to paste with Ctrl+V when the keys went nowhere', async () => {
    const toasts = []
    window.showToast = (message) => toasts.push(message)
    fake.handle('paste_text_to_focused_input', () => { throw 'Paste not delivered: the desktop refused the keys: gone' })
    i18n.global.locale.value = 'de-DE'
    await connectFirst()
    fake.emit('bluetooth://button-event', { device_id: 'A', button_value: 2 })
    await vi.waitFor(() => expect(toasts).toEqual(['Der Text liegt in der Zwischenablage: Mit Strg+V fügen Sie ihn ein.']))
    expect(wrapper.vm.pasting).toBe(false)
    delete window.showToast
  })

  it('pastes nothing once the page is closed', async () => {
    await connectFirst()
    wrapper.unmount()
    wrapper = null
    await flushPromises()
    expect(fake.listenerCount('bluetooth://button-event')).toBe(0)
  })

  it('turns a loss with Bluetooth off into the lost dialog and then the fail view', async () => {
    await connectFirst()
    fake.emit('bluetooth://connection-lost', { reason: 'bluetooth_off', device_id: 'A', name: '', address: '' })
    await vi.waitFor(() => expect(dialogText()).toContain('System Bluetooth is turned off'))
    expect(document.querySelector('.bt-dialog-title').textContent).toBe('Bluetooth Disconnected')
    // A click beside the lost dialog does not close it.
    document.querySelector('.dialog-overlay').click()
    await flushPromises()
    expect(document.querySelector('.lost-dialog')).not.toBeNull()
    document.querySelector('.lost-dialog .bt-dialog-confirm').click()
    await flushPromises()
    expect(wrapper.vm.view).toBe('fail')
    await vi.waitFor(() => expect(document.querySelector('.fail-dialog')?.textContent).toContain('System Bluetooth is turned off'))
    expect(store.isConnected).toBe(false)
  })

  it('keeps the list after confirming a plain disconnect, and opens no dialog when nothing was connected', async () => {
    await connectFirst()
    fake.emit('bluetooth://connection-lost', { reason: 'device_disconnected' })
    await vi.waitFor(() => expect(dialogText()).toContain('Device disconnected. Please reconnect.'))
    document.querySelector('.lost-dialog .bt-dialog-confirm').click()
    await flushPromises()
    expect(wrapper.vm.view).toBe('success')

    fake.emit('bluetooth://connection-lost', { reason: 'device_disconnected' })
    await new Promise((resolve) => setTimeout(resolve, 5))
    await flushPromises()
    expect(document.querySelector('.lost-dialog')).toBeNull()
  })

  it('keeps the stored id of a device that a scan reports connected under another id', async () => {
    store.setConnected(true, device('stored-id', 'BB:BB:BB:BB:BB:BB', { battery: 55 }))
    scanReply = [device('A', 'AA:AA:AA:AA:AA:AA'), device('addr:BBBBBBBBBBBB', 'BB:BB:BB:BB:BB:BB', { connected: true, battery: null })]
    await open()
    expect(store.currentDevice).toMatchObject({ id: 'stored-id', battery: 55 })
    expect(store.devices[1]).toMatchObject({ id: 'stored-id', connected: true })
    expect(wrapper.vm.selectedIndex).toBe(1)
    expect(wrapper.vm.confirmedIndex).toBe(1)
    expect(fake.callsOf('start_button_listener')[0].args).toEqual({ device_id: 'stored-id' })
  })

  it('shows the stored list without scanning when opened again while connected', async () => {
    await connectFirst()
    wrapper.unmount()
    log.length = 0
    await open()
    expect(log).toEqual(['start_button_listener'])
    expect(wrapper.vm.view).toBe('success')
    expect(wrapper.vm.confirmedIndex).toBe(0)
  })
})

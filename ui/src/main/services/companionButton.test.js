import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { installFakeInternals } from '../../shared/native/testing/fakeInternals.js'
import { listen } from '../../shared/native/index.js'
import BluetoothMain from '../components/bluetooth/BluetoothMain.vue'
import { i18n } from '../../shared/i18n/index.js'
import { useAudioStore } from '../stores/audio.js'
import { useBluetoothStore } from '../stores/bluetooth.js'
import { createTranslationController } from './translationController.js'
import { LONG_PRESS_MS, createCompanionButton } from './companionButton.js'

const PRESSED = 1
const RELEASED = 2

// A channel that connects nowhere; what it "hears" reaches the controller as a result of the real
// channel does, through its relay.
function fakeChannel(name) {
  const idle = ['joinMeeting', 'stopMeeting', 'rebuildMeeting', 'reconnectSocket', 'sendAudio', 'addCallBack', 'addErrorCallBack']
  return {
    ...Object.fromEntries(idle.map((method) => [method, () => () => {}])),
    channel: name,
    relay: null,
    hear(recordKey, translatedText, isFinish) {
      this.relay({ channelRef: name, message: { recordKey, message: `said ${recordKey}`, translatedText, isFinish } })
    },
  }
}

describe('companion button', () => {
  let fake
  let clock
  let toast
  let controller
  let bluetooth
  let button
  let mic
  let system
  let pasted
  let pasteGate

  beforeEach(async () => {
    setActivePinia(createPinia())
    i18n.global.locale.value = 'en-US'
    vi.spyOn(console, 'error').mockImplementation(() => {})
    clock = 1000
    pasted = []
    pasteGate = null
    fake = installFakeInternals({
      start_audio_capture: () => null,
      stop_audio_capture: () => null,
      start_button_listener: () => null,
      get_connected_device: () => null,
      paste_text_to_focused_input: async ({ text }) => {
        pasted.push(text)
        if (pasteGate) await pasteGate.promise
        return null
      },
    })
    toast = vi.fn()
    mic = fakeChannel('mic')
    system = fakeChannel('system')
    controller = createTranslationController({
      audio: useAudioStore(),
      micChannel: mic,
      systemChannel: system,
      toast,
      announceLanguagePair: async () => {},
      subtitleWindow: { show: async () => {}, hide: async () => {} },
      storage: null,
      audioStallMs: Infinity,
    })
    for (const channel of [mic, system]) channel.relay = controller.relay
    bluetooth = useBluetoothStore()
    button = createCompanionButton({ controller, bluetooth, toast, now: () => clock })
    await controller.startAll()
    await flushPromises()
  })

  async function press(heldMs) {
    button.onButtonEvent({ device_id: 'dev', button_value: PRESSED })
    clock += heldMs
    button.onButtonEvent({ device_id: 'dev', button_value: RELEASED })
    await flushPromises()
  }

  function holdPastes() {
    let release
    const promise = new Promise((resolve) => { release = resolve })
    pasteGate = { promise, release }
  }

  const playStates = () =>
    fake.callsOf('plugin:event|emit').filter((c) => c.args.event === 'subtitle_play_state_sync').map((c) => c.args.payload.playing)

  it.each([
    ['a tap', 80, 'paste'],
    ['just under the long press', LONG_PRESS_MS - 1, 'paste'],
    ['exactly the long press', LONG_PRESS_MS, 'pause'],
    ['a long hold', 3000, 'pause'],
  ])('%s (%i ms) → %s', async (_, heldMs, outcome) => {
    mic.hear('r1', 'Good morning', true)
    await press(heldMs)
    expect(pasted).toEqual(outcome === 'paste' ? ['Good morning'] : [])
    expect(controller.paused).toBe(outcome === 'pause')
  })

  it("pastes the translation of the user's latest finished utterance, not one under way or the other party's", async () => {
    mic.hear('r1', 'first', true)
    mic.hear('r2', 'second', true)
    mic.hear('r3', 'still speak', false)
    system.hear('s1', 'theirs', true)
    await press(100)
    expect(pasted).toEqual(['second'])
    expect(toast).not.toHaveBeenCalled()
  })

  it('says there is nothing to paste while no utterance of the user has ended', async () => {
    system.hear('s1', 'theirs', true)
    mic.hear('r1', 'half a sentence', false)
    await press(100)
    expect(pasted).toEqual([])
    expect(toast).toHaveBeenCalledWith('Nothing to paste yet')
  })

  it('drops every press that comes while a paste is under way, long ones too', async () => {
    mic.hear('r1', 'one', true)
    holdPastes()
    await press(100)
    await press(100)
    await press(2000)
    // A press made during the paste whose release comes after it is dropped as well.
    button.onButtonEvent({ device_id: 'dev', button_value: PRESSED })
    pasteGate.release()
    await flushPromises()
    button.onButtonEvent({ device_id: 'dev', button_value: RELEASED })
    await flushPromises()
    expect(pasted).toEqual(['one'])
    expect(controller.paused).toBe(false)

    pasteGate = null
    await press(100)
    expect(pasted).toEqual(['one', 'one'])
  })

  it.each([
    ['XTest refused the keys', 'Send Ctrl+V failed: sent 0/4', ['The text is on the clipboard: press Ctrl+V to paste it.']],
    ['the portal was declined', 'Paste not delivered: the user declined remote control of the keyboard', ['The text is on the clipboard: press Ctrl+V to paste it.']],
    ['the clipboard could not be taken', 'Clipboard unavailable', []],
  ])('after a paste that failed (%s) says whether the text waits on the clipboard, and takes presses again', async (_, failure, notices) => {
    mic.hear('r1', 'one', true)
    fake.handle('paste_text_to_focused_input', ({ text }) => {
      pasted.push(text)
      throw failure
    })
    await press(100)
    await press(100)
    expect(pasted).toEqual(['one', 'one'])
    expect(toast.mock.calls.map(([text]) => text)).toEqual([...notices, ...notices])
  })

  it('pauses and resumes as the subtitle window does, telling both windows', async () => {
    mic.hear('r1', 'kept', true)
    await press(LONG_PRESS_MS + 100)
    expect([controller.translating, controller.paused]).toEqual([true, true])
    expect(useAudioStore().micCapturing).toBe(false)
    expect(playStates()).toEqual([true, false])

    // Paused, what was said before the pause can still be pasted.
    await press(100)
    expect(pasted).toEqual(['kept'])

    await press(LONG_PRESS_MS + 100)
    expect([controller.translating, controller.paused]).toEqual([true, false])
    expect(useAudioStore().micCapturing).toBe(true)
    expect(playStates()).toEqual([true, false, true])
  })

  it.each([
    ['the device page is open', async () => bluetooth.setDevicePageOpen(true)],
    ['translation is off', async () => controller.stopAll()],
  ])('does nothing while %s', async (_, arrange) => {
    mic.hear('r1', 'one', true)
    await arrange()
    await press(100)
    await press(LONG_PRESS_MS)
    expect(pasted).toEqual([])
    expect(toast).not.toHaveBeenCalled()
    expect(controller.paused).toBe(false)
  })

  it('ignores a release whose press it did not see, and other button values', async () => {
    mic.hear('r1', 'one', true)
    bluetooth.setDevicePageOpen(true)
    button.onButtonEvent({ device_id: 'dev', button_value: PRESSED })
    bluetooth.setDevicePageOpen(false)
    button.onButtonEvent({ device_id: 'dev', button_value: RELEASED })
    button.onButtonEvent({ device_id: 'dev', button_value: 0 })
    button.onButtonEvent({ device_id: 'dev', button_value: 255 })
    await flushPromises()
    expect(pasted).toEqual([])
  })

  it('starts the button listener for a connected device once the device page is not open', async () => {
    const started = () => fake.callsOf('start_button_listener').map((c) => c.args.device_id)
    const stop = button.keepListening()
    await flushPromises()
    expect(started()).toEqual([])

    bluetooth.setDevicePageOpen(true)
    bluetooth.setConnected(true, { id: 'dev-1', address: 'AA' })
    await flushPromises()
    // The device page runs the listener itself while it is open.
    expect(started()).toEqual([])

    bluetooth.setDevicePageOpen(false)
    await flushPromises()
    expect(started()).toEqual(['dev-1'])

    // A device taken up from the native side after a loss and a new connection.
    bluetooth.disconnect()
    await flushPromises()
    bluetooth.setConnected(true, { id: 'dev-2', address: 'BB' })
    await flushPromises()
    expect(started()).toEqual(['dev-1', 'dev-2'])
    stop()
  })

  it('starts the listener for the link that a page starting afresh takes up from the native side', async () => {
    setActivePinia(createPinia())
    fake.handle('get_connected_device', () => ({ id: 'native-1', address: 'CC', connected: true }))
    const stop = createCompanionButton({ controller, bluetooth: useBluetoothStore(), toast }).keepListening()
    await vi.waitFor(() => expect(fake.callsOf('start_button_listener').map((c) => c.args)).toEqual([{ device_id: 'native-1' }]))
    stop()
  })

  it('leaves the button to the device page while it is open, and takes it back when it closes', async () => {
    mic.hear('r1', 'one', true)
    fake.handle('scan_devices', () => [])
    const off = await listen('bluetooth://button-event', ({ payload }) => button.onButtonEvent(payload))
    const page = mount(BluetoothMain, { global: { plugins: [i18n] } })
    await flushPromises()
    const tap = async () => {
      fake.emit('bluetooth://button-event', { device_id: 'dev', button_value: PRESSED })
      fake.emit('bluetooth://button-event', { device_id: 'dev', button_value: RELEASED })
      await new Promise((resolve) => setTimeout(resolve, 0))
      await flushPromises()
    }
    await tap()
    expect(pasted).toEqual(['Veskan bluetooth button paste test.'])

    page.unmount()
    await tap()
    expect(pasted).toEqual(['Veskan bluetooth button paste test.', 'one'])
    await off()
  })
})

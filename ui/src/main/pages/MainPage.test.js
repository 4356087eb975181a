import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { installFakeInternals } from '../../shared/native/testing/fakeInternals.js'
import { i18n } from '../../shared/i18n/index.js'
import { useUserInfoStore } from '../stores/userInfo.js'
import { useAudioStore } from '../stores/audio.js'
import { useBluetoothStore } from '../stores/bluetooth.js'

// What the service says when asked for the profile: its verdict on the session, and the profile
// while the session is valid.
const profile = vi.hoisted(() => ({ verdict: 'valid', reply: { nickname: 'Ana' }, calls: 0 }))

vi.mock('../services/api.js', async (importOriginal) => ({
  ...(await importOriginal()),
  checkProfile: async () => {
    profile.calls++
    return profile.verdict === 'valid' ? { verdict: 'valid', profile: profile.reply } : { verdict: profile.verdict }
  },
}))

// The page's channels stand idle: these tests are about the page, not the service. `report`
// plays a channel's error report.
vi.mock('../services/translateChannel.js', async (importOriginal) => {
  const original = await importOriginal()
  class IdleChannel {
    constructor(channel) {
      this.channel = channel
      this.errorCallbacks = []
    }
    joinMeeting() {}
    stopMeeting() {}
    rebuildMeeting() {}
    reconnectSocket() {}
    sendAudio() {}
    addCallBack() {}
    addErrorCallBack(fn, kind) { this.errorCallbacks.push([kind, fn]) }
    report(kind) { for (const [k, fn] of this.errorCallbacks) if (k === kind) fn() }
  }
  return { ...original, TranslateChannel: IdleChannel }
})

const { default: MainPage } = await import('./MainPage.vue')
const { SocketError } = await import('../services/translateChannel.js')

describe('MainPage', () => {
  let fake
  let wrapper
  let user
  let audio
  let bluetooth
  let toasts

  beforeEach(() => {
    localStorage.clear()
    sessionStorage.clear()
    localStorage.setItem('languageStorage', JSON.stringify({ source: [], target: [] }))
    setActivePinia(createPinia())
    user = useUserInfoStore()
    audio = useAudioStore()
    bluetooth = useBluetoothStore()
    profile.verdict = 'valid'
    profile.reply = { nickname: 'Ana' }
    profile.calls = 0
    fake = installFakeInternals({
      scan_devices: () => [],
      start_audio_capture: () => 'ok',
      stop_audio_capture: () => 'ok',
      'plugin:window|primary_monitor': () => null,
      'plugin:window|show': () => null,
      'plugin:window|hide': () => null,
      'plugin:window|set_position': () => null,
    })
    // The subtitle page's side of the prepare-show handshake: a show ends at once rather than
    // after the wait, so that no show of one test runs on into the next.
    const unwrapped = window.__KESTRO_INTERNALS__.invoke
    window.__KESTRO_INTERNALS__.invoke = async (cmd, args, options) => {
      const result = await unwrapped(cmd, args, options)
      if (cmd === 'plugin:event|emit' && args.event === 'subtitle_prepare_show') {
        fake.emit('subtitle_prepared_show', { requestId: args.payload.requestId })
      }
      return result
    }
    toasts = []
    window.showToast = (message) => toasts.push(message)
    i18n.global.locale.value = 'en-US'
    vi.spyOn(console, 'log').mockImplementation(() => {})
    vi.spyOn(console, 'error').mockImplementation(() => {})
  })
  afterEach(() => {
    wrapper?.unmount()
    fake.uninstall()
    vi.useRealTimers()
    vi.restoreAllMocks()
    delete window.showToast
    document.body.innerHTML = ''
    i18n.global.locale.value = 'zh-CN'
  })

  async function open() {
    wrapper = mount(MainPage, { global: { plugins: [i18n] }, attachTo: document.body })
    await flushPromises()
    await vi.waitFor(() => expect(fake.listenerCount('subtitle_play_toggle')).toBe(1))
    return wrapper
  }

  function signIn() {
    user.auth = { token: 'token' }
  }

  function connectDevice() {
    bluetooth.setDevices([{ id: 'A', name: 'Veskan-A', address: 'AA', rssi: -50, connected: true, battery: 77 }])
    bluetooth.setConnected(true, bluetooth.devices[0])
  }

  const click = async (selector) => {
    wrapper.find(selector).element.click()
    await flushPromises()
  }

  // Signed in, a device connected and a system audio device listed: the start can go ahead.
  async function ready() {
    signIn()
    connectDevice()
    audio.systemDevices = [{ id: 'system_0', name: 'Speakers' }]
    await open()
  }

  async function translating() {
    await ready()
    await click('.start-button')
    await vi.waitFor(() => expect(wrapper.vm.controller.subtitleShown).toBe(true))
  }

  it('tells a user signed out by a locked keyring why, once', async () => {
    user.keyringLocked = true
    await open()
    expect(toasts).toEqual(['The keyring is locked, so you are signed out for now. Sign in again, or unlock the keyring and restart the app.'])
    expect(user.keyringLocked).toBe(false)
  })

  it('asks a signed-out user to sign in, then opens the device page with the connect-first toast', async () => {
    await open()
    await click('.language-card .source')
    expect(user.showLoginDialog).toBe(true)
    expect(document.querySelector('.language-dialog')).toBeNull()
    expect(wrapper.vm.showDevicePage).toBe(false)

    signIn()
    await flushPromises()
    expect(wrapper.vm.showDevicePage).toBe(true)
    expect(toasts).toEqual(['Please connect the Bluetooth device first'])
  })

  it('sends a signed-in user without a device to the device page, toasting at most once in 1500 ms', async () => {
    vi.useFakeTimers({ toFake: ['performance'] })
    signIn()
    await open()
    for (const selector of ['.language-card', '.mic-card', '.start-button']) {
      wrapper.vm.showDevicePage = false
      await flushPromises()
      await click(selector)
      expect(wrapper.vm.showDevicePage).toBe(true)
    }
    expect(toasts).toEqual(['Please connect the Bluetooth device first'])
    wrapper.vm.showDevicePage = false
    await flushPromises()
    vi.advanceTimersByTime(1499)
    await click('.mic-card')
    expect(toasts).toHaveLength(1)
    wrapper.vm.showDevicePage = false
    await flushPromises()
    vi.advanceTimersByTime(1)
    await click('.mic-card')
    expect(toasts).toHaveLength(2)
  })

  it('checks the profile before opening the device page from the device card', async () => {
    signIn()
    connectDevice()
    await open()
    expect(wrapper.find('.device-name').text()).toBe('Veskan-A')
    expect(wrapper.find('.battery').text()).toBe('77%')
    await click('.language-card')
    expect(profile.calls).toBe(0) // a click on the language card goes straight to the card
    await click('.device-card')
    expect(profile.calls).toBe(1)
    expect(wrapper.vm.showDevicePage).toBe(true)
  })

  it('clears a session the service no longer knows and opens the sign-in', async () => {
    signIn()
    profile.verdict = 'refused'
    await open()
    await click('.device-card')
    expect(user.isLogin).toBe(false)
    expect(user.showLoginDialog).toBe(true)
    expect(wrapper.vm.showDevicePage).toBe(false)
  })

  it('keeps the session when the service cannot say whether it holds, and goes no further', async () => {
    signIn()
    localStorage.setItem('authToken', '{"token":"protected"}')
    connectDevice()
    audio.systemDevices = [{ id: 'system_0', name: 'Speakers' }]
    profile.verdict = 'unknown'
    await open()
    await click('.device-card')
    await click('.start-button')
    expect(profile.calls).toBe(2)
    expect([user.isLogin, user.showLoginDialog, wrapper.vm.showDevicePage]).toEqual([true, false, false])
    expect(localStorage.getItem('authToken')).toBe('{"token":"protected"}')
    expect(fake.callsOf('start_audio_capture')).toHaveLength(0)

    profile.verdict = 'valid'
    await click('.start-button')
    await vi.waitFor(() => expect(wrapper.vm.controller.subtitleShown).toBe(true))
  })

  it('draws the start button disabled without a system audio device and starts nothing', async () => {
    signIn()
    connectDevice()
    await open()
    expect(wrapper.find('.start-button').classes()).toContain('disabled')
    await click('.start-button')
    expect(toasts).toEqual(['No system audio device found'])
    expect(fake.callsOf('start_audio_capture')).toHaveLength(0)
  })

  it('starts translation and shows the running label', async () => {
    await ready()
    await click('.start-button')
    await vi.waitFor(() => expect(fake.callsOf('plugin:window|show')).toHaveLength(1))
    expect(fake.callsOf('start_audio_capture').map((c) => c.args.channel)).toEqual(['mic', 'system'])
    expect(wrapper.find('.running-box').text()).toBe('Translating...')
    expect(wrapper.vm.controller.subtitleShown).toBe(true)
    expect(wrapper.vm.controller.busy).toBe(false)
  })

  it.each([
    ['bluetooth_off', 'System Bluetooth is turned off'],
    ['device_disconnected', 'Device disconnected. Please reconnect.'],
  ])('a connection loss with %s while translating hides, stops and names the reason', async (reason, text) => {
    fake.handle('scan_devices', () => [{ id: 'A', name: 'Veskan-A', address: 'AA', rssi: -50, connected: false, battery: null }])
    await translating()
    fake.emit('bluetooth://connection-lost', { reason, device_id: 'A', name: 'Veskan-A', address: 'AA' })
    await vi.waitFor(() => expect(toasts).toContain(text))
    await vi.waitFor(() => expect(fake.callsOf('stop_audio_capture')).toHaveLength(2))
    expect(fake.callsOf('plugin:window|hide')).toHaveLength(1)
    expect(bluetooth.isConnected).toBe(false)
    expect(bluetooth.devices[0].connected).toBe(false)
    expect(wrapper.vm.showDevicePage).toBe(true)
    expect(wrapper.vm.controller.translating).toBe(false)
  })

  it('stops and hides when the user signs out while translating', async () => {
    await translating()
    user.clearUserInfo()
    await vi.waitFor(() => expect(wrapper.vm.controller.translating).toBe(false))
    expect(fake.callsOf('plugin:window|hide')).toHaveLength(1)
    expect(fake.callsOf('stop_audio_capture')).toHaveLength(2)
  })

  it('offers the start again, with the reason, when the subtitle window cannot be shown', async () => {
    fake.handle('plugin:window|show', () => { throw 'no such window' })
    await ready()
    await click('.start-button')
    await vi.waitFor(() => expect(wrapper.find('.start-button').exists()).toBe(true))
    expect(toasts).toEqual(['The subtitle window could not be shown. Translation stopped.'])
    expect(wrapper.find('.running-box').exists()).toBe(false)
    expect(fake.callsOf('stop_audio_capture').map((c) => c.args.channel)).toEqual(['mic', 'system'])
  })

  // Both channels are turned down by the service; the page asks it about the session once.
  it.each([
    ['refuses the session', 'refused', false, 'The service no longer accepts your sign-in. Translation stopped, please sign in again.'],
    ['still takes the session', 'valid', true, 'The translation service turned the connection down. Translation stopped, please start it again.'],
    ['cannot say', 'unknown', true, 'The translation service turned the connection down. Translation stopped, please start it again.'],
  ])('stops once on refused connections, and signs out only when the service %s', async (_, verdict, kept, told) => {
    await translating()
    localStorage.setItem('authToken', '{"token":"protected"}')
    const checksBefore = profile.calls
    profile.verdict = verdict
    const { micChannel, systemChannel } = wrapper.vm.controller
    micChannel.report(SocketError.SESSION_REFUSED)
    systemChannel.report(SocketError.SESSION_REFUSED)
    await vi.waitFor(() => expect(toasts).toEqual([told]))
    await vi.waitFor(() => expect([audio.micCapturing, audio.systemCapturing]).toEqual([false, false]))
    await flushPromises()
    expect(profile.calls - checksBefore).toBe(1)
    expect(user.isLogin).toBe(kept)
    expect(user.showLoginDialog).toBe(!kept)
    expect(localStorage.getItem('authToken') !== null).toBe(kept)
    expect(fake.callsOf('plugin:window|hide')).toHaveLength(kept ? 0 : 1)
    expect(wrapper.vm.controller.translating).toBe(false)
    expect(wrapper.find('.start-button').exists()).toBe(true)
    expect(toasts).toEqual([told])
  })

  it('restarts a capture stream that died while translating and says so', async () => {
    await translating()
    fake.emit('audio_stream_error', { channel: 'system', error: 'Connection terminated' })
    await vi.waitFor(() => expect(fake.callsOf('start_audio_capture').map((c) => c.args.channel)).toEqual(['mic', 'system', 'system']))
    expect(fake.callsOf('stop_audio_capture').map((c) => c.args.channel)).toEqual(['system'])
    expect(toasts).toEqual(['System audio capture stopped. Restarting it...'])
    expect(wrapper.find('.running-box').text()).toBe('Translating...')
  })

  it('answers "request_language" with the pair and its names', async () => {
    await open()
    fake.emit('request_language', null)
    await vi.waitFor(() => expect(fake.callsOf('plugin:event|emit').map((c) => c.args.event)).toContain('language_change'))
    const sent = fake.callsOf('plugin:event|emit').find((c) => c.args.event === 'language_change')
    expect(sent.args.payload).toEqual({ sourceLang: 'zh', targetLang: 'en', sourceLangLabel: 'Chinese', targetLangLabel: 'English' })
  })

  it('ends its subscriptions when unmounted', async () => {
    await open()
    wrapper.unmount()
    wrapper = null
    await flushPromises()
    for (const event of ['subtitle_closed', 'request_language', 'translation_language_changed', 'bluetooth://connection-lost', 'bluetooth://disconnect', 'subtitle_play_toggle', 'audio_stream_error']) {
      expect(fake.listenerCount(event)).toBe(0)
    }
  })
})

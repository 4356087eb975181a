// The translation controller with its two real channels against the stand-in service's real
// socket.io server on 127.0.0.1, while the service fails in the ways a user meets: the user is
// told, and translation comes back by itself once the service answers again, or stops and says
// why. Capture and the window bus are the test bridge; "audio_pcm_base64" events carry tones.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { createServer } from 'node:net'
import { startService } from '../../../../tools/service/src/server.js'
import { pcmChunks } from '../../../../tools/service/test/helpers.js'
import { installFakeInternals } from '../../shared/native/testing/fakeInternals.js'
import { proxyOverHttp } from '../../shared/native/testing/loopbackProxy.js'
import { i18n } from '../../shared/i18n/index.js'
import { useAudioStore } from '../stores/audio.js'
import { useUserInfoStore } from '../stores/userInfo.js'
import { setRequestBases, setSessionAccess } from './http.js'
import { sessionAccessOf } from '../sessionAccess.js'
import { TranslateChannel } from './translateChannel.js'
import { createTranslationController } from './translationController.js'

vi.mock('clientjs', () => ({ ClientJS: class { getFingerprint() { return 1 } } }))

const DEADLINE = { timeout: 15000, interval: 20 }
const RECONNECTING = 'Network error, attempting to reconnect...'
const SESSION_REFUSED = 'The service no longer accepts your sign-in. Translation stopped, please sign in again.'
const CONNECTION_REFUSED = 'The translation service turned the connection down. Translation stopped, please start it again.'

// A loopback port that nothing listens on.
async function deadPort() {
  const server = createServer()
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address()
  await new Promise((resolve) => server.close(resolve))
  return port
}

describe('translation while the service fails', () => {
  let service
  let fake
  let token
  let toasts
  let signInRequests
  let controller
  let channels
  let pair

  beforeAll(async () => {
    service = await startService()
  })
  afterAll(() => service.close())

  beforeEach(() => {
    setActivePinia(createPinia())
    setSessionAccess(sessionAccessOf(useUserInfoStore()))
    fake = installFakeInternals({ start_audio_capture: () => 'ok', stop_audio_capture: () => 'ok', proxy_request: proxyOverHttp })
    token = service.issueToken(10001)
    pair = { sourceLang: 'zh', targetLang: 'en' }
    toasts = []
    signInRequests = 0
    i18n.global.locale.value = 'en-US'
    vi.spyOn(console, 'log').mockImplementation(() => {})
    vi.spyOn(console, 'warn').mockImplementation(() => {})
  })
  afterEach(async () => {
    service.setRealtimeMode('up')
    controller?.detach()
    controller = null
    fake.uninstall()
    i18n.global.locale.value = 'zh-CN'
    vi.restoreAllMocks()
  })

  function start(url = service.socketUrl) {
    const options = { url, getToken: () => token, getLanguagePair: () => pair }
    channels = [new TranslateChannel('mic', false, options), new TranslateChannel('system', false, options)]
    controller = createTranslationController({
      audio: useAudioStore(),
      micChannel: channels[0],
      systemChannel: channels[1],
      subtitleWindow: { show: async () => {}, hide: async () => {} },
      announceLanguagePair: async () => {},
      toast: (text) => toasts.push(text),
      checkSession: () => useUserInfoStore().checkAuth(),
      onSessionRefused: () => signInRequests++,
    })
    controller.attachChannels()
    return controller.startAndShow()
  }

  const bothConnected = () => expect(channels.map((c) => c.connected)).toEqual([true, true])
  const reconnectToasts = () => toasts.filter((text) => text === RECONNECTING).length

  // The finished subtitles relayed to the subtitle window, as "channel: text"; a frame's results
  // go as one batch.
  const relayedFinals = () => fake.callsOf('plugin:event|emit')
    .filter((c) => c.args.event === 'subtitle_message')
    .flatMap((c) => c.args.payload.messages ?? [c.args.payload])
    .filter((relayed) => relayed.message.isFinish)
    .map((relayed) => `${relayed.sourceType}: ${relayed.message.message}`)

  // Speaks a tone into the microphone and waits until its subtitle has come back.
  async function speakAndHear(frequency) {
    for (const data of pcmChunks([[0, 100], [frequency, 300], [0, 100]])) fake.emit('audio_pcm_base64', { channel: 'mic', data })
    await vi.waitFor(() => expect(relayedFinals()).toContain(`mic: ${frequency} 赫兹音调，300 毫秒`), DEADLINE)
  }

  it.each([
    ['a reset connection', () => service.resetTransports()],
    ['a cleanly closed connection', () => service.dropTransports()],
    ['a service that turns connections away for a while', () => {
      service.setRealtimeMode('refuse')
      service.resetTransports()
    }],
    ['a host that stops answering for a while', () => {
      service.setRealtimeMode('hang')
      service.resetTransports()
    }],
  ])('tells of %s and translates again once the service answers', async (_, fault) => {
    await start()
    await vi.waitFor(bothConnected, DEADLINE)
    await speakAndHear(500)

    fault()
    await vi.waitFor(() => expect(reconnectToasts()).toBeGreaterThan(0), DEADLINE)
    expect(controller.translating).toBe(true)
    service.setRealtimeMode('up')
    await vi.waitFor(bothConnected, DEADLINE)
    await speakAndHear(700)
    expect(relayedFinals()).toEqual(['mic: 500 赫兹音调，300 毫秒', 'mic: 700 赫兹音调，300 毫秒'])
    expect(toasts.filter((text) => text !== RECONNECTING)).toEqual([])
  })

  it.each([
    ['turns the first connections away', 'refuse'],
    ['never answers the first connections', 'hang'],
  ])('tells of a host that %s and translates once it answers', async (_, mode) => {
    service.setRealtimeMode(mode)
    await start()
    await vi.waitFor(() => expect(reconnectToasts()).toBeGreaterThan(0), DEADLINE)
    expect(controller.translating).toBe(true)
    service.setRealtimeMode('up')
    await vi.waitFor(bothConnected, DEADLINE)
    await speakAndHear(600)
  })

  it('keeps telling of a host nothing listens on, and tries no more once stopped', async () => {
    await start(`ws://127.0.0.1:${await deadPort()}/api/v1/translate`)
    await vi.waitFor(() => expect(reconnectToasts()).toBeGreaterThanOrEqual(4), DEADLINE)
    await controller.stopAll()
    expect(channels.map((c) => c.socket.active)).toEqual([false, false])
  })

  it('holds no connection while paused, also across a language change, and resumes in the new pair', async () => {
    await start()
    await vi.waitFor(bothConnected, DEADLINE)
    await speakAndHear(500)
    await controller.togglePause()
    await vi.waitFor(() => expect(service.connections().filter((c) => c.open)).toEqual([]), DEADLINE)
    const before = service.connections().length

    pair = { sourceLang: 'en', targetLang: 'de' }
    await controller.onLanguageChanged()
    // A connection being made shows on the client at once; on the service a little later.
    expect(channels.map((c) => c.socket.active)).toEqual([false, false])
    expect(controller.state).toBe('paused')

    await controller.togglePause()
    await vi.waitFor(bothConnected, DEADLINE)
    for (const data of pcmChunks([[0, 100], [700, 300], [0, 100]])) fake.emit('audio_pcm_base64', { channel: 'mic', data })
    await vi.waitFor(() => expect(relayedFinals()).toContain('mic: Tone of 700 Hz, 300 ms'), DEADLINE)
    expect(service.connections().slice(before).map((c) => `${c.channel} ${c.start}`).sort()).toEqual(['mic en>de', 'system de>en'])
    expect(toasts).toEqual([])
  })

  // Both channels are turned down by the service; it is asked about the session through the
  // real request path, and only its refusal signs the user out.
  it.each([
    ['comes back without the session', () => {}, SESSION_REFUSED, 1],
    ['turns the connection down but still takes the session', () => {
      useUserInfoStore().auth.token = service.issueToken(10001)
    }, CONNECTION_REFUSED, 0],
    ['cannot be asked about the session', async () => {
      setRequestBases({ v1: '', v2: '', auth: `http://127.0.0.1:${await deadPort()}/api/v1` })
    }, CONNECTION_REFUSED, 0],
  ])('stops once when the service %s, and keeps the session unless it refuses it', async (_, arrange, told, signIns) => {
    const { router } = await import('../router/index.js')
    vi.spyOn(router, 'replace').mockResolvedValue()
    setRequestBases({ v1: '', v2: '', auth: `${service.url}/api/v1` })
    const user = useUserInfoStore()
    user.auth.token = token
    await start()
    await vi.waitFor(bothConnected, DEADLINE)
    service.forgetSessions()
    await arrange()
    service.dropTransports()
    await vi.waitFor(() => expect(toasts).toContain(told), DEADLINE)
    await vi.waitFor(() => expect(channels.map((c) => c.socket.active)).toEqual([false, false]), DEADLINE)
    expect(controller.translating).toBe(false)
    expect(toasts.filter((text) => text !== RECONNECTING)).toEqual([told])
    expect(signInRequests).toBe(signIns)
    expect(user.isLogin).toBe(signIns === 0)
  })
})

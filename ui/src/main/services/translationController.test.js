import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { installFakeInternals } from '../../shared/native/testing/fakeInternals.js'
import { useAudioStore } from '../stores/audio.js'
import { CallbackKind, SocketError } from './translateChannel.js'
import { SessionVerdict } from './api.js'
import { audioErrorMessage, createTranslationController } from './translationController.js'

// A channel that acts towards a modelled service as the real one does towards the real one: a
// join, rebuild or reconnect opens a connection in the pair chosen at that moment unless one is
// open, a stop closes it, and a connection lost while the channel is wanted up is reported. What
// the controller asks of it goes to the same log as the commands; the connections to `wire`.
class ServiceLikeChannel {
  constructor(name, log, wire, pairNow) {
    this.channel = name
    this.log = log
    this.wire = wire
    this.pairNow = pairNow
    this.sent = []
    this.wanted = false
    this.connection = null
    this.callbacks = new Map()
  }
  #open() {
    this.wanted = true
    if (this.connection) return
    const { sourceLang, targetLang } = this.pairNow()
    const pair = this.channel === 'system' ? `${targetLang}>${sourceLang}` : `${sourceLang}>${targetLang}`
    this.connection = { channel: this.channel, pair, open: true }
    this.wire.push(this.connection)
  }
  #close() {
    if (this.connection) this.connection.open = false
    this.connection = null
  }
  joinMeeting() { this.log.push(`${this.channel}.join`); this.#open() }
  stopMeeting() { this.log.push(`${this.channel}.stop`); this.wanted = false; this.#close() }
  rebuildMeeting() { this.log.push(`${this.channel}.rebuild`); this.#close(); this.#open() }
  reconnectSocket() { this.log.push(`${this.channel}.reconnect`); this.#open() }
  sendAudio(data) { this.sent.push(data) }
  #subscribe(kind, fn) {
    const list = this.callbacks.get(kind) ?? []
    this.callbacks.set(kind, [...list, fn])
    return () => this.callbacks.set(kind, (this.callbacks.get(kind) ?? []).filter((f) => f !== fn))
  }
  addCallBack(fn, kind) { return this.#subscribe(kind, fn) }
  addErrorCallBack(fn, kind) { return this.#subscribe(kind, fn) }
  report(kind, ...args) { for (const fn of this.callbacks.get(kind) ?? []) fn(...args) }
  resultCallback(result) { this.report(CallbackKind.SEND_MSG, result) }
  // The service or the network ends the connection.
  drop() {
    if (!this.connection) return
    this.#close()
    if (this.wanted) this.report(SocketError.TRANSPORT_CLOSE)
  }
}

describe('translation controller', () => {
  let fake
  let log
  let audio
  let toast
  let controller
  let mic
  let system
  let failures
  let showFailure
  let sessionVerdict
  let wire
  let pair
  let dismissToast

  beforeEach(() => {
    setActivePinia(createPinia())
    log = []
    wire = []
    pair = { sourceLang: 'zh', targetLang: 'en' }
    failures = {}
    showFailure = null
    sessionVerdict = SessionVerdict.REFUSED
    fake = installFakeInternals()
    const capture = (verb) => ({ channel }) => {
      log.push(`${verb} ${channel}`)
      const failure = failures[`${verb} ${channel}`]
      if (failure) throw failure
      return `${verb} ${channel}`
    }
    fake.handle('start_audio_capture', capture('start'))
    fake.handle('stop_audio_capture', capture('stop'))
    const invoke = window.__KESTRO_INTERNALS__.invoke
    window.__KESTRO_INTERNALS__.invoke = (cmd, args, options) => {
      if (cmd === 'plugin:event|emit') log.push(`${args.event} ${JSON.stringify(args.payload)}`)
      return invoke(cmd, args, options)
    }
    audio = useAudioStore()
    // Each toast's id is its number.
    toast = vi.fn(() => toast.mock.calls.length)
    dismissToast = vi.fn()
    mic = new ServiceLikeChannel('mic', log, wire, () => pair)
    system = new ServiceLikeChannel('system', log, wire, () => pair)
    controller = createTranslationController({
      audio,
      micChannel: mic,
      systemChannel: system,
      toast,
      dismissToast,
      announceLanguagePair: async () => log.push('announce'),
      subtitleWindow: {
        show: async () => {
          log.push('window.show')
          if (showFailure) throw showFailure
        },
        hide: async () => log.push('window.hide'),
      },
      checkSession: async () => {
        log.push('check session')
        return sessionVerdict
      },
      onSessionRefused: () => log.push('sign in again'),
    })
    controller.attachChannels()
    vi.spyOn(console, 'log').mockImplementation(() => {})
    vi.spyOn(console, 'error').mockImplementation(() => {})
    vi.spyOn(console, 'info').mockImplementation(() => {})
  })
  afterEach(() => {
    controller.detach()
    vi.useRealTimers()
    vi.restoreAllMocks()
    fake.uninstall()
  })

  const PLAY = (playing) => `subtitle_play_state_sync {"playing":${playing}}`

  describe('start and stop', () => {
    it('starts capture, then the channels, and stops them in the fixed order', async () => {
      await controller.startAll()
      expect(log).toEqual([PLAY(true), 'start mic', 'start system', 'mic.join', 'system.join'])
      expect(controller.translating).toBe(true)
      expect(audio.isTranslating).toBe(true)

      log.length = 0
      await controller.stopAll()
      expect(log).toEqual([PLAY(false), 'stop mic', 'stop system', 'mic.stop', 'system.stop'])
      expect(controller.translating).toBe(false)
      expect(audio.isTranslating).toBe(false)
    })

    it('starts once for a double click on the start button, and only shows the window once', async () => {
      await Promise.all([controller.start(), controller.start()])
      expect(log.filter((entry) => entry === 'start mic')).toHaveLength(1)
      expect(log.filter((entry) => entry === 'window.show')).toHaveLength(1)
      expect([controller.state, controller.busy]).toEqual(['running', false])
    })

    it('refuses to start while the microphone test runs', async () => {
      audio.isMicTesting = true
      // The running test's own subscription to the level bars is the store's, not the controller's.
      const ownCalls = () => fake.calls.filter((c) => c.args?.event !== 'audio_waveform')
      await controller.startAll()
      expect(toast).toHaveBeenCalledWith('麦克风测试进行中，无法开始翻译')
      expect(log).toEqual([])
      expect(ownCalls()).toEqual([])
    })

    it('undoes a start whose system capture fails after the microphone started', async () => {
      failures['start system'] = 'SYSTEM_AUDIO_DEVICE_NOT_FOUND'
      await controller.startAll()
      expect(log).toEqual([PLAY(true), 'start mic', 'start system', PLAY(false), 'stop mic', 'mic.stop', 'system.stop'])
      expect(toast).toHaveBeenCalledWith('未找到系统音频设备')
      expect(controller.translating).toBe(false)
      expect(audio.isTranslating).toBe(false)
      expect(audio.micCapturing).toBe(false)
    })

    it('shows a failed stop and still stops the channels', async () => {
      await controller.startAll()
      failures['stop mic'] = 'stream busy'
      log.length = 0
      await controller.stopAll()
      expect(log).toEqual([PLAY(false), 'stop mic', 'mic.stop', 'system.stop'])
      expect(toast).toHaveBeenCalledWith('停止失败: stream busy')
      expect(controller.translating).toBe(false)
    })

    it('connects nothing when the page goes while the start waits for capture', async () => {
      let release
      const held = new Promise((resolve) => { release = resolve })
      fake.handle('start_audio_capture', async ({ channel }) => {
        log.push(`start ${channel}`)
        await held
        return channel
      })
      const start = controller.startAll()
      await vi.waitFor(() => expect(log).toContain('start mic'))
      controller.detach()
      release()
      await start
      expect(log.filter((entry) => entry.endsWith('.join'))).toEqual([])
      expect(log).not.toContain('start system')
      expect(audio.micCapturing).toBe(false)
    })

    it('forwards each PCM chunk to the channel of its audio channel while running only', async () => {
      await controller.startAll()
      fake.emit('audio_pcm_base64', { channel: 'system', data: 'AAEC' })
      fake.emit('audio_pcm_base64', { channel: 'mic', data: 'AwQF' })
      fake.emit('audio_pcm_base64', { channel: 'other', data: 'Bgc=' })
      await vi.waitFor(() => expect(mic.sent).toEqual(['AwQF']))
      expect(system.sent).toEqual(['AAEC'])
      await controller.stopAll()
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] })
      fake.emit('audio_pcm_base64', { channel: 'mic', data: 'late' })
      await vi.runAllTimersAsync()
      expect(mic.sent).toEqual(['AwQF'])
      expect(fake.listenerCount('audio_pcm_base64')).toBe(0)
    })

    it('starts and shows, then hides and stops, and resolves once stopped', async () => {
      await controller.startAndShow()
      expect(log.slice(-2)).toEqual(['announce', 'window.show'])
      expect(controller.subtitleShown).toBe(true)
      log.length = 0
      // Ended once the hide and the stop have both ended.
      await controller.hideAndStop()
      expect(log).toEqual(['window.hide', PLAY(false), 'stop mic', 'stop system', 'mic.stop', 'system.stop'])
      expect(controller.subtitleShown).toBe(false)
    })

    it('tells the user while a capture start waits on a sound server that does not answer', async () => {
      const SLOW = '音频服务没有响应，正在继续尝试...'
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] })
      let release
      fake.handle('start_audio_capture', ({ channel }) => {
        log.push(`start ${channel}`)
        return channel === 'mic' ? new Promise((resolve) => { release = resolve }) : channel
      })
      const started = controller.startAll()
      await vi.advanceTimersByTimeAsync(1400)
      expect(toast).not.toHaveBeenCalled()
      await vi.advanceTimersByTimeAsync(200)
      expect(toast.mock.calls).toEqual([[SLOW]])
      expect(controller.translating).toBe(true)

      release('mic')
      await started
      expect(log).toContain('system.join')
      // A start that answers in time says nothing, nor does capture that delivers.
      await controller.stopAll()
      toast.mockClear()
      fake.handle('start_audio_capture', ({ channel }) => channel)
      await controller.startAll()
      await deliver(['mic', 'system'], 5000)
      expect(toast).not.toHaveBeenCalled()
    })

    // Audio events of `channels` every 50 ms for `ms`.
    async function deliver(channels, ms) {
      for (let at = 0; at < ms; at += 50) {
        for (const channel of channels) fake.emit('audio_pcm_base64', { channel, data: 'AAAA' })
        await vi.advanceTimersByTimeAsync(50)
      }
    }

    it('tells the user when capture stops delivering while translating, and not while paused', async () => {
      const SLOW = '音频服务没有响应，正在继续尝试...'
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] })
      await controller.startAll()
      await deliver(['mic', 'system'], 1000)
      expect(mic.sent.length).toBeGreaterThan(0)
      // The system audio goes quiet: told within two seconds, and not again and again.
      await deliver(['mic'], 2000)
      expect(toast.mock.calls).toEqual([[SLOW]])
      await deliver(['mic'], 2000)
      expect(toast.mock.calls).toEqual([[SLOW]])

      // Paused, capture is off: nothing is expected of it.
      await controller.onPlayToggle(false)
      toast.mockClear()
      await vi.advanceTimersByTimeAsync(5000)
      expect(toast).not.toHaveBeenCalled()
    })

    // The desktop stops the whole application (a suspend, a stalled session) and continues it:
    // the watchdog's overdue check runs before the audio made meanwhile reaches the page. That
    // time is the page's own, not the sound server's; a quiet that lasts after it is told.
    it('does not count the time the page itself was stopped as quiet', async () => {
      const SLOW = '音频服务没有响应，正在继续尝试...'
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] })
      let stopped = 0
      controller.detach()
      controller = createTranslationController({
        audio, micChannel: mic, systemChannel: system, toast,
        announceLanguagePair: async () => {},
        subtitleWindow: { show: async () => {}, hide: async () => {} },
        // The clock runs on while no timer of the page can.
        now: () => performance.now() + stopped,
      })
      await controller.startAll()
      for (const pause of [10_000, 2_000, 70_000]) {
        await deliver(['mic', 'system'], 1000)
        stopped += pause
        // Each check that was due runs before any audio comes.
        await vi.advanceTimersByTimeAsync(500)
        await deliver(['mic', 'system'], 1000)
        expect(toast).not.toHaveBeenCalled()
      }

      // After the stop the sound server is quiet: that is told as ever.
      stopped += 10_000
      await deliver(['mic'], 2000)
      expect(toast.mock.calls).toEqual([[SLOW]])
    })

    // The wall clock may be set back while translating (by hand, by time sync): a stream that
    // stops delivering is told of all the same.
    it('tells of a stall that begins as the wall clock is set an hour back', async () => {
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance', 'Date'] })
      await controller.startAll()
      await deliver(['mic', 'system'], 1000)
      vi.setSystemTime(Date.now() - 3600_000)
      await deliver(['mic'], 2000)
      expect(toast.mock.calls).toEqual([['音频服务没有响应，正在继续尝试...']])
    })

    // The monitor of an idle output device delivers its first audio only once the device has
    // rendered its current block; a start is not a stall.
    it('waits longer for the first audio of a stream than for the next', async () => {
      const SLOW = '音频服务没有响应，正在继续尝试...'
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] })
      await controller.startAll()
      await deliver(['mic'], 2200)
      expect(toast).not.toHaveBeenCalled()
      await deliver(['mic', 'system'], 1000)
      expect(toast).not.toHaveBeenCalled()

      // A system stream that never delivers is told of all the same, once the grace is over.
      await controller.stopAll()
      await controller.startAll()
      await deliver(['mic'], 3800)
      expect(toast).not.toHaveBeenCalled()
      await deliver(['mic'], 1000)
      expect(toast.mock.calls).toEqual([[SLOW]])
    })

    it('tells the subtitle window when no channel is heard any more, and when one is again', async () => {
      const HEARD = (heard) => `subtitle_hearing {"heard":${heard}}`
      const hearing = () => log.filter((line) => line.startsWith('subtitle_hearing'))
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] })
      await controller.startAll()
      await deliver(['mic', 'system'], 1000)
      // One channel quiet: the other is still heard.
      await deliver(['mic'], 3000)
      expect(hearing()).toEqual([])
      // Both quiet, as under a sound server that stalled; said once, not with every check.
      await vi.advanceTimersByTimeAsync(3000)
      expect(hearing()).toEqual([HEARD(false)])
      await deliver(['system'], 1000)
      expect(hearing()).toEqual([HEARD(false), HEARD(true)])

      // Both streams fail: said at once, without waiting for the quiet; heard again once they
      // have been started again.
      controller.onAudioStreamError({ channel: 'mic', error: 'Connection terminated' })
      controller.onAudioStreamError({ channel: 'system', error: 'Connection terminated' })
      expect(hearing()).toEqual([HEARD(false), HEARD(true), HEARD(false)])
      await deliver(['mic', 'system'], 1000)
      expect(hearing()).toEqual([HEARD(false), HEARD(true), HEARD(false), HEARD(true)])
    })

    it('does not show the window when the start failed', async () => {
      failures['start mic'] = 'MIC_DEVICE_NOT_FOUND'
      await controller.startAndShow()
      expect(log).not.toContain('window.show')
      expect(controller.subtitleShown).toBe(false)
      expect(toast).toHaveBeenCalledWith('未找到麦克风设备')
    })
  })

  // The page that was translating when it was reloaded (its web process died, say) is gone with
  // its translation; the next page must say that translation stopped.
  describe('a translation ended by a reload', () => {
    const INTERRUPTED = '窗口因错误已重新加载，翻译已停止，请点击“开始翻译”重新开始'
    const reloaded = () => createTranslationController({
      audio, micChannel: mic, systemChannel: system, toast, announceLanguagePair: async () => {},
      subtitleWindow: { show: async () => {}, hide: async () => {} },
    })

    beforeEach(() => sessionStorage.clear())
    afterEach(() => sessionStorage.clear())

    it.each([
      ['running', async () => controller.startAll(), true],
      ['paused', async () => { await controller.startAll(); await controller.onPlayToggle(false) }, true],
      ['stopped', async () => { await controller.startAll(); await controller.stopAll() }, false],
      ['refused by the service', async () => { await controller.startAll(); await controller.onConnectionRefused() }, false],
      ['never started', async () => {}, false],
    ])('a page after one whose translation was %s', async (_, before, told) => {
      await before()
      toast.mockClear()
      const next = reloaded()
      next.noticeInterruptedTranslation()
      expect(toast.mock.calls).toEqual(told ? [[INTERRUPTED]] : [])

      // Said once: a page after that one starts quietly.
      toast.mockClear()
      reloaded().noticeInterruptedTranslation()
      expect(toast).not.toHaveBeenCalled()
    })

    it('keeps the mark for a translation that the new page has started itself', async () => {
      await controller.startAll()
      const next = reloaded()
      await next.startAll()
      toast.mockClear()
      next.noticeInterruptedTranslation()
      expect(toast).not.toHaveBeenCalled()
      expect(sessionStorage.getItem('translation-on')).toBe('1')
      await next.stopAll()
      expect(sessionStorage.getItem('translation-on')).toBeNull()
    })
  })

  // Where each event takes a translation, and which connections the service then has open.
  describe('the session', () => {
    const RECONNECTING = '网络异常，正在尝试重新连接...'
    const CREDIT = '额度不足，已停止翻译'
    const ZH_EN = ['mic zh>en', 'system en>zh']
    const EN_DE = ['mic en>de', 'system de>en']
    const openOnWire = () => wire.filter((c) => c.open).map((c) => `${c.channel} ${c.pair}`)
    const changeLanguage = () => {
      pair = { sourceLang: 'en', targetLang: 'de' }
      return controller.onLanguageChanged()
    }
    const reach = {
      idle: async () => {},
      running: () => controller.startAndShow(),
      paused: async () => {
        await controller.startAndShow()
        await controller.togglePause()
      },
    }
    const events = {
      'start': () => controller.start(),
      'pause': () => controller.togglePause(),
      'resume': () => controller.togglePause(),
      'stop': () => controller.stopAll(),
      'a language change': changeLanguage,
      'a language change, then the resume': async () => {
        await changeLanguage()
        await controller.togglePause()
      },
      'a lost connection on both channels': () => {
        mic.drop()
        system.drop()
      },
      'a late report of a lost connection': () => mic.report(SocketError.TRANSPORT_CLOSE),
      'spent credit': () => mic.report(SocketError.OUT_OF_CREDIT),
      'a closed subtitle window': () => controller.onSubtitleClosed(),
    }

    it.each([
      ['idle', 'start', 'running', ZH_EN, []],
      ['idle', 'a language change', 'idle', [], []],
      ['idle', 'a late report of a lost connection', 'idle', [], []],
      ['running', 'pause', 'paused', [], []],
      ['running', 'stop', 'idle', [], []],
      ['running', 'a language change', 'running', EN_DE, []],
      ['running', 'a lost connection on both channels', 'running', ZH_EN, [RECONNECTING]],
      ['running', 'spent credit', 'idle', [], [CREDIT]],
      ['paused', 'resume', 'running', ZH_EN, []],
      ['paused', 'a language change', 'paused', [], []],
      ['paused', 'a language change, then the resume', 'running', EN_DE, []],
      ['paused', 'a late report of a lost connection', 'paused', [], []],
      ['paused', 'spent credit', 'paused', [], []],
      ['paused', 'a closed subtitle window', 'idle', [], []],
    ])('goes from %s on %s to %s', async (from, event, to, connections, told) => {
      await reach[from]()
      expect(controller.state).toBe(from)
      toast.mockClear()
      await events[event]()
      await vi.waitFor(() => expect(controller.state).toBe(to))
      expect(openOnWire()).toEqual(connections)
      expect([...new Set(toast.mock.calls.map(([text]) => text))]).toEqual(told)
      expect([controller.translating, controller.paused]).toEqual([to !== 'idle', to === 'paused'])
    })

    it('keeps the latest final record of each channel', async () => {
      await controller.startAndShow()
      expect(controller.lastFinalRecord('mic')).toBeNull()
      const final = { id: '1', message: 'hi', isFinish: true }
      mic.resultCallback({ channelRef: 'mic', message: final })
      mic.resultCallback({ channelRef: 'mic', message: { id: '2', message: 'th', isFinish: false } })
      expect(controller.lastFinalRecord('mic')).toBe(final)
      expect(controller.lastFinalRecord('system')).toBeNull()
    })
  })

  describe('reactions', () => {
    it('pauses and resumes from the subtitle window', async () => {
      await controller.startAndShow()
      log.length = 0
      await controller.onPlayToggle(false)
      expect(log).toEqual([PLAY(false), 'stop mic', 'stop system', 'mic.stop', 'system.stop'])
      expect(controller.translating).toBe(true)
      expect(controller.paused).toBe(true)

      log.length = 0
      await controller.onPlayToggle(true)
      expect(log).toEqual([PLAY(true), 'start mic', 'start system', 'mic.join', 'system.join'])
      expect(controller.paused).toBe(false)
    })

    it('ends a paused translation when the subtitle window is closed', async () => {
      await controller.startAndShow()
      await controller.onPlayToggle(false)
      await controller.onSubtitleClosed()
      expect(controller.translating).toBe(false)
      expect(controller.paused).toBe(false)
      expect(controller.subtitleShown).toBe(false)
    })

    it('stops on exhausted credit and leaves the subtitle window shown', async () => {
      await controller.startAndShow()
      mic.report(SocketError.OUT_OF_CREDIT)
      await vi.waitFor(() => expect(log).toContain('system.stop'))
      expect(controller.translating).toBe(false)
      expect(toast).toHaveBeenCalledWith('额度不足，已停止翻译')
      expect(controller.subtitleShown).toBe(true)
      expect(log).not.toContain('window.hide')
    })

    it('relays every result with its whole record and channel', async () => {
      const record = { id: 'u1', message: 'hi', translatedText: '你好', isFinish: false }
      system.resultCallback({ channelRef: 'system', message: record })
      await vi.waitFor(() => expect(log).toEqual([`subtitle_message ${JSON.stringify({ message: record, sourceType: 'system' })}`]))
    })
  })

  describe('faults while translating', () => {
    it('stops and tells the user when the subtitle window cannot be shown', async () => {
      showFailure = 'window gone'
      await controller.startAndShow()
      expect(log).toEqual([
        PLAY(true), 'start mic', 'start system', 'mic.join', 'system.join', 'announce', 'window.show',
        PLAY(false), 'stop mic', 'stop system', 'mic.stop', 'system.stop',
      ])
      expect(toast).toHaveBeenCalledWith('字幕窗口无法显示，已停止翻译')
      expect(controller.translating).toBe(false)
      expect(controller.subtitleShown).toBe(false)
      expect(audio.isTranslating).toBe(false)
    })

    it.each([
      ['refuses the session', SessionVerdict.REFUSED, ['sign in again'], '服务已不再接受当前登录，翻译已停止，请重新登录'],
      ['still takes the session', SessionVerdict.VALID, [], '翻译服务拒绝了连接，翻译已停止，请重新开始翻译'],
      ['cannot say', SessionVerdict.UNKNOWN, [], '翻译服务拒绝了连接，翻译已停止，请重新开始翻译'],
    ])('stops once on connections refused on both channels, and asks for the sign-in only when the service %s', async (_, verdict, asked, told) => {
      await controller.startAndShow()
      log.length = 0
      sessionVerdict = verdict
      mic.report(SocketError.SESSION_REFUSED)
      system.report(SocketError.SESSION_REFUSED)
      await vi.waitFor(() => expect(toast).toHaveBeenCalled())
      await vi.waitFor(() => expect(log).toContain('system.stop'))
      expect(log.filter((entry) => entry === 'check session')).toHaveLength(1)
      expect(log.filter((entry) => entry === 'sign in again')).toEqual(asked)
      expect(log.filter((entry) => !['check session', 'sign in again'].includes(entry))).toEqual(
        [PLAY(false), 'stop mic', 'stop system', 'mic.stop', 'system.stop'])
      expect(toast.mock.calls).toEqual([[told]])
      expect(controller.translating).toBe(false)
    })
  })

  describe('capture streams that die', () => {
    const MIC_LOST = '麦克风已停止采集声音，正在尝试重新启动...'

    async function running() {
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] })
      await controller.startAndShow()
      log.length = 0
    }

    // Lets the event deliveries and command replies of the fake bridge run.
    const settle = () => vi.advanceTimersByTimeAsync(0)
    const captureCommands = () => log.filter((entry) => /^(start|stop) (mic|system)$/.test(entry))

    it('tells the user at once and restarts only the stream that died', async () => {
      await running()
      controller.onAudioStreamError({ channel: 'mic', error: 'Connection terminated' })
      expect(toast).toHaveBeenLastCalledWith(MIC_LOST)
      await vi.waitFor(() => expect(captureCommands()).toEqual(['stop mic', 'start mic']))
      await settle()
      expect(log).toEqual(['stop mic', 'start mic'])
      expect(audio.micCapturing).toBe(true)
      expect(controller.translating).toBe(true)
      expect(toast).toHaveBeenCalledTimes(1)
    })

    it('restarts both streams when the sound server goes and comes back', async () => {
      await running()
      failures['start mic'] = 'Connection refused'
      failures['start system'] = 'Connection refused'
      controller.onAudioStreamError({ channel: 'mic', error: 'Connection terminated' })
      controller.onAudioStreamError({ channel: 'system', error: 'Connection terminated' })
      await vi.waitFor(() => expect(captureCommands()).toHaveLength(4))
      expect(captureCommands()).toEqual(['stop mic', 'start mic', 'stop system', 'start system'])
      delete failures['start mic']
      delete failures['start system']
      await vi.advanceTimersByTimeAsync(1000)
      expect(captureCommands().slice(4)).toEqual(['start mic', 'start system'])
      expect([audio.micCapturing, audio.systemCapturing]).toEqual([true, true])
    })

    it.each([
      ['the sound server is gone', 'Connection refused', MIC_LOST],
      ['the device is missing', 'MIC_DEVICE_NOT_FOUND', '未找到麦克风设备'],
    ])('keeps one notice while %s, tries less and less often, and takes the notice away once it starts', async (_, failure, told) => {
      await running()
      failures['start mic'] = failure
      controller.onAudioStreamError({ channel: 'mic', error: 'Connection terminated' })
      await settle()
      const tries = () => captureCommands().filter((entry) => entry === 'start mic').length
      // Tries at 0, 1, 3, 7 and 15 s, then every 8 s: at 23, 31, 39, 47 and 55 s.
      await vi.advanceTimersByTimeAsync(60_000)
      expect(tries()).toBe(10)
      expect(controller.state).toBe('deviceLost')
      expect(toast.mock.calls).toEqual([[MIC_LOST], [told, { sticky: true }]])
      const logged = console.error.mock.calls.filter(([text]) => String(text).includes('could not be restarted'))
      expect(logged).toHaveLength(1)
      expect(dismissToast).not.toHaveBeenCalled()

      delete failures['start mic']
      await vi.advanceTimersByTimeAsync(8000)
      expect(audio.micCapturing).toBe(true)
      expect(controller.state).toBe('running')
      expect(dismissToast.mock.calls).toEqual([[2]])
      const attempts = captureCommands().length
      await vi.advanceTimersByTimeAsync(20_000)
      expect(captureCommands()).toHaveLength(attempts)
      expect(controller.translating).toBe(true)
    })

    it('takes the notice of a stream that cannot start away when translation is paused', async () => {
      await running()
      failures['start mic'] = 'MIC_DEVICE_NOT_FOUND'
      controller.onAudioStreamError({ channel: 'mic', error: 'Connection terminated' })
      await settle()
      expect(toast).toHaveBeenLastCalledWith('未找到麦克风设备', { sticky: true })
      await controller.togglePause()
      expect(dismissToast.mock.calls).toEqual([[2]])
      expect(controller.state).toBe('paused')
    })

    // The new stream may fail while its start is still on its way back, or just after: either
    // way the channel is restarted until a stream runs.
    it.each([
      ['before', true],
      ['after', false],
    ])('restarts again a new stream that fails %s its start has answered', async (_, early) => {
      await running()
      let failures = 1
      fake.handle('start_audio_capture', ({ channel }) => {
        log.push(`start ${channel}`)
        if (failures-- > 0) {
          const report = () => controller.onAudioStreamError({ channel, error: 'Connection terminated' })
          if (early) report()
          else setTimeout(report, 0)
        }
        return channel
      })
      controller.onAudioStreamError({ channel: 'mic', error: 'Connection terminated' })
      await vi.advanceTimersByTimeAsync(1000)
      await settle()
      expect(captureCommands()).toEqual(['stop mic', 'start mic', 'stop mic', 'start mic'])
      await vi.advanceTimersByTimeAsync(5000)
      expect(captureCommands()).toHaveLength(4)
      expect(audio.micCapturing).toBe(true)
      expect(controller.translating).toBe(true)
    })

    it('stops trying when translation is paused meanwhile, and leaves nothing capturing', async () => {
      await running()
      failures['start mic'] = 'Connection refused'
      controller.onAudioStreamError({ channel: 'mic', error: 'Connection terminated' })
      await settle()
      await controller.onPlayToggle(false)
      delete failures['start mic']
      log.length = 0
      await vi.advanceTimersByTimeAsync(5000)
      expect(captureCommands()).toEqual([])
      expect([audio.micCapturing, audio.systemCapturing]).toEqual([false, false])
    })

    it.each([
      ['off', async () => {}],
      ['paused', async () => {
        await controller.startAndShow()
        await controller.onPlayToggle(false)
      }],
    ])('does nothing while translation is %s', async (_, arrange) => {
      await arrange()
      log.length = 0
      toast.mockClear()
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] })
      controller.onAudioStreamError({ channel: 'mic', error: 'Connection terminated' })
      await vi.runAllTimersAsync()
      expect(log).toEqual([])
      expect(toast).not.toHaveBeenCalled()
    })
  })

  describe('resume recovery', () => {
    async function runningInBackground() {
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] })
      await controller.startAndShow()
      controller.onBackground()
      log.length = 0
    }

    const restarted = () => log.includes('mic.join')

    it('does nothing after less than 3000 ms in the background', async () => {
      await runningInBackground()
      vi.advanceTimersByTime(2999)
      controller.onForeground('window-focus')
      await vi.advanceTimersByTimeAsync(2000)
      // No audio comes in this test, so the subtitle window hears that nothing is heard.
      expect(log).toEqual(['subtitle_hearing {"heard":false}'])
    })

    it('restarts 800 ms after a return from 3000 ms in the background, once per return', async () => {
      await runningInBackground()
      vi.advanceTimersByTime(3000)
      controller.onForeground('document-visible')
      controller.onForeground('window-focus') // re-arms the same timer
      await vi.advanceTimersByTimeAsync(799)
      expect(restarted()).toBe(false)
      await vi.advanceTimersByTimeAsync(1)
      await vi.waitFor(() => expect(restarted()).toBe(true))
      expect(log.filter((entry) => entry === 'mic.join')).toHaveLength(1)
      expect(log.slice(0, 2)).toEqual([PLAY(false), 'stop mic'])
      expect(controller.busy).toBe(false)
      expect(controller.recovering).toBe(false)
      expect(controller.backgroundSince).toBeNull()
      expect(console.info).toHaveBeenCalledWith('Recovering translation after app resume: window-focus')
    })

    it('skips a second recovery within 4000 ms of the first', async () => {
      await runningInBackground()
      vi.advanceTimersByTime(3000)
      controller.onForeground('page-show')
      await vi.advanceTimersByTimeAsync(800)
      await vi.waitFor(() => expect(restarted()).toBe(true))
      log.length = 0
      controller.onBackground()
      vi.advanceTimersByTime(3000) // 3000 ms since the first recovery began
      controller.onForeground('kestro-window-focus')
      await vi.advanceTimersByTimeAsync(800) // 3800 ms: too soon
      expect(log).toEqual([])
    })

    // A native stop or start held open until `release()`, so that a sign-out can come meanwhile.
    function holdCapture(command) {
      let release
      const held = new Promise((resolve) => { release = resolve })
      fake.handle(command, async ({ channel }) => {
        log.push(`${command} ${channel} held`)
        await held
        return channel
      })
      return () => release()
    }

    it.each([
      ['while the recovery stops capture', 'stop_audio_capture'],
      ['while the recovery starts capture again', 'start_audio_capture'],
    ])('connects nothing after a sign-out %s', async (_, command) => {
      await runningInBackground()
      vi.advanceTimersByTime(3000)
      controller.onForeground('window-focus')
      const release = holdCapture(command)
      await vi.advanceTimersByTimeAsync(800)
      await vi.waitFor(() => expect(log).toContain(`${command} mic held`))
      const reset = controller.resetTranslation()
      release()
      await reset
      await vi.waitFor(() => expect(controller.recovering).toBe(false))
      await vi.advanceTimersByTimeAsync(1000)
      const signOut = log.indexOf('window.hide')
      expect(signOut).toBeGreaterThanOrEqual(0)
      expect(log.slice(signOut).filter((entry) => /\.(join|rebuild|reconnect)$/.test(entry))).toEqual([])
      expect(log.at(-1)).toBe('system.stop')
      expect(controller.translating).toBe(false)
      expect(controller.subtitleShown).toBe(false)
      expect(audio.micCapturing).toBe(false)
      expect(audio.systemCapturing).toBe(false)
    })

    it('is not eligible while paused', async () => {
      await runningInBackground()
      await controller.onPlayToggle(false)
      log.length = 0
      vi.advanceTimersByTime(5000)
      controller.onForeground('window-focus')
      await vi.advanceTimersByTimeAsync(1000)
      expect(log).toEqual([])
    })
  })

  it.each([
    ['MIC_DEVICE_NOT_FOUND', '未找到麦克风设备'],
    ['SYSTEM_AUDIO_DEVICE_NOT_FOUND: default sink', '未找到系统音频设备'],
    ['UNSUPPORTED_SAMPLE_FORMAT', '不支持的采样格式'],
    ['UNKNOWN_CHANNEL:foo', '未知音频通道: foo'],
    [new Error('MIC_DEVICE_NOT_FOUND'), '未找到麦克风设备'],
    ['Stream open failed', 'Stream open failed'],
    [42, '42'],
  ])('audioErrorMessage(%j) is %j', (failure, message) => {
    expect(audioErrorMessage(failure)).toBe(message)
  })
})

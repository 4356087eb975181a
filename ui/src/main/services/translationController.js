import { markRaw, reactive, watch } from 'vue'
import { emit, listen } from '../../shared/native/index.js'
import { t } from '../../shared/i18n/index.js'
import { NativeEvent, WindowEvent } from '../../shared/windowEvents.js'
import { CallbackKind, SocketError, TranslateChannel } from './translateChannel.js'
import { SessionVerdict } from './api.js'
import { dismissToast, showToast } from './toast.js'
import { createSubtitleRelay } from './subtitleRelay.js'
import { createHearingReport } from './hearingReport.js'
import { SessionEvent, SessionState, isOn, isRunning, transition } from './translationSession.js'

export const RESUME_AFTER_BACKGROUND_MS = 3000
export const RECOVERY_DELAY_MS = 800
export const RECOVERY_MIN_INTERVAL_MS = 4000
// How soon a capture stream that died is tried again while it cannot be restarted; each failed
// try doubles the wait up to CAPTURE_RETRY_MAX_MS. A device that stays unplugged is then tried a
// few times a minute, and one that comes back is taken within seconds.
export const CAPTURE_RETRY_MS = 1000
export const CAPTURE_RETRY_MAX_MS = 8000
// A notice that stays true is shown again once its toast has gone, not with every retry.
export const NOTICE_REPEAT_MS = 3000
// A capture start that has not answered by then waits on a sound server that does not answer
// (the back end gives up on each step after some seconds): the user hears of it meanwhile.
export const CAPTURE_SLOW_MS = 1500
// A capture stream delivers its audio every few tens of milliseconds for as long as it runs, also
// silence; one that has delivered nothing for this long waits on a sound server that stopped
// answering (it does not end the stream, so no stream error comes).
export const AUDIO_STALL_MS = 1500
// A stream's first audio may come later: the monitor of an output device that nobody asked for
// low latency delivers only once the device has rendered the block it was in, up to some two
// seconds of it.
export const FIRST_AUDIO_GRACE_MS = 2500

const STREAM_LOST_TEXT = { mic: 'recovery.micStreamLost', system: 'recovery.systemStreamLost' }

// Kept in the session storage while translation is on (running or paused). The page keeps it
// across a reload, also the one after its web process died; the application keeps it while it
// runs and forgets it when it ends. The native side stops capture when the page's process dies,
// so a page that starts and finds it knows a translation ended under it and says so.
export const TRANSLATION_ON_KEY = 'translation-on'

function sessionStore() {
  return typeof sessionStorage !== 'undefined' ? sessionStorage : null
}

function failureText(failure) {
  if (typeof failure === 'string') return failure
  if (failure instanceof Error) return failure.message
  if (failure && typeof failure.message === 'string') return failure.message
  return String(failure)
}

// The user message for a failed audio operation: the back end's codes map to UI texts, any other
// text is shown as it is.
export function audioErrorMessage(failure, translate = t) {
  const text = failureText(failure)
  const colon = text.indexOf(':')
  const code = colon < 0 ? text : text.slice(0, colon)
  switch (code) {
    case 'MIC_DEVICE_NOT_FOUND':
      return translate('audio.micDeviceNotFound')
    case 'SYSTEM_AUDIO_DEVICE_NOT_FOUND':
      return translate('audio.systemAudioDeviceNotFound')
    case 'UNSUPPORTED_SAMPLE_FORMAT':
      return translate('audio.unsupportedSampleFormat')
  }
  if (text.startsWith('UNKNOWN_CHANNEL:')) return translate('audio.unknownChannel', { channel: text.slice(16) })
  return text
}

// Turns translation on and off for the main page: capture through the audio store, the two
// real-time channels, the relay to the subtitle window, and the reactions to pause, resume, close,
// language changes, lost transports, a refused connection, exhausted credit, capture streams that
// die and returning from the background. Where a run goes on each of them is decided by the
// session table (translationSession.js); this file carries out the effects of its edges.
//
// `deps`: {audio (the audio store), micChannel and systemChannel (or channelOptions, to make both
// here), subtitleWindow (the subtitle window manager), announceLanguagePair, toast and dismissToast,
// now (a monotonic clock in ms), checkSession (resolves with the service's SessionVerdict on the
// session; unknown by default), onSessionRefused (asks the user to sign in again once the service
// has refused the session), storage (where the translation-on mark is kept; the session storage by
// default), audioStallMs (how long capture may deliver nothing before the user is told;
// AUDIO_STALL_MS by default, Infinity watches nothing), subtitleRelay and hearing (what takes the
// results and the hearing state to the subtitle window; subtitleRelay.js and hearingReport.js by
// default), systemSource (the name of the one application the system channel records, or null for
// all system audio; read at every start of that channel)}.
export function createTranslationController(deps) {
  const { audio, subtitleWindow, announceLanguagePair } = deps
  const micChannel = deps.micChannel ?? new TranslateChannel('mic', false, deps.channelOptions)
  const systemChannel = deps.systemChannel ?? new TranslateChannel('system', false, deps.channelOptions)
  const toast = deps.toast ?? showToast
  const dismiss = deps.dismissToast ?? dismissToast
  // Every interval here is measured on the monotonic clock: the wall clock may be set forward or
  // back at any time, and then reads as a stall, or hides one.
  const now = deps.now ?? (() => performance.now())
  const onSessionRefusedHook = deps.onSessionRefused ?? (() => {})
  const checkSession = deps.checkSession ?? (async () => SessionVerdict.UNKNOWN)
  const audioStallMs = deps.audioStallMs ?? AUDIO_STALL_MS
  const subtitleRelay = deps.subtitleRelay ?? createSubtitleRelay()
  const hearing = deps.hearing ?? createHearingReport()

  const state = reactive({
    // The session's state (SessionState); `translating` and `paused` follow from it.
    state: SessionState.IDLE,
    translating: false,
    paused: false,
    subtitleShown: false,
    busy: false,
    recovering: false,
    // When the application last went to the background while translating; null when unset.
    backgroundSince: null,
    // When the last resume recovery began; null before the first.
    lastRecoveryAt: null,
  })
  const storage = deps.storage === undefined ? sessionStore() : deps.storage
  watch(() => state.translating, (on) => {
    try {
      if (on) storage?.setItem(TRANSLATION_ON_KEY, '1')
      else storage?.removeItem(TRANSLATION_ON_KEY)
    } catch (error) {
      console.error('Failed to keep the translation mark:', error)
    }
  }, { flush: 'sync' })

  // Counts runs: every start begins one and every pause, stop or failed start ends it. Whatever a
  // run began (a capture start, a subscription, a restart loop) checks it is still the current
  // run before it acts, so that nothing of an ended run acts on a later one.
  let run = 0
  // The end of capture and channels under way, which a start made meanwhile waits for.
  let halting = null
  let stopRequests = 0
  let unlistenAudio = null
  let recoveryTimer = null
  let recoveryReason = ''
  const lastFinal = { mic: null, system: null }
  const offChannels = []
  // The capture streams that died and are being restarted.
  const deadStreams = new Set()
  const lastAudioAt = { mic: 0, system: 0 }
  // Whether the channel's capture has delivered since it (re)started.
  const heardSinceStart = { mic: false, system: false }
  let stallTimer = null
  const checkEveryMs = audioStallMs / 3
  // When the watchdog was last due. A check that runs much later than that finds the page itself
  // stopped in between (the desktop suspended or stalled the application): the audio made
  // meanwhile is still on its way to the page, and that time says nothing of the sound server.
  let checkDueAt = 0
  const lastNotice = { text: '', at: 0 }
  // The notice of a capture stream that cannot be restarted stays while that lasts: one notice,
  // however many tries fail, gone once the stream runs again or translation stops.
  const deviceNotice = { text: '', id: null }
  // Failures reported per channel: a restart tells by them whether the stream it made has failed
  // before its start answered (the report may come either side of the answer).
  const failuresReported = { mic: 0, system: 0 }
  let retryTimer = null
  let wakeRetry = null

  // --- the session's edges ---------------------------------------------------------------------

  function enter(next) {
    if (next === state.state) return
    if (next !== SessionState.RUNNING && next !== SessionState.DEVICE_LOST) run++
    state.state = next
    state.translating = isOn(next)
    state.paused = next === SessionState.PAUSED
    audio.isTranslating = next === SessionState.RUNNING || next === SessionState.DEVICE_LOST
  }

  // Takes the edge of `event` from the present state and runs its effects in order; resolves once
  // they have ended. An event without an edge there changes nothing.
  async function dispatch(event, detail) {
    const edge = transition(state.state, event)
    if (!edge) return
    enter(edge.to)
    const context = { run, detail }
    for (const effect of edge.effects) await effects[effect](context)
  }

  async function sendPlayState(playing) {
    try {
      await emit(WindowEvent.SUBTITLE_PLAY_STATE_SYNC, { playing })
    } catch (error) {
      console.error('Failed to send the play state:', error)
    }
  }

  async function startCapture({ run: own }) {
    // A stop still ending the last run is waited for: its capture stops would end this one's.
    if (halting) await halting
    const current = () => own === run
    if (!current()) return
    await sendPlayState(true)
    const slow = setTimeout(() => {
      if (current()) notify(t('recovery.soundServerSlow'))
    }, CAPTURE_SLOW_MS)
    try {
      for (const channel of ['mic', 'system']) {
        const capture = captureOf(channel)
        if (current() && !capture.capturing()) await capture.start()
      }
    } catch (error) {
      console.error('启动全部失败:', error)
      if (current()) await dispatch(SessionEvent.START_FAILED, error)
      else await stopCaptureQuietly()
      return
    } finally {
      clearTimeout(slow)
    }
    // Stopped meanwhile: the stop has ended the channels; a capture that began after it ends too.
    if (!current()) await stopCaptureQuietly()
    else await dispatch(SessionEvent.STARTED)
  }

  async function undoStart({ detail: error }) {
    toast(audioErrorMessage(error))
    await sendPlayState(false)
    await stopCaptureQuietly()
    stopChannels()
  }

  async function halt() {
    cancelCaptureRetry()
    cancelRecovery()
    const ending = (async () => {
      await sendPlayState(false)
      try {
        if (audio.micCapturing) await audio.stopMicCapture()
        if (audio.systemCapturing) await audio.stopSystemCapture()
      } catch (error) {
        toast(t('main.stopFailed', { error: failureText(error) }))
      } finally {
        stopChannels()
      }
    })()
    halting = ending
    await ending
    if (halting === ending) halting = null
  }

  // The service turned a channel down itself: trying again at once would be turned down again.
  // Translation has stopped, once for both channels (the second report finds no edge), and the
  // service is asked about the session: only its refusal signs the user out. A connection turned
  // down for a passing reason (a restart, overload) keeps the session.
  async function checkSessionVerdict() {
    console.warn('The service refused the connection, stopping translation')
    let verdict
    try {
      verdict = await checkSession()
    } catch (error) {
      console.error('Failed to check the session:', error)
      verdict = SessionVerdict.UNKNOWN
    }
    if (verdict === SessionVerdict.REFUSED) {
      toast(t('recovery.sessionRefused'))
      onSessionRefusedHook()
    } else {
      toast(t('recovery.connectionRefused'))
    }
  }

  // --- capture and channels --------------------------------------------------------------------

  function removeAudioListener() {
    const off = unlistenAudio
    unlistenAudio = null
    if (off) off().catch((error) => console.error('Failed to end the audio subscription:', error))
  }

  function forwardAudio(event) {
    const payload = event?.payload
    if (payload?.channel === 'mic') micChannel.sendAudio(payload.data)
    else if (payload?.channel === 'system') systemChannel.sendAudio(payload.data)
    else return
    lastAudioAt[payload.channel] = now()
    heardSinceStart[payload.channel] = true
  }

  async function startChannels({ run: own }) {
    removeAudioListener()
    micChannel.joinMeeting()
    systemChannel.joinMeeting()
    const off = await listen(NativeEvent.AUDIO_PCM, forwardAudio)
    if (own !== run) {
      off().catch(() => {})
      return
    }
    unlistenAudio = off
    watchAudio()
  }

  function stopChannels() {
    stopWatchingAudio()
    removeAudioListener()
    micChannel.stopMeeting()
    systemChannel.stopMeeting()
  }

  // The one place where a channel's capture is started and stopped, for a start and a restart.
  function captureOf(channel) {
    return channel === 'mic'
      ? { capturing: () => audio.micCapturing, start: () => audio.startMicCapture(), stop: () => audio.stopMicCapture() }
      : { capturing: () => audio.systemCapturing, start: () => audio.startSystemCapture(deps.systemSource?.()), stop: () => audio.stopSystemCapture() }
  }

  async function stopCaptureQuietly() {
    try {
      if (audio.micCapturing) await audio.stopMicCapture()
      if (audio.systemCapturing) await audio.stopSystemCapture()
    } catch (error) {
      console.error('停止音频采集失败:', error)
    }
  }

  // --- capture that stops delivering ----------------------------------------------------------

  // Some channel is heard while its stream runs and has delivered lately.
  function reportHearing(at) {
    hearing.update(['mic', 'system'].some((channel) => !deadStreams.has(channel) && !quietTooLong(channel, at)))
  }

  function captureStarted(channel) {
    lastAudioAt[channel] = now()
    heardSinceStart[channel] = false
  }

  function quietTooLong(channel, at) {
    return at - lastAudioAt[channel] > audioStallMs + (heardSinceStart[channel] ? 0 : FIRST_AUDIO_GRACE_MS)
  }

  function watchAudio() {
    stopWatchingAudio()
    hearing.restart()
    captureStarted('mic')
    captureStarted('system')
    if (Number.isFinite(audioStallMs)) scheduleCheck(now())
  }

  function scheduleCheck(at) {
    checkDueAt = at + checkEveryMs
    stallTimer = setTimeout(checkAudio, checkEveryMs)
  }

  // The time the page did not run counts as heard: the quiet measured is the sound server's.
  function discountOwnStall(at) {
    const late = at - checkDueAt
    if (late <= checkEveryMs) return
    for (const channel of ['mic', 'system']) lastAudioAt[channel] = Math.min(at, lastAudioAt[channel] + late)
  }

  function stopWatchingAudio() {
    if (stallTimer !== null) clearTimeout(stallTimer)
    stallTimer = null
  }

  function checkAudio() {
    const at = now()
    discountOwnStall(at)
    scheduleCheck(at)
    if (state.state !== SessionState.RUNNING && state.state !== SessionState.DEVICE_LOST) return
    reportHearing(at)
    // A stream being restarted is told of by its own notices.
    if (state.state === SessionState.DEVICE_LOST) return
    if (['mic', 'system'].some((channel) => quietTooLong(channel, at))) {
      console.warn('Capture delivers no audio: the sound server does not answer')
      notify(t('recovery.soundServerSlow'))
    }
  }

  // --- notices ---------------------------------------------------------------------------------

  function notify(text) {
    const at = now()
    if (text === lastNotice.text && at - lastNotice.at < NOTICE_REPEAT_MS) return
    lastNotice.text = text
    lastNotice.at = at
    toast(text)
  }

  function showDeviceNotice(text) {
    if (deviceNotice.text === text) return
    clearDeviceNotice()
    deviceNotice.text = text
    deviceNotice.id = toast(text, { sticky: true }) ?? null
  }

  function clearDeviceNotice() {
    if (!deviceNotice.text) return
    const { id } = deviceNotice
    deviceNotice.text = ''
    deviceNotice.id = null
    if (id !== null) dismiss(id)
  }

  // --- capture streams that die ----------------------------------------------------------------
  //
  // The back end reports a capture stream that failed ("audio_stream_error") and keeps counting
  // it as capturing until it is stopped. While translation runs, the user is told at once and the
  // stream is stopped and started again, and tried again after a wait that grows while it cannot
  // start (a sound server that is gone, a device that was unplugged).

  // A missing device has its own message; any other failure says that the stream is being
  // restarted, in the UI's language (the back end's own text goes to the console).
  function restartFailureMessage(channel, error) {
    const mapped = audioErrorMessage(error)
    return mapped === failureText(error) ? t(STREAM_LOST_TEXT[channel]) : mapped
  }

  function waitForRetry(ms) {
    return new Promise((resolve) => {
      wakeRetry = resolve
      retryTimer = setTimeout(resolve, ms)
    })
  }

  function cancelCaptureRetry() {
    if (retryTimer !== null) clearTimeout(retryTimer)
    retryTimer = null
    const wake = wakeRetry
    wakeRetry = null
    if (wake) wake()
  }

  function onAudioStreamError(payload) {
    const channel = payload?.channel
    if (channel !== 'mic' && channel !== 'system') return
    console.error(`Capture stream ${channel} failed:`, payload?.error)
    failuresReported[channel]++
    return dispatch(SessionEvent.STREAM_LOST, channel)
  }

  async function recoverCapture({ run: own }) {
    const ended = () => own !== run
    let wait = CAPTURE_RETRY_MS
    let lastFailure = ''
    try {
      while (deadStreams.size > 0 && !ended()) {
        let failure = null
        // A stream reported while this round runs is tried in it too.
        const tried = new Set()
        const untried = () => [...deadStreams].find((c) => !tried.has(c))
        for (let channel = untried(); channel !== undefined; channel = untried()) {
          tried.add(channel)
          const capture = captureOf(channel)
          let reported
          try {
            if (capture.capturing()) await capture.stop()
            if (ended()) return
            reported = failuresReported[channel]
            await capture.start()
          } catch (error) {
            failure = { channel, error }
            continue
          }
          if (ended()) {
            // Stopped meanwhile: the stop found nothing to end yet, so this capture ends here.
            await capture.stop().catch((error) => console.error('停止音频采集失败:', error))
            return
          }
          if (failuresReported[channel] !== reported) {
            // The new stream failed already: it stays dead and is tried again after the wait.
            failure = { channel, error: 'the restarted stream failed at once' }
            continue
          }
          deadStreams.delete(channel)
          captureStarted(channel)
          console.info(`Capture stream ${channel} restarted`)
        }
        // Without a failure, what is left was reported again after its restart: a new round.
        if (failure) {
          const text = restartFailureMessage(failure.channel, failure.error)
          // The same failure again says nothing new: it is logged when it begins or changes.
          if (text !== lastFailure) console.error(`Capture stream ${failure.channel} could not be restarted:`, failure.error)
          lastFailure = text
          showDeviceNotice(text)
          await waitForRetry(wait)
          wait = Math.min(wait * 2, CAPTURE_RETRY_MAX_MS)
        }
      }
    } finally {
      retryTimer = null
      wakeRetry = null
      if (ended()) deadStreams.clear()
    }
    if (!ended()) {
      reportHearing(now())
      await dispatch(SessionEvent.STREAMS_BACK)
    }
  }

  // --- what the page and the subtitle window ask for ------------------------------------------

  async function startAll() {
    if (audio.isMicTesting) {
      toast(t('mic.cannotTranslateDuringMicTest'))
      return
    }
    if (state.state === SessionState.IDLE) {
      lastFinal.mic = null
      lastFinal.system = null
    }
    await dispatch(SessionEvent.START)
  }

  function stopAll() {
    stopRequests++
    if (state.state === SessionState.STOPPING) return halting ?? Promise.resolve()
    return dispatch(SessionEvent.STOP)
  }

  async function hideSubtitleWindow() {
    try {
      await subtitleWindow.hide()
    } catch (error) {
      console.error('Failed to hide subtitle window:', error)
    }
  }

  // Translation without its window would run on with nothing to show and no stop on the main
  // page (it shows the running label): a window that cannot be shown ends the translation.
  async function startAndShow() {
    await startAll()
    if (!state.translating) return
    state.subtitleShown = true
    try {
      await announceLanguagePair()
    } catch (error) {
      console.error('Failed to announce the language pair:', error)
    }
    try {
      await subtitleWindow.show()
    } catch (error) {
      console.error('Failed to show subtitle window:', error)
      state.subtitleShown = false
      toast(t('recovery.subtitleShowFailed'))
      await stopAll()
    }
  }

  // The start button: the subtitle window left shown by a translation that stopped (spent credit)
  // only needs the translation again.
  async function start() {
    if (state.busy) return
    state.busy = true
    try {
      if (state.subtitleShown) await startAll()
      else await startAndShow()
    } catch (error) {
      console.error('Start action failed:', error)
    } finally {
      state.busy = false
    }
  }

  async function hideAndStop() {
    state.subtitleShown = false
    await hideSubtitleWindow()
    await stopAll()
  }

  // The companion device went away: translation ends with its window.
  async function end() {
    if (state.subtitleShown || state.translating) await hideAndStop()
  }

  async function resetTranslation() {
    state.busy = false
    state.subtitleShown = false
    await hideSubtitleWindow()
    await stopAll()
  }

  function togglePause() {
    if (state.state === SessionState.PAUSED) return dispatch(SessionEvent.RESUME)
    if (isRunning(state.state)) return dispatch(SessionEvent.PAUSE)
    if (state.subtitleShown) return startAll()
  }

  // The subtitle window's play button says which way it went.
  function onPlayToggle(playing) {
    if (!playing) return dispatch(SessionEvent.PAUSE)
    if (state.state === SessionState.IDLE) return startAll()
    return dispatch(SessionEvent.RESUME)
  }

  // --- reactions -------------------------------------------------------------------------------

  function relay({ channelRef, message }) {
    if (message?.isFinish && channelRef in lastFinal) lastFinal[channelRef] = message
    subtitleRelay.push(channelRef, message)
  }

  // The latest final record of the channel ('mic' or 'system') in this translation, or null.
  const lastFinalRecord = (channel) => lastFinal[channel] ?? null

  const onTransportClose = () => dispatch(SessionEvent.TRANSPORT_LOST)
  const onConnectionRefused = () => dispatch(SessionEvent.CONNECTION_REFUSED)
  const onOutOfCredit = () => dispatch(SessionEvent.CREDIT_SPENT)

  async function onSubtitleClosed() {
    state.subtitleShown = false
    await stopAll()
  }

  // A paused translation has no connection to rebuild: its resume connects in the pair chosen by
  // then.
  function onLanguageChanged() {
    if (!state.subtitleShown) return
    return dispatch(SessionEvent.LANGUAGE_CHANGED)
  }

  // Registers the result and error reactions on both channels.
  function attachChannels() {
    detachChannels()
    for (const channel of [micChannel, systemChannel]) {
      offChannels.push(
        channel.addCallBack(relay, CallbackKind.SEND_MSG),
        channel.addErrorCallBack(onTransportClose, SocketError.TRANSPORT_CLOSE),
        channel.addErrorCallBack(onOutOfCredit, SocketError.OUT_OF_CREDIT),
        channel.addErrorCallBack(onConnectionRefused, SocketError.SESSION_REFUSED),
      )
    }
  }

  function detachChannels() {
    for (const off of offChannels.splice(0)) off?.()
  }

  // --- resume recovery -------------------------------------------------------------------------

  // A capture stream being restarted is left to that: a full restart meanwhile would only fail
  // on the same missing resource and end the translation.
  const eligible = () =>
    state.subtitleShown && state.state === SessionState.RUNNING && !state.busy && !state.recovering

  function onBackground() {
    if (state.subtitleShown && isRunning(state.state)) state.backgroundSince = now()
  }

  function onForeground(reason) {
    if (!eligible() || state.backgroundSince === null) return
    if (now() - state.backgroundSince < RESUME_AFTER_BACKGROUND_MS) return
    cancelRecovery()
    recoveryReason = reason
    recoveryTimer = setTimeout(runRecovery, RECOVERY_DELAY_MS)
  }

  function cancelRecovery() {
    if (recoveryTimer !== null) clearTimeout(recoveryTimer)
    recoveryTimer = null
  }

  async function runRecovery() {
    recoveryTimer = null
    if (!eligible()) return
    if (state.lastRecoveryAt !== null && now() - state.lastRecoveryAt < RECOVERY_MIN_INTERVAL_MS) return
    state.lastRecoveryAt = now()
    state.backgroundSince = null
    state.recovering = true
    state.busy = true
    console.info('Recovering translation after app resume: ' + recoveryReason)
    try {
      const ownStop = stopRequests + 1
      await stopAll()
      // Another stop while this one waited ended the translation: it must stay ended.
      if (stopRequests !== ownStop) return
      await startAll()
    } catch (error) {
      console.error('恢复翻译失败:', error)
      toast(audioErrorMessage(error))
    } finally {
      state.recovering = false
      state.busy = false
    }
  }

  // A translation that was on when the page was last loaded ended with that page (it was reloaded,
  // or its web process died): the user is told that it stopped, once. Called when the page starts.
  function noticeInterruptedTranslation() {
    if (!storage || state.translating) return
    try {
      if (storage.getItem(TRANSLATION_ON_KEY) === null) return
      storage.removeItem(TRANSLATION_ON_KEY)
    } catch (error) {
      console.error('Failed to read the translation mark:', error)
      return
    }
    toast(t('recovery.translationInterrupted'))
  }

  // Ends what the controller runs when the main page goes.
  function detach() {
    subtitleRelay.flush()
    run++
    cancelCaptureRetry()
    cancelRecovery()
    clearDeviceNotice()
    stopChannels()
    detachChannels()
  }

  // What each effect named in the session table does.
  const effects = {
    startCapture,
    join: startChannels,
    undoStart,
    halt,
    settle: ({ run: own }) => {
      if (own === run) return dispatch(SessionEvent.STOPPED)
    },
    rebuild: () => {
      micChannel.rebuildMeeting()
      systemChannel.rebuildMeeting()
    },
    reconnect: () => {
      console.log('Socket disconnected, attempting to reconnect...')
      toast(t('main.reconnecting'))
      micChannel.reconnectSocket()
      systemChannel.reconnectSocket()
    },
    creditNotice: () => {
      console.log('Out of credit, stopping translation...')
      toast(t('main.outOfCredit'))
    },
    checkSession: checkSessionVerdict,
    deviceNotice: ({ detail: channel }) => {
      notify(t(STREAM_LOST_TEXT[channel]))
      deadStreams.add(channel)
      reportHearing(now())
    },
    recoverCapture,
    clearNotice: clearDeviceNotice,
  }

  Object.defineProperties(state, {
    isRunning: { get: () => isRunning(state.state) },
    isPaused: { get: () => state.state === SessionState.PAUSED },
  })
  // The channels keep private state: they must not be wrapped in the reactive state.
  return Object.assign(state, {
    micChannel: markRaw(micChannel), systemChannel: markRaw(systemChannel),
    start, end, startAll, stopAll, startAndShow, hideAndStop, resetTranslation, togglePause, lastFinalRecord, audioErrorMessage,
    relay, onTransportClose, onOutOfCredit, onConnectionRefused, onAudioStreamError, onPlayToggle, onSubtitleClosed,
    onLanguageChanged,
    onBackground, onForeground, cancelRecovery, attachChannels, detach, noticeInterruptedTranslation,
  })
}

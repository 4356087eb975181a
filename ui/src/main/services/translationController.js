import { markRaw, reactive, watch } from 'vue'
import { emit, listen } from '../../shared/native/index.js'
import { t } from '../../shared/i18n/index.js'
import { NativeEvent, WindowEvent } from '../../shared/windowEvents.js'
import { CallbackKind, SocketError } from './translateChannel.js'
import { SessionVerdict } from './api.js'
import { showToast } from './toast.js'
import { createSubtitleRelay } from './subtitleRelay.js'
import { createHearingReport } from './hearingReport.js'

export const RESUME_AFTER_BACKGROUND_MS = 3000
export const RECOVERY_DELAY_MS = 800
export const RECOVERY_MIN_INTERVAL_MS = 4000
// How often a capture stream that died is tried again while it cannot be restarted.
export const CAPTURE_RETRY_MS = 1000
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
// die and returning from the background.
//
// `deps`: {audio (the audio store), micChannel, systemChannel, subtitleWindow (the subtitle window
// manager), announceLanguagePair, toast, now (a monotonic clock in ms), checkSession (resolves with
// the service's SessionVerdict on the session; unknown by default), onSessionRefused (asks the user
// to sign in again once the service has refused the session), storage (where the translation-on
// mark is kept; the session storage by default), audioStallMs (how long capture may deliver nothing
// before the user is told; AUDIO_STALL_MS by default, Infinity watches nothing), subtitleRelay and
// hearing (what takes the results and the hearing state to the subtitle window; subtitleRelay.js
// and hearingReport.js by default)}.
export function createTranslationController(deps) {
  const { audio, micChannel, systemChannel, subtitleWindow, announceLanguagePair } = deps
  const toast = deps.toast ?? showToast
  // Every interval here is measured on the monotonic clock: the wall clock may be set forward or
  // back at any time, and then reads as a stall, or hides one.
  const now = deps.now ?? (() => performance.now())
  const onSessionRefusedHook = deps.onSessionRefused ?? (() => {})
  const checkSession = deps.checkSession ?? (async () => SessionVerdict.UNKNOWN)
  const audioStallMs = deps.audioStallMs ?? AUDIO_STALL_MS

  const state = reactive({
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

  let recoveryTimer = null
  let recoveryReason = ''
  let unlistenAudio = null
  // Counts channel stops, so that a subscription still being made when a stop came is dropped.
  let channelEpoch = 0
  // Counts stops of the whole translation, so that a start or a recovery still waiting on the
  // native side when a stop came (a sign-out, a closed subtitle window) connects nothing after it.
  let stopEpoch = 0

  async function sendPlayState(playing) {
    try {
      await emit(WindowEvent.SUBTITLE_PLAY_STATE_SYNC, { playing })
    } catch (error) {
      console.error('Failed to send the play state:', error)
    }
  }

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

  // --- capture that stops delivering ----------------------------------------------------------

  const subtitleRelay = deps.subtitleRelay ?? createSubtitleRelay()
  const hearing = deps.hearing ?? createHearingReport()
  // Some channel is heard while its stream runs and has delivered lately.
  const reportHearing = (at) =>
    hearing.update(['mic', 'system'].some((channel) => !deadStreams.has(channel) && !quietTooLong(channel, at)))

  const lastAudioAt = { mic: 0, system: 0 }
  // Whether the channel's capture has delivered since it (re)started.
  const heardSinceStart = { mic: false, system: false }
  let stallTimer = null
  const checkEveryMs = audioStallMs / 3
  // When the watchdog was last due. A check that runs much later than that finds the page itself
  // stopped in between (the desktop suspended or stalled the application): the audio made
  // meanwhile is still on its way to the page, and that time says nothing of the sound server.
  let checkDueAt = 0

  function captureStarted(channel) {
    lastAudioAt[channel] = now()
    heardSinceStart[channel] = false
  }

  const quietTooLong = (channel, at) =>
    at - lastAudioAt[channel] > audioStallMs + (heardSinceStart[channel] ? 0 : FIRST_AUDIO_GRACE_MS)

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
    if (!state.translating || state.paused) return
    reportHearing(at)
    // A stream being restarted is told of by its own notices.
    if (captureRecoveryRunning) return
    if (['mic', 'system'].some((channel) => quietTooLong(channel, at))) {
      console.warn('Capture delivers no audio: the sound server does not answer')
      notify(t('recovery.soundServerSlow'))
    }
  }

  async function startChannels() {
    removeAudioListener()
    micChannel.joinMeeting()
    systemChannel.joinMeeting()
    const epoch = channelEpoch
    const off = await listen(NativeEvent.AUDIO_PCM, forwardAudio)
    if (epoch !== channelEpoch) {
      off().catch(() => {})
      return
    }
    unlistenAudio = off
    watchAudio()
  }

  function stopChannels() {
    channelEpoch++
    stopWatchingAudio()
    removeAudioListener()
    micChannel.stopMeeting()
    systemChannel.stopMeeting()
  }

  async function stopCaptureQuietly() {
    try {
      if (audio.micCapturing) await audio.stopMicCapture()
      if (audio.systemCapturing) await audio.stopSystemCapture()
    } catch (error) {
      console.error('停止音频采集失败:', error)
    }
  }

  async function startAll() {
    if (audio.isMicTesting) {
      toast(t('mic.cannotTranslateDuringMicTest'))
      return
    }
    const epoch = stopEpoch
    const stopped = () => epoch !== stopEpoch
    state.translating = true
    await sendPlayState(true)
    const slow = setTimeout(() => {
      if (!stopped()) notify(t('recovery.soundServerSlow'))
    }, CAPTURE_SLOW_MS)
    try {
      if (!stopped() && !audio.micCapturing) await audio.startMicCapture()
      if (!stopped() && !audio.systemCapturing) await audio.startSystemCapture(deps.systemSource?.())
      clearTimeout(slow)
      if (stopped()) {
        // The stop has already ended the channels; a capture that began after it must end too.
        await stopCaptureQuietly()
        return
      }
      await startChannels()
    } catch (error) {
      clearTimeout(slow)
      console.error('启动全部失败:', error)
      toast(audioErrorMessage(error))
      state.translating = false
      await sendPlayState(false)
      await stopCaptureQuietly()
      stopChannels()
    } finally {
      audio.isTranslating = state.translating
    }
  }

  async function stopAll() {
    stopEpoch++
    cancelCaptureRetry()
    state.translating = false
    state.paused = false
    await sendPlayState(false)
    try {
      if (audio.micCapturing) await audio.stopMicCapture()
      if (audio.systemCapturing) await audio.stopSystemCapture()
    } catch (error) {
      toast(t('main.stopFailed', { error: failureText(error) }))
    } finally {
      stopChannels()
      audio.isTranslating = state.translating
    }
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

  async function hideAndStop() {
    state.subtitleShown = false
    await hideSubtitleWindow()
    stopAll()
  }

  async function resetTranslation() {
    state.paused = false
    state.busy = false
    state.subtitleShown = false
    await hideSubtitleWindow()
    await stopAll()
  }

  // --- reactions -------------------------------------------------------------------------------

  function relay({ channelRef, message }) {
    subtitleRelay.push(channelRef, message)
  }

  function onTransportClose() {
    console.log('Socket disconnected, attempting to reconnect...')
    toast(t('main.reconnecting'))
    if (state.translating && !state.paused) {
      micChannel.reconnectSocket()
      systemChannel.reconnectSocket()
    }
  }

  // The service turned a channel down itself: trying again at once would be turned down again.
  // Translation stops, once for both channels (the first report has ended it when the second
  // comes), and the service is asked about the session: only its refusal signs the user out. A
  // connection turned down for a passing reason (a restart, overload) keeps the session.
  async function onConnectionRefused() {
    if (!state.translating) return
    console.warn('The service refused the connection, stopping translation')
    const stopped = stopAll()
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
    await stopped
  }

  function onOutOfCredit() {
    console.log('Out of credit, stopping translation...')
    toast(t('main.outOfCredit'))
    return stopAll()
  }

  async function onPlayToggle(playing) {
    if (playing) {
      state.paused = false
      await startAll()
    } else {
      await stopAll()
      state.translating = true
      state.paused = true
    }
  }

  async function onSubtitleClosed() {
    state.subtitleShown = false
    await stopAll()
  }

  function onLanguageChanged() {
    if (!state.subtitleShown || !state.translating) return
    micChannel.rebuildMeeting()
    systemChannel.rebuildMeeting()
  }

  // Registers the result and error reactions on both channels.
  function attachChannels() {
    for (const channel of [micChannel, systemChannel]) {
      channel.addCallBack(relay, CallbackKind.SEND_MSG)
      channel.addErrorCallBack(onTransportClose, SocketError.TRANSPORT_CLOSE)
      channel.addErrorCallBack(onOutOfCredit, SocketError.OUT_OF_CREDIT)
      channel.addErrorCallBack(onConnectionRefused, SocketError.SESSION_REFUSED)
    }
  }

  // --- capture streams that die ----------------------------------------------------------------
  //
  // The back end reports a capture stream that failed ("audio_stream_error") and keeps counting
  // it as capturing until it is stopped. While translation runs, the user is told at once and the
  // stream is stopped and started again, and tried again every CAPTURE_RETRY_MS while it cannot
  // start (a sound server that is gone, a device that was unplugged), telling the user meanwhile.

  const deadStreams = new Set()
  // Failures reported per channel: a restart tells by them whether the stream it made has failed
  // before its start answered (the report may come either side of the answer).
  const failuresReported = { mic: 0, system: 0 }
  let captureRecoveryRunning = false
  let retryTimer = null
  let wakeRetry = null
  const lastNotice = { text: '', at: 0 }

  function notify(text) {
    const at = now()
    if (text === lastNotice.text && at - lastNotice.at < NOTICE_REPEAT_MS) return
    lastNotice.text = text
    lastNotice.at = at
    toast(text)
  }

  const captureOf = (channel) => (channel === 'mic'
    ? { capturing: () => audio.micCapturing, start: () => audio.startMicCapture(), stop: () => audio.stopMicCapture() }
    : { capturing: () => audio.systemCapturing, start: () => audio.startSystemCapture(deps.systemSource?.()), stop: () => audio.stopSystemCapture() })

  // A missing device has its own message; any other failure says that the stream is being
  // restarted, in the UI's language (the back end's own text goes to the console).
  function restartFailureMessage(channel, error) {
    const mapped = audioErrorMessage(error)
    return mapped === failureText(error) ? t(STREAM_LOST_TEXT[channel]) : mapped
  }

  function waitForRetry() {
    return new Promise((resolve) => {
      wakeRetry = resolve
      retryTimer = setTimeout(resolve, CAPTURE_RETRY_MS)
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
    if (!state.translating || state.paused) return
    notify(t(STREAM_LOST_TEXT[channel]))
    deadStreams.add(channel)
    reportHearing(now())
    if (!captureRecoveryRunning) recoverCapture()
  }

  async function recoverCapture() {
    captureRecoveryRunning = true
    const epoch = stopEpoch
    const ended = () => epoch !== stopEpoch || !state.translating || state.paused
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
            // The new stream failed already: it stays dead and is tried again after the pause.
            failure = { channel, error: 'the restarted stream failed at once' }
            continue
          }
          deadStreams.delete(channel)
          captureStarted(channel)
          console.info(`Capture stream ${channel} restarted`)
        }
        // Without a failure, what is left was reported again after its restart: a new round.
        if (failure) {
          console.error(`Capture stream ${failure.channel} could not be restarted:`, failure.error)
          notify(restartFailureMessage(failure.channel, failure.error))
          await waitForRetry()
        }
      }
    } finally {
      retryTimer = null
      wakeRetry = null
      if (ended()) deadStreams.clear()
      captureRecoveryRunning = false
    }
  }

  // --- resume recovery -------------------------------------------------------------------------

  // A capture stream being restarted is left to that: a full restart meanwhile would only fail
  // on the same missing resource and end the translation.
  const eligible = () =>
    state.subtitleShown && state.translating && !state.paused && !state.busy && !state.recovering && !captureRecoveryRunning

  function onBackground() {
    if (state.subtitleShown && state.translating && !state.paused) state.backgroundSince = now()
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
      const ownStop = stopEpoch + 1
      await stopAll()
      // Another stop while this one waited ended the translation: it must stay ended.
      if (stopEpoch !== ownStop) return
      state.paused = false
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
    stopEpoch++
    cancelCaptureRetry()
    cancelRecovery()
    stopChannels()
  }

  // The channels keep private state: they must not be wrapped in the reactive state.
  return Object.assign(state, {
    micChannel: markRaw(micChannel), systemChannel: markRaw(systemChannel),
    startAll, stopAll, startAndShow, hideAndStop, resetTranslation, audioErrorMessage,
    relay, onTransportClose, onOutOfCredit, onConnectionRefused, onAudioStreamError, onPlayToggle, onSubtitleClosed,
    onLanguageChanged,
    onBackground, onForeground, cancelRecovery, attachChannels, detach, noticeInterruptedTranslation,
  })
}

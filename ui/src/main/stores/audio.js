import { defineStore } from 'pinia'
import { ref, watch } from 'vue'
import { invoke, listen } from '../../shared/native/index.js'
import { NativeEvent } from '../../shared/windowEvents.js'
import { t } from '../../shared/i18n/index.js'
import { showToast } from '../services/toast.js'

export const WAVEFORM_BAR_COUNT = 64
const LEVEL_GAIN = 3
const LEVEL_CEILING = 1

const silentBars = () => new Array(WAVEFORM_BAR_COUNT).fill(0)

// 64 bar levels from a list of samples: the mean absolute value of each bucket, times 3, capped
// at 1. Samples beyond 64 whole buckets are not looked at; a missing sample counts as 0.
export function computeBarLevels(samples) {
  const list = Array.isArray(samples) ? samples : []
  const length = list.length
  const bucket = Math.max(1, Math.floor(length / WAVEFORM_BAR_COUNT))
  const levels = silentBars()
  for (let bar = 0; bar < WAVEFORM_BAR_COUNT; bar++) {
    const start = bar * bucket
    const end = Math.min(start + bucket, length)
    if (start >= end) continue
    let sum = 0
    for (let i = start; i < end; i++) sum += Math.abs(Number(list[i]) || 0)
    levels[bar] = Math.min((sum / (end - start)) * LEVEL_GAIN, LEVEL_CEILING)
  }
  return levels
}

// The main window's one place for audio: device names, the capture flags, the translating and
// mic-test flags, and the level bars of the back end's "audio_waveform" events.
export const useAudioStore = defineStore('audio', () => {
  const micDevices = ref([])
  const systemDevices = ref([])
  const micCapturing = ref(false)
  const systemCapturing = ref(false)
  const micWaveform = ref(silentBars())
  const systemWaveform = ref(silentBars())
  const isTranslating = ref(false)
  const isMicTesting = ref(false)
  let pendingLoad = null
  let unlistenWaveform = null
  let waveformWanted = false
  let waveformListenPending = false

  function loadDevices() {
    if (pendingLoad) return pendingLoad
    pendingLoad = (async () => {
      try {
        const reply = await invoke('get_audio_devices')
        micDevices.value = (reply?.microphones ?? []).map((name, index) => ({ id: `mic_${index}`, name }))
        systemDevices.value = (reply?.system_audio ?? []).map((name, index) => ({ id: `system_${index}`, name }))
      } catch (error) {
        showToast(t('audio.loadDevicesFailed'))
        console.error('加载音频设备失败:', error)
      } finally {
        pendingLoad = null
      }
    })()
    return pendingLoad
  }

  function captureActions(channel, capturing, waveform, startText, stopText) {
    // `application`: the one application the "system" channel records; none for all system audio.
    async function start(application) {
      if (capturing.value) return
      try {
        await invoke('start_audio_capture', application == null ? { channel } : { channel, application })
      } catch (error) {
        console.error(startText, error)
        throw error
      }
      capturing.value = true
    }
    async function stop() {
      if (!capturing.value) return
      try {
        await invoke('stop_audio_capture', { channel })
      } catch (error) {
        console.error(stopText, error)
        throw error
      }
      capturing.value = false
      waveform.value = silentBars()
    }
    return [start, stop]
  }

  const [startMicCapture, stopMicCapture] = captureActions('mic', micCapturing, micWaveform, '启动麦克风采集失败:', '停止麦克风采集失败:')
  const [startSystemCapture, stopSystemCapture] = captureActions(
    'system', systemCapturing, systemWaveform, '启动系统音频采集失败:', '停止系统音频采集失败:')

  async function getStatus() {
    try {
      const status = await invoke('get_capture_status')
      micCapturing.value = Boolean(status?.mic_capturing)
      systemCapturing.value = Boolean(status?.system_capturing)
    } catch (error) {
      console.error('获取采集状态失败:', error)
    }
  }

  function onWaveform(payload) {
    const channel = payload?.channel
    if (isTranslating.value && channel === 'mic') return
    const levels = computeBarLevels(payload?.samples)
    if (channel === 'mic') micWaveform.value = levels
    else systemWaveform.value = levels
  }

  // Starting and ending may overlap: whichever was asked last holds once the subscription exists.
  async function startWaveformListener() {
    waveformWanted = true
    if (unlistenWaveform || waveformListenPending) return
    waveformListenPending = true
    try {
      const off = await listen(NativeEvent.AUDIO_WAVEFORM, (event) => onWaveform(event.payload))
      if (waveformWanted) unlistenWaveform = off
      else off().catch(() => {})
    } catch (error) {
      console.error('Failed to listen to audio_waveform:', error)
    } finally {
      waveformListenPending = false
    }
  }

  function stopWaveformListener() {
    waveformWanted = false
    const off = unlistenWaveform
    unlistenWaveform = null
    if (off) off().catch(() => {})
  }

  // Only the microphone test draws the bars, so the page listens to the waveform only while the
  // test runs; the back end builds no waveform for a page that does not listen.
  watch(isMicTesting, (testing) => (testing ? startWaveformListener() : stopWaveformListener()), { flush: 'sync' })

  return {
    micDevices, systemDevices, micCapturing, systemCapturing, micWaveform, systemWaveform,
    isTranslating, isMicTesting,
    loadDevices, startMicCapture, stopMicCapture, startSystemCapture, stopSystemCapture, getStatus,
    onWaveform, startWaveformListener, stopWaveformListener,
  }
})

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { installFakeInternals } from '../../shared/native/testing/fakeInternals.js'
import { WAVEFORM_BAR_COUNT, computeBarLevels, useAudioStore } from './audio.js'

describe('computeBarLevels', () => {
  const zeros = (n) => new Array(n).fill(0)

  it.each([
    ['an empty list', [], zeros(64)],
    ['no list', undefined, zeros(64)],
    ['10 samples of 0.5 (capped at 1)', new Array(10).fill(0.5), [...new Array(10).fill(1), ...zeros(54)]],
    ['nulls as 0', [null, 0.1, null], [0, 0.1 * 3, 0, ...zeros(61)].map((v) => expect.closeTo(v, 10))],
  ])('%s', (_, samples, expected) => {
    expect(computeBarLevels(samples)).toEqual(expected)
  })

  it('averages absolute values over buckets and ignores what is left over', () => {
    const alternating = Array.from({ length: 128 }, (_, i) => (i % 2 ? -0.1 : 0.1))
    for (const level of computeBarLevels(alternating)) expect(level).toBeCloseTo(0.3, 10)

    // 160 samples: buckets of 2 over the first 128; the last 32 (loud) are not used.
    const samples = [...Array.from({ length: 128 }, (_, i) => (i < 2 ? 0.2 : 0)), ...new Array(32).fill(1)]
    const levels = computeBarLevels(samples)
    expect(levels).toHaveLength(WAVEFORM_BAR_COUNT)
    expect(levels[0]).toBeCloseTo(0.6, 10)
    expect(levels.slice(1)).toEqual(zeros(63))
  })
})

describe('audio store', () => {
  let fake
  let store
  beforeEach(() => {
    setActivePinia(createPinia())
    fake = installFakeInternals()
    store = useAudioStore()
    vi.spyOn(console, 'error').mockImplementation(() => {})
  })
  afterEach(() => {
    vi.restoreAllMocks()
    fake.uninstall()
  })

  it('loads the device names once for overlapping callers', async () => {
    let answer
    fake.handle('get_audio_devices', () => new Promise((resolve) => { answer = resolve }))
    const first = store.loadDevices()
    const second = store.loadDevices()
    await vi.waitFor(() => expect(answer).toBeTypeOf('function'))
    answer({ microphones: ['A', 'B'], system_audio: ['Speakers'] })
    await Promise.all([first, second])
    expect(fake.callsOf('get_audio_devices')).toHaveLength(1)
    expect(store.micDevices).toEqual([{ id: 'mic_0', name: 'A' }, { id: 'mic_1', name: 'B' }])
    expect(store.systemDevices).toEqual([{ id: 'system_0', name: 'Speakers' }])
  })

  it('keeps the previous lists and shows a toast when the load fails', async () => {
    const toasts = []
    window.showToast = (message) => toasts.push(message)
    fake.handle('get_audio_devices', () => ({ microphones: ['A'], system_audio: [] }))
    await store.loadDevices()
    fake.handle('get_audio_devices', () => { throw 'pulse gone' })
    await expect(store.loadDevices()).resolves.toBeUndefined()
    expect(store.micDevices).toEqual([{ id: 'mic_0', name: 'A' }])
    expect(toasts).toEqual(['加载音频设备失败'])
    expect(console.error).toHaveBeenCalledWith('加载音频设备失败:', 'pulse gone')
    delete window.showToast
  })

  it('invokes capture commands only when the flag asks for it and passes refusals on', async () => {
    fake.handle('start_audio_capture', ({ channel }) => {
      if (channel === 'mic') throw 'MIC_DEVICE_NOT_FOUND'
      return 'ok'
    })
    fake.handle('stop_audio_capture', () => 'ok')
    await expect(store.startMicCapture()).rejects.toBe('MIC_DEVICE_NOT_FOUND')
    expect(store.micCapturing).toBe(false)
    await store.stopSystemCapture()
    expect(fake.callsOf('stop_audio_capture')).toHaveLength(0)

    await store.startSystemCapture()
    await store.startSystemCapture()
    expect(fake.callsOf('start_audio_capture').map((c) => c.args)).toEqual([{ channel: 'mic' }, { channel: 'system' }])
    store.onWaveform({ channel: 'system', samples: [1] })
    expect(store.systemWaveform[0]).toBe(1)
    await store.stopSystemCapture()
    expect(store.systemCapturing).toBe(false)
    expect(store.systemWaveform).toEqual(new Array(64).fill(0))
  })

  it('reads the capture status and keeps the flags when that fails', async () => {
    fake.handle('get_capture_status', () => ({ mic_capturing: true, system_capturing: false }))
    await store.getStatus()
    expect([store.micCapturing, store.systemCapturing]).toEqual([true, false])
    fake.handle('get_capture_status', () => { throw 'no' })
    await store.getStatus()
    expect(store.micCapturing).toBe(true)
  })

  it('draws waveform events, but no microphone ones while translating', async () => {
    await store.startWaveformListener()
    fake.emit('audio_waveform', { channel: 'mic', samples: [0.1, 0.1] })
    await vi.waitFor(() => expect(store.micWaveform[0]).toBeCloseTo(0.3))
    store.isTranslating = true
    fake.emit('audio_waveform', { channel: 'mic', samples: [0.2] })
    fake.emit('audio_waveform', { channel: 'system', samples: [0.2] })
    await vi.waitFor(() => expect(store.systemWaveform[0]).toBeCloseTo(0.6))
    expect(store.micWaveform[0]).toBeCloseTo(0.3)
    store.stopWaveformListener()
    await vi.waitFor(() => expect(fake.listenerCount('audio_waveform')).toBe(0))
  })

  it('listens to the waveform only while the microphone test runs, also when the test ends at once', async () => {
    expect(fake.listenerCount('audio_waveform')).toBe(0)
    store.isMicTesting = true
    await vi.waitFor(() => expect(fake.listenerCount('audio_waveform')).toBe(1))
    fake.emit('audio_waveform', { channel: 'mic', samples: [0.1, 0.1] })
    await vi.waitFor(() => expect(store.micWaveform[0]).toBeCloseTo(0.3))
    store.isMicTesting = false
    await vi.waitFor(() => expect(fake.listenerCount('audio_waveform')).toBe(0))

    // Ended before the subscription was in place, then started and ended again.
    store.isMicTesting = true
    store.isMicTesting = false
    store.isMicTesting = true
    store.isMicTesting = false
    await vi.waitFor(() => expect(fake.callsOf('plugin:event|unlisten')).toHaveLength(2))
    expect(fake.listenerCount('audio_waveform')).toBe(0)
    expect(fake.callsOf('plugin:event|listen')).toHaveLength(2)

    store.isMicTesting = true
    store.isMicTesting = false
    store.isMicTesting = true
    await vi.waitFor(() => expect(fake.listenerCount('audio_waveform')).toBe(1))
    await Promise.resolve()
    expect(fake.listenerCount('audio_waveform')).toBe(1)
  })
})

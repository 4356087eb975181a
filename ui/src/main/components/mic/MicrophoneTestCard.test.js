import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { installFakeInternals } from '../../../shared/native/testing/fakeInternals.js'
import { i18n } from '../../../shared/i18n/index.js'
import { useAudioStore } from '../../stores/audio.js'
import MicrophoneTestCard from './MicrophoneTestCard.vue'
import { barHeight } from './bars.js'

it.each([[0, 4], [0.01, 4], [0.025, 4], [0.5, 80], [1, 160]])('a level of %s gives a %s px bar', (level, px) => {
  expect(barHeight(level)).toBe(px)
})

describe('MicrophoneTestCard', () => {
  let fake
  let audio
  let wrapper
  let toasts

  beforeEach(() => {
    setActivePinia(createPinia())
    fake = installFakeInternals({ start_audio_capture: () => 'ok', stop_audio_capture: () => 'ok' })
    audio = useAudioStore()
    toasts = []
    window.showToast = (message) => toasts.push(message)
    i18n.global.locale.value = 'en-US'
    wrapper = mount(MicrophoneTestCard, { global: { plugins: [i18n] } })
  })
  afterEach(() => {
    if (wrapper) wrapper.unmount()
    fake.uninstall()
    delete window.showToast
    i18n.global.locale.value = 'zh-CN'
  })

  const heights = () => wrapper.findAll('.bar').map((bar) => bar.element.style.height)

  it('starts and stops the test and draws the microphone levels meanwhile', async () => {
    expect(wrapper.find('.overlay').text()).toBe('Click Start Test to view waveform')
    await wrapper.find('.mic-button').trigger('click')
    await flushPromises()
    expect(audio.isMicTesting).toBe(true)
    expect(wrapper.find('.mic-button').text()).toBe('Stop Test')
    expect(wrapper.find('.overlay').exists()).toBe(false)
    audio.onWaveform({ channel: 'mic', samples: [0.5 / 3, 1] })
    await flushPromises()
    expect(heights().slice(0, 3)).toEqual(['80px', '160px', '4px'])

    await wrapper.find('.mic-button').trigger('click')
    await flushPromises()
    expect(audio.isMicTesting).toBe(false)
    expect(fake.callsOf('stop_audio_capture').map((c) => c.args)).toEqual([{ channel: 'mic' }])
  })

  it('shows the mapped message and stays idle when there is no microphone', async () => {
    fake.handle('start_audio_capture', () => { throw 'MIC_DEVICE_NOT_FOUND' })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    await wrapper.find('.mic-button').trigger('click')
    await flushPromises()
    expect(toasts).toEqual(['No microphone device found'])
    expect(console.error).toHaveBeenCalledWith('Microphone test failed', 'MIC_DEVICE_NOT_FOUND')
    expect(audio.isMicTesting).toBe(false)
    expect(wrapper.find('.mic-button').text()).toBe('Start Test')
    vi.restoreAllMocks()
  })

  it('is unavailable while translating: flat bars, overlay, no command', async () => {
    audio.isTranslating = true
    audio.micWaveform = new Array(64).fill(1)
    await flushPromises()
    expect(heights()).toEqual(new Array(64).fill('4px'))
    expect(wrapper.find('.overlay').text()).toBe('Translation in progress. Mic test unavailable.')
    expect(wrapper.find('.mic-button').attributes('disabled')).toBeDefined()
    await wrapper.find('.mic-button').trigger('click')
    expect(fake.calls).toEqual([])
  })

  it('stops the capture once when removed during a test', async () => {
    await wrapper.find('.mic-button').trigger('click')
    await flushPromises()
    wrapper.unmount()
    wrapper = null
    await flushPromises()
    expect(fake.callsOf('stop_audio_capture').map((c) => c.args)).toEqual([{ channel: 'mic' }])
    expect(audio.isMicTesting).toBe(false)
  })
})

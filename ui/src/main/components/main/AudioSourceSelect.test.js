import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { installFakeInternals } from '../../../shared/native/testing/fakeInternals.js'
import { i18n } from '../../../shared/i18n/index.js'
import { useAudioStore } from '../../stores/audio.js'
import { AUDIO_SOURCE_KEY } from '../../stores/audioSource.js'
import AudioSourceSelect from './AudioSourceSelect.vue'

const app = (name, streams = 1, icon = '') => ({ name, icon_name: icon, streams })

describe('AudioSourceSelect', () => {
  let fake
  let wrapper
  let toasts

  // A page made anew, as after a restart of the program: a fresh store reads the kept choice.
  async function mountPage() {
    setActivePinia(createPinia())
    wrapper = mount(AudioSourceSelect, { global: { plugins: [i18n] } })
    await flushPromises()
  }
  const labels = () => wrapper.findAll('option').map((option) => option.text())
  const emitted = async (event, payload) => {
    fake.emit(event, payload)
    await new Promise((resolve) => setTimeout(resolve, 0))
    await flushPromises()
  }

  beforeEach(async () => {
    localStorage.clear()
    fake = installFakeInternals({
      get_audio_applications: () => ({ applications: [app('callapp', 2, 'call-start'), app('music')] }),
      start_audio_capture: () => 'system 音频采集已启动',
    })
    toasts = []
    window.showToast = (message) => toasts.push(message)
    vi.spyOn(console, 'error').mockImplementation(() => {})
    i18n.global.locale.value = 'en-US'
    await mountPage()
  })
  afterEach(() => {
    wrapper?.unmount()
    fake.uninstall()
    delete window.showToast
    i18n.global.locale.value = 'zh-CN'
    vi.restoreAllMocks()
  })

  it('offers all system audio first, then the applications playing, and keeps the list current', async () => {
    expect(labels()).toEqual(['All system audio', 'callapp', 'music'])
    expect(wrapper.find('select').element.value).toBe('\u0000all')
    await emitted('audio_applications', { applications: [app('music'), app('')] })
    expect(labels()).toEqual(['All system audio', 'music', 'Unknown application'])
  })

  it('keeps the choice across a restart by name, shown as not playing while the application is silent', async () => {
    await wrapper.find('select').setValue('callapp')
    expect(localStorage.getItem(AUDIO_SOURCE_KEY)).toBe('callapp')
    wrapper.unmount()

    fake.handle('get_audio_applications', () => ({ applications: [app('music')] }))
    await mountPage()
    expect(wrapper.find('select').element.value).toBe('callapp')
    expect(labels()).toEqual(['All system audio', 'music', 'callapp (not playing)'])
    expect(wrapper.find('select').classes()).toContain('idle')

    await emitted('audio_applications', { applications: [app('music'), app('callapp')] })
    expect(labels()).toEqual(['All system audio', 'music', 'callapp'])
    expect(wrapper.find('select').classes()).not.toContain('idle')

    await wrapper.find('select').setValue('\u0000all')
    expect(localStorage.getItem(AUDIO_SOURCE_KEY)).toBeNull()
  })

  it('switches a running system channel at once, and leaves an idle one to the next start', async () => {
    await wrapper.find('select').setValue('music')
    expect(fake.callsOf('start_audio_capture')).toEqual([])
    useAudioStore().systemCapturing = true
    await wrapper.find('select').setValue('callapp')
    await wrapper.find('select').setValue('\u0000all')
    await flushPromises()
    expect(fake.callsOf('start_audio_capture').map((call) => call.args)).toEqual([
      { channel: 'system', application: 'callapp' },
      { channel: 'system' },
    ])
  })

  it('shows a hostile name as text, never as markup', async () => {
    await emitted('audio_applications', { applications: [app('<img src=x onerror=alert(1)>{x}|@')] })
    const option = wrapper.findAll('option')[1]
    expect(option.text()).toBe('<img src=x onerror=alert(1)>{x}|@')
    expect(option.element.querySelector('img')).toBeNull()
    await option.setSelected()
    wrapper.unmount()
    fake.handle('get_audio_applications', () => ({ applications: [] }))
    await mountPage()
    expect(labels()[1]).toBe('<img src=x onerror=alert(1)>{x}|@ (not playing)')
  })

  it('tells the user when the application cannot be recorded alone', async () => {
    await emitted('audio_source_fallback', { channel: 'system', application: 'callapp', error: 'Not supported' })
    expect(toasts).toEqual(['callapp cannot be recorded on its own. Recording all system audio instead.'])
  })

  it('without a list from the back end, still offers all system audio and the kept choice', async () => {
    wrapper.unmount()
    localStorage.setItem(AUDIO_SOURCE_KEY, 'callapp')
    fake.handle('get_audio_applications', () => { throw 'Failed to list audio applications: Connection refused' })
    await mountPage()
    expect(labels()).toEqual(['All system audio', 'callapp (not playing)'])
  })
})

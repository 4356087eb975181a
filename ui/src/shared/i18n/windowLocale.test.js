// Both windows, each with its own UI-text instance as in the application, under one web-view
// language: the main window's shell and the subtitle page must show the same UI language, and the
// main window's requests ask the service for answers in it.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory } from 'vue-router'

const fake = await vi.hoisted(async () => {
  const { installFakeInternals } = await import('../native/testing/fakeInternals.js')
  return installFakeInternals()
})
vi.mock('clientjs', () => ({ ClientJS: class { getFingerprint() { return 1 } } }))

const { default: App } = await import('../../main/App.vue')
const { createAppRouter } = await import('../../main/router/index.js')
const { default: SubtitlePage } = await import('../../subtitle/SubtitlePage.vue')
const { createUiI18n, i18n: mainWindowI18n } = await import('./index.js')

describe('UI language of the two windows', () => {
  const mounted = []

  beforeAll(() => import('../../main/pages/MainPage.vue'), 60_000)
  beforeEach(() => {
    setActivePinia(createPinia())
    localStorage.clear()
    sessionStorage.clear()
    fake.calls.length = 0
    fake.handle('proxy_request', () => ({ status: 200, body: { code: 500 }, text: null }))
    fake.handle('plugin:window|primary_monitor', () => null)
    fake.handle('get_audio_devices', () => ({ microphones: [], system_audio: [] }))
    fake.handle('get_capture_status', () => ({ mic_capturing: false, system_capturing: false }))
    vi.spyOn(console, 'log').mockImplementation(() => {})
    vi.spyOn(console, 'error').mockImplementation(() => {})
  })
  afterEach(() => {
    for (const wrapper of mounted.splice(0)) wrapper.unmount()
    vi.restoreAllMocks()
    document.body.innerHTML = ''
  })

  async function openMainWindow() {
    const router = createAppRouter(createMemoryHistory())
    await router.push('/index.html')
    // The main window's page takes the shared instance, which its requests read, as it does in the
    // application.
    mounted.push(mount(App, { global: { plugins: [router, mainWindowI18n], stubs: { transition: false } }, attachTo: document.body }))
    await flushPromises()
    return mainWindowI18n.global.locale.value
  }

  async function openSubtitleWindow() {
    const i18n = createUiI18n()
    const wrapper = mount(SubtitlePage, { global: { plugins: [i18n] }, attachTo: document.body })
    mounted.push(wrapper)
    await vi.waitFor(() => expect(fake.callsOf('plugin:event|emit').map((c) => c.args.event)).toContain('request_language'))
    await flushPromises()
    return { locale: i18n.global.locale.value, button: wrapper.find('.subtitle-footer button').text() }
  }

  it.each([
    ['en-US', null, 'en-US', 'Pause Translation'],
    ['de-AT', null, 'de-DE', 'Übersetzung pausieren'],
    ['ko-KR', null, 'en-US', 'Pause Translation'],
    ['zh-TW', null, 'zh-CN', '暂停翻译'],
    ['en-US', 'fr-FR', 'fr-FR', 'Mettre la traduction en pause'],
  ])('with web-view language %s and stored %s both show %s', async (tag, stored, locale, pause) => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue(tag)
    if (stored) localStorage.setItem('app-language', stored)
    expect(await openMainWindow()).toBe(locale)
    await vi.waitFor(() => expect(fake.callsOf('proxy_request')).not.toHaveLength(0))
    expect(fake.callsOf('proxy_request').map((c) => c.args.request.headers['Accept-Language'])).toEqual([locale])
    const subtitle = await openSubtitleWindow()
    expect(subtitle.locale).toBe(locale)
    expect(subtitle.button).toBe(pause)
    expect(localStorage.getItem('app-language')).toBe(stored)
  })
})

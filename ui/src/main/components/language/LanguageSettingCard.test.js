import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { installFakeInternals } from '../../../shared/native/testing/fakeInternals.js'
import { i18n } from '../../../shared/i18n/index.js'
import { useUserInfoStore } from '../../stores/userInfo.js'
import LanguageSettingCard from './LanguageSettingCard.vue'
import { listEntries, loadPinyin, pinyinSortText } from './languageChoice.js'
import { initLanguageList } from '../../services/api.js'

const entry = (key, name, zh, nativeName = name) => ({ key, name, nativeName, i18n: { name: { 'zh-CN': zh, 'en-US': name } }, model: ['default'] })
const LIST = [
  entry('yue', 'Cantonese', '粤语', '粵語'),
  entry('en', 'English', '英语'),
  entry('zh', 'Chinese', '中文(简体)', '中文'),
  entry('de', 'German', '德语', 'Deutsch'),
  entry('fr', 'French', '法语', 'Français'),
]

describe('language entries', () => {
  beforeAll(() => loadPinyin())

  it('sorts by pinyin in the Chinese UI and keeps the cached order otherwise', () => {
    expect(pinyinSortText('英语')).toBe('yingyu')
    expect(pinyinSortText('粤语')).toBe('yueyu')
    expect(pinyinSortText('中文(简体)')).toBe('zhongwen(jianti)')
    expect(listEntries(LIST, '', 'zh-CN').map((e) => e.key)).toEqual(['de', 'fr', 'en', 'yue', 'zh'])
    expect(listEntries(LIST, '', 'en-US').map((e) => e.key)).toEqual(['yue', 'en', 'zh', 'de', 'fr'])
  })

  it.each([
    ['EN', 'en-US', ['en', 'fr']], // "English" and "French" by name, "en" by key
    ['deutsch', 'en-US', ['de']],
    ['粤', 'zh-CN', ['yue']],
    ['粤', 'en-US', []], // the Chinese name only counts in the Chinese UI
    ['xx', 'en-US', []],
  ])('search %j in %s finds %j', (search, locale, keys) => {
    expect(listEntries(LIST, search, locale).map((e) => e.key)).toEqual(keys)
  })
})

describe('LanguageSettingCard', () => {
  let fake
  let wrapper
  let store
  let toasts

  beforeEach(async () => {
    localStorage.clear()
    sessionStorage.clear()
    localStorage.setItem('languageStorage', JSON.stringify({ source: LIST, target: LIST }))
    setActivePinia(createPinia())
    store = useUserInfoStore()
    fake = installFakeInternals()
    toasts = []
    window.showToast = (message) => toasts.push(message)
    i18n.global.locale.value = 'zh-CN'
    wrapper = mount(LanguageSettingCard, { global: { plugins: [i18n] }, attachTo: document.body })
    await flushPromises()
  })
  afterEach(() => {
    wrapper.unmount()
    fake.uninstall()
    delete window.showToast
    document.body.innerHTML = ''
  })

  const emitted = () => fake.callsOf('plugin:event|emit').map((c) => [c.args.event, c.args.payload])

  it('takes its lists from the stored cache without asking the service', () => {
    expect(wrapper.find('.source .selector-value').text()).toBe('中文(简体)')
    expect(wrapper.find('.target .selector-value').text()).toBe('英语')
    expect(fake.callsOf('proxy_request')).toHaveLength(0)
  })

  it('lists 英语 before 粤语 in the Chinese UI and marks the current code', async () => {
    await wrapper.find('.target').trigger('click')
    await flushPromises()
    const names = [...document.querySelectorAll('.entry')].map((li) => li.textContent.trim())
    expect(names.indexOf('英语')).toBeLessThan(names.indexOf('粤语'))
    expect(document.querySelector('.entry.selected').textContent.trim()).toBe('英语')
    expect(document.activeElement).toBe(document.querySelector('.search'))
  })

  it('refuses the other side\'s language and announces a real choice', async () => {
    await wrapper.find('.source').trigger('click')
    await flushPromises()
    const pick = (name) => [...document.querySelectorAll('.entry')].find((li) => li.textContent.trim() === name).click()
    pick('英语')
    await flushPromises()
    expect(toasts).toEqual(['源语言和目标语言不能相同'])
    expect(store.sourceLang).toBe('zh')
    expect(wrapper.vm.dialogOpen).toBe(true)
    expect(emitted()).toEqual([])

    pick('粤语')
    await vi.waitFor(() => expect(emitted()).toHaveLength(2))
    const payload = { sourceLang: 'yue', targetLang: 'en', sourceLangLabel: '粤语', targetLangLabel: '英语' }
    expect(emitted()).toEqual([['language_change', payload], ['translation_language_changed', payload]])
    expect(wrapper.vm.dialogOpen).toBe(false)
    expect(localStorage.getItem('sourceLang')).toBe('yue')
  })

  it('swaps the pair and announces both events with the swapped labels', async () => {
    await wrapper.find('.swap').trigger('click')
    await vi.waitFor(() => expect(emitted()).toHaveLength(2))
    const payload = { sourceLang: 'en', targetLang: 'zh', sourceLangLabel: '英语', targetLangLabel: '中文(简体)' }
    expect(emitted()).toEqual([['language_change', payload], ['translation_language_changed', payload]])
    expect(wrapper.find('.swap').classes()).toContain('swapped')
  })

  it('keeps serving the cached lists when the service answers without lists', async () => {
    localStorage.setItem('fingerprintId', '12345')
    fake.handle('proxy_request', () => ({ status: 200, headers: {}, body: { code: 200, data: {} } }))
    vi.spyOn(console, 'error').mockImplementation(() => {})
    // The App shell's fetch at start-up, then a forced reload when the network comes back.
    await initLanguageList().catch(() => {})
    window.dispatchEvent(new Event('online'))
    await flushPromises()
    expect(fake.callsOf('proxy_request')).toHaveLength(2)
    await wrapper.find('.source').trigger('click')
    await flushPromises()
    expect(wrapper.vm.dialogOpen).toBe(true)
    expect(document.querySelectorAll('.entry')).toHaveLength(LIST.length)
    expect(JSON.parse(localStorage.getItem('languageStorage')).source).toHaveLength(LIST.length)
    vi.restoreAllMocks()
  })

  it('opens nothing and shows the no-network toast when the load throws without a cache', async () => {
    wrapper.unmount()
    localStorage.clear()
    localStorage.setItem('fingerprintId', '12345')
    setActivePinia(createPinia())
    // A reply without lists makes the list service throw.
    fake.handle('proxy_request', () => ({ status: 200, headers: {}, body: { code: 200, data: { source: 'broken', target: [] } } }))
    vi.spyOn(console, 'error').mockImplementation(() => {})
    wrapper = mount(LanguageSettingCard, { global: { plugins: [i18n] }, attachTo: document.body })
    await flushPromises()
    toasts.length = 0
    await wrapper.find('.source').trigger('click')
    await flushPromises()
    expect(wrapper.vm.dialogOpen).toBe(false)
    expect(toasts).toEqual(['当前无网络连接，请检查网络重新尝试'])
    expect(console.error).toHaveBeenCalledWith('初始化语言列表失败:', expect.any(TypeError))
    vi.restoreAllMocks()
  })
})

import { afterEach, describe, expect, it, vi } from 'vitest'
import {
  createUiI18n,
  getLanguageDisplayName,
  getTextDirection,
  guessUiLocale,
  isRtlLanguage,
  messages,
  setLocale,
  uiLocaleInUse,
} from './index.js'

const flatten = (catalogue) =>
  Object.entries(catalogue).flatMap(([group, keys]) => Object.entries(keys).map(([key, text]) => [`${group}.${key}`, text]))
const keysOf = (locale) => new Map(flatten(messages[locale]))
const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()

afterEach(() => {
  localStorage.clear()
  sessionStorage.clear()
  vi.restoreAllMocks()
})

// The groups the pages have always had; blocks beyond them carry the notices of faults and
// what the windows gained since, and those are complete in every locale.
const BASE_GROUPS = ['supplement', 'main', 'login', 'device', 'language', 'mic', 'bluetooth', 'audio', 'settings', 'subtitle']

describe('catalogues', () => {
  const full = keysOf('zh-CN')
  const inBaseGroups = (key) => BASE_GROUPS.includes(key.split('.')[0])

  it('has all 87 keys in zh-CN and en-US and the listed gaps elsewhere', () => {
    expect([...full.keys()].filter(inBaseGroups)).toHaveLength(87)
    expect([...keysOf('en-US').keys()]).toEqual([...full.keys()])
    const missing = (locale) => [...full.keys()].filter((key) => !keysOf(locale).has(key))
    expect(missing('de-DE')).toEqual(['login.enterAccount', 'login.invalidAccount'])
    expect(missing('fr-FR')).toEqual(['login.enterAccount', 'login.invalidAccount', 'bluetooth.wakeUpDeviceAndRetry'])
    for (const locale of ['en-US', 'de-DE', 'fr-FR']) {
      for (const [key, text] of keysOf(locale)) {
        expect(full.has(key), `${locale} ${key}`).toBe(true)
        expect(placeholders(text), `${locale} ${key}`).toEqual(placeholders(full.get(key)))
      }
    }
  })

  it('names the two interface languages in themselves in every locale', () => {
    for (const locale of Object.keys(messages)) {
      expect(messages[locale].settings.chinese).toBe('中文')
      expect(messages[locale].settings.english).toBe('English')
    }
  })

  it.each([
    ['de-DE', 'login.enterAccount', '请输入手机号或邮箱'],
    ['de-DE', 'login.invalidAccount', '请输入有效的手机号或邮箱'],
    ['de-DE', 'login.password', 'Passwort'],
    ['fr-FR', 'bluetooth.wakeUpDeviceAndRetry', '请在唤醒设备后刷新重试'],
    ['en-US', 'main.stopFailed', 'Failed to stop: Request failed: x'],
    ['zh-CN', 'no.suchKey', 'no.suchKey'],
  ])('looks up %s %s through the fallback', (locale, key, text) => {
    const { global } = createUiI18n(locale)
    expect(global.t(key, { error: 'Request failed: x' })).toBe(text)
  })

  it('compiles every text (no syntax that the message compiler rejects)', () => {
    for (const locale of Object.keys(messages)) {
      const { global } = createUiI18n(locale)
      for (const [key] of keysOf(locale)) {
        expect(() => global.t(key, { error: 'e', count: 2, channel: 'c' })).not.toThrow()
        expect(global.t(key, { error: 'e', count: 2, channel: 'c' })).not.toBe(key)
      }
    }
  })
})

describe('UI locale', () => {
  it('is the stored locale, or else the guess from the web view, for the page and a new instance', () => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('de-CH')
    expect(uiLocaleInUse()).toBe('de-DE')
    expect(createUiI18n().global.locale.value).toBe('de-DE')
    setLocale('fr-FR')
    expect(uiLocaleInUse()).toBe('fr-FR')
    expect(createUiI18n().global.locale.value).toBe('fr-FR')
  })

  it.each([
    ['de-AT', 'de-DE'],
    ['fr-CA', 'fr-FR'],
    ['zh-TW', 'zh-CN'],
    ['ja-JP', 'en-US'],
    ['it-IT', 'en-US'],
    ['ko-KR', 'en-US'],
    ['', 'en-US'],
  ])('guesses %s as %s', (tag, locale) => {
    expect(guessUiLocale(tag)).toBe(locale)
  })

  it('takes a language of this run cached list as the locale, by exact tag', () => {
    sessionStorage.setItem('languageStorage', JSON.stringify({ source: [{ key: 'ko-KR' }], target: [] }))
    expect(guessUiLocale('ko-KR')).toBe('ko-KR')
    expect(guessUiLocale('ko-kr')).toBe('en-US')
    localStorage.setItem('languageStorage', JSON.stringify({ source: [{ key: 'pt-BR' }], target: [] }))
    expect(guessUiLocale('pt-BR')).toBe('en-US')
  })
})

describe('language names', () => {
  const cache = {
    source: [{ key: 'ja', name: 'Japanese', nativeName: '日本語', i18n: { name: { 'zh-CN': '日语', 'en-US': 'Japanese' } } }],
    target: [
      { key: 'ko', name: 'Korean', nativeName: '한국어', i18n: { name: {} } },
      { key: 'zh', name: 'Chinese', nativeName: '中文', i18n: { name: { 'en-US': 'Chinese (cached)' } } },
    ],
  }
  const lookup = (texts) => (key) => texts[key] ?? ''

  it.each([
    ['yue', 'en-US', undefined, 'Cantonese'],
    ['yue', 'fr-FR', undefined, 'Cantonais'],
    ['xx', 'en-US', undefined, 'xx'],
    ['zh', 'en-US', undefined, 'Chinese (Simplified)'],
    ['zh-CN', 'ko-KR', undefined, '中文(简体)'],
    ['en', 'de-DE', undefined, 'Englisch'],
    ['en', 'en-US', lookup({ 'language.english': 'English!' }), 'English!'],
    ['zh', 'de-DE', lookup({}), 'Chinesisch (vereinfacht)'],
  ])('without a cached list names %s in %s', (code, locale, translate, name) => {
    expect(getLanguageDisplayName(code, locale, translate)).toBe(name)
  })

  it.each([
    ['ja', 'zh-CN', '日语'],
    ['ko', 'en-US', '한국어'],
    ['zh', 'en-US', 'Chinese (cached)'],
    ['yue', 'en-US', 'Cantonese'],
  ])('with a cached list names %s in %s', (code, locale, name) => {
    localStorage.setItem('languageStorage', JSON.stringify(cache))
    expect(getLanguageDisplayName(code, locale)).toBe(name)
  })

  it('passes over a corrupt session cache for the local one', () => {
    sessionStorage.setItem('languageStorage', '{not json')
    localStorage.setItem('languageStorage', JSON.stringify(cache))
    expect(getLanguageDisplayName('ja', 'en-US')).toBe('Japanese')
  })

  it.each([
    ['ar', 'rtl'],
    ['ar-SA', 'rtl'],
    ['ur-PK', 'rtl'],
    ['ar-EG', 'ltr'],
    ['en', 'ltr'],
  ])('writes %s %s', (code, direction) => {
    expect(getTextDirection(code)).toBe(direction)
    expect(isRtlLanguage(code)).toBe(direction === 'rtl')
  })
})

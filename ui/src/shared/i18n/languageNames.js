import { readCachedLanguageList } from '../languageCache.js'

export const LANGUAGE_NAME_FALLBACKS = {
  zh: { 'zh-CN': '中文(简体)', 'en-US': 'Chinese (Simplified)', 'de-DE': 'Chinesisch (vereinfacht)', 'fr-FR': 'Chinois (simplifie)' },
  en: { 'zh-CN': '英语', 'en-US': 'English', 'de-DE': 'Englisch', 'fr-FR': 'Anglais' },
  yue: { 'zh-CN': '粤语', 'en-US': 'Cantonese', 'de-DE': 'Kantonesisch', 'fr-FR': 'Cantonais' },
}
LANGUAGE_NAME_FALLBACKS['zh-CN'] = LANGUAGE_NAME_FALLBACKS.zh
LANGUAGE_NAME_FALLBACKS['en-US'] = LANGUAGE_NAME_FALLBACKS.en

const RTL_LANGUAGES = new Set(['ar', 'he', 'fa', 'ur', 'ar-SA', 'he-IL', 'fa-IR', 'ur-PK'])

export function isRtlLanguage(code) {
  return RTL_LANGUAGES.has(code)
}

export function getTextDirection(code) {
  return isRtlLanguage(code) ? 'rtl' : 'ltr'
}

function fallbackName(code, locale) {
  const row = Object.hasOwn(LANGUAGE_NAME_FALLBACKS, code) ? LANGUAGE_NAME_FALLBACKS[code] : null
  return (row && row[locale]) || ''
}

function cachedName(code, locale) {
  const list = readCachedLanguageList()
  if (!list) return null
  const entry = list.source.find((item) => item && item.key === code) ?? list.target.find((item) => item && item.key === code)
  if (!entry) return null
  return entry.i18n?.name?.[locale] || entry.nativeName || entry.name
}

// The name to show for a language code in a UI locale: the cached list's name, else a known
// fallback, else the code itself. `translate`, when given, supplies the catalogue's names of
// Chinese and English.
export function getLanguageDisplayName(code, locale, translate) {
  const cached = cachedName(code, locale)
  if (cached) return cached
  const known = { zh: ['language.chinese', 'zh'], 'zh-CN': ['language.chinese', 'zh'], en: ['language.english', 'en'], 'en-US': ['language.english', 'en'] }
  if (Object.hasOwn(known, code)) {
    const [key, row] = known[code]
    const text = typeof translate === 'function' ? translate(key) : ''
    return text || fallbackName(code, locale) || LANGUAGE_NAME_FALLBACKS[row]['zh-CN'] || code
  }
  return fallbackName(code, locale) || code
}

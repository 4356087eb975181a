import { createI18n } from 'vue-i18n'
import zhCN from './locales/zh-CN.js'
import enUS from './locales/en-US.js'
import deDE from './locales/de-DE.js'
import frFR from './locales/fr-FR.js'
import { LANGUAGE_STORAGE_KEY } from '../languageCache.js'

export const UI_LOCALES = ['zh-CN', 'en-US', 'de-DE', 'fr-FR']
export const DEFAULT_LOCALE = 'zh-CN'
export const LOCALE_STORAGE_KEY = 'app-language'

export const messages = {
  'zh-CN': zhCN,
  'en-US': enUS,
  'de-DE': deDE,
  'fr-FR': frFR,
}

export function setLocale(locale) {
  localStorage.setItem(LOCALE_STORAGE_KEY, locale)
}

function webViewLanguage() {
  return (typeof navigator !== 'undefined' && navigator.language) || ''
}

// A UI locale for a user who never chose one, from the web view's language tag.
export function guessUiLocale(tag = webViewLanguage()) {
  const lower = String(tag).toLowerCase()
  if (lower.startsWith('zh')) return 'zh-CN'
  if (lower.startsWith('de')) return 'de-DE'
  if (lower.startsWith('fr')) return 'fr-FR'
  if (lower.startsWith('es') || lower.startsWith('it') || lower.startsWith('ja')) return 'en-US'
  // A language the service knows (only in this run's cached list) becomes the locale; it has no
  // catalogue, so its texts show in the fallback locale.
  try {
    const cached = JSON.parse(sessionStorage.getItem(LANGUAGE_STORAGE_KEY) || 'null')
    const entry = cached && Array.isArray(cached.source) && cached.source.find((item) => item && item.key === tag)
    if (entry) return entry.key
  } catch {
    // An unreadable cache knows no language.
  }
  return 'en-US'
}

// The UI locale a window shows: the stored one, or else the guess. Both windows take it from
// here, so that a user who never chose a language sees one language in both.
export function uiLocaleInUse() {
  try {
    const stored = localStorage.getItem(LOCALE_STORAGE_KEY)
    if (stored) return stored
  } catch {
    // Unreadable storage holds no choice.
  }
  return guessUiLocale()
}

export function createUiI18n(locale = uiLocaleInUse()) {
  return createI18n({
    legacy: false,
    globalInjection: true,
    locale,
    fallbackLocale: DEFAULT_LOCALE,
    messages,
    // The German and French catalogues leave a few keys to the Chinese text on purpose.
    missingWarn: false,
    fallbackWarn: false,
  })
}

// The page's UI-text instance, made when this shared script loads, in the locale the window then
// shows, so that what is said before the page mounts is in its language too.
export const i18n = createUiI18n()

// Looks a key up in the page's current locale.
export function t(key, values) {
  return i18n.global.t(key, values ?? {})
}

export function setUiLocale(locale) {
  i18n.global.locale.value = locale
}

export function currentUiLocale() {
  return i18n.global.locale.value
}

export { getLanguageDisplayName, isRtlLanguage, getTextDirection, LANGUAGE_NAME_FALLBACKS } from './languageNames.js'

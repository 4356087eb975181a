import { emit } from '../../shared/native/index.js'
import { currentUiLocale, getLanguageDisplayName, t } from '../../shared/i18n/index.js'
import { WindowEvent } from '../../shared/windowEvents.js'
import { useUserInfoStore } from '../stores/userInfo.js'

// The current language pair with the display names of its codes in the current UI locale.
export function languagePairPayload() {
  const store = useUserInfoStore()
  const locale = currentUiLocale()
  return {
    sourceLang: store.sourceLang,
    targetLang: store.targetLang,
    sourceLangLabel: getLanguageDisplayName(store.sourceLang, locale, t),
    targetLangLabel: getLanguageDisplayName(store.targetLang, locale, t),
  }
}

// Tells the subtitle window the current pair ("language_change" only).
export async function announceLanguagePair() {
  await emit(WindowEvent.LANGUAGE_CHANGE, languagePairPayload())
}

import { emit } from '../../shared/native/index.js'
import { currentUiLocale, getLanguageDisplayName, t } from '../../shared/i18n/index.js'
import { WindowEvent } from '../../shared/windowEvents.js'

// A language pair ({sourceLang, targetLang}) with the display names of its codes in the current UI
// locale.
export function languagePairPayload({ sourceLang, targetLang }) {
  const locale = currentUiLocale()
  return {
    sourceLang,
    targetLang,
    sourceLangLabel: getLanguageDisplayName(sourceLang, locale, t),
    targetLangLabel: getLanguageDisplayName(targetLang, locale, t),
  }
}

// Tells the subtitle window the pair ("language_change" only).
export async function announceLanguagePair(pair) {
  await emit(WindowEvent.LANGUAGE_CHANGE, languagePairPayload(pair))
}

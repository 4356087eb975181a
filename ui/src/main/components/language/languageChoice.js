import { ref, shallowRef } from 'vue'
import { getLanguageDisplayName, t } from '../../../shared/i18n/index.js'
import { initLanguageList, readCachedLanguageList } from '../../services/api.js'
import { showToast } from '../../services/toast.js'

// The name of an entry in a UI locale: its own name for that locale, else its native name, else
// its name.
export function entryDisplayName(entry, locale) {
  return entry?.i18n?.name?.[locale] || entry?.nativeName || entry?.name || ''
}

// The Chinese-to-pinyin converter is large; it is loaded once, on demand, beside the page.
const pinyinConverter = shallowRef(null)
let pinyinLoad = null

export function loadPinyin() {
  pinyinLoad ??= import('pinyin-pro').then((module) => {
    pinyinConverter.value = module.pinyin
    return module.pinyin
  })
  return pinyinLoad
}

// The text a Chinese UI sorts by: each character's pinyin without tones, other characters kept.
export function pinyinSortText(text, pinyin = pinyinConverter.value) {
  const value = String(text ?? '')
  if (!pinyin) return value
  return pinyin(value, { toneType: 'none', type: 'array', nonZh: 'spaced' }).join('')
}

// The dialog's entries: the side's list, filtered by the search text (any letter case, in the
// locale's name, "name", "nativeName" or "key"), sorted by pinyin in the Chinese UI (once the
// converter has loaded: `loadPinyin`).
export function listEntries(list, search, locale) {
  let entries = Array.isArray(list) ? [...list] : []
  const needle = String(search ?? '').toLowerCase()
  if (needle) {
    entries = entries.filter((entry) => {
      const fields = [entry?.i18n?.name?.[locale], entry?.name, entry?.nativeName, entry?.key]
      return fields.some((field) => typeof field === 'string' && field.toLowerCase().includes(needle))
    })
  }
  if (locale === 'zh-CN') {
    const pinyin = pinyinConverter.value
    const keyed = entries.map((entry) => [pinyinSortText(entryDisplayName(entry, locale), pinyin), entry])
    keyed.sort((a, b) => a[0].localeCompare(b[0]))
    entries = keyed.map(([, entry]) => entry)
  }
  return entries
}

// The card's language lists and their one shared pending load.
export function useLanguageLists({ toast = showToast } = {}) {
  const sourceList = ref([])
  const targetList = ref([])
  let pending = null

  const loaded = () => sourceList.value.length > 0 && targetList.value.length > 0
  const current = () => ({ source: sourceList.value, target: targetList.value })

  function take(lists) {
    sourceList.value = Array.isArray(lists?.source) ? lists.source : []
    targetList.value = Array.isArray(lists?.target) ? lists.target : []
  }

  async function loadLanguages(force = false, notifyOnError = false) {
    if (!force && loaded()) return current()
    if (!force) {
      const cached = readCachedLanguageList()
      if (cached) {
        take(cached)
        if (loaded()) return current()
      }
    }
    if (pending) return pending
    pending = (async () => {
      try {
        const lists = await initLanguageList()
        if (!lists) return undefined
        take(lists)
        return current()
      } catch (error) {
        console.error('初始化语言列表失败:', error)
        const cached = readCachedLanguageList()
        if (cached) take(cached)
        if (notifyOnError) toast(t('supplement.noNetWork'))
        return cached ? current() : undefined
      } finally {
        pending = null
      }
    })()
    return pending
  }

  // The name shown for a code: the lists' entry (source before target), else the display name.
  function languageLabel(code, locale) {
    const entry = sourceList.value.find((e) => e?.key === code) ?? targetList.value.find((e) => e?.key === code)
    if (entry) return entryDisplayName(entry, locale)
    return getLanguageDisplayName(code, locale, t)
  }

  return { sourceList, targetList, loadLanguages, languageLabel }
}

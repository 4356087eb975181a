// The cached language list ("languageStorage"): written by the main window's language service,
// read by the language names of both windows and by the language choice.

export const LANGUAGE_STORAGE_KEY = 'languageStorage'

function storages() {
  const found = []
  try {
    if (typeof sessionStorage !== 'undefined') found.push(sessionStorage)
  } catch {
    // Storage access can throw (for example in a sandboxed frame); such a store holds nothing.
  }
  try {
    if (typeof localStorage !== 'undefined') found.push(localStorage)
  } catch {
    // As above.
  }
  return found
}

// The first stored list (session storage before local storage) that parses and has both a
// "source" and a "target" list; null when none does.
export function readCachedLanguageList() {
  for (const storage of storages()) {
    const text = storage.getItem(LANGUAGE_STORAGE_KEY)
    if (!text) continue
    let value
    try {
      value = JSON.parse(text)
    } catch (error) {
      console.error('读取缓存语言列表失败:', error)
      continue
    }
    if (value && Array.isArray(value.source) && Array.isArray(value.target)) return value
  }
  return null
}

export function writeCachedLanguageList(list) {
  const text = JSON.stringify(list)
  sessionStorage.setItem(LANGUAGE_STORAGE_KEY, text)
  localStorage.setItem(LANGUAGE_STORAGE_KEY, text)
}

// What the bubbles show: both lines (the default), the translation only or the original only.
// Kept in the pages' local storage, so that it holds across runs; the records always keep both.
export const DISPLAY_MODES = ['both', 'translation', 'original']
export const DISPLAY_STORAGE_KEY = 'subtitleDisplay'

export function storedDisplay() {
  try {
    const stored = localStorage.getItem(DISPLAY_STORAGE_KEY)
    return DISPLAY_MODES.includes(stored) ? stored : DISPLAY_MODES[0]
  } catch {
    return DISPLAY_MODES[0]
  }
}

export function storeDisplay(mode) {
  try {
    localStorage.setItem(DISPLAY_STORAGE_KEY, mode)
  } catch (error) {
    console.error('Failed to keep the subtitle display choice:', error)
  }
}

// The choice after `mode`, round the three.
export function nextDisplay(mode) {
  return DISPLAY_MODES[(DISPLAY_MODES.indexOf(mode) + 1) % DISPLAY_MODES.length]
}

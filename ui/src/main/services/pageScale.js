// The page's rem unit: one tenth of the page width measured at the first call (capped at
// 1200 px), so every size of the style sheets stays the same for the life of the page.
const WIDTH_KEY = '__veskanInitialRemBaseWidth'
const MAX_BASE_WIDTH = 1200

export function applyPageScale() {
  if (typeof window[WIDTH_KEY] !== 'number') {
    const measured = document.documentElement.clientWidth || window.innerWidth || MAX_BASE_WIDTH
    window[WIDTH_KEY] = Math.min(measured, MAX_BASE_WIDTH)
  }
  document.documentElement.style.fontSize = `${window[WIDTH_KEY] / 10}px`
}

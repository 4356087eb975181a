// Which parts of the subtitle window take the pointer. The window floats over other
// applications and is transparent around its bubbles; a click there is meant for the window
// below, so the window tells the shell to take the pointer only where it draws something:
// - the whole window while its dark panel shows (the pointer is over it, a dialog is open, or it
//   was just shown and has not been pointed at yet): what is drawn is what takes the click;
// - otherwise its bubbles, as far as the list shows them, and a thin strip along the top edge,
//   where the pointer brings the header and the panel back.
// The shape is measured at most once a frame and sent only when it changed, so a window where
// nothing moves sends nothing.

// The strip along the top edge that stays in the shape, in CSS pixels.
export const EDGE_STRIP = 8
// The shortest time between two shapes sent, in ms.
export const SHAPE_INTERVAL = 100

// [x, y, width, height] in whole CSS pixels, rounded outwards, or null when the rectangle is empty.
function whole(left, top, right, bottom) {
  const x = Math.floor(left)
  const y = Math.floor(top)
  const width = Math.ceil(right) - x
  const height = Math.ceil(bottom) - y
  return width > 0 && height > 0 ? [x, y, width, height] : null
}

// The shape for a window of `width` × `height` (CSS pixels): `bubbles` are the drawn bubbles'
// client rectangles, `clip` the list's, which hides what is scrolled out of it.
export function shapeRects({ width, height, panelShown, bubbles = [], clip = null, strip = EDGE_STRIP }) {
  const all = whole(0, 0, width, height)
  if (panelShown || !all) return all ? [all] : []
  const rects = [whole(0, 0, width, Math.min(strip, height))]
  const box = clip ?? { left: 0, top: 0, right: width, bottom: height }
  for (const bubble of bubbles) {
    rects.push(whole(Math.max(bubble.left, box.left, 0), Math.max(bubble.top, box.top, 0),
      Math.min(bubble.right, box.right, width), Math.min(bubble.bottom, box.bottom, height)))
  }
  return rects.filter(Boolean)
}

// Coalesces requests to one measurement in the next frame and sends its result only when it
// differs from the last one sent. `measure()` gives the rectangles, `send(rects)` a promise;
// a failed send is forgotten, so that the next change tries again. While the list keeps moving
// (a smooth scroll to each new bubble changes the shape in every frame of it), a shape goes out
// at most every `minInterval` ms, the last one always: each costs a call to the shell and a
// request to the X server.
export function createShapeTracker({
  measure,
  send,
  nextFrame,
  cancelFrame,
  minInterval = SHAPE_INTERVAL,
  now = () => performance.now(),
  setTimer = (callback, ms) => setTimeout(callback, ms),
  clearTimer = (handle) => clearTimeout(handle),
}) {
  let pending = null
  let timer = null
  let last = null
  let sentAt = -Infinity

  function run() {
    pending = null
    const rects = measure()
    if (!rects) return
    const key = JSON.stringify(rects)
    if (key === last) return
    last = key
    sentAt = now()
    Promise.resolve()
      .then(() => send(rects))
      .catch((error) => {
        if (last === key) last = null
        console.error('Failed to set the window input shape:', error)
      })
  }

  return {
    schedule() {
      if (pending !== null || timer !== null) return
      const wait = sentAt + minInterval - now()
      if (wait <= 0) {
        pending = nextFrame(run)
        return
      }
      timer = setTimer(() => {
        timer = null
        pending = nextFrame(run)
      }, wait)
    },
    stop() {
      if (pending !== null) cancelFrame(pending)
      if (timer !== null) clearTimer(timer)
      pending = null
      timer = null
    },
  }
}

// Asks `schedule` whenever what `root` draws may have moved or changed size: bubbles made,
// changed or taken out, the list scrolled, anything resized. Returns the function that stops.
export function observeShape(root, schedule) {
  const stops = []
  if (typeof ResizeObserver === 'function') {
    const resizes = new ResizeObserver(() => schedule())
    for (const el of [root, ...root.querySelectorAll('.subtitle-list, .subtitle-content')]) resizes.observe(el)
    stops.push(() => resizes.disconnect())
  }
  if (typeof MutationObserver === 'function') {
    // A bubble's text can change its width without changing any observed size.
    const mutations = new MutationObserver(() => schedule())
    mutations.observe(root, { childList: true, subtree: true, characterData: true })
    stops.push(() => mutations.disconnect())
  }
  const onScroll = () => schedule()
  root.addEventListener('scroll', onScroll, { capture: true, passive: true })
  window.addEventListener('resize', onScroll)
  stops.push(() => {
    root.removeEventListener('scroll', onScroll, { capture: true })
    window.removeEventListener('resize', onScroll)
  })
  return () => {
    for (const stop of stops.splice(0)) stop()
  }
}

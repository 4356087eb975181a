// Elements marked data-kestro-drag-region move the window when pressed and toggle its
// maximised state when double-pressed, like a native title bar.
(() => {
  const internals = window.__KESTRO_INTERNALS__
  if (!internals) return
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0) return
    const target = event.target instanceof Element ? event.target : null
    if (!target || !target.closest('[data-kestro-drag-region]')) return
    const region = target.closest('[data-kestro-drag-region]')
    // A press on an element inside the region that has its own meaning (a button) does not drag.
    if (target !== region && target.closest('button, a, input, select, textarea') ) return
    event.preventDefault()
    event.stopImmediatePropagation()
    const command = event.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging'
    internals.invoke(command).catch((error) => console.error(error))
  }, true)
})()

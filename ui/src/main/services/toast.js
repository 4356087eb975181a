// The global toast function: installed on the window by the Toast host when the App shell is
// set up. Before that a toast is dropped, as there is nowhere to show it.
// Gives the id of the toast, or undefined when there is no host.
export function showToast(message, options) {
  const show = typeof window !== 'undefined' ? window.showToast : undefined
  if (typeof show !== 'function') return undefined
  return options === undefined ? show(message) : show(message, options)
}

export function dismissToast(id) {
  const dismiss = typeof window !== 'undefined' ? window.dismissToast : undefined
  if (typeof dismiss === 'function') dismiss(id)
}

// The global toast function: installed on the window by the Toast host when the App shell is
// set up. Before that a toast is dropped, as there is nowhere to show it.
export function showToast(message) {
  const show = typeof window !== 'undefined' ? window.showToast : undefined
  if (typeof show === 'function') show(message)
}

import { invoke } from './bridge.js'

// The desktop's save dialog, modal to the calling window: resolves the chosen path, or null when
// the user cancelled. `defaultPath` may be a bare file name, which the dialog suggests in the
// user's documents folder. `filters`: [{name, extensions: ['txt', …]}].
export function saveDialog({ title, defaultPath, filters } = {}) {
  return invoke('plugin:dialog|save', { title, defaultPath, filters })
}

// A message in the desktop's own dialog; resolves once the user closed it. `kind`: "info",
// "warning" or "error".
export function messageDialog(message, { title, kind } = {}) {
  return invoke('plugin:dialog|message', { message, title, kind })
}

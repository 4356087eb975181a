import { invoke, registerCallback, unregisterCallback } from './bridge.js'

// Event names the shell accepts: letters, digits, "-", "/", ":" and "_".
const EVENT_NAME = /^[A-Za-z0-9\-/:_]+$/

function checkName(event) {
  if (typeof event !== 'string' || !EVENT_NAME.test(event)) {
    throw new Error('Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.')
  }
}

// Subscribes `handler` to `event` from every window. The handler receives {event, id, payload}.
// Resolves with the function that ends the subscription (calling it twice is harmless).
export async function listen(event, handler) {
  checkName(event)
  const callbackId = registerCallback(handler)
  let eventId
  try {
    eventId = await invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: callbackId })
  } catch (error) {
    unregisterCallback(callbackId)
    throw error
  }
  let active = true
  return async () => {
    if (!active) return
    active = false
    unregisterCallback(callbackId)
    await invoke('plugin:event|unlisten', { event, eventId })
  }
}

// Like `listen`, but the subscription ends after the first event.
export async function once(event, handler) {
  let unlisten = null
  let fired = false
  unlisten = await listen(event, (message) => {
    if (fired) return
    fired = true
    if (unlisten) unlisten().catch(() => {})
    handler(message)
  })
  if (fired) await unlisten().catch(() => {})
  return unlisten
}

// Sends `event` to every listening page of every window, the sender's own included.
export async function emit(event, payload) {
  checkName(event)
  await invoke('plugin:event|emit', { event, payload })
}

// Sends `event` only to the pages of the window named `label`.
export async function emitTo(label, event, payload) {
  checkName(event)
  await invoke('plugin:event|emit_to', { target: { kind: 'WebviewWindow', label }, event, payload })
}

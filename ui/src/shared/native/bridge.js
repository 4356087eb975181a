// The one place that touches the native bridge object the shell injects into every page.
// Everything else in the front end goes through the functions of this folder.

const BRIDGE_KEY = '__KESTRO_INTERNALS__'

function bridgeObject() {
  return typeof window !== 'undefined' ? window[BRIDGE_KEY] : undefined
}

// True when the page runs inside an application window (the bridge exists). Taken once, when
// this module loads: the bridge is injected at document start, before any page script runs.
export const insideApp = Boolean(bridgeObject())

export function isInsideApp() {
  return insideApp
}

function requireBridge() {
  const bridge = bridgeObject()
  if (!bridge) throw new TypeError(`window.${BRIDGE_KEY} is undefined: not running inside the application`)
  return bridge
}

// Calls a native command. Resolves with its JSON result; rejects with the native error text
// (a plain string) or, outside the application, with the TypeError above.
export async function invoke(cmd, args = {}, options = undefined) {
  return requireBridge().invoke(cmd, args, options)
}

// Registers a function the native side may call back; returns its numeric id.
export function registerCallback(fn, once = false) {
  return requireBridge().registerCallback(fn, once)
}

export function unregisterCallback(id) {
  const bridge = bridgeObject()
  if (bridge) bridge.unregisterCallback(id)
}

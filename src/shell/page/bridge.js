// Injected at document start into every page of the application's windows: the page's way to
// call the native side and to receive its events.
(() => {
  if (window.__KESTRO_INTERNALS__) return
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestro
  if (!channel) return

  const callbacks = new Map()
  let nextCallback = 1

  function registerCallback(fn, once = false) {
    const id = nextCallback++
    callbacks.set(id, { fn, once })
    return id
  }

  function unregisterCallback(id) {
    callbacks.delete(id)
  }

  // Resolves with the command's JSON result; rejects with the error text itself (a string).
  async function invoke(cmd, args = {}, options = {}) {
    const message = { cmd: String(cmd) }
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const bytes = args instanceof ArrayBuffer ? new Uint8Array(args)
        : new Uint8Array(args.buffer, args.byteOffset, args.byteLength)
      message.bytes = Array.from(bytes)
    } else {
      message.args = args === undefined ? {} : args
    }
    if (options && options.headers) message.headers = options.headers
    const reply = await answerOf(channel.postMessage(JSON.stringify(message)))
    if (reply.charCodeAt(0) === 49 /* "1" */) return JSON.parse(reply.slice(1))
    throw reply.charCodeAt(0) === 48 /* "0" */ ? reply.slice(1) : reply
  }

  // The shell answers every call as the reply's error message ("1" + the result's JSON text, or
  // "0" + the error text): a reply value would tie the answer to a JavaScript context of the shell
  // that WebKit does not keep for late answers.
  async function answerOf(posted) {
    try {
      await posted
    } catch (error) {
      return String(error && typeof error.message === 'string' ? error.message : error)
    }
    return '0the shell gave no answer'
  }

  // Called by the native side with a batch of events in the order they were emitted: a JSON list
  // of [targets, event, payload text], `targets` being the [handler, eventId] pairs of this page.
  // Each listener gets a payload of its own.
  function deliver(batchJson) {
    for (const [targets, event, payloadJson] of JSON.parse(batchJson)) {
      for (const [handler, eventId] of targets) {
        const entry = callbacks.get(handler)
        if (!entry) continue
        if (entry.once) callbacks.delete(handler)
        try {
          entry.fn({ event, id: eventId, payload: JSON.parse(payloadJson) })
        } catch (error) {
          console.error(error)
        }
      }
    }
  }

  Object.defineProperty(window, '__KESTRO_INTERNALS__', {
    value: Object.freeze({ invoke, registerCallback, unregisterCallback, __deliver: deliver }),
    writable: false,
    configurable: false,
  })
})()

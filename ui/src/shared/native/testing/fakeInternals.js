// A stand-in for the bridge object the shell injects, for tests that need no back end. It keeps
// the shell's protocol: results are JSON copies, refusals are plain strings, events reach every
// page listener registered through "plugin:event|listen" in emit order, one task later.

const clone = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)))

export function installFakeInternals(commands = {}) {
  const callbacks = new Map()
  const subscriptions = new Map()
  const handlers = new Map(Object.entries(commands))
  const calls = []
  let nextCallback = 1
  let nextEventId = 1

  function deliver(event, payload) {
    const targets = [...subscriptions.entries()].filter(([, s]) => s.event === event)
    setTimeout(() => {
      for (const [eventId, subscription] of targets) {
        const entry = callbacks.get(subscription.handler)
        if (!entry || !subscriptions.has(eventId)) continue
        if (entry.once) callbacks.delete(subscription.handler)
        entry.fn({ event, id: eventId, payload: clone(payload) })
      }
    }, 0)
  }

  async function invoke(cmd, args = {}, options = undefined) {
    calls.push({ cmd, args: clone(args), options })
    switch (cmd) {
      case 'plugin:event|listen': {
        const eventId = nextEventId++
        subscriptions.set(eventId, { event: args.event, handler: args.handler })
        return eventId
      }
      case 'plugin:event|unlisten':
        subscriptions.delete(args.eventId)
        return null
      case 'plugin:event|emit':
      case 'plugin:event|emit_to':
        deliver(args.event, args.payload)
        return null
      default: {
        const handler = handlers.get(cmd)
        if (!handler) throw `Command ${cmd} not found`
        return clone(await handler(clone(args)))
      }
    }
  }

  window.__KESTRO_INTERNALS__ = {
    invoke,
    registerCallback(fn, once = false) {
      const id = nextCallback++
      callbacks.set(id, { fn, once })
      return id
    },
    unregisterCallback(id) {
      callbacks.delete(id)
    },
  }

  return {
    calls,
    // Answers `cmd` with `fn(args)`; a thrown string becomes the refusal text.
    handle(cmd, fn) {
      handlers.set(cmd, fn)
    },
    // An event as the native side sends it.
    emit: deliver,
    callsOf(cmd) {
      return calls.filter((call) => call.cmd === cmd)
    },
    listenerCount(event) {
      return [...subscriptions.values()].filter((s) => s.event === event).length
    },
    uninstall() {
      delete window.__KESTRO_INTERNALS__
    },
  }
}

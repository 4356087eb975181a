// The subtitle page's records: `dataMap` by id and `timeline`, the ids in order of first arrival.
// A known id keeps its place; there is no size limit.
//
// The store is deliberately not reactive. A translation that runs for hours keeps thousands of
// records; as reactive state each would carry dependencies for its fields and every message
// would render the whole list again. Whoever draws the records subscribes to the changes instead
// and touches only the bubble that changed.
export function createMessageStore() {
  const dataMap = new Map()
  const timeline = []
  const listeners = new Set()

  function notify(change) {
    for (const listener of listeners) listener(change)
  }

  function put(message, channel) {
    const record = { ...(message ?? {}), channel }
    const added = !dataMap.has(record.id)
    if (added) timeline.push(record.id)
    dataMap.set(record.id, record)
    notify({ type: added ? 'add' : 'update', id: record.id, record })
  }

  function clear() {
    dataMap.clear()
    timeline.length = 0
    notify({ type: 'clear' })
  }

  // `listener(change)` runs after every change: {type: "add" | "update", id, record} or
  // {type: "clear"}. Returns the function that ends the subscription.
  function subscribe(listener) {
    listeners.add(listener)
    return () => listeners.delete(listener)
  }

  return { dataMap, timeline, put, clear, subscribe }
}

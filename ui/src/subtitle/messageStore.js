import { reactive } from 'vue'

// The subtitle page's records: `dataMap` by id and `timeline`, the ids in order of first arrival.
// A known id keeps its place; there is no size limit.
export function createMessageStore() {
  const store = reactive({ dataMap: new Map(), timeline: [] })

  function put(message, channel) {
    const record = { ...(message ?? {}), channel }
    if (!store.dataMap.has(record.id)) store.timeline.push(record.id)
    store.dataMap.set(record.id, record)
  }

  function clear() {
    store.dataMap.clear()
    store.timeline.splice(0)
  }

  return Object.assign(store, { put, clear })
}

// The subtitle page's records: `dataMap` by key and `timeline`, the keys in order of first
// arrival. A known key keeps its place; there is no size limit.
//
// A record's key is its channel and the key the main window gave it ("recordKey"): the service
// numbers results per connection, so after a reconnect or a resume an id names a new utterance,
// and only the main window knows which connection a result came on. The two channels are
// separate sessions of the service too. A record without a key of its own is keyed by its channel
// and its id; one without either gets a key of its own, so that it never takes another record's
// place.
//
// The store is deliberately not reactive. A translation that runs for hours keeps thousands of
// records; as reactive state each would carry dependencies for its fields and every message
// would render the whole list again. Whoever draws the records subscribes to the changes instead
// and touches only the bubble that changed.
//
// Each record keeps when the page first showed it (`shownAt`) and when its final result came
// (`finishedAt`, absent while it is unfinished), in milliseconds of `now`, the page's wall
// clock: a saved conversation is written with these times, and the service's "createdAt" is the
// service's own clock, carried unchanged.
export function createMessageStore({ now = Date.now } = {}) {
  const dataMap = new Map()
  const timeline = []
  const listeners = new Set()
  let unnamed = 0

  function notify(change) {
    for (const listener of listeners) listener(change)
  }

  // Two elements for a record keyed by its id, three for the others: the kinds never meet, and
  // the id 1 stays apart from the id "1".
  function keyOf(record) {
    if (typeof record.recordKey === 'string') return JSON.stringify([record.channel, 'record', record.recordKey])
    return record.id === undefined || record.id === null
      ? JSON.stringify([record.channel, null, ++unnamed])
      : JSON.stringify([record.channel, record.id])
  }

  function put(message, channel) {
    const record = { ...(message ?? {}), channel }
    const key = keyOf(record)
    const earlier = dataMap.get(key)
    const added = !earlier
    record.shownAt = earlier?.shownAt ?? now()
    const finishedAt = earlier?.finishedAt ?? (record.isFinish ? now() : undefined)
    if (finishedAt === undefined) delete record.finishedAt
    else record.finishedAt = finishedAt
    if (added) timeline.push(key)
    dataMap.set(key, record)
    notify({ type: added ? 'add' : 'update', key, record })
  }

  function clear() {
    dataMap.clear()
    timeline.length = 0
    notify({ type: 'clear' })
  }

  // `listener(change)` runs after every change: {type: "add" | "update", key, record} or
  // {type: "clear"}. Returns the function that ends the subscription.
  function subscribe(listener) {
    listeners.add(listener)
    return () => listeners.delete(listener)
  }

  return { dataMap, timeline, put, clear, subscribe }
}

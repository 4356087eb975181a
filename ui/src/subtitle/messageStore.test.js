import { describe, expect, it } from 'vitest'
import { createMessageStore } from './messageStore.js'

const record = (id, message, extra = {}) => ({ id, message, translatedText: `t ${message}`, source: 'zh', target: 'en', isFinish: true, ...extra })
const shown = (store) => store.timeline.map((key) => {
  const { channel, id, message } = store.dataMap.get(key)
  return [channel, id, message]
})

describe('the subtitle page\'s message store', () => {
  it('tells records apart by the key the main window gave them, not by their id', () => {
    const store = createMessageStore()
    const changes = []
    store.subscribe((change) => changes.push(change.type))
    // The service numbered a new connection's results from "1" again: a new record each time.
    store.put(record('1', 'first', { recordKey: 'k-1', isFinish: false }), 'mic')
    store.put(record('1', 'first, final', { recordKey: 'k-1' }), 'mic')
    store.put(record('1', 'after the reconnect', { recordKey: 'k-2' }), 'mic')
    store.put(record('1', 'the other channel', { recordKey: 'k-3' }), 'system')
    expect(shown(store)).toEqual([
      ['mic', '1', 'first, final'],
      ['mic', '1', 'after the reconnect'],
      ['system', '1', 'the other channel'],
    ])
    expect(changes).toEqual(['add', 'update', 'add', 'add'])
    // The record keeps every field it came with, and its channel.
    expect(store.dataMap.get(store.timeline[0])).toEqual({
      ...record('1', 'first, final', { recordKey: 'k-1' }), channel: 'mic', shownAt: expect.any(Number), finishedAt: expect.any(Number),
    })
  })

  it('stamps when a record was first shown and when its final result came, on the page\'s clock', () => {
    let clock = 1000
    const store = createMessageStore({ now: () => clock })
    const stamps = () => store.timeline.map((key) => [store.dataMap.get(key).shownAt, store.dataMap.get(key).finishedAt])
    store.put(record('a', 'interim', { recordKey: 'k', isFinish: false, createdAt: 5 }), 'mic')
    clock = 2000
    store.put(record('a', 'interim, longer', { recordKey: 'k', isFinish: false, createdAt: 5 }), 'mic')
    expect(stamps()).toEqual([[1000, undefined]])
    clock = 3000
    store.put(record('a', 'final', { recordKey: 'k', createdAt: 5 }), 'mic')
    // A later copy of the final result (a relay sends the final state again) moves neither time.
    clock = 4000
    store.put(record('a', 'final', { recordKey: 'k', createdAt: 5 }), 'mic')
    // A record that arrives final at once was shown and finished at the same moment.
    store.put(record('b', 'at once', { recordKey: 'k2' }), 'system')
    expect(stamps()).toEqual([[1000, 3000], [4000, 4000]])
    expect(store.dataMap.get(store.timeline[0]).createdAt).toBe(5)
    // The clear forgets them: the same key after it is a new utterance.
    store.clear()
    clock = 5000
    store.put(record('a', 'again', { recordKey: 'k', isFinish: false }), 'mic')
    expect(stamps()).toEqual([[5000, undefined]])
  })

  it.each([
    ['by channel and id', [record('a', 'one'), record('a', 'two')], [['mic', 'a', 'two']]],
    ['the id 1 apart from the id "1"', [record(1, 'number'), record('1', 'text')], [['mic', 1, 'number'], ['mic', '1', 'text']]],
    ['each one without an id on its own', [record(undefined, 'x'), record(undefined, 'y')], [['mic', undefined, 'x'], ['mic', undefined, 'y']]],
  ])('keys a record without a key of its own %s', (_, records, expected) => {
    const store = createMessageStore()
    for (const one of records) store.put(one, 'mic')
    expect(shown(store)).toEqual(expected)
  })
})

// The results' fault controls, driven over HTTP as a test in another process drives them,
// against real Socket.IO clients.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { collectResults, languages, next, pcmChunks, serviceWithClients } from './helpers.js'

describe('result fault controls', () => {
  const { started, control } = serviceWithClients({ reset: 'result-ids?mode=unique' })

  async function burstIds(client, spoken, translation, bursts = 1) {
    const results = collectResults(client, (r) => r.filter((x) => x.reason === 'recognized').length === bursts)
    const segments = Array.from({ length: bursts }, () => [[1000, 300], [0, 100]]).flat()
    for (const chunk of pcmChunks(segments)) client.emit('stt', { audioData: chunk, ...languages(spoken, translation) })
    return (await results).filter((x) => x.reason === 'recognized').map((x) => ('id' in x ? x.id : null))
  }

  it('numbers utterances per connection, uniquely, or not at all', async () => {
    const cases = [
      ['per-connection', (mic, system) => assert.deepEqual([mic, system], [['1', '2'], ['1', '2']])],
      ['none', (mic, system) => assert.deepEqual([mic, system], [[null, null], [null, null]])],
      ['unique', (mic, system) => assert.equal(new Set([...mic, ...system]).size, 4)],
    ]
    for (const [mode, check] of cases) {
      assert.deepEqual((await control(`result-ids?mode=${mode}`)).json.data, { mode })
      const mic = await started('mic')
      const system = await started('system', 'en', 'zh')
      check(await burstIds(mic, 'zh', 'en', 2), await burstIds(system, 'en', 'zh', 2))
      mic.close()
      system.close()
    }
    const { status } = await control('result-ids?mode=sometimes')
    assert.equal(status, 400)
  })

  it('sends results at once, the middle one cut between the halves of a pair, to the connections of one channel', async () => {
    const mic = await started('mic')
    const system = await started('system', 'en', 'zh')
    let systemGot = 0
    system.on('stt', () => systemGot++)
    // The raw frame, as the page's socket.io client reads it before it parses it.
    const frames = []
    mic.io.engine.on('packet', (packet) => {
      if (packet.type === 'message') frames.push(packet.data)
    })
    const results = collectResults(mic, (r) => r.length === 5)
    assert.deepEqual((await control('lone-surrogate-results?count=5&channel=mic')).json.data, { sent: 1 })
    const got = await results
    assert.deepEqual(got.map((r) => r.text), ['lone 1', 'lone 2', 'lone 3 \ud83d', 'lone 4', 'lone 5'])
    assert.deepEqual(got[2].translations, { en: 'en: lone 3 \ud83d' })
    assert.equal(new Set(got.map((r) => r.id)).size, 5)
    assert.ok(got.every((r) => r.reason === 'recognized' && r.source === 'zh'))
    assert.ok(frames.some((frame) => frame.includes('lone 3 \\ud83d')), 'the frame carries the escape of a lone surrogate')
    assert.equal(systemGot, 0)
    for (const count of [0, 1001, 'x']) assert.equal((await control(`lone-surrogate-results?count=${count}`)).status, 400)
  })

  it('sends a huge final result to the connections of one channel, in their languages', async () => {
    const mic = await started('mic')
    const system = await started('system', 'en', 'de')
    const got = next(system, 'stt')
    let micGot = false
    mic.on('stt', () => { micGot = true })
    assert.deepEqual((await control('huge-result?chars=1048576&channel=system')).json.data, { sent: 1 })
    const result = await got
    assert.equal(result.text.length, 1 << 20)
    assert.equal(result.reason, 'recognized')
    assert.equal(result.source, 'en')
    assert.ok(result.translations.de.length > 1 << 20)
    assert.equal(micGot, false)
    assert.equal((await control('huge-result?chars=0')).status, 400)
  })

  it('floods a connection with interim and final results, every one of them in order', async () => {
    const mic = await started('mic')
    const results = collectResults(mic, (r) => r.length === 1001)
    assert.deepEqual((await control('flood?count=1001&ms=200&channel=mic')).json.data, { sent: 1 })
    const got = await results
    const finals = got.filter((r) => r.reason === 'recognized')
    // 250 whole utterances of four results and a last one cut short after its first.
    assert.equal(finals.length, 251)
    assert.deepEqual(finals.map((r) => r.text), Array.from({ length: 251 }, (_, n) => `flood ${n + 1}`))
    assert.equal(new Set(got.map((r) => r.id)).size, 251)
    assert.equal(got[0].translations.en, 'en: flood 1 …')
    for (const query of ['count=0', 'count=10&ms=-1', 'count=1.5']) assert.equal((await control(`flood?${query}`)).status, 400)
  })
})

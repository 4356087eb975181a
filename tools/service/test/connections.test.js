// What the service tells of its translate connections and how late it answers "stop", driven
// over HTTP as a test in another process drives them, against real Socket.IO clients.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { collectResults, languages, pcmChunks, postJson, serviceWithClients } from './helpers.js'

describe('connection log and the final result after "stop"', () => {
  const fixture = serviceWithClients({ reset: 'stop-final?delay=0' })
  const { started } = fixture

  const connections = async (channel) =>
    (await (await fetch(`${fixture.service.url}/__control/connections?channel=${channel}`)).json()).data

  it('sends the final result of an utterance under way after "stop", as late as asked', async () => {
    for (const delay of [0, 300]) {
      const { status, json } = await postJson(`${fixture.service.url}/__control/stop-final?delay=${delay}`, {})
      assert.equal(status, 200)
      assert.deepEqual(json.data, { delay })
      const client = await started('mic')
      const interim = collectResults(client, (r) => r.length === 1)
      // Tone without the quiet that would end it.
      for (const chunk of pcmChunks([[1000, 300]])) client.emit('stt', { audioData: chunk, ...languages('zh', 'en') })
      await interim
      const final = collectResults(client, (r) => r.some((x) => x.reason === 'recognized'))
      const stoppedAt = Date.now()
      client.emit('stop')
      const results = await final
      assert.ok(Date.now() - stoppedAt >= delay, `the final came ${Date.now() - stoppedAt} ms after "stop"`)
      assert.deepEqual(results.at(-1).translations, { en: 'Tone of 1000 Hz, 300 ms' })
    }
  })

  it('tells per connection its first "start", the pairs of its audio, its stops and the audio after them', async () => {
    const first = await started('system', 'en', 'zh')
    const [chunk] = pcmChunks([[0, 100]])
    first.emit('stt', { audioData: chunk, ...languages('en', 'zh') })
    first.emit('stt', { audioData: chunk, ...languages('de', 'zh') })
    first.emit('stop')
    first.emit('stt', { audioData: chunk, ...languages('de', 'zh') })
    await new Promise((resolve) => setTimeout(resolve, 100))
    first.close()
    const second = await started('system', 'de', 'zh')
    await new Promise((resolve) => setTimeout(resolve, 100))
    const logged = (await connections('system')).slice(-2)
    const withoutNumber = (entry) => Object.fromEntries(Object.entries(entry).filter(([key]) => key !== 'number'))
    assert.deepEqual(logged.map(withoutNumber), [
      { channel: 'system', open: false, start: 'en>zh', pairs: ['en>zh', 'de>zh'], stops: 1, audioAfterStop: 1 },
      { channel: 'system', open: true, start: 'de>zh', pairs: [], stops: 0, audioAfterStop: 0 },
    ])
    assert.ok(logged[1].number > logged[0].number)
    assert.ok(second.connected)
  })

  it('refuses a stop delay out of its bounds', async () => {
    for (const delay of ['-1', '1.5', '60001', 'soon']) {
      const { status } = await postJson(`${fixture.service.url}/__control/stop-final?delay=${delay}`, {})
      assert.equal(status, 400, delay)
    }
  })
})

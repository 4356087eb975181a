import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { installFakeInternals } from '../shared/native/testing/fakeInternals.js'
import { i18n, setLocale } from '../shared/i18n/index.js'
import SubtitlePage from './SubtitlePage.vue'
import { transcript } from './transcript.js'

const PATH = '/home/user/Documents/meeting.csv'

describe('saving the subtitle window\'s conversation', () => {
  let fake
  let wrapper
  // What the save dialog answers (a path, or null for cancelled) and what the write does.
  let chosen
  let writeFails

  beforeEach(async () => {
    localStorage.clear()
    chosen = PATH
    writeFails = null
    fake = installFakeInternals()
    fake.handle('plugin:window|hide', () => null)
    fake.handle('plugin:dialog|save', () => chosen)
    fake.handle('plugin:dialog|message', () => null)
    fake.handle('save_text_file', () => {
      if (writeFails) throw writeFails
      return null
    })
    // The window shows the stored language when it opens.
    setLocale('en-US')
    i18n.global.locale.value = 'en-US'
    wrapper = mount(SubtitlePage, { global: { plugins: [i18n] }, attachTo: document.body })
    await vi.waitFor(() => expect(fake.callsOf('plugin:event|emit').length).toBeGreaterThan(0))
    await vi.waitFor(() => expect(fake.listenerCount('subtitle_message')).toBe(1))
    fake.emit('subtitle_message', {
      message: { id: 'a', message: 'Guten Tag, "alle"', translatedText: 'Good day', source: 'de', target: 'en', isFinish: false },
      sourceType: 'system',
    })
    await vi.waitFor(() => expect(wrapper.vm.store.timeline).toHaveLength(1))
    await wrapper.trigger('mouseenter')
  })
  afterEach(() => {
    wrapper.unmount()
    fake.uninstall()
    document.body.innerHTML = ''
  })

  const writes = () => fake.callsOf('save_text_file').map((c) => c.args)
  const messages = () => fake.callsOf('plugin:dialog|message').map((c) => c.args.message)
  const settled = () => vi.waitFor(() => expect(wrapper.vm.saving).toBe(false)).then(flushPromises)

  it('sits between pin and clear, and its dialog suggests a dated name and three file types', async () => {
    const order = wrapper.findAll('.controls .control').map((b) => b.classes().find((c) => c !== 'control'))
    expect(order.slice(order.indexOf('pin'), order.indexOf('clear') + 1)).toEqual(['pin', 'save', 'clear'])
    expect(wrapper.find('.control.save').attributes('title')).toBe('Save Conversation')
    await wrapper.find('.control.save').trigger('click')
    await settled()
    const [dialog] = fake.callsOf('plugin:dialog|save').map((c) => c.args)
    expect(dialog.defaultPath).toMatch(/^Veskan \d{4}-\d\d-\d\d \d\d-\d\d\.txt$/)
    expect(dialog.filters.map((f) => f.extensions)).toEqual([['txt'], ['srt'], ['csv']])
    // The chosen name's extension picks the format; the speaker is in the UI's language.
    expect(writes()).toHaveLength(1)
    expect(writes()[0].path).toBe(PATH)
    expect(writes()[0].text).toMatch(/^\uFEFFStart,End,Speaker,.*\r\n.*,unfinished,Them,de,"Guten Tag, ""alle""",en,Good day\r\n$/s)
    expect(messages()).toEqual([])
  })

  it('sends a long conversation in parts that make up the whole file', async () => {
    for (let n = 0; n < 3000; n++) {
      wrapper.vm.store.put({ id: `n${n}`, message: `${'言'.repeat(40)} ${n}`, translatedText: `words ${n}`, isFinish: true }, 'mic')
    }
    chosen = '/home/user/Documents/long.srt'
    await wrapper.find('.control.save').trigger('click')
    await settled()
    const parts = writes()
    expect(parts.length).toBeGreaterThan(1)
    expect(parts.map((p) => [p.path, p.part, p.more])).toEqual(parts.map((_, i) => [chosen, i, i < parts.length - 1]))
    const records = wrapper.vm.store.timeline.map((key) => wrapper.vm.store.dataMap.get(key))
    const whole = transcript(records, 'srt', { me: 'Me', them: 'Them' }, Date.now())
    // The unfinished first utterance's cue ends when the file was made: compare the rest.
    const [, ...cues] = parts.map((p) => p.text).join('').split('\n\n')
    expect(cues).toEqual(whole.split('\n\n').slice(1))
    expect(cues).toHaveLength(3000)
  })

  it('saves on Ctrl+S, once for a key held down', async () => {
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 's', ctrlKey: true }))
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 's', ctrlKey: true, repeat: true }))
    await settled()
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 's' }))
    await settled()
    expect(fake.callsOf('plugin:dialog|save')).toHaveLength(1)
    expect(writes()).toHaveLength(1)
  })

  it.each([
    ['cancelled', null, null, 0, []],
    ['a full disk', PATH, 'no_space: No space left on device', 1, ['The conversation was not saved: the disk is full.']],
    ['a refused path', PATH, 'not_chosen: /x was not chosen in the save dialog', 1,
      ['The conversation was not saved: that file was not chosen in the save dialog.']],
    ['another failure', PATH, 'failed: Input/output error', 1, ['The conversation was not saved: Input/output error']],
    ['a refusal of the bridge', PATH, 'Command save_text_file not found', 1,
      ['The conversation was not saved: Command save_text_file not found']],
  ])('says nothing when the dialog is %s, and why a write failed otherwise', async (_, path, failure, written, said) => {
    chosen = path
    writeFails = failure
    await wrapper.find('.control.save').trigger('click')
    await settled()
    expect(writes()).toHaveLength(written)
    expect(messages()).toEqual(said)
  })

  // "Save first…" clears or closes only once the conversation is in a file.
  it.each([
    ['clear', '.control.clear', 'saved', PATH, null, true],
    ['clear', '.control.clear', 'cancelled', null, null, false],
    ['close', '.control.close', 'saved', PATH, null, true],
    ['close', '.control.close', 'cancelled', null, null, false],
    ['close', '.control.close', 'failed', PATH, 'no_permission: Permission denied', false],
  ])('%s after "Save first…" %s goes ahead: %s', async (action, control, _, path, failure, goes) => {
    chosen = path
    writeFails = failure
    await wrapper.find(control).trigger('click')
    const buttons = wrapper.findAll('.dialog-buttons button')
    expect(buttons.map((b) => b.text())).toEqual(['Cancel', 'Save first…', 'Confirm'])
    await buttons[1].trigger('click')
    await settled()
    expect(wrapper.vm.store.timeline).toHaveLength(goes ? 0 : 1)
    expect(fake.callsOf('plugin:window|hide')).toHaveLength(goes && action === 'close' ? 1 : 0)
    // A dialog that did not go ahead stays open for another choice.
    expect(wrapper.find('.dialog-buttons').exists()).toBe(!goes)
  })
})

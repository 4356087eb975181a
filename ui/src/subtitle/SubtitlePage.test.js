import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { installFakeInternals } from '../shared/native/testing/fakeInternals.js'
import { i18n } from '../shared/i18n/index.js'
import SubtitlePage from './SubtitlePage.vue'
import SubtitleList, { LINE_LIMIT } from './components/SubtitleList.vue'
import { createMessageStore } from './messageStore.js'

const record = (id, message, translatedText, extra = {}) => ({ id, message, translatedText, source: 'zh', target: 'en', isFinish: false, ...extra })

describe('subtitle page', () => {
  let fake
  let wrapper
  let sent

  beforeEach(async () => {
    localStorage.clear()
    // With no stored choice the page guesses from the web view's language, as the main window does.
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('zh-CN')
    fake = installFakeInternals()
    fake.handle('plugin:window|hide', () => null)
    fake.handle('plugin:window|set_always_on_top', () => null)
    fake.handle('plugin:window|set_input_shape', () => null)
    sent = () => fake.callsOf('plugin:event|emit').map((c) => [c.args.event, c.args.payload ?? null])
    i18n.global.locale.value = 'zh-CN'
    wrapper = mount(SubtitlePage, { global: { plugins: [i18n] }, attachTo: document.body })
    await vi.waitFor(() => expect(sent()).toContainEqual(['request_language', null]))
  })
  afterEach(() => {
    wrapper.unmount()
    vi.restoreAllMocks()
    fake.uninstall()
    document.body.innerHTML = ''
  })

  const bubbles = () => wrapper.findAll('.bubble').map((b) => [b.classes().includes('mine') ? 'mic' : 'system', ...b.findAll('.line').map((l) => l.text())])

  async function deliver(event, payload) {
    fake.emit(event, payload)
    await vi.waitFor(() => {})
    await new Promise((resolve) => setTimeout(resolve, 1))
    await flushPromises()
  }

  it('subscribes to its six events and asks for the language pair', () => {
    for (const event of ['subtitle_message', 'language_change', 'subtitle_play_state_sync', 'app_locale_change', 'login_success', 'subtitle_prepare_show']) {
      expect(fake.listenerCount(event)).toBe(1)
    }
  })

  it('replaces a known id in place and appends a new one', async () => {
    await deliver('subtitle_message', { message: record('a', '你', ''), sourceType: 'mic' })
    await deliver('subtitle_message', { message: record('b', 'hello', '你好', { source: 'en', target: 'zh' }), sourceType: 'system' })
    await deliver('subtitle_message', { message: record('a', '你好吗', 'How are you'), sourceType: 'mic' })
    expect(bubbles()).toEqual([['mic', '你好吗', 'How are you'], ['system', 'hello', '你好']])
  })

  it.each([
    ['the same id on both channels', [[record('1', '你好', 'hello'), 'mic'], [record('1', 'hi', '嗨'), 'system']],
      [['mic', '你好', 'hello'], ['system', 'hi', '嗨']]],
    ['results without an id', [[{ message: 'one' }, 'mic'], [{ message: 'two' }, 'mic'], [{ id: null, message: 'three' }, 'mic']],
      [['mic', 'one', ''], ['mic', 'two', ''], ['mic', 'three', '']]],
    ['the id 1 and the id "1"', [[record(1, 'number', ''), 'system'], [record('1', 'text', ''), 'system']],
      [['system', 'number', ''], ['system', 'text', '']]],
  ])('keeps %s apart', async (_, messages, expected) => {
    for (const [message, sourceType] of messages) await deliver('subtitle_message', { message, sourceType })
    expect(bubbles()).toEqual(expected)
  })

  it('takes a batch of messages in order, a known record in its place', async () => {
    await deliver('subtitle_message', { message: record('a', 'first', ''), sourceType: 'mic' })
    await deliver('subtitle_message', {
      messages: [
        { message: record('b', 'second', 'zweite'), sourceType: 'system' },
        { message: record('a', 'first, final', 'erste'), sourceType: 'mic' },
        { message: record('a', 'third', 'dritte'), sourceType: 'system' },
      ],
    })
    expect(bubbles()).toEqual([['mic', 'first, final', 'erste'], ['system', 'second', 'zweite'], ['system', 'third', 'dritte']])
  })

  it('shows at most a few thousand characters of a line, cut with an ellipsis', async () => {
    await deliver('subtitle_message', { message: record('a', '长'.repeat(1 << 20), 'short'), sourceType: 'mic' })
    const [original, translation] = wrapper.findAll('.line').map((l) => l.text())
    expect(original).toBe(`${'长'.repeat(LINE_LIMIT - 1)}…`)
    expect(translation).toBe('short')
  })

  it('rests its wave while nothing is heard, and takes a new start as heard', async () => {
    await wrapper.trigger('mouseenter')
    const resting = () => wrapper.find('.wave').classes().includes('resting')
    expect(resting()).toBe(false)
    await deliver('subtitle_hearing', { heard: false })
    expect(resting()).toBe(true)
    await deliver('subtitle_hearing', { heard: true })
    expect(resting()).toBe(false)

    await deliver('subtitle_hearing', { heard: false })
    await deliver('subtitle_play_state_sync', { playing: false })
    await deliver('subtitle_play_state_sync', { playing: true })
    expect(resting()).toBe(false)
  })

  it('shows empty lines for a record without texts and sets right-to-left lines', async () => {
    await deliver('subtitle_message', { message: { id: 'x', source: 'ar', target: 'en' }, sourceType: 'system' })
    const lines = wrapper.findAll('.line')
    expect(lines.map((l) => l.text())).toEqual(['', ''])
    expect(lines.map((l) => l.attributes('dir'))).toEqual(['rtl', 'ltr'])
  })

  it('empties the list on "login_success"', async () => {
    await deliver('subtitle_message', { message: record('a', '1', '1'), sourceType: 'mic' })
    await deliver('login_success', null)
    expect(bubbles()).toEqual([])
  })

  it('keeps the font size even and within 12 to 32', async () => {
    const vm = wrapper.vm
    await wrapper.trigger('mouseenter')
    for (let i = 0; i < 5; i++) await wrapper.find('.font-smaller').trigger('click')
    expect(vm.fontSize).toBe(12)
    for (let i = 0; i < 20; i++) await wrapper.find('.font-larger').trigger('click')
    expect(vm.fontSize).toBe(32)
    await wrapper.find('.font-smaller').trigger('click')
    expect(vm.fontSize).toBe(30)
  })

  it.each([
    ['a label equal to its code', { sourceLang: 'en', targetLang: 'zh', sourceLangLabel: 'en', targetLangLabel: '' }, 'English - 中文'],
    ['labels as sent', { sourceLang: 'yue', targetLang: 'en', sourceLangLabel: '粤语', targetLangLabel: '英语' }, '粤语 - 英语'],
  ])('shows %s in the footer', async (_, payload, text) => {
    await deliver('language_change', payload)
    expect(wrapper.find('.pair').text()).toBe(text)
  })

  it('falls back to display names in the UI locale', async () => {
    await deliver('app_locale_change', { locale: 'en-US' })
    await deliver('language_change', { sourceLang: 'zh', targetLang: 'yue', sourceLangLabel: 'zh' })
    expect(wrapper.find('.pair').text()).toBe('Chinese - Cantonese')
    expect(sent().filter(([event]) => event === 'request_language')).toHaveLength(2)
  })

  it('sends the pause at once and shows the resume button', async () => {
    await wrapper.find('.play-button').trigger('click')
    expect(wrapper.find('.play-button').text()).toBe('重启翻译')
    await vi.waitFor(() => expect(sent()).toContainEqual(['subtitle_play_toggle', { playing: false }]))
    await deliver('subtitle_play_state_sync', { playing: true })
    expect(wrapper.find('.play-button').text()).toBe('暂停翻译')
  })

  it('answers the prepare-show handshake after asking for the language pair', async () => {
    await wrapper.trigger('mouseenter')
    await wrapper.find('.clear').trigger('click')
    expect(document.body.textContent).toContain('确定要清除所有历史翻译记录吗')
    const before = sent().length
    await deliver('subtitle_prepare_show', { requestId: '1-abc' })
    await vi.waitFor(() => expect(sent().slice(before)).toEqual([['request_language', null], ['subtitle_prepared_show', { requestId: '1-abc' }]]))
    expect(document.body.textContent).not.toContain('确定要清除所有历史翻译记录吗')
    expect(wrapper.vm.hasHovered).toBe(false)
    expect(wrapper.vm.instantState).toBe(true)
    await vi.waitFor(() => expect(wrapper.vm.instantState).toBe(false))
  })

  it('keeps a dialog open on a click of its backdrop and clears on confirm', async () => {
    await deliver('subtitle_message', { message: record('a', '1', '1'), sourceType: 'mic' })
    await wrapper.trigger('mouseenter')
    await wrapper.find('.clear').trigger('click')
    document.querySelector('.sub-dialog-backdrop').click()
    await flushPromises()
    expect(document.querySelector('.sub-dialog-backdrop')).not.toBeNull()
    document.querySelector('.sub-dialog-box .confirm').click()
    await flushPromises()
    expect(bubbles()).toEqual([])
  })

  it('closes: empties, hides its window, then reports "subtitle_closed"', async () => {
    await deliver('subtitle_message', { message: record('a', '1', '1'), sourceType: 'mic' })
    await wrapper.trigger('mouseenter')
    await wrapper.find('.close').trigger('click')
    document.querySelector('.sub-dialog-box .confirm').click()
    await vi.waitFor(() => expect(sent()).toContainEqual(['subtitle_closed', null]))
    const order = fake.calls.map((c) => c.cmd === 'plugin:event|emit' ? c.args.event : c.cmd)
    expect(order.indexOf('plugin:window|hide')).toBeLessThan(order.indexOf('subtitle_closed'))
    expect(bubbles()).toEqual([])
  })

  it('does not report the close when hiding fails', async () => {
    fake.handle('plugin:window|hide', () => { throw 'no window' })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    await wrapper.trigger('mouseenter')
    await wrapper.find('.close').trigger('click')
    document.querySelector('.sub-dialog-box .confirm').click()
    await vi.waitFor(() => expect(fake.callsOf('plugin:window|hide')).toHaveLength(1))
    await flushPromises()
    expect(sent().map(([event]) => event)).not.toContain('subtitle_closed')
    vi.restoreAllMocks()
  })

  it('pins its window and hides the other controls and the footer', async () => {
    await wrapper.trigger('mouseenter')
    await wrapper.find('.pin').trigger('click')
    await vi.waitFor(() => expect(fake.callsOf('plugin:window|set_always_on_top')).toHaveLength(1))
    expect(fake.callsOf('plugin:window|set_always_on_top')[0].args).toEqual({ label: 'subtitle', value: true })
    expect(wrapper.find('.clear').exists()).toBe(false)
    expect(wrapper.find('.subtitle-footer').isVisible()).toBe(false)
  })

  it('reads the stored pair on start', async () => {
    wrapper.unmount()
    localStorage.setItem('sourceLang', 'en')
    localStorage.setItem('targetLang', 'yue')
    wrapper = mount(SubtitlePage, { global: { plugins: [i18n] } })
    await flushPromises()
    expect(wrapper.find('.pair').text()).toBe('English - 粤语')
  })

  describe('what the bubbles show', () => {
    const shown = () => wrapper.find('.subtitle-list').classes().find((c) => c.startsWith('show-'))
    const remount = async () => {
      wrapper.unmount()
      wrapper = mount(SubtitlePage, { global: { plugins: [i18n] }, attachTo: document.body })
      await flushPromises()
    }

    it('goes round both lines, the translation and the original, and keeps the choice for the next run', async () => {
      await deliver('subtitle_message', { message: record('a', '你好', 'hello'), sourceType: 'mic' })
      expect(shown()).toBe('show-both')
      await wrapper.trigger('mouseenter')
      const control = () => wrapper.find('.control.display')
      expect(control().attributes('title')).toBe('气泡显示：原文和译文')
      await control().trigger('click')
      expect([shown(), control().attributes('title'), localStorage.getItem('subtitleDisplay')])
        .toEqual(['show-translation', '气泡显示：仅译文', 'translation'])
      await control().trigger('click')
      expect(shown()).toBe('show-original')

      await remount()
      expect(shown()).toBe('show-original')
      // The records keep both texts whatever the bubbles show.
      expect(bubbles()).toEqual([])
      await deliver('subtitle_message', { message: record('b', '再见', 'bye'), sourceType: 'system' })
      expect(wrapper.vm.store.dataMap.values().next().value).toMatchObject({ message: '再见', translatedText: 'bye' })
      await wrapper.trigger('mouseenter')
      await wrapper.find('.control.display').trigger('click')
      expect(shown()).toBe('show-both')
    })

    it('shows both lines when the stored choice is unknown', async () => {
      localStorage.setItem('subtitleDisplay', 'sideways')
      await remount()
      expect(shown()).toBe('show-both')
    })
  })

  describe('the input shape', () => {
    const shapes = () => fake.callsOf('plugin:window|set_input_shape').map((c) => c.args.rects)
    // Longer than the shortest time between two shapes.
    const settle = () => new Promise((resolve) => setTimeout(resolve, 150)).then(flushPromises)

    it('takes the pointer everywhere while the panel shows, at the top edge only once it is transparent', async () => {
      const whole = [[0, 0, window.innerWidth, window.innerHeight]]
      const strip = [[0, 0, window.innerWidth, 8]]
      const sentShapes = (expected) => vi.waitFor(() => expect(shapes()).toEqual(expected), { timeout: 2000 })
      await sentShapes([whole]) // freshly shown: the dark panel is drawn
      await wrapper.trigger('mouseenter')
      await wrapper.trigger('mouseleave')
      await sentShapes([whole, strip])
      await wrapper.trigger('mouseenter')
      await sentShapes([whole, strip, whole])
      // A dialog keeps the whole window after the pointer has gone.
      await wrapper.find('.control.clear').trigger('click')
      await wrapper.trigger('mouseleave')
      await settle()
      expect(shapes()).toHaveLength(3)
      // Nothing drawn changes: nothing is sent.
      await deliver('subtitle_hearing', { heard: false })
      await settle()
      expect(shapes()).toHaveLength(3)
    })

    it('moves the window from the list beside the bubbles, not from a bubble', async () => {
      fake.handle('plugin:window|start_dragging', () => null)
      await deliver('subtitle_message', { message: record('a', '你好', 'hello'), sourceType: 'mic' })
      const press = (el) => {
        const event = new MouseEvent('mousedown', { button: 0, bubbles: true, cancelable: true })
        el.dispatchEvent(event)
        return event.defaultPrevented
      }
      expect(press(wrapper.find('.bubble .line').element)).toBe(false)
      await flushPromises()
      expect(fake.callsOf('plugin:window|start_dragging')).toHaveLength(0)
      expect(press(wrapper.find('.subtitle-list').element)).toBe(true)
      await flushPromises()
      expect(fake.callsOf('plugin:window|start_dragging')).toHaveLength(1)
    })
  })
})

describe('SubtitleList drawing the store', () => {
  it('draws a new record in a bubble it took away before, showing only the new record', () => {
    const data = createMessageStore()
    const wrapper = mount(SubtitleList, { props: { data, locked: false, fontSize: 16 } })
    data.put(record('a', 'مرحبا', 'hello', { source: 'ar' }), 'mic')
    data.put(record('b', 'zwei', 'two', { source: 'de' }), 'system')
    const taken = wrapper.findAll('.bubble').map((b) => b.element)
    data.clear()

    data.put(record('c', 'drei', 'three', { source: 'de' }), 'system')
    data.put(record('d', 'vier', 'four', { source: 'de' }), 'mic')
    const drawn = wrapper.findAll('.bubble')
    expect(drawn.map((b) => b.element).every((el) => taken.includes(el))).toBe(true)
    expect(drawn.map((b) => [b.classes(), ...b.findAll('.line').map((l) => [l.text(), l.attributes('dir'), l.classes('rtl')])]))
      .toEqual([
        [['bubble', 'theirs'], ['drei', 'ltr', false], ['three', 'ltr', false]],
        [['bubble', 'mine'], ['vier', 'ltr', false], ['four', 'ltr', false]],
      ])
    wrapper.unmount()
  })

  it('changes only the bubble of a known id, keeps the others as they are and follows the store', async () => {
    const data = createMessageStore()
    data.put(record('early', 'before mounting', 'vor dem Einhängen'), 'system')
    const wrapper = mount(SubtitleList, { props: { data, locked: false, fontSize: 16 } })
    for (let n = 0; n < 300; n++) data.put(record(`id${n}`, `text ${n}`, `Text ${n}`), n % 2 ? 'system' : 'mic')
    const elements = wrapper.findAll('.bubble').map((b) => b.element)
    expect(elements).toHaveLength(301)
    expect(elements[0].textContent).toBe('before mountingvor dem Einhängen')

    data.put(record('id0', 'text 0, longer', 'Text 0, länger', { source: 'ar', target: 'en' }), 'mic')
    const after = wrapper.findAll('.bubble')
    expect(after.map((b) => b.element)).toEqual(elements)
    expect(after[1].classes()).toEqual(['bubble', 'mine'])
    expect(after[1].findAll('.line').map((l) => [l.text(), l.attributes('dir'), l.classes('rtl')]))
      .toEqual([['text 0, longer', 'rtl', true], ['Text 0, länger', 'ltr', false]])
    expect(after[2].classes()).toEqual(['bubble', 'theirs'])
    expect(after[2].text()).toBe('text 1Text 1')

    await wrapper.setProps({ fontSize: 20 })
    expect(wrapper.element.style.fontSize).toBe('20px')

    data.clear()
    expect(wrapper.findAll('.bubble')).toHaveLength(0)
    data.put(record('id0', 'again', 'wieder'), 'mic')
    expect(wrapper.findAll('.bubble').map((b) => b.text())).toEqual(['againwieder'])

    wrapper.unmount()
    data.put(record('late', 'after unmounting', ''), 'mic') // nobody draws it, nothing fails
    expect(data.timeline.map((key) => data.dataMap.get(key).id)).toEqual(['id0', 'late'])
  })
})

describe('SubtitleList following the newest message', () => {
  async function mountList() {
    const data = createMessageStore()
    data.put({ id: 'a', message: 'm', translatedText: 't' }, 'mic')
    const wrapper = mount(SubtitleList, { props: { data, locked: false, fontSize: 16 } })
    const el = wrapper.element
    const geometry = { scrollTop: 700, clientHeight: 300, scrollHeight: 1000 }
    for (const key of Object.keys(geometry)) {
      Object.defineProperty(el, key, { configurable: true, get: () => geometry[key], set: (v) => { geometry[key] = v } })
    }
    el.scrollTo = vi.fn()
    await vi.waitFor(() => expect(el.scrollTo).toHaveBeenCalledTimes(1)) // the list goes to the end when mounted
    el.scrollTo.mockClear()
    return { wrapper, el, geometry }
  }

  it('stops following after an upward wheel turn and follows again at the bottom', async () => {
    const { wrapper, el, geometry } = await mountList()
    await wrapper.vm.scrollToBottom()
    expect(el.scrollTo).toHaveBeenCalledTimes(1)

    await wrapper.find('.bubble').trigger('wheel', { deltaY: -120 })
    geometry.scrollTop = 200
    await wrapper.trigger('scroll')
    await wrapper.vm.scrollToBottom()
    expect(el.scrollTo).toHaveBeenCalledTimes(1)

    geometry.scrollTop = 699.5 // within the 1 px tolerance
    await wrapper.trigger('scroll')
    await wrapper.vm.scrollToBottom()
    expect(el.scrollTo).toHaveBeenCalledTimes(2)
    expect(el.scrollTo).toHaveBeenLastCalledWith({ top: 1000, behavior: 'smooth' })
  })

  it('stops following after a downward swipe of more than 20 px', async () => {
    const { wrapper, el } = await mountList()
    await wrapper.trigger('touchstart', { touches: [{ clientY: 100 }] })
    await wrapper.trigger('touchend', { changedTouches: [{ clientY: 115 }] })
    await wrapper.vm.scrollToBottom()
    expect(el.scrollTo).toHaveBeenCalledTimes(1)
    await wrapper.trigger('touchstart', { touches: [{ clientY: 100 }] })
    await wrapper.trigger('touchend', { changedTouches: [{ clientY: 121 }] })
    await wrapper.vm.scrollToBottom()
    expect(el.scrollTo).toHaveBeenCalledTimes(1)
  })

  it('scrolls once a frame however many messages come in it', async () => {
    const { wrapper, el } = await mountList()
    await Promise.all(Array.from({ length: 50 }, () => wrapper.vm.scrollToBottom()))
    expect(el.scrollTo).toHaveBeenCalledTimes(1)
  })

  it('keeps the newest message in view while the list or its content changes size, only while following', async () => {
    const observers = []
    vi.stubGlobal('ResizeObserver', class {
      constructor(callback) {
        this.callback = callback
        this.targets = []
        observers.push(this)
      }
      observe(target) { this.targets.push(target) }
      disconnect() {}
    })
    try {
      const { wrapper, el, geometry } = await mountList()
      const [observer] = observers
      const content = el.querySelector('.subtitle-content')
      expect(observer.targets).toEqual([el, content])

      // The list itself changes size (the window resized, the footer back on unpinning): the end
      // is kept at once.
      geometry.clientHeight = 250
      observer.callback([{ target: el }])
      expect(el.scrollTo).toHaveBeenLastCalledWith({ top: 1000, behavior: 'auto' })
      // Its content grows (a larger font): it scrolls to the new end in the next frame.
      geometry.scrollHeight = 1400
      observer.callback([{ target: content }])
      await vi.waitFor(() => expect(el.scrollTo).toHaveBeenLastCalledWith({ top: 1400, behavior: 'smooth' }))

      // Scrolled up by the user: nothing moves.
      await wrapper.find('.bubble').trigger('wheel', { deltaY: -120 })
      el.scrollTo.mockClear()
      observer.callback([{ target: el }])
      observer.callback([{ target: content }])
      await wrapper.vm.scrollToBottom()
      expect(el.scrollTo).not.toHaveBeenCalled()
      wrapper.unmount()
    } finally {
      vi.unstubAllGlobals()
    }
  })

  it('swallows the wheel over a bubble while pinned', async () => {
    const { wrapper } = await mountList()
    await wrapper.setProps({ locked: true })
    const event = new WheelEvent('wheel', { deltaY: -120, cancelable: true, bubbles: true })
    wrapper.find('.bubble').element.dispatchEvent(event)
    expect(event.defaultPrevented).toBe(true)
    expect(wrapper.vm.follow).toBe(true)
  })
})

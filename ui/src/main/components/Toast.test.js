import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import Toast, { TOAST_DURATION, TOAST_TEXT_LIMIT, dismissToast, showToast } from './Toast.vue'
import Dialog from './Dialog.vue'

afterEach(() => vi.useRealTimers())

describe('Toast', () => {
  it('stacks toasts in arrival order and removes each three seconds after its own arrival', async () => {
    vi.useFakeTimers()
    const wrapper = mount(Toast, { global: { stubs: { TransitionGroup: { template: '<div><slot /></div>' } } } })
    const texts = () => wrapper.findAll('.toast').map((toast) => toast.text())
    expect(showToast('one')).toBe(1)
    vi.advanceTimersByTime(400)
    showToast('two')
    vi.advanceTimersByTime(400)
    showToast('three')
    await nextTick()
    expect(texts()).toEqual(['one', 'two', 'three'])
    expect(wrapper.findAll('.toast-host')).toHaveLength(1)

    vi.advanceTimersByTime(TOAST_DURATION - 800)
    await nextTick()
    expect(texts()).toEqual(['two', 'three'])
    vi.advanceTimersByTime(400)
    await nextTick()
    expect(texts()).toEqual(['three'])
    vi.advanceTimersByTime(400)
    await nextTick()
    expect(texts()).toEqual([])
    wrapper.unmount()
  })

  it('shows a notice that is showing only once, and again once it has gone', async () => {
    vi.useFakeTimers()
    const wrapper = mount(Toast, { global: { stubs: { TransitionGroup: { template: '<div><slot /></div>' } } } })
    const texts = () => wrapper.findAll('.toast').map((toast) => toast.text())
    const first = showToast('Device disconnected. Please reconnect.')
    vi.advanceTimersByTime(1000)
    expect(showToast('Device disconnected. Please reconnect.')).toBe(first)
    showToast('other')
    await nextTick()
    expect(texts()).toEqual(['Device disconnected. Please reconnect.', 'other'])

    vi.advanceTimersByTime(TOAST_DURATION - 1000)
    await nextTick()
    expect(texts()).toEqual(['other'])
    expect(showToast('Device disconnected. Please reconnect.')).toBeGreaterThan(first)
    await nextTick()
    expect(texts()).toEqual(['other', 'Device disconnected. Please reconnect.'])
    vi.advanceTimersByTime(TOAST_DURATION)
    wrapper.unmount()
  })

  it('keeps a sticky notice, also one that was showing already, until it is dismissed', async () => {
    vi.useFakeTimers()
    const wrapper = mount(Toast, { global: { stubs: { TransitionGroup: { template: '<div><slot /></div>' } } } })
    const texts = () => wrapper.findAll('.toast').map((toast) => toast.text())
    const lost = showToast('Microphone lost')
    expect(showToast('Microphone lost', { sticky: true })).toBe(lost)
    const missing = showToast('No microphone', { sticky: true })
    vi.advanceTimersByTime(TOAST_DURATION * 10)
    await nextTick()
    expect(texts()).toEqual(['Microphone lost', 'No microphone'])
    dismissToast(missing)
    dismissToast(lost)
    await nextTick()
    expect(texts()).toEqual([])
    wrapper.unmount()
  })

  it('shows at most a few hundred characters of a message, cut with an ellipsis', async () => {
    vi.useFakeTimers()
    const wrapper = mount(Toast, { global: { stubs: { TransitionGroup: { template: '<div><slot /></div>' } } } })
    showToast(`Request failed: ${'x'.repeat(4 << 20)}`)
    showToast(`Request failed: ${'x'.repeat(4 << 20)}, again`)
    await nextTick()
    const texts = wrapper.findAll('.toast').map((toast) => toast.text())
    expect(texts).toHaveLength(1)
    expect(texts[0]).toHaveLength(TOAST_TEXT_LIMIT)
    expect(texts[0]).toMatch(/^Request failed: x+…$/)
    vi.advanceTimersByTime(TOAST_DURATION)
    wrapper.unmount()
  })
})

describe('Dialog', () => {
  it('covers the page while visible and reports clicks on the overlay only', async () => {
    const wrapper = mount(Dialog, { props: { visible: true }, slots: { default: '<p class="content">hi</p>' }, attachTo: document.body, global: { stubs: { transition: false } } })
    const overlay = document.body.querySelector('.dialog-overlay')
    expect(overlay.parentElement).toBe(document.body)
    document.body.querySelector('.content').click()
    expect(wrapper.emitted('close')).toBeUndefined()
    overlay.click()
    expect(wrapper.emitted('close')).toHaveLength(1)
    await wrapper.setProps({ visible: false })
    await vi.waitFor(() => expect(document.body.querySelector('.dialog-overlay')).toBeNull())
    wrapper.unmount()
  })
})

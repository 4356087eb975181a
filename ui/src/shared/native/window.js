import { invoke } from './bridge.js'
import { listen } from './event.js'
import { PhysicalPosition, PhysicalSize, positionArgument, sizeArgument } from './dpi.js'

function monitorFrom(raw) {
  if (!raw) return null
  return {
    name: raw.name ?? null,
    scaleFactor: raw.scaleFactor,
    size: new PhysicalSize(raw.size.width, raw.size.height),
    position: new PhysicalPosition(raw.position.x, raw.position.y),
    workArea: {
      position: new PhysicalPosition(raw.workArea.position.x, raw.workArea.position.y),
      size: new PhysicalSize(raw.workArea.size.width, raw.workArea.size.height),
    },
  }
}

// A handle of one application window. It only names the window: making one sends nothing.
// A handle without a label addresses the calling page's own window.
export class AppWindow {
  constructor(label = null) {
    this.label = label
  }

  // The page's own window.
  static getCurrent() {
    return new AppWindow(null)
  }

  // The existing window with this label; the windows come from the built-in configuration, so
  // no window is ever created here.
  static getByLabel(label) {
    return new AppWindow(label)
  }

  #call(name, extra) {
    const args = this.label == null ? {} : { label: this.label }
    return invoke(`plugin:window|${name}`, extra === undefined ? args : { ...args, ...extra })
  }

  show() { return this.#call('show') }
  hide() { return this.#call('hide') }
  close() { return this.#call('close') }
  minimize() { return this.#call('minimize') }
  toggleMaximize() { return this.#call('toggle_maximize') }
  startDragging() { return this.#call('start_dragging') }
  setAlwaysOnTop(value) { return this.#call('set_always_on_top', { value: Boolean(value) }) }
  setIgnoreCursorEvents(value) { return this.#call('set_ignore_cursor_events', { value: Boolean(value) }) }
  // Where the window takes the pointer: [[x, y, width, height], ...] in CSS pixels, null for all of it.
  setInputShape(rects) { return this.#call('set_input_shape', { rects }) }
  setPosition(position) { return this.#call('set_position', { value: positionArgument(position) }) }
  setSize(size) { return this.#call('set_size', { value: sizeArgument(size) }) }
  isVisible() { return this.#call('is_visible') }
  isFocused() { return this.#call('is_focused') }
  scaleFactor() { return this.#call('scale_factor') }

  async outerSize() {
    const { width, height } = await this.#call('outer_size')
    return new PhysicalSize(width, height)
  }

  async innerSize() {
    const { width, height } = await this.#call('inner_size')
    return new PhysicalSize(width, height)
  }

  async outerPosition() {
    const { x, y } = await this.#call('outer_position')
    return new PhysicalPosition(x, y)
  }

  // The primary monitor in physical pixels, or null when the system names none.
  async primaryMonitor() {
    return monitorFrom(await this.#call('primary_monitor'))
  }

  // Calls `handler({payload: focused})` when this page's own window gains or loses the keyboard
  // focus. Resolves with the function that ends both subscriptions.
  async onFocusChanged(handler) {
    const offFocus = await listen('kestro://focus', (event) => handler({ ...event, payload: true }))
    let offBlur
    try {
      offBlur = await listen('kestro://blur', (event) => handler({ ...event, payload: false }))
    } catch (error) {
      await offFocus()
      throw error
    }
    return async () => {
      await Promise.allSettled([offFocus(), offBlur()])
    }
  }
}

export function getCurrentWindow() {
  return AppWindow.getCurrent()
}

export function getWindowByLabel(label) {
  return AppWindow.getByLabel(label)
}

export async function primaryMonitor() {
  return AppWindow.getCurrent().primaryMonitor()
}

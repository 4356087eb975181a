import { AppWindow, LogicalPosition, emit, listen } from './native/index.js'
import { WindowEvent } from './windowEvents.js'

export const SUBTITLE_WINDOW_LABEL = 'subtitle'
// How long `show` waits for the subtitle page to report that it is ready.
export const PREPARE_SHOW_TIMEOUT = 200

function newRequestId() {
  return `${Date.now()}-${Math.random().toString(36).slice(2)}`
}

// The pages' handle on the subtitle window. The window comes from the configuration and lives
// as long as the process: this class never creates, closes or recreates it.
export class SubtitleWindowManager {
  static #instance = null

  static getInstance() {
    if (!SubtitleWindowManager.#instance) SubtitleWindowManager.#instance = new SubtitleWindowManager()
    return SubtitleWindowManager.#instance
  }

  #window = null
  lastPosition = null

  // Names the existing window; sends nothing by itself.
  async getWindow() {
    if (!this.#window) this.#window = AppWindow.getByLabel(SUBTITLE_WINDOW_LABEL)
    return this.#window
  }

  // Asks the subtitle page to reset itself and waits for its reply, at most
  // PREPARE_SHOW_TIMEOUT ms. Never rejects.
  prepareForShow() {
    const requestId = newRequestId()
    return new Promise((resolve) => {
      let finished = false
      let unlisten = null
      const finish = () => {
        if (finished) return
        finished = true
        clearTimeout(timer)
        if (unlisten) unlisten().catch(() => {})
        resolve()
      }
      // The timer runs from before the subscription, so a slow subscription counts too.
      const timer = setTimeout(finish, PREPARE_SHOW_TIMEOUT)
      ;(async () => {
        try {
          const off = await listen(WindowEvent.SUBTITLE_PREPARED_SHOW, (event) => {
            if (event?.payload?.requestId === requestId) finish()
          })
          // A subscription that comes into place after the wait ended is ended at once. The
          // request still goes out: the subtitle page resets itself on it (closes its dialogs,
          // clears the hover state, asks for the language pair) whether or not anyone waits.
          if (finished) off().catch(() => {})
          else unlisten = off
          await emit(WindowEvent.SUBTITLE_PREPARE_SHOW, { requestId })
        } catch (error) {
          console.error('Failed to prepare subtitle window before show:', error)
          finish()
        }
      })()
    })
  }

  async show() {
    const window = await this.getWindow()
    await this.prepareForShow()
    await this.centerOnPrimaryMonitor()
    await window.show()
  }

  async hide() {
    const window = await this.getWindow()
    await window.hide()
  }

  async centerOnPrimaryMonitor() {
    const window = await this.getWindow()
    const monitor = await window.primaryMonitor()
    if (!monitor) return
    let scale = monitor.scaleFactor
    if (!scale) scale = await window.scaleFactor()
    const areaPosition = monitor.workArea.position.toLogical(scale)
    const areaSize = monitor.workArea.size.toLogical(scale)
    const windowSize = (await window.outerSize()).toLogical(scale)
    const x = Math.round(areaPosition.x + Math.max(0, areaSize.width - windowSize.width) / 2)
    const y = Math.round(areaPosition.y + Math.max(0, areaSize.height - windowSize.height) / 2)
    await this.setPosition(x, y)
  }

  async setPosition(x, y) {
    const window = await this.getWindow()
    this.lastPosition = { x, y }
    await window.setPosition(new LogicalPosition(x, y))
  }

  async setAlwaysOnTop(flag) {
    const window = await this.getWindow()
    await window.setAlwaysOnTop(flag)
  }

  close() {
    console.warn('conf window mode does not support close()')
  }

  reopen() {
    console.warn('conf window mode does not support reopen()')
  }
}

export const subtitleWindowManager = SubtitleWindowManager.getInstance()
export default subtitleWindowManager

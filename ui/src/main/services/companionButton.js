import { watch } from 'vue'
import { invoke as nativeInvoke } from '../../shared/native/index.js'
import { t } from '../../shared/i18n/index.js'
import { ButtonValue, pasteFailureNotice } from '../components/bluetooth/deviceMessages.js'
import { showToast } from './toast.js'

// A press held at least this long pauses or resumes translation; a shorter one pastes.
export const LONG_PRESS_MS = 600

// The companion device's button while translation is on (running or paused): a short press
// pastes the translation of the user's own latest finished utterance into the focused
// application, a long press pauses or resumes translation. The length of a press is measured
// between the arrival of its "pressed" and its "released" event. While the device page is open
// the button is that page's (it pastes its test sentence), and nothing here reacts.
//
// `deps`: {controller ({translating, paused, togglePause(), lastFinalRecord(channel)}), bluetooth
// (the device store), invoke, toast, now (a monotonic clock in ms)}.
export function createCompanionButton(deps) {
  const { controller, bluetooth } = deps
  const invoke = deps.invoke ?? nativeInvoke
  const toast = deps.toast ?? showToast
  const now = deps.now ?? (() => performance.now())

  let pressedAt = null
  let pasting = false

  async function pasteLastTranslation() {
    const text = controller.lastFinalRecord('mic')?.translatedText
    if (!text) {
      toast(t('companion.nothingToPaste'))
      return
    }
    pasting = true
    try {
      await invoke('paste_text_to_focused_input', { text })
    } catch (error) {
      console.error('Paste translation failed:', error)
      // The keystroke reached nothing, but the text is on the clipboard: the user can paste it.
      const notice = pasteFailureNotice(error)
      if (notice) toast(notice)
    } finally {
      pasting = false
    }
  }

  // The payload of "bluetooth://button-event": {device_id, button_value}.
  function onButtonEvent(payload) {
    const value = payload?.button_value
    // A press that comes while a paste is under way is dropped whole: its release finds no press.
    if (pasting || bluetooth.devicePageOpen || !controller.translating) {
      pressedAt = null
      return
    }
    if (value === ButtonValue.PRESSED) {
      pressedAt = now()
      return
    }
    if (value !== ButtonValue.RELEASED || pressedAt === null) return
    const held = now() - pressedAt
    pressedAt = null
    if (held < LONG_PRESS_MS) return pasteLastTranslation()
    return controller.togglePause()
  }

  // The native listener is started for every device the store holds as connected, however it
  // came to be connected (a connect, a scan that found it, a page that took up the native side's
  // link), so that the button works without a visit to the device page. While that page is open
  // it runs the listener itself; starting one that runs already changes nothing.
  function keepListening() {
    return watch(
      () => (bluetooth.isConnected && !bluetooth.devicePageOpen ? bluetooth.currentDevice?.id : null),
      (deviceId) => {
        if (!deviceId) return
        invoke('start_button_listener', { device_id: deviceId })
          .catch((error) => console.error('Start button listener failed:', error))
      },
      { immediate: true },
    )
  }

  return { onButtonEvent, keepListening }
}

import { t } from '../../../shared/i18n/index.js'

export const TEST_SENTENCE = 'Veskan bluetooth button paste test.'

export const ButtonValue = Object.freeze({ PRESSED: 1, RELEASED: 2 })

export function failureText(failure) {
  if (failure instanceof Error) return failure.message
  if (failure && typeof failure === 'object' && typeof failure.message === 'string') return failure.message
  return String(failure)
}

// The message for a failed device command: Bluetooth off, any other text naming Bluetooth, or
// the back end's text as it is.
export function deviceErrorMessage(failure, translate = t) {
  const text = failureText(failure)
  const lower = text.toLowerCase()
  if (lower === 'bluetooth_not_ready') return translate('bluetooth.retryAfterBluetoothOn')
  if (lower.includes('bluetooth')) return translate('bluetooth.checkBluetooth')
  return text
}

// The paste command's rejections for a text that is on the clipboard while its Ctrl+V did not
// reach the focused application: synthetic input refused, or the desktop not letting the keys
// through (no remote-control portal, the user declined it, the desktop ended it).
const UNDELIVERED_PASTE = ['Send Ctrl+V failed:', 'Paste not delivered:']

// The notice for a failed paste that the user can finish with Ctrl+V, or null.
export function pasteFailureNotice(failure, translate = t) {
  const text = failureText(failure)
  return UNDELIVERED_PASTE.some((prefix) => text.startsWith(prefix)) ? translate('paste.onClipboard') : null
}

export function connectErrorMessage(failure, translate = t) {
  const text = failureText(failure)
  if (text.includes('GATT services unavailable')) return translate('bluetooth.wakeUpDeviceAndRetry')
  if (text === 'pairing_not_supported') return translate('bluetooth.pairingNotSupported')
  if (text.startsWith('system_pairing_failed:')) return translate('bluetooth.systemPairingFailed')
  return deviceErrorMessage(failure, translate)
}

import { invoke } from './bridge.js'

// Protects a text with the user's own data protection (kept at rest in that form only).
export function protectText(text) {
  return invoke('protect_text', { text })
}

// Reverses `protectText`; rejects when the value cannot be unprotected by this user.
export function unprotectText(text) {
  return invoke('unprotect_text', { text })
}

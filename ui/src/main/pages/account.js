// Account kinds of the sign-in form; nothing is trimmed, and the phone test comes first.
export const PHONE_PATTERN = /^1[3-9]\d{9}$/
export const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/
export const CLIENT_APP_ID = 'veskan'

export function accountKind(account) {
  if (PHONE_PATTERN.test(account)) return 'phone'
  if (EMAIL_PATTERN.test(account)) return 'email'
  return null
}

// The fixed account table. `meCode` is what "/auth/me" answers for the account's tokens (200, or
// 401, 403, 2008 to end a session); `creditSeconds` is how much audio its real-time channels may
// stream before "sttMeeting" {"code": 2007}.

export const DEFAULT_PASSWORD = 'veskan-test'

export const DEFAULT_ACCOUNTS = [
  { id: 10001, phone: '13800138000', email: 'ana@example.test', nickname: 'Ana', meCode: 200, creditSeconds: 3600 },
  { id: 10002, phone: '13900139000', email: 'expired@example.test', nickname: 'Expired', meCode: 401, creditSeconds: 3600 },
  { id: 10003, phone: '13700137000', email: 'forbidden@example.test', nickname: 'Forbidden', meCode: 403, creditSeconds: 3600 },
  { id: 10004, phone: '13600136000', email: 'elsewhere@example.test', nickname: 'Elsewhere', meCode: 2008, creditSeconds: 3600 },
  { id: 10005, phone: '13500135000', email: 'low@example.test', nickname: 'Low credit', meCode: 200, creditSeconds: 1 },
]

// The message "/auth/me" gives with each code that ends a session (messages.js).
export const ME_MESSAGES = {
  401: 'sessionExpired',
  403: 'accessDenied',
  2008: 'signedInElsewhere',
}

// Fills in the fields every account has; `password` defaults to DEFAULT_PASSWORD.
export function normaliseAccount(account) {
  return {
    password: DEFAULT_PASSWORD,
    meCode: 200,
    creditSeconds: 3600,
    nickname: '',
    email: '',
    phone: '',
    headImgUrl: '',
    regType: account.email && !account.phone ? 2 : 1,
    state: 1,
    ...account,
  }
}

export function profileOf(account) {
  return {
    nickname: account.nickname,
    id: account.id,
    acc: account.phone || account.email,
    mailAddr: account.email,
    headImgUrl: account.headImgUrl,
    regType: account.regType,
    state: account.state,
  }
}

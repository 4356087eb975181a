// The texts of the service's own messages, in the languages it speaks, and the choice among them
// by the request's "Accept-Language", as a real service answers in its user's language.

export const LOCALES = ['zh-CN', 'en-US', 'de-DE', 'fr-FR']
// What a request gets that names none of the languages above.
export const DEFAULT_LOCALE = 'zh-CN'

export const MESSAGES = {
  wrongPhoneOrPassword: {
    'zh-CN': '手机号或密码错误',
    'en-US': 'Incorrect phone number or password',
    'de-DE': 'Telefonnummer oder Passwort ist falsch',
    'fr-FR': 'Numéro de téléphone ou mot de passe incorrect',
  },
  wrongEmailOrPassword: {
    'zh-CN': '邮箱或密码错误',
    'en-US': 'Incorrect email or password',
    'de-DE': 'E-Mail-Adresse oder Passwort ist falsch',
    'fr-FR': 'Adresse e-mail ou mot de passe incorrect',
  },
  sessionExpired: {
    'zh-CN': '登录已过期，请重新登录',
    'en-US': 'Your login has expired. Please log in again.',
    'de-DE': 'Ihre Anmeldung ist abgelaufen. Bitte melden Sie sich erneut an.',
    'fr-FR': 'Votre connexion a expiré. Veuillez vous reconnecter.',
  },
  accessDenied: {
    'zh-CN': '无权访问',
    'en-US': 'Access denied',
    'de-DE': 'Zugriff verweigert',
    'fr-FR': 'Accès refusé',
  },
  signedInElsewhere: {
    'zh-CN': '账号已在其他设备登录',
    'en-US': 'Your account has been logged in on another device',
    'de-DE': 'Ihr Konto wurde auf einem anderen Gerät angemeldet',
    'fr-FR': 'Votre compte est connecté sur un autre appareil',
  },
}

// The language of the answer to a request with the "Accept-Language" `header`: the most preferred
// of its languages (by their weights, in their order where the weights are equal) that the
// service speaks, a language tag standing for its region's variant too ("en", "en-GB": English);
// DEFAULT_LOCALE when it names none of them.
export function messageLocale(header) {
  const ranges = String(header ?? '')
    .split(',')
    .map((part, index) => {
      const [tag, ...params] = part.trim().split(';')
      const weight = params.map((p) => p.trim()).find((p) => /^q=/i.test(p))
      const q = weight === undefined ? 1 : Number(weight.slice(2))
      return { tag: tag.trim().toLowerCase(), q: Number.isFinite(q) ? q : 0, index }
    })
    .filter((range) => range.tag && range.tag !== '*' && range.q > 0)
    .sort((a, b) => b.q - a.q || a.index - b.index)
  for (const { tag } of ranges) {
    const exact = LOCALES.find((locale) => locale.toLowerCase() === tag)
    if (exact) return exact
    const language = LOCALES.find((locale) => locale.split('-')[0].toLowerCase() === tag.split('-')[0])
    if (language) return language
  }
  return DEFAULT_LOCALE
}

// The text of the message `key` for a request with the "Accept-Language" `header`.
export function messageFor(key, header) {
  return MESSAGES[key][messageLocale(header)]
}

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { DEFAULT_PASSWORD, startService } from '../src/server.js'
import { messageLocale } from '../src/messages.js'
import { postJson } from './helpers.js'

describe('the language of the messages', () => {
  for (const [header, locale] of [
    ['en-US', 'en-US'],
    ['de-DE', 'de-DE'],
    ['fr-FR', 'fr-FR'],
    ['zh-CN', 'zh-CN'],
    ['EN-us', 'en-US'],
    ['en', 'en-US'],
    ['fr-CA', 'fr-FR'],
    ['ja-JP, de;q=0.8, en;q=0.9', 'en-US'],
    ['de-DE;q=0.5, fr-FR;q=0.5', 'de-DE'],
    ['en-US;q=0, fr-FR;q=0.1', 'fr-FR'],
    ['ja-JP', 'zh-CN'],
    ['*', 'zh-CN'],
    ['', 'zh-CN'],
    [undefined, 'zh-CN'],
    ['en-US;q=nonsense', 'zh-CN'],
  ]) {
    it(`answers "Accept-Language: ${header}" in ${locale}`, () => {
      assert.equal(messageLocale(header), locale)
    })
  }
})

describe('messages of the HTTP interface', () => {
  let service
  before(async () => {
    service = await startService()
  })
  after(() => service.close())

  const post = (path, body, language, headers = {}) => postJson(`${service.url}/api/v1/auth/${path}`, body,
    language === undefined ? headers : { 'accept-language': language, ...headers })
  const wrongPhone = (language) => post('login', { phone: '13800138000', password: 'wrong', app: 'veskan' }, language)
  const wrongEmail = (language) => post('loginByEmail', { email: 'ana@example.test', password: 'wrong', app: 'veskan' }, language)
  const sessionOf = (phone) => async (language) => {
    const { json } = await post('login', { phone, password: DEFAULT_PASSWORD, app: 'veskan' })
    return post('me', {}, language, { authorization: `Bearer ${json.data.token}` })
  }
  const unknownSession = (language) => post('me', {}, language, { authorization: 'Bearer nope' })

  // The Chinese texts are those the service has always given; a request that names no language
  // the service speaks gets them.
  for (const [what, ask, code, texts] of [
    ['a wrong phone password', wrongPhone, 1008, ['手机号或密码错误', 'Incorrect phone number or password',
      'Telefonnummer oder Passwort ist falsch', 'Numéro de téléphone ou mot de passe incorrect']],
    ['a wrong email password', wrongEmail, 1009, ['邮箱或密码错误', 'Incorrect email or password',
      'E-Mail-Adresse oder Passwort ist falsch', 'Adresse e-mail ou mot de passe incorrect']],
    ['an unknown session', unknownSession, 401, ['登录已过期，请重新登录', 'Your login has expired. Please log in again.',
      'Ihre Anmeldung ist abgelaufen. Bitte melden Sie sich erneut an.', 'Votre connexion a expiré. Veuillez vous reconnecter.']],
    ['an expired session', sessionOf('13900139000'), 401, ['登录已过期，请重新登录', 'Your login has expired. Please log in again.',
      'Ihre Anmeldung ist abgelaufen. Bitte melden Sie sich erneut an.', 'Votre connexion a expiré. Veuillez vous reconnecter.']],
    ['a forbidden session', sessionOf('13700137000'), 403, ['无权访问', 'Access denied', 'Zugriff verweigert', 'Accès refusé']],
    ['a session taken elsewhere', sessionOf('13600136000'), 2008, ['账号已在其他设备登录',
      'Your account has been logged in on another device', 'Ihr Konto wurde auf einem anderen Gerät angemeldet',
      'Votre compte est connecté sur un autre appareil']],
  ]) {
    it(`tells ${what} in the language asked for`, async () => {
      const [zh, en, de, fr] = texts
      for (const [language, text] of [['zh-CN', zh], ['en-US', en], ['de-DE', de], ['fr-FR', fr],
        ['ja-JP', zh], [undefined, zh]]) {
        const { json } = await ask(language)
        assert.deepEqual(json, { code, message: text, data: null }, `Accept-Language: ${language}`)
      }
    })
  }
})

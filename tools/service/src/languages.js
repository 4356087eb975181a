// What "/api/v2/translate/languages" answers. Entries whose "model" lacks "default" are served
// by other models only; the pages must leave them out.

function entry(key, name, nativeName, names, model = ['default']) {
  return { key, name, nativeName, i18n: { name: names }, model }
}

export const LANGUAGES = {
  source: [
    entry('zh', 'Chinese (Simplified)', '中文(简体)', { 'zh-CN': '中文(简体)', 'en-US': 'Chinese (Simplified)', 'de-DE': 'Chinesisch (vereinfacht)', 'fr-FR': 'Chinois (simplifié)' }),
    entry('en', 'English', 'English', { 'zh-CN': '英语', 'en-US': 'English', 'de-DE': 'Englisch', 'fr-FR': 'Anglais' }),
    entry('yue', 'Cantonese', '粵語', { 'zh-CN': '粤语', 'en-US': 'Cantonese', 'de-DE': 'Kantonesisch', 'fr-FR': 'Cantonais' }, ['default', 'pro']),
    entry('ja', 'Japanese', '日本語', { 'zh-CN': '日语', 'en-US': 'Japanese', 'de-DE': 'Japanisch', 'fr-FR': 'Japonais' }),
    entry('ar', 'Arabic', 'العربية', { 'zh-CN': '阿拉伯语', 'en-US': 'Arabic', 'de-DE': 'Arabisch', 'fr-FR': 'Arabe' }),
    entry('la', 'Latin', 'Latina', { 'zh-CN': '拉丁语', 'en-US': 'Latin' }, ['pro']),
  ],
  target: [
    entry('zh', 'Chinese (Simplified)', '中文(简体)', { 'zh-CN': '中文(简体)', 'en-US': 'Chinese (Simplified)', 'de-DE': 'Chinesisch (vereinfacht)', 'fr-FR': 'Chinois (simplifié)' }),
    entry('en', 'English', 'English', { 'zh-CN': '英语', 'en-US': 'English', 'de-DE': 'Englisch', 'fr-FR': 'Anglais' }),
    entry('de', 'German', 'Deutsch', { 'zh-CN': '德语', 'en-US': 'German', 'de-DE': 'Deutsch', 'fr-FR': 'Allemand' }),
    entry('fr', 'French', 'Français', { 'zh-CN': '法语', 'en-US': 'French', 'de-DE': 'Französisch', 'fr-FR': 'Français' }),
    entry('ar', 'Arabic', 'العربية', { 'zh-CN': '阿拉伯语', 'en-US': 'Arabic', 'de-DE': 'Arabisch', 'fr-FR': 'Arabe' }),
    entry('tlh', 'Klingon', 'tlhIngan Hol', { 'en-US': 'Klingon' }, ['experimental']),
  ],
  version: 2,
}

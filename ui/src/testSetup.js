import { vi } from 'vitest'

// The font probe's warm-up serves a web view that searches its fonts; under the test DOM it would
// only put some thirty timer tasks in front of every first request.
vi.mock('/src/main/services/fontProbe.js', () => ({ warmFontProbe: async () => {} }))

// The tests read the pages' Chinese texts: they run as in a web view whose language is Chinese,
// which a profile with no stored choice then shows. A test of another language spies on it.
Object.defineProperty(navigator, 'language', { configurable: true, get: () => 'zh-CN' })

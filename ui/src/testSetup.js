import { vi } from 'vitest'

// The font probe's warm-up serves a web view that searches its fonts; under the test DOM it would
// only put some thirty timer tasks in front of every first request.
vi.mock('/src/main/services/fontProbe.js', () => ({ warmFontProbe: async () => {} }))

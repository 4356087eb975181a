// The stand-in service's linter: ESLint's recommended rules over the server and its tests, which
// run in Node. `npx eslint --max-warnings 0 .` runs it; scripts/lint runs it here and in ui.
import js from '@eslint/js'
import globals from 'globals'

export default [
  { ignores: ['node_modules/'] },
  js.configs.recommended,
  {
    languageOptions: {
      ecmaVersion: 'latest',
      sourceType: 'module',
      globals: globals.node,
    },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
  },
]

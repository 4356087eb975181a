// The pages' linter: ESLint's recommended rules and the Vue plugin's recommended rules for
// single-file components. `npx eslint --max-warnings 0 .` runs it; scripts/lint runs it here and in
// tools/service.
import js from '@eslint/js'
import vue from 'eslint-plugin-vue'
import globals from 'globals'

export default [
  { ignores: ['dist/', 'node_modules/'] },
  js.configs.recommended,
  ...vue.configs['flat/recommended'],
  {
    languageOptions: {
      ecmaVersion: 'latest',
      sourceType: 'module',
      globals: globals.browser,
    },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: {
      // Void elements are written self-closed (`<img ... />`) throughout the templates.
      'vue/html-self-closing': ['warn', { html: { void: 'always' } }],
      // Off: the templates keep an element's attributes on its own line and each inline icon's
      // SVG on one line; one attribute a line would turn each icon into a screenful.
      'vue/max-attributes-per-line': 'off',
      // Off: the templates keep a short content on its element's line, and moving it onto lines
      // of its own is not only layout: Vue keeps the line breaks around a static text as a space
      // on each side, which shifts inline labels.
      'vue/singleline-html-element-content-newline': 'off',
      // Off: the rule keeps a component's tag from clashing with an HTML element in templates
      // that the browser parses. Every template here is a single-file component compiled by the
      // build, where `<Dialog>` and `<Toast>` always name the component.
      'vue/multi-word-component-names': 'off',
    },
  },
  {
    // The tests and their helpers run in Node under vitest's simulated DOM; they import vitest's
    // functions by name, so no test globals are declared.
    files: ['src/**/*.test.js', 'src/testSetup.js', 'src/shared/native/testing/**'],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
  },
  {
    files: ['vite.config.js', 'eslint.config.js'],
    languageOptions: { globals: globals.node },
  },
]

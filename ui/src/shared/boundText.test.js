import { describe, expect, it } from 'vitest'
import { ELLIPSIS, boundText } from './boundText.js'

describe('boundText', () => {
  it.each([
    ['a short text as it is', 'hello', 10, 'hello'],
    ['a text of exactly the limit as it is', 'abcde', 5, 'abcde'],
    ['a long text cut, the ellipsis within the limit', 'abcdefghij', 5, `abcd${ELLIPSIS}`],
    ['a surrogate pair whole or not at all', 'ab😀cd', 4, `ab${ELLIPSIS}`],
    ['something that is no text as it is', 42, 1, 42],
  ])('gives %s', (_, text, limit, expected) => {
    expect(boundText(text, limit)).toBe(expected)
  })
})

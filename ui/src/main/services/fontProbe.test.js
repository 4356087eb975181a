import { describe, expect, it, vi } from 'vitest'
import { ClientJS } from 'clientjs'

const { PROBED_FAMILIES, warmFontProbe } = await vi.importActual('/src/main/services/fontProbe.js')

// The families ClientJS's font probe lays out, read from the library itself.
function clientFamilies() {
  const source = ClientJS.prototype.getFonts.toString()
  return JSON.parse(source.match(/fontArray = (\[[^\]]*\])/)[1])
}

describe('warmFontProbe', () => {
  it('looks up every family the fingerprint library probes', () => {
    expect(new Set(PROBED_FAMILIES)).toEqual(new Set(clientFamilies()))
  })

  it('leaves the document as it found it', async () => {
    document.body.innerHTML = '<p>kept</p>'
    await warmFontProbe()
    expect(document.body.innerHTML).toBe('<p>kept</p>')
  })
})

export const ELLIPSIS = '…'

// `text` cut to at most `limit` characters, the last of them an ellipsis when anything was cut.
// A text laid out whole can hold the page for seconds when it is long enough, and both windows'
// pages share one web process. Anything that is not a string is returned as it is.
export function boundText(text, limit) {
  if (typeof text !== 'string' || text.length <= limit) return text
  let end = limit - ELLIPSIS.length
  // A cut between the two halves of a surrogate pair would leave half a character behind.
  const last = text.charCodeAt(end - 1)
  if (last >= 0xd800 && last <= 0xdbff) end--
  return text.slice(0, end) + ELLIPSIS
}

// A conversation of the subtitle window written out as a file: plain text to read, SubRip
// subtitles to play beside a recording, or CSV for a spreadsheet. Pure: the records come in the
// order they were first shown, with the times the message store stamped (`shownAt`, and
// `finishedAt` once final) in milliseconds of the wall clock; the words of the file (who spoke,
// "unfinished", the CSV header) come in `words`, in the user's language.

export const FORMATS = ['txt', 'srt', 'csv']

// A cue that came final the moment it was shown would not show at all.
const MIN_CUE_MS = 1000
const BOM = '\uFEFF'

const pad = (value, width = 2) => String(value).padStart(width, '0')

function dateOf(time) {
  const d = new Date(time)
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`
}

function clockOf(time) {
  const d = new Date(time)
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`
}

// The name the save dialog suggests, such as "Veskan 2026-12-17 14-05.txt" (no colon: other
// systems refuse it in a file name).
export function suggestedName(time, format = 'txt') {
  const d = new Date(time)
  return `Veskan ${dateOf(time)} ${pad(d.getHours())}-${pad(d.getMinutes())}.${format}`
}

// The format a chosen path asks for by its extension; plain text for any other name.
export function formatOfPath(path) {
  const match = /\.([^./]+)$/.exec(path ?? '')
  const extension = match?.[1].toLowerCase()
  return FORMATS.includes(extension) ? extension : 'txt'
}

// What any format may hold of a text: line breaks as "\n"; no control characters but the tab
// (a NUL ends the text for many readers); no lone surrogate, which has no UTF-8 form.
// eslint-disable-next-line no-control-regex
const NEEDS_CLEANING = /[\u0000-\u0008\u000B-\u001F\u007F\uD800-\uDFFF]/

function clean(value) {
  const text = String(value ?? '')
  // Most texts have nothing to take out: they are returned as they are, at the cost of one scan.
  if (!NEEDS_CLEANING.test(text)) return text
  return text
    .replace(/\r\n?/g, '\n')
    // eslint-disable-next-line no-control-regex
    .replace(/[\u0000-\u0008\u000B-\u001F\u007F]/g, '')
    .replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, '\uFFFD')
}

function speakerOf(record, words) {
  return record.channel === 'mic' ? words.me : words.them
}

// Blocks separated by a blank line.
function* plainText(records, words) {
  let day = null
  for (const record of records) {
    // The date once at the top, and again only where the conversation went past midnight.
    const date = dateOf(record.shownAt)
    const heading = date === day ? '' : `${day === null ? '' : '\n'}${date}\n`
    day = date
    const state = record.isFinish ? '' : ` (${words.unfinished})`
    const translation = clean(record.translatedText)
    yield `${heading}\n${clockOf(record.shownAt)} ${speakerOf(record, words)}${state}: ${clean(record.message)}\n${
      translation ? `${translation}\n` : ''
    }`
  }
}

function cueTime(ms) {
  const whole = Math.max(0, Math.round(ms))
  const hours = Math.floor(whole / 3600000)
  return `${pad(hours)}:${pad(Math.floor(whole / 60000) % 60)}:${pad(Math.floor(whole / 1000) % 60)},${pad(whole % 1000, 3)}`
}

// A cue ends at its first blank line, so a text's own blank lines (and lines of white space
// only, which players read as blank) are left out.
function cueLines(text) {
  return clean(text)
    .split('\n')
    .filter((line) => line.trim() !== '')
}

// Cues separated by a blank line.
function* subRip(records, words, writtenAt) {
  const origin = records[0]?.shownAt
  for (const [index, record] of records.entries()) {
    const start = record.shownAt - origin
    const end = Math.max((record.finishedAt ?? writtenAt) - origin, start + MIN_CUE_MS)
    const [first = '', ...rest] = cueLines(record.message)
    const lines = [`${speakerOf(record, words)}: ${first}`, ...rest, ...cueLines(record.translatedText)]
    yield `${index ? '\n' : ''}${index + 1}\n${cueTime(start)} --> ${cueTime(end)}\n${lines.join('\n')}\n`
  }
}

// A spreadsheet reads a cell that begins with one of these as a formula, which a recognised or
// translated text must never become: such a cell starts with an apostrophe, as a user would type.
const FORMULA_START = /^[=+\-@\t]/

function csvCell(value) {
  let text = clean(value)
  if (FORMULA_START.test(text)) text = `'${text}`
  return /[",\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text
}

function stamp(time) {
  return `${dateOf(time)} ${clockOf(time)}`
}

const csvRow = (cells) => `${cells.map(csvCell).join(',')}\r\n`

// A header row, then one row per utterance; every row ends with CRLF.
function* csv(records, words) {
  yield BOM + csvRow(words.csvHeader)
  for (const record of records) {
    yield csvRow([
      stamp(record.shownAt),
      record.isFinish && record.finishedAt !== undefined ? stamp(record.finishedAt) : words.unfinished,
      speakerOf(record, words),
      record.source,
      record.message,
      record.target,
      record.translatedText,
    ])
  }
}

// The file's text for `records` in `format` ("txt", "srt" or "csv"), piece by piece (about one
// per record) so that a long conversation can be written without holding up the page.
// `words`: {me, them, unfinished, csvHeader: [seven column names]}. `writtenAt` ends the cue of
// an unfinished utterance.
export function transcriptPieces(records, format, words, writtenAt = Date.now()) {
  if (format === 'srt') return subRip(records, words, writtenAt)
  if (format === 'csv') return csv(records, words)
  return plainText(records, words)
}

export function transcript(records, format, words, writtenAt = Date.now()) {
  return [...transcriptPieces(records, format, words, writtenAt)].join('')
}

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
function clean(text) {
  return String(text ?? '')
    .replace(/\r\n?/g, '\n')
    // eslint-disable-next-line no-control-regex
    .replace(/[\u0000-\u0008\u000B-\u001F\u007F]/g, '')
    .replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, '\uFFFD')
}

function speakerOf(record, words) {
  return record.channel === 'mic' ? words.me : words.them
}

function plainText(records, words) {
  const blocks = []
  let day = null
  for (const record of records) {
    // The date once at the top, and again only where the conversation went past midnight.
    const date = dateOf(record.shownAt)
    if (date !== day) blocks.push(date)
    day = date
    const state = record.isFinish ? '' : ` (${words.unfinished})`
    const lines = [`${clockOf(record.shownAt)} ${speakerOf(record, words)}${state}: ${clean(record.message)}`]
    const translation = clean(record.translatedText)
    if (translation) lines.push(translation)
    blocks.push(lines.join('\n'))
  }
  return blocks.length ? `${blocks.join('\n\n')}\n` : ''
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

function subRip(records, words, writtenAt) {
  if (!records.length) return ''
  const origin = records[0].shownAt
  return records
    .map((record, index) => {
      const start = record.shownAt - origin
      const end = Math.max((record.finishedAt ?? writtenAt) - origin, start + MIN_CUE_MS)
      const [first = '', ...rest] = cueLines(record.message)
      const lines = [`${speakerOf(record, words)}: ${first}`, ...rest, ...cueLines(record.translatedText)]
      return `${index + 1}\n${cueTime(start)} --> ${cueTime(end)}\n${lines.join('\n')}\n`
    })
    .join('\n')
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

function csv(records, words) {
  const rows = [words.csvHeader]
  for (const record of records) {
    rows.push([
      stamp(record.shownAt),
      record.isFinish && record.finishedAt !== undefined ? stamp(record.finishedAt) : words.unfinished,
      speakerOf(record, words),
      record.source,
      record.message,
      record.target,
      record.translatedText,
    ])
  }
  return BOM + rows.map((row) => row.map(csvCell).join(',')).join('\r\n') + '\r\n'
}

// The file's text for `records` in `format` ("txt", "srt" or "csv"). `words`: {me, them,
// unfinished, csvHeader: [seven column names]}. `writtenAt` ends the cue of an unfinished
// utterance.
export function transcript(records, format, words, writtenAt = Date.now()) {
  if (format === 'srt') return subRip(records, words, writtenAt)
  if (format === 'csv') return csv(records, words)
  return plainText(records, words)
}

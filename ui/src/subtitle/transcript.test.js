import { describe, expect, it } from 'vitest'
import { formatOfPath, suggestedName, transcript } from './transcript.js'

const WORDS = {
  me: 'Me',
  them: 'Them',
  unfinished: 'unfinished',
  csvHeader: ['Start', 'End', 'Speaker', 'Language', 'Text', 'Translation language', 'Translation'],
}

// Local wall-clock times, so that the expected texts hold in any time zone.
const at = (day, hours, minutes, seconds, ms = 0) => new Date(2026, 11, day, hours, minutes, seconds, ms).getTime()
const START = at(17, 14, 5, 3)
const record = (shownAt, channel, message, translatedText, extra = {}) => ({
  channel, message, translatedText, source: 'zh', target: 'en', isFinish: true, shownAt, finishedAt: shownAt + 2500, ...extra,
})

// One conversation with every kind of text that could break a format.
const CONVERSATION = [
  record(START, 'mic', '你好，世界', 'Hello, world'),
  record(START + 4000, 'system', 'Er sagte "ja", dann "nein"', 'He said "yes", then "no"', { source: 'de' }),
  record(START + 9000, 'mic', 'first line\r\n\r\n  \nsecond line', 'erste\n\nzweite', { target: 'de' }),
  record(START + 12000, 'system', 'tab\there, NUL\u0000gone 👍🏽', 'مرحبا بالعالم', { target: 'ar' }),
  record(START + 15000, 'mic', 'e\u0301 <b>bold</b> &amp;', '=SUM(A1:A9)'),
  record(START + 18000, 'system', 'still speaking', '', { isFinish: false, finishedAt: undefined }),
]
const WRITTEN_AT = START + 21000

describe('a saved conversation', () => {
  it.each([
    ['txt', [
      '2026-12-17',
      '',
      '14:05:03 Me: 你好，世界',
      'Hello, world',
      '',
      '14:05:07 Them: Er sagte "ja", dann "nein"',
      'He said "yes", then "no"',
      '',
      '14:05:12 Me: first line',
      '',
      '  ',
      'second line',
      'erste',
      '',
      'zweite',
      '',
      '14:05:15 Them: tab\there, NULgone 👍🏽',
      'مرحبا بالعالم',
      '',
      '14:05:18 Me: e\u0301 <b>bold</b> &amp;',
      '=SUM(A1:A9)',
      '',
      '14:05:21 Them (unfinished): still speaking',
      '',
    ].join('\n')],
    ['srt', [
      '1',
      '00:00:00,000 --> 00:00:02,500',
      'Me: 你好，世界',
      'Hello, world',
      '',
      '2',
      '00:00:04,000 --> 00:00:06,500',
      'Them: Er sagte "ja", dann "nein"',
      'He said "yes", then "no"',
      '',
      '3',
      '00:00:09,000 --> 00:00:11,500',
      'Me: first line',
      'second line',
      'erste',
      'zweite',
      '',
      '4',
      '00:00:12,000 --> 00:00:14,500',
      'Them: tab\there, NULgone 👍🏽',
      'مرحبا بالعالم',
      '',
      '5',
      '00:00:15,000 --> 00:00:17,500',
      'Me: e\u0301 <b>bold</b> &amp;',
      '=SUM(A1:A9)',
      '',
      '6',
      '00:00:18,000 --> 00:00:21,000',
      'Them: still speaking',
      '',
    ].join('\n')],
    ['csv', '\uFEFF' + [
      'Start,End,Speaker,Language,Text,Translation language,Translation',
      '2026-12-17 14:05:03,2026-12-17 14:05:05,Me,zh,你好，世界,en,"Hello, world"',
      '2026-12-17 14:05:07,2026-12-17 14:05:09,Them,de,"Er sagte ""ja"", dann ""nein""",en,"He said ""yes"", then ""no"""',
      '2026-12-17 14:05:12,2026-12-17 14:05:14,Me,zh,"first line\n\n  \nsecond line",de,"erste\n\nzweite"',
      '2026-12-17 14:05:15,2026-12-17 14:05:17,Them,zh,"tab\there, NULgone 👍🏽",ar,مرحبا بالعالم',
      "2026-12-17 14:05:18,2026-12-17 14:05:20,Me,zh,e\u0301 <b>bold</b> &amp;,en,'=SUM(A1:A9)",
      '2026-12-17 14:05:21,unfinished,Them,zh,still speaking,en,',
      '',
    ].join('\r\n')],
  ])('as %s keeps every text whole and the format valid', (format, expected) => {
    expect(transcript(CONVERSATION, format, WORDS, WRITTEN_AT)).toBe(expected)
  })

  it('writes cue times past an hour and past a day, and a date line where the day changes', () => {
    const start = at(17, 23, 30, 0)
    const records = [
      record(start, 'mic', 'at the start', 'a'),
      record(start + 3723456, 'system', 'an hour later', 'b', { finishedAt: start + 3723456 }),
      record(start + 90061001, 'mic', 'a day later', 'c', { finishedAt: start + 90065000 }),
    ]
    const cues = transcript(records, 'srt', WORDS).split('\n').filter((line) => line.includes('-->'))
    // A result that came final the moment it was shown still shows for a second.
    expect(cues).toEqual([
      '00:00:00,000 --> 00:00:02,500',
      '01:02:03,456 --> 01:02:04,456',
      '25:01:01,001 --> 25:01:05,000',
    ])
    expect(transcript(records, 'txt', WORDS).split('\n').filter((line) => /^\d{4}-/.test(line)))
      .toEqual(['2026-12-17', '2026-12-18', '2026-12-19'])
  })

  it('gives a lone surrogate, which has no UTF-8 form, as a replacement character', () => {
    const text = transcript([record(START, 'mic', 'half \uD83D pair', '')], 'txt', WORDS)
    expect(text).toContain('half \uFFFD pair')
    expect(text).not.toMatch(/[\uD800-\uDFFF]/)
  })

  it('is empty for no records in text and subtitles, and the header alone in CSV', () => {
    expect(transcript([], 'txt', WORDS)).toBe('')
    expect(transcript([], 'srt', WORDS)).toBe('')
    expect(transcript([], 'csv', WORDS)).toBe('\uFEFFStart,End,Speaker,Language,Text,Translation language,Translation\r\n')
  })
})

describe('the saved file\'s name and format', () => {
  it('suggests the date and minute without a colon', () => {
    expect(suggestedName(at(17, 14, 5, 59))).toBe('Veskan 2026-12-17 14-05.txt')
    expect(suggestedName(at(3, 9, 0, 0), 'csv')).toBe('Veskan 2026-12-03 09-00.csv')
  })

  it.each([
    ['/home/u/a.srt', 'srt'],
    ['/home/u/a.CSV', 'csv'],
    ['/home/u/a.txt', 'txt'],
    ['/home/u/notes', 'txt'],
    ['/home/u/v1.srt/notes', 'txt'],
    ['/home/u/a.md', 'txt'],
  ])('%s is written as %s', (path, format) => {
    expect(formatOfPath(path)).toBe(format)
  })
})

// Saves the subtitle window's conversation: the desktop's save dialog picks the file, the
// chosen name's extension the format, and the native side writes it. Tells the user why a save
// failed; a cancelled dialog writes nothing and says nothing.
import { messageDialog, saveDialog, saveTextFile } from '../shared/native/index.js'
import { formatOfPath, suggestedName, transcriptPieces } from './transcript.js'

// A long conversation is made and sent a slice at a time: made at once, 10,000 utterances held
// the page for a tenth of a second, and the shell's main loop read a message of megabytes in one
// go for as long again.
const PIECES_PER_TASK = 250
const PART_CHARS = 128 * 1024

const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0))

async function write(path, pieces) {
  let part = 0
  let held = []
  let chars = 0
  let made = 0
  for (const piece of pieces) {
    held.push(piece)
    chars += piece.length
    if (chars >= PART_CHARS) {
      await saveTextFile(path, held.join(''), { part: part++, more: true })
      held = []
      chars = 0
    } else if (++made % PIECES_PER_TASK === 0) {
      await nextTask()
    }
  }
  await saveTextFile(path, held.join(''), { part })
}

const FAILURES = {
  not_chosen: 'saving.failedNotChosen',
  no_space: 'saving.failedNoSpace',
  no_permission: 'saving.failedNoPermission',
  folder_missing: 'saving.failedFolderMissing',
}

function wordsOf(t) {
  return {
    me: t('saving.me'),
    them: t('saving.them'),
    unfinished: t('saving.unfinished'),
    csvHeader: ['csvStart', 'csvEnd', 'csvSpeaker', 'csvLanguage', 'csvText', 'csvTranslationLanguage', 'csvTranslation'].map((key) =>
      t(`saving.${key}`),
    ),
  }
}

// The native side's "<reason>: <system message>" in the user's language; the system's own
// message where no text of ours says more.
export function failureText(error, t) {
  const text = String(error?.message ?? error)
  const colon = text.indexOf(': ')
  const reason = colon < 0 ? '' : text.slice(0, colon)
  if (FAILURES[reason]) return t(FAILURES[reason])
  return t('saving.failedOther', { reason: reason === 'failed' ? text.slice(colon + 2) : text })
}

// Resolves "saved", "cancelled" or "failed". `store`: the page's message store; `t`: its
// translation function; `now`: the wall clock.
export async function saveConversation(store, t, now = Date.now) {
  let path
  try {
    path = await saveDialog({
      title: t('saving.dialogTitle'),
      defaultPath: suggestedName(now()),
      filters: [
        { name: t('saving.typeText'), extensions: ['txt'] },
        { name: t('saving.typeSubRip'), extensions: ['srt'] },
        { name: t('saving.typeCsv'), extensions: ['csv'] },
      ],
    })
  } catch (error) {
    console.error('Failed to open the save dialog:', error)
    return 'failed'
  }
  if (!path) return 'cancelled'
  const records = store.timeline.map((key) => store.dataMap.get(key))
  try {
    await write(path, transcriptPieces(records, formatOfPath(path), wordsOf(t), now()))
    return 'saved'
  } catch (error) {
    await messageDialog(failureText(error, t), { title: t('saving.dialogTitle'), kind: 'error' }).catch(() => {})
    return 'failed'
  }
}

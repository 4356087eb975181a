import { invoke } from './bridge.js'

// Writes `text` as UTF-8 to `path`, which must be one the save dialog returned in this run; the
// file is replaced whole or left as it was. Rejects with "<reason>: <message>", the reason being
// not_chosen, no_space, no_permission, folder_missing or failed. A long text may go in parts:
// `part` 0, 1, 2, … each but the last with `more`; the file is written when the last one comes.
export function saveTextFile(path, text, { part = 0, more = false } = {}) {
  return invoke('save_text_file', { path, text, part, more })
}

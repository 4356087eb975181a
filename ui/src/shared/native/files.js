import { invoke } from './bridge.js'

// Writes `text` as UTF-8 to `path`, which must be one the save dialog returned in this run; the
// file is replaced whole or left as it was. Rejects with "<reason>: <message>", the reason being
// not_chosen, no_space, no_permission, folder_missing or failed.
export function saveTextFile(path, text) {
  return invoke('save_text_file', { path, text })
}

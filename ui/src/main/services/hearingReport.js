import { emit } from '../../shared/native/index.js'
import { WindowEvent } from '../../shared/windowEvents.js'

// Tells the subtitle window whether any channel's capture delivers sound, so that its wave rests
// while nothing is heard: the user watches that window, not the main one. Only a change is sent.
// A new start counts as heard on both sides (the subtitle page takes it so from the play state).
export function createHearingReport(send = (payload) => emit(WindowEvent.SUBTITLE_HEARING, payload)) {
  let heard = true

  return {
    get heard() {
      return heard
    },
    // Translation (re)started: nothing has been found missing yet.
    restart() {
      heard = true
    },
    update(now) {
      if (now === heard) return
      heard = now
      Promise.resolve(send({ heard })).catch((error) => console.error('Failed to send the hearing state:', error))
    },
  }
}

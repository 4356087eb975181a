// The window-to-window events of the two pages. The back end only relays them; payload keys are
// camelCase ("—" in a comment: sent without a payload).
export const WindowEvent = Object.freeze({
  // {sourceLang, targetLang, sourceLangLabel, targetLangLabel}: main window → subtitle page
  LANGUAGE_CHANGE: 'language_change',
  // same payload: language card → main page (rebuilds the channels while translating)
  TRANSLATION_LANGUAGE_CHANGED: 'translation_language_changed',
  // {message: MessageRecord, sourceType: "mic" | "system"}, or several of those in order as
  // {messages: [...]}: main page → subtitle page
  SUBTITLE_MESSAGE: 'subtitle_message',
  // {playing}: main page → subtitle page
  SUBTITLE_PLAY_STATE_SYNC: 'subtitle_play_state_sync',
  // {playing}: subtitle page → main page (the state the user asked for)
  SUBTITLE_PLAY_TOGGLE: 'subtitle_play_toggle',
  // —: subtitle page → main page, after a confirmed close
  SUBTITLE_CLOSED: 'subtitle_closed',
  // —: subtitle page → main page, which answers with "language_change"
  REQUEST_LANGUAGE: 'request_language',
  // {locale}: App shell → subtitle page
  APP_LOCALE_CHANGE: 'app_locale_change',
  // —: sign-in → subtitle page, which empties its list
  LOGIN_SUCCESS: 'login_success',
  // {requestId}: subtitle window manager → subtitle page
  SUBTITLE_PREPARE_SHOW: 'subtitle_prepare_show',
  // {requestId}: subtitle page → the waiting subtitle window manager
  SUBTITLE_PREPARED_SHOW: 'subtitle_prepared_show',
  // {heard}: main page → subtitle page, whether any channel's capture delivers sound while
  // translation runs; sent when that changes (a new start counts as heard)
  SUBTITLE_HEARING: 'subtitle_hearing',
})

// Events of the back end that the pages react to.
export const NativeEvent = Object.freeze({
  AUDIO_PCM: 'audio_pcm_base64',
  AUDIO_WAVEFORM: 'audio_waveform',
  // {channel: "mic" | "system", error}: a capture stream died; it counts as capturing until stopped
  AUDIO_STREAM_ERROR: 'audio_stream_error',
  // {applications: [{name, icon_name, streams}]}: the applications playing now ("" = unknown)
  AUDIO_APPLICATIONS: 'audio_applications',
  // {channel: "system", application, error}: the application cannot be recorded alone; the
  // channel records all system audio instead
  AUDIO_SOURCE_FALLBACK: 'audio_source_fallback',
  CONNECTION_LOST: 'bluetooth://connection-lost',
  BUTTON_EVENT: 'bluetooth://button-event',
  DISCONNECT: 'bluetooth://disconnect',
})

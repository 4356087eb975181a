// Deterministic "speech recognition" for tests: a tone burst in 16-bit 16 kHz PCM is one
// utterance. The stream is cut into 10 ms frames; a frame whose RMS level reaches the threshold
// is loud. A burst starts with a loud frame and ends after END_SILENCE_FRAMES quiet frames; its
// frequency comes from the zero crossings over all its loud frames.

export const SAMPLE_RATE = 16000
export const FRAME_SAMPLES = 160
export const LOUD_RMS = 1000
export const END_SILENCE_FRAMES = 3
export const MIN_BURST_FRAMES = 3
export const INTERIM_EVERY_FRAMES = 20

export function decodePcm(base64) {
  const bytes = Buffer.from(String(base64 ?? ''), 'base64')
  const samples = new Int16Array(bytes.length >> 1)
  for (let i = 0; i < samples.length; i++) samples[i] = bytes.readInt16LE(i * 2)
  return samples
}

export class ToneRecogniser {
  // `onBurst(kind, burst)` is called with kind "progress" every INTERIM_EVERY_FRAMES loud frames
  // and "end" once per burst; burst = {frequency (Hz, rounded to 10), durationMs}.
  constructor(onBurst) {
    this.onBurst = onBurst
    this.pending = new Int16Array(0)
    this.reset()
  }

  reset() {
    this.loudFrames = 0
    this.quietFrames = 0
    this.crossings = 0
    this.lastSign = 0
    this.active = false
  }

  push(samples) {
    let buffer = samples
    if (this.pending.length) {
      buffer = new Int16Array(this.pending.length + samples.length)
      buffer.set(this.pending)
      buffer.set(samples, this.pending.length)
    }
    let offset = 0
    for (; offset + FRAME_SAMPLES <= buffer.length; offset += FRAME_SAMPLES) {
      this.#frame(buffer.subarray(offset, offset + FRAME_SAMPLES))
    }
    this.pending = buffer.slice(offset)
  }

  // Ends a burst in progress (the stream stopped).
  flush() {
    if (this.active) this.#end()
    this.pending = new Int16Array(0)
  }

  #frame(frame) {
    let energy = 0
    for (const s of frame) energy += s * s
    const loud = Math.sqrt(energy / frame.length) >= LOUD_RMS
    if (!loud) {
      if (!this.active) return
      this.lastSign = 0
      if (++this.quietFrames >= END_SILENCE_FRAMES) this.#end()
      return
    }
    this.active = true
    this.quietFrames = 0
    this.loudFrames++
    for (const s of frame) {
      const sign = s > 0 ? 1 : s < 0 ? -1 : 0
      if (sign !== 0) {
        if (this.lastSign !== 0 && sign !== this.lastSign) this.crossings++
        this.lastSign = sign
      }
    }
    if (this.loudFrames >= MIN_BURST_FRAMES && this.loudFrames % INTERIM_EVERY_FRAMES === 0) {
      this.onBurst('progress', this.#burst())
    }
  }

  #burst() {
    const seconds = (this.loudFrames * FRAME_SAMPLES) / SAMPLE_RATE
    return {
      frequency: Math.round(this.crossings / (2 * seconds) / 10) * 10,
      durationMs: Math.round(seconds * 1000),
    }
  }

  #end() {
    const burst = this.#burst()
    const long = this.loudFrames >= MIN_BURST_FRAMES
    this.reset()
    if (long) this.onBurst('end', burst)
  }
}

const PHRASES = {
  zh: ({ frequency, durationMs }) => `${frequency} 赫兹音调，${durationMs} 毫秒`,
  en: ({ frequency, durationMs }) => `Tone of ${frequency} Hz, ${durationMs} ms`,
  de: ({ frequency, durationMs }) => `Ton mit ${frequency} Hz, ${durationMs} ms`,
  fr: ({ frequency, durationMs }) => `Tonalité de ${frequency} Hz, ${durationMs} ms`,
  ja: ({ frequency, durationMs }) => `${frequency} ヘルツの音、${durationMs} ミリ秒`,
}

// The sentence naming a burst in a language; unknown languages get the English one, tagged.
export function describeBurst(burst, language) {
  const base = String(language ?? '').split('-')[0]
  const phrase = PHRASES[base]
  return phrase ? phrase(burst) : `[${language}] ${PHRASES.en(burst)}`
}

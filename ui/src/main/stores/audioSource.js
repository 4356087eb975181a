import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { invoke, listen } from '../../shared/native/index.js'
import { NativeEvent } from '../../shared/windowEvents.js'
import { t } from '../../shared/i18n/index.js'
import { showToast } from '../services/toast.js'

// Where the choice is kept across runs: the application's name, absent for all system audio.
export const AUDIO_SOURCE_KEY = 'systemAudioSource'

function storedChoice() {
  const stored = localStorage.getItem(AUDIO_SOURCE_KEY)
  return typeof stored === 'string' ? stored : null
}

// Only the fields the page shows, as texts: the list comes from other programs' stream properties.
function applicationsOf(payload) {
  const list = Array.isArray(payload?.applications) ? payload.applications : []
  return list
    .filter((entry) => typeof entry?.name === 'string')
    .map((entry) => ({
      name: entry.name,
      iconName: typeof entry.icon_name === 'string' ? entry.icon_name : '',
      streams: Number(entry.streams) || 0,
    }))
}

// What the system-audio channel records: all system audio (`chosen` null) or the playback of one
// application, chosen by its name. An application that is not playing stays chosen, shown as not
// playing, until the user chooses otherwise: a call client plays only during a call.
export const useAudioSourceStore = defineStore('audioSource', () => {
  const applications = ref([])
  const chosen = ref(storedChoice())
  let unlisten = []

  const chosenPlaying = computed(
    () => chosen.value === null || applications.value.some((entry) => entry.name === chosen.value))

  function displayName(name) {
    return name === '' ? t('audioSource.unknownApplication') : name
  }

  async function load() {
    try {
      applications.value = applicationsOf(await invoke('get_audio_applications'))
    } catch (error) {
      // Without the list the choice stays as it is; all system audio can still be chosen.
      console.error('Failed to list audio applications:', error)
    }
  }

  async function start() {
    stop()
    const subscriptions = [
      listen(NativeEvent.AUDIO_APPLICATIONS, (event) => { applications.value = applicationsOf(event.payload) }),
      listen(NativeEvent.AUDIO_SOURCE_FALLBACK, (event) => {
        const name = typeof event.payload?.application === 'string' ? event.payload.application : ''
        showToast(t('audioSource.fallback', { name: displayName(name) }))
      }),
    ]
    const offs = await Promise.allSettled(subscriptions)
    unlisten = offs.filter((result) => result.status === 'fulfilled').map((result) => result.value)
    await load()
  }

  function stop() {
    for (const off of unlisten) Promise.resolve(off()).catch(() => {})
    unlisten = []
  }

  // A running system channel switches at once, so that a choice made during a call counts now.
  async function choose(name, systemCapturing = false) {
    chosen.value = typeof name === 'string' ? name : null
    if (chosen.value === null) localStorage.removeItem(AUDIO_SOURCE_KEY)
    else localStorage.setItem(AUDIO_SOURCE_KEY, chosen.value)
    if (!systemCapturing) return
    try {
      const args = chosen.value === null ? { channel: 'system' } : { channel: 'system', application: chosen.value }
      await invoke('start_audio_capture', args)
    } catch (error) {
      console.error('Failed to switch the system audio source:', error)
    }
  }

  return { applications, chosen, chosenPlaying, displayName, load, start, stop, choose }
})

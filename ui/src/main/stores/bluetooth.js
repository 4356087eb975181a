import { defineStore } from 'pinia'
import { ref } from 'vue'
import { invoke } from '../../shared/native/index.js'

// The companion device as the pages know it. In memory only: after a restart no device is known
// until a scan reports one as connected. When only the pages start afresh (their web process was
// restarted under a running application), the native side still holds its link: the store takes
// that device up, unless a scan, a connect or a loss has spoken first.
export const useBluetoothStore = defineStore('bluetooth', () => {
  const isConnected = ref(false)
  const currentDevice = ref(null)
  const devices = ref([])
  // While the device page is shown the button is that page's: a release pastes its test sentence.
  const devicePageOpen = ref(false)
  let told = false

  function setConnected(flag, device) {
    told = true
    isConnected.value = flag
    if (device) currentDevice.value = device
  }

  function setDevices(list) {
    told = true
    devices.value = list
  }

  function disconnect() {
    told = true
    isConnected.value = false
    currentDevice.value = null
  }

  invoke('get_connected_device')
    .then((device) => {
      if (told || !device) return
      isConnected.value = true
      currentDevice.value = device
      devices.value = [device]
    })
    // Outside the application there is no native side, and so no link to take up.
    .catch(() => {})

  function setDevicePageOpen(open) {
    devicePageOpen.value = open
  }

  return { isConnected, currentDevice, devices, devicePageOpen, setConnected, setDevices, disconnect, setDevicePageOpen }
})

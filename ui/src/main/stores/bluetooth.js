import { defineStore } from 'pinia'
import { ref } from 'vue'

// The companion device as the pages know it. In memory only: after a restart no device is known
// until a scan reports one as connected.
export const useBluetoothStore = defineStore('bluetooth', () => {
  const isConnected = ref(false)
  const currentDevice = ref(null)
  const devices = ref([])

  function setConnected(flag, device) {
    isConnected.value = flag
    if (device) currentDevice.value = device
  }

  function setDevices(list) {
    devices.value = list
  }

  function disconnect() {
    isConnected.value = false
    currentDevice.value = null
  }

  return { isConnected, currentDevice, devices, setConnected, setDevices, disconnect }
})

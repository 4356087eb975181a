import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { router } from './router/index.js'
import { i18n } from '../shared/i18n/index.js'
import { applyServerConfig, loadServerConfig } from './services/serverConfig.js'
import { setRequestBases } from './services/http.js'
import { SessionVerdict } from './services/api.js'
import { useUserInfoStore } from './stores/userInfo.js'

// Start-up of the main window: service configuration, request bases, the application with its
// store, router and texts, the stored session (checked with the service), then the mount. A
// failure before the mount never leaves the window empty: the shell mounts signed out.
export async function bootstrap(selector = '#app') {
  const config = await loadServerConfig()
  console.log(config, 'serverConfig')
  const server = applyServerConfig(config)
  setRequestBases({ v1: server.apiUrl, v2: server.apiUrlV2, auth: server.apiUrl })

  const app = createApp(App)
  app.use(createPinia())
  app.use(router)
  app.use(i18n)

  const store = useUserInfoStore()
  try {
    await store.hydrateFromLocal()
    if (store.isLogin && (await store.checkAuth()) !== SessionVerdict.REFUSED) {
      await router.isReady()
      if (router.currentRoute.value.path === '/login') await router.replace('/main')
    }
  } catch (error) {
    console.error('Session restore failed:', error)
    store.clearUserInfo()
  }

  app.mount(selector)
  return app
}

import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { router } from './router/index.js'
import { i18n } from '../shared/i18n/index.js'
import { DEFAULT_SERVER_CONFIG, applyServerConfig, requestServerConfig } from './services/serverConfig.js'
import { holdRequestsUntil, setRequestBases, setSessionAccess } from './services/http.js'
import { SessionVerdict } from './services/api.js'
import { useUserInfoStore } from './stores/userInfo.js'
import { sessionAccessOf } from './sessionAccess.js'

const basesOf = (server) => ({ v1: server.apiUrl, v2: server.apiUrlV2, auth: server.apiUrl })

// As text: the console line also goes to the terminal, where an object is only "[object Object]".
const logConfig = (config) => console.log(JSON.stringify(config), 'serverConfig')

// Asks for the service's configuration and fixes the request bases from it, or from the built-in
// fallback when no endpoint gives a usable one; the fallback's bases are renewed from the
// service's configuration once a request fails on them.
async function configure() {
  const received = await requestServerConfig()
  const config = received ?? { ...DEFAULT_SERVER_CONFIG }
  logConfig(config)
  const bases = basesOf(applyServerConfig(config))
  setRequestBases(bases, received ? {} : { renew: renewConfig })
}

async function renewConfig() {
  const received = await requestServerConfig()
  if (!received) return null
  logConfig(received)
  return basesOf(applyServerConfig(received))
}

// Confirms the restored session with the service. Only the service's refusal ends it: a server
// error or no answer leaves the user signed in as far as is known, for the next request to ask
// again.
async function confirmSession(store) {
  if (!store.isLogin || (await store.checkAuth()) === SessionVerdict.REFUSED) return
  await router.isReady()
  if (router.currentRoute.value.path === '/login') await router.replace('/main')
}

// Start-up of the main window: the application with its store, router and texts, the requests'
// way to the session, the stored session, then the mount. The configuration request and the session check go on after the
// mount, so that neither a slow service nor a silent one keeps the window empty; requests made
// meanwhile wait for the configuration, and the check waits for it too. A stored session that
// cannot be restored never leaves the window empty either: the shell mounts signed out.
// Resolves with the mounted application.
export async function bootstrap(selector = '#app') {
  const app = createApp(App)
  app.use(createPinia())
  app.use(router)
  app.use(i18n)

  const store = useUserInfoStore()
  setSessionAccess(sessionAccessOf(store))
  try {
    await store.hydrateFromLocal()
  } catch (error) {
    console.error('Session restore failed:', error)
    store.clearUserInfo()
  }

  const configured = configure()
  holdRequestsUntil(configured)
  app.mount(selector)
  configured
    .then(() => confirmSession(store))
    .catch((error) => console.error('Session check failed:', error))
  return app
}

import { router } from './router/index.js'

// The request layer's way to the signed-in user's session (setSessionAccess): the store's token,
// and, when the service says the session is over, the store cleared and the start page shown.
export function sessionAccessOf(store, appRouter = router) {
  return {
    token: () => store.auth.token,
    end: () => {
      store.clearUserInfo()
      appRouter.replace('/')
    },
  }
}

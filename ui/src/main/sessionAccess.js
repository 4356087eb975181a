import { router } from './router/index.js'

// The request layer's way to the signed-in user's session (setSessionAccess): the store's
// session of the moment, and, when the service says that session is over and it is still the
// current one, the store cleared and the start page shown.
export function sessionAccessOf(store, appRouter = router) {
  return {
    current: () => store.currentSession(),
    end: (session) => {
      if (!store.endSession(session)) return false
      appRouter.replace('/')
      return true
    },
  }
}

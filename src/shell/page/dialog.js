// The dialog extension: alert and confirm become native dialogs.
(() => {
  const internals = window.__KESTRO_INTERNALS__
  if (!internals) return
  const send = (cmd, args = {}, options) => internals.invoke(cmd, args, options)

  window.alert = function (message) {
    send('plugin:dialog|message', { message: String(message) })
  }
  window.confirm = async function (message) {
    return send('plugin:dialog|confirm', { message: String(message) })
  }
})()

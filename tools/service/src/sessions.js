import { createHash } from 'node:crypto'
import { chmodSync, mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

export const SESSIONS_FILE = 'sessions.json'

const digest = (token) => createHash('sha256').update(token).digest('hex')

// The sessions the service gave out: which account each token signs in. With `dataDir` they are
// kept in that folder too and read back at the next start, as a real service's session store
// outlives a restart; without, they last as long as the service. The folder keeps no token, only
// its SHA-256, so that what it holds signs nobody in; folder and file are the user's alone.
// A file that cannot be read or is not one of ours counts as none (logged): the service starts
// without sessions, as one that lost its store, and the users sign in again.
//
// Offers what the routes use of a Map from token to account: get, set, clear and size.
export function createSessionStore({ dataDir, accounts, log = () => {} } = {}) {
  const byDigest = new Map()
  const path = dataDir ? join(dataDir, SESSIONS_FILE) : null

  if (path) {
    mkdirSync(dataDir, { recursive: true, mode: 0o700 })
    chmodSync(dataDir, 0o700)
    let kept = []
    try {
      kept = JSON.parse(readFileSync(path, 'utf8')).sessions
      if (!Array.isArray(kept)) throw new Error('no list of sessions')
    } catch (error) {
      if (error.code !== 'ENOENT') log(`kept sessions not read (${error.message}): starting without them`)
      kept = []
    }
    for (const session of kept) {
      const account = accounts.find((a) => a.id === session?.account)
      if (account && typeof session.token === 'string') byDigest.set(session.token, account)
    }
  }

  // Written whole to a file beside it and renamed over it, so that a service ended halfway
  // leaves the last complete list.
  const save = () => {
    if (!path) return
    const sessions = [...byDigest].map(([token, account]) => ({ token, account: account.id }))
    const draft = `${path}.new`
    writeFileSync(draft, JSON.stringify({ sessions }), { mode: 0o600 })
    renameSync(draft, path)
  }

  return {
    get: (token) => (token ? byDigest.get(digest(token)) : undefined),
    set(token, account) {
      byDigest.set(digest(token), account)
      save()
      return this
    },
    clear() {
      byDigest.clear()
      save()
    },
    get size() {
      return byDigest.size
    },
  }
}

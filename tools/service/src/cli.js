#!/usr/bin/env node
// Runs the stand-in service until SIGINT or SIGTERM. Prints one line with its base URL. With
// --data, the sessions it gives out are kept in the folder DIR for its next start there.
//   node src/cli.js [--port N] [--data DIR] [--quiet]
import { startService } from './server.js'

const args = process.argv.slice(2)
const portIndex = args.indexOf('--port')
const port = portIndex >= 0 ? Number(args[portIndex + 1]) : 0
const dataIndex = args.indexOf('--data')
const dataDir = dataIndex >= 0 ? args[dataIndex + 1] : undefined
if (!Number.isInteger(port) || port < 0 || port > 65535 || (dataIndex >= 0 && !dataDir)) {
  console.error('usage: cli.js [--port N] [--data DIR] [--quiet]')
  process.exit(2)
}
const quiet = args.includes('--quiet')

const service = await startService({ port, dataDir, log: quiet ? () => {} : (line) => console.log(line) })
console.log(`stand-in service listening on ${service.url}`)

const stop = async () => {
  await service.close()
  process.exit(0)
}
process.on('SIGINT', stop)
process.on('SIGTERM', stop)

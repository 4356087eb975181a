// A "proxy_request" handler for the test bridge that performs the request over HTTP, as the back
// end does, and answers in its shape ({status, headers, body, text, error}); a transport failure
// is refused with the back end's "Request failed: " text.
import { request as httpRequest } from 'node:http'

export function proxyOverHttp({ request }) {
  const url = new URL(request.url)
  for (const [name, value] of Object.entries(request.query_params ?? {})) url.searchParams.append(name, value)
  const body = request.body === undefined ? undefined : JSON.stringify(request.body)
  const headers = { ...request.headers }
  if (body !== undefined) headers['content-type'] = 'application/json'
  return new Promise((resolve, reject) => {
    const req = httpRequest(url, { method: request.method, headers }, (res) => {
      const chunks = []
      res.on('data', (chunk) => chunks.push(chunk))
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8')
        const json = (res.headers['content-type'] ?? '').includes('application/json')
        let parsed
        try {
          parsed = json ? JSON.parse(text) : undefined
        } catch {
          parsed = undefined
        }
        resolve({ status: res.statusCode, headers: res.headers, body: parsed ?? null, text: parsed === undefined ? text : null, error: null })
      })
    })
    req.on('error', (error) => reject(`Request failed: error sending request for url (${request.url}): ${error.message}`))
    req.end(body)
  })
}

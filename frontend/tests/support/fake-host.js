// A stand-in for the native host, spoken to through the page's host module
// exactly as the real one is: a transport object whose send() receives the
// module's JSON messages and whose receive() takes the answers.
import { connectHost } from '@/host/kivo-host.js'

/**
 * Connects the host module to a fake host. `answer(method, args)` gives the
 * call's result (a value or a promise); throwing or rejecting with
 * { code, message } makes the call fail with that error, anything else fails
 * with code "io" and its text. Returns { sent }: every message the page sent.
 */
export function useFakeHost(answer) {
  const sent = []
  const transport = {
    receive: null,
    send(text) {
      const msg = JSON.parse(text)
      sent.push(msg)
      if (msg.ready) return
      Promise.resolve()
        .then(() => answer(msg.method, msg.args))
        .then(
          (result) => transport.receive(JSON.stringify({ id: msg.id, result: result ?? null })),
          (err) =>
            transport.receive(
              JSON.stringify({
                id: msg.id,
                error:
                  err && typeof err === 'object' && 'code' in err
                    ? { code: err.code, message: err.message }
                    : { code: 'io', message: String(err) },
              }),
            ),
        )
    },
  }
  connectHost(transport)
  return { sent }
}

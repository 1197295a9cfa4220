// The page's host module over a transport the test drives by hand: what it
// sends, how answers find their calls, the error it rejects with, and how
// events reach listeners.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

// A transport that keeps what the page sent; the test answers through
// `transport.receive`.
function manualTransport() {
  const sent = []
  const transport = {
    receive: null,
    send(text) {
      sent.push(JSON.parse(text))
    },
  }
  return { transport, sent }
}

// A fresh copy of the module, loaded with `window.__kivoTransport` set to
// `transport` (or absent).
async function loadHost(transport) {
  vi.resetModules()
  if (transport) window.__kivoTransport = transport
  else delete window.__kivoTransport
  return import('@/host/kivo-host.js')
}

afterEach(() => {
  delete window.__kivoTransport
  delete window.__kivoHost
})

describe('kivo-host calls', () => {
  let host, transport, sent
  beforeEach(async () => {
    ;({ transport, sent } = manualTransport())
    host = await loadHost(transport)
  })

  it('says it is ready before anything else, once, and takes the receive callback', () => {
    expect(sent).toEqual([{ ready: true }])
    expect(typeof transport.receive).toBe('function')
  })

  it('sends each call with its own id and matches answers that come out of order', async () => {
    const first = host.KivoApp.ReadDocument('/a.md')
    const second = host.callHost('FileStamp', '/b.md')
    const calls = sent.slice(1)
    expect(calls.map((c) => [c.method, c.args])).toEqual([
      ['ReadDocument', ['/a.md']],
      ['FileStamp', ['/b.md']],
    ])
    expect(calls[0].id).not.toBe(calls[1].id)
    transport.receive(JSON.stringify({ id: calls[1].id, result: 'stamp-b' }))
    transport.receive(JSON.stringify({ id: calls[0].id, result: { text: 'A', stamp: 's' } }))
    await expect(second).resolves.toBe('stamp-b')
    await expect(first).resolves.toEqual({ text: 'A', stamp: 's' })
  })

  it('resolves a call without a result with null and takes answers as objects too', async () => {
    const a = host.KivoApp.WatchFile('/a.md')
    const b = host.KivoApp.Ver()
    const [ca, cb] = sent.slice(1)
    transport.receive(JSON.stringify({ id: ca.id, result: null }))
    transport.receive({ id: cb.id, result: '0.0.3' })
    await expect(a).resolves.toBeNull()
    await expect(b).resolves.toBe('0.0.3')
  })

  it('rejects with a HostError carrying the code and the message', async () => {
    const call = host.KivoApp.ReadFileContent('/gone.md')
    const { id } = sent[1]
    transport.receive(
      JSON.stringify({ id, error: { code: 'not_found', message: 'open /gone.md: 没有那个文件' } }),
    )
    const err = await call.catch((e) => e)
    expect(err).toBeInstanceOf(host.HostError)
    expect(err).toBeInstanceOf(Error)
    expect(err.code).toBe('not_found')
    expect(err.message).toBe('open /gone.md: 没有那个文件')
  })

  it('ignores answers to ids it is not waiting for and messages that are not JSON', async () => {
    const call = host.KivoApp.Ver()
    const { id } = sent[1]
    transport.receive(JSON.stringify({ id: id + 1000, result: 'stray' }))
    transport.receive('not json')
    transport.receive(JSON.stringify(42))
    transport.receive(JSON.stringify({ id, result: 'mine' }))
    // A second answer to the same id changes nothing.
    transport.receive(JSON.stringify({ id, result: 'again' }))
    await expect(call).resolves.toBe('mine')
  })

  it('rejects with code "unavailable" when the transport cannot send', async () => {
    transport.send = () => {
      throw new Error('handler gone')
    }
    await expect(host.KivoApp.Ver()).rejects.toMatchObject({ code: 'unavailable', message: 'handler gone' })
  })

  it('makes calls through window.__kivoHost.call as well', async () => {
    const call = window.__kivoHost.call('Greet', ['李'])
    const msg = sent[1]
    expect([msg.method, msg.args]).toEqual(['Greet', ['李']])
    transport.receive(JSON.stringify({ id: msg.id, result: "Hello 李, It's show time!" }))
    await expect(call).resolves.toBe("Hello 李, It's show time!")
  })
})

describe('kivo-host events', () => {
  let host, transport
  beforeEach(async () => {
    ;({ transport } = manualTransport())
    host = await loadHost(transport)
  })

  it('hands the values to every listener as separate arguments', () => {
    const a = vi.fn()
    const b = vi.fn()
    host.EventsOn('PluginOpenFile', a)
    host.EventsOn('PluginOpenFile', b)
    transport.receive(JSON.stringify({ event: 'PluginOpenFile', values: ['md', '/x.md'] }))
    expect(a).toHaveBeenCalledWith('md', '/x.md')
    expect(b).toHaveBeenCalledWith('md', '/x.md')
  })

  it('keeps events nobody listens to yet, in order, for the first listener', () => {
    transport.receive(JSON.stringify({ event: 'fileChanged', values: ['/1'] }))
    transport.receive(JSON.stringify({ event: 'fileChanged', values: ['/2'] }))
    transport.receive(JSON.stringify({ event: 'openFileDialog' }))
    const got = []
    host.EventsOn('fileChanged', (p) => got.push(p))
    const open = vi.fn()
    host.EventsOn('openFileDialog', open)
    expect(got).toEqual(['/1', '/2'])
    expect(open).toHaveBeenCalledTimes(1)
    expect(open).toHaveBeenCalledWith()
  })

  it('ends a subscription and goes through window.__kivoHost.dispatch', () => {
    const seen = []
    const off = host.EventsOn('quitRequested', () => seen.push('listener'))
    const original = window.__kivoHost.dispatch
    window.__kivoHost.dispatch = (name, values) => {
      seen.push(name)
      original(name, values)
    }
    transport.receive(JSON.stringify({ event: 'quitRequested', values: [] }))
    off()
    transport.receive(JSON.stringify({ event: 'quitRequested', values: [] }))
    expect(seen).toEqual(['quitRequested', 'listener', 'quitRequested'])
  })
})

describe('kivo-host without a transport', () => {
  it('rejects every call with code "unavailable"', async () => {
    const host = await loadHost(null)
    const err = await host.KivoApp.Ver().catch((e) => e)
    expect(err).toBeInstanceOf(host.HostError)
    expect(err.code).toBe('unavailable')
  })
})

// A second Markdown worker that renders part of a large document's chunks
// while the first renders the rest (this machine class has two or more
// cores). The two talk over a MessagePort the page hands them, so the page's
// thread carries none of it.
//
// The first worker (the one the page asks) holds a `HelperClient` on its end
// of the port and gives the helper a list of chunk texts with the document's
// link references; the helper (`serveChunks` on the other end) renders them
// in order with the same markdown-it set-up and sends each chunk's HTML and
// headings back as soon as it is done. Results are taken in the order given
// (`job.next()`), so the first worker walks the document's chunks in order
// and takes the helper's ones as it reaches them.
//
// Messages to the helper: { type: 'job', job, texts, references }
//                         { type: 'cancel', job }
// Messages back:          { job, results: [{ html, heads } | { failed }] }
//                         (in order; `failed`: the chunk threw here, the
//                         first worker renders it itself)

/** Renders at most about this long (ms) before sending what is done. */
const SEND_MS = 16

/**
 * Renders one chunk's text the way ChunkRenderer does: lines from 0, the
 * document's link references (an object, or null) given to markdown-it.
 * Returns { html, heads }. Any thread.
 */
export function renderChunk(md, text, references) {
  const env = { srcLines: text.split('\n'), heads: [] }
  if (references) env.references = { ...references }
  return { html: md.render(text, env), heads: env.heads }
}

/**
 * Makes a pause that lets queued messages in (a timer would add its minimum
 * delay): `await pause()` resumes in a later task; `pause.close()` frees its
 * channel. Worker or page thread; one pause at a time per pauser.
 */
export function pauser() {
  const channel = new MessageChannel()
  let wake = null
  channel.port1.onmessage = () => wake?.()
  const pause = () =>
    new Promise((resolve) => {
      wake = resolve
      channel.port2.postMessage(0)
    })
  pause.close = () => {
    channel.port1.close()
    channel.port2.close()
  }
  return pause
}

/**
 * Serves render jobs arriving on `port` with markdown-it instance `md` (set
 * up as the first worker's). One job at a time; a newer job or a cancel ends
 * the one running at its next pause. Returns a function that stops serving.
 * Worker thread (or any thread with MessageChannel).
 */
export function serveChunks(port, md) {
  const pause = pauser()
  let current = null // the job being rendered: { job, texts, references }
  let waiting = null // the next job to render
  let running = false

  async function run() {
    running = true
    while (waiting) {
      current = waiting
      waiting = null
      const { job, texts, references } = current
      let results = []
      let since = performance.now()
      for (let i = 0; i < texts.length; i++) {
        try {
          results.push(renderChunk(md, texts[i], references))
        } catch (err) {
          results.push({ failed: String(err) })
        }
        if (i + 1 < texts.length && performance.now() - since < SEND_MS) continue
        port.postMessage({ job, results })
        results = []
        await pause()
        since = performance.now()
        if (current.cancelled || waiting) break
      }
      current = null
    }
    running = false
  }

  port.onmessage = ({ data }) => {
    if (data.type === 'job') {
      if (current) current.cancelled = true
      waiting = data
      if (!running) run()
    } else if (data.type === 'cancel') {
      if (current?.job === data.job) current.cancelled = true
      if (waiting?.job === data.job) waiting = null
    }
  }
  return () => {
    port.onmessage = null
    if (current) current.cancelled = true
    waiting = null
    pause.close()
  }
}

/**
 * The first worker's end of the port. `run(texts, references)` sends a job
 * (cancelling the one before) and returns { next(), cancel() }: `next()`
 * resolves with the next chunk's { html, heads } (or { failed } when the
 * helper could not render it) in the order given, or null once the job was
 * cancelled. Worker thread.
 */
export class HelperClient {
  constructor(port) {
    this.port = port
    this.jobs = 0
    this.active = null
    port.onmessage = ({ data }) => {
      const job = this.active
      if (!job || data.job !== job.id) return // an old job's late results
      job.results.push(...data.results)
      job.wake()
    }
  }

  run(texts, references) {
    this.active?.cancel()
    const client = this
    const job = {
      id: ++this.jobs,
      results: [],
      taken: 0,
      cancelled: false,
      waiter: null,
      wake() {
        const w = job.waiter
        job.waiter = null
        w?.()
      },
      async next() {
        while (!job.cancelled && job.taken >= job.results.length) {
          await new Promise((resolve) => (job.waiter = resolve))
        }
        if (job.cancelled) return null
        const r = job.results[job.taken]
        job.results[job.taken++] = null
        return r
      },
      cancel() {
        if (job.cancelled) return
        job.cancelled = true
        if (client.active === job) {
          client.active = null
          client.port.postMessage({ type: 'cancel', job: job.id })
        }
        job.wake()
      },
    }
    this.active = job
    this.port.postMessage({ type: 'job', job: job.id, texts, references })
    return job
  }

  /** Cancels the job running, if any (a newer request came). */
  cancel() {
    this.active?.cancel()
  }
}

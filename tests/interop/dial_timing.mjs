// Connection set-up timing, shared by both peer scripts: `dials` times a new connection
// to `addr` and `firstAnswer(conn)`, each timed from the dial to the answer. Every dial
// must open a connection of its own, so a connection that comes back a second time (the
// last one was not closed) fails the run. `firstAnswer` resolves, once the answer is in,
// to a function that finishes the stream; the connection is closed after it.
import { setMaxListeners } from 'node:events'

export async function timeDials (node, addr, dials, signal, firstAnswer) {
  // Each dial leaves its listeners on the command's signal; hundreds are expected.
  setMaxListeners(Infinity, signal)
  // A connection left from an earlier command would make the first dial free.
  await node.hangUp(addr, { signal })
  const seen = new Set()
  const ms = []
  for (let i = 0; i < dials; i++) {
    const start = performance.now()
    const conn = await node.dial(addr, { signal })
    if (seen.has(conn.id)) throw new Error(`setup dial ${i}: got an old connection back`)
    seen.add(conn.id)
    const finish = await firstAnswer(conn)
    if (finish == null) throw new Error(`setup dial ${i}: the stream ended before the answer`)
    ms.push(performance.now() - start)
    await finish()
    await conn.close({ signal })
  }
  return ms
}

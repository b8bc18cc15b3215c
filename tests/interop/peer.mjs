// A JavaScript libp2p peer (TCP, Noise or TLS, yamux, identify, ping) that tests drive over
// stdin/stdout, one JSON object a line.
//
//   node --import ./polyfill.mjs peer.mjs [--listen <multiaddr>]... [--key <hex>] [--no-listen] [--tls]
//        [--relay-server] [--relay-no-limit] [--relay-client] [--dcutr] [--announce <multiaddr>]...
//        [--dht] [--autonat] [--quiet]
//
// --listen is repeatable (default /ip4/127.0.0.1/tcp/0); --key is the hex of a libp2p
// protobuf private key (fixed identity); --no-listen opens no listener; --tls secures
// connections with TLS 1.3 (/tls/1.0.0) instead of Noise. --relay-server serves circuit relay v2
// (hop) with the package's default limits, or none with --relay-no-limit; --relay-client adds
// the circuit relay transport, so "dial" takes ".../p2p/R/p2p-circuit/p2p/X" addresses;
// --dcutr adds hole punching (it only tells and dials public addresses); --announce <multiaddr>
// (repeatable) adds an address to those the peer tells others (the stack holds back public
// listen addresses it has not verified). --dht runs a Kademlia DHT in server mode on
// "/ipfs/kad/1.0.0" that keeps loopback addresses; --autonat serves AutoNAT v1 checks.
// --quiet leaves out the stderr line of every connection and identify run (benchmarks
// that open hundreds of connections).
//
// Start-up prints {"peer": "<id>", "addrs": [...]}. Then every stdin line is one command,
// answered by one stdout line, strictly in order: {"ok": true, ...} or
// {"ok": false, "error": "...", "errorName": "..."}. Each command may carry "timeout_ms"
// (default 30000). Events and diagnostics go to stderr; stdout carries nothing else.
//
// Commands:
//   {"cmd":"dial","addr":A}                        -> {peer, remoteAddr}
//   {"cmd":"ping","addr":A}                        -> {rtt_ms}
//   {"cmd":"identify","addr":A}                    -> {peer, protocols, agentVersion,
//        protocolVersion, listenAddrs, observedAddr, signedPeerRecord, peerStore}
//   {"cmd":"echo","addr":A,"bytes":N,"streams":K}  -> {ms}
//   {"cmd":"proto","addr":A,"protocol":P}          -> {negotiated, protocol | error, errorName}
//   {"cmd":"halfclose","addr":A,"protocol":P,"bytes":N} -> {text, bytes}
//   {"cmd":"reset_test","addr":A,"protocol":P}     -> {reset, eof, bytes, status, error, errorName}
//   {"cmd":"sink","addr":A,"bytes":N}              -> {ms, bytes} (N bytes to /test/sink/1.0.0)
//   {"cmd":"setup","addr":A,"dials":N}             -> {ms: [N numbers]}: N times a new
//        connection, a stream to /echo/1.0.0 and one byte there and back, each timed from
//        the dial to the byte's return; the connection is closed before the next dial
//   {"cmd":"usage"}                                -> {user_us, sys_us}: the CPU time this
//        process has used so far (process.resourceUsage())
//   {"cmd":"conns"}                                -> {conns: [{remoteAddr, peer, direction,
//        status, multiplexer, encryption, streams, limited}]}
//   {"cmd":"dht_wait","min":N}                     -> {size} once the routing table holds N peers
//   {"cmd":"dht_provide","cid":C}                  -> {}
//   {"cmd":"dht_find_providers","cid":C}           -> {providers: [{peer, addrs}]}
//   {"cmd":"dht_find_peer","peer":P}               -> {peer, addrs}
//   {"cmd":"framed","addr":A,"protocol":P,"request":R[,"body":HEX]}
//        -> {answer, data, final}: one exchange of a framed protocol. R goes out as one
//        frame (unsigned varint length, then its JSON); "answer" is the first frame back,
//        as the JSON text it carried. Without "body", "data" is the hex of every byte
//        after it up to the end (a download) and "final" is null. With "body" (hex) and
//        an answer whose "ok" is true, the body follows, our side half-closes, and
//        "final" is the text of the next frame.
//   {"cmd":"quit"}                                 -> {} and the process exits
//
// Protocols served:
//   /echo/1.0.0            echoes every byte until the remote half-closes, then half-closes
//   /test/halfclose/1.0.0  reads to EOF, answers the byte count as decimal text, closes
//   /test/reset/1.0.0      reads one byte, then resets the stream
//   /test/sink/1.0.0       discards to EOF, answers the byte count, closes
//   /test/source/1.0.0     reads an 8-byte big-endian count N, sends N bytes, closes

import { createInterface } from 'node:readline'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { tls } from '@libp2p/tls'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { dcutr } from '@libp2p/dcutr'
import { privateKeyFromProtobuf } from '@libp2p/crypto/keys'
import { multiaddr } from '@multiformats/multiaddr'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { autoNAT } from '@libp2p/autonat'
import { peerIdFromString } from '@libp2p/peer-id'
import { CID } from 'multiformats/cid'
import { pattern } from './pattern.mjs'
import { timeDials } from './dial_timing.mjs'

const PROTO_ECHO = '/echo/1.0.0'
const PROTO_HALFCLOSE = '/test/halfclose/1.0.0'
const PROTO_RESET = '/test/reset/1.0.0'
const PROTO_SINK = '/test/sink/1.0.0'
const PROTO_SOURCE = '/test/source/1.0.0'
const PROTO_KAD = '/ipfs/kad/1.0.0'

const CHUNK = 64 * 1024
const PROBE = Uint8Array.of(0x2a)
const DEFAULT_TIMEOUT_MS = 30_000
const LOADED_PING_TIMEOUT_MS = 30_000
// Tests open many streams of one protocol on one connection; the stack's default caps
// (32 inbound, 64 outbound per protocol and connection) would refuse them.
const STREAM_LIMITS = { maxInboundStreams: 1000, maxOutboundStreams: 1000 }

// Stdout is the command channel: anything a library prints goes to stderr instead.
const out = process.stdout
console.log = console.error
console.info = console.error
console.debug = console.error

function log (...args) {
  console.error(`[js-peer ${process.pid}]`, ...args)
}

process.on('unhandledRejection', (err) => { log('unhandled rejection:', err) })
process.on('uncaughtException', (err) => { log('uncaught exception:', err) })

function reply (obj) {
  out.write(JSON.stringify(obj) + '\n')
}

function errorFields (err) {
  return { error: String(err?.message ?? err), errorName: String(err?.name ?? 'Error') }
}

function parseArgs (argv) {
  const opts = { listen: [], key: undefined, noListen: false, tls: false, relayServer: false, relayNoLimit: false, relayClient: false, dcutr: false, announce: [], dht: false, autonat: false, quiet: false }
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i]
    if (a === '--listen' && i + 1 < argv.length) opts.listen.push(argv[++i])
    else if (a === '--key' && i + 1 < argv.length) opts.key = argv[++i]
    else if (a === '--no-listen') opts.noListen = true
    else if (a === '--tls') opts.tls = true
    else if (a === '--relay-server') opts.relayServer = true
    else if (a === '--relay-no-limit') opts.relayNoLimit = true
    else if (a === '--relay-client') opts.relayClient = true
    else if (a === '--dcutr') opts.dcutr = true
    else if (a === '--announce' && i + 1 < argv.length) opts.announce.push(argv[++i])
    else if (a === '--dht') opts.dht = true
    else if (a === '--autonat') opts.autonat = true
    else if (a === '--quiet') opts.quiet = true
    else throw new Error(`unknown or incomplete argument: ${a}`)
  }
  if (opts.noListen) opts.listen = []
  else if (opts.listen.length === 0) opts.listen = ['/ip4/127.0.0.1/tcp/0']
  return opts
}

function hexToBytes (hex) {
  if (!/^([0-9a-fA-F]{2})+$/.test(hex)) throw new Error('--key: not an even-length hex string')
  return Uint8Array.from(Buffer.from(hex, 'hex'))
}

function bytesOf (chunk) {
  return chunk instanceof Uint8Array ? chunk : chunk.subarray()
}

async function send (stream, data) {
  for (let off = 0; off < data.length; off += CHUNK) {
    if (!stream.send(data.subarray(off, off + CHUNK))) await stream.onDrain()
  }
}

// Reads a stream to the remote's half-close; resolves with the bytes.
async function readAll (stream) {
  const parts = []
  for await (const chunk of stream) parts.push(bytesOf(chunk))
  return Buffer.concat(parts)
}

// Reads exactly n bytes; returns them and whatever arrived after them, or null on EOF.
async function readExact (iter, n) {
  const parts = []
  let have = 0
  while (have < n) {
    const { value, done } = await iter.next()
    if (done) return null
    const b = bytesOf(value)
    parts.push(b)
    have += b.length
  }
  const all = Buffer.concat(parts)
  return { head: all.subarray(0, n), rest: all.subarray(n) }
}

// ---- frames: an unsigned varint length of 1 to 65,536, then that many bytes of JSON ----

const MAX_FRAME = 65536

function encodeFrame (obj) {
  const body = new TextEncoder().encode(JSON.stringify(obj))
  const head = []
  for (let n = body.length; ; n >>>= 7) {
    if (n < 0x80) { head.push(n); break }
    head.push((n & 0x7f) | 0x80)
  }
  return Buffer.concat([Uint8Array.from(head), body])
}

// Reads a stream's bytes on demand: whole frames, then the rest.
class ByteReader {
  constructor (stream) {
    this.iter = stream[Symbol.asyncIterator]()
    this.buf = Buffer.alloc(0)
  }

  async fill (n) {
    while (this.buf.length < n) {
      const { value, done } = await this.iter.next()
      if (done) throw new Error(`stream ended after ${this.buf.length} of ${n} bytes`)
      this.buf = Buffer.concat([this.buf, bytesOf(value)])
    }
  }

  async take (n) {
    await this.fill(n)
    const out = this.buf.subarray(0, n)
    this.buf = this.buf.subarray(n)
    return out
  }

  async frame () {
    let len = 0
    for (let shift = 0; ; shift += 7) {
      if (shift > 21) throw new Error('frame length too long')
      const [b] = await this.take(1)
      len += (b & 0x7f) * 2 ** shift
      if ((b & 0x80) === 0) break
    }
    if (len < 1 || len > MAX_FRAME) throw new Error(`bad frame length ${len}`)
    const text = new TextDecoder().decode(await this.take(len))
    JSON.parse(text) // a frame carries JSON
    return text
  }

  async rest () {
    const parts = [this.buf]
    for (;;) {
      const { value, done } = await this.iter.next()
      if (done) break
      parts.push(bytesOf(value))
    }
    this.buf = Buffer.alloc(0)
    return Buffer.concat(parts)
  }
}

// ---- protocol handlers ----

async function handleEcho (stream) {
  for await (const chunk of stream) await send(stream, bytesOf(chunk))
  await stream.close()
}

async function handleCount (stream) {
  let n = 0
  for await (const chunk of stream) n += chunk.byteLength
  await send(stream, new TextEncoder().encode(String(n)))
  await stream.close()
}

async function handleReset (stream) {
  const iter = stream[Symbol.asyncIterator]()
  await readExact(iter, 1)
  stream.abort(new Error('reset by /test/reset/1.0.0'))
}

async function handleSource (stream) {
  const iter = stream[Symbol.asyncIterator]()
  const got = await readExact(iter, 8)
  if (got != null) {
    const n = Buffer.from(got.head).readBigUInt64BE(0)
    if (n > BigInt(Number.MAX_SAFE_INTEGER)) throw new Error(`source: count too large: ${n}`)
    await send(stream, pattern(Number(n), 1))
  }
  await stream.close()
}

function guarded (name, fn) {
  return async (stream, connection) => {
    try {
      await fn(stream, connection)
    } catch (err) {
      log(`handler ${name} on ${connection.remoteAddr}: ${err?.name}: ${err?.message}`)
      stream.abort(err instanceof Error ? err : new Error(String(err)))
    }
  }
}

// ---- commands ----

// Identify runs by itself on every new connection; results are kept by connection id so
// the identify command can wait for the run that belongs to its connection.
class IdentifyResults {
  constructor (node) {
    this.node = node
    this.results = new Map()
    this.waiters = new Map()
    node.addEventListener('peer:identify', (evt) => this.add(evt.detail))
    node.addEventListener('connection:close', (evt) => this.results.delete(evt.detail.id))
  }

  add (result) {
    const id = result.connection.id
    this.results.set(id, result)
    for (const resolve of this.waiters.get(id) ?? []) resolve(result)
    this.waiters.delete(id)
  }

  async get (conn, signal) {
    const have = this.results.get(conn.id)
    if (have != null) return have
    // The automatic run may still be in flight; give it the identify time-out, then
    // ask explicitly (that also covers a run that failed).
    const waited = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve(null), 6000)
      const list = this.waiters.get(conn.id) ?? []
      list.push((r) => { clearTimeout(timer); resolve(r) })
      this.waiters.set(conn.id, list)
      signal.addEventListener('abort', () => { clearTimeout(timer); resolve(null) }, { once: true })
    })
    if (waited != null) return waited
    signal.throwIfAborted()
    return await this.node.services.identify.identify(conn, { signal })
  }
}

function abortOnSignal (stream, signal) {
  const onAbort = () => stream.abort(signal.reason instanceof Error ? signal.reason : new Error('command timed out'))
  if (signal.aborted) onAbort()
  else signal.addEventListener('abort', onAbort, { once: true })
}

async function openStream (node, addr, protocol, signal) {
  const conn = await node.dial(multiaddr(addr), { signal })
  const stream = await conn.newStream(protocol, { signal, negotiateFully: true, ...STREAM_LIMITS })
  abortOnSignal(stream, signal)
  return stream
}

function requireFields (cmd, ...names) {
  for (const n of names) {
    if (cmd[n] === undefined) throw new Error(`${cmd.cmd}: missing "${n}"`)
  }
}

function requireCount (cmd, name) {
  const v = cmd[name]
  if (!Number.isSafeInteger(v) || v < 0) throw new Error(`${cmd.cmd}: "${name}" must be a non-negative integer`)
  return v
}

function requireDht (node) {
  if (node.services.dht == null) throw new Error('this peer runs no DHT (start it with --dht)')
  return node.services.dht
}

const commands = {
  async dial (node, cmd, signal) {
    requireFields(cmd, 'addr')
    const conn = await node.dial(multiaddr(cmd.addr), { signal })
    return { peer: conn.remotePeer.toString(), remoteAddr: conn.remoteAddr.toString() }
  },

  async ping (node, cmd, signal) {
    requireFields(cmd, 'addr')
    const rtt = await node.services.ping.ping(multiaddr(cmd.addr), { signal })
    return { rtt_ms: rtt }
  },

  async identify (node, cmd, signal, identifyResults) {
    requireFields(cmd, 'addr')
    const conn = await node.dial(multiaddr(cmd.addr), { signal })
    const result = await identifyResults.get(conn, signal)
    const peer = await node.peerStore.get(conn.remotePeer, { signal })
    const text = (key) => {
      const v = peer.metadata.get(key)
      return v == null ? null : new TextDecoder().decode(v)
    }
    return {
      peer: conn.remotePeer.toString(),
      protocols: [...peer.protocols],
      agentVersion: text('AgentVersion'),
      protocolVersion: text('ProtocolVersion'),
      listenAddrs: result.listenAddrs.map(String),
      observedAddr: result.observedAddr?.toString() ?? null,
      signedPeerRecord: result.signedPeerRecord != null,
      peerStore: peer.addresses.map((a) => ({ addr: a.multiaddr.toString(), certified: a.isCertified }))
    }
  },

  async echo (node, cmd, signal) {
    requireFields(cmd, 'addr')
    const bytes = requireCount(cmd, 'bytes')
    const streams = cmd.streams === undefined ? 1 : requireCount(cmd, 'streams')
    const conn = await node.dial(multiaddr(cmd.addr), { signal })
    const start = performance.now()
    await Promise.all(Array.from({ length: streams }, async (_, i) => {
      const stream = await conn.newStream(PROTO_ECHO, { signal, negotiateFully: true, ...STREAM_LIMITS })
      abortOnSignal(stream, signal)
      const data = pattern(bytes, i + 1)
      const reading = readAll(stream)
      await send(stream, data)
      await stream.close()
      const got = await reading
      if (got.length !== data.length) throw new Error(`echo stream ${i}: sent ${data.length} bytes, got ${got.length}`)
      const at = got.findIndex((b, j) => b !== data[j])
      if (at >= 0) throw new Error(`echo stream ${i}: bytes differ at offset ${at}`)
    }))
    return { ms: performance.now() - start }
  },

  async proto (node, cmd, signal) {
    requireFields(cmd, 'addr', 'protocol')
    const conn = await node.dial(multiaddr(cmd.addr), { signal })
    let stream
    try {
      stream = await conn.newStream(cmd.protocol, { signal, negotiateFully: true, ...STREAM_LIMITS })
    } catch (err) {
      if (signal.aborted) throw err
      return { negotiated: false, ...errorFields(err) }
    }
    // Done with it: close our side and drop whatever the remote still sends.
    readAll(stream).catch(() => {})
    await stream.close({ signal })
    return { negotiated: true, protocol: stream.protocol }
  },

  async halfclose (node, cmd, signal) {
    requireFields(cmd, 'addr', 'protocol')
    const bytes = requireCount(cmd, 'bytes')
    const stream = await openStream(node, cmd.addr, cmd.protocol, signal)
    const reading = readAll(stream)
    await send(stream, pattern(bytes, 7))
    await stream.close()
    const got = await reading
    return { text: new TextDecoder().decode(got), bytes: got.length }
  },

  // Throughput: sends N bytes (one 64 KiB block over and over) to /test/sink/1.0.0 and
  // waits for the count; answers the time from the stream's opening to the count.
  async sink (node, cmd, signal) {
    requireFields(cmd, 'addr')
    const bytes = requireCount(cmd, 'bytes')
    const block = pattern(CHUNK, 11)
    const start = performance.now()
    const stream = await openStream(node, cmd.addr, PROTO_SINK, signal)
    const reading = readAll(stream)
    for (let left = bytes; left > 0; left -= CHUNK) {
      const part = left >= CHUNK ? block : block.subarray(0, left)
      if (!stream.send(part)) await stream.onDrain()
    }
    await stream.close()
    const count = Number(new TextDecoder().decode(await reading))
    if (count !== bytes) throw new Error(`sink: sent ${bytes} bytes, the peer counted ${count}`)
    return { ms: performance.now() - start, bytes }
  },

  async setup (node, cmd, signal) {
    requireFields(cmd, 'addr')
    const dials = requireCount(cmd, 'dials')
    const ms = await timeDials(node, multiaddr(cmd.addr), dials, signal, async (conn) => {
      const stream = await conn.newStream(PROTO_ECHO, { signal, negotiateFully: true })
      stream.send(PROBE)
      if (await readExact(stream[Symbol.asyncIterator](), 1) == null) return null
      return () => stream.close({ signal })
    })
    return { ms }
  },

  usage () {
    const u = process.resourceUsage()
    return { user_us: u.userCPUTime, sys_us: u.systemCPUTime }
  },

  // Writes one byte and half-closes, then reads to the end: a clean EOF and a reset are
  // told apart by the read's outcome and the stream's final status.
  async reset_test (node, cmd, signal) {
    requireFields(cmd, 'addr', 'protocol')
    const stream = await openStream(node, cmd.addr, cmd.protocol, signal)
    let bytes = 0
    let readError = null
    try {
      await send(stream, Uint8Array.of(0x2a))
      await stream.close()
      for await (const chunk of stream) bytes += chunk.byteLength
    } catch (err) {
      readError = err
    }
    if (signal.aborted) throw signal.reason ?? new Error('command timed out')
    const status = stream.status
    const reset = readError != null || status === 'reset' || status === 'aborted'
    return { reset, eof: !reset, bytes, status, ...(readError ? errorFields(readError) : { error: null, errorName: null }) }
  },

  async framed (node, cmd, signal) {
    requireFields(cmd, 'addr', 'protocol', 'request')
    const stream = await openStream(node, cmd.addr, cmd.protocol, signal)
    const reader = new ByteReader(stream)
    await send(stream, encodeFrame(cmd.request))
    const answer = await reader.frame()
    if (cmd.body === undefined) {
      const data = await reader.rest()
      await stream.close()
      return { answer, data: data.toString('hex'), final: null }
    }
    let final = null
    if (JSON.parse(answer).ok === true) {
      await send(stream, Buffer.from(cmd.body, 'hex'))
      await stream.close()
      final = await reader.frame()
    } else {
      await stream.close()
    }
    return { answer, data: '', final }
  },

  async dht_wait (node, cmd, signal) {
    const min = requireCount(cmd, 'min')
    const dht = requireDht(node)
    for (let round = 1; dht.routingTable.size < min; round++) {
      signal.throwIfAborted()
      // On a busy machine the table's own update for a new peer can time out, and the peer
      // is then left out for good: a known DHT server the table lacks is added again now
      // and then (the table pings it first, dialling it if the connection is gone).
      if (round % 20 === 0) {
        for (const peer of await node.peerStore.all()) {
          if (peer.protocols.includes(PROTO_KAD) && await dht.routingTable.find(peer.id) == null) {
            await dht.routingTable.add(peer.id, { signal }).catch(() => {})
          }
        }
      }
      await new Promise((resolve) => setTimeout(resolve, 50))
    }
    return { size: dht.routingTable.size }
  },

  async dht_provide (node, cmd, signal) {
    requireFields(cmd, 'cid')
    requireDht(node)
    await node.contentRouting.provide(CID.parse(cmd.cid), { signal })
    return {}
  },

  async dht_find_providers (node, cmd, signal) {
    requireFields(cmd, 'cid')
    requireDht(node)
    const providers = []
    for await (const p of node.contentRouting.findProviders(CID.parse(cmd.cid), { signal })) {
      providers.push({ peer: p.id.toString(), addrs: p.multiaddrs.map(String) })
    }
    return { providers }
  },

  async dht_find_peer (node, cmd, signal) {
    requireFields(cmd, 'peer')
    requireDht(node)
    const info = await node.peerRouting.findPeer(peerIdFromString(cmd.peer), { signal })
    return { peer: info.id.toString(), addrs: info.multiaddrs.map(String) }
  },

  async conns (node) {
    return {
      conns: node.getConnections().map((c) => ({
        remoteAddr: c.remoteAddr.toString(),
        peer: c.remotePeer.toString(),
        direction: c.direction,
        status: c.status,
        multiplexer: c.multiplexer ?? null,
        encryption: c.encryption ?? null,
        streams: c.streams.length,
        limited: c.limits != null
      }))
    }
  }
}

async function runCommand (node, identifyResults, line) {
  let cmd
  try {
    cmd = JSON.parse(line)
  } catch (err) {
    return { ok: false, error: `bad command line: ${err.message}`, errorName: 'SyntaxError' }
  }
  if (cmd === null || typeof cmd !== 'object' || typeof cmd.cmd !== 'string') {
    return { ok: false, error: 'bad command: want an object with a "cmd" string', errorName: 'TypeError' }
  }
  const fn = Object.hasOwn(commands, cmd.cmd) ? commands[cmd.cmd] : null
  if (fn == null) return { ok: false, error: `unknown command: ${cmd.cmd}`, errorName: 'TypeError' }
  const timeoutMs = Number.isFinite(cmd.timeout_ms) && cmd.timeout_ms > 0 ? cmd.timeout_ms : DEFAULT_TIMEOUT_MS
  const signal = AbortSignal.timeout(timeoutMs)
  try {
    // Race the signal too: not every step of a command listens to it.
    const aborted = new Promise((_resolve, reject) => {
      signal.addEventListener('abort', () => reject(new Error(`${cmd.cmd}: timed out after ${timeoutMs} ms`)), { once: true })
    })
    aborted.catch(() => {})
    return { ok: true, ...await Promise.race([fn(node, cmd, signal, identifyResults), aborted]) }
  } catch (err) {
    return { ok: false, ...errorFields(err) }
  }
}

function logEvents (node) {
  node.addEventListener('connection:open', (evt) => {
    const c = evt.detail
    log(`connection:open ${c.direction} ${c.remoteAddr} peer=${c.remotePeer} mux=${c.multiplexer} enc=${c.encryption}`)
  })
  node.addEventListener('connection:close', (evt) => {
    const c = evt.detail
    log(`connection:close ${c.direction} ${c.remoteAddr} peer=${c.remotePeer}`)
  })
  node.addEventListener('peer:identify', (evt) => {
    const r = evt.detail
    log(`peer:identify ${r.peerId} agent=${r.agentVersion} protocols=${r.protocols.join(',')}`)
  })
}

async function main () {
  const opts = parseArgs(process.argv.slice(2))
  const node = await createLibp2p({
    ...(opts.key ? { privateKey: privateKeyFromProtobuf(hexToBytes(opts.key)) } : {}),
    addresses: { listen: opts.listen, ...(opts.announce.length > 0 ? { announce: opts.announce } : {}) },
    transports: opts.relayClient ? [tcp(), circuitRelayTransport()] : [tcp()],
    connectionEncrypters: [opts.tls ? tls() : noise()],
    streamMuxers: [yamux()],
    services: {
      identify: identify(),
      ping: ping(),
      ...(opts.relayServer
        ? { relay: circuitRelayServer({ reservations: { applyDefaultLimit: !opts.relayNoLimit } }) }
        : {}),
      ...(opts.dcutr ? { dcutr: dcutr() } : {}),
      // A new contact enters the routing table only after a ping answered within an adaptive
      // timeout that starts at 5 s; on a loaded test machine that leaves peers out for good.
      ...(opts.dht
        ? {
            dht: kadDHT({
              clientMode: false,
              peerInfoMapper: passthroughMapper,
              allowQueryWithZeroPeers: true,
              pingNewContactTimeout: { minTimeout: LOADED_PING_TIMEOUT_MS },
              pingOldContactTimeout: { minTimeout: LOADED_PING_TIMEOUT_MS }
            })
          }
        : {}),
      ...(opts.autonat ? { autonat: autoNAT({ startupDelay: 3_600_000 }) } : {})
    },
    // Tests connect from loopback many times a second; the default (5 a second per
    // host) would turn them away.
    connectionManager: { inboundConnectionThreshold: 10_000, maxIncomingPendingConnections: 100 },
    // The stack would ping every connection each 10 s and close it when an answer is late:
    // on a loaded test machine that drops connections the tests rely on, and its pings
    // take the one outbound ping stream a connection allows from the "ping" command.
    connectionMonitor: { enabled: false }
  })
  if (!opts.quiet) logEvents(node)
  const identifyResults = new IdentifyResults(node)
  await node.handle(PROTO_ECHO, guarded('echo', handleEcho), STREAM_LIMITS)
  await node.handle(PROTO_HALFCLOSE, guarded('halfclose', handleCount), STREAM_LIMITS)
  await node.handle(PROTO_RESET, guarded('reset', handleReset), STREAM_LIMITS)
  await node.handle(PROTO_SINK, guarded('sink', handleCount), STREAM_LIMITS)
  await node.handle(PROTO_SOURCE, guarded('source', handleSource), STREAM_LIMITS)

  reply({ peer: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })
  log(`started ${node.peerId} on ${node.getMultiaddrs().map(String).join(' ') || '(no listener)'}`)

  const stop = async (code) => {
    try { await node.stop() } catch (err) { log('stop:', err) }
    process.exit(code)
  }
  // Commands run one after another so that answers come out in order.
  let chain = Promise.resolve()
  const rl = createInterface({ input: process.stdin, crlfDelay: Infinity })
  rl.on('line', (line) => {
    if (line.trim() === '') return
    chain = chain.then(async () => {
      let quit = false
      try { quit = JSON.parse(line)?.cmd === 'quit' } catch {}
      if (quit) {
        reply({ ok: true })
        await stop(0)
      }
      reply(await runCommand(node, identifyResults, line))
    })
  })
  // The test that started us is gone: stop too.
  rl.on('close', () => { chain = chain.then(() => stop(0)) })
}

main().catch((err) => {
  log('start failed:', err)
  process.exit(1)
})

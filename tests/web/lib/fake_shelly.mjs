// A first-generation Shelly relay for browser tests, run inside a network namespace
// (through nsenter) at the address given as the first argument, on port 80 as a real
// one: one relay "Kettle" with a power meter, no password. Prints "ready" once it
// listens and then each request's method and target as a JSON line.
import http from 'node:http';

const relay = { on: false };
const send = (res, status, body) => {
  const data = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) });
  res.end(data);
};

const server = http.createServer((req, res) => {
  process.stdout.write(JSON.stringify({ method: req.method, target: req.url }) + '\n');
  const url = new URL(req.url, 'http://device');
  if (url.pathname === '/shelly') return send(res, 200, { type: 'SHSW-1', mac: 'AABBCC000002' });
  if (url.pathname === '/status') return send(res, 200, { relays: [{ ison: relay.on }], meters: [{ power: relay.on ? 1800 : 0, total: 0 }] });
  if (url.pathname === '/settings') return send(res, 200, { relays: [{ name: 'Kettle' }] });
  if (url.pathname === '/relay/0') {
    relay.on = url.searchParams.get('turn') === 'on';
    return send(res, 200, { ison: relay.on });
  }
  return send(res, 404, {});
});
server.listen(80, process.argv[2], () => process.stdout.write('ready\n'));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();

// Runs inside another network namespace for a browser test (started there through nsenter):
// reads requests as JSON lines {id, url, init} on stdin, fetches each from inside, and
// writes the answer as a JSON line {id, status, headers, text} or {id, error}.
import readline from 'node:readline';

const write = (answer) => process.stdout.write(JSON.stringify(answer) + '\n');

readline.createInterface({ input: process.stdin }).on('line', async (line) => {
  const { id, url, init } = JSON.parse(line);
  try {
    const res = await fetch(url, init);
    write({ id, status: res.status, headers: [...res.headers], text: await res.text() });
  } catch (e) {
    write({ id, error: e.message });
  }
});

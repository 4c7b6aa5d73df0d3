// The page's "Copy as curl": each command run by a shell against a server that records
// what arrives, which must be the request as the journal showed it.
//   node --test exchange_curl_test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';
import net from 'node:net';
import { curlCommand, shellWord } from '../../tools/local_gateway/inspector_page/exchange_curl.mjs';

// A server that records each request's bytes and answers 204.
async function recorder() {
  const got = [];
  const server = net.createServer((socket) => {
    let bytes = Buffer.alloc(0);
    socket.on('data', (d) => {
      bytes = Buffer.concat([bytes, d]);
      const end = bytes.indexOf('\r\n\r\n');
      if (end < 0) return;
      const head = bytes.subarray(0, end).toString('latin1');
      const length = Number(/\r\ncontent-length: *(\d+)/i.exec(head)?.[1] ?? 0);
      if (bytes.length < end + 4 + length) return;
      got.push({ head, body: bytes.subarray(end + 4, end + 4 + length) });
      socket.end('HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { got, host: `127.0.0.1:${server.address().port}`, close: () => server.close() };
}

// Asynchronously: the recording server runs in this process.
const run = (command) => promisify(execFile)('bash', ['-c', command], { timeout: 10_000 });
const headLines = (head) => head.split('\r\n');

test('a replayed request arrives as the journal showed it', async () => {
  const server = await recorder();
  const binary = Buffer.from([0xff, 0x00, 0x27, 0x0a, 0x80]);
  const cases = [
    {
      name: 'JSON with quotes of both kinds',
      x: { method: 'POST', target: '/v1/config', request_headers: [['Host', server.host], ['Content-Type', 'application/json'], ['X-Note', `it's "quoted" $HOME \`x\``]],
           request_body: { text: `{"installation_uuid":"it's \\"x\\" $(id)"}`, length: 38, truncated: false } },
      line: 'POST /v1/config HTTP/1.1',
    },
    {
      name: 'a body that is not UTF-8',
      x: { method: 'POST', target: '/v1/services', request_headers: [['Host', server.host]], request_body: { base64: binary.toString('base64'), length: 5, truncated: false } },
      line: 'POST /v1/services HTTP/1.1',
      body: binary,
    },
    {
      name: 'another method, a target with brackets and dot segments, an empty header, HTTP/1.0',
      x: { method: 'PUT', target: '/a/../b[1]?q={x}&r=%20', version: 'HTTP/1.0', request_headers: [['Host', server.host], ['X-Empty', '']], request_body: { text: '', length: 0 } },
      line: 'PUT /a/../b[1]?q={x}&r=%20 HTTP/1.0',
    },
    {
      name: 'a GET with no body and no headers but Host',
      x: { method: 'GET', target: '/', request_headers: [['Host', server.host]], request_body: { text: '', length: 0 } },
      line: 'GET / HTTP/1.1',
    },
  ];
  for (const c of cases) {
    const command = curlCommand(c.x);
    await run(command);
    const { head, body } = server.got.at(-1);
    const lines = headLines(head);
    assert.equal(lines[0], c.line, c.name);
    const headers = lines.slice(1);
    const sent = c.x.request_headers.filter(([n]) => n !== 'Host').map(([n, v]) => `${n}: ${v}`);
    // What the request had, and nothing curl would have added on its own.
    for (const h of sent) assert.ok(headers.map((l) => l.trimEnd()).includes(h.trimEnd()), `${c.name}: ${h} in ${headers}`);
    for (const added of ['User-Agent', 'Accept']) assert.ok(!headers.some((h) => h.startsWith(`${added}:`)), `${c.name}: ${added}`);
    const expected = c.body ?? Buffer.from(c.x.request_body.text ?? '', 'utf8');
    assert.equal(body.compare(expected), 0, `${c.name}: ${body.toString('hex')}`);
  }
  server.close();
});

test('a body the journal cut is sent as kept, and the command says so', () => {
  const command = curlCommand({ method: 'POST', target: '/v1/services', request_headers: [['Host', 'localhost:8080']],
                                request_body: { text: 'abc', length: 70000, truncated: true } });
  assert.match(command, /^# The journal kept the first 3 of the body's 70000 bytes/);
});

test('shell words survive every quote', () => {
  for (const s of ["'", "a'b", "''", '$x `y` "z" \\ !', 'line\nbreak']) {
    assert.equal(execFileSync('bash', ['-c', `printf %s ${shellWord(s)}`]).toString(), s);
  }
});

// What a wait on the journal costs (GET /api/exchanges?wait=MS): how soon one is answered
// by a request that comes 1 ms after it, and what 1,000 waits at once cost the server in
// threads and resident memory, against the same server idle just before (the reference).
//
//   node bench/inspector_waits.mjs [gateway binary]   (default: build/tools/local_gateway/local_gateway)
// Loopback only, on ports the kernel picks; about 5 seconds.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const binary = process.argv[2] ?? join(root, 'build/tools/local_gateway/local_gateway');
const rounds = Number(process.env.ROUNDS ?? 200);
const waits = Number(process.env.WAITS ?? 1000);

const child = spawn(binary, ['--listen', '127.0.0.1:0', '--inspect', '127.0.0.1:0'], { stdio: ['ignore', 'ignore', 'pipe'] });
process.on('exit', () => child.kill('SIGKILL'));
const ports = await new Promise((resolve) => {
  const found = {};
  createInterface({ input: child.stderr }).on('line', (line) => {
    found.main ??= line.match(/tcp4 127\.0\.0\.1:(\d+) /)?.[1];
    found.inspector ??= line.match(/inspector listening on http:\/\/127\.0\.0\.1:(\d+)\//)?.[1];
    if (found.main && found.inspector) resolve(found);
  });
});

function get(port, path) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path, agent: false, headers: { host: `127.0.0.1:${port}` } }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.end();
  });
}
const status = (field) => Number(readFileSync(`/proc/${child.pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'))[1]);
const newest = async () => JSON.parse((await get(ports.inspector, '/api/exchanges?order=newest&limit=1')).body)[0]?.seq ?? 0;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const ms = (ns) => Number(ns) / 1e6;

// ---- one wait, answered by a request 1 ms after it -------------------------------------
const taken = [];
for (let i = 0; i < rounds; ++i) {
  const after = await newest();
  const start = process.hrtime.bigint();
  const waited = get(ports.inspector, `/api/exchanges?after=${after}&path=/bench/${i}&wait=5000`);
  await sleep(1);
  await get(ports.main, `/bench/${i}`);
  const reply = await waited;
  if (reply.headers['inspector-wait'] !== 'matched') throw new Error(`round ${i}: ${reply.headers['inspector-wait']}`);
  taken.push(ms(process.hrtime.bigint() - start));
}
taken.sort((a, b) => a - b);
const at = (q) => taken[Math.min(taken.length - 1, Math.floor(q * taken.length))].toFixed(2);
console.log(`a wait answered by a request sent 1 ms after it (${rounds} rounds): median ${at(0.5)} ms, p90 ${at(0.9)} ms, max ${at(1)} ms from the wait's start`);

// ---- many waits at once ----------------------------------------------------------------
await sleep(200);
const idle = { threads: status('Threads'), rss: status('VmRSS') };
const after = await newest();
const held = [];
for (let i = 0; i < waits; ++i) held.push(get(ports.inspector, `/api/exchanges?after=${after}&path=/bench/release&wait=30000`));
// In place once a wait that comes after them all is refused or answered at once.
let probe;
for (let attempt = 0; attempt < 200; ++attempt) {
  await sleep(20);
  probe = await get(ports.inspector, '/api/exchanges?limit=1');
  if (probe.status === 200 && status('VmRSS') > 0) {
    // The server takes the waits one after another on its one thread: settled once its
    // memory stops growing.
    const rss = status('VmRSS');
    await sleep(100);
    if (status('VmRSS') === rss) break;
  }
}
const waiting = { threads: status('Threads'), rss: status('VmRSS') };
const start = process.hrtime.bigint();
await get(ports.main, '/bench/release');
const ended = await Promise.all(held);
const allAnswered = ms(process.hrtime.bigint() - start);
const matched = ended.filter((r) => r.headers['inspector-wait'] === 'matched').length;
await sleep(200);
const done = { threads: status('Threads'), rss: status('VmRSS') };
console.log(`${waits} waits at once: threads ${idle.threads} idle, ${waiting.threads} while they wait, ${done.threads} after; ` +
            `VmRSS ${(idle.rss / 1024).toFixed(1)} MiB idle, ${(waiting.rss / 1024).toFixed(1)} MiB while they wait ` +
            `(+${((waiting.rss - idle.rss) / 1024).toFixed(1)} MiB, ${((waiting.rss - idle.rss) / waits).toFixed(1)} KiB a wait), ` +
            `${(done.rss / 1024).toFixed(1)} MiB after`);
console.log(`one request ended them all: ${matched} of ${waits} matched, the last answered ${allAnswered.toFixed(1)} ms after it`);

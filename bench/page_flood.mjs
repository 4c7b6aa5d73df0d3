// How the inspector's page keeps up with a flood: the gateway with its inspector on,
// headless Chromium on the page, and requests sent to the main port as fast as a few
// connections can; the page measures its own frames and long tasks meanwhile.
//
//   node bench/page_flood.mjs GATEWAY_BINARY TOOLS_DIR [REQUESTS] [CONNECTIONS]
//
// TOOLS_DIR is where scripts/install-deps.sh browser put the driver (build/browser-tools);
// Chromium is LG_CHROMIUM or the one on PATH. PROFILE=1 also prints where the page's
// main thread spent its time (layout, style and script totals, and the busiest functions).
// Run it inside a network namespace of your own, like the tests:
//   unshare -n sh -c 'ip link set lo up; node bench/page_flood.mjs build/tools/local_gateway/local_gateway build/browser-tools'
import { execFileSync, spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import http from 'node:http';
import { join, resolve as absolute } from 'node:path';
import { createInterface } from 'node:readline';

const [binary, toolsDir] = process.argv.slice(2, 4).map((a) => absolute(a));
const requests = Number(process.argv[4] ?? 5000);
const connections = Number(process.argv[5] ?? 8);
const { chromium } = createRequire(join(toolsDir, 'node_modules', '/'))('playwright-core');

const child = spawn(binary, ['--listen', '127.0.0.1:0', '--inspect', '0'], { stdio: ['ignore', 'ignore', 'pipe'] });
const addresses = await new Promise((resolve) => {
  const found = {};
  createInterface({ input: child.stderr }).on('line', (line) => {
    const main = line.match(/listening on tcp4 127\.0\.0\.1:(\d+)/);
    const inspector = line.match(/inspector listening on (http:\/\/127\.0\.0\.1:\d+\/)/);
    if (main) found.port = Number(main[1]);
    if (inspector) found.inspector = inspector[1];
    if (found.port && found.inspector) resolve(found);
  });
});

const browser = await chromium.launch({
  executablePath: process.env.LG_CHROMIUM || execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser']).toString().trim(),
  args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
await page.goto(addresses.inspector);
await page.getByRole('status').filter({ hasText: /^connected$/ }).waitFor();

// The page's own measures: the gap between frames, and the tasks over 50 ms.
await page.evaluate(() => {
  const m = (window.__flood = { gaps: [], long: [] });
  new PerformanceObserver((list) => list.getEntries().forEach((e) => m.long.push(e.duration))).observe({ type: 'longtask' });
  let last = performance.now();
  const frame = (t) => {
    m.gaps.push(t - last);
    last = t;
    if (!m.stop) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
});

// The flood: keep-alive connections each sending its share one after another.
const agent = new http.Agent({ keepAlive: true, maxSockets: connections });
const body = JSON.stringify({ service_type: 'velmora-free', installation_uuid: 'flood' });
function send(path) {
  return new Promise((resolve, reject) => {
    const r = http.request({ port: addresses.port, host: '127.0.0.1', method: 'POST', path, agent }, (reply) => {
      reply.resume();
      reply.on('end', resolve);
    });
    r.on('error', reject);
    r.end(body);
  });
}
const cdp = process.env.PROFILE ? await page.context().newCDPSession(page) : null;
if (cdp) {
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.start');
  await cdp.send('Performance.enable');
}
const started = performance.now();
let next = 0;
await Promise.all(
  Array.from({ length: connections }, async () => {
    while (next < requests) {
      next++;
      await send(next % 10 === 0 ? '/v1/config' : '/v1/services');
    }
  }),
);
const sent = performance.now() - started;

// A row click while the last events still arrive: how long until the exchange shows.
// (Plain selectors: finding by role makes the driver compute every row's name.)
const clickStart = performance.now();
await page.click('#rows li:first-child button');
await page.waitForSelector('#detail:not([hidden])');
const clickTook = performance.now() - clickStart;

// Until the page has drawn everything the stream sent.
const held = `(${Math.min(requests, 1000)})`;
await page.waitForFunction((text) => document.getElementById('journal-count').textContent === text, held, { timeout: 60_000 });
const settled = performance.now() - started;
if (cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  console.log(metrics.filter((x) => /Duration|Count/.test(x.name)).map((x) => `${x.name}=${x.value.toFixed(3)}`).join(' '));
  const { profile } = await cdp.send('Profiler.stop');
  const self = new Map();
  const dt = profile.timeDeltas;
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  profile.samples.forEach((id, k) => {
    const n = byId.get(id);
    const key = `${n.callFrame.functionName || '(anon)'} ${n.callFrame.url.split('/').pop()}:${n.callFrame.lineNumber}`;
    self.set(key, (self.get(key) ?? 0) + (dt[k] ?? 0) / 1000);
  });
  console.log([...self].sort((a, b) => b[1] - a[1]).slice(0, 15).map(([k, v]) => `${v.toFixed(0).padStart(7)} ms  ${k}`).join('\n'));
}

const m = await page.evaluate(() => {
  window.__flood.stop = true;
  const gaps = window.__flood.gaps.slice(1).sort((a, b) => a - b);
  const at = (q) => gaps[Math.min(gaps.length - 1, Math.floor(q * gaps.length))];
  return {
    frames: gaps.length,
    p50: at(0.5),
    p99: at(0.99),
    max: gaps[gaps.length - 1],
    long: window.__flood.long.length,
    longTotal: window.__flood.long.reduce((a, b) => a + b, 0),
    longMax: Math.max(0, ...window.__flood.long),
    rows: document.getElementById('rows').children.length,
    heap: performance.memory ? performance.memory.usedJSHeapSize : null,
  };
});
const ms = (v) => `${v.toFixed(1)} ms`;
console.log(`${requests} requests over ${connections} connections in ${ms(sent)} (${Math.round((requests * 1000) / sent)}/s)`);
console.log(`page settled at ${ms(settled)}; a row click showed its exchange in ${ms(clickTook)}`);
console.log(`frames: ${m.frames}, gap p50 ${ms(m.p50)}, p99 ${ms(m.p99)}, max ${ms(m.max)}`);
console.log(`long tasks: ${m.long}, ${ms(m.longTotal)} in all, longest ${ms(m.longMax)}`);
console.log(`rows in the DOM: ${m.rows}; JS heap ${m.heap === null ? '?' : `${(m.heap / 1048576).toFixed(1)} MiB`}`);
await browser.close();
child.kill('SIGTERM');
agent.destroy();

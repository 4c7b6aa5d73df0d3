// The inspector's HAR of a mixed run, read as HAR readers read it: held to the HAR 1.2
// schema (the pinned har-validator), then handed to a real reader, the browser driver's
// HAR router, which answers a page's requests from the archive alone, with the gateway
// stopped.
//
//   node har_test.mjs GATEWAY_BINARY TOOLS_DIR
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve as absolute } from 'node:path';
import assert from 'node:assert/strict';
import { findChromium, startGateway, stopGateway } from './gateway.mjs';

const [binary, toolsDir] = process.argv.slice(2).map((a) => absolute(a));
const load = createRequire(join(toolsDir, 'node_modules', '/'));
const { chromium } = load('playwright-core');
const harValidator = load('har-validator');

const gateway = await startGateway(binary);
const inspector = (path) => fetch(new URL(path, gateway.inspector));
async function post(path, body) {
  const reply = await fetch(gateway.main + path, { method: 'POST', body });
  return { status: reply.status, text: await reply.text() };
}
// Bytes as sent, for a target that fetch() would encode.
function raw(bytes) {
  const { port } = new URL(gateway.main);
  return new Promise((resolve) => {
    const socket = net.connect(Number(port), '127.0.0.1', () => socket.end(bytes));
    socket.on('data', () => {});
    socket.on('close', resolve);
    socket.on('error', resolve);
  });
}

let failed = 0;
let passed = 0;
async function check(name, run) {
  try {
    await run();
    ++passed;
    console.log(`ok      ${name}`);
  } catch (e) {
    ++failed;
    console.log(`FAILED  ${name}\n${String(e.stack ?? e).replace(/^/gm, '          ')}`);
  }
}

const dir = mkdtempSync(join(tmpdir(), 'lg-har-'));
const browser = await chromium.launch({
  executablePath: findChromium(),
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'],
});
try {
  // ---- a mixed run ----------------------------------------------------------------------
  const banner = await (await fetch(`${gateway.main}/`)).text();
  const configBody = '{"service_type":"velmora-free","installation_uuid":"har-1"}';
  const challenged = await post('/v1/config', configBody);
  const binaryBody = Buffer.from([0xff, 0xfe, 0x00, 0x80, 0x41]);
  const catalogue = await post('/v1/services', binaryBody);
  const longBody = 'x'.repeat(70_000);
  await post('/v1/services', longBody);
  await fetch(new URL('/api/faults', gateway.inspector), {
    method: 'POST',
    body: JSON.stringify({ path: '/v1/services', action: 'status', status: 503, times: 1 }),
  });
  const faulted = await post('/v1/services', 'faulted');
  await raw('GET /v1/x<y>"z? HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
  await raw('NOT HTTP AT ALL\r\n\r\n');
  // A registration left waiting: no reply yet.
  const waiting = fetch(`${gateway.main}/api/v1/generate_qr`, {
    method: 'POST',
    body: JSON.stringify({ qr_uuid: 'har-qr', installation_uuid: 'har-1', app_version: '1', os_version: '1' }),
  }).catch(() => null);
  const wait = await inspector('/api/exchanges?path=/api/v1/generate_qr&state=waiting&wait=5000');
  assert.equal(wait.headers.get('inspector-wait'), 'matched');
  // Everything before the registration has ended.
  await inspector('/api/exchanges?state=answered|refused|gone&min=7&limit=100&wait=5000');

  const reply = await inspector('/api/exchanges.har?kind=exchange|action');
  const text = await reply.text();
  const har = JSON.parse(text);
  const harPath = join(dir, 'run.har');
  writeFileSync(harPath, text);

  await check('the archive holds to the HAR 1.2 schema', async () => {
    assert.equal(reply.headers.get('content-disposition'), 'attachment; filename="local_gateway.har"');
    try {
      await harValidator.har(har);
    } catch (e) {
      throw new Error(`not valid HAR: ${JSON.stringify(e.errors ?? e.message, null, 1)}`);
    }
  });

  const entries = har.log.entries;
  const byBody = (t) => entries.find((e) => e.request.postData?.text === t);
  await check('every exchange is an entry, oldest first, with the journal\'s facts', async () => {
    assert.equal(har.log.version, '1.2');
    assert.equal(har.log.creator.name, 'local_gateway');
    assert.equal(entries.length, 8);
    assert.deepEqual(entries.map((e) => e._seq), [1, 2, 3, 4, 6, 7, 8, 9]);
    assert.deepEqual(har.log._actions.map((a) => [a.seq, a.action]), [[5, 'fault_add']]);
    const [root] = entries;
    assert.equal(root.request.url, `${gateway.main}/`);
    assert.equal(root.response.status, 200);
    assert.equal(root.response.statusText, 'OK');
    assert.equal(root.response.content.text, banner);
    assert.ok(root.response.headers.some((h) => h.name === 'Content-Type'));
    assert.ok(root.timings.wait >= 0 && root.time === root.timings.wait);
  });

  await check('bodies: text, base64 where not UTF-8, cut ones marked with their whole size', async () => {
    const config = byBody(configBody);
    assert.equal(config.response.status, 402);
    assert.equal(config.response.content.text, challenged.text);
    assert.equal(config.response.content.mimeType, 'application/json');
    const binary = entries.find((e) => e.request.postData?.encoding === 'base64');
    assert.equal(Buffer.from(binary.request.postData.text, 'base64').compare(binaryBody), 0);
    assert.equal(binary.request.bodySize, binaryBody.length);
    assert.equal(binary.response.content.text, catalogue.text);
    const long = entries.find((e) => e.request.postData?._truncated);
    assert.equal(long.request.bodySize, 70_000);
    assert.equal(long.request.postData.text.length, 65_536);
  });

  await check('a fault, a refusal, an odd target and a wait as HAR readers find them', async () => {
    const fault = byBody('faulted');
    assert.equal(fault.response.status, faulted.status);
    assert.deepEqual(fault._fault, { id: 1, action: 'status', status: 503 });
    assert.equal(byBody(configBody)._fault, null);
    const odd = entries.find((e) => e.request.url.includes('/v1/x'));
    assert.equal(odd.request.url, 'http://127.0.0.1/v1/x%3Cy%3E%22z?');
    const refused = entries.find((e) => e._state === 'refused');
    assert.equal(refused._reason, 'malformed request head');
    assert.equal(refused.response.status, 400);
    const pending = entries.at(-1);
    assert.equal(pending._state, 'waiting');
    assert.equal(pending.response.status, 0);
    assert.equal(pending.response.bodySize, -1);
  });

  // ---- a real reader ----------------------------------------------------------------------
  await fetch(new URL('/api/reset', gateway.inspector), { method: 'POST' });
  await waiting;
  await stopGateway(gateway);

  await check('the browser driver replays the run from the archive alone', async () => {
    const context = await browser.newContext();
    await context.routeFromHAR(harPath, { url: `${gateway.main}/**`, notFound: 'abort' });
    const page = await context.newPage();
    await page.goto(`${gateway.main}/`);
    assert.equal(await page.evaluate(() => document.body.innerText.trim()), banner.trim());
    const replayed = await page.evaluate(async ([config, bytes]) => {
      const send = async (path, body) => {
        const r = await fetch(path, { method: 'POST', body });
        return { status: r.status, text: await r.text() };
      };
      return {
        config: await send('/v1/config', config),
        binary: await send('/v1/services', new Uint8Array(bytes)),
        faulted: await send('/v1/services', 'faulted'),
      };
    }, [configBody, [...binaryBody]]);
    assert.deepEqual(replayed.config, challenged);
    assert.deepEqual(replayed.binary, catalogue);
    assert.deepEqual(replayed.faulted, faulted);
    // Nothing else is in it: a request it does not hold goes nowhere.
    const elsewhere = await page.evaluate(() => fetch('/v1/other').then(() => 'answered', () => 'refused'));
    assert.equal(elsewhere, 'refused');
    await context.close();
  });
} catch (e) {
  ++failed;
  console.log(`FAILED  ${e.stack}`);
} finally {
  await browser.close();
  await stopGateway(gateway);
  rmSync(dir, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);

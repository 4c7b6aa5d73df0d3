// The inspector's page in a real browser: the gateway started with its inspector on free
// ports, headless Chromium on the page, and each check made through what the page
// shows and what its controls do, against requests sent to the main port.
//
//   node page_test.mjs GATEWAY_BINARY TOOLS_DIR SCREENSHOT_DIR
//
// Chromium is LG_CHROMIUM when set, else `chromium` (or `chromium-browser`) on PATH.
import { randomUUID } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve as absolute } from 'node:path';
import assert from 'node:assert/strict';
import { addClockSteps } from './clock_steps.mjs';
import { findChromium, startGateway, stopGateway } from './gateway.mjs';
import { outOfReach, seenInOrder } from './page_checks.mjs';

const [binary, toolsDir, screenshotDir] = process.argv.slice(2).map((a) => absolute(a));
const { chromium } = createRequire(join(toolsDir, 'node_modules', '/'))('playwright-core');

// ---- the checks -----------------------------------------------------------------------

const gateway = await startGateway(binary);
const problems = []; // what the page's console and its own requests reported
const steps = [];
const step = (name, run) => steps.push({ name, run });

async function post(path, body, headers = {}) {
  const reply = await fetch(gateway.main + path, {
    method: 'POST',
    headers,
    body: typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body),
  });
  return { status: reply.status, text: await reply.text() };
}

// A request to the inspector's API, as test code sends it (no Origin).
function inspector(method, path, body) {
  const init = { method };
  if (body !== undefined) init.body = JSON.stringify(body);
  if (body !== undefined) init.headers = { 'Content-Type': 'application/json' };
  return fetch(new URL(path, gateway.inspector), init);
}

const browser = await chromium.launch({
  executablePath: findChromium(),
  // No calls home: this machine's network may be closed, and the page needs none.
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'],
});
const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
const page = await context.newPage();
page.setDefaultTimeout(10_000);
page.on('console', (m) => {
  if (m.type() === 'error' || m.type() === 'warning') problems.push(`console ${m.type()}: ${m.text()}`);
});
page.on('pageerror', (e) => problems.push(`uncaught: ${e.message}`));
page.on('request', (r) => {
  if (!r.url().startsWith(gateway.inspector) && !r.url().startsWith('data:')) problems.push(`request elsewhere: ${r.url()}`);
});
// A reload the test makes ends the page's event stream and any read it was making.
let reloading = false;
page.on('requestfailed', (r) => {
  if (!(reloading && r.failure()?.errorText === 'net::ERR_ABORTED')) problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`);
});

async function until(check, what = 'the condition', timeout = 10_000) {
  for (const end = Date.now() + timeout; !(await check()); ) {
    if (Date.now() > end) throw new Error(`${what} did not come true in ${timeout} ms`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const rowOf = (pattern) => page.getByRole('list', { name: /^Exchanges/ }).getByRole('button', { name: pattern });
const detail = page.getByRole('region', { name: /^(GET|POST|PUT|DELETE) / });
const shot = (name) => page.screenshot({ path: join(screenshotDir, `${name}.png`) });

step('the page comes with its policy and connects to the event stream', async () => {
  const reply = await page.goto(gateway.inspector);
  assert.equal(reply.status(), 200);
  const policy = reply.headers()['content-security-policy'] ?? '';
  assert.match(policy, /default-src 'none'/);
  assert.match(policy, /script-src 'self'(;|$)/);
  await page.getByRole('status').filter({ hasText: /^connected$/ }).waitFor();
});

let challenge;
step('a config request shows within a second; opened, its 402 and the picture with six digits', async () => {
  const reply = await post('/v1/config', { service_type: 'velmora-free', installation_uuid: 'page-test' });
  assert.equal(reply.status, 402);
  challenge = JSON.parse(reply.text);
  const row = rowOf(/^POST \/v1\/config, 402\b/).first();
  await row.waitFor({ timeout: 1000 });
  await row.click();
  await detail.waitFor();
  assert.match(await detail.getByRole('heading', { level: 2 }).innerText(), /POST\s+\/v1\/config/);
  assert.equal(await detail.locator('.detail-head .status').innerText(), '402');
  const picture = detail.getByRole('img', { name: 'CAPTCHA picture' });
  const size = await picture.evaluate(async (img) => {
    await img.decode();
    return [img.naturalWidth, img.naturalHeight];
  });
  assert.deepEqual(size, [240, 80]);
  challenge.digits = await detail.locator('.captcha-view .digits').innerText();
  assert.match(challenge.digits, /^\d{6}$/);
  await detail.locator('.captcha-note').filter({ hasText: challenge.captcha_id }).waitFor();
  await shot('exchange-with-captcha');
});

step('the digits the page shows answer the challenge, and the 200 shows', async () => {
  const reply = await post('/v1/config', {
    service_type: 'velmora-free',
    installation_uuid: 'page-test',
    captcha_id: challenge.captcha_id,
    captcha_solution: challenge.digits,
  });
  assert.equal(reply.status, 200, reply.text);
  assert.equal(JSON.parse(reply.text).captcha_verified, true);
  await rowOf(/^POST \/v1\/config, 200\b/).first().waitFor({ timeout: 1000 });
});

// A registration that waits on the main port: resolves with its reply.
function register(qr) {
  return post('/api/v1/generate_qr', { qr_uuid: qr, installation_uuid: 'page-test', app_version: '1.0', os_version: 'test' });
}
const card = (qr) => page.getByRole('group', { name: `Registration ${qr}` });

step('a waiting registration shows with its time left; Scan sends exactly what was typed', async () => {
  const qr = `qr-${randomUUID()}`;
  const waiting = register(qr);
  await card(qr).waitFor();
  assert.match(await card(qr).innerText(), /\b1[01]\d s left\b|\b120 s left\b/);
  await rowOf(/^POST \/api\/v1\/generate_qr, waiting, \d+ s left/).first().waitFor();
  // For the picture: a challenge that is still live, opened.
  const challenges = rowOf(/^POST \/v1\/config, 402\b/);
  const before = await challenges.count();
  await post('/v1/config', { service_type: 'velmora-free', installation_uuid: 'qa-phone-1' });
  await until(async () => (await challenges.count()) > before);
  await challenges.first().click();
  await detail.locator('.captcha-note').filter({ hasText: /^live/ }).waitFor();
  await shot('main-view');
  await card(qr).getByRole('button', { name: 'Scan', exact: true }).click();
  const typed = {
    config: `vpn://typed-in-the-page/${randomUUID()}?x=<b>&y="1"`,
    service_info: { region: 'zz', tier: { name: 'free', n: 1.5 } },
    supported_protocols: ['zrp', 'wg'],
  };
  await card(qr).getByLabel('Config').fill(typed.config);
  await card(qr).getByLabel(/^Service info/).fill(JSON.stringify(typed.service_info));
  await card(qr).getByLabel(/^Supported protocols/).fill(typed.supported_protocols.join(', '));
  await card(qr).getByRole('button', { name: 'Send scan', exact: true }).click();
  const reply = await waiting;
  assert.equal(reply.status, 200, reply.text);
  assert.deepEqual(JSON.parse(reply.text), typed);
  await card(qr).waitFor({ state: 'detached' });
});

step('Expire now answers another waiting registration 408 at once', async () => {
  const qr = `qr-${randomUUID()}`;
  const waiting = register(qr);
  await card(qr).getByRole('button', { name: 'Expire now', exact: true }).click();
  const reply = await Promise.race([waiting, new Promise((r) => setTimeout(() => r({ status: 'still waiting' }), 5000))]);
  assert.equal(reply.status, 408, reply.text);
  await card(qr).waitFor({ state: 'detached' });
});

addClockSteps({ step, page, post, inspector, until, shot });

step('a status 503 fault added in the page is what the next request gets, until removed', async () => {
  const form = page.getByRole('form', { name: 'New fault rule' });
  await form.getByLabel('Path').fill('/v1/services');
  await form.getByLabel('Action').selectOption('status');
  await form.getByRole('spinbutton', { name: 'Status' }).fill('503');
  await form.getByRole('button', { name: 'Add fault', exact: true }).click();
  const rule = page.getByRole('listitem').filter({ hasText: /\/v1\/services: status 503/ });
  await rule.waitFor();
  assert.equal((await post('/v1/services', '')).status, 503);
  assert.equal((await post('/v1/services', '')).status, 503);
  await rule.getByRole('button', { name: 'Remove fault', exact: true }).click();
  await rule.waitFor({ state: 'detached' });
  assert.equal((await post('/v1/services', '')).status, 200);
  await rowOf(/^POST \/v1\/services, 503 · fault: status 503/).first().waitFor();
});

step('a rule scoped to one installation: its reply, its hits as they come, and the newer rule that shadows it', async () => {
  const form = page.getByRole('form', { name: 'New fault rule' });
  await form.getByLabel('Path').fill('/v1/config');
  await form.getByLabel('Action').selectOption('status');
  await form.getByRole('spinbutton', { name: 'Status' }).fill('503');
  await form.getByLabel('Reply body').fill('{"error":"maintenance"}');
  await form.getByText('Scope and reply headers').click();
  await form.getByLabel('Installation').fill('emu-1');
  await form.getByLabel('Reply headers').fill('Retry-After: 30');
  assert.deepEqual(await outOfReach(page), [], 'with the scopes open');
  await form.getByRole('button', { name: 'Add fault', exact: true }).click();
  const rule = page.getByRole('listitem').filter({ hasText: /\/v1\/config for installation emu-1: status 503 with a JSON body and 1 header/ });
  await rule.waitFor();
  await form.getByText('Scope and reply headers').click();

  // Its hits are drawn from the events, without the rules read again.
  let listed = 0;
  const onRequest = (r) => {
    if (new URL(r.url()).pathname === '/api/faults' && r.method() === 'GET') listed++;
  };
  page.on('request', onRequest);
  const config = (installation) => fetch(`${gateway.main}/v1/config`, { method: 'POST', body: JSON.stringify({ service_type: 'velmora-free', installation_uuid: installation }) });
  for (const n of [1, 2]) {
    const reply = await config('emu-1');
    assert.equal(reply.status, 503);
    assert.equal(reply.headers.get('retry-after'), '30');
    assert.deepEqual(await reply.json(), { error: 'maintenance' });
    await rule.getByText(`applied ${n}×`).waitFor();
  }
  assert.equal((await config('emu-2')).status, 402);
  page.off('request', onRequest);
  assert.equal(listed, 0);

  const wider = await (await inspector('POST', '/api/faults', { path: '/v1/**', action: 'delay', ms: 0 })).json();
  const shadow = rule.getByText(`never applies: rule ${wider.id} always goes first`);
  await shadow.waitFor();
  await shot('fault-rules');
  assert.equal((await config('emu-1')).status, 402);
  const widerRule = page.getByRole('listitem').filter({ hasText: /any \/v1\/\*\*: delay 0 ms/ });
  await widerRule.getByRole('button', { name: 'Remove fault', exact: true }).click();
  await shadow.waitFor({ state: 'hidden' });
  await rule.getByRole('button', { name: 'Remove fault', exact: true }).click();
  await rule.waitFor({ state: 'detached' });
});

step('a network preset set in the page slows every exchange, each shows it, and Remove ends it', async () => {
  const form = page.getByRole('form', { name: 'Network condition' });
  const preset = form.getByRole('combobox', { name: 'Network preset' });
  const current = page.locator('#network-current');
  const shown = current.locator('.condition');
  await shown.filter({ hasText: /^None: every exchange at full speed\.$/ }).waitFor();
  await preset.selectOption('lte');
  await form.getByRole('button', { name: 'Apply', exact: true }).click();
  await shown.filter({ hasText: /^lte: 6\.25 MB\/s down, 1\.25 MB\/s up, 115 ms/ }).waitFor();
  assert.equal((await (await inspector('GET', '/api/network')).json()).condition.preset, 'lte');
  const sent = Date.now();
  assert.equal((await post('/v1/services?through-lte', '')).status, 200);
  assert.ok(Date.now() - sent >= 115, `${Date.now() - sent} ms`);
  const row = rowOf(/^POST \/v1\/services\?through-lte, 200 · net: lte,/);
  await row.click();
  await detail.getByText('lte: 6.25 MB/s down, 1.25 MB/s up, 115 ms; held 115 ms', { exact: true }).waitFor();
  await shot('network-lte');

  // Figures of one's own start from those in force.
  await preset.selectOption('custom');
  assert.equal(await form.getByLabel('Latency (ms)').inputValue(), '115');
  await form.getByLabel('Down (B/s)').fill('');
  await form.getByLabel('Up (B/s)').fill('');
  await form.getByLabel('Latency (ms)').fill('40');
  await form.getByLabel('Jitter (ms)').fill('10');
  await form.getByRole('button', { name: 'Apply', exact: true }).click();
  await shown.filter({ hasText: /^custom: unthrottled down, unthrottled up, 40 ms ± 10 ms$/ }).waitFor();
  const { condition } = await (await inspector('GET', '/api/network')).json();
  assert.deepEqual(condition, { preset: null, down: null, up: null, latency_ms: 40, jitter_ms: 10, reset_share: 0 });
  await post('/v1/services?through-custom', '');
  await rowOf(/^POST \/v1\/services\?through-custom, 200 · net: custom,/).waitFor();

  await current.getByRole('button', { name: 'Remove network condition' }).click();
  await shown.filter({ hasText: /^None/ }).waitFor();
  assert.equal((await (await inspector('GET', '/api/network')).json()).condition, null);
  await post('/v1/services?through-none', '');
  await rowOf(/^POST \/v1\/services\?through-none, 200,/).waitFor();
  await detail.getByRole('button', { name: 'Close exchange' }).click();
});

step('a right-to-left override in a value turns nothing around it', async () => {
  const rlo = '\u202e';
  await post('/v1/config', { service_type: 'velmora-free', installation_uuid: `${rlo}gnp.exe` });
  const qr = `qr-${randomUUID()}`;
  const waiting = post('/api/v1/generate_qr', { qr_uuid: qr, installation_uuid: `${rlo}gnp.exe`, app_version: '1.0', os_version: 'test' });
  const rules = [{ path: `/v1/${rlo}txt.exe`, action: 'status', status: 503 }, { method: `PO${rlo}ST`, path: '/v1/x', action: 'status', status: 503 }];
  for (const rule of rules) assert.equal((await inspector('POST', '/api/faults', rule)).status, 201);

  const key = page.locator('.captcha .key').filter({ hasText: 'exe' });
  await key.waitFor();
  assert.equal(await seenInOrder(key, ['for', 'issued']), 'in order');
  const about = card(qr).locator('.about');
  await about.waitFor();
  assert.equal(await seenInOrder(about, ['1.0', 'test', 'registered']), 'in order');
  const rule = page.locator('.faults .rule');
  await until(async () => (await rule.count()) === 2);
  assert.equal(await seenInOrder(rule.first(), ['any', '/v1/', ': status 503, until removed']), 'in order');
  assert.equal(await seenInOrder(rule.last(), ['/v1/x: status 503, until removed']), 'in order');
  await shot('values-isolated');

  await inspector('POST', `/api/pairings/${qr}/expire`);
  assert.equal((await waiting).status, 408);
  for (const { id } of await (await inspector('GET', '/api/faults')).json()) await inspector('DELETE', `/api/faults/${id}`);
  await rule.first().waitFor({ state: 'detached' });
});

step('at 1280×800 every control is in sight after scrolling its own panel, beside the exchange list', async () => {
  for (let k = 0; k < 3; k++) await post('/v1/config', { service_type: 'velmora-free', installation_uuid: randomUUID() });
  const qrs = [randomUUID(), randomUUID(), randomUUID()].map((u) => `qr-${u}`);
  const waiting = qrs.map((qr) => post('/api/v1/generate_qr', { qr_uuid: qr, installation_uuid: randomUUID(), app_version: '4.2.0', os_version: 'Android 14' }));
  for (const path of ['/v1/services', '/api/v1/scan_qr']) await inspector('POST', '/api/faults', { path, action: 'delay', ms: 1, times: 1000 });
  for (const qr of qrs) await card(qr).waitFor();
  await until(async () => (await page.locator('.faults > li').count()) === 2);

  // A condition in force, and the form open on figures of one's own: the network panel at its tallest.
  await inspector('PUT', '/api/network', { latency_ms: 1 });
  await page.locator('#network-remove').waitFor();
  await page.getByRole('combobox', { name: 'Network preset' }).selectOption('custom');
  assert.deepEqual(await outOfReach(page), [], 'with no exchange open');
  await rowOf(/^POST \/v1\/config, 402\b/).first().click();
  await detail.waitFor();
  assert.deepEqual(await outOfReach(page), [], 'with an exchange open');
  await card(qrs[2]).getByRole('button', { name: 'Scan', exact: true }).click();
  await shot('side-panels');
  assert.deepEqual(await outOfReach(page), [], 'with a scan form open');

  for (const qr of qrs) await inspector('POST', `/api/pairings/${qr}/expire`);
  for (const reply of await Promise.all(waiting)) assert.equal(reply.status, 408);
  for (const { id } of await (await inspector('GET', '/api/faults')).json()) await inspector('DELETE', `/api/faults/${id}`);
  await page.locator('.faults > li').first().waitFor({ state: 'detached' });
  await inspector('DELETE', '/api/network');
  await page.locator('#network-remove').waitFor({ state: 'hidden' });
  await page.getByRole('combobox', { name: 'Network preset' }).selectOption('lte');
});

step('a body of 1 MiB and a body that is not UTF-8 are shown cut, with their whole length', async () => {
  await post('/v1/config?large', 'a'.repeat(1 << 20));
  await post('/v1/config?binary', Buffer.from([0xff, 0xfe, 0x00, 0x41, 0xc3, 0x28, 0x80, 0x0a]));
  await rowOf(/^POST \/v1\/config\?binary,/).click();
  const request = detail.getByRole('region', { name: 'Request' });
  assert.match(await request.locator('.body-note').innerText(), /^8 bytes, not UTF-8/);
  assert.match(await request.locator('pre.body').innerText(), /^00000000  ff fe 00 41 c3 28 80 0a\s+\.\.\.A\.\(\.\./);

  await rowOf(/^POST \/v1\/config\?large,/).click();
  const note = await request.locator('.body-note').innerText();
  assert.match(note, /^1\.0 MiB \(1048576 bytes\), cut: the first 64\.0 KiB \(65536 bytes\) kept/);
  assert.equal((await request.locator('pre.body').textContent()).length, 65536);
});

step('the page stays responsive: the filter and the list still answer', async () => {
  const filter = page.getByRole('searchbox', { name: 'Filter' });
  await filter.fill('page-test');
  const list = page.getByRole('list', { name: /^Exchanges/ });
  await list.getByRole('button', { name: /^POST \/v1\/services/ }).first().waitFor({ state: 'detached' });
  const shown = await list.getByRole('button').allInnerTexts();
  assert.ok(shown.length >= 3, `${shown.length} rows`);
  assert.ok(shown.every((t) => /\/v1\/config|generate_qr/.test(t)), shown.join('\n'));
  await filter.fill('');
  await list.getByRole('button', { name: /^POST \/v1\/services/ }).first().waitFor();
});

step('a body holding markup is shown as text, never run', async () => {
  const markup = '<script>window.__ran = 1</script><img src=/nowhere onerror="window.__ran = 2">';
  await post('/v1/config?markup', JSON.stringify({ service_type: markup }), { 'X-Note': markup });
  await rowOf(/^POST \/v1\/config\?markup,/).click();
  const request = detail.getByRole('region', { name: 'Request' });
  assert.match(await request.locator('pre.body').innerText(), /<script>window\.__ran = 1<\/script>/);
  await request.getByRole('cell', { name: markup }).waitFor();
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  assert.equal(await page.evaluate(() => document.querySelectorAll('script').length), 1);
  assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="/nowhere"]').length), 0);
});

step('at 800 px wide', async () => {
  await page.setViewportSize({ width: 800, height: 800 });
  await page.getByRole('button', { name: 'Close exchange' }).click();
  await shot('narrow-view');
  await page.setViewportSize({ width: 1280, height: 800 });
});

// Sends `count` requests to the main port, a few at a time.
async function flood(count, path) {
  let sent = 0;
  const worker = async () => {
    while (sent < count) {
      sent++;
      await post(path, '');
    }
  };
  await Promise.all(Array.from({ length: 8 }, worker));
}

step('the journal is read in pages of 200, a page cut short is continued, and the newest 1000 are kept', async () => {
  await flood(1100, '/v1/services?flood');
  const count = page.locator('#journal-count');
  // As a listing over the inspector's bound on a reply's size would be: cut short.
  const cut = async (route) => {
    const reply = await route.fetch();
    await route.fulfill({ response: reply, json: (await reply.json()).slice(0, 37) });
  };
  for (const cutShort of [false, true]) {
    if (cutShort) await page.route(/\/api\/exchanges\?/, cut);
    const asked = [];
    const onRequest = (r) => {
      const url = new URL(r.url());
      if (url.pathname === '/api/exchanges' && r.method() === 'GET') asked.push(url.searchParams);
    };
    page.on('request', onRequest);
    reloading = true;
    await page.reload();
    reloading = false;
    await until(async () => (await count.innerText()) === '(1000)', `1000 exchanges${cutShort ? ' from pages cut short' : ''}`);
    page.off('request', onRequest);
    if (cutShort) await page.unroute(/\/api\/exchanges\?/, cut);
    assert.ok(asked.every((q) => q.get('limit') === '200'), asked.join('\n'));
    const after = asked.map((q) => Number(q.get('after')));
    assert.ok(after.every((a, k) => k === 0 || a > after[k - 1]), after.join(' '));
    assert.ok(asked.length >= (cutShort ? 1000 / 37 : 5) && asked.length <= (cutShort ? 1000 / 37 + 2 : 6), `${asked.length} pages`);
  }
  await flood(5, '/v1/services?more');
  await rowOf(/^POST \/v1\/services\?more,/).first().waitFor();
  assert.equal(await count.innerText(), '(1000)');
});

step('Download HAR gives what the filters show; Copy as curl sends the opened request again', async () => {
  // Fresh ones: the page may still show exchanges that the journal let go.
  for (let i = 0; i < 2; ++i) await post('/v1/config', { service_type: 'velmora-free', installation_uuid: 'har-page' });
  await post('/v1/services', 'not shown');
  await page.selectOption('#filter-endpoint', '/v1/config');
  await page.selectOption('#filter-status', '4');
  await rowOf(/^POST \/v1\/config, 402\b/).first().waitFor();
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download-har')]);
  assert.match(download.url(), /\/api\/exchanges\.har\?path=%2Fv1%2Fconfig&status=4xx$/);
  // Text as typed, a space in it too.
  await page.getByRole('searchbox', { name: 'Filter' }).fill('velmora free');
  await page.getByText('No exchange passes the filters.').waitFor();
  const [none] = await Promise.all([page.waitForEvent('download'), page.click('#download-har')]);
  assert.match(none.url(), /&text=velmora%20free$/);
  assert.equal(JSON.parse(readFileSync(await none.path(), 'utf8')).log.entries.length, 0);
  await page.getByRole('searchbox', { name: 'Filter' }).fill('');
  await rowOf(/^POST \/v1\/config, 402\b/).first().waitFor();
  const har = JSON.parse(readFileSync(await download.path(), 'utf8'));
  const mine = har.log.entries.filter((e) => e.request.postData?.text.includes('har-page'));
  assert.equal(mine.length, 2);
  for (const e of har.log.entries) {
    assert.equal(new URL(e.request.url).pathname, '/v1/config');
    assert.equal(Math.floor(e.response.status / 100), 4);
  }

  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: gateway.inspector.replace(/\/$/, '') });
  await rowOf(/^POST \/v1\/config, 402\b/).first().click();
  await detail.getByRole('button', { name: 'Copy as curl' }).click();
  await detail.getByText(/^Copied/).waitFor();
  await shot('exchange-copied-as-curl');
  const command = await page.evaluate(() => navigator.clipboard.readText());
  assert.match(command, new RegExp(`^curl '${gateway.main}/v1/config' `));
  const before = Number((await (await inspector('GET', '/api/exchanges/count?path=/v1/config')).json()).count);
  const status = execFileSync('bash', ['-c', `${command} -s -o /dev/null -w '%{http_code}'`]).toString();
  assert.equal(status, '402');
  const [again] = await (await inspector('GET', `/api/exchanges?path=/v1/config&after=0&order=newest&limit=1&wait=2000`)).json();
  const opened = JSON.parse(await page.evaluate(() => document.querySelector('#detail pre.body').textContent)) ?? {};
  assert.deepEqual(JSON.parse(again.request_body.text), opened);
  assert.equal(Number((await (await inspector('GET', '/api/exchanges/count?path=/v1/config')).json()).count), before + 1);
  await detail.getByRole('button', { name: 'Close exchange' }).click();
  await page.selectOption('#filter-endpoint', '');
  await page.selectOption('#filter-status', '');
});

step('Reset asks first, then empties the list', async () => {
  await page.getByRole('button', { name: 'Reset', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Reset the mock?' });
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  assert.ok((await rowOf(/./).count()) > 0);
  await page.getByRole('button', { name: 'Reset', exact: true }).click();
  await dialog.getByRole('button', { name: 'Reset everything' }).click();
  await page.getByText('No exchange yet').waitFor();
});

step("the page's console has no errors", async () => {
  assert.deepEqual(problems, []);
});

// ---- running them ---------------------------------------------------------------------

mkdirSync(screenshotDir, { recursive: true });
// The pictures of an earlier run's failures would pass for this run's.
for (const name of readdirSync(screenshotDir)) if (name.startsWith('failed-')) rmSync(join(screenshotDir, name));
let failed = 0;
try {
  for (const [n, { name, run }] of steps.entries()) {
    const heard = problems.length;
    try {
      await run();
      console.log(`ok - ${name}`);
    } catch (e) {
      failed++;
      console.log(`FAILED - ${name}\n  ${String(e.stack ?? e).split('\n').join('\n  ')}`);
      await page.screenshot({ path: join(screenshotDir, `failed-step-${n + 1}.png`) }).catch(() => {});
      if (problems.length > heard) console.log(`  meanwhile the page said:\n    ${problems.slice(heard).join('\n    ')}`);
    }
  }
} finally {
  await browser.close().catch(() => {});
  await stopGateway(gateway);
}
if (failed) console.log(`gateway log:\n${gateway.log.join('\n')}`);
process.exit(failed ? 1 : 0);

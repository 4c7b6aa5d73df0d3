// Holds the live inspector to docs/inspector.yaml.
//
//   node inspector_contract.mjs GATEWAY_BINARY INSPECTOR_YAML TOOLS_DIR
//
// Starts the gateway on free loopback ports with the inspector on, drives every
// operation of the description to each reply it describes, and checks each reply: its
// status must be described for the operation, its Content-Type and described headers
// must be as stated, and its body must validate against the described schema. Request
// examples must validate against their schemas and are the bodies sent. At the end
// every described reply of every operation must have been seen. The event stream is read
// throughout: each event's data must validate against the schema its name has, and every
// event but overflow (a reader that falls behind; see the gateway's own tests) must come.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { createRequire } from 'node:module';
import { join, resolve as absolute } from 'node:path';
import { createInterface } from 'node:readline';

const [binary, documentPath, toolsDir] = process.argv.slice(2).map((a) => absolute(a));
const require = createRequire(join(toolsDir, 'package.json'));
const yaml = require('js-yaml');
const Ajv2020 = require('ajv/dist/2020').default;

const doc = yaml.load(readFileSync(documentPath, 'utf8'));
const ajv = new Ajv2020({ strict: false, allErrors: true });
ajv.addSchema(doc, 'doc');
const escapePointer = (s) => String(s).replaceAll('~', '~0').replaceAll('/', '~1');
const resolveRef = (node) => {
  while (node && node.$ref) {
    node = node.$ref.slice(2).split('/').reduce((n, p) => n[p.replaceAll('~1', '/').replaceAll('~0', '~')], doc);
  }
  return node;
};

// ---- the gateway ------------------------------------------------------------------

const child = spawn(binary, ['--listen', '127.0.0.1:0', '--inspect', '127.0.0.1:0'], { stdio: ['ignore', 'ignore', 'pipe'] });
process.on('exit', () => child.kill('SIGKILL'));
const logLines = [];
const ports = await new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error(`no start-up lines:\n${logLines.join('\n')}`)), 10_000);
  const found = {};
  createInterface({ input: child.stderr }).on('line', (line) => {
    logLines.push(line);
    const main = line.match(/plaintext mock listening on tcp4 127\.0\.0\.1:(\d+) /);
    const inspector = line.match(/inspector listening on http:\/\/127\.0\.0\.1:(\d+)\//);
    if (main) found.main = Number(main[1]);
    if (inspector) found.inspector = Number(inspector[1]);
    if (found.main && found.inspector) {
      clearTimeout(timer);
      resolve(found);
    }
  });
});

function send(port, method, path, { body, headers = {}, keepOpen = false } = {}) {
  const bytes = body === undefined ? null : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  const head = { host: `127.0.0.1:${port}`, ...headers };
  if (bytes || method === 'POST') head['content-length'] = String(bytes ? bytes.length : 0);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers: head, agent: false }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts).toString('utf8') }));
    });
    req.on('error', reject);
    req.end(bytes ?? undefined);
    if (keepOpen) resolve({ pending: req });
  });
}

// Bytes sent as they are, for a reply that a fault breaks: what comes back until the
// server closes.
function sendRaw(port, text) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.write(text));
    const parts = [];
    socket.on('data', (d) => parts.push(d));
    socket.on('close', () => resolve(Buffer.concat(parts)));
    socket.on('error', () => {});
  });
}

// ---- the checks -------------------------------------------------------------------

const seen = new Set();
let failed = 0;
let passed = 0;

// The operation of the description that the path falls under.
function operationOf(method, path) {
  const bare = path.split('?')[0];
  for (const [template, item] of Object.entries(doc.paths)) {
    const pattern = new RegExp(`^${template.replace(/\{[^}]+\}/g, '[^/]+')}$`);
    if (pattern.test(bare) && item[method.toLowerCase()]) return { template, op: item[method.toLowerCase()] };
  }
  return null;
}

async function check(method, path, status, options = {}) {
  const name = `${method} ${path}${options.headers?.host ? ` (Host ${options.headers.host})` : ''} -> ${status}`;
  const problems = [];
  const reply = await send(ports.inspector, method, path, options);
  const found = operationOf(method, path);
  if (!found) problems.push('no operation describes it');
  const described = found && resolveRef(found.op.responses[String(reply.status)]);
  if (reply.status !== status) problems.push(`status ${reply.status}: ${reply.body}`);
  if (found && !described) problems.push(`status ${reply.status} is not described`);
  let value;
  if (described) {
    seen.add(`${method} ${found.template} ${reply.status}`);
    const media = Object.keys(described.content ?? {})[0];
    if (reply.headers['content-type'] !== media) problems.push(`Content-Type ${reply.headers['content-type']}, described ${media}`);
    for (const [header, raw] of Object.entries(described.headers ?? {})) {
      const schema = resolveRef(raw).schema ?? {};
      const got = reply.headers[header.toLowerCase()];
      if ('const' in schema && got !== schema.const) problems.push(`${header}: ${got}`);
      if (schema.enum && got !== undefined && !schema.enum.includes(got)) problems.push(`${header}: ${got}`);
    }
    if (!reply.body.endsWith('\n')) problems.push('the body does not end in a line feed');
    try {
      value = JSON.parse(reply.body);
    } catch (e) {
      problems.push(`not JSON: ${e.message}`);
    }
    const responseKey = `responses/${reply.status}`;
    const pointer = found.op.responses[String(reply.status)].$ref
      ? `doc${found.op.responses[String(reply.status)].$ref}/content/${escapePointer(media)}/schema`
      : `doc#/paths/${escapePointer(found.template)}/${method.toLowerCase()}/${responseKey}/content/${escapePointer(media)}/schema`;
    const validate = ajv.getSchema(pointer);
    if (!validate) problems.push(`no schema at ${pointer}`);
    else if (value !== undefined && !validate(value)) problems.push(...validate.errors.map((e) => `${e.instancePath} ${e.message}`));
  }
  if (problems.length) {
    ++failed;
    console.log(`FAILED  ${name}\n${problems.map((p) => `          ${p}`).join('\n')}`);
  } else {
    ++passed;
    console.log(`ok      ${name}`);
  }
  return options.withHeaders ? { value, headers: reply.headers } : value;
}

// A request example of the description, held to its schema.
function requestExample(method, template, example) {
  const op = doc.paths[template][method.toLowerCase()];
  const value = op.requestBody.content['application/json'].examples[example].value;
  const validate = ajv.getSchema(`doc#/paths/${escapePointer(template)}/${method.toLowerCase()}/requestBody/content/application~1json/schema`);
  if (!validate(value)) {
    ++failed;
    console.log(`FAILED  the example ${example} of ${method} ${template}: ${ajv.errorsText(validate.errors)}`);
  }
  return value;
}

// GET /api/events, held open: each event's data validated against the schema that
// x-events names for it.
const eventNames = new Set();
function openStream(onEvent = () => {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: ports.inspector, path: '/api/events', agent: false,
      headers: { host: `127.0.0.1:${ports.inspector}` } }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => {
        text += d;
        let end;
        while ((end = text.indexOf('\n\n')) >= 0) {
          const block = text.slice(0, end);
          text = text.slice(end + 2);
          const name = block.match(/^event: (.*)$/m)?.[1];
          const data = block.match(/^data: (.*)$/m)?.[1];
          if (name === undefined) continue;
          eventNames.add(name);
          const validate = ajv.getSchema(`doc#/paths/~1api~1events/get/x-events/${escapePointer(name)}`);
          let problem = validate ? null : `an event not described: ${name}`;
          if (!problem) {
            try {
              if (!validate(JSON.parse(data))) problem = ajv.errorsText(validate.errors);
            } catch (e) {
              problem = `data is not JSON: ${e.message}`;
            }
          }
          if (problem) {
            ++failed;
            console.log(`FAILED  event ${name}: ${problem}\n          ${data}`);
          }
          onEvent(name, data);
        }
      });
      resolve({ req, res });
    });
    req.on('error', reject);
    req.end();
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function waitForPairing(qr) {
  for (let i = 0; i < 200; ++i) {
    const list = JSON.parse((await send(ports.inspector, 'GET', '/api/pairings')).body);
    if (list.some((p) => p.qr_uuid === qr)) return;
    await sleep(10);
  }
  throw new Error(`${qr} never waits`);
}
const registration = (qr) => ({ qr_uuid: qr, installation_uuid: 'inst-a', app_version: '2.4.1', os_version: '14' });

try {
  const stream = await openStream();
  {
    const problems = [];
    if (stream.res.statusCode !== 200) problems.push(`status ${stream.res.statusCode}`);
    if (stream.res.headers['content-type'] !== 'text/event-stream') problems.push(`Content-Type ${stream.res.headers['content-type']}`);
    if (stream.res.headers['cache-control'] !== 'no-store') problems.push(`Cache-Control ${stream.res.headers['cache-control']}`);
    seen.add('GET /api/events 200');
    if (problems.length) {
      ++failed;
      console.log(`FAILED  GET /api/events -> 200\n${problems.map((p) => `          ${p}`).join('\n')}`);
    } else {
      ++passed;
      console.log('ok      GET /api/events -> 200');
    }
  }
  await send(ports.main, 'POST', '/v1/services', { body: 'hello' });
  await send(ports.main, 'POST', '/v1/config', { body: { service_type: 'velmora-free', installation_uuid: 'inst-1' } });
  await send(ports.main, 'GET', '/v1/config');

  await check('GET', '/api/exchanges', 200);
  await check('GET', '/api/exchanges?after=1&limit=1', 200);
  await check('GET', '/api/exchanges?limit=0', 400);
  const captchas = await check('GET', '/api/captchas', 200);
  await check('GET', `/api/captchas/${captchas?.[0]?.id}`, 200);
  await check('GET', '/api/captchas/none', 404);
  await check('POST', `/api/captchas/${captchas?.[0]?.id}/expire`, 200);
  await check('POST', `/api/captchas/${captchas?.[0]?.id}/expire`, 404);
  await check('GET', '/api/ledger', 200);
  await check('GET', '/api/ledger?limit=x', 400);
  await check('DELETE', '/api/ledger/inst-1', 200);
  await check('DELETE', '/api/ledger/nobody', 404);
  await check('GET', '/api/clock', 200);

  const first = await send(ports.main, 'POST', '/api/v1/generate_qr', { body: registration('q-1'), keepOpen: true });
  await waitForPairing('q-1');
  await check('GET', '/api/pairings', 200);
  await check('GET', '/api/pairings?limit=0', 400);
  // Waiting now: the journal shows a long-poll not yet answered.
  await check('GET', '/api/exchanges', 200);
  const scan = requestExample('POST', '/api/pairings/{qr_uuid}/scan', 'scan');
  await check('POST', '/api/pairings/q-1/scan', 400, { body: { config: 'c' } });
  await check('POST', '/api/pairings/q-1/scan', 200, { body: scan });
  await check('POST', '/api/pairings/q-1/scan', 404, { body: scan });
  const second = await send(ports.main, 'POST', '/api/v1/generate_qr', { body: registration('q-2'), keepOpen: true });
  await waitForPairing('q-2');
  await check('POST', '/api/pairings/q-2/expire', 200);
  await check('POST', '/api/pairings/q-2/expire', 404);
  first.pending.destroy();
  second.pending.destroy();

  // A registration and a challenge that an advance of ten minutes ends: the clock's
  // event, then theirs.
  await send(ports.main, 'POST', '/v1/config', { body: { service_type: 'velmora-free', installation_uuid: 'inst-2' } });
  const third = await send(ports.main, 'POST', '/api/v1/generate_qr', { body: registration('q-3'), keepOpen: true });
  await waitForPairing('q-3');
  await check('POST', '/api/clock/advance', 400, { body: { seconds: 0 } });
  await check('POST', '/api/clock/advance', 400, { body: { seconds: 2592001 } });
  await check('POST', '/api/clock/advance', 200, { body: requestExample('POST', '/api/clock/advance', 'tenMinutes') });
  await check('GET', '/api/clock', 200);
  third.pending.destroy();

  const rule = await check('POST', '/api/faults', 201, { body: requestExample('POST', '/api/faults', 'slowConfig') });
  await check('POST', '/api/faults', 201, { body: requestExample('POST', '/api/faults', 'failingCatalogue') });
  await check('POST', '/api/faults', 400, { body: { path: '/v1/config', action: 'explode' } });
  await check('POST', '/api/faults', 400, { body: { path: '/v1/config', action: 'throttle', rate: 0 } });
  await check('POST', '/api/faults', 400, { body: { path: '/api/v1//x', action: 'reset' } });
  await send(ports.main, 'POST', '/v1/services');
  // Each action and scope once, as listed and as the journal writes what it did; the
  // cut comes after slowConfig, which it shadows, and the slow 503 after the cut.
  for (const example of ['cutReply', 'slow503', 'slowReplies']) {
    await check('POST', '/api/faults', 201, { body: requestExample('POST', '/api/faults', example) });
  }
  await check('POST', '/api/faults', 201, {
    body: { path: '/v1/services', header: { name: 'X-Device', value: 'emu-2' }, action: 'status', status: 429, body: 'slow down', times: 1 },
  });
  await check('POST', '/api/faults', 201, { body: { method: 'GET', path: '/v1/*', action: 'garbage', ms: 1, jitter_ms: 1 } });
  await send(ports.main, 'POST', '/v1/config', { body: { service_type: 'velmora-free', installation_uuid: 'emu-1' } });
  const config = '{"service_type":"velmora-free","installation_uuid":"emu-2"}';
  await sendRaw(ports.main, `POST /v1/config HTTP/1.1\r\nHost: t\r\nContent-Length: ${config.length}\r\n\r\n${config}`);
  await send(ports.main, 'POST', '/v1/services', { headers: { 'x-device': 'emu-2' } });
  await send(ports.main, 'POST', '/api/v1/scan_qr', { body: {} });
  await sendRaw(ports.main, 'GET /v1/anything HTTP/1.1\r\nHost: t\r\n\r\n');
  await check('GET', '/api/faults', 200);
  await check('GET', '/api/exchanges?limit=1000', 200);
  await check('DELETE', `/api/faults/${rule?.id}`, 200);
  await check('DELETE', `/api/faults/${rule?.id}`, 404);
  await check('DELETE', '/api/faults', 200);
  // The network condition: a preset, a custom one, a refusal; an exchange that went
  // through one, which the journal's and the HAR's listings below show.
  await check('GET', '/api/network', 200);
  await check('PUT', '/api/network', 200, { body: requestExample('PUT', '/api/network', 'edge') });
  await check('PUT', '/api/network', 200, { body: requestExample('PUT', '/api/network', 'hotelWifi') });
  await check('PUT', '/api/network', 400, { body: { preset: 'edge', down: 1 } });
  await check('GET', '/api/network?preset=edge', 400);
  await check('PUT', '/api/network', 200, { body: { down: 1000000, latency_ms: 1, reset_share: null } });
  await send(ports.main, 'POST', '/v1/services');
  await check('GET', '/api/network', 200);
  await check('DELETE', '/api/network', 200);
  await check('GET', '/api/exchanges?limit=1000', 200);
  // The journal asked questions: filters, the actions among the exchanges, a count, HAR.
  await check('GET', '/api/exchanges?path=/v1/config&order=newest&limit=1', 200);
  await check('GET', '/api/exchanges?kind=exchange|action&status=!2xx', 200);
  await check('GET', '/api/exchanges?kind=action', 200);
  await check('GET', '/api/exchanges?status=6xx', 400);
  await check('GET', '/api/exchanges/count?path=/v1/*&installation=inst-1', 200);
  await check('GET', '/api/exchanges/count?order=newest', 400);
  await check('GET', '/api/exchanges.har?kind=exchange|action', 200);
  await check('GET', '/api/exchanges.har?state=done', 400);
  {
    const waited = [
      [await check('GET', '/api/exchanges?path=/v1/services&wait=1000', 200, { withHeaders: true }), 'matched'],
      [await check('GET', '/api/exchanges?path=/nothing&wait=50', 200, { withHeaders: true }), 'timed-out'],
    ];
    for (const [{ headers }, expected] of waited) {
      if (headers['inspector-wait'] !== expected) {
        ++failed;
        console.log(`FAILED  a wait said Inspector-Wait: ${headers['inspector-wait']}, not ${expected}`);
      }
    }
    // 1024 wait at once; the next is refused; a request for what they wait for ends them.
    const waits = [];
    for (let i = 0; i < 1024; ++i) waits.push(send(ports.inspector, 'GET', '/api/exchanges?path=/contract/release&wait=30000'));
    // They are taken one after another: the refusal comes once the last is in place.
    let refused = false;
    for (let attempt = 0; attempt < 100 && !refused; ++attempt) {
      await sleep(20);
      const probe = await send(ports.inspector, 'GET', '/api/exchanges?wait=0');
      refused = probe.status === 503;
    }
    await check('GET', '/api/exchanges?wait=10', 503);
    await send(ports.main, 'GET', '/contract/release');
    const ended = await Promise.all(waits);
    const unmatched = ended.filter((r) => r.status !== 200 || r.headers['inspector-wait'] !== 'matched').length;
    if (unmatched) {
      ++failed;
      console.log(`FAILED  ${unmatched} of the 1024 waits did not end matched`);
    }
  }
  await check('DELETE', '/api/exchanges', 200);
  await check('POST', '/api/reset', 200, { body: requestExample('POST', '/api/reset', 'oneInstallation') });
  await check('POST', '/api/reset', 400, { body: { installation: 'a', qr: 'b' } });
  await check('POST', '/api/reset', 200);

  // At most 16 readers: the 17th is refused.
  const more = [];
  for (let i = 1; i < 16; ++i) more.push(await openStream());
  await check('GET', '/api/events', 503);
  for (const m of more) m.req.destroy();
  await sleep(100);
  stream.req.destroy();
  for (const name of Object.keys(doc.paths['/api/events'].get['x-events'])) {
    if (name !== 'overflow' && !eventNames.has(name)) {
      ++failed;
      console.log(`FAILED  never seen: the event ${name}`);
    }
  }

  // Every operation refuses a foreign Host.
  for (const [template, item] of Object.entries(doc.paths)) {
    for (const method of Object.keys(item)) {
      await check(method.toUpperCase(), template.replace(/\{[^}]+\}/g, '1'), 403, { headers: { host: 'attacker.example' } });
    }
  }
} catch (e) {
  ++failed;
  console.log(`FAILED  ${e.stack}`);
}

for (const [template, item] of Object.entries(doc.paths)) {
  for (const [method, op] of Object.entries(item)) {
    for (const status of Object.keys(op.responses)) {
      const key = `${method.toUpperCase()} ${template} ${status}`;
      if (!seen.has(key)) {
        ++failed;
        console.log(`FAILED  never seen: ${key}`);
      }
    }
  }
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);

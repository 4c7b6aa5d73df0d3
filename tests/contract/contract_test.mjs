// Holds the real server to docs/openapi.yaml.
//
//   node contract_test.mjs GATEWAY_BINARY OPENAPI_YAML TOOLS_DIR
//
// Starts the gateway (it listens on port 8080 only) and two validating proxies in front
// of it: a strict one that checks requests and replies against the description, and
// one that checks replies only, for the requests that are wrong on purpose (the strict
// one must refuse those itself, which shows that the description states the rule).
// Each step sends its request to the server directly and through a proxy, and fails
//  - when the direct reply is not, byte for byte, the example the step names (CAPTCHA
//    ids and pictures aside, which must still be well-formed);
//  - when a proxy reports a violation;
//  - when the reply through the proxy differs from the direct one.
// At the end every example of the description must have been compared.
//
// Port 8080 taken: as root the whole check runs in a network namespace of its own;
// otherwise it is skipped (exit 77), or fails when CI is set.
import { spawn, spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import net from 'node:net';
import { join, resolve as absolute } from 'node:path';
import { createInterface } from 'node:readline';
import { description, serverJSON } from './description.mjs';
import { haveReader, pictureDifferences, pngSize, readDigits } from './captcha_reader.mjs';

const [binary, documentPath, toolsDir] = process.argv.slice(2).map((a) => absolute(a));
const gatewayPort = 8080;
const skipStatus = 77;
const pairingWait = 120_000;
const jsonBodyLimit = 1 << 20; // bodies the server reads into memory; beyond: 413
const headerLimit = 64 << 10; // request headers beyond this: 431
const proxyBodyLimit = 10_000_000; // the proxy's own cap on the bodies it reads

function skip(reason) {
  if (process.env.CI) {
    console.error(`FAILED: cannot run under CI: ${reason}`);
    process.exit(1);
  }
  console.log(`SKIPPED: ${reason}`);
  process.exit(skipStatus);
}

// ---- where to run -------------------------------------------------------------------

function portFree(port) {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.once('error', () => resolve(false));
    probe.listen({ port, host: '0.0.0.0', exclusive: true }, () => probe.close(() => resolve(true)));
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen({ port: 0, host: '127.0.0.1' }, () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Runs this very check again in a private network namespace with loopback up.
function rerunInNamespace() {
  const run = spawnSync(
    'unshare',
    ['-n', 'sh', '-c', 'ip link set lo up && exec "$@"', 'sh', process.execPath, ...process.argv.slice(1)],
    { stdio: 'inherit', env: { ...process.env, LG_CONTRACT_IN_NAMESPACE: '1' } },
  );
  process.exit(run.status ?? 1);
}

async function chooseWhereToRun() {
  if (process.env.LG_CONTRACT_IN_NAMESPACE || (await portFree(gatewayPort))) return;
  const root = process.getuid?.() === 0;
  const canUnshare = root && spawnSync('unshare', ['-n', 'ip', 'link', 'set', 'lo', 'up']).status === 0;
  if (!canUnshare) skip(`port ${gatewayPort} is taken and a private network namespace cannot be made (needs root, unshare and ip)`);
  rerunInNamespace();
}

// ---- processes ----------------------------------------------------------------------

const children = [];
process.on('exit', () => children.forEach((c) => c.kill('SIGKILL')));
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(1));

// A child process whose output lines are kept and can be waited for.
function startProcess(command, args, env) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  children.push(child);
  const lines = [];
  let waiters = [];
  const take = (line) => {
    lines.push(line);
    waiters = waiters.filter((w) => !w());
  };
  createInterface({ input: child.stdout }).on('line', take);
  createInterface({ input: child.stderr }).on('line', take);
  child.on('exit', (code) => take(`(exited with ${code})`));
  const waitFor = (predicate, ms, what) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms:\n${lines.join('\n')}`)), ms);
      const check = () => {
        const line = lines.find(predicate);
        if (line === undefined) return false;
        clearTimeout(timer);
        resolve(line);
        return true;
      };
      if (!check()) waiters.push(check);
    });
  return { child, lines, waitFor };
}

async function startGateway() {
  const gateway = startProcess(binary, []);
  await gateway.waitFor((l) => l.includes('plaintext mock listening'), 10_000, 'start-up line');
  for (let i = 0; i < 100; ++i) {
    const up = await new Promise((resolve) => {
      const s = net.connect(gatewayPort, '127.0.0.1', () => s.end(() => resolve(true)));
      s.once('error', () => resolve(false));
    });
    if (up) return gateway;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`the gateway does not accept connections:\n${gateway.lines.join('\n')}`);
}

async function startProxy(extraArgs) {
  const port = await freePort();
  const prism = join(toolsDir, 'node_modules', '@stoplight', 'prism-cli', 'dist', 'index.js');
  const args = [prism, 'proxy', documentPath, `http://127.0.0.1:${gatewayPort}`, '--errors', '--port', String(port), ...extraArgs];
  // Node's own header limit (16 KiB) would answer 431 before the server is asked.
  const proxy = startProcess(process.execPath, args, { NODE_OPTIONS: '--max-http-header-size=262144', FORCE_COLOR: '0' });
  await proxy.waitFor((l) => l.includes('Prism is listening'), 60_000, 'proxy start-up');
  return { port, ...proxy };
}

// ---- HTTP ---------------------------------------------------------------------------

// One request on a connection of its own. With `sendOnly`, only the body's first bytes
// are sent, for a refusal that comes before the body is read.
function send(port, { method, path, headers = {}, body, contentType, sendOnly }) {
  const bytes = body === undefined ? null : Buffer.from(typeof body === 'string' ? body : serverJSON(body));
  const head = { host: `127.0.0.1:${gatewayPort}`, ...headers };
  if (bytes) {
    head['content-length'] = String(bytes.length);
    head['content-type'] = contentType ?? (typeof body === 'string' ? 'text/plain' : 'application/json');
  } else if (method === 'POST') {
    head['content-length'] = '0';
  }
  return new Promise((resolve, reject) => {
    let answered = false;
    const req = http.request({ host: '127.0.0.1', port, method, path, headers: head, agent: false }, (res) => {
      answered = true;
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => {
        resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) });
        if (sendOnly) req.destroy();
      });
      res.on('error', reject);
    });
    req.setTimeout(pairingWait + 30_000, () => req.destroy(new Error('no reply')));
    req.on('error', (e) => {
      if (!answered) reject(e);
    });
    if (bytes && sendOnly) {
      req.write(bytes.subarray(0, sendOnly));
    } else {
      req.end(bytes ?? undefined);
    }
  });
}

// ---- the checks ---------------------------------------------------------------------

let passed = 0;
let failed = 0;
function verdict(name, problems) {
  if (problems.length === 0) {
    ++passed;
    console.log(`ok      ${name}`);
  } else {
    ++failed;
    console.log(`FAILED  ${name}\n${problems.map((p) => `          ${p}`).join('\n')}`);
  }
}

const shown = (buffer) => JSON.stringify(buffer.toString('utf8'));

// Replaces a CAPTCHA id and picture by the example's, once they are seen to be well-formed.
function maskChallenge(reply, example, problems) {
  if (!reply.headers['content-type']?.startsWith('application/json')) return reply.body;
  let value;
  try {
    value = JSON.parse(reply.body.toString('utf8'));
  } catch {
    return reply.body;
  }
  if (value === null || typeof value !== 'object' || !('captcha_id' in value)) return reply.body;
  if (!/^[A-Za-z0-9]{20}$/.test(value.captcha_id)) problems.push(`captcha_id ${value.captcha_id} is not 20 letters and digits`);
  try {
    const { width, height } = pngSize(Buffer.from(value.captcha_image, 'base64'));
    if (width !== 240 || height !== 80) problems.push(`the picture is ${width}×${height}`);
  } catch (e) {
    problems.push(`captcha_image is not a PNG picture: ${e.message}`);
  }
  let text = reply.body.toString('utf8');
  text = text.replace(`"captcha_id":"${value.captcha_id}"`, `"captcha_id":"${example?.captcha_id}"`);
  text = text.replace(`"captcha_image":"${value.captcha_image}"`, `"captcha_image":"${example?.captcha_image}"`);
  return Buffer.from(text);
}

// The direct reply against the example the step names.
function checkExample(probe, reply, problems) {
  const [method, path] = probe.operation ?? [probe.method, probe.path];
  const { status } = probe.expect;
  const described = doc.response(method, path, status);
  if (!described) {
    problems.push(`${method} ${path} describes no ${status} reply`);
    return;
  }
  if (reply.status !== status) problems.push(`status ${reply.status}, described ${status}`);
  for (const [name, raw] of Object.entries(described.node.headers ?? {})) {
    const header = doc.resolve(raw).node;
    const value = reply.headers[name.toLowerCase()];
    if (value === undefined) problems.push(`no ${name} header`);
    else if ('const' in (header.schema ?? {}) && value !== header.schema.const) problems.push(`${name}: ${value}`);
  }
  if (probe.expect.location !== undefined && reply.headers.location !== probe.expect.location) {
    problems.push(`Location ${reply.headers.location}, not ${probe.expect.location}`);
  }
  if (probe.expect.header) {
    const example = doc.headerExample(method, path, status, probe.expect.header);
    doc.used.add(example.pointer);
    const value = reply.headers[probe.expect.header.toLowerCase()];
    if (value !== example.value) problems.push(`${probe.expect.header} ${value}, example ${example.value}`);
  }
  if (!probe.expect.example) {
    if (described.node.content === undefined && (reply.body.length > 0 || reply.headers['content-type'])) {
      problems.push(`a body or Content-Type where none is described: ${shown(reply.body)}`);
    }
    return;
  }
  const example = doc.replyExample(method, path, status, probe.expect.example);
  doc.used.add(example.pointer);
  if (reply.headers['content-type'] !== example.media) {
    problems.push(`Content-Type ${reply.headers['content-type']}, example under ${example.media}`);
  }
  const expected = example.media === 'application/json' ? `${serverJSON(example.value)}\n` : example.value;
  const actual = maskChallenge(reply, example.value, problems);
  if (!actual.equals(Buffer.from(expected))) {
    problems.push(`body ${shown(actual)}`, `example ${JSON.stringify(expected)}`);
  }
}

// The description's pictures against one the server has just sent: the same length,
// header and palette, so that an example cannot outlive a change to the picture.
function checkExamplePictures(fresh) {
  const reference = Buffer.from(fresh, 'base64');
  const pictures = doc.examplePictures();
  const problems = pictures.length > 0 ? [] : ['the description holds no CAPTCHA picture'];
  for (const { pointer, picture } of pictures) {
    const bytes = Buffer.from(picture, 'base64');
    if (bytes.toString('base64') !== picture) problems.push(`${pointer}: not plain base64`);
    problems.push(...pictureDifferences(bytes, reference).map((p) => `${pointer}: ${p}`));
  }
  verdict('the example pictures are ones the server draws today', problems);
}

// What a reply through a proxy must share with the direct one.
function comparable(reply, problems) {
  const type = reply.headers['content-type'] ?? '';
  let body = reply.body.toString('utf8');
  if (type.startsWith('application/json')) {
    // The proxy writes JSON again in its own form; compare the values, in order.
    try {
      const value = JSON.parse(body);
      if (value && typeof value === 'object' && 'captcha_id' in value) {
        value.captcha_id = '(id)';
        value.captcha_image = '(picture)';
      }
      body = JSON.stringify(value);
    } catch {
      problems.push(`not JSON: ${shown(reply.body)}`);
    }
  }
  return {
    status: reply.status,
    'content-type': type,
    location: reply.headers.location,
    'x-content-type-options': reply.headers['x-content-type-options'],
    body,
  };
}

function proxyComplaint(reply) {
  if (reply.headers['content-type']?.startsWith('application/problem+json')) return reply.body.toString('utf8');
  if (reply.headers['sl-violations']) return `violations: ${reply.headers['sl-violations']}`;
  return null;
}

// ---- steps --------------------------------------------------------------------------

// The description, and the direct reply of each step, which the reply through the
// proxy is compared with.
let doc;
const directReplies = new Map();

// A transport is { direct: true }, or { direct: false, strict, lenient } for the proxies.

// Sends a step's request the way the transport carries it; null when it does not. The
// proxy reads whole bodies before it forwards them, so it gets the whole of one.
async function exchange(t, probe) {
  if (t.direct) return probe.exchange ? probe.exchange(gatewayPort) : send(gatewayPort, probe);
  if (probe.directOnly) return null;
  const port = probe.invalid ? t.lenient.port : t.strict.port;
  return probe.exchange ? probe.exchange(port) : send(port, { ...probe, sendOnly: undefined });
}

// Judges a step's reply on its transport.
async function judge(t, probe, reply) {
  const problems = [];
  if (t.direct) {
    directReplies.set(probe.name, reply);
    checkExample(probe, reply, problems);
    verdict(`${probe.name}: as described`, problems);
    return;
  }
  if (reply === null) {
    console.log(`--      ${probe.name}: not through the proxy: ${probe.directOnly}`);
    return;
  }
  if (probe.invalid) {
    // The strict proxy must refuse the request: the description says it is wrong.
    const refusal = await send(t.strict.port, probe);
    if (refusal.status !== 422 || !proxyComplaint(refusal)) {
      problems.push(`the strict proxy let it pass: ${refusal.status} ${shown(refusal.body)}`);
    }
  }
  const complaint = proxyComplaint(reply);
  if (complaint) problems.push(`proxy: ${complaint}`);
  const direct = directReplies.get(probe.name);
  if (!direct) {
    problems.push('no direct reply to compare with');
  } else {
    const [a, b] = [comparable(direct, problems), comparable(reply, problems)];
    for (const key of Object.keys(a)) {
      if (a[key] !== b[key]) problems.push(`${key}: ${JSON.stringify(b[key])}, direct ${JSON.stringify(a[key])}`);
    }
  }
  verdict(`${probe.name}: through the proxy`, problems);
}

async function step(t, probe) {
  const reply = await exchange(t, probe);
  await judge(t, probe, reply);
  return reply;
}

const padding = 'x'.repeat(headerLimit + 4096);
const notCanonical =
  'the proxy brings paths into canonical form and follows redirects; the reply is held to its example here, and the example to its schema by the lint';

// ---- flows --------------------------------------------------------------------------

async function rootFlow(t) {
  await step(t, { name: 'GET /', method: 'GET', path: '/', expect: { status: 200, example: 'banner' } });
  await step(t, {
    name: 'GET //',
    method: 'GET',
    path: '//',
    operation: ['GET', '/'],
    expect: { status: 301, location: '/', example: 'doubleSlash' },
    directOnly: notCanonical,
  });
  await step(t, {
    name: 'GET /index.html',
    method: 'GET',
    path: '/index.html',
    operation: ['GET', '/{path}'],
    expect: { status: 404, example: 'noRoute' },
  });
}

async function servicesFlow(t) {
  await step(t, { name: 'POST /v1/services', method: 'POST', path: '/v1/services', expect: { status: 200, example: 'catalogue' } });
  await step(t, {
    name: 'POST /v1/services with 68 KiB of headers',
    method: 'POST',
    path: '/v1/services',
    headers: { 'x-padding': padding },
    expect: { status: 431, example: 'tooLarge' },
  });
  await step(t, { name: 'GET /v1/services', method: 'GET', path: '/v1/services', expect: { status: 405, example: 'get' } });
}

async function configFlow(t) {
  const post = (name, body, expect, more = {}) =>
    step(t, { name, method: 'POST', path: '/v1/config', body, expect, ...more });
  const example = (name) => doc.requestExample('POST', '/v1/config', name);
  const challengeOf = (reply) => JSON.parse(reply.body.toString('utf8'));

  const plain = await post('config: plain request', example('plain'), { status: 402, example: 'plain' });
  if (t.direct && plain.status === 402) checkExamplePictures(challengeOf(plain).captcha_image);
  const wrong = example('wrongAnswer');
  wrong.captcha_id = challengeOf(plain).captcha_id;
  const second = await post('config: wrong answer', wrong, { status: 402, example: 'wrongAnswer' });

  // The right digits, read from the picture as a client's UI test would; a misreading
  // is answered with a fresh challenge, which is read in turn.
  const answer = example('answer');
  const readAndAnswer = async (port) => {
    let challenge = challengeOf(second);
    let reply;
    for (let attempt = 0; attempt < 12; ++attempt) {
      answer.captcha_id = challenge.captcha_id;
      answer.captcha_solution = readDigits(Buffer.from(challenge.captcha_image, 'base64')) || '0';
      reply = await send(port, { method: 'POST', path: '/v1/config', body: answer });
      if (reply.status !== 402) break;
      challenge = challengeOf(reply);
    }
    return reply;
  };
  await post('config: right answer', answer, { status: 200, example: 'answer' }, { exchange: readAndAnswer });

  await post('config: refresh', example('refresh'), { status: 200, example: 'refresh' });
  await post('config: another service type', example('otherService'), { status: 200, example: 'otherService' });
  await post('config: a JSON array', '[]', { status: 400, example: 'notJSON' }, { invalid: true, contentType: 'application/json' });
  await step(t, { name: 'GET /v1/config', method: 'GET', path: '/v1/config', expect: { status: 405, example: 'get' } });
  await step(t, {
    name: 'POST //v1/config',
    method: 'POST',
    path: '//v1/config',
    operation: ['POST', '/v1/config'],
    expect: { status: 301, header: 'Location' },
    directOnly: notCanonical,
  });
  // A plain request padded to one byte over the limit.
  const plainText = serverJSON(example('plain'));
  const frame = `${plainText.slice(0, -1)},"padding":""}`;
  const tooLarge = `${plainText.slice(0, -1)},"padding":"${'x'.repeat(jsonBodyLimit + 1 - frame.length)}"}`;
  await post('config: a body over the limit', tooLarge, { status: 413, example: 'tooLarge' }, {
    contentType: 'application/json',
    sendOnly: 4096,
    ...(tooLarge.length > proxyBodyLimit && {
      directOnly: 'the body is larger than the proxy reads; the reply is held to its example here, and the example to its schema by the lint',
    }),
  });
}

// A registration; its reply comes when the wait ends, and `filed` once the server has
// logged it.
function register(t, qr, gateway) {
  const body = doc.requestExample('POST', '/api/v1/generate_qr', 'register');
  if (qr) body.qr_uuid = qr;
  const line = `pairing REGISTERED uuid=${shortID(body.qr_uuid)} `;
  const before = gateway.lines.filter((l) => l.includes(line)).length;
  const port = t.direct ? gatewayPort : t.strict.port;
  const reply = send(port, { method: 'POST', path: '/api/v1/generate_qr', body });
  const filed = gateway.waitFor(() => gateway.lines.filter((l) => l.includes(line)).length > before, 10_000, line);
  return { body, reply, filed };
}

const shortID = (id) => (Buffer.byteLength(id) > 10 ? `${Buffer.from(id).subarray(0, 10)}…` : id);

async function pairingFlow(t, gateway) {
  const scanExample = () => doc.requestExample('POST', '/api/v1/scan_qr', 'scan');
  const scan = (name, body, expect, more = {}) =>
    step(t, { name, method: 'POST', path: '/api/v1/scan_qr', body, expect, ...more });
  const generate = (name, body, expect, more = {}) =>
    step(t, { name, method: 'POST', path: '/api/v1/generate_qr', body, expect, ...more });

  // A registration completed by a scan.
  const waiting = register(t, null, gateway);
  await waiting.filed;
  await scan('scan of a waiting registration', scanExample(), { status: 200, example: 'scan' });
  await judge(t, { name: 'registration completed by a scan', method: 'POST', path: '/api/v1/generate_qr', expect: { status: 200, example: 'register' } }, await waiting.reply);

  const unknown = scanExample();
  unknown.qr_uuid = randomUUID();
  await scan('scan of an unknown QR id', unknown, { status: 404, example: 'unknown' });
  const invalidKey = scanExample();
  invalidKey.auth_data.api_key = 'invalid';
  await scan('scan with the API key "invalid"', invalidKey, { status: 403, example: 'invalidKey' });
  const noConfig = scanExample();
  delete noConfig.config;
  await scan('scan without config', noConfig, { status: 400, example: 'missingField' }, { invalid: true });
  const arrayInfo = scanExample();
  arrayInfo.service_info = ['Home server'];
  await scan('scan with service_info an array', arrayInfo, { status: 400, example: 'notJSON' }, { invalid: true });
  await scan('scan twice', scanExample(), { status: 409, example: 'again' }, {
    exchange: () => raceForConflict(gateway),
    directOnly:
      'a second scan meets a completed session only in the microseconds before its registration wakes, which a proxy in between cannot hit on demand; the reply is held to its example here, and the example to its schema by the lint',
  });
  await step(t, { name: 'GET /api/v1/scan_qr', method: 'GET', path: '/api/v1/scan_qr', expect: { status: 405, example: 'get' } });
  await step(t, {
    name: 'POST //api/v1/scan_qr',
    method: 'POST',
    path: '//api/v1/scan_qr',
    operation: ['POST', '/api/v1/scan_qr'],
    expect: { status: 301, location: '/api/v1/scan_qr' },
    directOnly: notCanonical,
  });

  const missing = doc.requestExample('POST', '/api/v1/generate_qr', 'register');
  delete missing.os_version;
  await generate('registration without os_version', missing, { status: 400, example: 'missingField' }, { invalid: true });
  const numeric = doc.requestExample('POST', '/api/v1/generate_qr', 'register');
  numeric.qr_uuid = 5;
  await generate('registration with a numeric qr_uuid', numeric, { status: 400, example: 'notJSON' }, { invalid: true });
  await step(t, { name: 'GET /api/v1/generate_qr', method: 'GET', path: '/api/v1/generate_qr', expect: { status: 405, example: 'get' } });
}

// Raw bytes of a request, for the race below.
function rawRequest(path, body) {
  const bytes = Buffer.from(serverJSON(body));
  return Buffer.concat([
    Buffer.from(`POST ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ${bytes.length}\r\nConnection: close\r\n\r\n`),
    bytes,
  ]);
}

function parseRawReply(bytes) {
  const end = bytes.indexOf('\r\n\r\n');
  const lines = bytes.subarray(0, end).toString('latin1').split('\r\n');
  const headers = {};
  for (const line of lines.slice(1)) {
    const colon = line.indexOf(':');
    headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
  }
  return { status: Number(lines[0].split(' ')[1]), headers, body: bytes.subarray(end + 4) };
}

// Several scans of one waiting registration, let go at the same instant: one completes
// the session and, most often, another finds it completed before its registration
// has woken and removed it. Tried again with a new QR id until that happens.
async function raceForConflict(gateway) {
  for (let attempt = 0; attempt < 40; ++attempt) {
    const qr = randomUUID();
    const waiting = register({ direct: true }, qr, gateway);
    await waiting.filed;
    const body = doc.requestExample('POST', '/api/v1/scan_qr', 'scan');
    body.qr_uuid = qr;
    const request = rawRequest('/api/v1/scan_qr', body);
    const sockets = await Promise.all(
      Array.from({ length: 6 }, () => new Promise((resolve, reject) => {
        const s = net.connect(gatewayPort, '127.0.0.1', () => resolve(s));
        s.once('error', reject);
      })),
    );
    const replies = sockets.map((s) => new Promise((resolve) => {
      const parts = [];
      s.on('data', (d) => parts.push(d));
      s.on('close', () => resolve(parseRawReply(Buffer.concat(parts))));
    }));
    sockets.forEach((s) => s.write(request.subarray(0, -1)));
    await new Promise((r) => setTimeout(r, 20));
    sockets.forEach((s) => s.write(request.subarray(-1)));
    const all = await Promise.all(replies);
    await waiting.reply;
    const conflict = all.find((r) => r.status === 409);
    if (conflict) return conflict;
  }
  throw new Error('no scan met a completed session in 40 tries');
}

// ---- main ---------------------------------------------------------------------------

async function main() {
  if (!binary || !documentPath || !toolsDir) {
    console.error('usage: contract_test.mjs GATEWAY_BINARY OPENAPI_YAML TOOLS_DIR');
    process.exit(2);
  }
  if (!existsSync(join(toolsDir, 'node_modules', '@stoplight', 'prism-cli'))) {
    skip(`the OpenAPI tools are not installed in ${toolsDir}: run scripts/install-deps.sh openapi`);
  }
  if (!haveReader()) skip('tesseract is not installed: run scripts/install-deps.sh openapi');
  await chooseWhereToRun();

  const yaml = createRequire(join(toolsDir, 'package.json'))('js-yaml');
  doc = new description(documentPath, yaml);
  const gateway = await startGateway();
  const [strict, lenient] = await Promise.all([startProxy([]), startProxy(['--validate-request=false'])]);
  const direct = { direct: true };
  const proxied = { direct: false, strict, lenient };

  // The two-minute waits run while everything else is checked.
  const timeoutProbe = { name: 'registration nobody scans', method: 'POST', path: '/api/v1/generate_qr', expect: { status: 408, example: 'timeout' } };
  const timeouts = [direct, proxied].map((t) => register(t, randomUUID(), gateway).reply);

  try {
    for (const t of [direct, proxied]) {
      await rootFlow(t);
      await servicesFlow(t);
      await configFlow(t);
      await pairingFlow(t, gateway);
    }
    const [directTimeout, proxiedTimeout] = await Promise.all(timeouts);
    await judge(direct, timeoutProbe, directTimeout);
    await judge(proxied, timeoutProbe, proxiedTimeout);

    // The 500 guards a rule the server keeps (a completed session always holds its
    // result), so no request can bring it about.
    const unreachable = new Set([doc.replyExample('POST', '/api/v1/generate_qr', 500, 'noResult').pointer]);
    const unchecked = [...doc.allExamples()].filter((p) => !doc.used.has(p) && !unreachable.has(p));
    verdict('every example is compared with a reply', unchecked.map((p) => `not compared: ${p}`));
  } catch (e) {
    verdict('the checks ran to the end', [e.stack ?? String(e)]);
  }

  if (failed > 0) {
    for (const [name, p] of [['gateway', gateway], ['strict proxy', strict], ['proxy for wrong requests', lenient]]) {
      console.log(`---- ${name}, last lines:\n${p.lines.slice(-40).join('\n')}`);
    }
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed > 0 ? 1 : 0);
}

await main();

// Runs the README's recipes of the journal's queries against a live gateway and compares
// what each command prints with what the README shows under it.
//
//   node readme_recipes.mjs GATEWAY_BINARY README
//
// The sections below are read from the README; in each, every line of a code block that
// begins with "$ " is a command, and the lines up to the next command are its output.
// The commands run in order, in one bash, in a folder of their own, with the gateway's
// folder first on PATH. The README's ports (8080 and 8081 for the mock the recipes talk
// to, 8090 and 8091 for one a recipe starts itself) become free ones here, and back again
// in what is printed; times are compared as times.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve as absolute } from 'node:path';
import { createInterface } from 'node:readline';

const sections = ['What the app sent, and a clean start', 'Wait for what happens instead of polling', 'The run as HAR, for CI', 'Tests that run side by side'];
const [binary, readmePath] = process.argv.slice(2).map((a) => absolute(a));
const readme = readFileSync(readmePath, 'utf8');

// ---- the recipes --------------------------------------------------------------------

const recipes = [];
for (const title of sections) {
  const start = readme.indexOf(`#### ${title}\n`);
  if (start < 0) throw new Error(`no section "${title}" in the README`);
  const rest = readme.slice(start + title.length + 6);
  const text = rest.slice(0, rest.search(/^#{1,4} /m) >>> 0);
  // Blocks of a language (```kotlin, ```yaml) are sketches, not run.
  for (const [, language, block] of text.matchAll(/^```(\w*)\n([\s\S]*?)^```$/gm)) {
    if (language !== '') continue;
    for (const line of block.split('\n')) {
      if (line.startsWith('$ ')) recipes.push({ section: title, command: line.slice(2), expected: [] });
      else if (recipes.length && line !== '') recipes.at(-1).expected.push(line);
    }
  }
}

// ---- the gateway ----------------------------------------------------------------------

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}
const ports = { 8080: await freePort(), 8081: await freePort(), 8090: await freePort(), 8091: await freePort() };
const gateway = spawn(binary, ['--listen', `127.0.0.1:${ports[8080]}`, '--inspect', `127.0.0.1:${ports[8081]}`],
                      { stdio: ['ignore', 'ignore', 'pipe'] });
let shell;
process.on('exit', () => {
  gateway.kill('SIGKILL');
  try {
    if (shell) process.kill(-shell.pid, 'SIGKILL');  // what the recipes left running
  } catch {
    // nothing was
  }
});
await new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error('the gateway wrote no start-up lines')), 10_000);
  createInterface({ input: gateway.stderr }).on('line', (line) => {
    if (line.includes('inspector listening')) {
      clearTimeout(timer);
      resolve();
    }
  });
});

const toHere = (text) =>
  text.replace(/\b(localhost|127\.0\.0\.1):(8080|8081|8090|8091)\b/g, (_, host, port) => `${host}:${ports[port]}`)
      .replace(/--inspect (8081|8091)\b/g, (_, port) => `--inspect ${ports[port]}`);
const back = Object.fromEntries(Object.entries(ports).map(([readmePort, port]) => [String(port), readmePort]));
const asInReadme = (line) =>
  line.replace(/\r$/, '')
      .replace(/\b(localhost|127\.0\.0\.1):(\d+)\b/g, (all, host, port) => (back[port] ? `${host}:${back[port]}` : all))
      .replace(/\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z/g, '<time>');

// ---- running them -----------------------------------------------------------------------

const dir = mkdtempSync(join(tmpdir(), 'lg-recipes-'));
const marker = (i) => `@@@recipe ${i}@@@`;
const script = [`cd ${JSON.stringify(dir)}`, `export PATH=${JSON.stringify(dirname(binary))}:"$PATH"`, 'exec 2>&1'];
recipes.forEach((r, i) => script.push(`echo '${marker(i)}'`, toHere(r.command)));
script.push(`echo '${marker(recipes.length)}'`);

const output = await new Promise((resolve) => {
  shell = spawn('bash', ['-c', script.join('\n')], { detached: true, stdio: ['ignore', 'pipe', 'inherit'] });
  let text = '';
  shell.stdout.on('data', (d) => (text += d));
  const timer = setTimeout(() => process.kill(-shell.pid, 'SIGKILL'), 60_000);  // a recipe that hangs
  shell.on('exit', () => {
    clearTimeout(timer);
    resolve(text);
  });
});

let passed = 0;
let failed = 0;
recipes.forEach((r, i) => {
  const from = output.indexOf(marker(i));
  const to = output.indexOf(marker(i + 1));
  const printed = from < 0 || to < 0 ? null : output.slice(from + marker(i).length + 1, to).split('\n').filter((l) => l !== '');
  const got = printed?.map(asInReadme);
  const expected = r.expected.map(asInReadme);
  if (got && got.join('\n') === expected.join('\n')) {
    ++passed;
    console.log(`ok      ${r.section}: $ ${r.command}`);
  } else {
    ++failed;
    console.log(`FAILED  ${r.section}: $ ${r.command}\n  the README shows:\n    ${expected.join('\n    ')}\n  it printed:\n    ${got ? got.join('\n    ') : '(it never finished)'}`);
  }
});
rmSync(dir, { recursive: true, force: true });
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);

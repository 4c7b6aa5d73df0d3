// Runs the recipes of README.md's "Inject a fault", "Reaching every screen" and "Slow
// networks" against the real server, and holds their output to what the README shows.
//
//   node readme_recipes.mjs GATEWAY_BINARY README
//
// Each ```console block of the section is one recipe: `$ ` lines are commands, the lines
// under one are its output. A recipe's `./run-server ARGS &` starts GATEWAY_BINARY with
// ARGS on free loopback ports (`--inspect 8081` becomes a free port too), and the
// recipe's other commands run in one bash, in order, with localhost:8080 and
// localhost:8081 pointed at those ports; the server stops at the recipe's end. A command
// that ends in `&` runs in the background: its output is taken as a terminal shows it,
// after the output of the command during which it ended (each command is given a second
// for the jobs it sets off). Times (RFC 3339) and quoted challenge ids and digits differ
// from run to run and are compared by their shape only; everything else must be the same.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve as absolute } from 'node:path';
import { createInterface } from 'node:readline';

const [binary, readmePath] = process.argv.slice(2).map((a) => absolute(a));
const sectionTitles = ['Inject a fault', 'Reaching every screen', 'Slow networks'];
const settle = 1000; // ms a command's background jobs are given to end
const commandLimit = 30_000;

// ---- the recipes --------------------------------------------------------------------

function recipes(markdown) {
  return sectionTitles.flatMap((title) => recipesOf(markdown, title));
}

function recipesOf(markdown, sectionTitle) {
  const lines = markdown.split('\n');
  const start = lines.findIndex((l) => /^#+ /.test(l) && l.replace(/^#+ /, '') === sectionTitle);
  if (start < 0) throw new Error(`README.md has no section "${sectionTitle}"`);
  const level = lines[start].match(/^#+/)[0].length;
  const found = [];
  let block = null;
  for (let i = start + 1; i < lines.length; i++) {
    const line = lines[i];
    if (!block && /^#+ /.test(line) && line.match(/^#+/)[0].length <= level) break;
    if (!block && line === '```console') {
      block = { line: i + 1, steps: [] };
    } else if (block && line === '```') {
      found.push(block);
      block = null;
    } else if (block && line.startsWith('$ ')) {
      block.steps.push({ command: line.slice(2), expected: [] });
    } else if (block) {
      if (!block.steps.length) throw new Error(`README.md:${i + 1}: output before any command`);
      block.steps.at(-1).expected.push(line);
    }
  }
  if (!found.length) throw new Error(`the section "${sectionTitle}" has no console blocks`);
  return found;
}

// What differs from run to run, written the same way in both.
const shape = (line) =>
  line
    .replace(/\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z/g, '<time>')
    .replace(/"[A-Za-z0-9]{20}"/g, '"<id>"')
    .replace(/"digits":"\d{6}"/g, '"digits":"<digits>"');

// ---- the server ---------------------------------------------------------------------

function startServer(args) {
  const child = spawn(binary, ['--listen', '127.0.0.1:0', ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
  const log = [];
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no start-up lines:\n${log.join('\n')}`)), 10_000);
    const found = {};
    const wantInspector = args.includes('--inspect');
    child.on('exit', (code) => reject(new Error(`the server ended (${code}):\n${log.join('\n')}`)));
    createInterface({ input: child.stderr }).on('line', (line) => {
      log.push(line);
      const main = line.match(/plaintext mock listening on tcp4 127\.0\.0\.1:(\d+) /);
      const inspector = line.match(/inspector listening on http:\/\/127\.0\.0\.1:(\d+)\//);
      if (main) found.main = main[1];
      if (inspector) found.inspector = inspector[1];
      if (found.main && (found.inspector || !wantInspector)) {
        clearTimeout(timer);
        resolve({ child, log, ...found });
      }
    });
  });
}

async function stopServer(server) {
  if (!server || server.child.exitCode !== null || server.child.signalCode !== null) return;
  const ended = new Promise((r) => server.child.once('exit', r));
  server.child.kill('SIGTERM');
  const timer = setTimeout(() => server.child.kill('SIGKILL'), 5000);
  await ended;
  clearTimeout(timer);
}

// ---- the shell ----------------------------------------------------------------------

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class shell {
  constructor(dir) {
    this.dir = dir;
    this.out = '';
    this.jobs = []; // {file, reported}
    this.child = spawn('bash', ['--noprofile', '--norc'], { stdio: ['pipe', 'pipe', 'pipe'], cwd: dir });
    this.child.stdout.on('data', (d) => (this.out += d));
    this.child.stderr.on('data', (d) => (this.out += d));
    this.child.stdin.write('exec 2>&1\n');
  }

  // Runs one foreground command; gives its output.
  async run(command) {
    const marker = `<<done ${Math.random().toString(36).slice(2)}>>`;
    this.child.stdin.write(`${command}\necho '${marker}'\n`);
    const end = Date.now() + commandLimit;
    while (!this.out.includes(marker)) {
      if (Date.now() > end) throw new Error(`no end of: ${command}`);
      await sleep(10);
    }
    const at = this.out.indexOf(marker);
    const text = this.out.slice(0, at);
    this.out = this.out.slice(at + marker.length + 1);
    return text;
  }

  // Starts a command in the background, its output kept apart.
  async start(command) {
    const file = join(this.dir, `job-${this.jobs.length + 1}`);
    const marker = '<<job ended>>';
    this.jobs.push({ file, marker, reported: false });
    await this.run(`{ ${command} ; echo '${marker}' ; } > '${file}' 2>&1 &`);
  }

  // The output of background jobs that have ended, in the order they ended, waiting up to
  // `wait` ms while some still run.
  async ended(wait) {
    let text = '';
    const end = Date.now() + wait;
    for (;;) {
      for (const job of this.jobs) {
        if (job.reported) continue;
        let content = '';
        try {
          content = readFileSync(job.file, 'utf8');
        } catch {
          continue;
        }
        if (content.includes(job.marker)) {
          job.reported = true;
          text += content.replace(`${job.marker}\n`, '');
        }
      }
      if (this.jobs.every((j) => j.reported) || Date.now() >= end) return text;
      await sleep(50);
    }
  }

  close() {
    this.child.stdin.end();
    this.child.kill('SIGKILL');
  }
}

// ---- running them ---------------------------------------------------------------------

const toLines = (text) => (text === '' ? [] : text.replace(/\n$/, '').split('\n'));

async function runRecipe(recipe) {
  const dir = mkdtempSync(join(tmpdir(), 'lg-recipe-'));
  const sh = new shell(dir);
  let server = null;
  const problems = [];
  const compare = (step, actual) => {
    const want = step.expected.map(shape);
    const got = actual.map(shape);
    if (JSON.stringify(want) !== JSON.stringify(got)) {
      problems.push(`$ ${step.command}\n    expected:\n      ${step.expected.join('\n      ')}\n    got:\n      ${actual.join('\n      ')}`);
    }
  };
  try {
    for (const step of recipe.steps) {
      const serverArgs = step.command.match(/^\.\/run-server\s+(.*?)\s*&$/);
      if (serverArgs) {
        if (server) throw new Error('a recipe starts one server');
        const args = serverArgs[1].split(/\s+/).map((a, i, all) => (all[i - 1] === '--inspect' && a === '8081' ? '127.0.0.1:0' : a));
        server = await startServer(args);
        if (step.expected.length) throw new Error(`the server's own log is not compared: ${step.expected[0]}`);
        continue;
      }
      if (!server) throw new Error(`a command before the server started: ${step.command}`);
      const command = step.command
        .replaceAll('localhost:8080', `127.0.0.1:${server.main}`)
        .replaceAll('localhost:8081', `127.0.0.1:${server.inspector}`);
      let output;
      if (/&\s*$/.test(command) && !/&&\s*$/.test(command)) {
        await sh.start(command.replace(/&\s*$/, ''));
        output = await sh.ended(settle);
      } else {
        output = await sh.run(command);
        output += await sh.ended(settle);
      }
      compare(step, toLines(output));
    }
    // What the background jobs said once the server went.
    await stopServer(server);
    const rest = await sh.ended(5000);
    if (rest) problems.push(`after the last command, background jobs said:\n      ${toLines(rest).join('\n      ')}`);
  } finally {
    await stopServer(server);
    sh.close();
    rmSync(dir, { recursive: true, force: true });
  }
  return problems;
}

let failed = 0;
try {
  for (const recipe of recipes(readFileSync(readmePath, 'utf8'))) {
    const name = `the recipe at README.md:${recipe.line}`;
    try {
      const problems = await runRecipe(recipe);
      if (problems.length) {
        failed++;
        console.log(`FAILED  ${name}\n  ${problems.join('\n  ')}`);
      } else {
        console.log(`ok      ${name} (${recipe.steps.length} commands)`);
      }
    } catch (e) {
      failed++;
      console.log(`FAILED  ${name}: ${e.stack ?? e}`);
    }
  }
} catch (e) {
  failed++;
  console.log(`FAILED  ${e.message}`);
}
process.exit(failed ? 1 : 0);

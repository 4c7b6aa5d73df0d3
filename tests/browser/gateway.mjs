// The gateway that the page's browser test drives, and the Chromium that shows its page.
import { spawn } from 'node:child_process';
import { accessSync, constants } from 'node:fs';
import { delimiter, join } from 'node:path';
import { createInterface } from 'node:readline';

// Starts the gateway and reads both addresses from its start-up lines. The gateway ends
// with this process, however that ends: a failed start, an exception, a signal.
export function startGateway(binary) {
  const child = spawn(binary, ['--listen', '127.0.0.1:0', '--inspect', '0'], { stdio: ['ignore', 'ignore', 'pipe'] });
  const log = [];
  process.on('exit', () => child.kill('SIGKILL'));
  // A signal ends this process through its exit handlers, so that the gateway goes too.
  for (const [name, number] of [['SIGINT', 2], ['SIGTERM', 15], ['SIGHUP', 1]]) process.on(name, () => process.exit(128 + number));
  return new Promise((resolve, reject) => {
    const fail = (message) => {
      child.kill('SIGKILL');
      reject(new Error(`${message}:\n${log.join('\n')}`));
    };
    const timer = setTimeout(() => fail('no start-up lines in 10 s'), 10_000);
    const found = {};
    child.on('exit', (code, signal) => fail(`the gateway ended (${code ?? signal}) before it listened`));
    child.on('error', (e) => fail(`the gateway did not start (${e.message})`));
    createInterface({ input: child.stderr }).on('line', (line) => {
      log.push(line);
      const main = line.match(/plaintext mock listening on tcp4 (127\.0\.0\.1:\d+)/);
      const inspector = line.match(/inspector listening on (http:\/\/127\.0\.0\.1:\d+\/)/);
      if (main) found.main = `http://${main[1]}`;
      if (inspector) found.inspector = inspector[1];
      if (found.main && found.inspector) {
        clearTimeout(timer);
        resolve({ child, log, ...found });
      }
    });
  });
}

// Asks the gateway to stop as a user would, and makes sure that it did.
export async function stopGateway({ child }) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
  await ended;
  clearTimeout(timer);
}

export function findChromium() {
  if (process.env.LG_CHROMIUM) return process.env.LG_CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      try {
        accessSync(join(dir, name), constants.X_OK);
        return join(dir, name);
      } catch {
        // not here
      }
    }
  }
  throw new Error('no chromium on PATH; set LG_CHROMIUM');
}

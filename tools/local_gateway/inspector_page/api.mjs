// Talking to the inspector's JSON API, and running the page's controls against it.

import { fillLine } from '/shared.mjs';

export class apiError extends Error {}

export async function api(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let reply;
  try {
    reply = await fetch(path, init);
  } catch {
    throw new apiError('the inspector cannot be reached');
  }
  let data = null;
  try {
    data = await reply.json();
  } catch {
    // An empty or non-JSON reply: the status says enough.
  }
  if (!reply.ok) throw new apiError(data?.error ?? `${reply.status} ${reply.statusText}`);
  return data;
}

// Reads of one kind answered out of order: only the newest read is applied.
const readTurns = new Map();

// Starts a read of `kind`; the function it gives says whether that read is still the newest.
export function newRead(kind) {
  const turn = (readTurns.get(kind) ?? 0) + 1;
  readTurns.set(kind, turn);
  return () => readTurns.get(kind) === turn;
}

export async function latestRead(kind, path) {
  const newest = newRead(kind);
  const data = await api('GET', path);
  return newest() ? data : null;
}

// A read that fails while the stream is down is taken again when it comes back.
export function quietly(promise) {
  promise.catch((e) => {
    if (!(e instanceof apiError)) console.warn(e);
  });
}

// Runs one request of a control: the control waits meanwhile, a refusal is shown beside it.
export async function act(control, box, run) {
  const error = box.querySelector('.form-error');
  if (error) fillLine(error, []);
  if (control) control.disabled = true;
  try {
    await run();
    return true;
  } catch (e) {
    // The inspector's message may quote what was sent.
    if (error) fillLine(error, e instanceof apiError ? ['Refused: ', { value: e.message }] : [String(e)]);
    return false;
  } finally {
    if (control) control.disabled = false;
  }
}

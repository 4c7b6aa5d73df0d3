// What every part of the page uses: finding and filling elements, writing times, and
// drawing at most once a frame.

export const $ = (id) => document.getElementById(id);

export function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

// Fills `el` with a line of parts: a string is the page's own text, {value} a value from
// outside, put in a <bdi> of its own so that its direction (a right-to-left override in an
// installation id, say) stays inside it instead of turning the rest of the line around.
// {className} names the kind of value for the style.
const lines = new WeakMap();
export function fillLine(el, parts) {
  const key = JSON.stringify(parts);
  if (lines.get(el) === key) return;
  lines.set(el, key);
  el.replaceChildren(
    ...parts.map((part) => {
      if (typeof part === 'string') return part;
      const bdi = document.createElement('bdi');
      bdi.textContent = String(part.value ?? '');
      if (part.className) bdi.className = part.className;
      return bdi;
    }),
  );
}

// ---- times --------------------------------------------------------------------------

const clockFormat = new Intl.DateTimeFormat(undefined, {
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
  fractionalSecondDigits: 3,
  hour12: false,
});

export function clock(iso) {
  const t = Date.parse(iso);
  return Number.isNaN(t) ? '' : clockFormat.format(t);
}

// Seconds from now until an instant, never below 0; null without one.
export function secondsLeft(iso) {
  const t = Date.parse(iso);
  return Number.isNaN(t) ? null : Math.max(0, Math.ceil((t - Date.now()) / 1000));
}

export function minutesAndSeconds(s) {
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// A fault rule's action in words, as an exchange it was applied to and the rule itself
// show it: the delay drawn for an exchange, the rule's with its jitter.
export function faultText(f) {
  if (!f) return '';
  const jitter = typeof f.jitter_ms === 'number' ? ` ± ${f.jitter_ms}` : '';
  const ms = typeof f.delay_ms === 'number' ? `${f.delay_ms} ms (${f.ms}${jitter})` : `${f.ms}${jitter} ms`;
  if (f.action === 'delay') return `delay ${ms}`;
  const first = typeof f.ms === 'number' ? `wait ${ms}, then ` : '';
  const reply = [];
  if (f.body !== null && f.body !== undefined) reply.push(typeof f.body === 'string' ? 'a text body' : 'a JSON body');
  if (Array.isArray(f.headers)) reply.push(`${f.headers.length} header${f.headers.length === 1 ? '' : 's'}`);
  const action = {
    status: `status ${f.status}${reply.length ? ` with ${reply.join(' and ')}` : ''}`,
    reset: 'reset the connection',
    hang: 'hang until the client goes',
    throttle: `throttle to ${f.rate} B/s${f.request ? ', request body too' : ''}`,
    cut: `cut after ${f.after} bytes${typeof f.cut_at === 'number' ? ' (cut)' : ''}`,
    garbage: 'garbage, then close',
    empty: 'close with no reply',
  }[f.action];
  return first + (action ?? f.action);
}

// ---- drawing --------------------------------------------------------------------------

const tasks = new Set();
let frame = 0;

export function schedule(task) {
  tasks.add(task);
  if (!frame) frame = requestAnimationFrame(drawFrame);
}

// Everything that changed since the last frame is drawn once, however many events came.
function drawFrame() {
  frame = 0;
  const due = [...tasks];
  tasks.clear();
  for (const task of due) task();
}

// What a flood of events changes is drawn at most every `interval` ms: a frame per event
// would go to moving rows and cards that nobody can read yet.
export function throttled(draw, interval) {
  let drawn = -Infinity;
  let timer = 0;
  const run = () => {
    drawn = performance.now();
    draw();
  };
  return () => {
    if (timer) return;
    const wait = drawn + interval - performance.now();
    if (wait <= 0) schedule(run);
    else
      timer = setTimeout(() => {
        timer = 0;
        schedule(run);
      }, wait);
  };
}

// Brings a keyed list to `items`, in their order, reusing the elements it has.
export function reconcile(list, items, keyOf, create, update) {
  const have = new Map([...list.children].map((el) => [el.dataset.key, el]));
  let at = list.firstElementChild;
  for (const item of items) {
    const key = keyOf(item);
    let el = have.get(key);
    if (el) have.delete(key);
    else {
      el = create(item);
      el.dataset.key = key;
    }
    update(el, item);
    if (el !== at) list.insertBefore(el, at);
    else at = at.nextElementSibling;
  }
  for (const el of have.values()) el.remove();
}

// A small set of listeners: what one part of the page tells the others.
export function signal() {
  const listeners = new Set();
  return {
    listen: (fn) => listeners.add(fn),
    tell: (...args) => {
      for (const fn of listeners) fn(...args);
    },
  };
}

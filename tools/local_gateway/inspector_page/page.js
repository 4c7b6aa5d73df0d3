// The inspector's page: the mock's journal and state, live through /api/events, and its
// test controls. Every value that comes from a request is put into the page as text
// (textContent, attributes of our own), never parsed as markup.

import { bytes, duration, hexDump, keptBytes, maxHexBytes, prettyBody } from '/format.mjs';

// The page holds at most as many exchanges as the journal keeps by default, and at most
// as many characters of their bodies as the journal keeps bytes: past either, the oldest go.
const maxExchanges = 1000;
const maxBodyChars = 64 << 20;
// Challenges shown as cards (the newest); the rest are counted.
const maxChallengeCards = 12;
// Digits and pictures remembered for exchanges opened later, after their challenge went.
const maxRememberedChallenges = 2000;
const knownEndpoints = ['/v1/config', '/v1/services', '/api/v1/generate_qr', '/api/v1/scan_qr'];

const $ = (id) => document.getElementById(id);

// ---- the model --------------------------------------------------------------------

const model = {
  // Bumped when the journal is emptied or the stream starts again: a journal read that
  // was asked before then is dropped.
  generation: 0,
  exchanges: new Map(), // seq -> exchange, in arrival order
  bodyChars: 0,
  challenges: new Map(), // id -> challenge, in issue order
  remembered: new Map(), // id -> {digits, image}, also after the challenge went
  pairings: new Map(), // qr_uuid -> registration
  faults: [],
  // Ids that an event removed while their list was being read: the read is older.
  goneChallenges: new Set(),
  gonePairings: new Set(),
};

function bodyLength(b) {
  if (!b) return 0;
  return (b.text ?? b.base64 ?? '').length;
}

function exchangeChars(x) {
  return bodyLength(x.request_body) + bodyLength(x.reply_body);
}

function putExchange(x) {
  if (typeof x?.seq !== 'number') return;
  const old = model.exchanges.get(x.seq);
  if (old) model.bodyChars -= exchangeChars(old);
  model.exchanges.set(x.seq, x);
  model.bodyChars += exchangeChars(x);
  noteChallengeOf(x);
  while (model.exchanges.size > maxExchanges || (model.bodyChars > maxBodyChars && model.exchanges.size > 1)) {
    const [oldest, gone] = model.exchanges.entries().next().value;
    model.exchanges.delete(oldest);
    model.bodyChars -= exchangeChars(gone);
    markRow(oldest);
  }
  markRow(x.seq);
}

// An exchange from a journal read stands in for what the stream said only when it is
// further on: an answer beats a wait.
function mergeExchange(x) {
  const known = model.exchanges.get(x.seq);
  if (known && (known.state !== 'waiting' || x.state === 'waiting')) return;
  putExchange(x);
}

function clearExchanges() {
  model.generation++;
  model.exchanges.clear();
  model.bodyChars = 0;
  if (view.openSeq !== null) closeDetail();
  scheduleRebuild();
}

function remember(id, digits, image) {
  if (typeof id !== 'string') return;
  const known = model.remembered.get(id) ?? {};
  model.remembered.delete(id);
  model.remembered.set(id, { digits: digits ?? known.digits, image: image ?? known.image });
  if (model.remembered.size > maxRememberedChallenges) model.remembered.delete(model.remembered.keys().next().value);
}

// A reply that hands out a challenge carries its picture: keep it for the card.
function noteChallengeOf(x) {
  const reply = challengeReply(x);
  if (reply) {
    remember(reply.captcha_id, undefined, reply.captcha_image);
    const live = model.challenges.get(reply.captcha_id);
    if (live && !live.image) {
      live.image = reply.captcha_image;
      scheduleChallenges();
    }
  }
}

// The parsed reply body of a config exchange that hands out a challenge, or null.
function challengeReply(x) {
  const text = x.reply_body?.text;
  if (x.path !== '/v1/config' || typeof text !== 'string' || x.reply_body.truncated || !text.includes('"captcha_image"'))
    return null;
  try {
    const reply = JSON.parse(text);
    return typeof reply?.captcha_id === 'string' && typeof reply.captcha_image === 'string' ? reply : null;
  } catch {
    return null;
  }
}

function putChallenge(c) {
  if (typeof c?.id !== 'string') return;
  const known = model.challenges.get(c.id);
  const image = c.image ?? known?.image ?? model.remembered.get(c.id)?.image;
  model.challenges.set(c.id, { ...c, image });
  remember(c.id, c.digits, c.image);
  scheduleChallenges();
}

function dropChallenge(id, cause) {
  model.goneChallenges.add(id);
  if (model.challenges.delete(id)) scheduleChallenges();
  const known = model.remembered.get(id);
  if (known) known.gone = cause;
  const open = model.exchanges.get(view.openSeq);
  if (open && challengeReply(open)?.captcha_id === id) scheduleDetail();
}

function putPairing(p) {
  if (typeof p?.qr_uuid !== 'string') return;
  model.gonePairings.delete(p.qr_uuid);
  model.pairings.set(p.qr_uuid, p);
  schedulePairings();
}

function dropPairing(qr) {
  model.gonePairings.add(qr);
  if (model.pairings.delete(qr)) schedulePairings();
}

// ---- talking to the inspector -----------------------------------------------------

class apiError extends Error {}

async function api(method, path, body) {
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
async function latestRead(kind, path) {
  const turn = (readTurns.get(kind) ?? 0) + 1;
  readTurns.set(kind, turn);
  const data = await api('GET', path);
  return readTurns.get(kind) === turn ? data : null;
}

async function loadExchanges(newestSeq) {
  const generation = model.generation;
  const after = Math.max(0, newestSeq - maxExchanges);
  const list = await latestRead('exchanges', `/api/exchanges?after=${after}&limit=${maxExchanges}`);
  if (!Array.isArray(list) || generation !== model.generation) return;
  for (const x of list) mergeExchange(x);
  // The journal's order, so that the oldest is the first to go.
  model.exchanges = new Map([...model.exchanges.entries()].sort((a, b) => a[0] - b[0]));
  scheduleRebuild();
}

async function loadChallenges() {
  model.goneChallenges.clear();
  const list = await latestRead('captchas', '/api/captchas');
  if (!Array.isArray(list)) return;
  const fresh = new Map();
  for (const c of list) {
    if (typeof c?.id !== 'string' || model.goneChallenges.has(c.id)) continue;
    fresh.set(c.id, { ...c, image: c.image ?? model.remembered.get(c.id)?.image });
    remember(c.id, c.digits, c.image);
  }
  // Issued while the list was read: the stream told of them already.
  for (const [id, c] of model.challenges) if (!fresh.has(id) && c.fromStream && !model.goneChallenges.has(id)) fresh.set(id, c);
  model.challenges = fresh;
  scheduleChallenges();
}

async function loadPairings() {
  model.gonePairings.clear();
  const list = await latestRead('pairings', '/api/pairings');
  if (!Array.isArray(list)) return;
  const fresh = new Map();
  for (const p of list) if (typeof p?.qr_uuid === 'string' && !model.gonePairings.has(p.qr_uuid)) fresh.set(p.qr_uuid, p);
  for (const [qr, p] of model.pairings) if (!fresh.has(qr) && p.fromStream && !model.gonePairings.has(qr)) fresh.set(qr, p);
  model.pairings = fresh;
  schedulePairings();
}

async function loadFaults() {
  const list = await latestRead('faults', '/api/faults');
  if (!Array.isArray(list)) return;
  model.faults = list;
  scheduleFaults();
}

// A read that fails while the stream is down is taken again when it comes back.
function quietly(promise) {
  promise.catch((e) => {
    if (!(e instanceof apiError)) console.warn(e);
  });
}

function loadEverything(newestSeq) {
  quietly(loadExchanges(newestSeq));
  quietly(loadChallenges());
  quietly(loadPairings());
  quietly(loadFaults());
}

// ---- the event stream -------------------------------------------------------------

// Reconnection is the page's own rather than the browser's (which waits 3 s, and gives up
// on a refused answer): soon after a restart, then less often while the server stays away.
const firstRetry = 500;
const lastRetry = 5000;
const stream = { source: null, retry: 0, delay: firstRetry };

function setLink(up, text) {
  const link = $('link');
  link.textContent = text;
  link.classList.toggle('up', up);
  link.classList.toggle('down', !up);
}

function parse(event) {
  try {
    return JSON.parse(event.data);
  } catch {
    return null;
  }
}

function connect() {
  clearTimeout(stream.retry);
  const source = new EventSource('/api/events');
  stream.source = source;
  const on = (name, handle) =>
    source.addEventListener(name, (event) => {
      const data = parse(event);
      if (data !== null) handle(data);
    });

  on('ready', (data) => {
    stream.delay = firstRetry;
    setLink(true, 'connected');
    // Everything is read again: after a restart the journal's numbers start over.
    clearExchanges();
    model.challenges.clear();
    model.pairings.clear();
    loadEverything(typeof data.seq === 'number' ? data.seq : 0);
  });
  on('exchange', (x) => {
    putExchange(x);
    if (x.seq === view.openSeq) scheduleDetail();
  });
  on('captcha', (c) => {
    if (c.event === 'issued') putChallenge({ ...c, fromStream: true });
    else if (c.event === 'used' || c.event === 'purged') dropChallenge(c.id, c.event === 'used' ? 'used' : 'purged');
  });
  on('pairing', (p) => {
    if (p.event === 'registered') putPairing({ ...p, fromStream: true });
    else if (p.event === 'completed' || p.event === 'expired') dropPairing(p.qr_uuid);
    // A newer registration took the id: which one waits under it is read again.
    else if (p.event === 'replaced') quietly(loadPairings());
  });
  on('journal', (j) => {
    if (j.event === 'cleared') clearExchanges();
  });
  on('faults', () => quietly(loadFaults()));
  on('overflow', () => setLink(false, 'fell behind, reloading…'));

  source.addEventListener('error', () => {
    if (stream.source !== source) return;
    setLink(false, 'disconnected, reconnecting…');
    source.close();
    stream.source = null;
    stream.retry = setTimeout(connect, stream.delay);
    stream.delay = Math.min(stream.delay * 2, lastRetry);
  });
}

// ---- formatting -------------------------------------------------------------------

const clockFormat = new Intl.DateTimeFormat(undefined, {
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
  fractionalSecondDigits: 3,
  hour12: false,
});

function clock(iso) {
  const t = Date.parse(iso);
  return Number.isNaN(t) ? '' : clockFormat.format(t);
}

// Seconds from now until an instant, never below 0; null without one.
function secondsLeft(iso) {
  const t = Date.parse(iso);
  return Number.isNaN(t) ? null : Math.max(0, Math.ceil((t - Date.now()) / 1000));
}

function minutesAndSeconds(s) {
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

function statusClass(x) {
  if (x.state === 'waiting') return 'waiting';
  if (typeof x.status !== 'number') return 'none';
  return String(Math.floor(x.status / 100));
}

function faultText(f) {
  if (!f) return '';
  if (f.action === 'delay') return `delay ${f.ms} ms`;
  if (f.action === 'status') return `status ${f.status}`;
  return f.action;
}

function statusText(x) {
  if (x.state === 'waiting') {
    const left = secondsLeft(x.wait_until);
    const wait = left === null ? 'waiting…' : `waiting, ${left} s left`;
    return x.client_connected === false ? `${wait} (client gone)` : wait;
  }
  const status = typeof x.status === 'number' ? String(x.status) : '';
  if (x.state === 'refused') return status ? `${status} refused` : 'refused';
  if (x.state === 'gone') return status ? `${status} (client gone)` : 'client gone';
  return status || 'no reply';
}

// ---- rendering: the exchange list ---------------------------------------------------

// The list draws only the rows in sight (and a few around them): the page may hold a
// thousand exchanges, the DOM a few dozen rows, whatever the count.
const overscan = 10;

const view = {
  openSeq: null,
  order: [], // seqs of the exchanges that pass the filters, newest first
  drawn: new Map(), // seq -> <li>, for the rows in the DOM
  dirty: new Set(), // seqs whose exchange came, changed or went
  rebuild: false, // the order is to be made again (a filter changed, a reload)
  tabSeq: null, // the row that Tab reaches in the list
  tabChosen: false, // whether that row was moved to or clicked, rather than the first in sight
  rowHeight: 26,
  frame: 0,
  tasks: new Set(),
  filter: { endpoint: '', status: '', text: null },
};

function schedule(task) {
  view.tasks.add(task);
  if (!view.frame) view.frame = requestAnimationFrame(drawFrame);
}

// Everything that changed since the last frame is drawn once, however many events came.
function drawFrame() {
  view.frame = 0;
  const tasks = [...view.tasks];
  view.tasks.clear();
  for (const task of tasks) task();
}

function markRow(seq) {
  if (view.rebuild) return;
  view.dirty.add(seq);
  // A long burst while the page is hidden: making the order again later is cheaper.
  if (view.dirty.size > 2 * maxExchanges) scheduleRebuild();
  else scheduleRows();
}

function scheduleRebuild() {
  view.rebuild = true;
  view.dirty.clear();
  scheduleRows();
}

// What a flood of events changes is drawn at most every `interval` ms: a frame per event
// would go to moving rows and cards that nobody can read yet.
function throttled(draw, interval) {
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

const scheduleRows = throttled(() => drawRows(), 100);
const scheduleChallenges = throttled(() => drawChallenges(), 250);
const scheduleWindow = () => schedule(drawWindow);
const scheduleDetail = () => schedule(drawDetail);
const schedulePairings = () => schedule(drawPairings);
const scheduleFaults = () => schedule(drawFaults);

function passes(x) {
  const f = view.filter;
  if (f.endpoint) {
    const known = knownEndpoints.includes(x.path);
    if (f.endpoint === 'other' ? known : x.path !== f.endpoint) return false;
  }
  if (f.status && statusClass(x) !== f.status) return false;
  if (f.text) {
    const hay = [x.target, x.path, x.request_body?.text, x.reply_body?.text];
    if (!hay.some((h) => typeof h === 'string' && f.text.test(h))) return false;
  }
  return true;
}

function fillRow(li, x) {
  const button = li.firstElementChild;
  const [time, method, path, status, took] = button.children;
  setText(time, clock(x.received));
  time.title = x.received ?? '';
  setText(method, x.method || '(none)');
  setText(path, x.target ?? '');
  path.title = x.target ?? '';
  const fault = x.fault ? ` · fault: ${faultText(x.fault)}` : '';
  setText(status, statusText(x) + fault);
  status.className = `status s${statusClass(x)}`;
  status.title = x.state === 'refused' && x.reason ? `refused: ${x.reason}` : '';
  setText(took, duration(x.duration_us));
  // What a screen reader says of the row, and what it is found by.
  const label = `${x.method || '(none)'} ${x.target ?? ''}, ${status.textContent}, ${time.textContent}`;
  if (button.getAttribute('aria-label') !== label) button.setAttribute('aria-label', label);
  button.classList.toggle('open', x.seq === view.openSeq);
  if (x.seq === view.openSeq) button.setAttribute('aria-current', 'true');
  else button.removeAttribute('aria-current');
  li.classList.toggle('ticking', x.state === 'waiting' && !!x.wait_until);
}

function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

function redrawRow(seq) {
  const li = view.drawn.get(seq);
  const x = model.exchanges.get(seq);
  if (li && x) fillRow(li, x);
}

// Where `seq` is or would go in the order (newest first).
function placeOf(seq) {
  let low = 0;
  let high = view.order.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (view.order[mid] > seq) low = mid + 1;
    else high = mid;
  }
  return low;
}

function dropRow(seq) {
  const li = view.drawn.get(seq);
  if (li) {
    li.remove();
    view.drawn.delete(seq);
  }
}

// Brings the order up to the model, keeping in sight what was in sight: rows that come
// or go above the first row shown move the scroll position with them, unless the list
// is at its top, where the newest rows are to be seen as they arrive.
function drawRows() {
  const scroller = $('rows-scroll');
  const top = Math.floor(scroller.scrollTop / view.rowHeight);
  let shift = 0;
  if (view.rebuild) {
    view.rebuild = false;
    view.dirty.clear();
    view.order = [...model.exchanges.values()].filter(passes).map((x) => x.seq).sort((a, b) => b - a);
    for (const seq of [...view.drawn.keys()]) dropRow(seq);
  } else {
    for (const seq of [...view.dirty].sort((a, b) => a - b)) {
      const x = model.exchanges.get(seq);
      const at = placeOf(seq);
      const present = view.order[at] === seq;
      const wanted = x !== undefined && passes(x);
      if (wanted && !present) {
        view.order.splice(at, 0, seq);
        if (at < top) shift++;
      } else if (!wanted && present) {
        view.order.splice(at, 1);
        if (at < top) shift--;
        dropRow(seq);
      } else if (wanted) {
        redrawRow(seq);
      }
    }
    view.dirty.clear();
  }
  $('rows').style.height = `${view.order.length * view.rowHeight}px`;
  if (shift && scroller.scrollTop > 0) scroller.scrollTop += shift * view.rowHeight;
  drawWindow();
  if (view.openSeq !== null && !model.exchanges.has(view.openSeq)) closeDetail();
  const shown = view.order.length;
  const held = model.exchanges.size;
  $('journal-count').textContent = shown === held ? `(${held})` : `(${shown} of ${held})`;
  const empty = $('rows-empty');
  empty.hidden = shown > 0;
  setText(empty, held > 0 ? 'No exchange passes the filters.' : 'No exchange yet: requests to the main port show up here as they arrive.');
}

// Draws the rows in sight, reusing those already drawn.
function drawWindow() {
  const scroller = $('rows-scroll');
  const list = $('rows');
  const h = view.rowHeight;
  const from = Math.max(0, Math.floor(scroller.scrollTop / h) - overscan);
  const to = Math.min(view.order.length, Math.ceil((scroller.scrollTop + scroller.clientHeight) / h) + overscan);
  const keep = new Set(view.order.slice(from, to));
  for (const [seq, li] of view.drawn) {
    // The row that has the focus stays, wherever it is, so that the focus is not lost.
    if (!keep.has(seq) && !li.contains(document.activeElement)) dropRow(seq);
  }
  // Tab reaches a row in sight: the one last moved to while it stays there, else the first.
  const first = Math.ceil(scroller.scrollTop / h);
  const last = Math.floor((scroller.scrollTop + scroller.clientHeight) / h) - 1;
  const tabAt = placeOf(view.tabSeq ?? -1);
  const inSight = view.order[tabAt] === view.tabSeq && tabAt >= first && tabAt <= last;
  const holdsFocus = view.drawn.get(view.tabSeq)?.contains(document.activeElement);
  if (!holdsFocus && !(view.tabChosen && inSight)) {
    view.tabSeq = view.order[Math.min(first, view.order.length - 1)] ?? null;
    view.tabChosen = false;
  }
  for (let i = from; i < to; i++) {
    const seq = view.order[i];
    let li = view.drawn.get(seq);
    if (!li) {
      li = $('row-template').content.firstElementChild.cloneNode(true);
      li.dataset.seq = String(seq);
      fillRow(li, model.exchanges.get(seq));
      view.drawn.set(seq, li);
    }
    placeRowAt(li, i);
  }
  // The DOM holds the rows in the order they are seen, for screen readers and Tab.
  let at = list.firstElementChild;
  for (const [seq, li] of [...view.drawn].sort((a, b) => b[0] - a[0])) {
    const tab = seq === view.tabSeq ? 0 : -1;
    if (li.firstElementChild.tabIndex !== tab) li.firstElementChild.tabIndex = tab;
    if (!keep.has(seq)) placeRowAt(li, placeOf(seq));
    if (li === at) at = at.nextElementSibling;
    else list.insertBefore(li, at);
  }
}

function placeRowAt(li, index) {
  if (li.dataset.index === String(index)) return;
  li.dataset.index = String(index);
  li.style.transform = `translateY(${index * view.rowHeight}px)`;
  li.setAttribute('aria-posinset', String(index + 1));
  li.setAttribute('aria-setsize', String(view.order.length));
}

// The list is one stop for Tab; the arrow keys, Page Up and Down, Home and End move in it.
function onListKey(event) {
  const button = event.target.closest('button.row');
  if (!button) return;
  const at = placeOf(Number(button.parentElement.dataset.seq));
  const page = Math.max(1, Math.floor($('rows-scroll').clientHeight / view.rowHeight) - 1);
  const moves = { ArrowDown: at + 1, ArrowUp: at - 1, PageDown: at + page, PageUp: at - page, Home: 0, End: view.order.length - 1 };
  if (!(event.key in moves)) return;
  event.preventDefault();
  const target = Math.max(0, Math.min(view.order.length - 1, moves[event.key]));
  focusRowAt(target);
}

function focusRowAt(index) {
  const seq = view.order[index];
  if (seq === undefined) return;
  const scroller = $('rows-scroll');
  const h = view.rowHeight;
  if (index * h < scroller.scrollTop) scroller.scrollTop = index * h;
  else if ((index + 1) * h > scroller.scrollTop + scroller.clientHeight) scroller.scrollTop = (index + 1) * h - scroller.clientHeight;
  view.tabSeq = seq;
  view.tabChosen = true;
  drawWindow();
  view.drawn.get(seq)?.firstElementChild.focus();
}

// Once a second: what is left of every wait on the page.
function tick() {
  for (const [seq, li] of view.drawn) if (li.classList.contains('ticking')) redrawRow(seq);
  for (const li of $('captchas').children) {
    const c = model.challenges.get(li.dataset.id);
    if (c) setText(li.querySelector('.left'), challengeLeft(c));
  }
  for (const li of $('pairings').children) {
    const p = model.pairings.get(li.dataset.qr);
    if (p) setText(li.querySelector('.left'), pairingLeft(p));
  }
  const open = model.exchanges.get(view.openSeq);
  if (open?.state === 'waiting') {
    const status = $('detail').querySelector('.detail-head .status');
    if (status) setText(status, statusText(open));
  }
}

// ---- rendering: one exchange --------------------------------------------------------

function openExchange(seq) {
  const previous = view.openSeq;
  view.openSeq = seq;
  redrawRow(previous);
  redrawRow(seq);
  drawDetail();
  if (window.matchMedia('(max-width: 1000px)').matches) $('detail').scrollIntoView({ block: 'start' });
}

function closeDetail() {
  const seq = view.openSeq;
  view.openSeq = null;
  const detail = $('detail');
  const hadFocus = detail.contains(document.activeElement);
  detail.hidden = true;
  detail.replaceChildren();
  delete detail.dataset.seq;
  document.body.classList.remove('with-detail');
  redrawRow(seq);
  if (hadFocus) view.drawn.get(seq)?.firstElementChild.focus();
}

function fillHeaders(tbody, headers) {
  const rows = [];
  for (const pair of Array.isArray(headers) ? headers : []) {
    const tr = document.createElement('tr');
    const name = document.createElement('th');
    const value = document.createElement('td');
    name.textContent = String(pair?.[0] ?? '');
    value.textContent = String(pair?.[1] ?? '');
    tr.append(name, value);
    rows.push(tr);
  }
  tbody.replaceChildren(...rows);
}

function fillBody(section, body) {
  const note = section.querySelector('.body-note');
  const pre = section.querySelector('pre.body');
  if (!body || !body.length) {
    note.textContent = '(empty)';
    pre.hidden = true;
    return;
  }
  const kept = body.truncated ? `, cut: the first ${bytes(keptBytes(body))} kept` : '';
  if (typeof body.text === 'string') {
    note.textContent = `${bytes(body.length)}${kept}`;
    pre.textContent = body.truncated ? body.text : prettyBody(body.text);
    pre.classList.remove('hex');
  } else if (typeof body.base64 === 'string') {
    const dumped = Math.min(keptBytes(body), maxHexBytes);
    note.textContent = `${bytes(body.length)}, not UTF-8${kept}; ${dumped < body.length ? `the first ${dumped} bytes` : 'all of it'} in hex below`;
    pre.textContent = hexDump(body.base64);
    pre.classList.add('hex');
  }
  pre.hidden = false;
}

function addFact(dl, name, value) {
  if (value === '' || value === null || value === undefined) return;
  const dt = document.createElement('dt');
  const dd = document.createElement('dd');
  dt.textContent = name;
  dd.textContent = String(value);
  dl.append(dt, dd);
}

function drawDetail() {
  const x = model.exchanges.get(view.openSeq);
  const detail = $('detail');
  if (!x) {
    if (!detail.hidden) closeDetail();
    return;
  }
  const reopened = detail.dataset.seq === String(x.seq);
  detail.dataset.seq = String(x.seq);
  // Drawn again whole when it changes: where the reader was stays where it was.
  const hadFocus = detail.contains(document.activeElement);
  const scroll = [detail.scrollTop, ...[...detail.querySelectorAll('pre.body')].map((pre) => pre.scrollTop)];
  const content = $('detail-template').content.cloneNode(true);
  content.querySelector('.method').textContent = x.method || '(none)';
  content.querySelector('.target').textContent = x.target ?? '';
  const status = content.querySelector('.detail-head .status');
  status.textContent = statusText(x);
  status.className = `status s${statusClass(x)}`;
  content.querySelector('.close').addEventListener('click', closeDetail);

  const facts = content.querySelector('.facts');
  addFact(facts, 'Received', x.received);
  addFact(facts, 'Duration', duration(x.duration_us));
  addFact(facts, 'Peer', x.peer);
  addFact(facts, 'Connection', x.connection);
  addFact(facts, 'Version', x.version);
  addFact(facts, 'State', x.state === 'refused' && x.reason ? `refused: ${x.reason}` : x.state);
  if (x.state === 'waiting' && x.wait_until) addFact(facts, 'Waits until', x.wait_until);
  if (x.client_connected === false) addFact(facts, 'Client', 'gone');
  if (x.fault) addFact(facts, 'Fault applied', `${faultText(x.fault)} (rule ${x.fault.id})`);
  addFact(facts, 'Journal number', x.seq);

  const request = content.querySelector('section.request');
  const reply = content.querySelector('section.reply');
  fillHeaders(request.querySelector('tbody'), x.request_headers);
  fillHeaders(reply.querySelector('tbody'), x.reply_headers);
  fillBody(request, x.request_body);
  fillBody(reply, x.reply_body);
  fillChallengeView(reply.querySelector('.captcha-view'), challengeReply(x));

  detail.replaceChildren(content);
  detail.hidden = false;
  document.body.classList.add('with-detail');
  if (reopened) {
    detail.scrollTop = scroll[0];
    detail.querySelectorAll('pre.body').forEach((pre, k) => (pre.scrollTop = scroll[k + 1] ?? 0));
  }
  if (hadFocus) detail.querySelector('.close').focus();
}

function fillChallengeView(box, reply) {
  if (!reply) return;
  box.hidden = false;
  box.querySelector('img').src = `data:image/png;base64,${reply.captcha_image}`;
  const known = model.remembered.get(reply.captcha_id);
  const live = model.challenges.has(reply.captcha_id);
  box.querySelector('.digits').textContent = known?.digits ?? '??????';
  box.querySelector('.captcha-note').textContent = known?.digits
    ? `${live ? 'live' : known.gone ?? 'no longer live'} · id ${reply.captcha_id}`
    : `digits unknown: the challenge went before this page saw it · id ${reply.captcha_id}`;
}

// ---- rendering: the state panels ----------------------------------------------------

// Brings a keyed list to `items`, in their order, reusing the elements it has.
function reconcile(list, items, keyOf, create, update) {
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

function challengeLeft(c) {
  const left = secondsLeft(c.expires);
  if (left === null) return '';
  return left > 0 ? `${minutesAndSeconds(left)} left` : 'past its 10 minutes: the next purge removes it';
}

function drawChallenges() {
  const all = [...model.challenges.values()];
  const shown = all.slice(-maxChallengeCards).reverse();
  let missingPicture = false;
  reconcile(
    $('captchas'),
    shown,
    (c) => c.id,
    () => $('captcha-template').content.firstElementChild.cloneNode(true),
    (li, c) => {
      li.dataset.id = c.id;
      const img = li.querySelector('img');
      const image = c.image ?? model.remembered.get(c.id)?.image;
      if (image && !img.src) img.src = `data:image/png;base64,${image}`;
      img.alt = image ? `CAPTCHA picture of ${c.id}` : '';
      img.hidden = !image;
      missingPicture ||= !image;
      setText(li.querySelector('.digits'), c.digits ?? '');
      setText(li.querySelector('.key'), `for ${c.ledger_key ?? '?'} · issued ${clock(c.issued)}`);
      li.querySelector('.key').title = `id ${c.id}`;
      setText(li.querySelector('.left'), challengeLeft(c));
    },
  );
  $('captchas-count').textContent = all.length ? `(${all.length})` : '';
  $('captchas-empty').hidden = all.length > 0;
  const more = $('captchas-more');
  more.hidden = all.length <= maxChallengeCards;
  more.textContent = `and ${all.length - maxChallengeCards} older, not shown`;
  if (missingPicture) readPicturesSoon();
}

// A challenge told of by the stream comes without its picture, which the reply that
// hands it out brings a moment later. Only a card still without one after a while makes
// the page read the whole list (pictures included), and not more often than that.
const pictureWait = 2000;
let pictureRead = 0;
function readPicturesSoon() {
  if (pictureRead) return;
  pictureRead = setTimeout(() => {
    pictureRead = 0;
    const shown = [...model.challenges.values()].slice(-maxChallengeCards);
    if (shown.some((c) => !c.image && !model.remembered.get(c.id)?.image)) quietly(loadChallenges());
  }, pictureWait);
}

function pairingLeft(p) {
  const left = secondsLeft(p.expires);
  if (left === null) return '';
  return left > 0 ? `${left} s left` : 'its time is up: answered 408 shortly';
}

const scanDefaults = {
  config: 'vpn://local-gateway-mock-config',
  service_info: '{\n  "service_name": "Mock service",\n  "service_type": "velmora-free"\n}',
  supported_protocols: 'zrp',
};

function newPairingCard() {
  const li = $('pairing-template').content.firstElementChild.cloneNode(true);
  const form = li.querySelector('form');
  const scan = li.querySelector('button.scan');
  form.elements.config.value = scanDefaults.config;
  form.elements.service_info.value = scanDefaults.service_info;
  form.elements.supported_protocols.value = scanDefaults.supported_protocols;
  scan.addEventListener('click', () => {
    const opening = form.hidden;
    form.hidden = !opening;
    scan.setAttribute('aria-expanded', String(opening));
    if (opening) form.elements.config.focus();
  });
  li.querySelector('button.expire').addEventListener('click', (event) =>
    act(event.currentTarget, li, () => api('POST', `/api/pairings/${encodeURIComponent(li.dataset.qr)}/expire`)),
  );
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const error = li.querySelector('.form-error');
    let info;
    try {
      info = JSON.parse(form.elements.service_info.value);
    } catch {
      info = undefined;
    }
    if (info === null || typeof info !== 'object' || Array.isArray(info)) {
      error.textContent = 'Service info must be a JSON object, e.g. {}.';
      form.elements.service_info.focus();
      return;
    }
    const protocols = form.elements.supported_protocols.value
      .split(',')
      .map((s) => s.trim())
      .filter((s) => s !== '');
    const body = { config: form.elements.config.value, service_info: info, supported_protocols: protocols };
    act(event.submitter, li, () => api('POST', `/api/pairings/${encodeURIComponent(li.dataset.qr)}/scan`, body));
  });
  return li;
}

// Runs one request of a control: the control waits meanwhile, a refusal is shown beside it.
async function act(control, box, run) {
  const error = box.querySelector('.form-error');
  if (error) error.textContent = '';
  if (control) control.disabled = true;
  try {
    await run();
    return true;
  } catch (e) {
    if (error) error.textContent = e instanceof apiError ? `Refused: ${e.message}` : String(e);
    return false;
  } finally {
    if (control) control.disabled = false;
  }
}

function drawPairings() {
  const all = [...model.pairings.values()];
  reconcile(
    $('pairings'),
    all,
    (p) => p.qr_uuid,
    newPairingCard,
    (li, p) => {
      li.dataset.qr = p.qr_uuid;
      li.setAttribute('aria-label', `Registration ${p.qr_uuid}`);
      setText(li.querySelector('.qr'), p.qr_uuid);
      const who = [p.installation_uuid, p.app_version, p.os_version].filter((s) => typeof s === 'string' && s).join(' · ');
      const gone = p.client_connected === false ? ' · client gone' : '';
      setText(li.querySelector('.about'), `${who} · registered ${clock(p.registered)}${gone}`);
      setText(li.querySelector('.left'), pairingLeft(p));
    },
  );
  $('pairings-count').textContent = all.length ? `(${all.length})` : '';
  $('pairings-empty').hidden = all.length > 0;
}

function ruleText(r) {
  const times = typeof r.times === 'number' ? `${r.times} more time${r.times === 1 ? '' : 's'}` : 'until removed';
  return `${r.method ?? 'any'} ${r.path}: ${faultText(r)}, ${times}; applied ${r.hits ?? 0}×`;
}

function drawFaults() {
  const rules = model.faults.filter((r) => r && r.id !== undefined);
  reconcile(
    $('faults'),
    rules,
    (r) => String(r.id),
    () => {
      const li = $('fault-template').content.firstElementChild.cloneNode(true);
      li.querySelector('button.remove').addEventListener('click', (event) =>
        act(event.currentTarget, li, async () => {
          await api('DELETE', `/api/faults/${encodeURIComponent(li.dataset.key)}`);
          await loadFaults();
        }),
      );
      return li;
    },
    (li, r) => {
      setText(li.querySelector('.rule'), ruleText(r));
      li.querySelector('button.remove').setAttribute('aria-description', ruleText(r));
    },
  );
  $('faults-count').textContent = rules.length ? `(${rules.length})` : '';
  $('faults-empty').hidden = rules.length > 0;
}

// ---- the controls -------------------------------------------------------------------

function setUpFaultForm() {
  const form = $('fault-form');
  const value = form.elements.value;
  const label = form.querySelector('.value-label');
  const defaults = { status: ['Status', '503', 400, 599], delay: ['Delay (ms)', '2000', 0, 600000] };
  const showAction = () => {
    const d = defaults[form.elements.action.value];
    value.disabled = !d;
    value.required = !!d;
    label.textContent = d ? d[0] : 'Value';
    if (d) {
      value.min = d[2];
      value.max = d[3];
      if (value.dataset.action !== form.elements.action.value) value.value = d[1];
    } else value.value = '';
    value.dataset.action = form.elements.action.value;
  };
  form.elements.action.addEventListener('change', showAction);
  showAction();
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const f = form.elements;
    const rule = { path: f.path.value.trim(), action: f.action.value };
    if (f.method.value) rule.method = f.method.value;
    if (rule.action === 'status') rule.status = Number(f.value.value);
    if (rule.action === 'delay') rule.ms = Number(f.value.value);
    if (f.times.value !== '') rule.times = Number(f.times.value);
    act(event.submitter, form, async () => {
      await api('POST', '/api/faults', rule);
      await loadFaults();
    });
  });
}

function setUpFilters() {
  const f = view.filter;
  $('filters').addEventListener('submit', (event) => event.preventDefault());
  $('filter-endpoint').addEventListener('change', (event) => {
    f.endpoint = event.target.value;
    scheduleRebuild();
  });
  $('filter-status').addEventListener('change', (event) => {
    f.status = event.target.value;
    scheduleRebuild();
  });
  let typing = 0;
  $('filter-text').addEventListener('input', (event) => {
    clearTimeout(typing);
    typing = setTimeout(() => {
      const text = event.target.value.trim();
      f.text = text ? new RegExp(text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'), 'i') : null;
      scheduleRebuild();
    }, 150);
  });
  $('clear-journal').addEventListener('click', (event) =>
    act(event.currentTarget, $('filters'), () => api('DELETE', '/api/exchanges')).then((done) => done && clearExchanges()),
  );
}

function setUpReset() {
  const dialog = $('reset-dialog');
  $('reset').addEventListener('click', () => dialog.showModal());
  $('reset-cancel').addEventListener('click', () => dialog.close());
  $('reset-confirm').addEventListener('click', async (event) => {
    const control = event.currentTarget;
    control.disabled = true;
    try {
      await api('POST', '/api/reset');
      clearExchanges();
      loadEverything(0);
    } catch (e) {
      setLink(false, `reset failed: ${e.message}`);
    } finally {
      control.disabled = false;
      dialog.close();
    }
  });
}

function setUpList() {
  const list = $('rows');
  list.addEventListener('click', (event) => {
    const button = event.target.closest('button.row');
    if (!button) return;
    const seq = Number(button.parentElement.dataset.seq);
    view.tabSeq = seq;
    view.tabChosen = true;
    drawWindow();
    if (seq === view.openSeq) closeDetail();
    else openExchange(seq);
  });
  list.addEventListener('keydown', onListKey);
  $('rows-scroll').addEventListener('scroll', scheduleWindow, { passive: true });
  const measure = () => {
    view.rowHeight = parseFloat(getComputedStyle(list).getPropertyValue('--row-height')) || view.rowHeight;
    scheduleRebuild();
  };
  window.addEventListener('resize', measure);
  measure();
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && view.openSeq !== null && !$('reset-dialog').open) closeDetail();
  });
}

setUpList();
setUpFilters();
setUpFaultForm();
setUpReset();
drawRows();
drawChallenges();
drawPairings();
drawFaults();
setInterval(tick, 1000);
connect();

// The exchange list: the journal newest first, filtered, drawn only where it is in sight,
// and moved in with the keyboard.

import { act, api } from '/api.mjs';
import { clearExchanges, exchangesChanged, journal, maxExchanges, statusClass, statusText } from '/exchanges.mjs';
import { duration } from '/format.mjs';
import { $, clock, faultText, schedule, setText, throttled } from '/shared.mjs';

const knownEndpoints = ['/v1/config', '/v1/services', '/api/v1/generate_qr', '/api/v1/scan_qr'];

// The list draws only the rows in sight (and a few around them): the page may hold a
// thousand exchanges, the DOM a few dozen rows, whatever the count.
const overscan = 10;

const view = {
  openSeq: null, // the exchange shown in full, if any
  order: [], // seqs of the exchanges that pass the filters, newest first
  drawn: new Map(), // seq -> <li>, for the rows in the DOM
  dirty: new Set(), // seqs whose exchange came, changed or went
  rebuild: false, // the order is to be made again (a filter changed, a reload)
  tabSeq: null, // the row that Tab reaches in the list
  tabChosen: false, // whether that row was moved to or clicked, rather than the first in sight
  rowHeight: 26,
  filter: { endpoint: '', status: '', text: null, typed: '' },
};

const scheduleRows = throttled(() => drawRows(), 100);
const scheduleWindow = () => schedule(drawWindow);

export function openSeq() {
  return view.openSeq;
}

// Marks the row of the exchange shown in full (null: none).
export function markOpen(seq) {
  const previous = view.openSeq;
  view.openSeq = seq;
  redrawRow(previous);
  redrawRow(seq);
}

export function focusRow(seq) {
  view.drawn.get(seq)?.firstElementChild.focus();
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
  const network = x.network ? ` · net: ${x.network.preset ?? 'custom'}${x.network.reset ? ', reset' : ''}` : '';
  setText(status, statusText(x) + fault + network);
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

function redrawRow(seq) {
  const li = view.drawn.get(seq);
  const x = journal.exchanges.get(seq);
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

// Brings the order up to the journal, keeping in sight what was in sight: rows that come
// or go above the first row shown move the scroll position with them, unless the list
// is at its top, where the newest rows are to be seen as they arrive.
export function drawRows() {
  const scroller = $('rows-scroll');
  const top = Math.floor(scroller.scrollTop / view.rowHeight);
  let shift = 0;
  if (view.rebuild) {
    view.rebuild = false;
    view.dirty.clear();
    view.order = [...journal.exchanges.values()].filter(passes).map((x) => x.seq).sort((a, b) => b - a);
    for (const seq of [...view.drawn.keys()]) dropRow(seq);
  } else {
    for (const seq of [...view.dirty].sort((a, b) => a - b)) {
      const x = journal.exchanges.get(seq);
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
  const shown = view.order.length;
  const held = journal.exchanges.size;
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
      fillRow(li, journal.exchanges.get(seq));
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

// Once a second: what is left of every wait in sight.
export function tickRows() {
  for (const [seq, li] of view.drawn) if (li.classList.contains('ticking')) redrawRow(seq);
}

// `choose(seq)` is called for a row clicked.
export function setUpList(choose) {
  exchangesChanged.listen((seq) => (seq === null ? scheduleRebuild() : markRow(seq)));
  const list = $('rows');
  list.addEventListener('click', (event) => {
    const button = event.target.closest('button.row');
    if (!button) return;
    const seq = Number(button.parentElement.dataset.seq);
    view.tabSeq = seq;
    view.tabChosen = true;
    drawWindow();
    choose(seq);
  });
  list.addEventListener('keydown', onListKey);
  $('rows-scroll').addEventListener('scroll', scheduleWindow, { passive: true });
  const measure = () => {
    view.rowHeight = parseFloat(getComputedStyle(list).getPropertyValue('--row-height')) || view.rowHeight;
    scheduleRebuild();
  };
  window.addEventListener('resize', measure);
  measure();
}

// The page's filters as the server's: the endpoint as `path` ("Other paths": any path
// but the known ones), the status class as `status` (or the state), the text as `text`.
export function filterQuery() {
  const f = view.filter;
  const q = [];
  if (f.endpoint) q.push(['path', f.endpoint === 'other' ? `!${knownEndpoints.join('|')}` : f.endpoint]);
  if (f.status === 'waiting') q.push(['state', 'waiting']);
  else if (f.status === 'none') q.push(['status', 'none'], ['state', '!waiting']);
  else if (f.status) q.push(['status', `${f.status}xx`]);
  if (f.typed) q.push(['text', f.typed]);
  // Percent-encoded, spaces too: the inspector reads "+" as itself.
  return q.length ? `?${q.map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join('&')}` : '';
}

export function setUpFilters() {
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
      f.typed = text;
      f.text = text ? new RegExp(text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'), 'i') : null;
      scheduleRebuild();
    }, 150);
  });
  $('download-har').addEventListener('click', () => {
    const link = document.createElement('a');
    link.href = `/api/exchanges.har${filterQuery()}`;
    link.download = 'local_gateway.har';
    link.click();
  });
  $('clear-journal').addEventListener('click', (event) =>
    act(event.currentTarget, $('filters'), () => api('DELETE', '/api/exchanges')).then((done) => done && clearExchanges()),
  );
}

// The exchanges the page holds of the journal, and how an exchange's state is written.

import { api, newRead } from '/api.mjs';
import { noteChallengeOf } from '/challenges.mjs';
import { secondsLeft, signal } from '/shared.mjs';

// The page holds at most as many exchanges as the journal keeps by default, and at most
// as many characters of their bodies as the journal keeps bytes: past either, the oldest go.
export const maxExchanges = 1000;
const maxBodyChars = 64 << 20;

export const journal = {
  // Bumped when the journal is emptied or the stream starts again: a journal read that
  // was asked before then is dropped.
  generation: 0,
  exchanges: new Map(), // seq -> exchange, in the journal's order
  bodyChars: 0,
};

// Told the seq of an exchange that came, changed or went; null when all of them may have
// (the journal emptied, or read again).
export const exchangesChanged = signal();

function bodyLength(b) {
  if (!b) return 0;
  return (b.text ?? b.base64 ?? '').length;
}

function exchangeChars(x) {
  return bodyLength(x.request_body) + bodyLength(x.reply_body);
}

function store(x) {
  const old = journal.exchanges.get(x.seq);
  if (old) journal.bodyChars -= exchangeChars(old);
  journal.exchanges.set(x.seq, x);
  journal.bodyChars += exchangeChars(x);
  noteChallengeOf(x);
}

// The oldest go first: the map is in the journal's order.
function keepWithinBounds() {
  while (journal.exchanges.size > maxExchanges || (journal.bodyChars > maxBodyChars && journal.exchanges.size > 1)) {
    const [oldest, gone] = journal.exchanges.entries().next().value;
    journal.exchanges.delete(oldest);
    journal.bodyChars -= exchangeChars(gone);
    exchangesChanged.tell(oldest);
  }
}

export function putExchange(x) {
  if (typeof x?.seq !== 'number') return;
  store(x);
  keepWithinBounds();
  exchangesChanged.tell(x.seq);
}

export function clearExchanges() {
  journal.generation++;
  journal.exchanges.clear();
  journal.bodyChars = 0;
  exchangesChanged.tell(null);
}

// The journal is read in pages, oldest first, so that no reply has to hold all of it.
// A page may come back shorter than asked when the inspector cuts a long listing short:
// the pages go on after the last seq they brought until they reach the newest exchange
// the stream named when it started (those after it come by the stream) or an empty page.
const pageSize = 200;

export async function loadExchanges(newestSeq) {
  const generation = journal.generation;
  const newest = newRead('exchanges');
  let after = Math.max(0, newestSeq - maxExchanges);
  for (;;) {
    const page = await api('GET', `/api/exchanges?after=${after}&limit=${pageSize}`);
    if (!Array.isArray(page) || !newest() || generation !== journal.generation) return;
    mergePage(page);
    const last = page.at(-1)?.seq;
    if (typeof last !== 'number' || last <= after || last >= newestSeq) return;
    after = last;
  }
}

// An exchange from a journal read stands in for what the stream said only when it is
// further on: an answer beats a wait. The stream's exchanges are newer than the page's,
// so the map is put back in the journal's order before the oldest go.
function mergePage(page) {
  for (const x of page) {
    if (typeof x?.seq !== 'number') continue;
    const known = journal.exchanges.get(x.seq);
    if (!known || (known.state === 'waiting' && x.state !== 'waiting')) store(x);
  }
  journal.exchanges = new Map([...journal.exchanges.entries()].sort((a, b) => a[0] - b[0]));
  keepWithinBounds();
  exchangesChanged.tell(null);
}

// ---- how an exchange's state is written -----------------------------------------------

export function statusClass(x) {
  if (x.state === 'waiting') return 'waiting';
  if (typeof x.status !== 'number') return 'none';
  return String(Math.floor(x.status / 100));
}

export function statusText(x) {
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

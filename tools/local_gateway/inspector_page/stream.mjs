// The event stream: what the inspector tells as it happens, and everything read again
// whenever the stream starts (again).

import { quietly } from '/api.mjs';
import { dropChallenge, forgetChallenges, loadChallenges, putChallenge, shiftChallenges } from '/challenges.mjs';
import { clockAdvanced, loadClock } from '/clock.mjs';
import { clearExchanges, loadExchanges, putExchange } from '/exchanges.mjs';
import { faultHit, loadFaults } from '/faults.mjs';
import { loadNetwork, networkChanged } from '/network.mjs';
import { dropPairing, forgetPairings, loadPairings, putPairing, shiftPairings } from '/pairings.mjs';
import { $ } from '/shared.mjs';

// Reconnection is the page's own rather than the browser's (which waits 3 s, and gives up
// on a refused answer): soon after a restart, then less often while the server stays away.
const firstRetry = 500;
const lastRetry = 5000;
const stream = { source: null, retry: 0, delay: firstRetry };

export function setLink(up, text) {
  const link = $('link');
  link.textContent = text;
  link.classList.toggle('up', up);
  link.classList.toggle('down', !up);
}

export function loadEverything(newestSeq) {
  quietly(loadExchanges(newestSeq));
  quietly(loadChallenges());
  quietly(loadPairings());
  quietly(loadFaults());
  quietly(loadNetwork());
  quietly(loadClock());
}

function parse(event) {
  try {
    return JSON.parse(event.data);
  } catch {
    return null;
  }
}

export function connect() {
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
    forgetChallenges();
    forgetPairings();
    loadEverything(typeof data.seq === 'number' ? data.seq : 0);
  });
  on('exchange', putExchange);
  on('captcha', (c) => {
    if (c.event === 'issued') putChallenge({ ...c, fromStream: true });
    else if (c.event === 'used' || c.event === 'purged') dropChallenge(c.id, c.event === 'used' ? 'used' : 'purged');
  });
  on('pairing', (p) => {
    if (p.event === 'registered') putPairing({ ...p, fromStream: true });
    else if (p.event === 'completed' || p.event === 'expired') dropPairing(p.qr_uuid, p.replaced === true);
    // A newer registration took the id: which one waits under it is read again.
    else if (p.event === 'replaced') quietly(loadPairings());
  });
  on('journal', (j) => {
    if (j.event === 'cleared') clearExchanges();
    // A reset of one installation or QR id took some away: the journal is read again.
    else if (j.event === 'removed') {
      clearExchanges();
      quietly(loadExchanges(typeof j.seq === 'number' ? j.seq : 0));
    }
  });
  // A hit carries the rule's count; any other change is read whole.
  on('faults', (f) => quietly(f.event === 'hit' ? faultHit(f) : loadFaults()));
  on('network', networkChanged);
  // The deadlines shown come that much closer; what the move ended is told after it.
  on('clock', (c) => {
    if (c.event !== 'advanced' || typeof c.seconds !== 'number') return;
    clockAdvanced(c);
    shiftChallenges(c.seconds);
    shiftPairings(c.seconds);
  });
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

// The registrations waiting to be scanned: their cards, Scan and Expire now; and those
// a later registration under their QR id replaced, which wait on until their 408.

import { act, api, latestRead } from '/api.mjs';
import { earlier } from '/challenges.mjs';
import { $, clock, fillLine, reconcile, schedule, secondsLeft, setText } from '/shared.mjs';

const state = {
  waiting: new Map(), // qr_uuid -> registration
  replaced: [], // registrations replaced under their QR id, soonest to end first
  // Ids that an event removed while the list was being read: the read is older.
  gone: new Set(),
  goneReplaced: new Map(), // qr_uuid -> how many replaced ones ended meanwhile
};

const schedulePairings = () => schedule(drawPairings);

export function putPairing(p) {
  if (typeof p?.qr_uuid !== 'string') return;
  state.gone.delete(p.qr_uuid);
  state.waiting.set(p.qr_uuid, p);
  schedulePairings();
}

// A registration ended: the one waiting under the id, or (`replaced`) the oldest of
// those it had replaced.
export function dropPairing(qr, replaced = false) {
  if (!replaced) {
    state.gone.add(qr);
    if (state.waiting.delete(qr)) schedulePairings();
    return;
  }
  state.goneReplaced.set(qr, (state.goneReplaced.get(qr) ?? 0) + 1);
  const at = state.replaced.findIndex((p) => p.qr_uuid === qr);
  if (at >= 0) {
    state.replaced.splice(at, 1);
    schedulePairings();
  }
}

// Before the list is read again from the start.
export function forgetPairings() {
  state.waiting.clear();
  state.replaced = [];
}

// The gateway's clock moved ahead: every wait ends that much sooner.
export function shiftPairings(seconds) {
  for (const p of [...state.waiting.values(), ...state.replaced]) p.expires = earlier(p.expires, seconds);
  schedulePairings();
}

export async function loadPairings() {
  state.gone.clear();
  state.goneReplaced.clear();
  const list = await latestRead('pairings', '/api/pairings');
  if (!Array.isArray(list)) return;
  const fresh = new Map();
  const replaced = [];
  const skip = new Map(state.goneReplaced);
  for (const p of list) {
    if (typeof p?.qr_uuid !== 'string') continue;
    if (p.replaced !== true) {
      if (!state.gone.has(p.qr_uuid)) fresh.set(p.qr_uuid, p);
    } else if ((skip.get(p.qr_uuid) ?? 0) > 0) {
      skip.set(p.qr_uuid, skip.get(p.qr_uuid) - 1);
    } else {
      replaced.push(p);
    }
  }
  for (const [qr, p] of state.waiting) if (!fresh.has(qr) && p.fromStream && !state.gone.has(qr)) fresh.set(qr, p);
  state.waiting = fresh;
  state.replaced = replaced;
  schedulePairings();
}

function pairingLeft(p) {
  const left = secondsLeft(p.expires);
  if (left === null) return '';
  if (p.replaced === true) {
    return left > 0 ? `replaced: a scan reaches the newer one; answered 408 in ${left} s` : 'replaced; its time is up: answered 408 shortly';
  }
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
      fillLine(error, ['Service info must be a JSON object, e.g. {}.']);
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

// The registration each card shows.
const shown = new WeakMap();

// The key of a card: a replaced registration's own, beside the one that replaced it.
function keysOf(all) {
  const seen = new Map();
  return all.map((p) => {
    if (p.replaced !== true) return p.qr_uuid;
    const n = (seen.get(p.qr_uuid) ?? 0) + 1;
    seen.set(p.qr_uuid, n);
    return `replaced ${n}\u0000${p.qr_uuid}`;
  });
}

export function drawPairings() {
  const all = [...state.replaced, ...state.waiting.values()].sort((a, b) => Date.parse(a.expires) - Date.parse(b.expires));
  const keys = new Map(keysOf(all).map((key, i) => [all[i], key]));
  reconcile(
    $('pairings'),
    all,
    (p) => keys.get(p),
    newPairingCard,
    (li, p) => {
      li.dataset.qr = p.qr_uuid;
      shown.set(li, p);
      const replaced = p.replaced === true;
      li.classList.toggle('replaced', replaced);
      li.setAttribute('aria-label', `${replaced ? 'Replaced registration' : 'Registration'} ${p.qr_uuid}`);
      // No scan reaches a replaced one; Expire now ends it with the one that replaced it.
      li.querySelector('button.scan').hidden = replaced;
      if (replaced) li.querySelector('form').hidden = true;
      fillLine(li.querySelector('.qr'), [{ value: p.qr_uuid, className: 'id' }]);
      const who = [p.installation_uuid, p.app_version, p.os_version].filter((s) => typeof s === 'string' && s);
      const gone = p.client_connected === false ? ' · client gone' : '';
      fillLine(li.querySelector('.about'), [
        ...who.flatMap((value) => [{ value, className: 'id' }, ' · ']),
        `registered ${clock(p.registered)}${gone}`,
      ]);
      setText(li.querySelector('.left'), pairingLeft(p));
    },
  );
  $('pairings-count').textContent = all.length ? `(${all.length})` : '';
  $('pairings-empty').hidden = all.length > 0;
}

// Once a second: what is left of every wait shown.
export function tickPairings() {
  for (const li of $('pairings').children) {
    const p = shown.get(li);
    if (p) setText(li.querySelector('.left'), pairingLeft(p));
  }
}

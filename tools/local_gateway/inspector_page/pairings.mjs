// The registrations waiting to be scanned: their cards, Scan and Expire now.

import { act, api, latestRead } from '/api.mjs';
import { $, clock, fillLine, reconcile, schedule, secondsLeft, setText } from '/shared.mjs';

const state = {
  waiting: new Map(), // qr_uuid -> registration
  // Ids that an event removed while the list was being read: the read is older.
  gone: new Set(),
};

const schedulePairings = () => schedule(drawPairings);

export function putPairing(p) {
  if (typeof p?.qr_uuid !== 'string') return;
  state.gone.delete(p.qr_uuid);
  state.waiting.set(p.qr_uuid, p);
  schedulePairings();
}

export function dropPairing(qr) {
  state.gone.add(qr);
  if (state.waiting.delete(qr)) schedulePairings();
}

// Before the list is read again from the start.
export function forgetPairings() {
  state.waiting.clear();
}

export async function loadPairings() {
  state.gone.clear();
  const list = await latestRead('pairings', '/api/pairings');
  if (!Array.isArray(list)) return;
  const fresh = new Map();
  for (const p of list) if (typeof p?.qr_uuid === 'string' && !state.gone.has(p.qr_uuid)) fresh.set(p.qr_uuid, p);
  for (const [qr, p] of state.waiting) if (!fresh.has(qr) && p.fromStream && !state.gone.has(qr)) fresh.set(qr, p);
  state.waiting = fresh;
  schedulePairings();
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

export function drawPairings() {
  const all = [...state.waiting.values()];
  reconcile(
    $('pairings'),
    all,
    (p) => p.qr_uuid,
    newPairingCard,
    (li, p) => {
      li.dataset.qr = p.qr_uuid;
      li.setAttribute('aria-label', `Registration ${p.qr_uuid}`);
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
    const p = state.waiting.get(li.dataset.qr);
    if (p) setText(li.querySelector('.left'), pairingLeft(p));
  }
}

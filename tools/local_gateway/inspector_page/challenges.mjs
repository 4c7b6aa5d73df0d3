// The live CAPTCHA challenges: their cards with Expire, and the digits and pictures
// remembered for exchanges opened after their challenge went.

import { act, api, latestRead, quietly } from '/api.mjs';
import { $, clock, fillLine, minutesAndSeconds, reconcile, secondsLeft, setText, signal, throttled } from '/shared.mjs';

// Challenges shown as cards (the newest); the rest are counted.
const maxChallengeCards = 12;
// Digits and pictures remembered for exchanges opened later, after their challenge went.
const maxRememberedChallenges = 2000;

const state = {
  live: new Map(), // id -> challenge, in issue order
  remembered: new Map(), // id -> {digits, image, gone}, also after the challenge went
  // Ids that an event removed while the list was being read: the read is older.
  gone: new Set(),
};

// Told the id of a challenge that was used or purged.
export const challengeGone = signal();

const scheduleChallenges = throttled(() => drawChallenges(), 250);

export function isLive(id) {
  return state.live.has(id);
}

export function rememberedChallenge(id) {
  return state.remembered.get(id);
}

function remember(id, digits, image) {
  if (typeof id !== 'string') return;
  const known = state.remembered.get(id) ?? {};
  state.remembered.delete(id);
  state.remembered.set(id, { digits: digits ?? known.digits, image: image ?? known.image });
  if (state.remembered.size > maxRememberedChallenges) state.remembered.delete(state.remembered.keys().next().value);
}

// The parsed reply body of a config exchange that hands out a challenge, or null.
export function challengeReply(x) {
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

// A reply that hands out a challenge carries its picture: keep it for the card.
export function noteChallengeOf(x) {
  const reply = challengeReply(x);
  if (reply) {
    remember(reply.captcha_id, undefined, reply.captcha_image);
    const live = state.live.get(reply.captcha_id);
    if (live && !live.image) {
      live.image = reply.captcha_image;
      scheduleChallenges();
    }
  }
}

export function putChallenge(c) {
  if (typeof c?.id !== 'string') return;
  const known = state.live.get(c.id);
  const image = c.image ?? known?.image ?? state.remembered.get(c.id)?.image;
  state.live.set(c.id, { ...c, image });
  remember(c.id, c.digits, c.image);
  scheduleChallenges();
}

export function dropChallenge(id, cause) {
  state.gone.add(id);
  if (state.live.delete(id)) scheduleChallenges();
  const known = state.remembered.get(id);
  if (known) known.gone = cause;
  challengeGone.tell(id);
}

// Before the list is read again from the start (the remembered ones stay).
export function forgetChallenges() {
  state.live.clear();
}

export async function loadChallenges() {
  state.gone.clear();
  const list = await latestRead('captchas', '/api/captchas');
  if (!Array.isArray(list)) return;
  const fresh = new Map();
  for (const c of list) {
    if (typeof c?.id !== 'string' || state.gone.has(c.id)) continue;
    fresh.set(c.id, { ...c, image: c.image ?? state.remembered.get(c.id)?.image });
    remember(c.id, c.digits, c.image);
  }
  // Issued while the list was read: the stream told of them already.
  for (const [id, c] of state.live) if (!fresh.has(id) && c.fromStream && !state.gone.has(id)) fresh.set(id, c);
  state.live = fresh;
  scheduleChallenges();
}

// The gateway's clock moved ahead: every challenge's ten minutes end that much sooner.
export function shiftChallenges(seconds) {
  for (const c of state.live.values()) c.expires = earlier(c.expires, seconds);
  scheduleChallenges();
}

export function earlier(iso, seconds) {
  const t = Date.parse(iso);
  return Number.isNaN(t) ? iso : new Date(t - seconds * 1000).toISOString();
}

function newChallengeCard() {
  const li = $('captcha-template').content.firstElementChild.cloneNode(true);
  li.querySelector('button.expire').addEventListener('click', async (event) => {
    const id = li.dataset.id;
    const ended = await act(event.currentTarget, li, () => api('POST', `/api/captchas/${encodeURIComponent(id)}/expire`));
    if (ended) dropChallenge(id, 'purged');
  });
  return li;
}

function challengeLeft(c) {
  const left = secondsLeft(c.expires);
  if (left === null) return '';
  return left > 0 ? `${minutesAndSeconds(left)} left` : 'past its 10 minutes: the next purge removes it';
}

export function drawChallenges() {
  const all = [...state.live.values()];
  const shown = all.slice(-maxChallengeCards).reverse();
  let missingPicture = false;
  reconcile(
    $('captchas'),
    shown,
    (c) => c.id,
    newChallengeCard,
    (li, c) => {
      li.dataset.id = c.id;
      li.querySelector('button.expire').setAttribute('aria-label', `Expire challenge ${c.id}`);
      const img = li.querySelector('img');
      const image = c.image ?? state.remembered.get(c.id)?.image;
      if (image && !img.src) img.src = `data:image/png;base64,${image}`;
      img.alt = image ? `CAPTCHA picture of ${c.id}` : '';
      img.hidden = !image;
      missingPicture ||= !image;
      setText(li.querySelector('.digits'), c.digits ?? '');
      fillLine(li.querySelector('.key'), ['for ', { value: c.ledger_key ?? '?', className: 'id' }, ` · issued ${clock(c.issued)}`]);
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

// Once a second: what is left of every challenge shown.
export function tickChallenges() {
  for (const li of $('captchas').children) {
    const c = state.live.get(li.dataset.id);
    if (c) setText(li.querySelector('.left'), challengeLeft(c));
  }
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
    const shown = [...state.live.values()].slice(-maxChallengeCards);
    if (shown.some((c) => !c.image && !state.remembered.get(c.id)?.image)) quietly(loadChallenges());
  }, pictureWait);
}

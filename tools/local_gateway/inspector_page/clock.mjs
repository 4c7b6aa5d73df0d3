// The gateway's clock: what it reads, how far it is ahead of the wall clock, and the
// controls that move it ahead by the gateway's own durations or by a typed amount.

import { act, api, latestRead } from '/api.mjs';
import { $, setText } from '/shared.mjs';

const state = { offsetSeconds: 0, offsetText: '0s', known: false };

const timeFormat = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false });
const dayFormat = new Intl.DateTimeFormat(undefined, { weekday: 'short', day: 'numeric', month: 'short' });

function put(c) {
  if (typeof c?.offset_seconds !== 'number') return;
  state.offsetSeconds = c.offset_seconds;
  state.offsetText = typeof c.offset === 'string' ? c.offset : `${c.offset_seconds}s`;
  state.known = true;
  drawClock();
}

export async function loadClock() {
  put(await latestRead('clock', '/api/clock'));
}

// Told by the stream: the clock moved. Its text is read again; what the page shows of
// deadlines is moved by the caller.
export function clockAdvanced(c) {
  if (typeof c?.offset_seconds === 'number') state.offsetSeconds = c.offset_seconds;
  drawClock();
  loadClock().catch(() => {});
}

// What the gateway's clock reads now, as the wall clock would had the offset passed.
function gatewayNow() {
  return Date.now() + state.offsetSeconds * 1000;
}

export function drawClock() {
  const now = new Date(gatewayNow());
  const day = now.toDateString() === new Date().toDateString() ? '' : `${dayFormat.format(now)} `;
  setText($('clock-now'), state.known ? `${day}${timeFormat.format(now)}` : '…');
  const ahead = state.offsetSeconds > 0;
  setText($('clock-offset'), ahead ? `${state.offsetText} ahead` : 'wall time');
  $('clock-offset').classList.toggle('ahead', ahead);
}

export const tickClock = drawClock;

async function advance(control, seconds) {
  await act(control, $('clock-form'), async () => put(await api('POST', '/api/clock/advance', { seconds })));
}

export function setUpClock() {
  const form = $('clock-form');
  for (const button of form.querySelectorAll('button[data-seconds]')) {
    button.addEventListener('click', (event) => advance(event.currentTarget, Number(button.dataset.seconds)));
  }
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const amount = Number(form.elements.amount.value);
    advance(event.submitter, amount * Number(form.elements.unit.value));
  });
  drawClock();
}

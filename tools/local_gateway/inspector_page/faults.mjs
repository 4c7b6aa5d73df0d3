// The fault rules applied to the main port: their list (each rule's scope, its action in
// words, the rule that shadows it, its hits as they come), Remove fault, and the form
// that adds one.

import { act, api, latestRead } from '/api.mjs';
import { $, faultText, fillLine, reconcile, schedule } from '/shared.mjs';

let rules = [];

const scheduleFaults = () => schedule(drawFaults);

export async function loadFaults() {
  const list = await latestRead('faults', '/api/faults');
  if (!Array.isArray(list)) return;
  rules = list;
  scheduleFaults();
}

// A hit, as the event tells it: the rule's count in place, or the rule gone once used
// up; a rule the page does not know yet is read with the rest.
export function faultHit(hit) {
  const rule = rules.find((r) => r?.id === hit.id);
  if (!rule) return loadFaults();
  rule.hits = hit.hits;
  rule.times = hit.times;
  if (hit.times === 0) rules = rules.filter((r) => r !== rule);
  scheduleFaults();
  return Promise.resolve();
}

// What a rule is scoped to besides its method and path, as parts of a line.
function scopeParts(r) {
  const parts = [];
  if (typeof r.installation === 'string') parts.push(' for installation ', { value: r.installation });
  if (typeof r.qr === 'string') parts.push(' for QR ', { value: r.qr });
  if (r.header) parts.push(' with header ', { value: r.header.name }, ' = ', { value: r.header.value });
  return parts;
}

// A rule as a line of parts (see fillLine): its method, path and scopes are what was sent.
function ruleLine(r) {
  const times = typeof r.times === 'number' ? `${r.times} more time${r.times === 1 ? '' : 's'}` : 'until removed';
  const method = typeof r.method === 'string' ? { value: r.method } : 'any';
  return [method, ' ', { value: r.path }, ...scopeParts(r), `: ${faultText(r)}, ${times}; applied ${r.hits ?? 0}×`];
}

export function drawFaults() {
  const shown = rules.filter((r) => r && r.id !== undefined);
  reconcile(
    $('faults'),
    shown,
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
      const line = ruleLine(r);
      fillLine(li.querySelector('.rule'), line);
      const shadow = li.querySelector('.shadow');
      const shadowed = typeof r.shadowed_by === 'number';
      shadow.hidden = !shadowed;
      fillLine(shadow, shadowed ? [`never applies: rule ${r.shadowed_by} always goes first`] : []);
      li.classList.toggle('shadowed', shadowed);
      li.querySelector('button.remove').setAttribute('aria-description', line.map((part) => part.value ?? part).join(''));
    },
  );
  $('faults-count').textContent = shown.length ? `(${shown.length})` : '';
  $('faults-empty').hidden = shown.length > 0;
}

// ---- the form -------------------------------------------------------------------------

// A status body as typed: a JSON object or array is sent as JSON, anything else as text.
function bodyOf(text) {
  const t = text.trim();
  if (t.startsWith('{') || t.startsWith('[')) {
    try {
      return JSON.parse(t);
    } catch {
      // Not JSON after all: sent as the text it is.
    }
  }
  return text;
}

// Reply headers as typed, one "Name: value" a line.
function headersOf(text) {
  const headers = [];
  for (const line of text.split('\n')) {
    if (!line.trim()) continue;
    const colon = line.indexOf(':');
    if (colon <= 0) throw new Error(`a reply header is "Name: value": ${line.trim()}`);
    headers.push([line.slice(0, colon).trim(), line.slice(colon + 1).trim()]);
  }
  return headers;
}

const number = (input) => (input.value === '' ? undefined : Number(input.value));

// The rule the form holds; only what its action takes.
function ruleOf(f) {
  const action = f.action.value;
  const rule = { path: f.path.value.trim(), action };
  if (f.method.value) rule.method = f.method.value;
  for (const name of ['installation', 'qr']) if (f[name].value.trim()) rule[name] = f[name].value.trim();
  if (f.header_name.value.trim()) rule.header = { name: f.header_name.value.trim(), value: f.header_value.value };
  if (number(f.ms) !== undefined) rule.ms = number(f.ms);
  if (number(f.jitter) && rule.ms !== undefined) rule.jitter_ms = number(f.jitter);
  if (action === 'status') {
    rule.status = number(f.status);
    if (f.body.value !== '') rule.body = bodyOf(f.body.value);
    const headers = headersOf(f.headers.value);
    if (headers.length) rule.headers = headers;
  }
  if (action === 'throttle') {
    rule.rate = number(f.rate);
    if (f.request.checked) rule.request = true;
  }
  if (action === 'cut') rule.after = number(f.after);
  if (number(f.times) !== undefined) rule.times = number(f.times);
  return rule;
}

export function setUpFaultForm() {
  const form = $('fault-form');
  const f = form.elements;
  const waitLabel = form.querySelector('.wait-label');
  // The fields of the chosen action show; a delay needs its milliseconds.
  const showAction = () => {
    const action = f.action.value;
    for (const el of form.querySelectorAll('[data-for]')) {
      el.hidden = !el.dataset.for.split(' ').includes(action);
      // A hidden field is not sent, nor checked.
      for (const input of el.querySelectorAll('input, textarea')) input.disabled = el.hidden;
    }
    const delay = action === 'delay';
    f.ms.required = delay;
    waitLabel.textContent = delay ? 'Delay (ms)' : 'Wait (ms)';
    f.ms.placeholder = delay ? '' : 'none';
    if (delay && f.ms.value === '') f.ms.value = '2000';
  };
  f.action.addEventListener('change', showAction);
  showAction();
  // How many of the scope and header fields hold something, beside their summary.
  const more = form.querySelector('details.more');
  const countMore = () => {
    const filled = [...more.querySelectorAll('input, textarea')].filter((el) => el.value.trim() && !el.closest('[hidden]'));
    fillLine(more.querySelector('.filled'), filled.length ? [` (${filled.length} set)`] : []);
  };
  more.addEventListener('input', countMore);
  f.action.addEventListener('change', countMore);
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    act(event.submitter, form, async () => {
      await api('POST', '/api/faults', ruleOf(f));
      await loadFaults();
    });
  });
}

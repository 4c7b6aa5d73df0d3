// The fault rules applied to the main port: their list, Remove fault, and the form that
// adds one.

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

// A rule as a line of parts (see fillLine): its method and path are what was sent.
function ruleLine(r) {
  const times = typeof r.times === 'number' ? `${r.times} more time${r.times === 1 ? '' : 's'}` : 'until removed';
  const method = typeof r.method === 'string' ? { value: r.method } : 'any';
  return [method, ' ', { value: r.path }, `: ${faultText(r)}, ${times}; applied ${r.hits ?? 0}×`];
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
      li.querySelector('button.remove').setAttribute('aria-description', line.map((part) => part.value ?? part).join(''));
    },
  );
  $('faults-count').textContent = shown.length ? `(${shown.length})` : '';
  $('faults-empty').hidden = shown.length > 0;
}

export function setUpFaultForm() {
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

// The main port's network condition: the one in force, Remove, and the form that puts a
// preset or figures of one's own in force.

import { act, api, latestRead } from '/api.mjs';
import { networkFigures, rate } from '/format.mjs';
import { $, fillLine } from '/shared.mjs';

const state = { condition: null, presets: [], known: false };
const customFields = ['down', 'up', 'latency_ms', 'jitter_ms', 'reset_share'];

export async function loadNetwork() {
  const data = await latestRead('network', '/api/network');
  if (!data || !Array.isArray(data.presets)) return;
  const first = !state.known;
  state.presets = data.presets;
  state.known = true;
  state.condition = data.condition ?? null;
  if (first) fillPresets();
  drawNetwork();
}

// Told by the stream: the condition now in force.
export function networkChanged(event) {
  if (event && 'condition' in event) putNetwork(event.condition);
}

function putNetwork(condition) {
  state.condition = condition;
  drawNetwork();
}

function fillPresets() {
  const select = $('network-form').elements.preset;
  const custom = select.querySelector('option[value="custom"]');
  for (const p of state.presets) {
    const option = document.createElement('option');
    option.value = p.name;
    option.textContent = `${p.name} · ${rate(p.down)} · ${p.latency_ms} ms`;
    option.title = `${networkFigures(p)} (${p.source ?? ''})`;
    select.insertBefore(option, custom);
  }
  // What is in force is what the form offers first.
  select.value = state.condition?.preset ?? state.presets[0]?.name ?? 'custom';
  showChoice();
}

export function drawNetwork() {
  const c = state.condition;
  const line = $('network-current');
  if (!c) {
    fillLine(line.querySelector('.condition'), ['None: every exchange at full speed.']);
  } else {
    const name = c.preset ? { value: c.preset } : 'custom';
    fillLine(line.querySelector('.condition'), [name, `: ${networkFigures(c)}`]);
  }
  line.classList.toggle('on', !!c);
  $('network-remove').hidden = !c;
}

// The figures of one's own are asked for only when "custom" is chosen; they start as the
// figures in force.
function showChoice() {
  const form = $('network-form');
  const custom = form.elements.preset.value === 'custom';
  form.querySelector('.custom').hidden = !custom;
  const blank = customFields.every((name) => form.elements[name].value === '');
  for (const name of customFields) {
    const field = form.elements[name];
    field.disabled = !custom;
    const now = state.condition?.[name];
    if (custom && blank && typeof now === 'number' && now !== 0) field.value = String(now);
  }
}

export function setUpNetwork() {
  const form = $('network-form');
  form.elements.preset.addEventListener('change', showChoice);
  showChoice();
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const f = form.elements;
    let body;
    if (f.preset.value === 'custom') {
      body = {};
      for (const name of customFields) if (f[name].value !== '') body[name] = Number(f[name].value);
    } else body = { preset: f.preset.value };
    act(event.submitter, form, async () => putNetwork(await api('PUT', '/api/network', body)));
  });
  $('network-remove').addEventListener('click', (event) =>
    act(event.currentTarget, $('network-form'), async () => {
      await api('DELETE', '/api/network');
      putNetwork(null);
    }),
  );
  drawNetwork();
}

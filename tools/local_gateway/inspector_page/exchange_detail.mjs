// One exchange shown in full: its facts, both heads, both bodies, and the challenge a
// config reply handed out.

import { challengeGone, challengeReply, isLive, rememberedChallenge } from '/challenges.mjs';
import { curlCommand } from '/exchange_curl.mjs';
import { focusRow, markOpen, openSeq } from '/exchange_list.mjs';
import { exchangesChanged, journal, statusClass, statusText } from '/exchanges.mjs';
import { bytes, duration, hexDump, keptBytes, maxHexBytes, networkApplied, prettyBody } from '/format.mjs';
import { $, faultText, fillLine, schedule, setText } from '/shared.mjs';

const scheduleDetail = () => schedule(drawDetail);

// A click on a row opens its exchange, or closes it when it is the one open.
export function toggleExchange(seq) {
  if (seq === openSeq()) closeDetail();
  else openExchange(seq);
}

function openExchange(seq) {
  markOpen(seq);
  drawDetail();
  if (window.matchMedia('(max-width: 1000px)').matches) $('detail').scrollIntoView({ block: 'start' });
}

function closeDetail() {
  const seq = openSeq();
  const detail = $('detail');
  const hadFocus = detail.contains(document.activeElement);
  detail.hidden = true;
  detail.replaceChildren();
  delete detail.dataset.seq;
  document.body.classList.remove('with-detail');
  markOpen(null);
  if (hadFocus) focusRow(seq);
}

function fillHeaders(tbody, headers) {
  const rows = [];
  for (const pair of Array.isArray(headers) ? headers : []) {
    const tr = document.createElement('tr');
    const name = document.createElement('th');
    const value = document.createElement('td');
    name.textContent = String(pair?.[0] ?? '');
    value.textContent = String(pair?.[1] ?? '');
    tr.append(name, value);
    rows.push(tr);
  }
  tbody.replaceChildren(...rows);
}

function fillBody(section, body) {
  const note = section.querySelector('.body-note');
  const pre = section.querySelector('pre.body');
  if (!body || !body.length) {
    note.textContent = '(empty)';
    pre.hidden = true;
    return;
  }
  const kept = body.truncated ? `, cut: the first ${bytes(keptBytes(body))} kept` : '';
  if (typeof body.text === 'string') {
    note.textContent = `${bytes(body.length)}${kept}`;
    pre.textContent = body.truncated ? body.text : prettyBody(body.text);
    pre.classList.remove('hex');
  } else if (typeof body.base64 === 'string') {
    const dumped = Math.min(keptBytes(body), maxHexBytes);
    note.textContent = `${bytes(body.length)}, not UTF-8${kept}; ${dumped < body.length ? `the first ${dumped} bytes` : 'all of it'} in hex below`;
    pre.textContent = hexDump(body.base64);
    pre.classList.add('hex');
  }
  pre.hidden = false;
}

function addFact(dl, name, value) {
  if (value === '' || value === null || value === undefined) return;
  const dt = document.createElement('dt');
  const dd = document.createElement('dd');
  dt.textContent = name;
  dd.textContent = String(value);
  dl.append(dt, dd);
}

function drawDetail() {
  const x = journal.exchanges.get(openSeq());
  const detail = $('detail');
  if (!x) {
    if (!detail.hidden) closeDetail();
    return;
  }
  const reopened = detail.dataset.seq === String(x.seq);
  detail.dataset.seq = String(x.seq);
  // Drawn again whole when it changes: where the reader was stays where it was.
  const hadFocus = detail.contains(document.activeElement);
  const scroll = [detail.scrollTop, ...[...detail.querySelectorAll('pre.body')].map((pre) => pre.scrollTop)];
  const content = $('detail-template').content.cloneNode(true);
  content.querySelector('.method').textContent = x.method || '(none)';
  content.querySelector('.target').textContent = x.target ?? '';
  const status = content.querySelector('.detail-head .status');
  status.textContent = statusText(x);
  status.className = `status s${statusClass(x)}`;
  content.querySelector('.close').addEventListener('click', closeDetail);
  const curlNote = content.querySelector('.curl-note');
  const curlText = content.querySelector('pre.curl');
  content.querySelector('.copy-curl').addEventListener('click', async () => {
    const command = curlCommand(x);
    try {
      await navigator.clipboard.writeText(command);
      curlNote.textContent = 'Copied: a curl command line that sends this request to the main port again.';
      curlText.hidden = true;
    } catch {
      // No clipboard for this page (not allowed, or not focused): the command to copy by hand.
      curlNote.textContent = 'The clipboard is not available here; copy the command below.';
      curlText.textContent = command;
      curlText.hidden = false;
    }
  });

  const facts = content.querySelector('.facts');
  addFact(facts, 'Received', x.received);
  addFact(facts, 'Duration', duration(x.duration_us));
  addFact(facts, 'Peer', x.peer);
  addFact(facts, 'Connection', x.connection);
  addFact(facts, 'Version', x.version);
  addFact(facts, 'State', x.state === 'refused' && x.reason ? `refused: ${x.reason}` : x.state);
  if (x.state === 'waiting' && x.wait_until) addFact(facts, 'Waits until', x.wait_until);
  if (x.client_connected === false) addFact(facts, 'Client', 'gone');
  if (x.fault) addFact(facts, 'Fault applied', `${faultText(x.fault)} (rule ${x.fault.id})`);
  if (x.network) addFact(facts, 'Network', networkApplied(x.network));
  addFact(facts, 'Journal number', x.seq);

  const request = content.querySelector('section.request');
  const reply = content.querySelector('section.reply');
  fillHeaders(request.querySelector('tbody'), x.request_headers);
  fillHeaders(reply.querySelector('tbody'), x.reply_headers);
  fillBody(request, x.request_body);
  fillBody(reply, x.reply_body);
  fillChallengeView(reply.querySelector('.captcha-view'), challengeReply(x));

  detail.replaceChildren(content);
  detail.hidden = false;
  document.body.classList.add('with-detail');
  if (reopened) {
    detail.scrollTop = scroll[0];
    detail.querySelectorAll('pre.body').forEach((pre, k) => (pre.scrollTop = scroll[k + 1] ?? 0));
  }
  if (hadFocus) detail.querySelector('.close').focus();
}

function fillChallengeView(box, reply) {
  if (!reply) return;
  box.hidden = false;
  box.querySelector('img').src = `data:image/png;base64,${reply.captcha_image}`;
  const known = rememberedChallenge(reply.captcha_id);
  const live = isLive(reply.captcha_id);
  box.querySelector('.digits').textContent = known?.digits ?? '??????';
  const id = { value: reply.captcha_id, className: 'id' };
  fillLine(
    box.querySelector('.captcha-note'),
    known?.digits
      ? [`${live ? 'live' : known.gone ?? 'no longer live'} · id `, id]
      : ['digits unknown: the challenge went before this page saw it · id ', id],
  );
}

// Once a second: what is left of the wait of the exchange open.
export function tickDetail() {
  const open = journal.exchanges.get(openSeq());
  if (open?.state === 'waiting') {
    const status = $('detail').querySelector('.detail-head .status');
    if (status) setText(status, statusText(open));
  }
}

export function setUpDetail() {
  // The exchange open came again (brought up to date) or went; the journal was emptied.
  exchangesChanged.listen((seq) => {
    if (openSeq() === null) return;
    if (seq === null && journal.exchanges.size === 0) closeDetail();
    else if (seq === null || seq === openSeq()) scheduleDetail();
  });
  // Its challenge went: the note beside the picture says so.
  challengeGone.listen((id) => {
    const open = journal.exchanges.get(openSeq());
    if (open && challengeReply(open)?.captcha_id === id) scheduleDetail();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && openSeq() !== null && !$('reset-dialog').open) closeDetail();
  });
}

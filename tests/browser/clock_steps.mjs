// The page's steps of the gateway's clock: the offset shown, the advances by the
// gateway's own durations and by a typed amount, and Expire on a challenge.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';

// `t`: what page_test.mjs hands its steps (step, page, post, inspector, until, shot).
export function addClockSteps(t) {
  const { step, page, post, inspector, until, shot } = t;
  const challengeCard = (id) => page.locator(`.captcha[data-id="${id}"]`);
  const clockForm = page.getByRole('form', { name: 'Gateway clock' });
  const offset = page.locator('#clock-offset');
  const issue = async (installation) => {
    const reply = await post('/v1/config', { service_type: 'velmora-free', installation_uuid: installation });
    assert.equal(reply.status, 402);
    return JSON.parse(reply.text).captcha_id;
  };
  const answer = async (id, digits) => {
    const reply = await post('/v1/config', { service_type: 'velmora-free', installation_uuid: 'clock-test', captcha_id: id, captcha_solution: digits });
    return { status: reply.status, error: JSON.parse(reply.text).error };
  };

  step('+10 min moves the clock ahead, shown with its offset, and the challenge it ages is gone', async () => {
    assert.equal(await offset.innerText(), 'wall time');
    const id = await issue('clock-test');
    await challengeCard(id).waitFor();
    const digits = await challengeCard(id).locator('.digits').innerText();
    await clockForm.getByRole('button', { name: '+10 min', exact: true }).click();
    await challengeCard(id).waitFor({ state: 'detached' });
    await until(async () => (await offset.innerText()) === '10m0s ahead', 'the offset shown');
    await shot('clock-advanced');
    assert.equal((await inspector('GET', `/api/captchas/${id}`)).status, 404);
    assert.deepEqual(await answer(id, digits), { status: 402, error: 'invalid_captcha' });
  });

  step('Expire ends one challenge, whose answer then meets a challenge that is gone; the other stays', async () => {
    const [ended, kept] = [await issue('clock-test'), await issue('clock-test')];
    for (const id of [ended, kept]) await challengeCard(id).waitFor();
    const digits = await challengeCard(ended).locator('.digits').innerText();
    await challengeCard(ended).getByRole('button', { name: /^Expire/ }).click();
    await challengeCard(ended).waitFor({ state: 'detached' });
    assert.equal(await challengeCard(kept).count(), 1);
    assert.deepEqual(await answer(ended, digits), { status: 402, error: 'invalid_captcha' });
    await inspector('POST', `/api/captchas/${kept}/expire`);
    await challengeCard(kept).waitFor({ state: 'detached' });
  });

  step('a typed amount shortens the waits shown; +2 min answers every waiting registration, a replaced one too', async () => {
    const qr = `qr-${randomUUID()}`;
    const register = (installation) =>
      post('/api/v1/generate_qr', { qr_uuid: qr, installation_uuid: installation, app_version: '1.0', os_version: 'test' });
    const replacedReply = register('older');
    const current = page.getByRole('group', { name: `Registration ${qr}`, exact: true });
    const replaced = page.getByRole('group', { name: `Replaced registration ${qr}`, exact: true });
    await current.waitFor();
    const newerReply = register('newer');
    await replaced.waitFor();
    await until(async () => /\bnewer\b/.test(await current.innerText()), 'the newer one under the id');
    assert.equal(await replaced.getByRole('button', { name: 'Scan', exact: true }).count(), 0);

    await clockForm.getByLabel('Amount to advance').fill('90');
    await clockForm.getByLabel('Unit').selectOption('1');
    await clockForm.getByRole('button', { name: 'Advance', exact: true }).click();
    await until(async () => /\b(2\d|30) s left\b/.test(await current.innerText()), 'what is left after 90 s');
    assert.match(await replaced.innerText(), /answered 408 in (2\d|30) s/);
    await shot('clock-replaced-registration');

    await clockForm.getByRole('button', { name: '+2 min', exact: true }).click();
    const replies = await Promise.race([
      Promise.all([replacedReply, newerReply]),
      new Promise((r) => setTimeout(() => r('still waiting'), 5000)),
    ]);
    assert.deepEqual(replies.map?.((r) => r.status), [408, 408], String(replies));
    for (const card of [current, replaced]) await card.waitFor({ state: 'detached' });
    assert.equal(await offset.innerText(), '13m30s ahead');
  });
}

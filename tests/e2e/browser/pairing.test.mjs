// Pairing a browser: the code in the address, the cookie, a server-side logout, wrong codes and
// the enforced two-factor step.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { ACCESS_CODE, MODEL, pair, totp, useStack, waitFor } from './lib/harness.mjs';
import { ui } from './lib/app.mjs';
import { expectCount, expectText, expectVisible } from './lib/expect.mjs';

const WRONG_CODE = "That code didn't match — check and try again.";

describe('pairing with the access code', () => {
  const stack = useStack();

  it('takes the code from the address, forgets it, and works from the cookie after a reload', async () => {
    const page = await pair(stack.browser, stack.serve);
    await ui.shell(page).waitFor();
    assert.equal(new URL(page.url()).searchParams.has('token'), false, page.url());
    assert.equal(await page.evaluate(() => localStorage.getItem('tovrani.accessCode')), null);
    const cookie = await stack.browser.cookie('tovrani_session');
    assert.equal(cookie.httpOnly, true);
    await page.reload();
    await ui.shell(page).waitFor();
    await page.waitForLoadState('networkidle');
    await expectCount(ui.pairing(page), 0);
  });

  it('opens exactly one pairing screen after a server-side logout, and a wrong code is refused', async () => {
    const page = await pair(stack.browser, stack.serve);
    await ui.shell(page).waitFor();
    const cookie = await stack.browser.cookie('tovrani_session');
    const out = await stack.serve.request('POST', '/api/browser-session/logout',
      { auth: false, headers: { Cookie: `tovrani_session=${cookie.value}` } });
    assert.equal(out.status, 200);
    await page.reload();
    await ui.pairing(page).first().waitFor();
    // Every call of the shell fails with 401 now; let them all land before counting.
    await page.waitForLoadState('networkidle');
    await expectCount(ui.pairing(page), 1);

    await ui.pairingCode(page).fill('zelvo_' + '00'.repeat(24));
    await ui.pairingConnect(page).click();
    await waitFor(async () => (await ui.pairingError(page).textContent()) === WRONG_CODE, { what: 'the wrong-code line' });

    await ui.pairingCode(page).fill(ACCESS_CODE);
    await enterSignsIn(page, ui.pairingCode(page));
  });
});

describe('pairing with two-factor enforced', () => {
  let secret;
  const stack = useStack({
    serve: { env: { TOVRANI_MFA_FORCE: '1' } },
    prepare: async ({ serve }) => {
      secret = (await serve.request('POST', '/api/mfa/local/enroll')).json.secret;
      const ok = await serve.request('POST', '/api/mfa/local/confirm', { body: { code: totp(secret) } });
      assert.deepEqual(ok.json, { ok: true });
    },
  });

  it('asks for the authenticator code, refuses a wrong one and signs in with the right one', async () => {
    const page = await stack.browser.page();
    await page.goto(stack.serve.url + '/');
    await ui.pairing(page).first().waitFor();
    await expectHiddenOtp(page);
    await ui.pairingCode(page).fill(ACCESS_CODE);
    await ui.pairingConnect(page).click();
    await ui.pairingOtp(page).waitFor({ state: 'visible' });
    await waitFor(async () => (await ui.pairingError(page).textContent()) ===
      'This device requires your authenticator code too.', { what: 'the two-factor line' });

    await ui.pairingOtp(page).fill(totp(secret, 10));
    await ui.pairingConnect(page).click();
    await waitFor(async () => (await ui.pairingError(page).textContent()) ===
      "That authenticator code didn't match — try again.", { what: 'the wrong one-time code line' });

    await ui.pairingOtp(page).fill(totp(secret));
    await enterSignsIn(page, ui.pairingOtp(page));
    assert.ok(await stack.browser.cookie('tovrani_session'));
  });
});

async function expectHiddenOtp(page) {
  await expectVisible(ui.pairingOtp(page), false, { what: 'the one-time field starts hidden' });
}

// Enter in `field` sends the form; the page reloads signed in, with no pairing screen left.
async function enterSignsIn(page, field) {
  const reloaded = page.waitForEvent('load');
  await field.press('Enter');
  await reloaded;
  await ui.shell(page).waitFor();
  await page.waitForLoadState('networkidle');
  await expectCount(ui.pairing(page), 0);
}


describe('a newly paired browser', () => {
  const stack = useStack({ fake: true });

  it('names the server\'s model in the status bar on a view other than Chat', async () => {
    const page = await pair(stack.browser, stack.serve, '#settings');
    await ui.shell(page).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('tovrani.model')), null);
    await expectText(page.getByTestId('status-model'), MODEL, { trim: true });
  });
});

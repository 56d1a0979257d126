// A new user's first minutes: the wizard names the real place to retry a failed download and
// offers the folder serve runs in; a browser that has not paired logs no error before or after.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, it } from 'node:test';

import { expectAttribute, expectDisabled, expectText, expectValue, expectVisible } from './lib/expect.mjs';
import { ACCESS_CODE, useStack } from './lib/harness.mjs';
import { ui } from './lib/app.mjs';
import { SIZES, expectNoOverflow, noErrors, watchConsole } from './lib/views.mjs';

describe('first run', () => {
  const stack = useStack({ fake: true, serve: { fresh: true } });

  it('a failed download names the model picker, and the project folder is filled in', async () => {
    const page = await stack.browser.page();
    const errors = watchConsole(page);
    await page.goto(stack.serve.url + '/');
    const wizard = ui.wizard(page);
    await wizard.getByText('Choose your models').first().waitFor();
    // The fake model server refuses every pull: the download fails.
    await wizard.locator('label.choice', { hasText: 'GB' }).first().locator('input').check();
    await wizard.getByRole('button', { name: 'Continue' }).click();
    await expectVisible(wizard.locator('[data-testid="wizard-job"][data-status="error"]'));
    await expectVisible(wizard.getByText('You can download a model again later from Chat: open the model picker and choose “+ Add a model…”.'));
    assert.equal(await wizard.getByText('retried later from Settings').count(), 0);
    await wizard.getByRole('button', { name: 'Continue' }).click();
    await wizard.getByText("Where's your project?").first().waitFor();
    await expectValue(wizard.getByTestId('wizard-project'), stack.serve.project);
    await expectNoOverflow(page, 'the wizard');
    noErrors(errors.filter((e) => !/\/api\/models\/pull|pull/.test(e)), 'in the wizard');
  });
});

describe('first run: the pull\'s progress and a llama.cpp build that fails', () => {
  // The pull stops at 42 % until the test lets it go on; the search path holds Python only, so the
  // llama.cpp build fails at once for want of git (and fetches nothing).
  let bin;
  const stack = useStack({
    fake: { pull: { lines: [{ status: 'pulling manifest' }, { status: 'pulling 1a2b', total: 1000, completed: 420 },
      { gate: 'pull' }, { status: 'pulling 1a2b', total: 1000, completed: 1000 }, { status: 'success' }] } },
    serve: () => {
      bin = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrani-e2e-bin-'));
      fs.symlinkSync('/usr/bin/python3', path.join(bin, 'python3'));
      return { fresh: true, env: { PATH: bin } };
    },
  });
  after(() => bin && fs.rmSync(bin, { recursive: true, force: true }));

  it('shows the percentage the server reports, then the model installed', async () => {
    const page = await stack.browser.page();
    await page.goto(stack.serve.url + '/');
    const wizard = ui.wizard(page);
    await wizard.getByText('Choose your models').first().waitFor();
    await wizard.locator('label.choice', { hasText: 'GB' }).first().locator('input').check();
    await wizard.getByRole('button', { name: 'Continue' }).click();
    const job = wizard.locator('[data-testid="wizard-job"]');
    await expectText(job, /Downloading… 42%$/, { squash: true });
    await stack.fake.open('pull');
    await expectText(job, /Installed$/, { squash: true });
    await expectAttribute(job, 'data-status', 'done');
  });

  it('"Install llama.cpp for me" shows the build\'s failure', async () => {
    const page = await stack.browser.page();
    await page.goto(stack.serve.url + '/');
    const wizard = ui.wizard(page);
    await wizard.getByText('Choose your models').first().waitFor();
    await wizard.getByTestId('wizard-install-llama').click();
    const line = wizard.getByTestId('wizard-runtime-msg');
    await expectText(line, /^Failed — git is required to build llama\.cpp and was not found on PATH/, { trim: true });
    await expectAttribute(line, 'class', 'err');
    await expectDisabled(wizard.getByTestId('wizard-install-llama'), false);
  });
});

describe('pairing', () => {
  const stack = useStack({ fake: true });

  // A page of a browser without a session, at the size, with its console errors and sockets.
  const unsignedPage = async (size) => {
    const ctx = stack.browser.context;
    await ctx.clearCookies();
    const page = await ctx.newPage();
    await page.setViewportSize({ width: size.width, height: size.height });
    const errors = watchConsole(page);
    const sockets = [];
    page.on('websocket', (ws) => sockets.push(ws.url()));
    return { page, errors, sockets };
  };

  for (const size of SIZES) {
    it(`a browser without a session pairs without a console error (${size.name})`, async () => {
      const { page, errors, sockets } = await unsignedPage(size);
      await page.goto(stack.serve.url + '/');
      await expectVisible(ui.pairing(page));
      await page.waitForLoadState('networkidle');
      noErrors(errors, 'before pairing');
      assert.deepEqual(sockets, [], 'no socket before pairing');
      await ui.pairingCode(page).fill(ACCESS_CODE);
      await ui.pairingConnect(page).click();
      await ui.shell(page).waitFor();
      await expectText(page.locator('[data-testid="conn-chip"]'), 'connected');
      await page.waitForLoadState('networkidle');
      noErrors(errors, 'after pairing');
      await expectNoOverflow(page, 'chat after pairing');
      await page.close();
    });
  }

  // Any view's address, opened by a browser without a session, asks for the code and nothing else.
  const HASHES = ['chat', 'viruri', 'zezizi', 'brelm', 'agents', 'channels', 'traces', 'logs', 'settings'];
  for (const size of SIZES) {
    it(`every view's address without a session shows only the pairing screen (${size.name})`, async () => {
      const { page, errors, sockets } = await unsignedPage(size);
      const requests = [];
      page.on('request', (r) => { if (new URL(r.url()).pathname.includes('/api/')) requests.push(r.url()); });
      for (const hash of HASHES) {
        await page.goto('about:blank');
        await page.goto(`${stack.serve.url}/#${hash}`);
        await expectVisible(ui.pairing(page));
        await page.waitForLoadState('networkidle');
        await expectNoOverflow(page, `pairing over ${hash}`);
      }
      noErrors(errors, 'before pairing');
      assert.deepEqual(sockets, [], 'no socket before pairing');
      assert.deepEqual(requests, [], 'no request of the application before pairing');
      await page.close();
    });
  }
});

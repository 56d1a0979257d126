// The first run: a fresh data folder opens the wizard, "Local only" ends with the access code
// shown once, and "Open Tovrani" lands signed in.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { describe, it } from 'node:test';

import { exe, useStack } from './lib/harness.mjs';
import { ui } from './lib/app.mjs';
import { expectChecked, expectCount, expectText, expectValue } from './lib/expect.mjs';

describe('first-run wizard', () => {
  const stack = useStack({ serve: { fresh: true } });

  it('"Local only" gives a code once and "Open Tovrani" lands signed in', async () => {
    const page = await stack.browser.page();
    await page.goto(stack.serve.url + '/');
    const wizard = ui.wizard(page);
    // Each step is waited for by its own heading (the progress list names every step throughout).
    const step = (name) => wizard.getByRole('heading', { name, exact: true });
    await step('Choose your models').waitFor();
    await wizard.getByRole('button', { name: 'Continue' }).click();
    // Nothing to install: straight to the project.
    await step("Where's your project?").waitFor();
    // The field opens with the folder serve was started in, and takes what is typed over it.
    await expectValue(wizard.getByTestId('wizard-project'), stack.serve.project);
    await wizard.getByTestId('wizard-project').fill(stack.serve.project);
    await wizard.getByRole('button', { name: 'Continue' }).click();
    // A step that did not come up fails with what the wizard shows instead.
    await step('Who can reach Tovrani?').waitFor().catch(async (e) => {
      throw new Error(e.message + '\nthe wizard shows: ' + (await wizard.innerText()));
    });
    await expectChecked(wizard.getByTestId('wizard-local-only'), true);
    await wizard.getByRole('button', { name: 'Finish setup' }).click();
    await step("You're all set").waitFor();
    const code = await expectText(ui.wizardCode(page), /^zelvo_[0-9a-f]{48}$/, { trim: true });
    assert.ok(stack.serve.settings().setup_completed_at > 0, 'tovrani.json has setup_completed_at');
    // The file is written in the schema this version reads: the next command, run while serve
    // still runs, finds nothing to migrate.
    const report = JSON.parse(execFileSync(exe(), ['migrate'], { env: stack.serve.env, encoding: 'utf8' }));
    assert.equal(report.changed, false, JSON.stringify(report));
    assert.equal(report.from_schema, report.to_schema);
    assert.equal(stack.serve.settings().config_schema_version, report.to_schema);

    const reloaded = page.waitForEvent('load');
    await wizard.getByRole('button', { name: 'Open Tovrani' }).click();
    await reloaded;
    await ui.shell(page).waitFor();
    await page.waitForLoadState('networkidle');
    await expectCount(ui.pairing(page), 0);

    assert.ok(await stack.browser.cookie('tovrani_session'));
    assert.equal(await page.evaluate(() => localStorage.getItem('tovrani.accessCode')), null);
    // Shown this one time: nothing on the page or in the address holds it any more.
    assert.equal((await page.content()).includes(code), false);
    assert.equal(page.url().includes(code), false);
  });
});

// The permission and question dialogs over a live page, answering real waiters on the engine.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';

import { useStack } from './lib/harness.mjs';
import { ui } from './lib/app.mjs';
import { expectCount } from './lib/expect.mjs';
import { routed } from './lib/routed.mjs';

describe('dialogs', () => {
  const stack = useStack({ pair: true });
  before(async () => {
    await ui.shell(stack.page).waitFor();
    // The dialogs' sockets make the page a surface that can be asked.
    await stack.page.waitForLoadState('networkidle');
  });

  // A waiter as a command-line agent would start it: the call returns with the decision.
  const ask = (label) => stack.serve.request('POST', '/engine/api/approvals/request', {
    body: { tool: 'shell', label, args: { command: 'ls -la' }, mode: 'ask' },
  });

  it('"Allow once" allows the waiter, and Escape on the next denies it', async () => {
    const first = ask('list the folder');
    const dialog = ui.permission(stack.page);
    await dialog.getByText('Permission required').waitFor();
    await dialog.getByText('list the folder').first().waitFor();
    await dialog.getByTestId('permission-allow').filter({ hasText: 'Allow once' }).click();
    const allowed = await first;
    assert.equal(allowed.status, 200);
    assert.equal(allowed.json.allow, true);
    await dialog.waitFor({ state: 'hidden' });

    const second = ask('list it again');
    await dialog.getByText('list it again').first().waitFor();
    await stack.page.keyboard.press('Escape');
    const denied = await second;
    assert.deepEqual([denied.json.allow, denied.json.reason], [false, 'denied by user']);
    await dialog.waitFor({ state: 'hidden' });
  });

  it('the password variant posts the password for its request', async () => {
    // No engine route starts a password request, so the pending list the dialog loads carries one.
    const pending = { id: 'appr-pw000001', tool: 'system', label: 'restart the model server',
      needs_password: true, origin: 'web', created: new Date().toISOString() };
    let answered = false;
    const unlist = await routed(stack.page, 'approval needing the administrator password', '**/engine/api/approvals', (route) => {
      if (route.request().method() !== 'GET' || answered) return route.continue();
      return route.fulfill({ json: { pending: [pending] } });
    });
    let resolvePosted;
    const posted = new Promise((resolve) => {
      resolvePosted = resolve;
    });
    const unpost = await routed(stack.page, 'approval needing the administrator password', '**/engine/api/approvals/password', (route) => {
      answered = true;
      resolvePosted(route.request().postDataJSON());
      return route.fulfill({ json: { ok: true, id: pending.id } });
    });
    await stack.page.reload();
    const dialog = ui.permission(stack.page);
    await dialog.getByText('restart the model server').first().waitFor();
    await dialog.getByTestId('permission-password').fill('hunter2');
    await dialog.getByTestId('permission-password').press('Enter');
    assert.deepEqual(await posted, { id: pending.id, password: 'hunter2' });
    await unpost();
    await unlist();
  });

  it('a multi-select question returns the checked labels, and "Skip — you decide" an empty list', async () => {
    const question = (text) => stack.serve.request('POST', '/engine/api/questions/ask', {
      body: { origin: 'cli', questions: [{ header: 'Colours', question: text, multi_select: true,
        options: [{ label: 'Red' }, { label: 'Green', description: 'like grass' }, { label: 'Blue' }] }] },
    });
    const dialog = ui.question(stack.page);
    const first = question('Which colours?');
    await dialog.getByText('Which colours?').waitFor();
    await expectCount(dialog.locator('input[type="checkbox"]'), 3);

    await dialog.getByRole('checkbox', { name: /Red/ }).check();
    await dialog.getByRole('checkbox', { name: /Blue/ }).check();
    await dialog.getByRole('button', { name: 'Send answer' }).click();
    const answered = await first;
    assert.equal(answered.json.answered, true);
    assert.deepEqual(answered.json.answers.map((a) => a.selected), [['Red', 'Blue']]);
    await dialog.waitFor({ state: 'hidden' });

    const second = question('Which ones now?');
    await dialog.getByText('Which ones now?').waitFor();
    await dialog.getByRole('button', { name: 'Skip — you decide' }).click();
    const skipped = await second;
    assert.deepEqual([skipped.json.answered, skipped.json.answers], [true, []]);
  });
});

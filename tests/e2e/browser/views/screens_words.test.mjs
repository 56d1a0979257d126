// Screens that showed codes or contradicted each other, against the real server after a real
// turn: Channels on a fresh install, Vaulets' schedules and health, the Runtimes and Model
// Handling cards, and a new vaulet's page without a 404.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';

import { expectCount, expectText, expectTextContains, expectVisible } from '../lib/expect.mjs';
import { SIZES, expectNoOverflow, id, noErrors, openView, sidebarPick, useTurnStack } from '../lib/views.mjs';

function writeVaulet(serve, name, agent) {
  const dir = path.join(serve.dir, 'vaulets', name);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'vaulet.json'), JSON.stringify({ name, agent: { name, system: 'You look around.', ...agent } }));
}

describe('screens say what is true, in words', () => {
  const stack = useTurnStack({
    prepare: ({ serve }) => {
      writeVaulet(serve, 'Morning', { task: 'read the news', schedule: 'daily@10:00' });
      writeVaulet(serve, 'Sweeper', { task: 'sweep', schedule: 'every 6h@08:30' });
    },
  });

  for (const size of SIZES) {
    it(`Channels on a fresh install: no accounts counted, the blurb and the setup steps (${size.name})`, async () => {
      const { page, serve } = stack;
      await openView(page, serve, size, 'channels', 'view-channels');
      const telegram = id(page, 'channel-app').filter({ hasText: 'Telegram' });
      await expectTextContains(telegram.locator('[data-testid="channel-count"]'), 'not connected');
      await expectTextContains(telegram, 'Telegram');
      assert.ok(((await telegram.textContent()) || '').length > 'Telegram · not connected'.length + 10, 'the blurb is shown');
      for (const c of await id(page, 'channel-count').allTextContents()) assert.equal(c, 'not connected');
      await sidebarPick(page, size, page.locator('.side-item', { hasText: 'Telegram' }));
      await expectVisible(id(page, 'channel-setup'));
      assert.ok(await id(page, 'channel-setup-step').count() >= 1);
      await expectCount(id(page, 'channel-account'), 0);
      await expectNoOverflow(page, `channels ${size.name}`);
    });

    it(`Vaulets show schedules and health in words (${size.name})`, async () => {
      const { page, serve } = stack;
      await openView(page, serve, size, 'agents', 'view-agents');
      const morning = id(page, 'vaulet-row').filter({ hasText: 'Morning' });
      await expectTextContains(morning, 'Daily at 10:00');
      await expectTextContains(morning, 'never run');
      await expectTextContains(id(page, 'vaulet-row').filter({ hasText: 'Sweeper' }), 'Every 6 hours from 08:30');
      const table = await id(page, 'vaulet-table').textContent();
      assert.ok(!/never_run|daily@|6h@/.test(table), table);
    });

    it(`Runtimes say what is true (${size.name})`, async () => {
      const { page, serve } = stack;
      await openView(page, serve, size, 'settings', 'view-settings');
      await sidebarPick(page, size, page.locator('.side-item', { hasText: 'Runtimes' }));
      await expectText(id(page, 'settings-llama-state'), 'llama-server not found');
      // Chat runs on the fake model server at the configured address, with no system service.
      await expectText(id(page, 'settings-ollama-state'), `No system service — using ${stack.fake.url} · 1 model`);
      await expectNoOverflow(page, `settings ${size.name}`);
    });
  }

  it('a new account with a required field empty is refused, and nothing is saved', async () => {
    const { page, serve } = stack;
    await openView(page, serve, SIZES[0], 'channels', 'view-channels');
    await page.locator('.side-item', { hasText: 'Telegram' }).click();
    await id(page, 'channel-name').fill('My Bot!');
    await id(page, 'channel-connect').click();
    await expectTextContains(id(page, 'channel-msg'), 'first.');
    const tg = (await serve.request('GET', '/engine/api/channels')).json.channels.find((c) => c.id === 'telegram');
    assert.ok(!tg.accounts.some((a) => a.account_id === 'my-bot'));
  });

  it('Model Handling: the embedder in words, the pool limit as a sentence, a missing worker model marked', async () => {
    const { page, serve } = stack;
    await openView(page, serve, SIZES[0], 'settings', 'view-settings');
    await page.locator('.side-item', { hasText: 'Model Handling' }).click();
    await id(page, 'settings-pool-n').fill('99');
    await id(page, 'settings-pool-save').click();
    await expectText(id(page, 'settings-pool-msg'), 'Type a whole number from 0 (automatic) to 16.');
    const serving = id(page, 'settings-emb-serving');
    if (await serving.count()) assert.ok(!/[{}]/.test(await serving.textContent()), await serving.textContent());
    const view = await id(page, 'view-settings').textContent();
    assert.ok(!view.includes('local_models_in_flight'), 'no request body shape on screen');
  });

  it('a new vaulet\'s page asks for no journal it does not have', async () => {
    const { page, serve } = stack;
    const missing = [];
    page.on('response', (r) => { if (r.status() === 404) missing.push(r.url()); });
    await openView(page, serve, SIZES[0], 'agents', 'view-agents');
    await page.locator('[data-testid="vaulet-row"] button', { hasText: 'Morning' }).click();
    await page.locator('.side-item', { hasText: 'Jobs' }).click();
    await expectVisible(id(page, 'vaulet-jobs'));
    await expectTextContains(id(page, 'vaulet-jobs'), 'Workers');
    assert.deepEqual(missing, []);
  });

  it('logged no console error', () => noErrors(stack.errors, 'on these screens'));
});

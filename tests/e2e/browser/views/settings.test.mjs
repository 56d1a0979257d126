// The Settings view against the real server: update check, agent pool refusal, access log and
// signing out of this device.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { pair, useStack, waitFor } from '../lib/harness.mjs';
import { ui } from '../lib/app.mjs';
import { expectCount, expectDisabled, expectEventually, expectText, expectValue } from '../lib/expect.mjs';
import { routed } from '../lib/routed.mjs';

const id = (page, name) => page.locator(`[data-testid="${name}"]`);

async function openSettings(page, section) {
  await ui.shell(page).waitFor();
  await id(page, 'nav-settings').click();
  await id(page, 'view-settings').waitFor();
  if (section) await page.locator('.side-item', { hasText: section }).click();
}

const text = async (loc) => ((await loc.textContent()) || '').replace(/\s+/g, ' ').trim();

describe('settings view', () => {
  const stack = useStack();

  it('shows current → latest from the version route, routed and real', async () => {
    const page = await pair(stack.browser, stack.serve);
    await openSettings(page, 'General');
    // No build is published for this platform: the real answer says so beside the current version.
    await id(page, 'settings-update-check').click();
    await waitFor(async () => /— no build for this platform$/.test(await text(id(page, 'settings-update-versions'))),
      { what: 'the real version answer' });
    assert.doesNotMatch(await text(id(page, 'view-settings')), /up to date/);

    const unroute = await routed(page, 'a newer release', '**/api/version', (r) => r.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({ current: 'R4_beta_v0.0.8', latest: 'R4_beta_v0.0.9', update_available: true, error: '' }),
    }));
    await id(page, 'settings-update-check').click();
    await waitFor(async () => (await text(id(page, 'settings-update-versions'))) === 'R4_beta_v0.0.8 → R4_beta_v0.0.9',
      { what: 'the routed newer version' });
    await expectCount(id(page, 'settings-update-now'), 1);
    await unroute();
  });

  it('shows the server refusal for an agent pool of 17 and keeps a valid one', async () => {
    const page = await pair(stack.browser, stack.serve);
    await openSettings(page, 'Model Handling');
    await id(page, 'settings-pool-n').fill('17');
    await id(page, 'settings-pool-save').click();
    await waitFor(async () => (await text(id(page, 'settings-pool-msg'))) === 'Type a whole number from 0 (automatic) to 16.',
      { what: 'the refusal' });
    assert.notEqual(stack.serve.settings().schedule_local_models_in_flight, 17);
    await id(page, 'settings-pool-n').fill('3');
    await id(page, 'settings-pool-save').click();
    await waitFor(async () => (await text(id(page, 'settings-pool-msg'))) === 'Saved.', { what: 'the save' });
    assert.equal(stack.serve.settings().schedule_local_models_in_flight, 3);
  });

  it('saves context & compaction through the engine and shows its refusal', async () => {
    const page = await pair(stack.browser, stack.serve);
    await openSettings(page, 'Model Handling');
    await waitFor(async () => (await id(page, 'settings-cmp-threshold').inputValue()) !== '', { what: 'the compaction settings' });
    await id(page, 'settings-cmp-threshold').fill('30');
    await id(page, 'settings-cmp-keep').fill('30');
    await id(page, 'settings-cmp-save').click();
    await waitFor(async () => /keep_verbatim_messages must be smaller than threshold_messages/.test(await text(id(page, 'settings-compaction-msg'))),
      { what: 'the refusal' });
    await id(page, 'settings-cmp-keep').fill('4');
    await id(page, 'settings-cmp-mid').check();
    await id(page, 'settings-cmp-save').click();
    await waitFor(async () => (await text(id(page, 'settings-compaction-msg'))) === 'Saved.', { what: 'the save' });
    const saved = stack.serve.settings();
    assert.equal(saved.compaction_threshold_messages, 30);
    assert.equal(saved.compaction_keep_verbatim_messages, 4);
    assert.equal(saved.mid_turn_compaction, true);
    await expectValue(id(page, 'settings-cmp-threshold'), '30');
  });

  it('sets the LumaWeb embedder through the engine', async () => {
    const page = await pair(stack.browser, stack.serve);
    await openSettings(page, 'Model Handling');
    await id(page, 'settings-embedder').waitFor();
    await id(page, 'settings-emb-url').fill('http://127.0.0.1:9/v1');
    await id(page, 'settings-emb-model').fill('embed-<b>x</b>');
    await id(page, 'settings-emb-auto').uncheck();
    await id(page, 'settings-emb-save').click();
    await waitFor(() => stack.serve.settings().lumaweb_embed_url === 'http://127.0.0.1:9/v1', { what: 'the saved embedder' });
    const saved = stack.serve.settings();
    assert.equal(saved.lumaweb_embed_model, 'embed-<b>x</b>');
    assert.equal(saved.lumaweb_embed_auto, 'off');
    await waitFor(async () => !(await id(page, 'settings-emb-save').isDisabled()), { what: 'Set & Index to finish' });
  });

  it('shows the Ollama runtime state and offers only the actions the engine allows', async () => {
    const page = await pair(stack.browser, stack.serve);
    // Until both the engine's report and the address check have answered the card is checking,
    // never "Not installed" on half the facts.
    let release;
    const held = new Promise((r) => { release = r; });
    const unroute = await routed(page, 'address check held', '**/api/setup/embedder', async (r) => { await held; return r.continue(); });
    await openSettings(page, 'Runtimes');
    await waitFor(async () => (await id(page, 'settings-ollama-start').count()) === 1, { what: 'the engine\'s report' });
    await expectText(id(page, 'settings-ollama-state'), 'checking…', { trim: true });
    release();
    await unroute();
    const real = (await stack.serve.request('GET', '/engine/api/system/elevated')).json.ollama;
    await waitFor(async () => (await id(page, 'settings-ollama-start').count()) === 1, { what: 'the runtime state' });
    await expectText(id(page, 'settings-ollama'), real.installed ? /Installed/ : /Not installed/, { squash: true });
    for (const n of ['start', 'stop', 'gpu', 'update']) {
      await expectDisabled(id(page, `settings-ollama-${n}`), !real.actions[n].enabled, { what: `${n} disabled ${!real.actions[n].enabled}` });
    }
    // The agent shell card is Windows-only; this engine reports Linux.
    assert.equal((await stack.serve.request('GET', '/engine/api/system/shell')).json.os, 'linux');
    await expectCount(id(page, 'settings-shell'), 0);
  });

  it('lists access-log entries and marks unauthenticated ones', async () => {
    assert.equal((await stack.serve.request('GET', '/api/brain-log', { auth: false })).status, 401);
    const page = await pair(stack.browser, stack.serve);
    await openSettings(page, 'Network Access');
    const rows = page.locator('[data-testid="access-entry"]');
    await waitFor(async () => (await rows.count()) > 0, { what: 'access-log rows' });
    const all = await expectEventually(() => rows.allTextContents(),
      (rs) => rs.filter((r) => r.includes('·unauth')).some((r) => r.includes('/api/brain-log') && r.includes('401')),
      { what: 'the unauthenticated /api/brain-log 401 marked' });
    assert.ok(all.some((r) => !r.includes('·unauth')), 'signed-in rows are not marked');
  });

  it('signs out of this device after its confirmation and shows the pairing screen', async () => {
    const page = await pair(stack.browser, stack.serve);
    await openSettings(page, 'Network Access');
    await id(page, 'logout').click();
    await id(page, 'confirm-dialog').waitFor();
    await id(page, 'confirm-ok').click();
    await ui.pairing(page).first().waitFor();
    await expectCount(ui.pairing(page), 1);

  });

  it('serves no probe view and no placeholder card text', async () => {
    const doc = await stack.serve.request('GET', '/', { auth: false });
    const src = doc.text.match(/src="(\/assets\/[^"]+\.js)"/)[1];
    const js = await (await fetch(stack.serve.url + src)).text();
    assert.doesNotMatch(js, /Further cards arrive with a later version/);
    assert.doesNotMatch(js, /view-result/);
  });
});

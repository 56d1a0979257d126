// The Settings cards that edit models, keys, the engine connection and network access, against
// the real `tovrani serve`: each save reaches the server and reads back, typed secrets stay out of
// the browser, and the node routes' 403 is answered with the access code once.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { ACCESS_CODE, pair, useStack, waitFor } from '../lib/harness.mjs';
import { ui } from '../lib/app.mjs';
import { routed } from '../lib/routed.mjs';
import {
  expectAttribute, expectChecked, expectCount, expectDisabled, expectEventually, expectText, expectValue,
} from '../lib/expect.mjs';

const id = (page, name) => page.locator(`[data-testid="${name}"]`);
const text = async (loc) => ((await loc.textContent()) || '').replace(/\s+/g, ' ').trim();

async function openSection(page, section) {
  await ui.shell(page).waitFor();
  if (!(await id(page, 'view-settings').count())) {
    await id(page, 'nav-settings').click();
    await id(page, 'view-settings').waitFor();
  }
  await page.locator('.side-item', { hasText: section }).click();
}

// Every request the page sends to paths matching `re`, with its body.
function recordRequests(page, re) {
  const seen = [];
  page.on('request', (r) => {
    if (re.test(new URL(r.url()).pathname)) seen.push({ method: r.method(), path: new URL(r.url()).pathname, body: r.postData() });
  });
  return seen;
}

async function storageText(page) {
  return page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }) + document.cookie);
}

describe('settings cards', () => {
  const stack = useStack({
    fake: {
      models: [
        { name: 'm', parameter_size: '7B', capabilities: ['completion', 'tools'] },
        { name: 'eye', parameter_size: '4B', capabilities: ['completion', 'vision'] },
      ],
    },
    // The vision check asks the Ollama named in the settings; every test pairs again, and the
    // access-code retries go through the sign-in rate limit, so that limit is raised to its ceiling.
    serve: ({ fake }) => ({ settings: { ollama_url: fake.url, rate_limit_auth_per_min: 60 } }),
    prepare: async ({ serve }) => {
      for (const body of [
        { id: 'gpt-a', provider: 'openai', label: 'A <b>model</b>' },
        { id: 'gpt-b', provider: 'openai', api_key: 'sk-old-bbbbbbbbbbbbbbbb' },
      ]) {
        assert.equal((await serve.request('POST', '/api/models/custom/add', { body })).status, 200);
      }
    },
  });

  it('saves the vision tool through the engine, reads it back and shows refusals', async () => {
    const page = await pair(stack.browser, stack.serve);
    await openSection(page, 'Model Handling');
    const model = id(page, 'settings-vision-model');
    await waitFor(async () => (await model.locator('option').count()) >= 3, { what: 'the vision choices' });
    const options = await expectEventually(() => model.locator('option').allTextContents(),
      (o) => o.includes('eye') && o.includes('cloud:gpt-a — may not see images'), { what: 'eye and gpt-a among the vision choices' });
    assert.ok(!options.some((o) => o.startsWith('m')), 'a model without vision is not offered');
    await expectAttribute(id(page, 'settings-vision-max'), 'placeholder', '1000');
    await expectAttribute(id(page, 'settings-vision-think-max'), 'placeholder', '2500');

    await model.selectOption('eye');
    await id(page, 'settings-vision-thinking').selectOption('on');
    await id(page, 'settings-vision-max').fill('4001');
    await id(page, 'settings-vision-save').click();
    await waitFor(async () => /vision_max_tokens must be 0\.\.4000/.test(await text(id(page, 'settings-vision-msg'))), { what: 'the refusal' });
    assert.notEqual(stack.serve.settings().vision_model, 'eye', 'a refused save changes nothing');

    await id(page, 'settings-vision-max').fill('1200');
    await id(page, 'settings-vision-think-max').fill('');
    await id(page, 'settings-vision-save').click();
    await waitFor(async () => (await text(id(page, 'settings-vision-msg'))) === 'Saved.', { what: 'the save' });
    const s = stack.serve.settings();
    assert.deepEqual([s.vision_model, s.vision_thinking, s.vision_max_tokens, s.vision_thinking_max_tokens ?? 0], ['eye', 'on', 1200, 0]);

    // A fresh view reads it back from the engine.
    await page.reload();
    await openSection(page, 'Model Handling');
    await waitFor(async () => (await model.inputValue()) === 'eye', { what: 'the saved model' });
    await expectValue(id(page, 'settings-vision-thinking'), 'on');
    await expectValue(id(page, 'settings-vision-max'), '1200');
    await expectValue(id(page, 'settings-vision-think-max'), '');
  });

  it('saves the delegation worker model', async () => {
    const page = await pair(stack.browser, stack.serve);
    await openSection(page, 'Model Handling');
    const pick = id(page, 'settings-delegate-model');
    await waitFor(async () => (await pick.locator('option', { hasText: 'eye' }).count()) === 1, { what: 'the model list' });
    await pick.selectOption('eye');
    await id(page, 'settings-delegate-save').click();
    await waitFor(async () => (await text(id(page, 'settings-delegate-msg'))) === 'Saved.', { what: 'the save' });
    assert.equal(stack.serve.settings().delegate_model, 'eye');
    assert.equal((await stack.serve.request('GET', '/engine/api/config')).json.delegate_model, 'eye');
  });

  it('updates only the typed cloud keys, after its confirmation, and keeps none in the browser', async () => {
    const page = await pair(stack.browser, stack.serve);
    const posts = recordRequests(page, /^\/api\/models\/custom\/keys$/);
    await openSection(page, 'Runtimes');
    const rows = id(page, 'settings-cloud-model');
    await waitFor(async () => (await rows.count()) === 2, { what: 'the saved cloud models' });
    await expectText(rows.nth(0), /A <b>model<\/b> gpt-a · openai · no key/, { squash: true });
    await expectText(rows.nth(1), /gpt-b .* key saved/, { squash: true });
    await expectText(id(page, 'settings-providers'), /Ollama: 2 models/, { squash: true });

    await id(page, 'settings-keys-open').click();
    await id(page, 'settings-keys-save').click();
    await expectText(id(page, 'settings-custom-msg'),
      'Nothing to update — every field was left blank, saved keys are unchanged.', { squash: true });
    assert.equal(posts.length, 0);

    const key = 'sk-new-aaaaaaaaaaaaaaaaaaaa';
    await page.locator('[data-testid="settings-key"][data-model="gpt-a"]').fill(key);
    // Cancelled: nothing is sent and the typed key stays in its field.
    await id(page, 'settings-keys-save').click();
    await expectText(id(page, 'confirm-dialog'), /Overwrite saved keys\?/, { squash: true });
    await id(page, 'confirm-dialog').locator('button', { hasText: 'Cancel' }).click();
    assert.equal(posts.length, 0);
    await id(page, 'settings-keys-save').click();
    await id(page, 'confirm-ok').click();
    await waitFor(async () => (await text(id(page, 'settings-custom-msg'))) === 'Updated: gpt-a', { what: 'the update' });
    assert.equal(posts.length, 1);
    assert.deepEqual(JSON.parse(posts[0].body), { keys: { 'gpt-a': key } });
    await waitFor(async () => /gpt-a · openai · key saved/.test(await text(rows.nth(0))), { what: 'the key to read back' });
    const saved = (await stack.serve.request('GET', '/api/models/custom')).json.models;
    assert.deepEqual(saved.map((m) => [m.id, m.has_key]), [['gpt-a', true], ['gpt-b', true]]);
    await expectCount(page.locator('[data-testid="settings-key"]'), 0);
    const everything = (await storageText(page)) + (await page.content());
    assert.ok(!everything.includes(key), 'the typed key is gone from the page and its storage');
  });

  it('shows the engine, its services and the GPU, and the real GPU-access fix answer', async () => {
    const page = await pair(stack.browser, stack.serve);
    await openSection(page, 'Network Access');
    const state = (await stack.serve.request('GET', '/engine/api/state')).json;
    await waitFor(async () => /services running/.test(await text(id(page, 'settings-connection'))), { what: 'the engine state' });
    await expectText(id(page, 'settings-engine-state'), new RegExp(`${state.running} of ${state.services} services running`), { squash: true });
    const gpu = (await stack.serve.request('GET', '/api/state')).json.gpu;
    await waitFor(async () => (await text(id(page, 'settings-gpu'))).includes(`GPU: ${gpu.vendor}`), { what: 'the GPU' });
    const real = (await stack.serve.request('POST', '/api/setup/gpu-access/fix')).json;
    await id(page, 'settings-gpu-fix').click();
    await expectText(id(page, 'settings-gpu-fix-result'), real.ok ? /^✓/ : /^✗/, { squash: true });
    if (real.method === 'none') await expectText(id(page, 'settings-gpu-fix-result'), /nothing to repair on this system/, { squash: true });
  });

  it('keeps network edits as a draft: Discard drops them, Save after its confirmation stores them', async () => {
    const page = await pair(stack.browser, stack.serve);
    await openSection(page, 'Network Access');
    const lock = id(page, 'settings-net-lock');
    const devices = id(page, 'settings-net-devices');
    await lock.waitFor();
    await expectDisabled(id(page, 'settings-net-save'));
    await lock.check();
    await devices.fill('laptop-1\n  phone-2 \n');
    await id(page, 'settings-net-discard').click();
    await waitFor(async () => (await devices.inputValue()) === '' && !(await lock.isChecked()), { what: 'the discard' });

    await lock.check();
    await devices.fill('laptop-1\n  phone-2 \n');
    await id(page, 'settings-net-save').click();
    await id(page, 'confirm-dialog').locator('button', { hasText: 'Cancel' }).click();
    assert.notEqual(stack.serve.settings().tailscale_device_lock, true);
    await id(page, 'settings-net-save').click();
    await id(page, 'confirm-ok').click();
    await waitFor(async () => (await text(id(page, 'settings-network-msg'))) === 'Saved.', { what: 'the save' });
    const s = stack.serve.settings();
    assert.equal(s.tailscale_device_lock, true);
    assert.deepEqual(s.allowed_devices, ['laptop-1', 'phone-2']);
    await page.reload();
    await openSection(page, 'Network Access');
    await waitFor(async () => (await id(page, 'settings-net-devices').inputValue()) === 'laptop-1\nphone-2', { what: 'the read-back' });
    await expectChecked(id(page, 'settings-net-lock'), true);
    await expectDisabled(id(page, 'settings-net-save'));
    assert.equal((await stack.serve.request('POST', '/api/network', { body: { tailscale_device_lock: false, allowed_devices: [] } })).status, 200);
  });

  it('switches tailnet devices onto the allowed list (a routed device list: no tailnet runs here)', async () => {
    assert.equal((await stack.serve.request('GET', '/api/node/peers')).json.available, false);
    const page = await pair(stack.browser, stack.serve);
    const unroute = await routed(page, 'a tailnet with devices', '**/api/node/peers', (r) => r.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({
        available: true, allowed_devices: null, device_lock: false,
        peers: [
          { identity: 'nSELF', hostname: 'this-box', os: 'linux', online: true, self: true, allowed: true },
          { identity: 'nLAP', hostname: 'laptop <b>1</b>', os: 'macOS', online: false, self: false, allowed: false },
        ],
      }),
    }));
    await openSection(page, 'Network Access');
    const rows = id(page, 'settings-peer');
    await waitFor(async () => (await rows.count()) === 2, { what: 'the devices' });
    await expectText(rows.nth(1), /laptop <b>1<\/b> macOS · offline/, { squash: true });
    await expectDisabled(rows.nth(0).locator('input'));
    await rows.nth(1).locator('input').check();
    await expectValue(id(page, 'settings-net-devices'), 'nLAP');
    // The save's reply reaches the page only after the next edit, as on a loaded machine: that
    // edit is a newer draft and stays.
    let release;
    const held = new Promise((r) => { release = r; });
    const unhold = await routed(page, 'save reply held', '**/api/network', async (route, request) => {
      if (request.method() !== 'POST') return route.fallback();
      const res = await route.fetch();
      await held;
      return route.fulfill({ response: res });
    });
    await id(page, 'settings-net-save').click();
    await id(page, 'confirm-ok').click();
    await waitFor(() => JSON.stringify(stack.serve.settings().allowed_devices) === '["nLAP"]', { what: 'the saved device' });
    await rows.nth(1).locator('input').uncheck();
    await expectValue(id(page, 'settings-net-devices'), '');
    release();
    await id(page, 'settings-network').getByText('Saved.', { exact: true }).waitFor();
    await expectValue(id(page, 'settings-net-devices'), '');
    await expectChecked(rows.nth(1).locator('input'), false);
    await id(page, 'settings-net-discard').click();
    await expectValue(id(page, 'settings-net-devices'), 'nLAP');
    await unhold();
    await unroute();
    assert.equal((await stack.serve.request('POST', '/api/network', { body: { allowed_devices: [] } })).status, 200);
  });

  it('asks for the access code on the real 403 and repeats the request with it once', async () => {
    const page = await pair(stack.browser, stack.serve);
    const posts = recordRequests(page, /^\/api\/node\/config$/);
    await openSection(page, 'Network Access');
    const share = id(page, 'settings-share');
    await share.waitFor();
    await expectChecked(share, false);

    // A wrong code: the server refuses again, the switch stays off.
    await share.click();
    await id(page, 'settings-code-dialog').waitFor();
    await expectText(id(page, 'settings-code-dialog').locator('h3'),
      "Enter this device's access code to let other computers use this one's models", { squash: true });
    await id(page, 'settings-code-input').fill('zelvo_wrong');
    await id(page, 'settings-code-ok').click();
    await waitFor(async () => /access code did not match/.test(await text(id(page, 'settings-node-msg'))), { what: 'the second refusal' });
    await expectChecked(share, false);
    assert.equal(stack.serve.settings().cluster_enabled ?? false, false);

    // Cancelled: one request, no retry.
    const before = posts.length;
    await share.click();
    await id(page, 'settings-code-dialog').locator('button', { hasText: 'Cancel' }).click();
    await waitFor(async () => (await text(id(page, 'settings-node-msg'))) === 'Not changed.', { what: 'the cancel' });
    assert.equal(posts.length, before + 1);
    await expectChecked(share, false);

    await share.click();
    await id(page, 'settings-code-input').fill(ACCESS_CODE);
    await id(page, 'settings-code-ok').click();
    await waitFor(() => stack.serve.settings().cluster_enabled === true, { what: 'sharing on' });
    const last = posts.slice(-2).map((p) => JSON.parse(p.body));
    assert.deepEqual(last, [{ enabled: true }, { enabled: true, access_code: ACCESS_CODE }]);
    await waitFor(async () => await share.isChecked(), { what: 'the switch' });
    // This server listens on loopback only: the warning says no peer can reach it.
    await id(page, 'settings-loopback-warning').waitFor();
    assert.ok(!(await storageText(page)).includes(ACCESS_CODE), 'the code is not kept');

    // Access mode and switching off need no code.
    await id(page, 'settings-node-tailnet').click();
    await waitFor(() => stack.serve.settings().cluster_mode === 'tailnet', { what: 'the mode' });
    await share.click();
    // The page's own state after the reply, not the server's file, says when the redraw is done.
    await expectChecked(share, false);
    await expectCount(id(page, 'settings-loopback-warning'), 0);
    await expectCount(id(page, 'settings-code-dialog'), 0);
    await waitFor(() => stack.serve.settings().cluster_enabled === false, { what: 'sharing off' });
  });

  it('issues a token shown once, links a computer with it, forgets it, and revokes the grant', async () => {
    const page = await pair(stack.browser, stack.serve);
    await stack.browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stack.serve.url });
    await openSection(page, 'Network Access');
    await id(page, 'settings-grant-label').fill('laptop <i>x</i>');
    await id(page, 'settings-grant-tier').selectOption('observe');
    await id(page, 'settings-grant-ttl').selectOption('168');
    await id(page, 'settings-grant-models').fill('m, eye');
    await id(page, 'settings-grant-issue').click();
    await id(page, 'settings-code-input').fill(ACCESS_CODE);
    await id(page, 'settings-code-ok').click();
    const secretEl = id(page, 'settings-grant-secret');
    await secretEl.waitFor();
    const secret = await text(secretEl);
    assert.match(secret, /^mulp_[^.]+\..+/);
    const listed = (await stack.serve.request('GET', '/api/node/grants')).json.grants;
    assert.equal(listed.length, 1);
    assert.deepEqual([listed[0].label, listed[0].tier, listed[0].models], ['laptop <i>x</i>', 'observe', ['m', 'eye']]);
    assert.ok(!JSON.stringify(listed).includes(secret.split('.')[1]), 'the list never carries the secret');
    await expectText(id(page, 'settings-grant'), /laptop <i>x<\/i> · observe · active/, { squash: true });

    await id(page, 'settings-grant-copy').click();
    await waitFor(async () => /Cop(ied|y failed)/.test(await text(id(page, 'settings-grants-msg'))), { what: 'the copy' });
    if ((await text(id(page, 'settings-grants-msg'))) === 'Copied.') {
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), secret);
    }
    // Drawn once: the redraw took it off the page, and nothing kept it.
    await expectCount(secretEl, 0);
    assert.ok(!((await storageText(page)) + (await page.content())).includes(secret));

    // Links: this machine itself is refused with the server's reason; another address is linked.
    await id(page, 'settings-link-host').fill('127.0.0.1');
    await id(page, 'settings-link-token').fill(secret);
    await id(page, 'settings-link-add').click();
    await waitFor(async () => /that is THIS machine/.test(await text(id(page, 'settings-links-msg'))), { what: 'the refusal' });
    await expectValue(id(page, 'settings-link-token'), '', { what: 'the token field is cleared once sent' });
    await id(page, 'settings-link-host').fill('127.0.0.2');
    await id(page, 'settings-link-token').fill(secret);
    await id(page, 'settings-link-add').click();
    await waitFor(async () => (await id(page, 'settings-link').count()) === 1, { what: 'the link' });
    await expectText(id(page, 'settings-link'), /127\.0\.0\.2 · unreachable/, { squash: true });

    assert.deepEqual((await stack.serve.request('GET', '/api/node/links')).json.links.map((l) => l.host), ['127.0.0.2']);
    await id(page, 'settings-link-forget').click();
    await id(page, 'confirm-ok').click();
    await waitFor(async () => (await id(page, 'settings-link').count()) === 0, { what: 'the forget' });
    assert.deepEqual((await stack.serve.request('GET', '/api/node/links')).json.links, []);

    await id(page, 'settings-grant-revoke').click();
    await waitFor(async () => /· revoked/.test(await text(id(page, 'settings-grant'))), { what: 'the revoke' });
    assert.equal((await stack.serve.request('GET', '/api/node/grants')).json.grants[0].status, 'revoked');
  });

  it('fits a phone screen in every section', async () => {
    const page = await pair(stack.browser, stack.serve);
    for (const section of ['General', 'Model Handling', 'Runtimes', 'Network Access']) {
      await page.setViewportSize({ width: 1280, height: 900 });
      await openSection(page, section);
      await page.waitForLoadState('networkidle');
      await page.setViewportSize({ width: 360, height: 740 });
      const wide = await page.evaluate(() => {
        const out = [];
        for (const el of document.querySelectorAll('[data-testid="view-settings"], [data-testid="view-settings"] .card')) {
          if (el.scrollWidth > el.clientWidth + 1) out.push(`${el.getAttribute('data-testid') || el.className}: ${el.scrollWidth} > ${el.clientWidth}`);
        }
        return out;
      });
      assert.deepEqual(wide, [], section);
    }
    await page.setViewportSize({ width: 1280, height: 900 });
    assert.deepEqual(stack.browser.pageErrors, []);
  });
});

describe('settings cards with a failing server', () => {
  const stack = useStack({ serve: { env: { TOVRANI_NO_ENGINE: '1' } } });

  it('shows an error line in each card and keeps working', async () => {
    const page = await pair(stack.browser, stack.serve);
    const hint = (await stack.serve.request('GET', '/engine/api/state')).json.hint;
    await openSection(page, 'Network Access');
    await waitFor(async () => (await text(id(page, 'settings-engine-msg'))) === `engine offline — ${hint}`, { what: 'the offline line' });
    await openSection(page, 'Model Handling');
    await waitFor(async () => /^engine offline — /.test(await text(id(page, 'settings-config-msg'))), { what: 'the vision card error' });

    // The whole server goes away: every card of the section says so, the page stays usable.
    await stack.serve.stop();
    stack.serve = null;
    await openSection(page, 'Network Access');
    for (const k of ['network', 'node', 'links', 'grants']) {
      await waitFor(async () => (await id(page, `settings-${k}-msg`).count()) === 1, { what: `the ${k} error` });
    }
    await id(page, 'settings-share').click();
    await waitFor(async () => (await text(id(page, 'settings-node-msg'))).length > 0, { what: 'the failed change' });
    await openSection(page, 'Runtimes');
    await waitFor(async () => (await id(page, 'settings-custom-msg').count()) === 1, { what: 'the keys card error' });
    assert.deepEqual(stack.browser.pageErrors, []);
  });
});

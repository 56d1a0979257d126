// Brelm against the real engine: a tool switched off is disabled in the engine's list, and a
// service switched off greys its tools.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { Browser, FakeModel, Serve, pair, waitFor } from '../lib/harness.mjs';
import { ui } from '../lib/app.mjs';

describe('brelm view', () => {
  let fake;
  let serve;
  let browser;
  let page;
  before(async () => {
    fake = await FakeModel.start();
    serve = await Serve.start({ fake });
    browser = await Browser.start();
    page = await pair(browser, serve);
    await ui.shell(page).waitFor();
    await page.click('[data-testid="nav-brelm"]');
  });
  after(async () => {
    await browser?.stop();
    await serve?.stop();
    await fake?.stop();
  });

  const engineTools = async () => (await serve.request('GET', '/engine/api/tools')).json || [];

  it('switching a tool off shows it disabled in the engine', async () => {
    const tools = page.locator('[data-testid="brelm-tool"]');
    await waitFor(async () => (await tools.count()) > 0, { what: 'the tool list' });
    const name = await tools.first().getAttribute('data-tool');
    assert.equal((await engineTools()).find((t) => t.name === name).enabled, true);
    await tools.first().locator('[data-testid="brelm-tool-switch"]').uncheck();
    await waitFor(async () => (await engineTools()).find((t) => t.name === name).enabled === false, { what: 'the engine to disable it' });
    await waitFor(async () => (await tools.first().getAttribute('data-enabled')) === 'false', { what: 'the redraw' });
    await tools.first().locator('[data-testid="brelm-tool-switch"]').check();
    await waitFor(async () => (await engineTools()).find((t) => t.name === name).enabled === true, { what: 'the engine to enable it' });
  });

  it('a service switched off greys its tools with the note', async () => {
    const svc = page.locator('[data-testid="brelm-service"]').filter({ has: page.locator('[data-testid="brelm-tool"]') }).first();
    const id = await svc.getAttribute('data-service');
    await svc.locator('[data-testid="brelm-group-switch"]').uncheck();
    const greyed = page.locator(`[data-testid="brelm-service"][data-service="${id}"] [data-testid="brelm-greyed"]`);
    await greyed.waitFor();
    assert.equal(((await greyed.textContent()) || '').trim(), '— these tools are not offered to any model');
    const mine = (await engineTools()).filter((t) => t.service === id);
    assert.ok(mine.length > 0 && mine.every((t) => !t.enabled));
    await page.locator(`[data-testid="brelm-service"][data-service="${id}"] [data-testid="brelm-group-switch"]`).check();
    await waitFor(async () => (await engineTools()).filter((t) => t.service === id).every((t) => t.enabled), { what: 'all back on' });
  });

  it('keeps the last list with the error when a refresh fails', async () => {
    await page.route('**/engine/api/tools', (r) => r.fulfill({ status: 500, body: 'boom' }));
    await page.locator('.side-item', { hasText: 'Native Tools' }).click();
    const line = page.locator('[data-testid="brelm-error"]');
    await line.waitFor();
    assert.match((await line.textContent()) || '', /showing the last known state/);
    assert.ok((await page.locator('[data-testid="brelm-tool"]').count()) > 0);
    await page.unroute('**/engine/api/tools');
  });

  it('lists MCP servers added by hand and removes them', async () => {
    await page.locator('.side-item', { hasText: 'MCP Servers' }).click();
    await page.fill('[data-testid="brelm-mcp-name"]', 'probe');
    await page.fill('[data-testid="brelm-mcp-target"]', 'https://127.0.0.1:9/mcp');
    await page.getByRole('button', { name: 'Add', exact: true }).last().click();
    const row = page.locator('[data-testid="brelm-mcp"][data-name="probe"]');
    const note = page.locator('[data-testid="brelm-note"]');
    await waitFor(async () => (await row.count()) > 0 || (await note.count()) > 0, { what: 'the added server' });
    assert.equal(await row.count(), 1, await note.count() ? await note.textContent() : '');
    await row.getByRole('button', { name: 'Remove' }).click();
    await page.click('[data-testid="confirm-ok"]');
    await waitFor(async () => (await row.count()) === 0, { what: 'the removal' });
    const left = (await serve.request('GET', '/engine/api/mcp/servers')).json?.servers || [];
    assert.ok(!left.some((s) => s.name === 'probe'));
  });
});

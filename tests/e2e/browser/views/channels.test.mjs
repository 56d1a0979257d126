// Channels against the real server's channel routes: the account id slug, only typed credentials
// sent (and the untyped one left unset), the empty-name line, and no requests after leaving.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { Browser, Serve, pair, waitFor } from '../lib/harness.mjs';
import { ui } from '../lib/app.mjs';

const id = (page, name) => page.locator(`[data-testid="${name}"]`);

describe('channels view', () => {
  let serve;
  let browser;
  let page;
  const saves = [];
  let reads = 0;
  before(async () => {
    serve = await Serve.start();
    browser = await Browser.start();
    page = await pair(browser, serve);
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (!u.pathname.startsWith('/engine/api/channels')) return;
      reads++;
      if (u.pathname.endsWith('/save')) saves.push(r.postDataJSON());
    });
    await ui.shell(page).waitFor();
    await page.click('[data-testid="nav-channels"]');
    await page.locator('.side-item', { hasText: 'Slack' }).click();
    await id(page, 'channel-field-bot_token').waitFor();
  });
  after(async () => {
    await browser?.stop();
    await serve?.stop();
  });

  it('an empty name asks for one and sends nothing', async () => {
    await id(page, 'channel-connect').click();
    assert.equal(await id(page, 'channel-msg').textContent(), 'Give this connection a name first.');
    assert.equal(saves.length, 0);
  });

  it('"My Bot!" saves as my-bot with only the typed fields', async () => {
    await id(page, 'channel-name').fill('My Bot!');
    await id(page, 'channel-field-bot_token').fill('xoxb-123');
    await id(page, 'channel-connect').click();
    await waitFor(() => saves.length === 1, { what: 'the save' });
    assert.equal(saves[0].account_id, 'my-bot');
    assert.deepEqual(saves[0].values, { bot_token: 'xoxb-123' });
    assert.equal(saves[0].retention_days, 30);
    const slack = async () => (await serve.request('GET', '/engine/api/channels')).json.channels.find((c) => c.id === 'slack');
    await waitFor(async () => (await slack()).accounts.some((a) => a.account_id === 'my-bot'), { what: 'the saved account' });
    const creds = Object.fromEntries((await slack()).accounts.find((a) => a.account_id === 'my-bot').credentials.map((c) => [c.key, c.is_set]));
    assert.deepEqual(creds, { app_token: false, bot_token: true });
    await page.locator('[data-testid="channel-account"] h4', { hasText: 'my-bot' }).waitFor();
  });

  it('makes no requests once left', async () => {
    await page.click('[data-testid="nav-chat"]');
    const left = reads;
    await new Promise((r) => setTimeout(r, 5500));
    assert.ok(reads <= left + 1, `requests after leaving: ${reads - left}`);
  });
});

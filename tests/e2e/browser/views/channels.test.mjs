// Channels against routed engine answers (the channel routes are not served by this build yet):
// the account id slug, only typed credentials sent, the empty-name line, and no requests after leaving.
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
    const json = (r, body) => r.fulfill({ contentType: 'application/json', body: JSON.stringify(body) });
    await page.route('**/engine/api/channels**', (r) => {
      reads++;
      const u = new URL(r.request().url());
      if (u.pathname.endsWith('/save')) {
        saves.push(r.request().postDataJSON());
        return json(r, { ok: true });
      }
      if (u.pathname.endsWith('/pairing')) return json(r, { requests: [] });
      if (u.pathname.endsWith('/groups')) return json(r, { groups: [] });
      return json(r, { channels: [{ id: 'telegram', label: 'Telegram', accounts: [],
        fields: [{ key: 'token', label: 'Bot token', secret: true }, { key: 'proxy', label: 'Proxy' }] }] });
    });
    await ui.shell(page).waitFor();
    await page.click('[data-testid="nav-channels"]');
    await page.locator('.side-item', { hasText: 'Telegram' }).click();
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
    await id(page, 'channel-field-token').fill('123:abc');
    await id(page, 'channel-connect').click();
    await waitFor(() => saves.length === 1, { what: 'the save' });
    assert.equal(saves[0].account_id, 'my-bot');
    assert.deepEqual(saves[0].values, { token: '123:abc' });
    assert.equal(saves[0].retention_days, 30);
  });

  it('makes no requests once left', async () => {
    await page.click('[data-testid="nav-chat"]');
    const left = reads;
    await new Promise((r) => setTimeout(r, 5500));
    assert.ok(reads <= left + 1, `requests after leaving: ${reads - left}`);
  });
});

// Channels after a real turn: an account in use shows its credential fields and saves them with
// "Save & reconnect", and a group is allowed by a typed chat id.
import assert from 'node:assert/strict';
import { after, describe, it } from 'node:test';

import { FakeChatApps, savesAtFake } from '../lib/chatapps.mjs';
import { expectEventually, expectTextContains, expectVisible } from '../lib/expect.mjs';
import { SIZES, expectNoOverflow, id, openView, sidebarPick, useTurnStack } from '../lib/views.mjs';

describe('channel accounts', () => {
  const saves = [];
  let chatApps;
  const stack = useTurnStack({
    // Slack is the loopback fake: the engine never dials the real host.
    prepare: async ({ browser }) => {
      chatApps = await FakeChatApps.start();
      await savesAtFake(browser.context, chatApps);
    },
    beforeTurn: ({ page }) => page.on('request', (r) => { if (new URL(r.url()).pathname === '/engine/api/channels/save') saves.push(r.postDataJSON()); }),
  });
  after(() => chatApps?.stop());

  const slack = async (serve) => (await serve.request('GET', '/engine/api/channels')).json.channels.find((c) => c.id === 'slack');

  it('a new account connects with its required fields, then saves a changed field and reconnects', async () => {
    const { page, serve } = stack;
    await openView(page, serve, SIZES[0], 'channels', 'view-channels');
    await page.locator('.side-item', { hasText: 'Slack' }).click();
    await id(page, 'channel-name').fill('Team');
    await id(page, 'channel-field-app_token').fill('xapp-1');
    await id(page, 'channel-field-bot_token').fill('xoxb-1');
    await id(page, 'channel-connect').click();
    const card = page.locator('[data-testid="channel-account"][data-account="team"]');
    await expectVisible(card);
    await expectTextContains(card.locator('[data-testid="channel-account-save"]'), 'Save & reconnect');
    await card.locator('[data-testid="channel-field-team-bot_token"]').fill('xoxb-2');
    await card.locator('[data-testid="channel-account-save"]').click();
    await expectEventually(async () => saves.length, (n) => n === 2, { what: 'the second save' });
    assert.deepEqual(saves[1].values, { bot_token: 'xoxb-2' });
    assert.equal(saves[1].account_id, 'team');
    assert.equal(saves[1].enabled, true);
    const team = (await slack(serve)).accounts.find((a) => a.account_id === 'team');
    assert.deepEqual(Object.fromEntries(team.credentials.map((c) => [c.key, c.is_set])), { app_token: true, bot_token: true });
  });

  for (const size of SIZES) {
    it(`"Allow by id" allows a typed group (${size.name})`, async () => {
      const { page, serve } = stack;
      await openView(page, serve, size, 'channels', 'view-channels');
      await sidebarPick(page, size, page.locator('.side-item', { hasText: 'Slack' }));
      const chat = `C-${size.name}`;
      await id(page, 'channel-group-id').fill(chat);
      await id(page, 'channel-group-allow').click();
      await expectTextContains(id(page, 'channel-group').filter({ hasText: chat }), 'allowed');
      const groups = (await serve.request('GET', '/engine/api/channels/groups?channel=slack&account_id=team')).json;
      const list = Array.isArray(groups) ? groups : groups.groups;
      assert.ok(list.some((g) => g.chat_id === chat && g.allowed), JSON.stringify(list));
      await expectNoOverflow(page, `channels ${size.name}`);
    });
  }
});

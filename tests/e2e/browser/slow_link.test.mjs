// The chat when parts of the page arrive late, as on a slow link: the Markdown chunk, loaded after
// the first view, and the page of the session the app opens at start. Each case reloads the page
// with one of them held (then answered by the real server). A suite of its own: nothing here
// passes the engine's sockets through the test, so a reload is not slowed by the replayed history.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';

import { useStack, waitFor } from './lib/harness.mjs';
import { lastAnswer, openChat, say, turnEnded, ui } from './lib/app.mjs';
import { expectCount, expectDisabled, expectEqual, expectText } from './lib/expect.mjs';
import { routed } from './lib/routed.mjs';

describe('slow link', () => {
  const stack = useStack({ fake: true, pair: true });
  before(() => openChat(stack.page));

  // Reloads the page with the requests `glob` matches held until the returned release is called;
  // resolves once the page has asked for one of them and the chat is connected.
  async function reloadHolding(reason, glob) {
    let release;
    const released = new Promise((resolve) => { release = resolve; });
    let asked = 0;
    const unroute = await routed(stack.page, reason, glob, async (route) => {
      asked++;
      await released;
      await route.continue();
    });
    try {
      await stack.page.reload();
      await openChat(stack.page);
      await expectDisabled(ui.composer(stack.page), false);
      await waitFor(() => asked > 0, { what: `the page to ask for what is held (${reason})` });
    } catch (e) {
      release();
      await unroute();
      throw e;
    }
    return {
      release,
      done: async () => {
        release();
        await unroute();
      },
    };
  }

  // The chat must stand, connect and show the answer's text without the Markdown chunk, and draw
  // it as Markdown once the chunk arrives, whenever in the turn it does.
  const chunkArrivals = [
    {
      when: 'during the stream',
      events: [{ text: 'A **bo' }, { gate: 'md-chunk' }, { text: 'ld** word and `code`.' }],
      held: async (body) => {
        await expectText(body, 'A **bo', { trim: true });
        await expectCount(body.locator('p'), 0);
      },
      released: async (body) => {
        await expectCount(body.locator('p'), 1);
        await stack.fake.open('md-chunk');
      },
    },
    {
      when: 'after the turn',
      events: [{ text: 'A **bo' }, { text: 'ld** word and `code`.' }],
      held: async (body, row) => {
        await expectEqual(() => row.evaluate((el) => [el.classList.contains('running'), el.querySelector('[data-testid="msg-body"]').textContent.trim()]),
          [false, 'A **bold** word and `code`.'], { what: 'the whole answer as it is, the turn over' });
      },
      released: async () => {},
    },
  ];
  for (const c of chunkArrivals) {
    it(`the chat is usable before the Markdown code arrives, and the answer is drawn as Markdown once it does, ${c.when}`, async () => {
      await stack.fake.replies([{ events: c.events }]);
      const hold = await reloadHolding('Markdown chunk held', /\/assets\/mdcore-[^/]+\.js$/);
      try {
        await say(stack.page, `mark it ${c.when}`);
        await expectText(ui.rowBody(ui.userRows(stack.page).last()), `mark it ${c.when}`, { trim: true });
        const row = ui.assistantRows(stack.page).last();
        const body = ui.rowBody(row);
        await c.held(body, row);
        hold.release();
        await c.released(body);
        await turnEnded(stack.page);
        await expectText(body.locator('strong'), 'bold');
        await expectText(body.locator('code'), 'code');
        await expectEqual(async () => (await lastAnswer(stack.page)).trim(), 'A bold word and code.', { what: 'the answer once, without its marks' });
      } finally {
        await hold.done();
      }
    });
  }

  it('a message sent while the page opens the session goes to that session, below its rows', async () => {
    await stack.fake.replies([{ events: [{ text: 'first answer' }] }, { events: [{ text: 'in the same chat' }] }]);
    await say(stack.page, 'before the reload');
    await expectEqual(async () => (await lastAnswer(stack.page)).trim(), 'first answer', { what: 'the first answer' });
    await turnEnded(stack.page);
    const userBodies = () => stack.page.locator('[data-testid="msg"][data-role="user"] [data-testid="msg-body"]').allTextContents();
    const sessions = stack.page.locator('[data-testid="session-item"]');
    await waitFor(async () => (await sessions.count()) > 0, { what: 'the session listed' });
    const count = await sessions.count();
    const hold = await reloadHolding('session page held while it opens', /\/engine\/api\/sessions\/messages\?/);
    try {
      await say(stack.page, 'where does this go');
      hold.release();
      await turnEnded(stack.page);
      await expectEqual(async () => (await userBodies()).slice(-2).map((t) => t.trim()), ['before the reload', 'where does this go'],
        { what: 'the message below the session\'s rows' });
      await expectEqual(async () => (await lastAnswer(stack.page)).trim(), 'in the same chat', { what: 'the answer' });
      await expectCount(sessions, count, { what: 'no new session' });
      assert.equal((await userBodies()).filter((t) => t.trim() === 'where does this go').length, 1);
    } finally {
      await hold.done();
    }
  });
  it('a file attached and a message sent while New chat is being made go to the new chat', async () => {
    await stack.fake.replies([{ events: [{ text: 'older' }] }, { events: [{ text: 'read them' }] }]);
    await say(stack.page, 'an older chat');
    await turnEnded(stack.page);
    const before = stack.page.locator('[data-testid="session-item"].on');
    await before.waitFor();
    const old = await before.getAttribute('data-id');
    let release;
    const released = new Promise((resolve) => { release = resolve; });
    let asked = 0;
    const unroute = await routed(stack.page, 'new session held while it is made', /\/engine\/api\/sessions\/new$/, async (route) => {
      asked++;
      await released;
      await route.continue();
    });
    try {
      await stack.page.click('[data-testid="new-chat"]');
      await waitFor(() => asked > 0, { what: 'the page to ask for a new session' });
      await ui.attachInput(stack.page).setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('line one\n') });
      await say(stack.page, 'about my notes');
      release();
      await turnEnded(stack.page);
    } finally {
      release();
      await unroute();
    }
    const shown = stack.page.locator('[data-testid="session-item"].on');
    await waitFor(async () => (await shown.count()) === 1 && (await shown.getAttribute('data-id')) !== old,
      { what: 'the new chat marked in the list' });
    const texts = async (id) => (await stack.serve.request('GET', `/engine/api/sessions/messages?id=${id}&limit=50`)).json.messages
      .filter((m) => m.role === 'user').map((m) => m.content);
    assert.equal((await texts(old)).filter((t) => t.includes('about my notes')).length, 0, 'nothing went to the chat shown before');
    await stack.page.reload();
    await openChat(stack.page);
    const row = ui.userRows(stack.page).last();
    await row.getByTestId('msg-attachment').getByText('notes.txt').waitFor();
    await expectText(ui.rowBody(row), /^about my notes/);
  });
});

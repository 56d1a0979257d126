// The browser application across an engine restart: every socket that reconnects by its rule
// comes back on its own, and the chat goes on without a reload.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { Engine, useStack, waitFor } from './lib/harness.mjs';
import { lastAnswer, openChat, say, turnEnded, ui } from './lib/app.mjs';

describe('engine restart', () => {
  let engine;
  const open = new Set();
  const stack = useStack({
    fake: true,
    serve: async ({ fake }) => {
      engine = await Engine.start({ fake });
      return { env: { TOVRANI_NO_ENGINE: '1', TOVRANI_ENGINE_ADDR: engine.addr } };
    },
    prepare: ({ browser }) => browser.context.routeWebSocket(/\/engine\/ws$/, (ws) => {
      const server = ws.connectToServer();
      const pairOf = { ws, server };
      open.add(pairOf);
      ws.onClose(() => open.delete(pairOf));
      server.onClose(() => { open.delete(pairOf); ws.close(); });
    }),
    pair: true,
  });
  before(() => openChat(stack.page));
  after(() => engine?.remove());

  it('the sockets reconnect after the engine restarts and the next turn streams', async () => {
    await say(stack.page, 'before');
    await turnEnded(stack.page);
    const sockets = open.size;
    assert.ok(sockets >= 3, `the chat, permission and question sockets are open (${sockets})`);

    await engine.stop();
    await waitFor(async () => ((await ui.chip(stack.page).textContent()) || '').includes('reconnecting…'), { what: 'reconnecting…' });
    await waitFor(() => open.size === 0, { what: 'every socket to close' });
    engine = await Engine.start({ fake: stack.fake, dir: engine.dir, bind: engine.addr });

    // The bell's socket does not reconnect by its rule; every other one does.
    await waitFor(() => open.size >= sockets - 1, { what: 'the sockets to come back', limit: 40000 });
    await waitFor(async () => /connected/.test((await ui.chip(stack.page).textContent()) || '') &&
      !(await ui.chip(stack.page).textContent()).includes('reconnecting'), { what: 'the chat socket to come back', limit: 40000 });
    await stack.fake.replies([{ events: [{ text: 'after the restart' }] }]);
    await say(stack.page, 'after');
    await waitFor(async () => (await lastAnswer(stack.page)).includes('after the restart'), { what: 'the answer over the new socket' });
    await turnEnded(stack.page);
  });
});

// Chat turns in a real browser against `tovrani serve` and the scripted fake model server:
// streaming, follow-ups, Stop, a dropped socket, hostile answers, rendering and attachments.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';

import { useStack, waitFor } from './lib/harness.mjs';
import { lastAnswer, openChat, say, sendLabel, turnEnded, ui } from './lib/app.mjs';
import { expectCount, expectEqual, expectText, expectTextContains } from './lib/expect.mjs';
import { routed } from './lib/routed.mjs';

// One 1x1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

const numbered = (n, prefix = 'w') => Array.from({ length: n }, (_, i) => `${prefix}${i + 1}`);
const words = (text) => text.trim().split(/\s+/).filter(Boolean);
// The transcript's rows in the order they stand: a person's with its text, an answer by its role.
const rowOrder = (page) => page.locator('[data-testid="msg"][data-role="user"], [data-testid="msg"][data-role="assistant"]')
  .evaluateAll((rows) => rows.map((r) => (r.dataset.role === 'user'
    ? 'user ' + r.querySelector('[data-testid="msg-body"]').textContent.trim() : 'assistant')));

describe('chat', () => {
  const sockets = new Set();
  const external = [];
  // While set, the frames the engine sends the page wait here instead of going on.
  let frameHold = null;
  const flushFrames = () => {
    const frames = frameHold || [];
    frameHold = null;
    for (const { ws, m } of frames) ws.send(m);
  };
  const stack = useStack({
    fake: true,
    pair: true,
    prepare: async ({ browser, serve }) => {
      // Every engine socket passes through here so a test can drop them mid-turn.
      await browser.context.routeWebSocket(/\/engine\/ws$/, (ws) => {
        const server = ws.connectToServer();
        server.onMessage((m) => (frameHold ? frameHold.push({ ws, m }) : ws.send(m)));
        const pair = { ws, server };
        sockets.add(pair);
        ws.onClose(() => sockets.delete(pair));
        server.onClose(() => sockets.delete(pair));
      });
      // Nothing on the page may reach another host.
      await routed(browser.context, 'other hosts refused', (url) => !url.href.startsWith(serve.url), (route) => {
        external.push(route.request().url());
        return route.abort();
      });
    },
  });
  before(() => openChat(stack.page));

  it('"hi" streams the answer in pieces with Send turning to Stop and the token count', async () => {
    // The stream waits at a gate after its first pieces, so the part shown so far is read for
    // certain however the machine's load bunches the pieces.
    await stack.fake.replies([{ events: [{ text: 'Hel' }, { text: 'lo' }, { gate: 'hi' }, { text: ' there' },
      { text: ', friend' }, { text: '!' }], usage: { prompt_tokens: 12, completion_tokens: 5 } }]);
    await say(stack.page, 'hi');
    // The rendered Markdown ends its paragraph with a line end.
    await expectEqual(async () => (await lastAnswer(stack.page)).trimEnd(), 'Hello', { what: 'the first pieces' });
    await expectEqual(() => sendLabel(stack.page), 'Stop', { what: 'Send to read Stop during the turn' });
    await stack.fake.open('hi');
    await expectEqual(async () => (await lastAnswer(stack.page)).trimEnd(), 'Hello there, friend!', { what: 'the whole answer' });
    await turnEnded(stack.page);
    const user = ui.userRows(stack.page).last();
    await expectText(ui.rowLabel(user), 'YOU', { trim: true });
    await expectText(ui.rowBody(user), 'hi', { trim: true });
    await expectText(ui.rowLabel(ui.assistantRows(stack.page).last()), 'TOVRANI · m', { trim: true });
    await waitFor(async () => (await ui.statusTokens(stack.page).textContent()).trim() === 'tokens 12 in / 5 out',
      { what: 'the token segment' });
  });

  it('a follow-up steered into a turn whose answer ends before the reply stands above that answer', async () => {
    const FOLLOWUP = '**/engine/api/chat/followup';
    await stack.fake.reset();
    await stack.fake.replies([{ events: [{ text: 'late one ' }, { gate: 'late-steer' }, { text: 'late two' }] }]);
    await say(stack.page, 'late first');
    await waitFor(async () => (await lastAnswer(stack.page)).includes('late one'), { what: 'the first piece' });
    // The engine's reply to the follow-up reaches the page only after the turn has ended.
    let release;
    let fulfilled;
    let answered = false;
    const held = new Promise((r) => { release = r; });
    const sent = new Promise((r) => { fulfilled = r; });
    await stack.page.route(FOLLOWUP, async (route) => {
      const res = await route.fetch();
      answered = true;
      await held;
      await route.fulfill({ response: res });
      fulfilled();
    });
    try {
      await say(stack.page, 'late second');
      await waitFor(async () => answered, { what: 'the engine to answer the follow-up' });
      await stack.fake.open('late-steer');
      await waitFor(async () => (await sendLabel(stack.page)) === 'Send', { what: 'the turn to end' });
      release();
      await sent;
      const row = ui.userRows(stack.page).filter({ hasText: 'late second' }).last();
      await waitFor(async () => /^YOU · /.test(((await ui.rowLabel(row).textContent()) || '').trim()), { what: 'the follow-up label' });
      if (/STEERED/.test(await ui.rowLabel(row).textContent())) {
        const order = await rowOrder(stack.page);
        const at = order.lastIndexOf('user late first');
        assert.deepEqual(order.slice(at, at + 3), ['user late first', 'user late second', 'assistant']);
      }
    } finally {
      release();
      await stack.page.unroute(FOLLOWUP);
    }
    await waitFor(async () => (await sendLabel(stack.page)) === 'Send' && !(await stack.page.locator('.queued').count()),
      { what: 'every turn to end' });
  });

  it('a message sent during a turn is queued or steered and reaches the model', async () => {
    await stack.fake.reset();
    // The turn waits at a gate until the follow-up has been sent and labelled, so it is still
    // running then however slow the machine is.
    const pieces = numbered(30, 'slow').map((w) => w + ' ');
    await stack.fake.replies([{ events: [{ paced: { pieces: pieces.slice(0, 5), rate: 10 } }, { gate: 'follow-up' },
      { paced: { pieces: pieces.slice(5), rate: 10 } }] }]);
    await say(stack.page, 'first');
    await waitFor(async () => (await sendLabel(stack.page)) === 'Stop', { what: 'the turn to start' });
    await waitFor(async () => (await lastAnswer(stack.page)).includes('slow1'), { what: 'the first piece' });
    await say(stack.page, 'second');
    const row = ui.userRows(stack.page).last();
    await waitFor(async () => /^YOU · (QUEUED — runs when this turn ends|STEERED INTO THE RUNNING TURN)$/
      .test(((await ui.rowLabel(row).textContent()) || '').trim()), { what: 'the follow-up label' });
    await expectText(ui.rowBody(row), 'second', { trim: true });
    // Steered, the answer goes on below the message it now answers; queued, the message waits
    // below the answer. Either way the rows stand in the order the session holds them.
    const steered = /STEERED/.test(await ui.rowLabel(row).textContent());
    if (steered) await expectEqual(() => rowOrder(stack.page).then((o) => o.slice(-3)), ['user first', 'user second', 'assistant']);
    await stack.fake.open('follow-up');
    await waitFor(async () => (await stack.fake.userMessages()).includes('second'), { what: 'the follow-up at the model' });
    await turnEnded(stack.page);
    await waitFor(async () => (await sendLabel(stack.page)) === 'Send' && !(await stack.page.locator('.queued').count()),
      { what: 'every turn of the two to end' });
    const live = await rowOrder(stack.page);
    await stack.page.reload();
    await openChat(stack.page);
    await expectEqual(() => rowOrder(stack.page), live, { what: 'the order the session holds' });
  });

  it('Stop shows STOPPED and no later tokens', async () => {
    await stack.fake.replies([{ events: [{ paced: { pieces: numbered(400, 'long'), rate: 20 } }] }]);
    await say(stack.page, 'go on');
    await waitFor(async () => (await lastAnswer(stack.page)).includes('long3'), { what: 'some answer' });
    // Press Stop, then read the answer once the pieces that had already arrived are drawn.
    const atStop = await stack.page.evaluate(async () => {
      document.querySelector('[data-testid="send"]').click();
      for (let i = 0; i < 2; i++) await new Promise((r) => requestAnimationFrame(r));
      const rows = document.querySelectorAll('[data-testid="msg"][data-role="assistant"]');
      return rows[rows.length - 1].querySelector('[data-testid="msg-body"]').textContent;
    });
    await expectEqual(() => sendLabel(stack.page), 'Send', { what: 'the button to read Send' });
    await ui.steps(ui.assistantRows(stack.page).last(), 'STOPPED').first().waitFor();
    // The engine ends the turn; frames already on the wire by then must not show either.
    const sid = await stack.page.locator('[data-testid="session-item"].on').getAttribute('data-id');
    await waitFor(async () => !(await stack.serve.request('GET', `/engine/api/sessions/messages?id=${sid}&limit=1`)).json?.active_run,
      { what: 'the engine to end the turn' });
    await stack.page.waitForLoadState('networkidle');
    assert.equal(await lastAnswer(stack.page), atStop);
  });

  it('a socket dropped mid-turn reconnects and the answer shows once', async () => {
    const expected = numbered(120, 'r');
    await stack.fake.replies([{ events: [{ paced: { pieces: expected.map((w) => w + ' '), rate: 20 } }] }]);
    await say(stack.page, 'stream please');
    await waitFor(async () => (await lastAnswer(stack.page)).includes('r10 '), { what: 'the answer to start' });
    for (const { ws, server } of [...sockets]) {
      server.close({ code: 1001, reason: 'test drop' });
      ws.close({ code: 1001, reason: 'test drop' });
    }
    await waitFor(async () => ((await ui.chip(stack.page).textContent()) || '').includes('reconnecting…'), { what: 'reconnecting…' });
    await waitFor(async () => /connected/.test((await ui.chip(stack.page).textContent()) || '') &&
      !(await ui.chip(stack.page).textContent()).includes('reconnecting'), { what: 'the socket to come back' });
    await turnEnded(stack.page);
    await expectEqual(async () => words(await lastAnswer(stack.page)), expected, { what: 'r1 … r120 once each' });
    await expectCount(ui.assistantRows(stack.page).filter({ hasText: 'r120' }), 1);
  });

  it('a turn that ends while its session loads shows its answer once', async () => {
    // The order the catch-up load after a reconnect can meet under load, made certain: the load
    // starts mid-turn, the turn's last pieces and its chat.done reach the page during it, and the
    // reply then lists the answer as stored.
    // The answer waits at a gate, opened only once the load has started, so the turn cannot end first.
    const expected = numbered(40, 'e');
    const pieces = expected.map((w) => w + ' ');
    await stack.fake.replies([{ events: [{ paced: { pieces: pieces.slice(0, 20), rate: 20 } }, { gate: 'session-load' },
      { paced: { pieces: pieces.slice(20), rate: 20 } }] }]);
    // Only the load the test starts, while the frames wait, is held; any other goes on at once.
    let held = 0;
    let holdFailed = null;
    const unroute = await routed(stack.page, 'session load after the turn ended', /\/engine\/api\/sessions\/messages\?/,
      async (route) => {
        if (frameHold && held++ === 0) {
          try {
            await stack.fake.open('session-load');
            await waitFor(() => frameHold.some(({ m }) => String(m).includes('"chat.done"')), { what: 'the turn to end at the engine' });
          } catch (e) {
            holdFailed = e;
          }
          flushFrames();
        }
        await route.continue();
      });
    try {
      await say(stack.page, 'load it twice');
      await waitFor(async () => (await lastAnswer(stack.page)).includes('e3 '), { what: 'the answer to start' });
      frameHold = [];
      await stack.page.locator('[data-testid="session-item"].on .session-open').click();
      await turnEnded(stack.page);
      await expectEqual(async () => words(await lastAnswer(stack.page)), expected, { what: 'e1 … e40 once each' });
      await expectCount(ui.assistantRows(stack.page).filter({ hasText: 'e40' }), 1);
      assert.equal(holdFailed, null);
      assert.equal(held, 1, 'the load was held until the turn had ended');
    } finally {
      flushFrames();
      await unroute();
    }
  });

  it('a hostile answer runs nothing: the javascript link is text and the https image a link', async () => {
    const answer = [
      'Careful <script>window.__owned = "script"; alert(1)</script> now.',
      '',
      '<img src="x" onerror="window.__owned = \'img\'; alert(2)">',
      '',
      '[x](javascript:window.__owned=\'link\')',
      '',
      '![tracker](https://example.com/pixel.png)',
    ].join('\n');
    await stack.fake.replies([{ events: [{ text: answer }] }]);
    await say(stack.page, 'show me');
    await turnEnded(stack.page);
    const row = ui.assistantRows(stack.page).last();
    await row.getByText('tracker').first().waitFor();
    assert.equal(await stack.page.evaluate(() => window.__owned), undefined);
    assert.deepEqual(stack.browser.dialogs, []);
    await expectCount(row.locator('script'), 0);
    await expectCount(row.locator('[onerror]'), 0);
    await expectCount(row.locator('a[href^="javascript:" i]'), 0);
    await expectTextContains(ui.rowBody(row), 'x');
    await expectCount(row.locator('img[src^="https:"]'), 0);
    await expectCount(row.locator('a[href="https://example.com/pixel.png"]').getByText('tracker'), 1);
    assert.deepEqual(external, []);
  });

  it('renders $x^2$ with KaTeX, a mermaid block as SVG from a lazy chunk, and a tool name as text', async () => {
    const hostileTool = '<img src=x onerror=alert(3)>';
    await stack.fake.replies([
      { events: [{ tool_call: { name: hostileTool, arguments: { a: 1 } } }] },
      { events: [{ text: 'Square: $x^2$\n\n```mermaid\ngraph TD\n  A[Start] --> B[End]\n```\n' }] },
    ]);
    const chunks = [];
    const onRequest = (r) => { if (/\/assets\/.+\.js$/.test(r.url())) chunks.push(r.url()); };
    stack.page.on('request', onRequest);
    await say(stack.page, 'draw');
    await turnEnded(stack.page);
    const row = ui.assistantRows(stack.page).last();
    await row.locator('.katex').first().waitFor();
    await row.locator('[data-testid="mermaid"] svg').filter({ hasText: 'Start' }).first().waitFor();
    stack.page.off('request', onRequest);
    assert.ok(chunks.length >= 1, 'the diagram came from a chunk loaded on demand');
    // The step sits in the folded tool group: present and holding the name as text, not markup.
    const step = row.locator(`[data-testid="step"][data-tool="${hostileTool}"]`);
    await step.first().waitFor({ state: 'attached' });
    await expectTextContains(step.first(), hostileTool);
    await expectCount(step.locator('img'), 0);

    assert.equal(await stack.page.evaluate(() => window.__owned), undefined);
    assert.deepEqual(stack.browser.dialogs, []);
  });

  it('an attached PNG uploads, is listed on the sent row and comes back as an image', async (t) => {
    // A real upload route refuses a JSON body; the stand-in answers 501 and a missing route 404.
    const upload = await stack.serve.request('POST', '/engine/api/attachments', { body: {} });
    if (upload.status === 501 || upload.status === 404) {
      t.skip(`the engine's attachment routes are not in this build (POST /engine/api/attachments: ${upload.status})`);
      return;
    }
    await ui.attachInput(stack.page).setInputFiles({ name: 'dot.png', mimeType: 'image/png', buffer: PNG });
    await ui.tray(stack.page).locator('[data-testid="tray-item"][data-state="ready"]').getByText('ready').waitFor();
    await say(stack.page, 'what is this?');
    await turnEnded(stack.page);
    await ui.userRows(stack.page).last().getByText('Attachments: dot.png').waitFor();
    const img = stack.page.locator('[data-testid="artifact"] img[src*="/engine/api/attachments/att_"]').last();
    await img.waitFor();
    await waitFor(() => img.evaluate((el) => el.complete && el.naturalWidth > 0), { what: 'the image artifact to load' });
  });
});

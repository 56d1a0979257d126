// The screens as a new user meets them: phone width, failed model jobs, model names with "/",
// Brain Logs, an attachment message after a reload, the session list's count, coloured code, the
// stopped marker after a reload, and the bell's and status bar's first reads.
import assert from 'node:assert/strict';
import { before, beforeEach, describe, it } from 'node:test';

import { MODEL, useStack, waitFor } from './lib/harness.mjs';
import { openChat, say, sendLabel, turnEnded, ui } from './lib/app.mjs';
import { expectCount, expectDisabled, expectEqual, expectText, expectTextContains, expectVisible } from './lib/expect.mjs';
import { routed } from './lib/routed.mjs';

const HF = 'hf.co/org/Model-GGUF:Q4_K_M';

describe('screens', () => {
  const requested = [];
  const stack = useStack({
    fake: {
      models: [
        { name: MODEL, parameter_size: '7B', capabilities: ['completion', 'tools'] },
        { name: HF, parameter_size: '8B', capabilities: ['completion'] },
      ],
    },
    prepare: ({ browser }) => { browser.context.on('request', (r) => requested.push(r.url())); },
    pair: true,
  });
  before(() => openChat(stack.page));
  // Each case starts on the Chat view at desktop width, whichever ran before it.
  beforeEach(async () => {
    await stack.page.setViewportSize({ width: 1280, height: 900 });
    await stack.page.click('[data-testid="nav-chat"]');
    await openChat(stack.page);
  });

  it('starts with "0 in / 0 out" and asks the bell for the unread count', async () => {
    requested.length = 0;
    await stack.page.reload();
    await openChat(stack.page);
    await expectText(ui.statusTokens(stack.page), '0 in / 0 out', { trim: true });
    await waitFor(() => requested.some((u) => u.endsWith('/engine/api/notifications?unread=1')), { what: 'the bell' });
    // The bell and the attach button draw as SVG, not as emoji a system may lack.
    await expectCount(stack.page.locator('[data-testid="bell"] svg'), 1);
    await expectCount(stack.page.locator('[data-testid="attach"] svg'), 1);
  });

  it('the bell panel closes on Escape and on a click outside it, and stays open on a click inside', async () => {
    const panel = stack.page.locator('[data-testid="bell-panel"]');
    await stack.page.click('[data-testid="bell"]');
    await expectVisible(panel);
    await stack.page.keyboard.press('Escape');
    await expectVisible(panel, false);
    await stack.page.click('[data-testid="bell"]');
    await expectVisible(panel);
    await panel.locator('h4').click();
    await expectVisible(panel);
    await ui.composer(stack.page).click();
    await expectVisible(panel, false);
    // The bell itself still toggles it.
    await stack.page.click('[data-testid="bell"]');
    await expectVisible(panel);
    await stack.page.click('[data-testid="bell"]');
    await expectVisible(panel, false);
  });

  it('groups a model named with "/" as local and a peer only by node:', async () => {
    const local = stack.page.locator('[data-testid="model-picker"] optgroup[label="Ollama · local"] option');
    await waitFor(async () => (await local.allTextContents()).includes(HF), { what: 'the hf.co model among the local ones' });
    await expectCount(stack.page.locator('[data-testid="model-picker"] optgroup[label^="⇢"]'), 0);
    // Its settings are its own, not a peer's explanation.
    await stack.page.selectOption('[data-testid="model-picker"]', HF);
    await stack.page.click('[data-testid="model-settings-open"]');
    const pop = stack.page.locator('[data-testid="model-settings"]');
    await pop.getByText('Context window (num_ctx)').waitFor();
    await expectCount(pop.getByText('runs on another computer'), 0);
    await stack.page.mouse.click(5, 300);
    await stack.page.selectOption('[data-testid="model-picker"]', MODEL);
  });

  it('counts one exchange as two messages in the session list', async () => {
    await stack.page.click('[data-testid="new-chat"]');
    await say(stack.page, 'count me');
    await turnEnded(stack.page);
    const item = stack.page.locator('[data-testid="session-item"].on');
    // The engine counts the two rows it keeps, and the active item shows that count after the turn.
    // The page's turn ends on the engine's last event, which may come before the answer is stored:
    // the engine's numbers are read once the page shows them.
    const meta = item.locator('.session-open .muted');
    await waitFor(async () => /· 2 messages$/.test(((await meta.textContent()) || '').trim()), { what: '"2 messages"', limit: 10000 });
    const id = await item.getAttribute('data-id');
    const listed = (await stack.serve.request('GET', '/engine/api/sessions')).json.sessions.find((s) => s.id === id);
    const kept = (await stack.serve.request('GET', `/engine/api/sessions/messages?id=${id}&limit=50`)).json.messages.length;
    assert.equal(listed.message_count, 2);
    assert.equal(kept, 2);
  });


  it('shows code coloured, and the stopped marker after a reload', async () => {
    await stack.fake.replies([{ events: [{ text: 'Here:\n\n```python\ndef f(x):\n    return x + 1\n```\n' }] }]);
    await say(stack.page, 'code please');
    await turnEnded(stack.page);
    const keyword = stack.page.locator('[data-testid="msg"][data-role="assistant"] .hljs-keyword').first();
    await keyword.waitFor();
    const [kw, body] = await keyword.evaluate((el) => [
      getComputedStyle(el).color,
      getComputedStyle(el.closest('[data-testid="msg-body"]')).color,
    ]);
    assert.notEqual(kw, body, 'a keyword has a colour of its own');

    // A turn stopped half way keeps its marker after a reload.
    await stack.fake.replies([{ events: [{ text: 'part one ' }, { delay_ms: 5000 }, { text: 'late' }] }]);
    await say(stack.page, 'stop me');
    await waitFor(async () => ((await ui.assistantRows(stack.page).last().textContent()) || '').includes('part one'), { what: 'the first piece' });
    await ui.send(stack.page).click();
    await turnEnded(stack.page);
    await stack.page.reload();
    await openChat(stack.page);
    const last = ui.assistantRows(stack.page).last();
    await ui.steps(last, 'STOPPED').waitFor();
  });

  it('an attachment message shows the typed text and its file after a reload, and titles the chat', async () => {
    await stack.page.click('[data-testid="new-chat"]');
    await ui.attachInput(stack.page).setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('line one\nline two\n') });
    await waitFor(async () => (await ui.tray(stack.page).locator('[data-state="ready"]').count()) === 1, { what: 'the upload' });
    await say(stack.page, 'summarise my notes');
    await turnEnded(stack.page);
    await stack.page.reload();
    await openChat(stack.page);
    const row = ui.userRows(stack.page).last();
    await row.getByTestId('msg-attachment').getByText('notes.txt').waitFor();
    const text = await expectText(ui.rowBody(row), /^summarise my notes/);
    for (const hidden of ['[Attachment:', 'Attachment id:', 'Local file path', 'line two']) assert.ok(!text.includes(hidden), `${hidden} in ${text}`);
    const title = stack.page.locator('[data-testid="session-item"].on .title');
    await expectText(title, 'summarise my notes', { trim: true });
    // Vezi titles the turn by what was typed, not by the files' text the model read first.
    await stack.page.click('[data-testid="nav-traces"]');
    const turns = stack.page.getByTestId('vezi-turn-message');
    await turns.filter({ hasText: 'summarise my notes' }).first().waitFor();
    for (const t of await turns.allTextContents()) assert.ok(!t.includes('[Attachment:'), `a turn titled ${t}`);
  });

  it('the model settings pop-over closes on Escape and on a click outside it', async () => {
    const pop = stack.page.getByTestId('model-settings');
    await stack.page.getByTestId('model-settings-open').click();
    await expectVisible(pop);
    await stack.page.keyboard.press('Escape');
    await expectVisible(pop, false);
    await stack.page.getByTestId('model-settings-open').click();
    await expectVisible(pop);
    await pop.locator('h4').first().click();
    await expectVisible(pop);
    await ui.composer(stack.page).click();
    await expectVisible(pop, false);
  });

  it('Brain Logs lists the rows the route sends', async () => {
    await stack.page.click('[data-testid="nav-logs"]');
    const rows = stack.page.locator('[data-testid="view-logs"] .log-row');
    await rows.first().waitFor();
    await expectText(rows.first(), /\d\dZ · (info|warn|error) · \w+ · \S/);
    await expectCount(stack.page.getByText('No brain-log rows for this filter yet.'), 0);
  });

  it('a failed turn scrolls its error into view even when the reader scrolled away', async () => {
    await stack.page.click('[data-testid="new-chat"]');
    const lines = Array.from({ length: 120 }, (_, i) => `line ${i + 1}`).join('\n\n');
    // The error waits at a gate until the reader has scrolled away from the running answer.
    await stack.fake.replies([
      { events: [{ text: lines }] },
      { events: [{ text: 'starting ' }, { gate: 'fail after the scroll' }, { error: 'the model fell over' }] },
    ]);
    await say(stack.page, 'a long one first');
    // The send button reads "Send" while the page is still sending: the answer is waited for, so
    // the next message starts a turn of its own instead of joining this one.
    await expectTextContains(ui.rowBody(ui.assistantRows(stack.page).last()), 'line 120');
    await turnEnded(stack.page);
    await say(stack.page, 'then a failing one');
    await expectTextContains(ui.rowBody(ui.assistantRows(stack.page).last()), 'starting');
    await stack.page.getByTestId('transcript').evaluate((t) => t.scrollTo(0, 0));
    await expectEqual(() => stack.page.getByTestId('transcript').evaluate((t) => t.scrollTop), 0, { what: 'scrolled to the top' });
    await stack.fake.open('fail after the scroll');
    const step = ui.steps(ui.assistantRows(stack.page).last(), 'ERROR');
    await step.waitFor();
    await waitFor(async () => {
      const [s, t] = await Promise.all([step.boundingBox(), stack.page.getByTestId('transcript').boundingBox()]);
      // Inside the transcript's visible box (to a pixel's rounding).
      return s && t && s.y >= t.y - 1 && s.y + s.height <= t.y + t.height + 1;
    }, { what: 'the error step in view' });
  });

  it('formats Markdown while the answer still streams, and sanitizes each render', async () => {
    // The rest of the answer waits at a gate: the first part is read while the turn still runs.
    await stack.fake.replies([{ events: [
      { text: '**bold** start and <img src=x onerror="window.__hit=1">\n\n- one\n- tw' },
      { gate: 'markdown rest' },
      { text: 'o\n\nend' },
    ] }]);
    await say(stack.page, 'stream markdown');
    const row = ui.assistantRows(stack.page).last();
    await row.locator('strong', { hasText: 'bold' }).waitFor();
    await row.locator('li', { hasText: 'tw' }).waitFor();
    await expectEqual(() => sendLabel(stack.page), 'Stop', { what: 'formatted before the turn ended' });

    await stack.fake.open('markdown rest');
    await turnEnded(stack.page);
    await expectEqual(() => row.locator('li').allTextContents(), ['one', 'two']);
    await expectCount(row.locator('img'), 0);
    assert.equal(await stack.page.evaluate(() => window.__hit), undefined);
  });

  it('Vezi reloads its list when a chat event arrives', async () => {
    await stack.page.click('[data-testid="nav-traces"]');
    const traces = () => requested.filter((u) => u.includes('/api/zez-izi/traces')).length;
    await waitFor(() => traces() > 0, { what: 'the first traces read' });
    const before = traces();
    const sessions = (await stack.serve.request('GET', '/engine/api/sessions')).json;
    await stack.serve.request('POST', '/engine/api/chat', { body: { message: 'for vezi', session_id: sessions.active || '' } });
    await waitFor(() => traces() > before, { what: 'a reload after the chat events' });
    await stack.page.click('[data-testid="nav-chat"]');
  });

  it('a route this build leaves out reads "not available yet"', async () => {
    // The engine's table answers such a route 501; which routes those are changes as they land.
    const unroute = await routed(stack.page, 'a route this build leaves out', '**/engine/api/channels', (route) =>
      route.fulfill({ status: 501, contentType: 'text/plain; charset=utf-8', body: '/api/channels is not available in this build\n' }));
    await stack.page.click('[data-testid="nav-channels"]');
    const result = stack.page.locator('[data-testid="view-channels"] [data-testid="channels-error"]');
    await result.waitFor();
    await expectText(result, 'not available yet', { trim: true });
    await unroute();
    await stack.page.click('[data-testid="nav-chat"]');
  });

  it('a failed pull in Add Model reads as failed, without a percentage, and Escape closes it', async () => {
    await stack.page.selectOption('[data-testid="model-picker"]', '__tovrani_add_model__');
    const dialog = stack.page.locator('[data-testid="add-model-dialog"]');
    await dialog.getByRole('button', { name: 'Ollama' }).click();
    await dialog.locator('input').first().fill('no-such-model');
    await dialog.getByRole('button', { name: 'Pull' }).click();
    const msg = dialog.getByTestId('add-model-msg');
    await waitFor(async () => /^failed: no-such-model/.test(((await msg.textContent()) || '').trim()), { what: 'the failed pull' });
    const text = (await msg.textContent()) || '';
    assert.ok(!text.includes('ready in the model picker') && !/-?\d+%/.test(text), text);
    // The web server lists the same job in both job routes.
    const jobs = (await stack.serve.request('GET', '/api/models/jobs')).json.jobs;
    const wizard = (await stack.serve.request('GET', '/api/setup/install/status')).json.jobs;
    const job = jobs.find((j) => j.target === 'no-such-model');
    assert.equal(job.status, 'error');
    assert.deepEqual(wizard.find((j) => j.id === job.id), job);
    await stack.page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  });

  it('at 390 px Send, the bell and Settings are on screen and sessions can be deleted from the drawer', async () => {
    // A session whose title is longer than the drawer is wide.
    await stack.page.click('[data-testid="new-chat"]');
    await say(stack.page, 'a question with a title long enough to run past the edge of a narrow sidebar drawer');
    await turnEnded(stack.page);
    await stack.page.setViewportSize({ width: 390, height: 800 });
    try {
      await stack.page.waitForFunction(() => document.documentElement.scrollWidth <= 390);
      // The status bar keeps its segments on screen rather than cutting them off at its edge.
      await expectEqual(() => stack.page.getByTestId('status-bar').evaluate((b) => b.scrollWidth <= b.clientWidth), true,
        { what: 'the status bar within the screen' });
      for (const id of ['send', 'bell', 'nav-settings', 'nav-logs', 'composer', 'status-model', 'status-tokens']) {
        const box = await stack.page.getByTestId(id).boundingBox();
        assert.ok(box && box.x >= 0 && box.x + box.width <= 390 && box.y + box.height <= 800, `${id}: ${JSON.stringify(box)}`);
      }
      await stack.page.getByTestId('drawer-toggle').click();
      // The drawer slides in; measure it once it is in place.
      await waitFor(async () => (await stack.page.getByTestId('sidebar').boundingBox())?.x === 0, { what: 'the open drawer' });
      const item = stack.page.locator('[data-testid="session-item"].on');
      const del = item.getByTestId('session-delete');
      await del.waitFor({ state: 'visible' });
      const side = await stack.page.getByTestId('sidebar').boundingBox();
      const box = await del.boundingBox();
      assert.ok(box.x + box.width <= side.x + side.width && box.x + box.width <= 390, `delete at ${JSON.stringify(box)}`);
      // Reachable without hover: a tap opens the confirmation.
      await del.click();
      await stack.page.getByTestId('confirm-dialog').getByRole('button', { name: 'Cancel' }).click();
    } finally {
      await stack.page.setViewportSize({ width: 1280, height: 900 });
    }
  });
});

describe('first-run wizard with a failing pull', () => {
  const stack = useStack({ fake: true, serve: { fresh: true } });

  it('shows the failed install as failed and lets the user go on', async () => {
    const page = await stack.browser.page();
    await page.goto(stack.serve.url + '/');
    const wizard = ui.wizard(page);
    // The model server answers, so Ollama reads as running with its starter models.
    const choice = wizard.locator('label.choice', { hasText: 'Qwen3 4B' }).locator('input');
    await choice.check();
    await wizard.getByRole('button', { name: 'Continue' }).click();
    const job = wizard.getByTestId('wizard-job').first();
    await waitFor(async () => (await job.getAttribute('data-status')) === 'error', { what: 'the failed pull' });
    const text = await expectText(job, /Failed — /);
    assert.ok(!text.includes('Installed'), text);
    await wizard.getByText('You can download a model again later from Chat: open the model picker and choose “+ Add a model…”.').waitFor();
    await expectDisabled(wizard.getByRole('button', { name: 'Continue' }), false);
  });
});

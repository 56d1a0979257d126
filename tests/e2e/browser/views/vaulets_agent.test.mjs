// A vaulet's page against the real server and the fake model: a chat turn as the agent, settings
// folds saved and read back, swarm boards and learned workers deleted, a failed run explaining
// itself, a phone-width screen, a reload, and an engine that is not there.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe, it } from 'node:test';

import { pair, useStack, waitFor } from '../lib/harness.mjs';
import { ui } from '../lib/app.mjs';
import {
  expectAttribute, expectCount, expectEqual, expectEventually, expectText, expectValue, expectVisible,
} from '../lib/expect.mjs';

const id = (scope, name) => scope.locator(`[data-testid="${name}"]`);
const text = async (loc) => ((await loc.textContent()) || '').trim();

function writeVaulet(serve, name, agent) {
  const dir = path.join(serve.dir, 'vaulets', name);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'vaulet.json'), JSON.stringify({ name, agent: { name, system: `You are ${name}.`, ...agent } }));
}
const manifest = (serve, name) => JSON.parse(fs.readFileSync(path.join(serve.dir, 'vaulets', name, 'vaulet.json'), 'utf8')).agent;

// Opens the Vaulets view on one agent's section, as a person would from the sidebar.
async function openAgent(page, name, section = 'Chat') {
  await page.click('[data-testid="nav-agents"]');
  await id(page, 'sidebar').getByRole('button', { name, exact: true }).click();
  await waitFor(async () => (await text(id(page, 'view-agents').locator('h2').first())).startsWith(name), { what: `the page of ${name}` });
  await id(page, 'sidebar').locator(`[data-testid="vaulet-section"][data-section="${section}"]`).click();
  // Live events reach the page only once its socket is open.
  await page.locator('[data-testid="view-agents"][data-socket="open"]').waitFor();
  return id(page, `vaulet-${section.toLowerCase()}`);
}

describe('a vaulet page', () => {
  const stack = useStack({
    fake: true,
    prepare: ({ serve }) => {
      writeVaulet(serve, 'scout', { task: '' });
      writeVaulet(serve, 'runner', { task: 'report the weather' });
      writeVaulet(serve, 'watcher', { task: 'watch the logs', tools: ['no_such_tool'] });
    },
    pair: true,
  });
  before(() => ui.shell(stack.page).waitFor());

  it('sends a chat message to the agent, shows its answer, and keeps the session across a reload', async () => {
    const chat = await openAgent(stack.page, 'scout');
    const box = id(chat, 'composer');
    await box.fill('hello agent');
    await box.press('Enter');
    const answer = chat.locator('[data-testid="msg"][data-role="assistant"] [data-testid="msg-body"]');
    await waitFor(async () => (await answer.count()) && (await text(answer.last())) === 'fine', { what: 'the agent\'s answer' });
    await waitFor(async () => (await text(id(stack.page, 'vaulet-status'))) === 'Done', { what: 'the status after the turn' });
    assert.ok((await stack.fake.userMessages()).some((m) => m.includes('hello agent')), 'the model got the message');
    // The phase strip went through the turn, and its step log says how it ended.
    await waitFor(async () => (await id(chat, 'vaulet-phases').locator('.phase.on').getAttribute('data-phase')) === 'answer', { what: 'the answer phase' });
    await waitFor(async () => /done/.test(await id(chat, 'vaulet-steplog').textContent()), { what: 'the step log' });
    const sid = await expectEventually(() => stack.page.evaluate(() => localStorage.getItem('tovrani.agent.session.scout')),
      (v) => /^s-agent-scout-/.test(v || ''), { what: 'the stored session id' });

    const listed = (await stack.serve.request('GET', '/engine/api/agents/sessions?name=scout')).json.sessions;
    assert.deepEqual(listed.map((s) => s.id), [sid]);

    await stack.page.reload();
    const again = id(stack.page, 'vaulet-chat');
    await waitFor(async () => (await again.locator('[data-testid="msg"][data-role="user"]').count()) === 1, { what: 'the stored chat after a reload' });
    await expectText(again.locator('[data-testid="msg"][data-role="user"] [data-testid="msg-body"]'), 'hello agent', { trim: true });
    await expectValue(id(again, 'vaulet-session'), sid);
  });

  it('a message typed while the agent answers runs after it; Stop ends a turn and its queue', async () => {
    // Each slow answer waits at a gate halfway, so its turn is still running when the next message
    // is typed however slow the machine is; the second gate is never opened: Stop ends that turn.
    const slow = (gate) => ({ events: [{ paced: { pieces: ['a ', 'b ', 'c ', 'd ', 'e ', 'f '], rate: 4 } }, { gate },
      { paced: { pieces: ['g ', 'h ', 'i ', 'j ', 'k ', 'l '], rate: 4 } }] });
    await stack.fake.replies([slow('agent follow-up')]);
    const chat = await openAgent(stack.page, 'scout');
    const box = id(chat, 'composer');
    const users = chat.locator('[data-testid="msg"][data-role="user"]');
    const answers = chat.locator('[data-testid="msg"][data-role="assistant"] [data-testid="msg-body"]');
    // The stored chat draws after the page opens: count its answers once all of them are drawn.
    const stored = (await stack.serve.request('GET', '/engine/api/agents/dm?name=scout')).json.messages;
    const before = stored.filter((m) => m.role === 'assistant').length;
    await expectCount(answers, before);

    await box.fill('count slowly');
    await box.press('Enter');
    await waitFor(async () => (await text(id(chat, 'send'))) === 'Stop', { what: 'the turn to run' });
    await box.fill('and faster');
    await box.press('Enter');
    await waitFor(async () => (await text(users.last().locator('[data-testid="msg-label"]'))) === 'YOU · QUEUED — runs when this turn ends',
      { what: 'the follow-up to wait' });
    await stack.fake.open('agent follow-up');
    await waitFor(async () => (await answers.count()) === before + 2 && (await text(answers.last())) === 'fine', { what: 'the queued turn\'s answer' });
    await expectText(users.last().locator('[data-testid="msg-label"]'), 'YOU', { trim: true });
    await expectText(answers.nth(before), /a b c d e f g h i j k l/, { trim: true });
    assert.ok((await stack.fake.userMessages()).some((m) => m.includes('and faster')), 'the queued message reached the model');

    await stack.fake.replies([slow('agent stopped')]);
    await box.fill('once more, slowly');
    await box.press('Enter');
    await waitFor(async () => (await text(id(chat, 'send'))) === 'Stop', { what: 'the second turn' });
    await box.fill('never sent');
    await box.press('Enter');
    await waitFor(async () => /QUEUED/.test(await text(users.last().locator('[data-testid="msg-label"]'))), { what: 'the second follow-up to wait' });
    await id(chat, 'send').click();
    await waitFor(async () => (await text(id(chat, 'send'))) === 'Send', { what: 'Stop to end the turn' });
    await waitFor(async () => /1 queued message\(s\) cancelled by Stop\./.test(await text(chat)), { what: 'the queue cancelled' });
    await expectEventually(() => chat.locator('[data-testid="step"][data-kind="STOPPED"]').count(), (n) => n > 0, { what: 'the STOPPED step' });
    assert.ok(!(await stack.fake.userMessages()).some((m) => m.includes('never sent')));
  });

  it('starts a new chat with the agent and deletes it, falling back to the one before', async () => {
    const chat = await openAgent(stack.page, 'scout');
    const before = await id(chat, 'vaulet-session').inputValue();
    await id(chat, 'vaulet-session-new').click();
    await waitFor(async () => { const v = await id(chat, 'vaulet-session').inputValue(); return v && v !== before; }, { what: 'the new chat' });
    const made = await id(chat, 'vaulet-session').inputValue();
    await expectEqual(() => stack.page.evaluate(() => localStorage.getItem('tovrani.agent.session.scout')), made);
    await expectCount(chat.locator('[data-testid="msg"]'), 0);
    await id(chat, 'vaulet-session-delete').click();
    await id(stack.page, 'confirm-ok').click();
    await waitFor(async () => (await id(chat, 'vaulet-session').inputValue()) === before, { what: 'the earlier chat again' });
    const ids = (await stack.serve.request('GET', '/engine/api/agents/sessions?name=scout')).json.sessions.map((x) => x.id);
    assert.deepEqual(ids, [before]);
  });

  it('saves each settings fold on its own and reads it back; the open state of a fold is stored', async () => {
    const set = await openAgent(stack.page, 'scout', 'Settings');
    const paths = id(set, 'fold-paths');
    await id(paths, 'set-scopes').fill(`path:${stack.serve.project} rw\n\n`);
    await id(paths, 'set-save-scopes').click();
    await waitFor(async () => (await text(id(paths, 'fold-msg-paths'))) === 'Saved.', { what: 'the scopes saved' });
    assert.deepEqual(manifest(stack.serve, 'scout').trusted_scopes, [`path:${stack.serve.project} rw`]);
    // A scope the engine refuses shows its reason, and nothing changes.
    await id(paths, 'set-scopes').fill('nonsense:here');
    await id(paths, 'set-save-scopes').click();
    await waitFor(async () => /not a valid scope/.test(await text(id(paths, 'fold-msg-paths'))), { what: 'the refusal' });
    assert.deepEqual(manifest(stack.serve, 'scout').trusted_scopes, [`path:${stack.serve.project} rw`]);

    const swarm = id(set, 'fold-swarm');
    await id(swarm, 'set-swarm').check();
    await id(swarm, 'set-save-swarm').click();
    await waitFor(() => manifest(stack.serve, 'scout').swarm === true, { what: 'swarm saved' });

    const model = id(set, 'fold-model');
    await id(model, 'set-approval').selectOption('sandbox');
    await id(model, 'set-save-model').click();
    await waitFor(() => manifest(stack.serve, 'scout').approval_mode === 'sandbox', { what: 'permissions saved' });
    assert.equal(manifest(stack.serve, 'scout').memory, undefined, 'an untouched memory switch stays unset');
    const listed = (await stack.serve.request('GET', '/engine/api/agents')).json.agents.find((a) => a.name === 'scout');
    assert.equal(listed.approval_mode, 'sandbox');
    assert.equal(listed.swarm, true);

    // Instructions: an edit, "Revert", then a save of the standing task.
    const ins = id(set, 'fold-instructions');
    await id(ins, 'vaulet-instructions').fill('something else');
    await id(ins, 'set-revert-instructions').click();
    await expectValue(id(ins, 'vaulet-instructions'), '');
    await id(ins, 'vaulet-instructions').fill('look around the project');
    await id(ins, 'set-save-instructions').click();
    await waitFor(() => manifest(stack.serve, 'scout').task === 'look around the project', { what: 'the task saved' });

    // Tools: a service's name shows its whole group; a chosen tool is saved.
    const tools = id(set, 'fold-tools');
    const groups = tools.locator('[data-testid="set-tool-group"]');
    await waitFor(async () => (await groups.count()) > 0, { what: 'the tool list' });
    const group = await groups.first().getAttribute('data-group');
    const all = await groups.first().locator('[data-testid="set-tool"]').count();
    await id(tools, 'set-tool-search').fill(group);
    await expectCount(tools.locator(`[data-group="${group}"] [data-testid="set-tool"]`), all);
    const tool = await tools.locator('[data-testid="set-tool"]').first().getAttribute('data-tool');
    await tools.locator(`[data-testid="set-tool"][data-tool="${tool}"]`).check();
    await id(tools, 'set-save-tools').click();
    await waitFor(() => JSON.stringify(manifest(stack.serve, 'scout').tools) === JSON.stringify([tool]), { what: 'the tools saved' });

    await swarm.locator('summary').click();
    // The fold's toggle event stores its state after the click returns.
    await waitFor(async () => (await stack.page.evaluate(() => localStorage.getItem('tovrani.vaulet.fold.swarm'))) === '0', { what: 'the fold state stored' });
    await stack.page.reload();
    const after = await openAgent(stack.page, 'scout', 'Settings');
    await expectEqual(() => id(after, 'fold-swarm').evaluate((d) => d.open), false, { what: 'the swarm fold closed' });
    await expectEqual(() => id(after, 'fold-paths').evaluate((d) => d.open), true, { what: 'the paths fold open' });
    await expectValue(id(after, 'set-scopes'), `path:${stack.serve.project} rw`);
  });

  it('lists the agent\'s swarm board and learned worker, and deletes both', async () => {
    const proposed = await stack.serve.request('POST', '/api/vaulets/propose', {
      body: { session_id: 'board-1', namespace: 'scout', cards: [{ title: 'collect the notes', body: 'Collect the notes in the project.', role: 'collector', persona: 'You collect notes.' }] },
    });
    assert.equal(proposed.status, 200, proposed.text);
    const card = proposed.json.cards[0].id;
    const done = await stack.serve.request('POST', '/api/vaulets/complete', { body: { card_id: card, success: true, result: 'collected', evidence: 'checked the folder' } });
    assert.equal(done.status, 200, done.text);

    const jobs = await openAgent(stack.page, 'scout', 'Jobs');
    const board = jobs.locator('[data-testid="vaulet-board"][data-session="board-1"]');
    await board.waitFor();
    await expectText(board, /collect the notes/, { trim: true });
    await board.getByRole('button', { name: 'Show cards' }).click();
    await expectText(id(board, 'vaulet-card'), /collect the notes\s*done/, { trim: true });
    const worker = id(jobs, 'vaulet-worker');
    await worker.waitFor();
    await expectText(worker, /collector/, { trim: true });

    await id(board, 'vaulet-board-delete').click();
    await id(stack.page, 'confirm-ok').click();
    await waitFor(async () => (await board.count()) === 0, { what: 'the board gone' });
    assert.deepEqual((await stack.serve.request('GET', '/api/vaulets/boards')).json.boards, []);

    await id(worker, 'vaulet-worker-delete').click();
    await id(stack.page, 'confirm-ok').click();
    await waitFor(async () => (await worker.count()) === 0, { what: 'the worker gone' });
    assert.deepEqual((await stack.serve.request('GET', '/api/vaulets/library?ns=scout')).json.agents, []);
  });

  it('"Run now" that fails says so, and the failed run explains itself under Jobs', async () => {
    await stack.fake.replies([{ events: [{ error: 'the model fell over' }] }]);
    await openAgent(stack.page, 'runner', 'Chat');
    await id(stack.page, 'vaulet-run').click();
    await waitFor(async () => (await text(id(stack.page, 'vaulet-msg'))) === 'Run finished — result under Jobs and in the bell', { limit: 60000, what: 'the run to finish' });
    await expectText(id(stack.page, 'vaulet-status'), 'Failed', { trim: true });
    await id(stack.page, 'sidebar').locator('[data-testid="vaulet-section"][data-section="Jobs"]').click();
    const row = id(stack.page, 'vaulet-jobs').locator('[data-testid="vaulet-run-row"][data-status="error"]');
    await row.waitFor();
    await expectText(id(row, 'vaulet-failure'), /fell over/, { trim: true });
    await expectText(id(row, 'vaulet-explain'), 'The trace below shows the last steps before the error.', { trim: true });
    await id(row, 'vaulet-trace').waitFor();
  });

  it('shows a run in progress live under Jobs, and a configuration warning in the strip', async () => {
    await stack.fake.replies([{ events: [{ paced: { pieces: ['first ', 'second ', 'third'], rate: 2 } }] }]);
    const jobs = await openAgent(stack.page, 'watcher', 'Jobs');
    await id(stack.page, 'vaulet-run').click();
    const card = id(jobs, 'vaulet-live-run');
    await waitFor(async () => (await card.count()) && /first/.test(await text(id(card, 'vaulet-live-answer'))), { what: 'the live answer' });
    await expectText(card, /^Running · 0:0\d/, { trim: true });
    await waitFor(async () => /no_such_tool/.test(await text(id(stack.page, 'vaulet-warning'))), { what: 'the warning strip' });
    await waitFor(async () => (await card.count()) === 0, { limit: 60000, what: 'the run to end' });
    await expectText(id(stack.page, 'vaulet-status'), 'Done', { trim: true });
    const row = jobs.locator('[data-testid="vaulet-run-row"]').first();
    await row.waitFor();
    await expectAttribute(row, 'data-status', 'done');
    await expectText(row, /Run now/, { trim: true });
  });

  it('"+ New vaulet" drafts the persona with the model and creates an interval vaulet with tools and workers', async () => {
    await stack.fake.replies([{ events: [{ text: 'You keep the garden tidy.' }] }]);
    await stack.page.click('[data-testid="nav-agents"]');
    await id(stack.page, 'sidebar').getByRole('button', { name: 'Overview', exact: true }).click();
    await id(stack.page, 'vaulet-new').click();
    const form = id(stack.page, 'vaulet-form');
    await id(form, 'vaulet-name').fill('gardener');
    await id(form, 'vaulet-purpose').fill('keeps the garden tidy');
    await id(form, 'vaulet-generate').click();
    await waitFor(async () => /garden tidy/.test(await id(form, 'vaulet-persona').inputValue()), { what: 'the drafted persona' });
    await form.locator('summary').click();
    const tool = await form.locator('[data-testid="vaulet-new-tool"]').first().getAttribute('data-tool');
    await form.locator(`[data-testid="vaulet-new-tool"][data-tool="${tool}"]`).check();
    await id(form, 'vaulet-new-schedule').selectOption('6h');
    await id(form, 'vaulet-task').fill('weed the beds');
    await id(form, 'vaulet-new-swarm').check();
    await id(form, 'vaulet-create').click();
    await stack.page.locator('[data-testid="vaulet-row"]', { hasText: 'gardener' }).waitFor();
    const made = manifest(stack.serve, 'gardener');
    assert.match(made.system, /garden tidy/);
    assert.equal(made.schedule, '6h');
    assert.equal(made.schedule_tz, undefined);
    assert.deepEqual(made.tools, [tool]);
    assert.equal(made.swarm, true);
  });

  it('on a phone-width screen the three sections are tabs and nothing overflows', async () => {
    await openAgent(stack.page, 'runner', 'Chat');
    await stack.page.setViewportSize({ width: 390, height: 800 });
    try {
      const tabs = id(stack.page, 'vaulet-tabs');
      await tabs.waitFor();
      await tabs.getByRole('button', { name: 'Jobs', exact: true }).click();
      await expectVisible(id(stack.page, 'vaulet-jobs'), true);
      await expectVisible(id(stack.page, 'vaulet-chat'), false);
      await tabs.getByRole('button', { name: 'Settings', exact: true }).click();
      await id(stack.page, 'fold-model').waitFor();
      const wide = await stack.page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(wide <= 390, `page is ${wide}px wide`);
    } finally {
      await stack.page.setViewportSize({ width: 1280, height: 900 });
    }
  });

  it('deletes a vaulet from the Danger fold', async () => {
    const set = await openAgent(stack.page, 'runner', 'Settings');
    const danger = id(set, 'fold-danger');
    await danger.locator('summary').click();
    await id(danger, 'vaulet-delete').click();
    await id(stack.page, 'confirm-ok').click();
    await id(stack.page, 'vaulet-table').waitFor();
    await expectCount(id(stack.page, 'sidebar').getByRole('button', { name: 'runner', exact: true }), 0);
    assert.ok(!(await stack.serve.request('GET', '/engine/api/agents')).json.agents.some((a) => a.name === 'runner'));
    assert.equal(stack.browser.pageErrors.length, 0, stack.browser.pageErrors.join('\n'));
  });
});

describe('a run that went silent', () => {
  const stack = useStack({ fake: true, serve: { env: { TOVRANI_STALL_TIMEOUT: '1s' } } });

  it('compares re-reading its last prompt at the slowest measured speed with the silence limit', async () => {
    const { fake, serve, browser } = stack;
    writeVaulet(serve, 'clock', { task: 'tell the time', tools: ['time_now'] });
    // Round one reads 60000 tokens in 60 s and calls a tool; round two never says a word.
    await fake.replies([
      { events: [{ tool_call: { name: 'time_now', arguments: {} } }], usage: { prompt_tokens: 60000, completion_tokens: 5 },
        durations: { prompt_eval_duration: 60e9, eval_duration: 1e9 } },
      { hang: true, events: [] },
    ]);
    const page = await pair(browser, serve);
    await ui.shell(page).waitFor();
    const jobs = await openAgent(page, 'clock', 'Jobs');
    await id(page, 'vaulet-run').click();
    const row = jobs.locator('[data-testid="vaulet-run-row"][data-status="error"]');
    await row.waitFor({ timeout: 60000 });
    await expectText(id(row, 'vaulet-failure'), /no model output or tool progress/, { trim: true });
    await waitFor(async () => /Re-reading the last prompt \(60000 tokens\).*\(1000 tokens\/s\) takes about 1 min — longer than the limit/
      .test(await text(id(row, 'vaulet-explain'))), { what: 'the silence explained' });
  });
});

describe('the vaulets view without an engine', () => {
  const stack = useStack({ serve: { env: { TOVRANI_NO_ENGINE: '1' } } });

  it('says the engine is offline, with the reason', async () => {
    const { serve, browser } = stack;
    const page = await pair(browser, serve);
    await ui.shell(page).waitFor();
    await page.click('[data-testid="nav-agents"]');
    const line = id(page, 'vaulets-error');
    await line.waitFor();
    await expectText(line, /^Engine offline · engine offline — /, { trim: true });

  });
});

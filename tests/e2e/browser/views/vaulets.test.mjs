// Vaulets against the real server's agent routes: "Run now" without a standing task, the schedule
// encodings (an unknown stored value kept), and a new vaulet's time zone.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe, it } from 'node:test';

import { useStack, waitFor } from '../lib/harness.mjs';
import { ui } from '../lib/app.mjs';
import { expectText, expectValue } from '../lib/expect.mjs';

const id = (page, name) => page.locator(`[data-testid="${name}"]`);

// A vaulet folder as a hand-written one looks; the engine reads the folder on every listing.
function writeVaulet(serve, name, agent) {
  const dir = path.join(serve.dir, 'vaulets', name);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'vaulet.json'), JSON.stringify({ name, agent: { name, system: 'You look around.', ...agent } }));
}
const manifest = (serve, name) => JSON.parse(fs.readFileSync(path.join(serve.dir, 'vaulets', name, 'vaulet.json'), 'utf8')).agent;

describe('vaulets view', () => {
  const posts = [];
  const stack = useStack({
    prepare: ({ serve }) => {
      writeVaulet(serve, 'scout', { task: '' });
      writeVaulet(serve, 'sweeper', { task: 'sweep the inbox', schedule: 'weekly-ish' });
    },
    pair: true,
  });
  before(async () => {
    const { page } = stack;
    page.on('request', (r) => { if (r.method() === 'POST') posts.push(new URL(r.url()).pathname); });
    await ui.shell(page).waitFor();
    await page.click('[data-testid="nav-agents"]');
    await id(page, 'vaulet-table').waitFor();
  });

  it('"Run now" without a standing task posts nothing and says where to set one', async () => {
    await stack.page.locator('[data-testid="vaulet-row"] button', { hasText: 'scout' }).click();
    await id(stack.page, 'vaulet-run').click();
    await waitFor(async () => (await id(stack.page, 'vaulet-status').textContent()) === 'No standing task — set one in Settings → Instructions',
      { what: 'the status' });
    assert.equal(posts.filter((p) => p.endsWith('/schedules/run')).length, 0);
    await id(stack.page, 'fold-schedule').waitFor();
  });

  it('keeps an unknown schedule and saves "Every N hours" as every 6h@08:30', async () => {
    await stack.page.locator('.side-item', { hasText: 'sweeper' }).click();
    await stack.page.locator('.side-item', { hasText: 'Settings' }).click();
    const fold = id(stack.page, 'fold-schedule');
    const kind = fold.locator('[data-testid="schedule-kind"]');
    await expectValue(kind, 'keep');
    await kind.selectOption('hours');
    await fold.locator('[data-testid="schedule-n"]').fill('6');
    await fold.locator('[data-testid="schedule-time"]').fill('08:30');
    await fold.locator('[data-testid="schedule-save"]').click();
    await waitFor(() => manifest(stack.serve, 'sweeper').schedule === 'every 6h@08:30', { what: 'the saved schedule' });
    const listed = (await stack.serve.request('GET', '/engine/api/agents')).json.agents.find((a) => a.name === 'sweeper');
    assert.equal(listed.schedule, 'every 6h@08:30');
  });

  it('"+ New vaulet" asks for what it needs, drafts a persona, and sends the browser time zone with a daily schedule', async () => {
    await stack.page.locator('.side-item', { hasText: 'Overview' }).click();
    await id(stack.page, 'vaulet-new').click();
    const form = id(stack.page, 'vaulet-form');
    const msg = id(form, 'vaulet-form-msg');
    await id(form, 'vaulet-create').click();
    await expectText(msg, 'Name is required');
    await id(form, 'vaulet-name').fill('night');
    await id(form, 'vaulet-generate').click();
    await expectText(msg, 'Name and purpose are required to generate a persona');
    await id(form, 'vaulet-create').click();
    await expectText(msg, 'Persona is required — write one or generate it from a purpose');
    await id(form, 'vaulet-purpose').fill('watch the logs at night');
    await id(form, 'vaulet-generate').click();
    // No model answers this server: the draft fails and says why, and the form stays usable.
    await waitFor(async () => !/^(writing a persona…)?$/.test(await msg.textContent()), { what: 'the draft to fail' });
    const failed = await expectText(msg, /^Could not draft a persona — ./);
    assert.doesNotMatch(failed, /engine offline/);
    await expectValue(id(form, 'vaulet-persona'), '');
    await id(form, 'vaulet-persona').fill('You watch at night.');
    await id(form, 'vaulet-new-schedule').selectOption('daily');
    await id(form, 'vaulet-create').click();
    await expectText(msg, 'A scheduled vaulet needs a standing task');

    await id(form, 'vaulet-task').fill('check the logs');
    await id(form, 'vaulet-create').click();
    await stack.page.locator('[data-testid="vaulet-row"]', { hasText: 'night' }).waitFor();
    const tz = await stack.page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone);
    assert.ok(tz);
    const made = manifest(stack.serve, 'night');
    assert.equal(made.schedule, 'daily@10:00');
    assert.equal(made.schedule_tz, tz);
    assert.equal(made.task, 'check the logs');
    assert.equal(made.system, 'You watch at night.');
  });
});

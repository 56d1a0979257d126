// Vaulets against routed engine answers (the agent routes are not served by this build yet):
// "Run now" without a standing task, the schedule encodings, and a new vaulet's time zone.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { Browser, Serve, pair, waitFor } from '../lib/harness.mjs';
import { ui } from '../lib/app.mjs';

const id = (page, name) => page.locator(`[data-testid="${name}"]`);

describe('vaulets view', () => {
  let serve;
  let browser;
  let page;
  const posted = [];
  before(async () => {
    serve = await Serve.start();
    browser = await Browser.start();
    page = await pair(browser, serve);
    const json = (r, body) => r.fulfill({ contentType: 'application/json', body: JSON.stringify(body) });
    await page.route('**/engine/api/agents**', (r) => {
      const u = new URL(r.request().url());
      if (r.request().method() === 'POST') {
        posted.push({ path: u.pathname, body: r.request().postDataJSON() });
        return json(r, { ok: true });
      }
      if (u.pathname.endsWith('/health')) return json(r, { health: [{ name: 'scout', state: 'ok' }] });
      return json(r, { agents: [{ name: 'scout', model: '', schedule: 'weekly-ish', task: '' }] });
    });
    await page.route('**/engine/api/schedules**', (r) => {
      if (r.request().method() === 'POST') posted.push({ path: new URL(r.request().url()).pathname, body: r.request().postDataJSON() });
      return json(r, { jobs: [] });
    });
    await ui.shell(page).waitFor();
    await page.click('[data-testid="nav-agents"]');
    await id(page, 'vaulet-table').waitFor();
  });
  after(async () => {
    await browser?.stop();
    await serve?.stop();
  });

  it('"Run now" without a standing task posts nothing and says where to set one', async () => {
    await page.locator('[data-testid="vaulet-row"] button', { hasText: 'scout' }).click();
    await id(page, 'vaulet-run').click();
    await waitFor(async () => (await id(page, 'vaulet-status').textContent()) === 'No standing task — set one in Settings → Instructions',
      { what: 'the status' });
    assert.equal(posted.filter((p) => p.path.endsWith('/schedules/run')).length, 0);
    await id(page, 'fold-Schedule').waitFor();
  });

  it('keeps an unknown schedule and saves "Every N hours" as every 6h@08:30', async () => {
    const kind = id(page, 'schedule-kind');
    assert.equal(await kind.inputValue(), 'keep');
    await kind.selectOption('hours');
    await id(page, 'schedule-n').fill('6');
    await id(page, 'schedule-time').fill('08:30');
    await id(page, 'schedule-save').click();
    await waitFor(() => posted.some((p) => p.path.endsWith('/agents/settings')), { what: 'the settings post' });
    assert.deepEqual(posted.find((p) => p.path.endsWith('/agents/settings')).body, { name: 'scout', schedule: 'every 6h@08:30' });
  });

  it('a new daily vaulet sends the browser time zone', async () => {
    await page.locator('.side-item', { hasText: 'Overview' }).click();
    await id(page, 'vaulet-new').click();
    await id(page, 'vaulet-name').fill('night');
    await id(page, 'schedule-kind').selectOption('daily');
    await id(page, 'vaulet-create').click();
    await waitFor(() => posted.some((p) => p.path.endsWith('/agents/create')), { what: 'the create post' });
    const body = posted.find((p) => p.path.endsWith('/agents/create')).body;
    const tz = await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone);
    assert.equal(body.schedule, 'daily@09:00');
    assert.equal(body.schedule_tz, tz);
    assert.ok(tz);
  });
});

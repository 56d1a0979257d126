// The views other than Chat, and the model bar's dialogs, come from modules of their own: asked for
// when first opened, or while the page is idle once the chat is connected. The chat never waits for
// them; a view opened before its module has come stands at once and is filled when it arrives, and
// hears then that it is shown; a dialog opens once its module is there; a module that does not
// come is said so in the view or in a dialog of its own, which asks again on request.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe, it } from 'node:test';

import { useStack, waitFor } from '../lib/harness.mjs';
import { openChat, ui } from '../lib/app.mjs';
import { expectCount, expectDisabled, expectVisible } from '../lib/expect.mjs';
import { routed } from '../lib/routed.mjs';

const id = (scope, name) => scope.locator(`[data-testid="${name}"]`);

// Each view, its module as the bundler names it, and what only the filled view shows once it has
// heard that it is shown (the Vaulets view lists the agents only then).
const VIEWS = [
  { view: 'viruri', module: /\/assets\/explorer-[^/]+\.js$/, filled: (page) => id(page, 'viruri-files') },
  { view: 'brelm', module: /\/assets\/brelm-[^/]+\.js$/, filled: (page) => id(page, 'view-brelm').locator('h2') },
  { view: 'agents', module: /\/assets\/view-[^/]+\.js$/, filled: (page) => id(page, 'vaulet-row').filter({ hasText: 'scout' }) },
  { view: 'channels', module: /\/assets\/channels-[^/]+\.js$/, filled: (page) => id(page, 'view-channels').locator('h2') },
  { view: 'traces', module: /\/assets\/vezi-[^/]+\.js$/, filled: (page) => id(page, 'view-traces').locator('h2') },
  { view: 'logs', module: /\/assets\/logs-[^/]+\.js$/, filled: (page) => id(page, 'view-logs').locator('h2') },
  { view: 'settings', module: /\/assets\/settings-[^/]+\.js$/, filled: (page) => id(page, 'view-settings').locator('h2') },
];

// A notification of an agent's run in the bell, as the scheduler writes one.
function notify(serve, agent) {
  const script = `import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], timeout=10)
db.execute("INSERT INTO notifications (id, agent, title, preview, body, created_at) VALUES (?, ?, ?, ?, ?, ?)",
           ("n-" + sys.argv[2], sys.argv[2], sys.argv[2] + " finished", "done", "done", time.time()))
db.commit()`;
  execFileSync('python3', ['-c', script, path.join(serve.dir, 'sessions.db'), agent]);
}

describe('views loaded when first opened', () => {
  const stack = useStack({
    fake: true,
    prepare: ({ serve }) => {
      const dir = path.join(serve.dir, 'vaulets', 'scout');
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(path.join(dir, 'vaulet.json'), JSON.stringify({ name: 'scout', agent: { name: 'scout', system: 'You are scout.' } }));
    },
    pair: true,
  });
  before(() => openChat(stack.page));

  // Loads the app afresh on Chat with the requests for `module` answered by `handler`; resolves once
  // the chat is connected.
  async function reloadRouting(reason, module, handler) {
    const unroute = await routed(stack.page, reason, module, handler);
    try {
      await stack.page.goto('about:blank');
      await stack.page.goto(stack.serve.url + '/#chat');
      await openChat(stack.page);
    } catch (e) {
      await unroute();
      throw e;
    }
    return unroute;
  }

  const errorsFrom = () => {
    const seen = stack.browser.pageErrors.length;
    return () => stack.browser.pageErrors.slice(seen);
  };

  for (const c of VIEWS) {
    it(`${c.view}: opened before its module has come, the view stands at once and is filled when it arrives`, async () => {
      const page = stack.page;
      let release;
      const released = new Promise((resolve) => { release = resolve; });
      let asked = 0;
      const errors = errorsFrom();
      const unroute = await reloadRouting('view module held', c.module, async (route) => {
        asked++;
        await released;
        await route.continue();
      });
      try {
        await page.click(`[data-testid="nav-${c.view}"]`);
        const section = id(page, `view-${c.view}`);
        await expectVisible(section);
        await waitFor(() => asked > 0, { what: 'the page to ask for the view\'s module' });
        await expectCount(section.locator(':scope > *'), 0, { what: 'an empty view while its module is held' });
        await expectVisible(ui.composer(page), false);
        release();
        await expectVisible(c.filled(page).first());
        assert.deepEqual(errors(), []);
      } finally {
        release();
        await unroute();
      }
    });
  }

  it('a module that does not come is said so in the view, and comes when asked again', async () => {
    const page = stack.page;
    const agents = VIEWS.find((c) => c.view === 'agents');
    let failing = true;
    const errors = errorsFrom();
    const unroute = await reloadRouting('view module failing', agents.module, (route) => (failing ? route.abort('failed') : route.continue()));
    try {
      await page.click('[data-testid="nav-agents"]');
      const section = id(page, 'view-agents');
      await expectVisible(id(section, 'view-load-error'));
      assert.deepEqual(errors(), [], 'a failed module is no uncaught error');
      // The view keeps its place: left and opened again it still says so, and asks again on request.
      await page.click('[data-testid="nav-chat"]');
      await page.click('[data-testid="nav-agents"]');
      await expectVisible(id(section, 'view-load-error'));
      failing = false;
      await id(section, 'view-load-retry').click();
      await expectVisible(agents.filled(page));
      await expectCount(id(section, 'view-load-error'), 0);
      assert.deepEqual(errors(), []);
    } finally {
      await unroute();
    }
  });

  it('an agent opened from the bell before the Vaulets module has come opens once it arrives', async () => {
    const page = stack.page;
    const agents = VIEWS.find((c) => c.view === 'agents');
    notify(stack.serve, 'scout');
    let release;
    const released = new Promise((resolve) => { release = resolve; });
    const unroute = await reloadRouting('view module held', agents.module, async (route) => {
      await released;
      await route.continue();
    });
    try {
      await id(page, 'bell').click();
      await id(page, 'bell-item').filter({ hasText: 'scout finished' }).click();
      await page.getByRole('button', { name: 'Open chat with scout' }).click();
      await expectVisible(id(page, 'view-agents'));
      release();
      await expectVisible(id(page, 'view-agents').locator('h2', { hasText: 'scout' }));
      await expectVisible(id(page, 'vaulet-chat'));
    } finally {
      release();
      await unroute();
    }
  });

  // The model bar's dialogs, their module as the bundler names it, and how each is opened.
  const DIALOG_MODULE = /\/assets\/modeldialogs-[^/]+\.js$/;
  const DIALOGS = [
    { name: 'model settings', testid: 'model-settings', open: (page) => page.click('[data-testid="model-settings-open"]') },
    {
      name: 'Add Model',
      testid: 'add-model-dialog',
      open: (page) => page.selectOption('[data-testid="model-picker"]', '__tovrani_add_model__'),
    },
  ];

  for (const d of DIALOGS) {
    it(`${d.name}: opened before its module has come, the dialog opens when it arrives`, async () => {
      const page = stack.page;
      let release;
      const released = new Promise((resolve) => { release = resolve; });
      let asked = 0;
      const errors = errorsFrom();
      const unroute = await reloadRouting('dialog module held', DIALOG_MODULE, async (route) => {
        asked++;
        await released;
        await route.continue();
      });
      try {
        await expectVisible(id(page, 'model-settings-open'));
        await expectDisabled(id(page, 'model-settings-open'), false);
        await d.open(page);
        await waitFor(() => asked > 0, { what: 'the page to ask for the dialogs\' module' });
        await expectCount(id(page, d.testid), 0);
        release();
        await expectVisible(id(page, d.testid));
        await expectCount(id(page, 'dialog-load-error'), 0);
        assert.deepEqual(errors(), []);
      } finally {
        release();
        await unroute();
      }
    });

    it(`${d.name}: a module that does not come is said so, and the dialog opens when asked again`, async () => {
      const page = stack.page;
      let failing = true;
      const errors = errorsFrom();
      const unroute = await reloadRouting('dialog module failing', DIALOG_MODULE, (route) => (failing ? route.abort('failed') : route.continue()));
      try {
        await expectDisabled(id(page, 'model-settings-open'), false);
        await d.open(page);
        await expectVisible(id(page, 'dialog-load-error'));
        await expectCount(id(page, d.testid), 0);
        assert.deepEqual(errors(), [], 'a failed module is no uncaught error');
        // Closed, it is gone; opened again, it says so again.
        await page.getByRole('button', { name: 'Close' }).click();
        await expectCount(id(page, 'dialog-load-error'), 0);
        await d.open(page);
        await expectVisible(id(page, 'dialog-load-error'));
        failing = false;
        await id(page, 'dialog-load-retry').click();
        await expectVisible(id(page, d.testid));
        await expectCount(id(page, 'dialog-load-error'), 0);
        assert.deepEqual(errors(), []);
      } finally {
        await unroute();
      }
    });
  }

  it('no view\'s module is asked for before the chat is connected, and all come after it unasked', async () => {
    const page = stack.page;
    await page.goto('about:blank');
    await page.addInitScript(() => {
      const connected = () => document.querySelector('[data-testid=conn-chip]')?.textContent?.trim() === 'connected';
      new MutationObserver((_m, obs) => {
        if (window.__connected === undefined && connected()) {
          window.__connected = performance.now();
          obs.disconnect();
        }
      }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await page.goto(stack.serve.url + '/#chat');
    await openChat(page);
    const starts = () => page.evaluate((sources) => {
      const entries = performance.getEntriesByType('resource');
      return sources.map((s) => entries.filter((e) => new RegExp(s).test(new URL(e.name).pathname)).map((e) => e.startTime));
    }, VIEWS.map((c) => c.module.source));
    const fetched = await waitFor(async () => {
      const got = await starts();
      return got.every((t) => t.length > 0) && got;
    }, { what: 'every view\'s module, none opened' });
    const connected = await page.evaluate(() => window.__connected);
    assert.ok(typeof connected === 'number', 'the chat was seen connected');
    VIEWS.forEach((c, i) => assert.ok(Math.min(...fetched[i]) >= connected,
      `${c.view}'s module asked for at ${Math.min(...fetched[i])} ms, before the chat connected at ${connected} ms`));
  });
});

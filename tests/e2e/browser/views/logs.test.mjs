// Brain Logs against the real server: rows written to the activity log appear within the
// view's 2 s reload, the "errors" filter, payloads that expand, and no requests once it is left.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { describe, it } from 'node:test';

import { pair, useStack, waitFor } from '../lib/harness.mjs';
import { ui } from '../lib/app.mjs';
import { expectCount, expectEventually, expectText } from '../lib/expect.mjs';

// Appends one row to the activity log's table in brain.db, as the server's own writer does.
function logRow(serve, level, source, message, payload = '{}') {
  const script = `import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=10)
db.execute("INSERT INTO brain_log (ts, level, source, message, payload) VALUES (datetime('now'), ?, ?, ?, ?)", sys.argv[2:6])
db.commit()`;
  execFileSync('python3', ['-c', script, path.join(serve.dir, 'brain.db'), level, source, message, payload]);
}

describe('brain logs view', () => {
  const stack = useStack();

  it('shows a new row within 2 s, filters errors and expands payloads', async () => {
    const page = await pair(stack.browser, stack.serve);
    await ui.shell(page).waitFor();
    await page.click('[data-testid="nav-logs"]');
    const rows = page.locator('[data-testid="view-logs"] [data-testid="log-row"]');
    await waitFor(async () => (await rows.count()) > 0, { what: 'the first rows' });

    // The row must show after the first reload asked once it was written; the reload period
    // itself is the view's 2 s timer.
    let asked = 0;
    const count = (r) => { if (r.url().includes('/api/brain-log')) asked++; };
    logRow(stack.serve, 'info', 'brelm', 'tool ran <b>plain</b>', '{"tool":"read"}');
    logRow(stack.serve, 'error', 'runtime', 'llama-server exited');
    page.on('request', count);
    const mine = rows.filter({ hasText: 'tool ran <b>plain</b>' });
    await waitFor(async () => (await mine.count()) === 1, { limit: 10000, every: 50, what: 'the new row' });
    page.off('request', count);
    assert.ok(asked <= 1, `row shown after ${asked} reloads`);
    // Markup in a message is text, never elements.
    await expectCount(page.locator('[data-testid="view-logs"] b'), 0);

    await mine.locator('summary').click();
    await expectText(mine.locator('[data-testid="log-payload"]'), /"tool":"read"/);

    await page.locator('.side-item', { hasText: 'errors' }).click();
    await expectEventually(() => rows.evaluateAll((els) => els.map((e) => e.getAttribute('data-level'))),
      (levels) => levels.length > 0 && levels.every((l) => l === 'error' || l === 'warn'), { what: 'only error and warn rows' });
    await expectCount(rows.filter({ hasText: 'llama-server exited' }), 1);

  });

  it('stops its requests once left', async () => {
    const page = await pair(stack.browser, stack.serve);
    await ui.shell(page).waitFor();
    const seen = [];
    const count = (r) => { if (r.url().includes('/api/brain-log')) seen.push(Date.now()); };
    page.on('request', count);
    await page.click('[data-testid="nav-logs"]');
    await waitFor(() => seen.length >= 2, { limit: 10000, what: 'two reloads' });
    await page.click('[data-testid="nav-chat"]');
    const left = seen.length;
    // Longer than two reload periods: a live timer would have asked again.
    await new Promise((r) => setTimeout(r, 4500));
    page.off('request', count);
    assert.ok(seen.length <= left + 1, `requests after leaving: ${seen.length - left}`);
  });
});

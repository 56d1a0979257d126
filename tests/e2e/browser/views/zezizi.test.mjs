// Zez Izi against the real server: build the index, find a symbol, its callers and its preview,
// and colours by group with unknown groups as other.
import fs from 'node:fs';
import path from 'node:path';
import { before, describe, it } from 'node:test';

import { useStack, waitFor } from '../lib/harness.mjs';
import { ui } from '../lib/app.mjs';
import { expectEqual } from '../lib/expect.mjs';
import { routed } from '../lib/routed.mjs';

const id = (page, name) => page.locator(`[data-testid="${name}"]`);

describe('zez izi view', () => {
  const stack = useStack({
    prepare: ({ serve }) => {
      fs.writeFileSync(path.join(serve.project, 'lib.py'), 'def helper():\n    return 1\n\ndef caller():\n    return helper()\n');
    },
    pair: true,
  });
  before(async () => {
    const { page, serve } = stack;
    await ui.shell(page).waitFor();
    await page.goto(serve.url + '/#zezizi');
    await id(page, 'view-zezizi').waitFor();
  });

  it('builds the index and shows a symbol with its callers and preview', async () => {
    await id(stack.page, 'zez-build').click();
    await waitFor(async () => {
      const s = (await stack.serve.request('GET', '/api/zez-izi/status')).json;
      return s?.index_status === 'ready' && s.symbols >= 2;
    }, { limit: 60000, what: 'the index' });
    await stack.page.getByRole('button', { name: 'Refresh' }).click();
    await waitFor(async () => /ready/.test((await id(stack.page, 'zez-status').textContent()) || ''), { what: 'the ready state' });
    await id(stack.page, 'zez-query').fill('helper');
    await stack.page.getByRole('button', { name: 'Search', exact: true }).click();
    await id(stack.page, 'zez-result').filter({ hasText: 'helper' }).first().click();
    await id(stack.page, 'zez-node').waitFor();
    await stack.page.getByRole('button', { name: 'Callers' }).click();
    await waitFor(async () => /caller/.test((await id(stack.page, 'zez-neighbours').textContent()) || ''), { what: 'the callers' });
    await stack.page.getByRole('button', { name: 'Preview' }).first().click();
    await waitFor(async () => /return helper\(\)/.test((await id(stack.page, 'zez-preview').textContent()) || ''), { what: 'the preview' });
  });

  it('colours files by group and counts unknown groups as other', async () => {
    const unroute = await routed(stack.page, 'a language group the indexer does not produce', '**/api/zez-izi/files*', (r) => r.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({ ok: true, files: [{ path: 'a.py', lang: 'python', symbols: 2 }, { path: 'b.zig', lang: 'zig', symbols: 1 }] }),
    }));
    await stack.page.getByRole('button', { name: 'Refresh' }).click();
    const circles = stack.page.locator('[data-testid="zez-graph"] circle');
    await waitFor(async () => (await circles.count()) === 2, { what: 'the routed graph' });
    await expectEqual(() => circles.evaluateAll((cs) => cs.map((c) => c.getAttribute('data-group'))), ['python', 'other']);

    await unroute();
  });
});

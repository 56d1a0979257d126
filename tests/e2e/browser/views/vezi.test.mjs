// Vezi against the real server: an empty session, the turn count, and usage going offline.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';

import { useStack, waitFor } from '../lib/harness.mjs';
import { ui } from '../lib/app.mjs';
import { expectText } from '../lib/expect.mjs';
import { routed } from '../lib/routed.mjs';

const id = (page, name) => page.locator(`[data-testid="${name}"]`);

describe('vezi view', () => {
  const stack = useStack({ pair: true });
  before(async () => {
    await ui.shell(stack.page).waitFor();
    await stack.page.click('[data-testid="nav-traces"]');
  });

  it('"This session" without turns says so', async () => {
    await stack.page.getByRole('button', { name: 'This session' }).click();
    await waitFor(async () => (await id(stack.page, 'vezi-empty').textContent()) === 'Send a message to see Vezi.', { what: 'the empty line' });
  });

  it('asks for 10, 20, 50 or 100 turns', async () => {
    await stack.page.getByRole('button', { name: 'All sessions' }).click();
    const asked = [];
    const watch = (r) => { const m = r.url().match(/\/api\/zez-izi\/traces\?n=(\d+)/); if (m) asked.push(Number(m[1])); };
    stack.page.on('request', watch);
    for (const n of ['10', '50', '100', '20']) await id(stack.page, 'vezi-n').selectOption(n);
    await waitFor(() => asked.includes(20) && asked.includes(100), { what: 'the reads' });
    stack.page.off('request', watch);
    assert.deepEqual([...new Set(asked)].sort((a, b) => a - b), [10, 20, 50, 100]);
  });

  it('keeps the last usage reading when the route fails', async () => {
    await stack.page.locator('.side-item', { hasText: 'Model usage' }).click();
    await waitFor(async () => !/loading/.test((await stack.page.locator('[data-testid="view-traces"]').textContent()) || ''), { what: 'a reading' });
    const unroute = await routed(stack.page, 'usage route failing', '**/api/usage/summary', (r) => r.fulfill({ status: 500, body: 'down' }));
    await stack.page.locator('.side-item', { hasText: 'Model usage' }).click();
    await id(stack.page, 'vezi-offline').waitFor();
    await expectText(id(stack.page, 'vezi-offline'), 'offline — showing last reading');

    await unroute();
  });
});

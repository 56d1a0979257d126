// A long answer streamed at a steady rate: every piece shows exactly once, and the page's main
// thread stays free while it arrives.
import { describe, it } from 'node:test';

import { pair, useStack, waitFor } from './lib/harness.mjs';
import { lastAnswer, openChat, say, turnEnded, ui } from './lib/app.mjs';
import { expectCount, expectEventually } from './lib/expect.mjs';

const COUNT = 20000;
const RATE = 500;

describe('streaming a long answer', () => {
  const stack = useStack({
    fake: true,
    // Long tasks of the main thread, from the first script on.
    prepare: ({ browser }) => browser.context.addInitScript(() => {
      window.__longTasks = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, ms: e.duration });
      }).observe({ type: 'longtask', buffered: true });
    }),
  });

  it(`${COUNT} tokens at ${RATE}/s render without a drop or a repeat`, async (t) => {
    const page = await pair(stack.browser, stack.serve);
    await openChat(page);
    await page.waitForLoadState('networkidle');
    await stack.fake.replies([{ events: [{ paced: { count: COUNT, rate: RATE, prefix: 'w' } }] }]);
    const from = await page.evaluate(() => performance.now());
    await say(page, 'a long one');
    await waitFor(async () => (await lastAnswer(page)).includes('w1 '), { what: 'the first token' });
    await turnEnded(page, 4 * 60000);
    const until = await page.evaluate(() => performance.now());
    const want = Array.from({ length: COUNT }, (_, i) => `w${i + 1}`);
    // The read names where the drawn answer differs, or nothing once it is whole.
    await expectEventually(async () => {
      const got = (await lastAnswer(page)).trim().split(/\s+/);
      const firstBad = got.findIndex((w, i) => w !== want[i]);
      if (firstBad === -1 && got.length === COUNT) return '';
      return `answer differs at piece ${firstBad === -1 ? got.length : firstBad}: got ${got.slice(Math.max(0, firstBad - 2), firstBad + 3)}`;
    }, (differs) => differs === '', { what: `w1 … w${COUNT} once each` });
    const tasks = await page.evaluate(([a, b]) => window.__longTasks.filter((x) => x.start >= a && x.start <= b), [from, until]);
    const worst = Math.max(0, ...tasks.map((x) => x.ms));
    // The 50 ms long-task target is a speed figure: it is reported here, not asserted, because a
    // loaded machine decides it as much as the page does.
    t.diagnostic(`streamed ${COUNT} pieces in ${Math.round(until - from)} ms; long tasks: ${tasks.length}, worst ${Math.round(worst)} ms (target 50 ms)`);
    await expectCount(ui.assistantRows(page), 1);

  });
});

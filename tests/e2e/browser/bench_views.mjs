// What a user feels of the views (run by hand, not by ctest):
//   node tests/e2e/browser/bench_views.mjs [build/tovrani] [loads] [cpu slowdown]
// Prints the chat view's first contentful paint (signed in, cold cache: p50 and worst of the
// loads), the longest main-thread task while 1,000 pieces stream at 500 a second into the chat
// view after Viruri, Brain Logs and Channels were opened and left, and the main bundle's size.
// A cpu slowdown (e.g. 4) runs the streaming part with the page's CPU slowed that many times, as
// a slower machine would run it.
import zlib from 'node:zlib';
import { chromium } from 'playwright-core';

import { Browser, CHROMIUM_ARGS, FakeModel, Serve, firstPaint, pair, waitFor } from './lib/harness.mjs';
import { lastAnswer, openChat, say, turnEnded } from './lib/app.mjs';

if (process.argv[2]) process.env.TOVRANI_EXE = process.argv[2];
const LOADS = Number(process.argv[3] || 10);
const SLOWDOWN = Number(process.argv[4] || 1);

const fake = await FakeModel.start();
const serve = await Serve.start({ fake });
try {
  // First paint.
  const cookies = await serve.sessionCookies();
  const cold = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
  await firstPaint(cold, serve.url + '/', cookies);
  const paints = [];
  for (let i = 0; i < LOADS; i++) paints.push(await firstPaint(cold, serve.url + '/', cookies));
  await cold.close();
  paints.sort((a, b) => a - b);
  console.log(`first contentful paint: p50 ${Math.round(paints[Math.floor(paints.length / 2)])} ms, worst ${Math.round(paints[paints.length - 1])} ms (target p50 <= 300 ms)`);

  // Streaming after other views were opened and left.
  const browser = await Browser.start();
  await browser.context.addInitScript(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, ms: e.duration });
    }).observe({ type: 'longtask', buffered: true });
  });
  const page = await pair(browser, serve);
  for (const view of ['viruri', 'logs', 'channels']) {
    await page.click(`[data-testid="nav-${view}"]`);
    await page.waitForTimeout(500);
  }
  await page.click('[data-testid="nav-chat"]');
  await openChat(page);
  if (SLOWDOWN > 1) await (await page.context().newCDPSession(page)).send('Emulation.setCPUThrottlingRate', { rate: SLOWDOWN });
  await fake.replies([{ events: [{ paced: { count: 1000, rate: 500, prefix: 'w' } }] }]);
  const from = await page.evaluate(() => performance.now());
  await say(page, 'a long one');
  await waitFor(async () => (await lastAnswer(page)).includes('w1 '), { what: 'the first piece' });
  await turnEnded(page, 4 * 60000);
  const until = await page.evaluate(() => performance.now());
  const tasks = await page.evaluate(([a, b]) => window.__longTasks.filter((x) => x.start >= a && x.start <= b), [from, until]);
  const slowed = SLOWDOWN > 1 ? ` with the CPU slowed ${SLOWDOWN}×` : '';
  console.log(`streaming 1000 pieces at 500/s after Viruri, Brain Logs and Channels${slowed}: long tasks ${tasks.length}, longest ${Math.round(Math.max(0, ...tasks.map((x) => x.ms)))} ms (target none over 50 ms)`);
  await browser.stop();

  // Main bundle.
  const doc = await (await fetch(serve.url + '/')).text();
  const src = doc.match(/src="(\/assets\/[^"]+\.js)"/)[1];
  const body = Buffer.from(await (await fetch(serve.url + src)).arrayBuffer());
  console.log(`main bundle ${src}: ${body.length} bytes, ${zlib.gzipSync(body).length} bytes gzip`);
} finally {
  await serve.stop();
  await fake.stop();
}

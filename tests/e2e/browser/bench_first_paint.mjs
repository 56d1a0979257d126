// First contentful paint of the browser application beside a floor page, in headless chromium
// (run by hand, not by ctest):
//   node tests/e2e/browser/bench_first_paint.mjs [build/tovrani] [runs]
// The floor page is the least a page can do here: one request for a small document that draws a
// line of text and opens a WebSocket. The app is the real `tovrani serve`, signed in by cookie, the
// fake model server behind it. Each load runs in a fresh browser context (empty cache); the two
// pages alternate, and the medians are compared.
import http from 'node:http';
import { chromium } from 'playwright-core';

import { ACCESS_CODE, CHROMIUM_ARGS, FakeModel, Serve } from './lib/harness.mjs';

if (process.argv[2]) process.env.TOVRANI_EXE = process.argv[2];
const RUNS = Number(process.argv[3] || 15);

const FLOOR = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>floor</title></head>
<body><p>Chat Views Brelm Vaulets Channels Vezi Brain Logs</p>
<script>new WebSocket("ws://" + location.host + "/ws");</script></body></html>`;

function floorServer() {
  const srv = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(FLOOR);
  });
  // A WebSocket upgrade is accepted and left open, as a live socket would be.
  srv.on('upgrade', (_req, sock) => sock.on('error', () => {}));
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve(srv)));
}

async function fcp(browser, url, cookies) {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  if (cookies.length) await ctx.addCookies(cookies);
  const page = await ctx.newPage();
  await page.goto(url, { waitUntil: 'load' });
  const ms = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const seen = performance.getEntriesByName('first-contentful-paint');
        if (seen.length) return resolve(seen[0].startTime);
        new PerformanceObserver((list) => {
          const e = list.getEntriesByName('first-contentful-paint');
          if (e.length) resolve(e[0].startTime);
        }).observe({ type: 'paint', buffered: true });
      }),
  );
  await ctx.close();
  return ms;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

const fake = await FakeModel.start();
const serve = await Serve.start({ fake });
const floor = await floorServer();
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
try {
  const r = await fetch(serve.url + '/api/browser-session', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ token: ACCESS_CODE, code: '' }),
  });
  const set = r.headers.get('set-cookie') || '';
  const [pair] = set.split(';');
  const [name, value] = pair.split('=');
  const cookies = name && value ? [{ name: name.trim(), value: value.trim(), url: serve.url }] : [];
  const floorURL = `http://127.0.0.1:${floor.address().port}/`;
  // One unmeasured load of each warms the executable's and the browser's own caches.
  await fcp(browser, floorURL, []);
  await fcp(browser, serve.url + '/', cookies);
  const app = [];
  const base = [];
  for (let i = 0; i < RUNS; i++) {
    base.push(await fcp(browser, floorURL, []));
    app.push(await fcp(browser, serve.url + '/', cookies));
  }
  const a = median(app);
  const f = median(base);
  console.log(`first contentful paint over ${RUNS} loads each (median): app ${a.toFixed(1)} ms, floor ${f.toFixed(1)} ms, ` +
    `ratio ${(a / f).toFixed(2)} (target <= 1.5); app min/max ${Math.min(...app).toFixed(1)}/${Math.max(...app).toFixed(1)} ms`);
} finally {
  await browser.close();
  floor.close();
  await serve.stop();
  await fake.stop();
}

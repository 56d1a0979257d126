// First contentful paint of the browser application beside a floor page, in headless chromium
// (run by hand, not by ctest):
//   node tests/e2e/browser/bench_first_paint.mjs [build/tovrani] [runs]
// The floor page is the least a page can do here: one request for a small document that draws a
// line of text and opens a WebSocket. The app is the real `tovrani serve`, signed in by cookie, the
// fake model server behind it. Each load runs in a fresh browser context (empty cache); the two
// pages alternate, and the medians are compared.
import http from 'node:http';
import { chromium } from 'playwright-core';

import { CHROMIUM_ARGS, FakeModel, Serve, firstPaint } from './lib/harness.mjs';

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

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

const fake = await FakeModel.start();
const serve = await Serve.start({ fake });
const floor = await floorServer();
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
try {
  const cookies = await serve.sessionCookies();
  const floorURL = `http://127.0.0.1:${floor.address().port}/`;
  // One unmeasured load of each warms the executable's and the browser's own caches.
  await firstPaint(browser, floorURL, []);
  await firstPaint(browser, serve.url + '/', cookies);
  const app = [];
  const base = [];
  for (let i = 0; i < RUNS; i++) {
    base.push(await firstPaint(browser, floorURL, []));
    app.push(await firstPaint(browser, serve.url + '/', cookies));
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

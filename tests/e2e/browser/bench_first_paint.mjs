// First contentful paint and the first usable moment of the browser application, each beside a
// floor page, in headless chromium (run by hand, not by ctest):
//   node tests/e2e/browser/bench_first_paint.mjs [build/tovrani] [runs]
// The floor page is the least a page can do here: one request for a small document that draws a
// line of text and opens a WebSocket. The app is the real `tovrani serve`, signed in by cookie, the
// fake model server behind it. Each load runs in a fresh browser context (empty cache); the two
// pages alternate, and the medians are compared. Figures (one JSON line each, the keys of
// tests/e2e/bench_support.py):
//   first_paint  the app's first contentful paint beside the floor page's;
//   usable       the app's chat socket "connected" with its composer enabled, beside the moment the
//                floor page's WebSocket is open; both from the start of the navigation.
// Each figure carries a breakdown of where the time went (medians, ms from the start of the
// navigation): the document's first byte and its end of parsing, the first socket's open, and for
// the app the end of the task that builds the chat (its composer first seen), the size of the main
// bundle and the requests made before the figure's moment, with the server's time for each.
import crypto from 'node:crypto';
import http from 'node:http';
import os from 'node:os';
import { chromium } from 'playwright-core';

import { CHROMIUM_ARGS, FakeModel, Serve } from './lib/harness.mjs';

if (process.argv[2]) process.env.TOVRANI_EXE = process.argv[2];
const RUNS = Number(process.argv[3] || 15);

const FLOOR = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>floor</title></head>
<body><p>Chat Views Brelm Vaulets Channels Vezi Brain Logs</p>
<script>new WebSocket("ws://" + location.host + "/ws").onopen = () => { window.__usable = performance.now(); };</script>
</body></html>`;

function floorServer() {
  const srv = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(FLOOR);
  });
  // The handshake is answered and the socket left open, as a live socket would be.
  srv.on('upgrade', (req, sock) => {
    sock.on('error', () => {});
    const accept = crypto
      .createHash('sha1')
      .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')
      .digest('base64');
    sock.write(
      'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
    );
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve(srv)));
}

// Set before any script of the page: notes when the chat is usable (the floor page notes its own),
// when its composer is first seen (the end of the task that builds it) and when a socket first opens.
function watchUsable() {
  const Plain = window.WebSocket;
  window.WebSocket = class extends Plain {
    constructor(url, protocols) {
      super(url, protocols);
      this.addEventListener('open', () => { window.__socketOpen ??= performance.now(); });
    }
  };
  new MutationObserver((_m, obs) => {
    if (!document.querySelector('[data-testid=composer]')) return;
    window.__built = performance.now();
    obs.disconnect();
  }).observe(document, { subtree: true, childList: true });
  const usable = () => {
    const chip = document.querySelector('[data-testid=conn-chip]');
    const composer = document.querySelector('[data-testid=composer]');
    return chip && chip.textContent.trim() === 'connected' && composer && !composer.disabled;
  };
  new MutationObserver((_m, obs) => {
    if (window.__usable === undefined && usable()) {
      window.__usable = performance.now();
      obs.disconnect();
    }
  }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
}

// One load in a fresh context: { paint, usable } in ms from the start of the navigation.
async function load(browser, url, cookies, app) {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  if (cookies.length) await ctx.addCookies(cookies);
  const page = await ctx.newPage();
  if (app) await page.addInitScript(watchUsable);
  await page.goto(url, { waitUntil: 'load' });
  const paint = await page.evaluate(
    () =>
      new Promise((resolve) => {
        new PerformanceObserver((list) => {
          const e = list.getEntriesByName('first-contentful-paint');
          if (e.length) resolve(e[0].startTime);
        }).observe({ type: 'paint', buffered: true });
      }),
  );
  await page.waitForFunction(() => window.__usable !== undefined, null, { timeout: 30000 });
  const usable = await page.evaluate(() => window.__usable);
  const parts = await page.evaluate(timings, { paint, usable });
  await ctx.close();
  return { paint, usable, ...parts };
}

// Where a load's time went, read in the page: the document's phases, and each request started
// before `paint` and before `usable` with the server's time for it (its first byte after the send).
function timings({ paint, usable }) {
  const nav = performance.getEntriesByType('navigation')[0];
  const res = performance.getEntriesByType('resource');
  const requests = (before) =>
    res
      .filter((r) => r.startTime < before)
      .map((r) => ({ path: new URL(r.name).pathname, start: r.startTime, server: r.responseStart - r.requestStart }));
  const bundle = res.find((r) => /\/assets\/index-[^/]+\.js$/.test(r.name));
  return {
    firstByte: nav.responseStart,
    parsed: nav.domInteractive,
    socketOpen: window.__socketOpen ?? usable,
    built: window.__built ?? null,
    bundleBytes: bundle ? bundle.decodedBodySize : null,
    beforePaint: requests(paint),
    beforeUsable: requests(usable),
  };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

const round = (x) => (x === null || x === undefined ? null : Math.round(x * 1000) / 1000);

function emit(name, value, unit, floorName, floor, target, breakdown) {
  console.log(
    JSON.stringify({
      name,
      value: round(value),
      unit,
      floor_name: floorName,
      floor: round(floor),
      ratio: floor ? round(value / floor) : null,
      target,
      load: Math.round(os.loadavg()[0] * 100) / 100,
      breakdown,
    }),
  );
}

// The medians of the loads' phases, and the requests of the median load made before `moment`.
function breakdown(loads, moment, keys) {
  const out = {};
  for (const k of keys) out[k] = round(median(loads.map((x) => x[k] ?? 0)));
  const mid = [...loads].sort((a, b) => a[moment] - b[moment])[Math.floor(loads.length / 2)];
  const list = moment === 'paint' ? mid.beforePaint : mid.beforeUsable;
  out['requests_before_' + moment] = list.map((r) => `${r.path} @${Math.round(r.start)} server ${round(r.server)}`);
  return out;
}

const fake = await FakeModel.start();
const serve = await Serve.start({ fake });
const floor = await floorServer();
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
try {
  const cookies = await serve.sessionCookies();
  const floorURL = `http://127.0.0.1:${floor.address().port}/`;
  // One unmeasured load of each warms the executable's and the browser's own caches.
  await load(browser, floorURL, [], false);
  await load(browser, serve.url + '/', cookies, true);
  const app = [];
  const base = [];
  for (let i = 0; i < RUNS; i++) {
    base.push(await load(browser, floorURL, [], false));
    app.push(await load(browser, serve.url + '/', cookies, true));
  }
  const pick = (xs, k) => median(xs.map((x) => x[k]));
  const phases = ['firstByte', 'parsed', 'built', 'socketOpen', 'paint', 'usable'];
  const parts = (moment) => ({
    app: { ...breakdown(app, moment, phases), bundle_bytes: app[0].bundleBytes },
    floor: breakdown(base, moment, ['firstByte', 'parsed', 'paint', 'usable']),
  });
  emit('first_paint', pick(app, 'paint'), 'ms', 'floor page first contentful paint', pick(base, 'paint'), 'ratio <= 1.5', parts('paint'));
  emit('usable', pick(app, 'usable'), 'ms', 'floor page WebSocket open', pick(base, 'usable'), 'ratio <= 1.5', parts('usable'));
} finally {
  await browser.close();
  floor.close();
  await serve.stop();
  await fake.stop();
}

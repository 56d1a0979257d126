// The served document and its bundle, the first load, and every screen without an engine.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import zlib from 'node:zlib';

import { pair, useStack, waitFor } from './lib/harness.mjs';
import { ui } from './lib/app.mjs';

describe('served application', () => {
  const stack = useStack();

  it('serves one app element, a module script and JavaScript assets', async (t) => {
    const doc = await stack.serve.request('GET', '/', { auth: false });
    assert.equal(doc.status, 200);
    assert.match(doc.headers.get('content-type'), /^text\/html/);
    assert.match(doc.text, /<div[^>]*\bid="app"/);
    // One module script loads the application; the page's own script, inside it, loads nothing.
    const scripts = [...doc.text.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]);
    const loaded = scripts.filter((s) => /\bsrc=/.test(s));
    assert.equal(loaded.length, 1, scripts.join('\n'));
    assert.equal(scripts.length, 2, scripts.join('\n'));
    assert.match(loaded[0], /type="module"/);
    const src = loaded[0].match(/src="([^"]+)"/)[1];
    assert.match(src, /^\/assets\/[^/]+\.js$/);
    const js = await fetch(stack.serve.url + src);
    assert.equal(js.status, 200);
    assert.match(js.headers.get('content-type'), /^text\/javascript\b/);
    const body = Buffer.from(await js.arrayBuffer());
    t.diagnostic(`main bundle ${src}: ${body.length} bytes, ${zlib.gzipSync(body).length} bytes gzip`);
  });

  it('loads the signed-in shell and reports the first-load time', async (t) => {
    const page = await pair(stack.browser, stack.serve);
    await ui.shell(page).waitFor();
    // Cold cache, warm cookie: what a returning user waits for the shell.
    const cdp = await stack.browser.context.newCDPSession(page);
    await cdp.send('Network.clearBrowserCache');
    await cdp.detach();
    const started = Date.now();
    await page.goto(stack.serve.url + '/');
    await ui.shell(page).waitFor();
    const wall = Date.now() - started;
    const nav = await page.evaluate(() => {
      const n = performance.getEntriesByType('navigation')[0];
      return { dcl: Math.round(n.domContentLoadedEventEnd), load: Math.round(n.loadEventEnd) };
    });
    t.diagnostic(`first load: shell shown after ${wall} ms (DOMContentLoaded ${nav.dcl} ms, load ${nav.load} ms)`);
  });

  it('builds the chat in a task that asks for nothing: its data, the status bar, the bell and the dialogs come after', async () => {
    const page = await pair(stack.browser, stack.serve);
    await ui.shell(page).waitFor();
    // Every request and socket the page makes, with whether the chat's first build was still running:
    // it runs after the document is read and ends where the first sight of the composer is noted.
    await page.addInitScript(() => {
      const calls = (window.__calls = []);
      let built = false;
      new MutationObserver((_m, obs) => {
        if (!document.querySelector('[data-testid=composer]')) return;
        built = true;
        obs.disconnect();
      }).observe(document, { subtree: true, childList: true });
      const note = (what) => calls.push({ what, building: document.readyState !== 'loading' && !built });
      const plainFetch = window.fetch;
      window.fetch = function (input, init) {
        note('fetch ' + String(input instanceof Request ? input.url : input));
        return plainFetch.call(this, input, init);
      };
      const Plain = window.WebSocket;
      window.WebSocket = class extends Plain {
        constructor(url, protocols) {
          super(url, protocols);
          note('socket ' + url);
        }
      };
    });
    await page.reload();
    await ui.chip(page).getByText('connected', { exact: true }).waitFor();
    // The parts that come after still come: the chat's lists and model states, and the sockets of
    // the bell and the two dialogs beside the chat's.
    const wanted = ['fetch /api/models', 'fetch /engine/api/sessions', 'fetch /engine/api/models/state'];
    const asked = async () =>
      (await page.evaluate(() => window.__calls)).map((c) => c.what.replace(/^(\w+) \w+:\/\/[^/]+/, '$1 '));
    await waitFor(async () => {
      const got = await asked();
      return wanted.every((w) => got.includes(w)) && got.filter((a) => a === 'socket /engine/ws').length >= 4;
    }, { what: 'the requests and sockets made after the first build' });
    const calls = await page.evaluate(() => window.__calls);
    assert.deepEqual(calls.filter((c) => c.building).map((c) => c.what), [], JSON.stringify(calls));
  });
});

describe('no engine', () => {
  const stack = useStack({ serve: { env: { TOVRANI_NO_ENGINE: '1' } } });

  it('screens show "engine offline — " and the proxy hint', async () => {
    const hint = (await stack.serve.request('GET', '/engine/api/sessions')).json.hint;
    assert.ok(hint, 'the proxy gives a hint');
    const page = await pair(stack.browser, stack.serve);
    await ui.shell(page).waitFor();
    await page.getByText('engine offline — ' + hint).first().waitFor();
  });
});

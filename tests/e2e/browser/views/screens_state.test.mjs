// Screens that showed a wrong state, against the real server after a real turn: an HTML page's
// preview, "Build index" finishing on its own, the drawer after a pick on a phone, the dark
// editor's contrast and the status bar's stored model off Chat.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';

import { expectAttribute, expectEventually, expectText, expectTextContains, expectVisible } from '../lib/expect.mjs';
import { SIZES, expectNoOverflow, id, noErrors, openView, sidebarPick, useTurnStack } from '../lib/views.mjs';

describe('screens show the state the server holds', () => {
  const stack = useTurnStack({
    prepare: ({ serve }) => {
      fs.writeFileSync(path.join(serve.project, 'page.html'), '<!doctype html><title>t</title><h1>Garden plan</h1><script>window.parent.__ran = 1</script>');
      fs.writeFileSync(path.join(serve.project, 'tool.py'), 'import os\n\ndef helper(name):\n    # say hello\n    return "hi " + name + str(42)\n\nclass Box:\n    pass\n');
    },
  });

  const openFile = async (page, size, name) => {
    await sidebarPick(page, size, page.locator(`[data-testid="viruri-entry"][data-path="${name}"]`));
    await page.locator(`[data-testid="viruri-tab"][data-path="${name}"].on`).waitFor();
  };

  for (const size of SIZES) {
    it(`page.html's preview shows the page's heading and runs no script (${size.name})`, async () => {
      const { page, serve } = stack;
      await openView(page, serve, size, 'viruri', 'view-viruri');
      await openFile(page, size, 'page.html');
      await id(page, 'viruri-preview-toggle').click();
      const frame = id(page, 'viruri-html-preview');
      await expectAttribute(frame, 'sandbox', '');
      await expectText(page.frameLocator('[data-testid="viruri-html-preview"]').locator('h1'), 'Garden plan').catch(async (e) => {
        // What the tab said and what the frame was given tell a failed fetch from a frame not redrawn.
        const msg = await id(page, 'viruri-msg').first().textContent().catch(() => '?');
        const doc = await frame.getAttribute('srcdoc').catch(() => '?');
        throw new Error(`${e.message}\ntab message: ${JSON.stringify(msg)}; srcdoc: ${JSON.stringify(doc)}`);
      });
      assert.equal(await page.evaluate(() => window.__ran), undefined);
      await expectNoOverflow(page, `viruri ${size.name}`);
    });

    it(`the dark editor's text keeps 4.5:1 and its gutter is dark (${size.name})`, async () => {
      const { page, serve } = stack;
      await openView(page, serve, size, 'viruri', 'view-viruri');
      // The dark theme, as the theme button sets it.
      if ((await page.evaluate(() => document.documentElement.getAttribute('data-theme'))) !== 'dark') await id(page, 'theme-toggle').click();
      await expectAttribute(page.locator('html'), 'data-theme', 'dark');
      await openFile(page, size, 'tool.py');
      const editor = page.locator('[data-testid="viruri-editor"]:not([hidden]) .cm-editor', { hasText: 'def helper' });
      await expectVisible(editor);
      // Wait for the grammar: a keyword is drawn in its own colour.
      await expectEventually(() => editor.locator('.cm-line span').count(), (n) => n >= 5, { what: 'highlighted tokens' });
      const got = await editor.evaluate((ed) => {
        const rgb = (c) => (c.match(/[\d.]+/g) || []).slice(0, 3).map(Number);
        const lum = ([r, g, b]) => {
          const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
          return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
        };
        const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
        const bg = rgb(getComputedStyle(ed).backgroundColor);
        const spans = [...ed.querySelectorAll('.cm-line, .cm-line span')];
        const worst = Math.min(...spans.map((s) => ratio(rgb(getComputedStyle(s).color), bg)));
        const gutter = rgb(getComputedStyle(ed.querySelector('.cm-gutters')).backgroundColor);
        return { worst, gutterLum: lum(gutter), colours: new Set(spans.map((s) => getComputedStyle(s).color)).size };
      });
      assert.ok(got.colours >= 3, `tokens in several colours: ${got.colours}`);
      assert.ok(got.worst >= 4.5, `worst contrast ${got.worst.toFixed(2)}:1`);
      assert.ok(got.gutterLum < 0.1, `a dark gutter (luminance ${got.gutterLum.toFixed(3)})`);
    });

    it(`the status bar names the stored model off Chat (${size.name})`, async () => {
      const { page, serve } = stack;
      await openView(page, serve, size, 'settings', 'view-settings');
      await expectText(id(page, 'status-model'), 'm');
    });
  }

  it('"Build index" clears its message once the index is ready, without Refresh', async () => {
    const { page, serve } = stack;
    await openView(page, serve, SIZES[0], 'zezizi', 'view-zezizi');
    await id(page, 'zez-build').click();
    await expectTextContains(id(page, 'zez-status'), 'ready', { limit: 60000 });
    await expectText(id(page, 'zez-msg'), '');
    await expectTextContains(id(page, 'zez-status'), 'symbols');
  });

  // Each view's sidebar entry, picked in the drawer on a phone: the drawer closes.
  const PICKS = [
    ['chat', 'view-chat', '[data-testid="session-item"] .session-open'],
    ['viruri', 'view-viruri', '.side-item:text-is("Zez Izi")'],
    ['brelm', 'view-brelm', '.side-item:text-is("Skills")'],
    ['agents', 'view-agents', '.side-item:text-is("Overview")'],
    ['channels', 'view-channels', '.side-item:has-text("Telegram")'],
    ['traces', 'view-traces', '.side-item:text-is("Model usage")'],
    ['logs', 'view-logs', '.side-item >> nth=1'],
    ['settings', 'view-settings', '.side-item:text-is("Runtimes")'],
  ];
  for (const [hash, section, entry] of PICKS) {
    it(`on a phone the drawer closes after a pick in ${hash}`, async () => {
      const { page, serve } = stack;
      await openView(page, serve, SIZES[1], hash, section);
      await id(page, 'drawer-toggle').click();
      const side = id(page, 'sidebar');
      await expectVisible(side);
      await page.locator(`[data-testid="sidebar"] ${entry}`).first().click();
      await expectVisible(side, false);
      await expectNoOverflow(page, `${hash} at 390 px`);
    });
  }

  it('logged no console error', () => noErrors(stack.errors, 'on these screens'));
});

// Every view and every section of its sidebar, at both screen sizes, after a real turn with a tool
// call: each shows what the server holds without sideways scroll, and the page logs no console
// error from pairing to the last view.
import { describe, it } from 'node:test';

import { expectCount, expectEventually, expectText, expectTextContains } from '../lib/expect.mjs';
import { ui } from '../lib/app.mjs';
import { MESSAGE, SIZES, expectNoOverflow, id, noErrors, openView, quiet, sidebarPick, useTurnStack } from '../lib/views.mjs';

const some = (loc, what) => expectEventually(() => loc.count(), (n) => n > 0, { what });

// [address, section, what shows once the view has read the server, sidebar entries that switch
// what the main area shows (each names its heading; 'all': every entry of the sidebar)].
const VIEWS = [
  ['chat', 'view-chat', (page) => expectText(ui.chip(page), 'connected', { trim: true }), []],
  ['viruri', 'view-viruri', (page) => expectCount(page.locator('[data-testid="viruri-entry"][data-path="notes.txt"]'), 1), []],
  ['zezizi', 'view-viruri', (page) => expectText(page.locator('[data-testid="view-viruri"] h2').first(), 'Zez Izi', { trim: true }), []],
  ['brelm', 'view-brelm', (page) => some(page.locator('[data-testid="sidebar"] .side-item'), 'the categories'), 'all'],
  ['agents', 'view-agents', (page) => expectCount(page.locator('[data-testid="sidebar"] .side-item:text-is("Overview")'), 1), []],
  ['channels', 'view-channels', (page) => expectCount(page.locator('[data-testid="sidebar"] .side-item:has-text("Telegram")'), 1), []],
  ['traces', 'view-traces', (page) => expectTextContains(id(page, 'vezi-turn').first(), MESSAGE), ['Session turns', 'Model usage']],
  ['logs', 'view-logs', (page) => some(id(page, 'log-row'), 'a log row'), []],
  ['settings', 'view-settings', (page) => expectText(page.locator('[data-testid="view-settings"] h2'), 'General', { trim: true }), 'all'],
];

describe('every view after a real turn', () => {
  const stack = useTurnStack();

  for (const size of SIZES) {
    for (const [hash, section, loaded, entries] of VIEWS) {
      it(`${hash} shows the server's state without sideways scroll (${size.name})`, async () => {
        const { page, serve } = stack;
        await openView(page, serve, size, hash, section);
        await loaded(page);
        await quiet(page);
        await expectNoOverflow(page, `${hash} ${size.name}`);
        const names = entries === 'all'
          ? await page.locator('[data-testid="sidebar"] .side-item').allTextContents()
          : entries;
        for (const name of names.map((n) => n.trim())) {
          await sidebarPick(page, size, page.locator('[data-testid="sidebar"] .side-item', { hasText: name }).first());
          await expectText(page.locator(`[data-testid="${section}"] h2`).first(), name, { trim: true });
          await quiet(page);
          await expectNoOverflow(page, `${hash} → ${name} ${size.name}`);
        }
      });
    }
  }

  it('logged no console error', () => noErrors(stack.errors, 'in any view'));
});

// The rules of a part that loads later (a view other than Chat, the code highlighter, the first-run
// wizard) come with its module, not with the page. Each part's element has its own rules when it
// first enters the page, before any frame can draw it without them, on a fresh load and after a
// reload, and at phone width where the part has rules of its own there.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe, it } from 'node:test';

import { lastAnswer, openChat, say, turnEnded, ui } from '../lib/app.mjs';
import { useStack, waitFor } from '../lib/harness.mjs';
import { SIZES, id, sidebarPick } from '../lib/views.mjs';

// Set before any script of the page: for each selector, the named property's computed value at the
// moment the first element it matches entered the document (a mutation's observer runs before the
// browser renders again).
function recordFirstStyles(watch) {
  window.__firstStyle = {};
  new MutationObserver(() => {
    for (const [sel, prop] of watch) {
      if (sel in window.__firstStyle) continue;
      const el = document.querySelector(sel);
      if (el) window.__firstStyle[sel] = getComputedStyle(el).getPropertyValue(prop);
    }
  }).observe(document, { subtree: true, childList: true });
}

async function firstStyle(page, sel) {
  await page.locator(sel).first().waitFor({ state: 'attached' });
  return page.evaluate((s) => window.__firstStyle[s], sel);
}

const CODE = 'Here:\n\n```python\ndef f(x):\n    # one more\n    return x + 1\n```\n';

// [address, what opens the part once the view is there, selector, property, value at each size
// (desktop, phone)]. Each value is one only the part's own rules give: the browser's default differs.
const PARTS = [
  ['chat', null, '.hljs-comment', 'font-style', ['italic', 'italic']],
  ['viruri', null, '.vr-entry', 'display', ['flex', 'flex']],
  ['brelm', async (page, size) => {
    await sidebarPick(page, size, page.locator('[data-testid="sidebar"] .side-item', { hasText: 'Skills' }));
    await id(page, 'skill-add').click();
  }, '[data-testid="skill-name"]', 'display', ['block', 'block']],
  ['agents/scout', null, '.vaulet-tabs', 'display', ['none', 'flex']],
  ['traces', null, '.vezi-turn summary', 'overflow-wrap', ['anywhere', 'anywhere']],
  ['logs', null, '.log-row summary', 'font-size', ['12px', '12px']],
];

describe('a later part\'s rules are in place when it is first drawn', () => {
  const stack = useStack({
    fake: true,
    pair: true,
    prepare: ({ serve }) => {
      fs.writeFileSync(path.join(serve.project, 'notes.txt'), 'blue gate\n');
      const dir = path.join(serve.dir, 'vaulets', 'scout');
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(path.join(dir, 'vaulet.json'), JSON.stringify({ name: 'scout', agent: { name: 'scout', system: 'You are scout.' } }));
    },
  });
  before(async () => {
    const { page, fake, serve } = stack;
    await page.addInitScript(recordFirstStyles, PARTS.map(([, , sel, prop]) => [sel, prop]));
    // A turn whose answer holds a fenced block: the chat colours it, and Vezi lists the turn.
    await page.goto(serve.url + '/#chat');
    await openChat(page);
    await fake.replies([{ events: [{ text: CODE }] }]);
    await say(page, 'code please');
    // The button turns to Stop only once the engine has taken the message, so a look at it just
    // after sending can find Send before the turn began: the answer on screen shows that it ran.
    await waitFor(async () => (await lastAnswer(page)).includes('one more'), { what: 'the answer with code' });
    await turnEnded(page);
  });

  for (const size of SIZES) {
    for (const [hash, open, sel, prop, want] of PARTS) {
      const expected = want[SIZES.indexOf(size)];
      it(`#${hash}: ${sel} has ${prop} ${expected} when it first appears, and after a reload (${size.name})`, async () => {
        const { page, serve } = stack;
        await page.setViewportSize({ width: size.width, height: size.height });
        await page.goto('about:blank');
        await page.goto(`${serve.url}/#${hash}`);
        for (const load of ['fresh load', 'reload']) {
          if (load === 'reload') await page.reload();
          if (hash === 'chat') await openChat(page);
          if (open) {
            await ui.shell(page).waitFor();
            await open(page, size);
          }
          assert.equal(await firstStyle(page, sel), expected, `${sel} ${prop} (${load}, ${size.name})`);
        }
      });
    }
  }
});

describe('the first-run wizard\'s rules are in place when it is first drawn', () => {
  const stack = useStack({ serve: { fresh: true } });

  it('its progress list is a row of steps at both sizes', async () => {
    const page = await stack.browser.page();
    await page.addInitScript(recordFirstStyles, [['.wiz-progress', 'display']]);
    for (const size of SIZES) {
      await page.setViewportSize({ width: size.width, height: size.height });
      await page.goto('about:blank');
      await page.goto(stack.serve.url + '/');
      await ui.wizard(page).waitFor();
      assert.equal(await firstStyle(page, '.wiz-progress'), 'flex', size.name);
    }
  });
});

// The chat after real turns: a denied tool call's group says so, and the person's own attached
// image sits on their message, not under the reply; at both sizes without sideways scrolling.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { expectEventually, expectTextContains, expectVisible } from '../lib/expect.mjs';
import { openChat, say, turnEnded, ui } from '../lib/app.mjs';
import { SIZES, expectNoOverflow, id, noErrors, useTurnStack } from '../lib/views.mjs';

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

describe('chat states after real turns', () => {
  const stack = useTurnStack();

  for (const size of SIZES) {
    it(`a denied tool call's group reads "denied" (${size.name})`, async () => {
      const { page, fake } = stack;
      await page.setViewportSize({ width: size.width, height: size.height });
      await fake.replies([
        { events: [{ tool_call: { name: 'file_write', arguments: { path: `denied-${size.name}.txt`, content: 'x' } } }] },
        { events: [{ text: 'I could not write it.' }] },
      ]);
      await say(page, `write a file (${size.name})`);
      await expectVisible(ui.permission(page));
      await id(page, 'permission-deny').click();
      await turnEnded(page);
      const group = ui.assistantRows(page).last().locator('[data-testid="tool-group"] > summary');
      await expectTextContains(group, 'file_write');
      await expectTextContains(group, 'denied');
      await expectNoOverflow(page, `chat ${size.name}`);
    });

    it(`the person's attached image is on their own message (${size.name})`, async () => {
      const { page, fake } = stack;
      await page.setViewportSize({ width: size.width, height: size.height });
      await fake.replies([{ events: [{ text: 'A single dot.' }] }]);
      await ui.attachInput(page).setInputFiles({ name: `dot-${size.name}.png`, mimeType: 'image/png', buffer: PNG });
      await ui.tray(page).locator('[data-testid="tray-item"][data-state="ready"]').waitFor();
      await say(page, `what is this? (${size.name})`);
      await turnEnded(page);
      const mine = ui.userRows(page).last();
      await expectTextContains(mine, `dot-${size.name}.png`);
      const img = mine.locator('[data-testid="artifact"] img');
      await expectVisible(img);
      await expectEventually(() => img.evaluate((el) => el.complete && el.naturalWidth > 0), (v) => v, { what: 'the image to load' });
      assert.equal(await ui.assistantRows(page).last().locator('[data-testid="artifact"]').count(), 0);
      // Loaded again from the store, it stays on the message.
      await page.reload();
      await openChat(page);
      await expectVisible(ui.userRows(page).last().locator('[data-testid="artifact"] img'));
      assert.equal(await ui.assistantRows(page).last().locator('[data-testid="artifact"]').count(), 0);
    });
  }

  it('logged no console error', () => noErrors(stack.errors, 'in the chat'));
});

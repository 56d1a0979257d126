// Vezi after a real turn with a tool call: both scopes show the message, the tool call with its
// request and response, the reply and the token counts; Model usage shows the model's card.
import { describe, it } from 'node:test';

import { expectCount, expectTextContains, expectVisible } from '../lib/expect.mjs';
import { ANSWER, MESSAGE, NOTES, SIZES, expectNoOverflow, id, noErrors, openView, sidebarPick, useTurnStack } from '../lib/views.mjs';

describe('vezi after a real turn', () => {
  const stack = useTurnStack();

  for (const size of SIZES) {
    for (const scope of ['This session', 'All sessions']) {
      it(`${scope} shows the message, the tool call, the reply and the tokens (${size.name})`, async () => {
        const { page, serve } = stack;
        await openView(page, serve, size, 'traces', 'view-traces');
        await page.getByRole('button', { name: scope, exact: true }).click();
        const turn = id(page, 'vezi-turn').filter({ hasText: MESSAGE }).first();
        await expectTextContains(turn.locator('summary'), MESSAGE);
        await expectTextContains(turn.locator('summary'), '1 tool call');
        await expectTextContains(turn.locator('summary'), '270 in / 16 out tokens');
        await turn.locator('summary').click();
        const call = turn.locator('[data-testid="vezi-call"]');
        await expectCount(call, 1);
        await expectTextContains(call.locator('h4'), 'file_read');
        await expectTextContains(call.locator('[data-testid="vezi-call-result"]'), NOTES);
        if (scope === 'This session') await expectTextContains(call.locator('[data-testid="vezi-call-request"]'), '"path": "notes.txt"');
        await expectTextContains(turn.locator('[data-testid="vezi-reply"]'), ANSWER);
        await expectTextContains(turn.locator('[data-testid="vezi-context"]'), '"model": "m"');
        await expectNoOverflow(page, `vezi ${scope} ${size.name}`);
      });
    }

    it(`Model usage shows the model's card with today, the week, the month and the total (${size.name})`, async () => {
      const { page, serve } = stack;
      await openView(page, serve, size, 'traces', 'view-traces');
      await sidebarPick(page, size, page.locator('.side-item', { hasText: 'Model usage' }));
      const card = page.locator('[data-testid="vezi-model"][data-model="m"]');
      await expectVisible(card);
      for (const part of ['today', 'week', 'month', 'total']) {
        await expectTextContains(card.locator(`[data-testid="vezi-model-${part}"]`), '286');
      }
      await expectTextContains(card, '1 call');
      await expectTextContains(id(page, 'vezi-updated'), 'Updated ');
      await expectNoOverflow(page, `vezi usage ${size.name}`);
    });
  }

  it('logged no console error', () => noErrors(stack.errors, 'in Vezi'));
});

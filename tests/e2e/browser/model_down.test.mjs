// A model server that stops and comes back, as a new user meets it after a reload: the chat says
// which server could not be reached and what to do, and the model picker and the status bar come
// back by themselves once it answers again; at phone width, without sideways scroll.
import { describe, it } from 'node:test';

import { MODEL, useStack } from './lib/harness.mjs';
import { lastAnswer, openChat, say, turnEnded, ui } from './lib/app.mjs';
import { expectEqual, expectEventually, expectText, expectTextContains } from './lib/expect.mjs';
import { expectNoOverflow, id } from './lib/views.mjs';

describe('a model server that is down', () => {
  const stack = useStack({
    fake: true,
    // A refused connection is retried; short waits keep the failure quick to reach.
    serve: { settings: { chat_retry_base_ms: 100 } },
    pair: true,
  });

  it('the chat names the server, then picker and status bar recover without a reload', async () => {
    const { page, fake } = stack;
    await page.setViewportSize({ width: 390, height: 844 });
    await openChat(page);
    await expectText(id(page, 'status-model'), MODEL, { trim: true });

    await fake.stop();
    await page.reload();
    await openChat(page);
    const picker = id(page, 'model-picker');
    await expectEqual(() => picker.evaluate((s) => s.selectedOptions[0]?.textContent), 'no models yet', { what: 'the option shown' });
    await expectText(id(page, 'status-model'), 'no model', { trim: true });

    await say(page, 'hello');
    await turnEnded(page);
    const error = ui.steps(ui.assistantRows(page).last(), 'ERROR').last();
    await expectTextContains(error, `cannot reach the model server (Ollama) at ${fake.url}: nothing accepts connections there`);
    await expectTextContains(error, 'Start Ollama (`ollama serve`, or Settings → Runtimes → Ollama Runtime → Start), then send the message again.');
    // The retries and the error say the failure once between them.
    await expectEqual(() => ui.assistantRows(page).last().evaluate((r) => r.textContent.split('Start Ollama').length - 1), 1,
      { what: 'the failure said once' });
    await expectNoOverflow(page, 'the failed turn at phone width');

    await fake.restart();
    await expectEventually(() => picker.locator('option').evaluateAll((os) => os.map((o) => o.value)),
      (values) => values.includes(MODEL), { what: 'the model back in the picker', limit: 60000 });
    await expectText(id(page, 'status-model'), MODEL, { trim: true });
    await expectEqual(() => picker.evaluate((s) => s.value), MODEL, { what: 'the model shown in the picker' });
    await say(page, 'again');
    await turnEnded(page);
    await expectEventually(() => lastAnswer(page), (t) => t.includes('fine'), { what: 'the answer once the server is back' });
  });
});

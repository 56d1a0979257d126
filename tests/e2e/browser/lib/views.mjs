// What the view tests share: the two screen sizes every view is checked at, a real turn with a
// tool call against the fake model server, the page's console errors, and horizontal overflow.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { before } from 'node:test';

import { expectEventually, expectVisible } from './expect.mjs';
import { lastAnswer, openChat, say, turnEnded, ui } from './app.mjs';
import { useStack } from './harness.mjs';

export const SIZES = [
  { name: 'desktop', width: 1280, height: 800 },
  { name: 'phone', width: 390, height: 844 },
];

export const id = (page, name) => page.locator(`[data-testid="${name}"]`);

// Every console error and uncaught error of the page, from now on.
export function watchConsole(page) {
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text() + ' @ ' + (m.location()?.url || '')); });
  page.on('pageerror', (e) => errors.push(String(e)));
  return errors;
}

// The page scrolls sideways: the document, or the view's own section, is wider than the window.
export async function overflow(page) {
  return page.evaluate(() => {
    const doc = document.documentElement;
    const out = [];
    if (doc.scrollWidth > doc.clientWidth + 1) out.push(`document ${doc.scrollWidth} > ${doc.clientWidth}`);
    for (const el of document.querySelectorAll('.main, .view:not([hidden])')) {
      if (el.scrollWidth > el.clientWidth + 1) out.push(`${el.className} ${el.scrollWidth} > ${el.clientWidth}`);
    }
    return out;
  });
}

export async function expectNoOverflow(page, what) {
  await expectEventually(() => overflow(page), (o) => o.length === 0, { what: `no sideways scroll (${what})` });
}

export const NOTES = 'The garden gate is painted blue.';
export const ANSWER = 'Your notes say the garden gate is painted blue.';
export const MESSAGE = 'What do my notes say?';

// One real turn with Tools on: the fake model asks for file_read of notes.txt, then answers.
// The fake counts the tokens of each reply, so the turn's totals are 120+150 in and 7+9 out.
export async function toolTurn(stack, { message = MESSAGE, answer = ANSWER } = {}) {
  const { page, serve, fake } = stack;
  fs.writeFileSync(path.join(serve.project, 'notes.txt'), NOTES + '\n');
  await fake.replies([
    { events: [{ tool_call: { name: 'file_read', arguments: { path: 'notes.txt' } } }], usage: { prompt_tokens: 120, completion_tokens: 7 } },
    { events: [{ text: answer }], usage: { prompt_tokens: 150, completion_tokens: 9 } },
  ]);
  await page.goto(serve.url + '/#chat');
  await openChat(page);
  if (!(await ui.toolsSwitch(page).isChecked())) await ui.toolsSwitch(page).check();
  await say(page, message);
  await turnEnded(page);
  await expectEventually(() => lastAnswer(page), (t) => t.includes(answer), { what: 'the answer' });
  const row = ui.assistantRows(page).last();
  await expectVisible(row.locator('[data-testid="tool-group"]'));
}

// Sets the window size and opens a view by its address, waiting for its section.
export async function openView(page, serve, size, hash, section) {
  await page.setViewportSize({ width: size.width, height: size.height });
  // A fresh load each time: going to the address the page is on already would only keep it.
  await page.goto('about:blank');
  await page.goto(`${serve.url}/#${hash}`);
  await id(page, section).waitFor();
}

// On a phone the sidebar is a drawer: opened by its button before an entry in it is picked.
export async function sidebarPick(page, size, locator) {
  if (size.width < 700 && !(await locator.isVisible())) await id(page, 'drawer-toggle').click();
  await locator.click();
}

// Waits until the page has no request in flight and started none for a moment: what the view
// asked the server for has arrived and been drawn.
export async function quiet(page) {
  let inFlight = 0;
  let last = Date.now();
  const start = () => { inFlight++; last = Date.now(); };
  const end = () => { inFlight--; last = Date.now(); };
  page.on('request', start);
  page.on('requestfinished', end);
  page.on('requestfailed', end);
  try {
    await expectEventually(() => ({ inFlight, idle: Date.now() - last }), (s) => s.inFlight <= 0 && s.idle >= 300, { what: 'the requests to settle' });
  } finally {
    page.off('request', start);
    page.off('requestfinished', end);
    page.off('requestfailed', end);
  }
}

export function noErrors(errors, what) {
  assert.deepEqual(errors, [], `console errors ${what}`);
}

// A suite's stack after one real turn with a tool call: `useStack` with the fake model server and
// a signed-in page, the page's console errors collected from the start (`stack.errors`).
export function useTurnStack({ prepare, beforeTurn } = {}) {
  const stack = useStack({ fake: true, pair: true, prepare });
  before(async () => {
    stack.errors = watchConsole(stack.page);
    if (beforeTurn) await beforeTurn(stack);
    await toolTurn(stack);
  });
  return stack;
}

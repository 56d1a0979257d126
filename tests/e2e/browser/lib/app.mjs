// Where the tests find things on the application's screens: the data-testid attributes the
// application keeps in web/TESTIDS.md, and the labels it shows word for word.
import { waitFor } from './harness.mjs';

const id = (page, name) => page.locator(`[data-testid="${name}"]`);

export const ui = {
  shell: (page) => id(page, 'view-bar'),
  pairing: (page) => id(page, 'pairing-screen'),
  pairingCode: (page) => id(page, 'pairing-code'),
  pairingOtp: (page) => id(page, 'pairing-otp'),
  pairingConnect: (page) => id(page, 'pairing-connect'),
  pairingError: (page) => id(page, 'pairing-error'),
  wizard: (page) => id(page, 'wizard'),
  wizardCode: (page) => id(page, 'wizard-code'),
  chat: (page) => page.locator('section[data-testid="view-chat"]'),
  composer: (page) => id(page, 'composer'),
  send: (page) => id(page, 'send'),
  chip: (page) => id(page, 'conn-chip'),
  toolsSwitch: (page) => id(page, 'tools-switch'),
  attachInput: (page) => id(page, 'attach-input'),
  tray: (page) => id(page, 'attach-tray'),
  transcript: (page) => id(page, 'transcript'),
  userRows: (page) => page.locator('[data-testid="msg"][data-role="user"]'),
  assistantRows: (page) => page.locator('[data-testid="msg"][data-role="assistant"]'),
  rowLabel: (row) => row.locator('[data-testid="msg-label"]'),
  rowBody: (row) => row.locator('[data-testid="msg-body"]'),
  steps: (row, kind) => row.locator(`[data-testid="step"][data-kind="${kind}"]`),
  statusTokens: (page) => id(page, 'status-tokens'),
  permission: (page) => id(page, 'permission-dialog'),
  question: (page) => id(page, 'question-dialog'),
};

// Opens the Chat view and waits until its socket is connected.
export async function openChat(page) {
  await ui.chat(page).waitFor();
  await waitFor(async () => /connected/.test((await ui.chip(page).textContent()) || ''), { what: 'the chat socket' });
}

// Types a message into the composer and sends it with Enter, as a person would.
export async function say(page, text) {
  const box = ui.composer(page);
  await box.fill(text);
  await box.press('Enter');
}

export async function sendLabel(page) {
  return ((await ui.send(page).textContent()) || '').trim();
}

// The text of the newest assistant row's answer.
export async function lastAnswer(page) {
  const rows = ui.assistantRows(page);
  const n = await rows.count();
  if (!n) return '';
  return (await ui.rowBody(rows.nth(n - 1)).textContent()) || '';
}

// Waits for the running turn to end: the button reads Send again.
export async function turnEnded(page, limit = 60000) {
  await waitFor(async () => (await sendLabel(page)) === 'Send', { limit, what: 'the turn to end' });
}

// Assertions about the page that wait for the state they expect. A page redraws after a click, a
// fill or a server's reply on its own schedule, and a loaded machine takes far longer than a quiet
// one, so no assertion reads the page once right after an action: each polls until the state holds
// or the limit (which only bounds a broken run) passes, then fails with the last value it saw.
import assert from 'node:assert/strict';
import { isDeepStrictEqual } from 'node:util';

const LIMIT = 20000;
const EVERY = 50;
// One read waits at most this long for its element, so that the poll asks again: a read begun
// before a frame's document is attached can otherwise wait out the whole limit on it.
const READ = 1000;

async function settle(read, ok, what, limit = LIMIT) {
  const end = Date.now() + limit;
  let last;
  for (;;) {
    try {
      last = await read();
      if (ok(last)) return last;
    } catch (e) {
      last = 'error: ' + e.message;
    }
    if (Date.now() > end) assert.fail(`${what}: still ${JSON.stringify(last)} after ${limit} ms`);
    await new Promise((r) => setTimeout(r, EVERY));
  }
}

// The text as the tests compare it: as drawn, with its ends trimmed (`trim`), or with every run of
// white space made one space as well (`squash`).
function shaped(text, { trim, squash }) {
  if (squash) return text.replace(/\s+/g, ' ').trim();
  return trim ? text.trim() : text;
}

function matches(value, want) {
  if (want instanceof RegExp) return want.test(value);
  return value === want;
}

// The locator matches exactly n elements.
export function expectCount(loc, n, { limit, what = `count ${n}` } = {}) {
  return settle(() => loc.count(), (v) => v === n, what, limit);
}

// The element's text content equals `want` (a string) or matches it (a RegExp); `trim` and
// `squash` shape the text first.
export function expectText(loc, want, { limit, what = `text ${want}`, trim, squash } = {}) {
  return settle(async () => shaped((await loc.textContent({ timeout: READ })) ?? '', { trim, squash }), (v) => matches(v, want), what, limit);
}

// The element's text content contains `part`.
export function expectTextContains(loc, part, { limit, what = `text containing ${part}`, trim, squash } = {}) {
  return settle(async () => shaped((await loc.textContent({ timeout: READ })) ?? '', { trim, squash }), (v) => v.includes(part), what, limit);
}

// A checkbox or switch is checked (or not).
export function expectChecked(loc, want = true, { limit, what = `checked ${want}` } = {}) {
  return settle(() => loc.isChecked(), (v) => v === want, what, limit);
}

// An input's value equals `want` (a string) or matches it (a RegExp).
export function expectValue(loc, want, { limit, what = `value ${want}` } = {}) {
  return settle(() => loc.inputValue(), (v) => matches(v, want), what, limit);
}

// The element is visible (or hidden).
export function expectVisible(loc, want = true, { limit, what = `visible ${want}` } = {}) {
  return settle(() => loc.isVisible(), (v) => v === want, what, limit);
}

// A control is disabled (or enabled).
export function expectDisabled(loc, want = true, { limit, what = `disabled ${want}` } = {}) {
  return settle(() => loc.isDisabled(), (v) => v === want, what, limit);
}

// An attribute equals `want` (a string, or null for absent) or matches it (a RegExp).
export function expectAttribute(loc, name, want, { limit, what = `${name}=${want}` } = {}) {
  return settle(() => loc.getAttribute(name), (v) => (want === null ? v === null : v !== null && matches(v, want)), what, limit);
}

// Any page-side read (a list of texts, a stored item, a property) deeply equal to `want`.
export function expectEqual(read, want, { limit, what = `equal to ${JSON.stringify(want)}` } = {}) {
  return settle(read, (v) => isDeepStrictEqual(v, want), what, limit);
}

// Any page-side read: `read(page)` polled until `ok(value)` holds.
export function expectEventually(read, ok, { limit, what = 'condition' } = {}) {
  return settle(read, ok, what, limit);
}

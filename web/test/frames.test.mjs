// Work put off until the page's first frames: it runs once, after the frame or the paint it waits
// for, and still runs when none comes (a page loaded where it is not shown draws nothing).
import assert from "node:assert/strict";
import { afterEach, beforeEach, describe, it, mock } from "node:test";
import { unit } from "./units.mjs";

const { afterFrame, afterFirstPaint } = await unit("frames");

// A browser's frame callbacks and paint entries, drawn when the test says so.
let frames = [];
let paintWatchers = [];
class FakePaintObserver {
  static supportedEntryTypes = ["paint"];
  constructor(cb) {
    this.cb = cb;
  }
  observe() {
    paintWatchers.push(this);
  }
  disconnect() {
    paintWatchers = paintWatchers.filter((w) => w !== this);
  }
}
const drawFrame = () => {
  const due = frames;
  frames = [];
  for (const f of due) f();
};
const paint = (name) => {
  for (const w of [...paintWatchers]) w.cb({ getEntriesByName: (n) => (n === name ? [{ name }] : []) });
};

describe("work after the first frames", () => {
  const saved = {};
  beforeEach(() => {
    mock.timers.enable({ apis: ["setTimeout"] });
    frames = [];
    paintWatchers = [];
    for (const k of ["window", "requestAnimationFrame", "PerformanceObserver"]) saved[k] = globalThis[k];
    globalThis.window = globalThis;
    globalThis.requestAnimationFrame = (f) => frames.push(f);
  });
  afterEach(() => {
    mock.timers.reset();
    for (const [k, v] of Object.entries(saved)) globalThis[k] = v;
  });

  it("runs once: after the frame, or when no frame comes within its wait", () => {
    const cases = [
      // name, what happens, ms the clock moves, runs wanted
      ["frame drawn", () => drawFrame(), 0, 1],
      ["frame drawn, then the wait ends", () => drawFrame(), 1000, 1],
      ["no frame yet", () => undefined, 50, 0],
      ["no frame at all", () => undefined, 100, 1],
    ];
    for (const [name, happen, ms, want] of cases) {
      let runs = 0;
      afterFrame(() => runs++);
      happen();
      mock.timers.tick(0);
      mock.timers.tick(ms);
      assert.equal(runs, want, name);
    }
  });

  it("runs once after the first contentful paint, or its wait without one", () => {
    globalThis.PerformanceObserver = FakePaintObserver;
    const cases = [
      ["first contentful paint", () => paint("first-contentful-paint"), 0, 1],
      ["a paint of nothing yet", () => paint("first-paint"), 0, 0],
      ["painted, then the wait ends", () => paint("first-contentful-paint"), 1000, 1],
      ["no paint at all", () => undefined, 300, 1],
    ];
    for (const [name, happen, ms, want] of cases) {
      let runs = 0;
      afterFirstPaint(() => runs++);
      happen();
      mock.timers.tick(0);
      mock.timers.tick(ms);
      assert.equal(runs, want, name);
      paintWatchers = [];
    }
  });

  it("waits only for its time where the browser reports no paints", () => {
    globalThis.PerformanceObserver = class extends FakePaintObserver {
      static supportedEntryTypes = ["mark"];
    };
    let runs = 0;
    afterFirstPaint(() => runs++);
    mock.timers.tick(299);
    assert.equal(runs, 0);
    mock.timers.tick(1);
    assert.equal(runs, 1);
    assert.equal(paintWatchers.length, 0, "nothing watched for paints");
  });
});

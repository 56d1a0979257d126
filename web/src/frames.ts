// Work that waits for the page's first frames: the first view is drawn, and the chat usable, before
// the parts around it are built and the requests that fill it in are made.

// A page that is not shown draws no frames; its waiting work runs after this long instead.
const UNSHOWN_MS = 100;
// The first paint has been on screen for a while at most this long after the work was asked for.
const PAINT_MS = 300;

// Runs `fn` once: at the first of `wait`'s signal and `ms` later.
function once(fn: () => void, ms: number, wait: (run: () => void) => void): void {
  let ran = false;
  const run = () => {
    if (ran) return;
    ran = true;
    fn();
  };
  wait(run);
  window.setTimeout(run, ms);
}

// Runs `fn` in a task after the next frame has been drawn.
export function afterFrame(fn: () => void): void {
  once(fn, UNSHOWN_MS, (run) => requestAnimationFrame(() => window.setTimeout(run, 0)));
}

// Runs `fn` once the page's first contents are on screen.
export function afterFirstPaint(fn: () => void): void {
  once(fn, PAINT_MS, (run) => {
    if (typeof PerformanceObserver !== "function" || !PerformanceObserver.supportedEntryTypes?.includes("paint")) return;
    const seen = new PerformanceObserver((list) => {
      if (!list.getEntriesByName("first-contentful-paint").length) return;
      seen.disconnect();
      window.setTimeout(run, 0);
    });
    seen.observe({ type: "paint", buffered: true });
  });
}

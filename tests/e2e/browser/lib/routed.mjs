// Answers the page gets from the test instead of the real server. Each exists only because the
// real server cannot be put in that state here; REASONS names every one, and a routed answer
// that is not listed fails the test. web/TESTIDS.md ("Routed answers") lists them for readers.
export const REASONS = {
  'llama-server running': 'no llama-server binary or GGUF model can run on the test machine, so the engine\'s '
    + '/api/model/ready, /api/model/stop and /api/models/state are answered as a running llama-server would',
  'session load after the turn ended': 'the real server answers a session load in milliseconds; the load is held '
    + '(then answered by the real server) until the running turn has ended, so the turn\'s last events reach the page '
    + 'during the load, as after a reconnect on a loaded machine',
  'device link image not inline': 'the engine only sends a device link\'s QR code as an inline image, so the '
    + 'listing is answered with an address in its place to show the page refuses to load it',
  'usage with a plan': 'plan limits come only from a signed-in command-line agent\'s plan, which no test can have',
};

// Routes `glob` on the page with `handler`, for the listed `reason`. The returned function
// removes the route once the answers in flight are given: a route removed under a running
// handler is answered by playwright itself, and the handler's own answer then fails.
export async function routed(page, reason, glob, handler) {
  if (!REASONS[reason]) throw new Error(`routed answer without a listed reason: ${reason}`);
  let closing = false;
  const running = new Set();
  const wrapped = async (route, request) => {
    if (closing) return route.fallback();
    const p = (async () => handler(route, request))();
    running.add(p);
    try {
      return await p;
    } finally {
      running.delete(p);
    }
  };
  await page.route(glob, wrapped);
  return async () => {
    closing = true;
    await Promise.allSettled([...running]);
    await page.unroute(glob, wrapped);
  };
}

// Answers the page gets from the test instead of the real server. Each exists only because the
// real server cannot be put in that state here; REASONS names every one, and a routed answer
// that is not listed fails the test. web/TESTIDS.md ("Routed answers") lists them for readers.
export const REASONS = {
  'llama-server running': 'no llama-server binary or GGUF model can run on the test machine, so the engine\'s '
    + '/api/model/ready, /api/model/stop and /api/models/state are answered as a running llama-server would',
  'session load after the turn ended': 'the real server answers a session load in milliseconds; the load is held '
    + '(then answered by the real server) until the running turn has ended, so the turn\'s last events reach the page '
    + 'during the load, as after a reconnect on a loaded machine',
  'usage with a plan': 'plan limits come only from a signed-in command-line agent\'s plan, which no test can have',
};

// Routes `glob` on the page with `handler`, for the listed `reason`.
export async function routed(page, reason, glob, handler) {
  if (!REASONS[reason]) throw new Error(`routed answer without a listed reason: ${reason}`);
  await page.route(glob, handler);
  return () => page.unroute(glob, handler);
}

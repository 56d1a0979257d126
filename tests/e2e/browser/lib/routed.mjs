// Answers the page gets from the test instead of the real server. Each exists only because the
// real server cannot be put in that state here; every routed answer of the browser tests goes
// through `routed`, REASONS names every one, and a routed answer that is not listed fails the
// test. web/TESTIDS.md ("Routed answers") lists them for readers.
export const REASONS = {
  'session load after the turn ended': 'the real server answers a session load in milliseconds; the load is held '
    + '(then answered by the real server) until the running turn has ended, so the turn\'s last events reach the page '
    + 'during the load, as after a reconnect on a loaded machine',
  'device link image not inline': 'the engine only sends a device link\'s QR code as an inline image, so the '
    + 'listing is answered with an address in its place to show the page refuses to load it',
  'a newer release': 'the version route compares this build with the published releases; none newer than the '
    + 'build under test exists, so /api/version answers as it would once one is published',
  'a tailnet with devices': 'no tailnet runs on the test machine, so /api/node/peers lists two devices as the '
    + 'tailnet daemon would',
  'usage route failing': '/api/usage/summary answers from the usage store, which cannot be made to fail while '
    + 'the page is open; it answers 500 to show the last reading is kept',
  'earlier refresh answered late': 'the real engine answers a list in milliseconds, so two refreshes cannot be made '
    + 'to finish out of order; the first is held until the second has failed, then answered by the real engine',
  'engine failing or stopped': 'the engine cannot be made to fail one route, or be stopped and started around '
    + 'one request, while the page is open; /api/tools answers 500 and /api/skills 502 with the proxy\'s hint',
  'a language group the indexer does not produce': 'the code graph only reports the languages it parses, so '
    + '/api/zez-izi/files lists one in a group the page does not know',
  'disk refusing a rename': 'the scratch project folder accepts every rename; /api/viruri/entry answers a rename '
    + '500 with a message that must show as text',
  'approval needing the administrator password': 'no engine route starts a request that needs the '
    + 'administrator password, so the pending list carries one and its password answer is taken here',
  'a route this build leaves out': 'which engine routes a build leaves out (answered 501) changes as they land, '
    + 'so /engine/api/channels answers as a left-out route does',
  'tab restore held': 'the real server answers a file load in milliseconds; the load of the last visit\'s tab is '
    + 'held (then answered by the real server) until the user has picked another file, as on a loaded machine',
  'save reply held': 'the real server answers a save in milliseconds; its reply to a network access save is '
    + 'held (then given as the real server sent it) until the user has edited again, as on a loaded machine',
  'Markdown chunk held': 'the real server answers the Markdown chunk in milliseconds; it is held (then answered by '
    + 'the real server) while the page starts, to show the chat stands and connects without it, as on a slow link',
  'new session held while it is made': 'the real server makes a session in milliseconds; its answer to New chat is '
    + 'held (then given as the real server sent it) until a file is attached and a message sent, as on a loaded machine',
  'session page held while it opens': 'the real server answers a session\'s page in milliseconds; the page it opens '
    + 'at start is held (then answered by the real server) until a message has been sent, as on a slow link',
  'view module held': 'the real server answers a view\'s module in milliseconds; it is held (then answered by the '
    + 'real server) while the view is opened, to show the view stands at once and is filled when it comes, as on a slow link',
  'view module failing': 'the real server always serves a view\'s module; its requests are aborted, as a dropped '
    + 'link would, to show the view says so and asks again on request (then answered by the real server)',
  'dialog module held': 'the real server answers the model dialogs\' module in milliseconds; it is held (then '
    + 'answered by the real server) while a dialog is opened, to show the dialog opens once it comes, as on a slow link',
  'dialog module failing': 'the real server always serves the model dialogs\' module; its requests are aborted, as a '
    + 'dropped link would, to show a dialog opened meanwhile says so and asks again on request (then answered by the real server)',
  'address check held': 'the real server checks the model server\'s address in milliseconds; its answer is held '
    + '(then given by the real server) while the engine\'s runtime report is already in, as on a loaded machine',
  'chat apps at a loopback fake': 'not an answer: a Slack or Discord account saved from the page names only the '
    + 'fields it shows, so its save reaches the engine with the address of the loopback fake chat apps added, and '
    + 'the engine connects there instead of the app\'s real host',
  'other hosts refused': 'not an answer: every request to another host is aborted, to show the page reaches none',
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

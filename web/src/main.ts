import { K, plain, removeItem, servedStart, setSignInHandler, takeAccessCode } from "./page";
import { dropEarly, openEarlySocket } from "./early";
import { openPairing } from "./pairing";
import type { Answer } from "./routes";
import { applyStoredTheme } from "./theme";

async function start(): Promise<void> {
  const params = new URLSearchParams(location.search);
  const force = params.get("force_setup") === "1";
  // The served page says how it starts. Signed in and set up, the chat's engine socket opens
  // first of all, even before the browser's storage is first read (a wait of its own): its
  // handshake runs while the rest of the application loads. A code in the address, or one held
  // from before, is exchanged first, and the socket opens after that.
  if (!force && !params.has("token") && servedStart() === "app") openEarlySocket();
  const code = takeAccessCode();
  if (code) dropEarly();
  const served = code || force ? "" : servedStart();
  if (served === "app") openEarlySocket();
  // 1. theme; 2. sign-in handler.
  applyStoredTheme();
  setSignInHandler(openPairing);
  const app = document.getElementById("app")!;
  // A view picked in the painted frame before the shell has wired it goes into the address, which
  // the shell opens first; the click would otherwise be lost.
  const early = (e: Event) => {
    const view = (e.target as Element | null)?.closest<HTMLElement>(".vbtn")?.dataset.view;
    if (view) history.replaceState(history.state, "", "#" + view);
  };
  app.addEventListener("click", early);
  // The rest of the application loads while the requests below are under way.
  const shell = served === "app" || served === "" ? import("./shell") : null;
  // 3. A held code is exchanged once, then forgotten: the cookie carries the session.
  if (code) {
    await plain("/api/browser-session", { token: code, code: "" });
    removeItem(K.accessCode);
  }
  // 4. The first-run wizard, when asked for or needed; a page that does not say asks.
  let needs = force || served === "setup";
  let signedIn = served !== "pair";
  if (!force && !served) {
    const s = await plain<Answer<"/api/setup/status">>("/api/setup/status");
    needs = s && s.needs_setup === true;
    signedIn = !(s && s.signed_in === false);
  }
  if (needs) {
    const { runWizard } = await import("./wizard");
    app.textContent = "";
    const created = await runWizard(app);
    if (created) await plain("/api/browser-session", { token: created, code: "" });
    if (force) {
      const url = new URL(location.href);
      url.searchParams.delete("force_setup");
      history.replaceState(history.state, "", url.pathname + url.search + url.hash);
    }
    location.reload();
    return;
  }
  // A browser without a session pairs first: the shell's requests and sockets would be refused.
  if (!signedIn) return openPairing();
  // Signed in: the chat's engine socket opens while the shell is still loading.
  openEarlySocket();
  // 5. The shell, on the view the fragment names.
  const { buildShell } = await (shell ?? import("./shell"));
  app.removeEventListener("click", early);
  buildShell(app);
}

void start();

import { K, plain, removeItem, servedStart, setSignInHandler, takeAccessCode } from "./page";
import { dropEarly } from "./early";
import { openPairing } from "./pairing";
import type { Answer } from "./routes";
import { buildShell } from "./shell";
import { applyStoredTheme } from "./theme";

async function start(): Promise<void> {
  const params = new URLSearchParams(location.search);
  const force = params.get("force_setup") === "1";
  // The served page says how it starts; one that starts signed in has opened the chat's engine
  // socket already. A code in the address, or one held from before, is exchanged first: the
  // socket opened before it goes, and the chat opens its own after.
  const code = takeAccessCode();
  if (code) dropEarly();
  const served = code || force ? "" : servedStart();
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
  // 5. The shell, on the view the fragment names. It comes with the entry, which the page holds
  // in one module script: a signed-in start builds it in the task that runs the entry, so no
  // rendering or other task comes between the entry and a usable chat.
  app.removeEventListener("click", early);
  buildShell(app);
}

void start();

import "./style.css";
import { K, plain, removeItem, setSignInHandler, takeAccessCode } from "./api";
import { openPairing } from "./pairing";
import { openEarlySocket } from "./socket";
import type { Answer } from "./routes";
import { FRAME_HTML } from "./frame";
import { applyStoredTheme } from "./theme";

async function start(): Promise<void> {
  // 1. theme; 2. sign-in handler; 3. the access code from the address.
  applyStoredTheme();
  setSignInHandler(openPairing);
  const code = takeAccessCode();
  const app = document.getElementById("app")!;
  // The frame painted with the page; the round trips below decide what fills it.
  if (!app.querySelector(".shell")) app.innerHTML = FRAME_HTML;
  // A view picked in the painted frame before the shell has wired it goes into the address, which
  // the shell opens first; the click would otherwise be lost.
  const early = (e: Event) => {
    const view = (e.target as Element | null)?.closest<HTMLElement>(".vbtn")?.dataset.view;
    if (view) history.replaceState(history.state, "", "#" + view);
  };
  app.addEventListener("click", early);
  // The rest of the application loads while the requests below are under way.
  const shell = import("./shell");
  // 4. A held code is exchanged once, then forgotten: the cookie carries the session.
  if (code) {
    await plain("/api/browser-session", { token: code, code: "" });
    removeItem(K.accessCode);
  }
  // 5. The first-run wizard, when asked for or needed.
  const force = new URLSearchParams(location.search).get("force_setup") === "1";
  let needs = force;
  let signedIn = true;
  if (!needs) {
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
  // 6. The shell, on the view the fragment names.
  const { buildShell } = await shell;
  app.removeEventListener("click", early);
  buildShell(app);
}

void start();

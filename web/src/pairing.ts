// The pairing screen: a browser without a session presents the access code once.
import { html, render } from "lit-html";
import { brand } from "./theme";

let open = false;

export function pairingOpen(): boolean {
  return open;
}

export function openPairing(): void {
  if (open) return;
  open = true;
  const host = document.createElement("div");
  host.className = "overlay pairing";
  host.setAttribute("data-testid", "pairing-screen");
  document.body.appendChild(host);
  let mfa = false;
  let error = "";
  let busy = false;

  const submit = async () => {
    const codeEl = host.querySelector<HTMLInputElement>("[data-testid=pairing-code]")!;
    const otpEl = host.querySelector<HTMLInputElement>("[data-testid=pairing-otp]")!;
    const code = codeEl.value.trim();
    if (!code || busy) return;
    const otp = otpEl.value.trim();
    busy = true;
    try {
      const res = await fetch("/api/browser-session", {
        method: "POST",
        credentials: "include",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ token: code, code: otp }),
      });
      let body: { error?: string } | null = null;
      try {
        body = await res.json();
      } catch {
        body = null;
      }
      if (res.ok) {
        host.remove();
        location.reload();
        return;
      }
      if (body && body.error === "mfa_required") {
        mfa = true;
        error = otp ? "That authenticator code didn't match — try again." : "This device requires your authenticator code too.";
        draw();
        otpEl.focus();
        otpEl.select();
        return;
      }
      throw new Error("mismatch");
    } catch {
      error = "That code didn't match — check and try again.";
      draw();
      codeEl.focus();
      codeEl.select();
    } finally {
      busy = false;
    }
  };
  const key = (e: KeyboardEvent) => {
    if (e.key === "Enter") {
      e.preventDefault();
      void submit();
    }
  };

  const draw = () =>
    render(
      html`<div class="card pair-card" role="dialog" aria-modal="true" aria-labelledby="pair-h">
        ${brand()}
        <h2 id="pair-h">Pair this browser with Tovrani</h2>
        <p class="muted">
          An access code was created when Tovrani was set up. Browsers that have not paired yet, or whose pairing
          expired, present it once; after that this browser stays signed in.
        </p>
        <input data-testid="pairing-code" type="password" autocomplete="off" placeholder="zelvo_…" @keydown=${key} />
        <input
          data-testid="pairing-otp"
          class=${mfa ? "" : "hidden"}
          inputmode="numeric"
          maxlength="6"
          autocomplete="one-time-code"
          placeholder="6-digit code"
          @keydown=${key}
        />
        <button class="primary" data-testid="pairing-connect" @click=${() => void submit()}>Connect</button>
        <div class="err" data-testid="pairing-error">${error}</div>
      </div>`,
      host,
    );
  draw();
  host.querySelector<HTMLInputElement>("[data-testid=pairing-code]")?.focus();
}

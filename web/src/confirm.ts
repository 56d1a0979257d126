// A small confirmation dialog; resolves true when confirmed.
import { html, render } from "lit-html";

export function confirmDialog(title: string, text: string, ok: string): Promise<boolean> {
  return new Promise((resolve) => {
    const host = document.createElement("div");
    host.className = "overlay";
    const done = (v: boolean) => {
      host.remove();
      resolve(v);
    };
    render(
      html`<div class="card dialog" role="dialog" aria-modal="true" data-testid="confirm-dialog"
        @keydown=${(e: KeyboardEvent) => e.key === "Escape" && done(false)}>
        <h3>${title}</h3><p>${text}</p>
        <div class="row end"><button @click=${() => done(false)}>Cancel</button>
        <button class="primary danger" data-testid="confirm-ok" @click=${() => done(true)}>${ok}</button></div>
      </div>`,
      host,
    );
    document.body.appendChild(host);
    host.querySelector<HTMLButtonElement>("[data-testid=confirm-ok]")?.focus();
  });
}

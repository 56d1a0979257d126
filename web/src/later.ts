// Parts that come from modules of their own, fetched at first use, so the chat is not kept waiting
// for their code. A part whose module does not come says so where it would stand, with a button
// that asks for it again.
import { errText } from "./api";

// One fetch for every caller while it runs or once it came; one that failed is made again at the
// next use.
export function fetchOnce<T>(load: () => Promise<T>): () => Promise<T> {
  let got: Promise<T> | null = null;
  return () =>
    (got ??= load().catch((e: unknown) => {
      got = null;
      throw e;
    }));
}

// The message that stands in for a part whose module did not come; "Try again" removes it and
// runs `retry`.
export function loadFailed(what: "view" | "dialog", e: unknown, retry: () => void): HTMLElement {
  const p = document.createElement("p");
  p.className = "err";
  p.setAttribute("data-testid", `${what}-load-error`);
  p.textContent = `This ${what} could not be loaded: ${errText(e)} `;
  const b = document.createElement("button");
  b.setAttribute("data-testid", `${what}-load-retry`);
  b.textContent = "Try again";
  b.addEventListener("click", () => {
    p.remove();
    retry();
  });
  p.appendChild(b);
  return p;
}

// Opens a dialog whose module comes at first use. While it does not come, a small dialog says so:
// "Try again" asks again, Close or Escape gives up.
export function openLater<T>(fetch: () => Promise<T>, open: (module: T) => void): void {
  fetch().then(open, (e: unknown) => {
    const host = document.createElement("div");
    host.className = "overlay";
    const card = document.createElement("div");
    card.className = "card dialog";
    card.setAttribute("role", "dialog");
    card.setAttribute("aria-modal", "true");
    const close = document.createElement("button");
    close.textContent = "Close";
    const row = document.createElement("div");
    row.className = "row end";
    row.appendChild(close);
    const gone = () => {
      host.remove();
      document.removeEventListener("keydown", onKey);
    };
    const onKey = (k: KeyboardEvent) => {
      if (k.key === "Escape" && !k.defaultPrevented) gone();
    };
    close.addEventListener("click", gone);
    document.addEventListener("keydown", onKey);
    card.append(
      loadFailed("dialog", e, () => {
        gone();
        openLater(fetch, open);
      }),
      row,
    );
    host.appendChild(card);
    document.body.appendChild(host);
    card.querySelector<HTMLElement>("[data-testid=dialog-load-retry]")?.focus();
  });
}

// The rules of a part that loads later travel with its module, which puts them into the page when
// it first runs, before it draws anything: the page's own stylesheet keeps only what the first
// screen needs, and the first style pass is not kept waiting for the rest. They come after the
// page's rules, where they stood when the page held them all.
export function addSheet(css: string): void {
  const style = document.createElement("style");
  style.textContent = css;
  document.head.appendChild(style);
}

// The Markdown parser and the sanitizer: the largest code of the application after the views,
// so it is its own chunk, loaded once the first view stands (markdown.ts loads it).
import DOMPurify from "dompurify";
import { markdownSource } from "./mdrender";

const noOpener = (node: Element) => {
  if (node.tagName === "A" && node.getAttribute("target") === "_blank") node.setAttribute("rel", "noopener noreferrer");
};
DOMPurify.addHook("afterSanitizeAttributes", noOpener);

// Messages are sanitized on every streamed frame: their own instance holds its settings, so a
// call does not parse and copy them again, and hands back the nodes it checked, which go in as
// they are rather than as text parsed once more.
let messages: typeof DOMPurify | null = null;
function messagePurifier(): typeof DOMPurify {
  if (!messages) {
    messages = DOMPurify(window);
    messages.setConfig({ ADD_ATTR: ["target"], RETURN_DOM_FRAGMENT: true });
    messages.addHook("afterSanitizeAttributes", noOpener);
  }
  return messages;
}

// The sanitized nodes of text rendered as Markdown.
export function markdownNodes(text: string): DocumentFragment {
  return messagePurifier().sanitize(markdownSource(text)) as unknown as DocumentFragment;
}

// KaTeX's output and Mermaid's drawings, sanitized before they go in.
export function sanitizeMath(html: string): string {
  return DOMPurify.sanitize(html);
}
export function sanitizeSvg(svg: string): string {
  return DOMPurify.sanitize(svg, { USE_PROFILES: { svg: true, svgFilters: true } });
}

// Loaded on first use; each diagram kind comes as a chunk of its own from here.
import mermaid from "mermaid";

let drawnFor = "";

// The library keeps one theme for every diagram it draws: it is set again whenever the page's
// theme is not the one it was last set for, so diagrams drawn after a switch match the page.
export function forPageTheme(): typeof mermaid {
  const light = document.documentElement.getAttribute("data-theme") === "light";
  const theme = light ? "default" : "dark";
  if (theme !== drawnFor) {
    mermaid.initialize({
      startOnLoad: false,
      securityLevel: "strict",
      // A diagram that fails throws and leaves nothing behind; its source stays on screen instead.
      suppressErrorRendering: true,
      htmlLabels: false,
      flowchart: { htmlLabels: false },
      theme,
    });
    drawnFor = theme;
  }
  return mermaid;
}

// Loaded on first use; each diagram kind comes as a chunk of its own from here.
import mermaid from "mermaid";

mermaid.initialize({
  startOnLoad: false,
  securityLevel: "strict",
  // A diagram that fails throws and leaves nothing behind; its source stays on screen instead.
  suppressErrorRendering: true,
  htmlLabels: false,
  flowchart: { htmlLabels: false },
  theme: document.documentElement.getAttribute("data-theme") === "light" ? "default" : "dark",
});

export default mermaid;

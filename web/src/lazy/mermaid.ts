// Loaded on first use; each diagram kind comes as a chunk of its own from here.
import mermaid from "mermaid";

mermaid.initialize({
  startOnLoad: false,
  securityLevel: "strict",
  htmlLabels: false,
  flowchart: { htmlLabels: false },
  theme: document.documentElement.getAttribute("data-theme") === "light" ? "default" : "dark",
});

export default mermaid;

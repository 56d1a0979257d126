import { defineConfig, type Plugin } from "vite";
import { APP_PLACEHOLDER, FRAME_HTML } from "./src/frame";

// The shell's frame goes into the page itself, so it paints before any script has run.
const shellFrame = (): Plugin => ({
  name: "tovrani-shell-frame",
  transformIndexHtml(page) {
    if (!page.includes(APP_PLACEHOLDER)) throw new Error("index.html lost its app element");
    return page.replace(APP_PLACEHOLDER, `<div id="app">${FRAME_HTML}</div>`);
  },
});

// The program embeds whatever lands in outDir; CMake passes a folder in the build tree.
export default defineConfig({
  base: "/",
  plugins: [shellFrame()],
  build: {
    outDir: "dist",
    assetsDir: "assets",
    target: "es2022",
    sourcemap: false,
    chunkSizeWarningLimit: 4096,
    modulePreload: { polyfill: false },
  },
});

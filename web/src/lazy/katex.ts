// Loaded on first use: KaTeX and its stylesheet and fonts.
import katex from "katex";
import "katex/dist/katex.min.css";

export default katex;

// What Markdown of an answer may turn into before the sanitizer, and where a streaming answer is
// cut into parts that render on their own.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { unit } from "./units.mjs";

const { markdownSource } = await unit("mdrender");
const { nextCut, partSource } = await unit("mdstream");

describe("markdown source", () => {
  it("opens only web links, shows only attachment images and never raw HTML", () => {
    const att = "/engine/api/attachments/att_" + "0123456789abcdef01234567";
    const cases = [
      ["[x](javascript:alert(1))", (h) => !h.includes("href") && h.includes("x")],
      ["[x](https://a.example/p)", (h) => h.includes('<a href="https://a.example/p" target="_blank" rel="noopener noreferrer">x</a>')],
      ["<img src=x onerror=alert(1)>", (h) => h.includes("&lt;img") && !h.includes("<img")],
      ["![cat](https://a.example/c.png)", (h) => !h.includes("<img") && h.includes('href="https://a.example/c.png"')],
      [`![cat](${att})`, (h) => h.includes(`<img class="md-img" src="${att}"`)],
      ["![cat](data:image/png;base64,AAAA)", (h) => !h.includes("<img") && !h.includes("src=") && !h.includes("href")],
      ["see www.example.com", (h) => h.includes('href="http://www.example.com"')],
      ["- [x] done\n- [ ] open", (h) => h.includes("<input type=\"checkbox\" disabled checked> done") && h.includes('<input type="checkbox" disabled> open')],
      ["```js\nlet a = '<b>';\n```", (h) => h.includes('<code class="language-js" data-lang="js">let a = \'&lt;b&gt;\';')],
      ["```mermaid\ngraph TD; A-->B\n```", (h) => h.includes('data-testid="mermaid"')],
    ];
    for (const [src, ok] of cases) assert.ok(ok(markdownSource(src)), `${src}\n→ ${markdownSource(src)}`);
  });

  it("takes math only where the rules say", () => {
    const math = (s) => (markdownSource(s).match(/class="math/g) || []).length;
    const cases = [["$x$", 1], ["\\(a\\)", 1], ["$5 and $6", 0], ["$ x$", 0], ["$x$2", 0], ["$$\na+b\n$$", 1], ["$12$", 0]];
    for (const [src, n] of cases) assert.equal(math(src), n, src);
  });
});

describe("streaming cuts", () => {
  // Cuts a text the way the transcript does as pieces arrive; the parts put back together must
  // be the text, and no part may start inside a fence without reopening it.
  const stream = (text, step, limit) => {
    let cut = { end: 0, fence: "" };
    const parts = [];
    for (let n = step; n < text.length + step; n += step) {
      const seen = text.slice(0, Math.min(n, text.length));
      const next = nextCut(seen, cut.end, cut.fence, limit);
      if (next.end > cut.end) {
        parts.push({ text: seen.slice(cut.end, next.end), fence: cut.fence });
        cut = next;
      }
    }
    parts.push({ text: text.slice(cut.end), fence: cut.fence });
    return parts;
  };

  it("cuts at blank lines outside fences", () => {
    const text = "one\n\ntwo\n\n```\na\n\nb\n```\n\nthree";
    const parts = stream(text, 3, 4096);
    assert.equal(parts.map((p) => p.text).join(""), text);
    assert.deepEqual(parts.map((p) => p.text), ["one\n\n", "two\n\n", "```\na\n\nb\n```\n\n", "three"]);
  });

  it("cuts a long tail at line ends and reopens an open fence", () => {
    const code = "```python\n" + Array.from({ length: 40 }, (_, i) => `x${i} = ${i}`).join("\n") + "\n```\n";
    const parts = stream(code, 7, 64);
    assert.equal(parts.map((p) => p.text).join(""), code);
    assert.ok(parts.length > 3);
    for (const p of parts.slice(1, -1)) assert.equal(p.fence, "```python");
    assert.ok(partSource(parts[1].text, parts[1].fence).startsWith("```python\n"));
    assert.match(markdownSource(partSource(parts[1].text, parts[1].fence)), /<code class="language-python"/);
  });

  it("cuts one long line at a blank", () => {
    const text = Array.from({ length: 300 }, (_, i) => `w${i}`).join(" ");
    const parts = stream(text, 11, 100);
    assert.equal(parts.map((p) => p.text).join(""), text);
    for (const p of parts.slice(0, -1)) assert.ok(p.text.endsWith(" "), JSON.stringify(p.text.slice(-5)));
  });
});

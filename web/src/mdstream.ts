// Where a streaming answer can be cut into parts that render as Markdown on their own: at blank
// lines outside code fences, so a finished part never changes again and only the open tail is
// rendered anew on each frame. A tail that grows past a limit without such a line is cut at its
// last line end (or, on one long line, its last blank), and a fence open at the cut is opened
// again for the text after it. Pure: no DOM here.

export interface StreamCut {
  // End of the text that is settled (an index into the whole text).
  end: number;
  // The fence line still open at `end` ("" when outside any fence).
  fence: string;
}

const FENCE = /^\s{0,3}(`{3,}|~{3,})/;

// Scans text from `from` (where `fence` is the open fence, or "") and returns the last safe cut.
export function nextCut(text: string, from: number, fence: string, tailLimit: number): StreamCut {
  let open = fence;
  let best: StreamCut = { end: from, fence };
  let lastLine: StreamCut = { end: from, fence };
  let pos = from;
  while (pos < text.length) {
    const nl = text.indexOf("\n", pos);
    if (nl < 0) break;
    const line = text.slice(pos, nl);
    const m = FENCE.exec(line);
    if (m) {
      if (!open) open = line.trim();
      else if (m[1][0] === open.trim()[0] && m[1].length >= (/^(`+|~+)/.exec(open.trim())?.[1].length ?? 3)) open = "";
    }
    pos = nl + 1;
    lastLine = { end: pos, fence: open };
    if (!open && line.trim() === "" && pos - from > 0) best = { end: pos, fence: "" };
  }
  if (text.length - best.end <= tailLimit) return best;
  // The open tail is too long to render on every frame: cut at a line end, else at a blank.
  if (lastLine.end > best.end) return lastLine;
  if (open) return best;
  const sp = text.lastIndexOf(" ", text.length - 1);
  return sp > best.end ? { end: sp + 1, fence: "" } : best;
}

// The Markdown source of a part that starts at a cut: a fence open there is opened again.
export function partSource(text: string, fence: string): string {
  return fence ? fence + "\n" + text : text;
}

// The open files' disk checks: at most a round's worth of requests, every file in turn.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { unit } from "./units.mjs";

const { pickChecks, STAT_PER_ROUND } = await unit("viruri_rounds");

describe("viruri disk-check rounds", () => {
  const keys = ["a", "b", "c", "d", "e", "f", "g"];
  it("takes the next files after the last checked, wrapping, never more than a round", () => {
    const cases = [
      [keys, "", ["a", "b", "c"]],
      [keys, "c", ["d", "e", "f"]],
      [keys, "f", ["g", "a", "b"]],
      [keys, "gone", ["a", "b", "c"]],
      [["a", "b"], "a", ["a", "b"]],
      [[], "", []],
    ];
    for (const [all, last, want] of cases) assert.deepEqual(pickChecks(all, last, 3), want, `${all} after ${last}`);
  });
  it("checks every open file within as many rounds as it takes", () => {
    for (let n = 1; n <= 20; n++) {
      const all = Array.from({ length: n }, (_, i) => `k${i}`);
      const seen = new Set();
      let last = "";
      for (let round = 0; round < Math.ceil(n / STAT_PER_ROUND); round++) {
        const got = pickChecks(all, last);
        assert.ok(got.length <= STAT_PER_ROUND);
        got.forEach((k) => seen.add(k));
        last = got[got.length - 1];
      }
      assert.equal(seen.size, n, `${n} files`);
    }
  });
});

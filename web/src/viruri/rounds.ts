// The open files' checks against the disk, spread over rounds. Every request of the page counts
// against the web server's general limit (60 a minute by default, for the whole page), so a check
// of each of many open files every few seconds would use it up and the user's own saves and
// searches would be refused. A round checks at most STAT_PER_ROUND files, taking them in turn.
export const STAT_PER_ROUND = 3;

// The keys of the files to check this round: the next ones after `last` (the last key checked),
// wrapping around; all of them when they fit in one round.
export function pickChecks(keys: readonly string[], last: string, max = STAT_PER_ROUND): string[] {
  if (keys.length <= max) return [...keys];
  const at = keys.indexOf(last);
  const out: string[] = [];
  for (let i = 1; i <= max; i++) out.push(keys[(at + i) % keys.length]);
  return out;
}

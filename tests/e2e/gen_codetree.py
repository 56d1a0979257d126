#!/usr/bin/env python3
"""Deterministic source trees for the code-graph benchmarks: files of 2-60 KB in six languages,
a hundred files a folder, every function defined once except a small pool of shared helpers.

    gen_codetree.py OUT --mb 250 [--seed 7]        a code tree of about that many megabytes
    gen_codetree.py OUT --small 30000              that many small files (the stat check tree)
"""
import argparse
import os
import random

EXT = [".py", ".go", ".java", ".kt", ".js", ".ts"]
HELPERS = ["shared_helper_%d" % i for i in range(200)]


def function(lang, name, calls, rnd):
    # A few calls among ordinary statements, as in hand-written code (about 1 KB a function).
    body = [("%s(%d)" % c) for c in calls]
    body += ["x = x + %d * y%d" % (rnd.randrange(100), rnd.randrange(50)) for _ in range(rnd.randrange(10, 30))]
    rnd.shuffle(body)
    pad = " ".join("v%d" % rnd.randrange(1000) for _ in range(rnd.randrange(4, 12)))
    if lang == ".py":
        lines = ["def %s(x, y):" % name, "    # %s" % pad] + ["    %s" % b for b in body] + ["    return x", ""]
    elif lang == ".go":
        lines = ["func %s(x int) int {" % name, "\t// %s" % pad] + ["\t%s" % b for b in body] + ["\treturn x", "}", ""]
    elif lang == ".java":
        lines = ["    public static int %s(int x) {" % name, "        // %s" % pad] + \
                ["        %s;" % b for b in body] + ["        return x;", "    }", ""]
    elif lang == ".kt":
        lines = ["fun %s(x: Int): Int {" % name, "    // %s" % pad] + ["    %s" % b for b in body] + ["    return x", "}", ""]
    else:
        lines = ["export function %s(x) {" % name, "  // %s" % pad] + ["  %s;" % b for b in body] + ["  return x;", "}", ""]
    return "\n".join(lines) + "\n"


def source_file(lang, stem, size, rnd, defined):
    head = {".java": "public class %s {\n" % stem.capitalize(), ".go": "package p\n\n", ".kt": "package p\n\n"}.get(lang, "")
    parts, n, total = [head], 0, len(head)
    while total < size:
        name = "%s_fn%d" % (stem, n)
        calls = [(rnd.choice(defined) if defined and rnd.random() < 0.7 else rnd.choice(HELPERS), rnd.randrange(9))
                 for _ in range(rnd.randrange(1, 5))]
        text = function(lang, name, calls, rnd)
        parts.append(text)
        total += len(text)
        defined.append(name)
        if len(defined) > 5000:
            del defined[:2500]
        n += 1
    if lang == ".java":
        parts.append("}\n")
    return "".join(parts)


def code_tree(out, mb, seed):
    rnd = random.Random(seed)
    budget, i, defined = mb * 1000 * 1000, 0, []
    helper_file = os.path.join(out, "shared", "helpers.py")
    os.makedirs(os.path.dirname(helper_file), exist_ok=True)
    with open(helper_file, "w") as f:
        f.write("".join("def %s(x):\n    return x\n\n" % h for h in HELPERS))
    while budget > 0:
        lang = EXT[i % len(EXT)]
        folder = os.path.join(out, "pkg%03d" % (i // 100))
        os.makedirs(folder, exist_ok=True)
        size = rnd.randrange(2000, 60000)
        text = source_file(lang, "m%05d" % i, size, rnd, defined)
        with open(os.path.join(folder, "m%05d%s" % (i, lang)), "w") as f:
            f.write(text)
        budget -= len(text)
        i += 1
    return i


def small_tree(out, count):
    for i in range(count):
        folder = os.path.join(out, "d%03d" % (i // 100))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "f%05d.py" % i), "w") as f:
            f.write("def small_%d(x):\n    return x + %d\n" % (i, i))
    return count


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--mb", type=int, default=250)
    ap.add_argument("--small", type=int, default=0)
    ap.add_argument("--seed", type=int, default=7)
    a = ap.parse_args()
    n = small_tree(a.out, a.small) if a.small else code_tree(a.out, a.mb, a.seed)
    print(n)

#!/usr/bin/env python3
"""Code-graph benchmarks, run by hand: each figure beside a floor measured in the same run, every
process pinned to CPUs 0 and 1. Prints one JSON line per figure (bench_support.emit):
{"name", "value", "unit", "floor_name", "floor", "ratio", "target", "load"} (ratio = value / floor).

    bench_codegraph.py --bin build/tovrani --build build --work /tmp/cg [--only a,b]

Figures: extract_generated, extract_python_stdlib, cold_index_generated, cold_index_python_stdlib,
cold_index_usr_include, stat_check_30000, freshness_one_edit_30000, freshness_one_touch_30000,
unchanged_sharded_30000, unchanged_sharded_100000, search_generated, context_generated,
explore_generated, cold_index_usr_include_sharded, search_usr_include_sharded. Needs ctags
(universal-ctags), rg and sha1sum.

cold_index_python_stdlib is CPU seconds (user and system, the whole command) of a first index of a
copy of the system's Python library beside ctags -R over the same copy (goal: ratio <= 2). The
freshness figures are one pass after one edit, or after one touch (a new time stamp alone), of a
30,000-file tree beside find -printf of the same tree (goal: ratio <= 1.5). The unchanged_sharded
figures are a confirmed pass with nothing changed over a tree of that many files in folders of a
hundred, indexed as one shard per folder, beside find -printf of the same tree (goal: ratio <= 1.5).

The extraction floor is ctags over the same files without Kotlin: ctags' Kotlin parser alone takes
a hundred times the CPU of every other language, so a corpus with Kotlin measures that parser.
"""
import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_support import emit  # noqa: E402
PIN = ["taskset", "-c", "0,1"]
LANGS = "Python,Go,Java,JavaScript,TypeScript"
SOURCE_EXT = (".py", ".go", ".java", ".js", ".jsx", ".ts", ".tsx")


def wall(cmd, **kw):
    start = time.perf_counter()
    subprocess.run(PIN + cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
    return time.perf_counter() - start


def cpu(cmd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(PIN + cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def source_bytes(root):
    total = 0
    for d, dirs, files in os.walk(root):
        dirs[:] = [x for x in dirs if not x.startswith(".")]
        for f in files:
            if f.lower().endswith(SOURCE_EXT):
                p = os.path.join(d, f)
                if not os.path.islink(p):
                    total += os.path.getsize(p)
    return total


def without_kotlin(work, name, tree):
    """A hard-link copy of tree without its Kotlin files: the work both extractors are timed on."""
    out = os.path.join(work, name)
    if not os.path.isdir(out):
        subprocess.run(["cp", "-al", tree, out], check=True)
        subprocess.run(["find", out, "-name", "*.kt", "-delete"], check=True)
    return out


def generate(work, name, *args):
    out = os.path.join(work, name)
    if not os.path.isdir(out):
        subprocess.run([sys.executable, os.path.join(HERE, "gen_codetree.py"), out] + list(args), check=True,
                       stdout=subprocess.DEVNULL)
    return out


def extract_rate(a, corpus):
    exe = os.path.join(a.build, "src", "brelm", "tools", "lumaweb", "tovrani_brelm_tools_lumaweb_bench")
    out = subprocess.run(PIN + [exe, "--benchmark_format=json"], check=True, capture_output=True, text=True,
                         env=dict(os.environ, TOVRANI_BENCH_CORPUS=corpus)).stdout
    bench = json.loads(out)["benchmarks"][0]
    mb_s = bench["bytes_per_second"] / 1e6
    ctags_s = cpu(["ctags", "-R", "--languages=" + LANGS, "-f", os.devnull, corpus])
    return mb_s, source_bytes(corpus) / 1e6 / ctags_s


def fresh(path):
    shutil.rmtree(os.path.join(path, ".lumaweb"), ignore_errors=True)


def lw(a, *args, root):
    env = dict(os.environ, TOVRANI_MODEL_URL="http://127.0.0.1:9", TOVRANI_EMBED_PREPROVISION="0")
    return wall([a.bin, "lw"] + list(args) + ["--root", root], env=env)


def sha1_two(root):
    return wall(["sh", "-c", "find \"$0\" -type f -not -path '*/.lumaweb/*' -print0 | xargs -0 -P2 -n 200 sha1sum",
                 root])


def python_stdlib(a):
    """A hard-link copy of the system's Python library (the index writes its database into the root)."""
    src = "/usr/lib/python3.%d" % sys.version_info[1]
    if not os.path.isdir(src):
        src = max(d for d in (os.path.join("/usr/lib", n) for n in os.listdir("/usr/lib")) if
                  os.path.basename(d).startswith("python3.") and os.path.isdir(d))
    out = os.path.join(a.work, "python_stdlib")
    if not os.path.isdir(out):
        if subprocess.run(["cp", "-al", src, out], stderr=subprocess.DEVNULL).returncode != 0:
            shutil.rmtree(out, ignore_errors=True)
            subprocess.run(["cp", "-a", src, out], check=True)
    return out


def usr_include(a):
    inc = os.path.join(a.work, "usr_include")
    if not os.path.isdir(inc):
        if subprocess.run(["cp", "-al", "/usr/include", inc], stderr=subprocess.DEVNULL).returncode != 0:
            shutil.rmtree(inc, ignore_errors=True)
            subprocess.run(["cp", "-a", "/usr/include", inc], check=True)
    return inc


def p50(fn, n):
    return statistics.median(fn() for _ in range(n))


def paired(tree, fn, n=7):
    """Each sample beside a listing of the tree just before it, so that both see the same load:
    the medians of both, in milliseconds."""
    vals, floors = [], []
    for _ in range(n):
        floors.append(wall(["find", tree, "-printf", "%s %T@\n"]) * 1000)
        vals.append(fn() * 1000)
    return statistics.median(vals), statistics.median(floors)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--only", default="")
    a = ap.parse_args()
    a.bin = os.path.abspath(a.bin)
    a.build = os.path.abspath(a.build)
    os.makedirs(a.work, exist_ok=True)
    only = set(x for x in a.only.split(",") if x)
    want = lambda name: not only or name in only

    gen = None
    if any(want(n) for n in ("extract_generated", "cold_index_generated", "search_generated", "context_generated",
                             "explore_generated")):
        gen = generate(a.work, "generated", "--mb", "250")
    if want("extract_generated"):
        small = generate(a.work, "generated_extract", "--mb", "40", "--seed", "11")
        small = without_kotlin(a.work, "generated_extract_no_kotlin", small)
        v, floor = extract_rate(a, small)
        emit("extract_generated", v, "MB/cpu-s", "ctags -R, same files, no Kotlin", floor, ">= 20 MB/s per core")
    if want("extract_python_stdlib"):
        v, floor = extract_rate(a, "/usr/lib/python3.11")
        emit("extract_python_stdlib", v, "MB/cpu-s", "ctags -R", floor, ">= 20 MB/s per core")
    if want("cold_index_generated"):
        fresh(gen)
        v = lw(a, "index", root=gen)
        emit("cold_index_generated", v, "s", "sha1 of every file, 2 processes", sha1_two(gen), "<= 15 s")
        emit("cold_index_generated", v, "s", "ctags -R, no Kotlin (less work)",
             wall(["ctags", "-R", "--languages=" + LANGS, "-f", os.devnull, gen]), "<= 15 s")
    if want("cold_index_python_stdlib"):
        lib = python_stdlib(a)
        env = dict(os.environ, TOVRANI_MODEL_URL="http://127.0.0.1:9", TOVRANI_EMBED_PREPROVISION="0")
        times = []
        for _ in range(3):
            fresh(lib)
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            subprocess.run(PIN + [a.bin, "lw", "index", "--root", lib], check=True, env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            times.append((after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime))
        floor = statistics.median(cpu(["ctags", "-R", "-f", os.devnull, lib]) for _ in range(3))
        emit("cold_index_python_stdlib", statistics.median(times), "cpu-s", "ctags -R, same tree", floor,
             "ratio <= 2")
    if want("cold_index_usr_include"):
        inc = usr_include(a)
        fresh(inc)
        v = lw(a, "index", root=inc)
        emit("cold_index_usr_include", v, "s", "sha1 of every file, 2 processes", sha1_two(inc), "<= 15 s")
    if want("cold_index_usr_include_sharded"):
        # Confirmed, the copy (past 25,000 entries) is indexed as one shard per top-level folder.
        inc = usr_include(a)
        fresh(inc)
        v = lw(a, "index", "--confirm", root=inc)
        emit("cold_index_usr_include_sharded", v, "s", "sha1 of every file, 2 processes", sha1_two(inc), "<= 20 s")
    if want("search_usr_include_sharded"):
        inc = usr_include(a)
        if not os.path.exists(os.path.join(inc, ".lumaweb", "atlas.db")):
            fresh(inc)
            lw(a, "index", "--confirm", root=inc)
        words = ["pthread_create", "memcpy", "getaddrinfo", "sqlite3_open", "ioctl"]
        v = statistics.median(lw(a, "search", w, root=inc) for w in words for _ in range(3)) * 1000
        floor = statistics.median(wall(["rg", "-n", "-w", w, inc]) for w in words for _ in range(3)) * 1000
        emit("search_usr_include_sharded_p50", v, "ms", "rg -n -w", floor, "<= 2x rg")
    fresh_names = ("stat_check_30000", "freshness_one_edit_30000", "freshness_one_touch_30000")
    if any(want(n) for n in fresh_names):
        tree = generate(a.work, "small30000", "--small", "30000")
        fresh(tree)
        lw(a, "index", root=tree)
        # A file in the middle of the walk: the stat check reads half the tree before it differs.
        one = os.path.join(tree, "d150", "f15000.py")
        if want("stat_check_30000"):
            v, floor = paired(tree, lambda: lw(a, "index", root=tree))
            emit("stat_check_30000", v, "ms", "find -printf '%s %T@'", floor, "<= 150 ms")
        if want("freshness_one_edit_30000"):
            def edit():
                with open(one, "a") as f:
                    f.write("# edited\n")
                return lw(a, "index", root=tree)
            v, floor = paired(tree, edit)
            emit("freshness_one_edit_30000", v, "ms", "find -printf '%s %T@'", floor, "ratio <= 1.5")
        if want("freshness_one_touch_30000"):
            def touch():
                st = os.stat(one)
                os.utime(one, ns=(st.st_atime_ns, st.st_mtime_ns + 1000000000))
                return lw(a, "index", root=tree)
            v, floor = paired(tree, touch)
            emit("freshness_one_touch_30000", v, "ms", "find -printf '%s %T@'", floor, "ratio <= 1.5")
    for count in (30000, 100000):
        name = "unchanged_sharded_%d" % count
        if not want(name):
            continue
        tree = generate(a.work, "sharded%d" % count, "--small", str(count))
        if not os.path.exists(os.path.join(tree, ".lumaweb", "atlas.db")):
            fresh(tree)
            lw(a, "index", "--confirm", root=tree)
        v, floor = paired(tree, lambda: lw(a, "index", "--confirm", root=tree))
        emit(name, v, "ms", "find -printf '%s %T@'", floor, "<= 1.5")
    if want("search_generated"):
        if not os.path.exists(os.path.join(gen, ".lumaweb", "lumaweb.db")):
            lw(a, "index", root=gen)
        words = ["m00007_fn3", "m01234_fn0", "shared_helper_42", "m04000_fn12", "m00500_fn1"]
        v = statistics.median(lw(a, "search", w, root=gen) for w in words for _ in range(3)) * 1000
        floor = statistics.median(wall(["rg", "-n", "-w", w, gen]) for w in words for _ in range(3)) * 1000
        emit("search_generated", v, "ms", "rg -n -w", floor, "<= 2x rg")
    for tool in ("context", "explore"):
        name = tool + "_generated"
        if not want(name):
            continue
        if not os.path.exists(os.path.join(gen, ".lumaweb", "lumaweb.db")):
            lw(a, "index", root=gen)
        words = ["m00007_fn3", "m01234_fn0", "shared_helper_42", "m04000_fn12", "m00500_fn1"]
        times = sorted(lw(a, tool, w, root=gen) * 1000 for w in words for _ in range(20))
        floor = statistics.median(wall(["rg", "-n", "-w", w, gen]) for w in words for _ in range(3)) * 1000
        emit(name + "_p50", statistics.median(times), "ms", "rg -n -w", floor, "<= 250 ms")
        emit(name + "_p99", times[min(len(times) - 1, int(len(times) * 0.99))], "ms", "rg -n -w", floor,
             "reported")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Benchmarks of the workspace browser (run by hand, not by ctest):
  python3 tests/e2e/bench_workspace.py build/tovrani [--quick]
Everything runs under `taskset -c 0,1`; one JSON line per figure (bench_support.emit).
1. viruri_search_{rare,common}_{rg,walk}: /api/viruri/search p50 over a hard-link copy of
   /usr/include, for a rare literal (a full scan) and a common one, with rg on PATH and without it
   (the built-in walk), each beside rg with the same arguments in the same run, stopped where the
   route stops: at 200 hits (`rg … | head -200`); but the walk's rare literal beside `rg --files`
   of the same tree (goal <= 1.2), with that rg search as rg_search_ms. Its breakdown:
   viruri_search_rare_walk_shape, the walk over a tree of the same folders and names with every
   file empty (what the walk costs before any byte is read), beside `rg --files` of that tree;
2. viruri_download_1gib and viruri_download_rss_growth: a 1 GiB folder download in MB/s of files
   beside `zip -1 -r` of the same folder, and how far the resident memory of serve grows meanwhile.
--quick runs the search only."""
import http.client
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_support import emit  # noqa: E402
from e2e_support import listening_port  # noqa: E402

CODE = "bench-code"
CPUS = [shutil.which("taskset"), "-c", "0,1"]
RUNS = 15
SKIPPED = [".git", "node_modules", ".lumaweb", ".codegraph", "__pycache__", ".venv", "dist"]


def serve(exe, top, project, path_env):
    data = os.path.join(top, "data-%d" % random.randrange(1 << 30))
    os.makedirs(data)
    with open(os.path.join(data, "tovrani.json"), "w") as f:
        json.dump({"api_token": CODE, "setup_completed_at": 1, "project_dir": project}, f)
    env = {k: v for k, v in os.environ.items() if not k.startswith("TOVRANI_")}
    env.update(HOME=top, TOVRANI_DATA_DIR=data, TOVRANI_PORT="0", TOVRANI_NO_ENGINE="1", PATH=path_env,
               TOVRANI_MODEL_URL="http://127.0.0.1:9", TOVRANI_EMBED_PREPROVISION="0")
    p = subprocess.Popen(CPUS + [exe, "serve"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    return p, listening_port(p.pid)


def get(port, path, params, sink=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    c.request("GET", path + "?" + urllib.parse.urlencode(params), headers={"Authorization": "Bearer " + CODE})
    r = c.getresponse()
    n = 0
    while True:
        chunk = r.read(1 << 16)
        if not chunk:
            break
        n += len(chunk)
        if sink:
            sink(len(chunk))
    c.close()
    return r.status, n


def p50(fn):
    times = []
    for _ in range(RUNS):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times) * 1000


def paired_p50(fn, floor_fn):
    """p50 of fn and of floor_fn, run by turns so both see the same load."""
    a, b = [], []
    for _ in range(RUNS):
        for fn_, out in ((fn, a), (floor_fn, b)):
            t = time.perf_counter()
            fn_()
            out.append(time.perf_counter() - t)
    return statistics.median(a) * 1000, statistics.median(b) * 1000


def rg_files(d):
    return CPUS + ["rg", "--files", d]


def shape_of(tree, shape):
    """The folders and regular files of tree under shape, every file empty."""
    for d, dirs, files in os.walk(tree):
        out = os.path.join(shape, os.path.relpath(d, tree))
        os.makedirs(out, exist_ok=True)
        for name in files:
            if not os.path.islink(os.path.join(d, name)):
                open(os.path.join(out, name), "wb").close()


def rg_first_hits(q, d):
    """rg with the route's arguments, read up to the route's 200 hits and no further."""
    args = ["rg", "-n", "--no-heading", "-F", "-i", "--max-count", "8", "--max-filesize", "2097152"]
    for name in SKIPPED:
        args += ["-g", "!" + name]
    return CPUS + ["sh", "-c", '"$@" | head -200 >/dev/null', "sh"] + args + ["--", q, d]


def bench_search(exe, top, proj):
    tree, shape = os.path.join(proj, "include"), os.path.join(proj, "shape")
    rg_path = os.path.dirname(shutil.which("rg"))
    empty_bin = os.path.join(top, "empty-bin")
    os.makedirs(empty_bin, exist_ok=True)
    rare = "zq_never_in_any_header_qz"

    def search(q, path="include"):
        status, _ = get(port, "/api/viruri/search", {"q": q, "path": path})
        assert status == 200, status

    def run(args):
        subprocess.run(args, stdout=subprocess.DEVNULL)

    for label, path_env in (("rg", rg_path + ":/usr/bin:/bin"), ("walk", empty_bin)):
        p, port = serve(exe, top, proj, path_env)
        try:
            for kind, q in (("rare", rare), ("common", "include")):
                search(q)
                if label == "walk" and kind == "rare":
                    route, files = paired_p50(lambda: search(q), lambda: run(rg_files(tree)))
                    rg = p50(lambda: run(rg_first_hits(q, tree)))
                    emit("viruri_search_rare_walk", route, "ms", "rg --files of the same tree, p50", files, "<= 1.2",
                         rg_search_ms=round(rg, 3))
                    search(q, "shape")
                    route, files = paired_p50(lambda: search(q, "shape"), lambda: run(rg_files(shape)))
                    emit("viruri_search_rare_walk_shape", route, "ms", "rg --files of the same empty-file tree, p50",
                         files, None)
                    continue
                route = p50(lambda: search(q))
                rg = p50(lambda: run(rg_first_hits(q, tree)))
                emit("viruri_search_%s_%s" % (kind, label), route, "ms", "rg -F -i … | head -200, p50", rg,
                     "<= 2x rg" if label == "walk" else None)
        finally:
            p.send_signal(signal.SIGINT)
            p.wait(30)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def bench_download(exe, top):
    folder = os.path.join(top, "proj", "gig")
    os.makedirs(folder)
    words = [("".join(random.choice("abcdefghijklmnop") for _ in range(random.randint(2, 9)))).encode()
             for _ in range(5000)]
    block = b" ".join(random.choice(words) for _ in range(1500000))[: 8 << 20]
    for i in range(128):
        with open(os.path.join(folder, "f%03d.txt" % i), "wb") as f:
            f.write(b"%d" % i + block[: (8 << 20) - 8])
    total = sum(os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder))
    p, port = serve(exe, top, os.path.join(top, "proj"), "/usr/bin:/bin")
    try:
        base = rss_kib(p.pid)
        peak = [base]
        done = threading.Event()

        def watch():
            while not done.is_set():
                peak[0] = max(peak[0], rss_kib(p.pid))
                time.sleep(0.05)

        t = threading.Thread(target=watch)
        t.start()
        start = time.perf_counter()
        status, n = get(port, "/api/viruri/download", {"path": "gig"})
        secs = time.perf_counter() - start
        done.set()
        t.join()
        assert status == 200, status
        # The floor: zip at the same deflate level over the same folder, to nowhere.
        start = time.perf_counter()
        subprocess.run(CPUS + ["zip", "-1", "-r", "-q", "-", "gig"], cwd=os.path.dirname(folder), check=True,
                       stdout=subprocess.DEVNULL)
        floor = time.perf_counter() - start
        emit("viruri_download_1gib", total / secs / 1e6, "MB/s", "zip -1 -r of the same folder", total / floor / 1e6,
             None, archive_mib=round(n / 2 ** 20, 1))
        emit("viruri_download_rss_growth", (peak[0] - base) / 1024, "MiB", "RSS of serve before the download",
             base / 1024, None)
    finally:
        p.send_signal(signal.SIGINT)
        p.wait(30)


def main():
    args = [x for x in sys.argv[1:] if x != "--quick"]
    quick = "--quick" in sys.argv[1:]
    exe = os.path.abspath(args[0] if args else "build/tovrani")
    top = tempfile.mkdtemp(prefix="tovrani-bench-ws-")
    try:
        proj = os.path.join(top, "proj")
        os.makedirs(proj)
        tree = os.path.join(proj, "include")
        subprocess.run(["cp", "-al", "/usr/include", tree], check=True)
        shape_of(tree, os.path.join(proj, "shape"))
        bench_search(exe, top, proj)
        if not quick:
            bench_download(exe, top)
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()

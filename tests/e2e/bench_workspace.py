#!/usr/bin/env python3
"""Benchmarks of the workspace browser (run by hand, not by ctest):
  python3 tests/e2e/bench_workspace.py build/tovrani [--quick]
Everything runs under `taskset -c 0,1`; one JSON line per figure (bench_support.emit).
1. viruri_search_{rare,common}_{rg,walk}: /api/viruri/search p50 over a hard-link copy of
   /usr/include, for a rare literal (a full scan) and a common one, with rg on PATH and without it
   (the built-in walk), each beside rg with the same arguments in the same run, stopped where the
   route stops: at 200 hits (`rg … | head -200`);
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


def rg_first_hits(q, d):
    """rg with the route's arguments, read up to the route's 200 hits and no further."""
    args = ["rg", "-n", "--no-heading", "-F", "-i", "--max-count", "8", "--max-filesize", "2097152"]
    for name in SKIPPED:
        args += ["-g", "!" + name]
    return CPUS + ["sh", "-c", '"$@" | head -200 >/dev/null', "sh"] + args + ["--", q, d]


def bench_search(exe, top, tree):
    rg_path = os.path.dirname(shutil.which("rg"))
    empty_bin = os.path.join(top, "empty-bin")
    os.makedirs(empty_bin, exist_ok=True)
    for label, path_env in (("rg", rg_path + ":/usr/bin:/bin"), ("walk", empty_bin)):
        p, port = serve(exe, top, tree, path_env)
        try:
            for kind, q in (("rare", "zq_never_in_any_header_qz"), ("common", "include")):
                status, _ = get(port, "/api/viruri/search", {"q": q})
                assert status == 200, status
                route = p50(lambda: get(port, "/api/viruri/search", {"q": q}))
                rg = p50(lambda: subprocess.run(rg_first_hits(q, tree), stdout=subprocess.DEVNULL))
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
        tree = os.path.join(top, "include")
        subprocess.run(["cp", "-al", "/usr/include", tree], check=True)
        bench_search(exe, top, tree)
        if not quick:
            bench_download(exe, top)
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()

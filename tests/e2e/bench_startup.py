#!/usr/bin/env python3
"""Start-up of the program, run by hand: `tovrani version` beside `git --version`, each run many
times alternately on CPU 0, the median wall time of each (bench_support.emit). With a second
program (the landed build, say) it is run in the same rounds and reported as version_start_other,
so that two builds are compared under the same load.

    bench_startup.py [build/tovrani] [runs] [other/tovrani]
"""
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_support import emit  # noqa: E402


def once(cmd, env):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, env=env)
    return (time.perf_counter() - start) * 1000


def main():
    exe = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/tovrani")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    other = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
    env = {k: v for k, v in os.environ.items() if not k.startswith("TOVRANI_")}
    # Children inherit the CPU; an unmeasured round warms the page cache.
    os.sched_setaffinity(0, {0})
    for _ in range(5):
        once([exe, "version"], env)
        once(["git", "--version"], env)
    ours, floor, theirs = [], [], []
    for _ in range(runs):
        ours.append(once([exe, "version"], env))
        floor.append(once(["git", "--version"], env))
        if other:
            theirs.append(once([other, "version"], env))
    emit("version_start", statistics.median(ours), "ms", "git --version, p50", statistics.median(floor), "ratio <= 1.5")
    if other:
        emit("version_start_other", statistics.median(theirs), "ms", "git --version, p50", statistics.median(floor),
             "ratio <= 1.5")


if __name__ == "__main__":
    main()

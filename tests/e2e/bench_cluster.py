#!/usr/bin/env python3
"""Round trips of the node routes on a real `tovrani serve` (outside ctest):
  bench_cluster.py build/tovrani [rounds]
prints p50 and p99 in milliseconds of a signed /api/node/models call, of the same call refused at
its signature (the gate's work without the reseal) and of the switched-off node's 404 (no gate
work beyond reading the settings)."""
import os
import sys
import time

import cluster_test as ct


def percentiles(samples):
    s = sorted(samples)
    return s[len(s) // 2], s[min(len(s) - 1, len(s) * 99 // 100)]


def timed(fn, rounds):
    out = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        st, _ = fn()
        out.append((time.perf_counter() - t0) * 1000)
        assert st in (200, 403, 404), st
    return out


def main():
    ct.EXE = os.path.abspath(sys.argv[1])
    ct.FAKE_TAILSCALED = os.path.join(os.path.dirname(ct.EXE), "tests", "fakes", "fake_tailscaled")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    fake = ct.FakeModelServer()
    fake.post("/_script", {"models": [{"name": "tiny:latest", "capabilities": ["completion"]}]})
    b = ct.Node("bench", ct.CODE_B, fake.url, engine=False, devices=ct.B_DEVICES)
    try:
        b.api_json("POST", "/api/node/config", {"enabled": True, "mode": "tailnet", "access_code": ct.CODE_B})
        token = b.api_json("POST", "/api/node/grants", {"tier": "observe", "access_code": ct.CODE_B})[1]["secret"]
        path = "/api/node/models"
        signed = lambda: ct.request(b.port, "GET", path, None, ct.sign(token, "GET", path, b""))

        def forged():
            h = ct.sign(token, "GET", path, b"")
            h["X-Tovrani-Proof"] = ct.sign(token, "GET", "/other", b"")["X-Tovrani-Proof"]
            return ct.request(b.port, "GET", path, None, h)
        timed(signed, 20)  # warm the catalogue and card caches
        rows = [("signed models", timed(signed, rounds)), ("refused at the signature", timed(forged, rounds))]
        b.api_json("POST", "/api/node/config", {"enabled": False})
        rows.append(("cluster off (404)", timed(lambda: ct.request(b.port, "GET", path), rounds)))
        for name, samples in rows:
            p50, p99 = percentiles(samples)
            print("%-26s p50 %.2f ms  p99 %.2f ms  (%d rounds)" % (name, p50, p99, len(samples)))
    finally:
        b.close()
        fake.close()


if __name__ == "__main__":
    main()

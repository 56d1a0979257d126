#!/usr/bin/env python3
"""Benchmark (not a ctest test): tools/call of time_now through the built `tovrani mcp` over
pipes, one call at a time; prints p50 and p99 of the round trip.

    python3 tests/e2e/bench_mcp_server.py build/tovrani [calls]
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    exe = os.path.abspath(sys.argv[1])
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    with tempfile.TemporaryDirectory(prefix="tovrani-mcp-bench-") as d:
        env = {k: v for k, v in os.environ.items() if not k.startswith("TOVRANI_")}
        env.update({"TOVRANI_DATA_DIR": d, "TOVRANI_MCP_ROOT": d, "HOME": d,
                    "TOVRANI_MODEL_URL": "http://127.0.0.1:%d" % free_port()})
        p = subprocess.Popen([exe, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, bufsize=0)
        out = p.stdout

        def rpc(i, method, params):
            p.stdin.write((json.dumps({"jsonrpc": "2.0", "id": i, "method": method, "params": params}) + "\n").encode())
            return out.readline()

        rpc(0, "initialize", {"protocolVersion": "2024-11-05"})
        rpc(1, "tools/list", {})  # builds the in-process service
        line = (b'{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"time_now","arguments":{}}}\n')
        for i in range(200):  # warm-up
            p.stdin.write(line % (10 + i))
            out.readline()
        samples = []
        for i in range(calls):
            msg = line % (1000 + i)
            t0 = time.perf_counter_ns()
            p.stdin.write(msg)
            reply = out.readline()
            samples.append(time.perf_counter_ns() - t0)
            if b'"isError"' in reply:
                raise SystemExit("time_now failed: " + reply.decode())
        p.stdin.close()
        p.wait()
    samples.sort()
    p50 = samples[len(samples) // 2] / 1000
    p99 = samples[int(len(samples) * 0.99)] / 1000
    print("tools/call time_now over pipes, %d calls: p50 %.0f µs, p99 %.0f µs (target p50 <= 200 µs)" % (calls, p50, p99))


if __name__ == "__main__":
    main()

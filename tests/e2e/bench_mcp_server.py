#!/usr/bin/env python3
"""Benchmark (not a ctest test): one tools/call at a time over pipes, round trip p50 and p99 in µs,
for the built `tovrani mcp` (time_now) beside, in the same run, a stdio server on the official
TypeScript SDK's low-level Server answering the same time_now (tests/fakes/npm/mcp_time_server.mjs).
Prints JSON lines (tests/e2e/bench_support.py): mcp_time_now_p50 (goal: at most 0.3 times the SDK server's)
and mcp_time_now_p99.

    python3 tests/e2e/bench_mcp_server.py build/tovrani [calls]

Replies are read through a buffered reader: one read() per byte would measure this script.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from e2e_support import HeldPort

HERE = os.path.dirname(os.path.abspath(__file__))
NPM = os.path.join(HERE, "..", "fakes", "npm")
SDK_TIME = os.path.join(NPM, "mcp_time_server.mjs")
sys.path.insert(0, HERE)
from bench_support import emit  # noqa: E402


# The model server's address: a port held closed (bound, never listened on) for the bench's life.
CLOSED = HeldPort()


def measure(argv, env, tool, calls):
    """p50 and p99 in µs of tools/call of `tool` with empty arguments."""
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    out = p.stdout  # a buffered reader: readline() takes whole chunks from the pipe

    def send(obj):
        p.stdin.write((json.dumps(obj) + "\n").encode())
        p.stdin.flush()

    def rpc(i, method, params):
        send({"jsonrpc": "2.0", "id": i, "method": method, "params": params})
        while True:
            msg = json.loads(out.readline())
            if msg.get("id") == i:
                return msg

    rpc(0, "initialize", {"protocolVersion": "2024-11-05", "capabilities": {},
                          "clientInfo": {"name": "bench", "version": "1"}})
    send({"jsonrpc": "2.0", "method": "notifications/initialized"})
    rpc(1, "tools/list", {})  # builds the in-process service
    line = (b'{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"' + tool.encode() +
            b'","arguments":{}}}\n')
    for i in range(200):  # warm-up
        p.stdin.write(line % (10 + i))
        p.stdin.flush()
        out.readline()
    samples = []
    for i in range(calls):
        msg = line % (1000 + i)
        t0 = time.perf_counter_ns()
        p.stdin.write(msg)
        p.stdin.flush()
        reply = out.readline()
        samples.append(time.perf_counter_ns() - t0)
        if b'"isError":true' in reply or b'"error"' in reply[:80]:
            raise SystemExit("%s failed: %s" % (tool, reply.decode()))
    p.stdin.close()
    p.wait()
    samples.sort()
    return samples[len(samples) // 2] / 1000, samples[int(len(samples) * 0.99)] / 1000


def main():
    exe = os.path.abspath(sys.argv[1])
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    node = shutil.which("node")
    if not node or not os.path.isdir(os.path.join(NPM, "node_modules")):
        raise SystemExit("needs node and tests/fakes/npm/node_modules (scripts/setup)")
    with tempfile.TemporaryDirectory(prefix="tovrani-mcp-bench-") as d:
        env = {k: v for k, v in os.environ.items() if not k.startswith("TOVRANI_")}
        env.update({"TOVRANI_DATA_DIR": d, "TOVRANI_MCP_ROOT": d, "HOME": d,
                    "TOVRANI_MODEL_URL": CLOSED.url})
        p50, p99 = measure([exe, "mcp"], env, "time_now", calls)
        f50, f99 = measure([node, SDK_TIME], env, "time_now", calls)
        emit("mcp_time_now_p50", p50, "us", "sdk_server_time_now_p50", f50, "ratio <= 0.3", calls=calls)
        emit("mcp_time_now_p99", p99, "us", "sdk_server_time_now_p99", f99, None, calls=calls)


if __name__ == "__main__":
    main()

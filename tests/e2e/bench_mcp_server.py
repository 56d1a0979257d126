#!/usr/bin/env python3
"""Benchmark (not a ctest test): one tools/call at a time over pipes, round trip p50 and p99,
for the built `tovrani mcp` (time_now) and, in the same run, for a stdio server built on the
official TypeScript SDK (tests/fakes/npm/mcp_peer.mjs, its "echo" tool), so the figure of the
server stands beside what the pipes and the client cost.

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
SDK_PEER = os.path.join(HERE, "..", "fakes", "npm", "mcp_peer.mjs")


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
    with tempfile.TemporaryDirectory(prefix="tovrani-mcp-bench-") as d:
        env = {k: v for k, v in os.environ.items() if not k.startswith("TOVRANI_")}
        env.update({"TOVRANI_DATA_DIR": d, "TOVRANI_MCP_ROOT": d, "HOME": d,
                    "TOVRANI_MODEL_URL": CLOSED.url})
        p50, p99 = measure([exe, "mcp"], env, "time_now", calls)
        print("tovrani mcp, tools/call time_now over pipes, %d calls: p50 %.0f µs, p99 %.0f µs (target p50 < 200 µs)"
              % (calls, p50, p99))
        node = shutil.which("node")
        if node and os.path.isdir(os.path.join(HERE, "..", "fakes", "npm", "node_modules")):
            p50, p99 = measure([node, SDK_PEER, "stdio"], env, "echo", calls)
            print("SDK stdio server, tools/call echo over pipes, %d calls: p50 %.0f µs, p99 %.0f µs" % (calls, p50, p99))
        else:
            print("SDK stdio server: skipped (node or tests/fakes/npm/node_modules missing)")


if __name__ == "__main__":
    main()

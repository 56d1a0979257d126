#!/usr/bin/env python3
"""A small MCP server over standard input and output for the tool-service tests.

Tools:
  echo       returns the arguments it received as JSON text (keys sorted)
  slow       sleeps for arguments.seconds, then answers "done"
Options change how it behaves:
  --tools a,b         announce these tool names instead
  --fail-handshake    answer initialize with an error
  --exit-after-list   exit with --exit-code once tools/list has been answered
  --exit-code N       the exit status for --exit-after-list (default 3)
  --ignore-eof        keep running after standard input closes
  --pid-file PATH     append this process's id to PATH at start
Words after the options (as in `<program> mcp`, how a coding-agent CLI starts a program's own MCP
server) are ignored. STUB_MCP_FAILING in the environment names tools (comma-separated) whose calls
come back as error results.
"""
import argparse
import json
import os
import sys
import threading
import time

p = argparse.ArgumentParser()
p.add_argument("--tools", default="echo,slow")
p.add_argument("--fail-handshake", action="store_true")
p.add_argument("--exit-after-list", action="store_true")
p.add_argument("--exit-code", type=int, default=3)
p.add_argument("--ignore-eof", action="store_true")
p.add_argument("--pid-file", default="")
p.add_argument("words", nargs="*")
opts = p.parse_args()
FAILING = {n for n in os.environ.get("STUB_MCP_FAILING", "").split(",") if n}

out_lock = threading.Lock()


def send(msg):
    line = json.dumps(msg, separators=(",", ":"))
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def reply(req, result):
    send({"jsonrpc": "2.0", "id": req["id"], "result": result})


def text(s):
    return {"content": [{"type": "text", "text": s}]}


def call_tool(req):
    params = req.get("params") or {}
    name = params.get("name")
    args = params.get("arguments") or {}
    if name in FAILING:
        send({"jsonrpc": "2.0", "id": req["id"], "result": dict(text(name + " failed"), isError=True)})
    elif name == "slow":
        time.sleep(float(args.get("seconds", 1)))
        reply(req, text("done"))
    else:
        reply(req, text(json.dumps(args, sort_keys=True, separators=(",", ":"))))


def main():
    print("stub server starting", file=sys.stderr, flush=True)
    if opts.pid_file:
        with open(opts.pid_file, "a") as f:
            f.write("%d\n" % os.getpid())
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        req = json.loads(line)
        method = req.get("method")
        if "id" not in req:
            continue  # notifications
        if method == "initialize":
            if opts.fail_handshake:
                send({"jsonrpc": "2.0", "id": req["id"],
                      "error": {"code": -32603, "message": "cannot start: missing configuration"}})
                continue
            reply(req, {"protocolVersion": req["params"]["protocolVersion"], "capabilities": {"tools": {}},
                        "serverInfo": {"name": "stub", "version": "1"}})
        elif method == "tools/list":
            tools = [{"name": n, "description": "stub tool " + n,
                      "inputSchema": {"type": "object"}} for n in opts.tools.split(",") if n]
            reply(req, {"tools": tools})
            if opts.exit_after_list:
                sys.stdout.flush()
                sys.exit(opts.exit_code)
        elif method == "tools/call":
            if (req.get("params") or {}).get("name") == "slow":
                threading.Thread(target=call_tool, args=(req,), daemon=True).start()
            else:
                call_tool(req)
        else:
            send({"jsonrpc": "2.0", "id": req["id"], "error": {"code": -32601, "message": "method not found"}})
    if opts.ignore_eof:
        while True:
            time.sleep(60)


if __name__ == "__main__":
    main()

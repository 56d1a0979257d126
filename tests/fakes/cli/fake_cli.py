"""Shared parts of the fake coding-agent CLIs (claude, codex) that tests put first on PATH.

The real programs cannot be installed or signed in here. Each fake reads the scenario file named
by FAKE_CLI_SCRIPT (JSON; a missing or empty name means the defaults) and appends one JSON line
per run to FAKE_CLI_LOG: the program, its argument vector, the names of its environment (never a
value), its working folder, CODEX_HOME and the files under it, and what it read on standard input.

A reply in a scenario is {"stdout": text, "stderr": text, "exit": n, "sleep": seconds}, or
{"replay": name} for the output a real CLI was recorded giving (recordings/<name>.json, each marked
with the CLI version it came from; a "stdout" beside it goes first); where a list of replies is given, the n-th run of that kind
takes the n-th item (the last one repeats).
"""
import json
import os
import select
import subprocess
import sys
import time


def scenario():
    path = os.environ.get("FAKE_CLI_SCRIPT", "")
    if not path:
        return {}
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def codex_home_files():
    home = os.environ.get("CODEX_HOME", "")
    if not home or not os.path.isdir(home):
        return []
    out = []
    for root, _dirs, files in os.walk(home):
        for name in files:
            out.append(os.path.relpath(os.path.join(root, name), home))
    return sorted(out)


def log(prog, argv, stdin_text=None, extra=None):
    path = os.environ.get("FAKE_CLI_LOG", "")
    if not path:
        return
    rec = {
        "prog": prog,
        "argv": argv,
        "env": sorted(os.environ.keys()),
        "cwd": os.getcwd(),
        "codex_home": os.environ.get("CODEX_HOME", ""),
        "codex_home_files": codex_home_files(),
        "stdin": stdin_text,
    }
    rec.update(extra or {})
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(rec) + "\n")


def log_rpc(rec):
    """One JSON-RPC message a fake read, appended to the log's ".rpc" companion."""
    path = os.environ.get("FAKE_CLI_LOG", "")
    if not path:
        return
    with open(path + ".rpc", "a", encoding="utf-8") as f:
        f.write(json.dumps(rec) + "\n")


def nth_run(kind):
    """How many runs of this kind came before, counted in a file beside the log."""
    path = os.environ.get("FAKE_CLI_LOG", "")
    if not path:
        return 0
    counter = path + "." + kind + ".count"
    n = 0
    if os.path.exists(counter):
        with open(counter, encoding="utf-8") as f:
            n = int(f.read().strip() or "0")
    with open(counter, "w", encoding="utf-8") as f:
        f.write(str(n + 1))
    return n


def pick(replies, kind):
    if isinstance(replies, list):
        if not replies:
            return {}
        return replies[min(nth_run(kind), len(replies) - 1)]
    return replies or {}


RECORDINGS = os.path.join(os.path.dirname(os.path.realpath(__file__)), "recordings")


def recording(name):
    with open(os.path.join(RECORDINGS, name + ".json"), encoding="utf-8") as f:
        return json.load(f)


def replayed(r, resume=""):
    """A reply as written, or the recorded output it names, with the recorded session id that
    did not exist replaced by the one asked for."""
    if "replay" not in r:
        return r
    rec = recording(r["replay"])
    out = {k: rec[k].replace("$resume", resume) for k in ("stdout", "stderr")} | {"exit": rec["exit"]}
    out["stdout"] = r.get("stdout", "") + out["stdout"]  # lines a test puts before the recorded ones
    return out


def reply(r, default_exit=0):
    if r.get("sleep"):
        time.sleep(float(r["sleep"]))
    sys.stdout.write(r.get("stdout", ""))
    sys.stderr.write(r.get("stderr", ""))
    sys.stdout.flush()
    sys.stderr.flush()
    sys.exit(int(r.get("exit", default_exit)))


def call_mcp(command, args, env, tool, arguments=None, limit=60):
    """Calls tool on the MCP server a CLI was configured with, as the CLI would: starts command
    with args and the server's env over this process's environment, hands shakes, lists its tools
    and sends tools/call. Returns (result text, is_error, listed tool names); a server that cannot
    start or answer gives its failure as an error result, which is what a real CLI reports."""
    full = dict(os.environ)
    full.update(env or {})
    try:
        p = subprocess.Popen([command] + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=full)
    except OSError as e:
        log_rpc({"mcp_call": tool, "result": str(e), "is_error": True, "listed": []})
        return "MCP server %s did not start: %s" % (command, e), True, []
    end = time.time() + limit
    buf = b""

    def ask(rid, method, params):
        nonlocal buf
        msg = {"jsonrpc": "2.0", "method": method, "params": params}
        if rid is not None:
            msg["id"] = rid
        p.stdin.write((json.dumps(msg) + "\n").encode())
        p.stdin.flush()
        while rid is not None:
            while b"\n" not in buf:
                left = end - time.time()
                if left <= 0 or not select.select([p.stdout], [], [], left)[0]:
                    raise TimeoutError("no answer to %s in %ds" % (method, limit))
                chunk = os.read(p.stdout.fileno(), 65536)
                if not chunk:
                    raise EOFError("the MCP server ended before answering " + method)
                buf += chunk
            line, buf = buf.split(b"\n", 1)
            try:
                got = json.loads(line)
            except ValueError:
                continue
            if got.get("id") == rid and "method" not in got:
                return got
        return None

    try:
        ask(1, "initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                              "clientInfo": {"name": "fake-cli", "version": "0"}})
        ask(None, "notifications/initialized", {})
        listed = [t.get("name") for t in (ask(2, "tools/list", {}).get("result") or {}).get("tools", [])]
        got = ask(3, "tools/call", {"name": tool, "arguments": arguments or {}})
    except (OSError, TimeoutError, EOFError) as e:
        log_rpc({"mcp_call": tool, "result": str(e), "is_error": True, "listed": []})
        return "MCP server %s failed: %s" % (command, e), True, []
    finally:
        try:
            p.stdin.close()
        except OSError:
            pass
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    if "error" in got:
        out = got["error"].get("message", json.dumps(got["error"])), True, listed
    else:
        result = got.get("result") or {}
        text = "".join(c.get("text", "") for c in result.get("content", []) if c.get("type") == "text")
        out = text, bool(result.get("isError")), listed
    log_rpc({"mcp_call": tool, "result": out[0], "is_error": out[1], "listed": listed})
    return out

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

#!/usr/bin/env python3
"""Conformance of the program with the real coding-agent CLIs it drives: Claude Code, Codex and
Gemini CLI at the versions pinned in real_clis/package-lock.json, installed from npm into the
build folder (once per lock, install scripts off) and run offline, logged out, in scratch homes.

It checks that the CLIs accept the program's flags, that their own `mcp list` sees what `tovrani
mcp register` wrote and that they start `tovrani mcp`, the Codex app-server conversation the
program relies on, and that the logged-out and stale-session outputs still have the forms recorded
in tests/fakes/cli/recordings (which the fakes replay): a new pin that changes a form fails here.

Usage: real_clis_test.py <tovrani> <cache folder>. When the CLIs cannot be installed (no registry)
it prints npm's error and exits 77, which ctest reports as skipped."""
import fcntl
import hashlib
import json
import os
import platform
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PINS = os.path.join(HERE, "real_clis")
RECORDINGS = os.path.realpath(os.path.join(HERE, "..", "fakes", "cli", "recordings"))
SKIP = 77
EXE = CACHE = BIN = None

sys.path.insert(0, HERE)
from e2e_support import ServeProcess, call_json, read_events, wait_for  # noqa: E402


def skip(why):
    print("SKIPPED: " + why, flush=True)
    sys.exit(SKIP)


def install(cache):
    """The pinned CLIs in cache/real-clis/<digest of the lock>, installed by `npm ci` once; the
    suites that share the copy install it one at a time."""
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(cache, "real-clis.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return install_locked(cache)


def install_locked(cache):
    with open(os.path.join(PINS, "package-lock.json"), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:16]
    dest = os.path.join(cache, "real-clis", digest)
    if os.path.exists(os.path.join(dest, ".installed")):
        return dest
    npm = shutil.which("npm")
    if not npm:
        skip("npm is not on PATH")
    work = dest + ".part-%d" % os.getpid()
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    for name in ("package.json", "package-lock.json"):
        shutil.copy2(os.path.join(PINS, name), work)
    env = dict(os.environ, npm_config_cache=os.path.join(cache, "npm-cache"), npm_config_update_notifier="false")
    started = time.time()
    try:
        r = subprocess.run([npm, "ci", "--ignore-scripts", "--no-audit", "--no-fund", "--loglevel=error"], cwd=work,
                           env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=1200)
    except subprocess.TimeoutExpired:
        shutil.rmtree(work, ignore_errors=True)
        skip("npm ci of the pinned CLIs did not finish in 20 minutes")
    if r.returncode != 0:
        shutil.rmtree(work, ignore_errors=True)
        skip("cannot install the pinned CLIs: npm ci exited %d:\n%s%s" % (r.returncode, r.stdout, r.stderr))
    open(os.path.join(work, ".installed"), "w").close()
    shutil.rmtree(dest, ignore_errors=True)
    os.rename(work, dest)
    print("installed the pinned CLIs in %.0f s" % (time.time() - started), flush=True)
    return dest


def bin_folder(dest):
    """A folder holding claude (the native program of this platform), codex and gemini."""
    out = os.path.join(dest, "bin")
    os.makedirs(out, exist_ok=True)
    arch = {"x86_64": "x64", "aarch64": "arm64", "arm64": "arm64"}.get(platform.machine(), platform.machine())
    mods = os.path.join(dest, "node_modules")
    natives = [os.path.join(mods, "@anthropic-ai", "claude-code-linux-%s%s" % (arch, s), "claude") for s in ("", "-musl")]
    links = {"claude": next((p for p in natives if os.path.exists(p)), natives[0]),
             "codex": os.path.join(mods, ".bin", "codex"),
             "gemini": os.path.join(mods, ".bin", "gemini")}
    for name, target in links.items():
        if not os.path.exists(target):
            raise AssertionError("the pinned %s has no program at %s" % (name, target))
        link = os.path.join(out, name)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(target, link)
    return out


def offline():
    """Runs the rest of this script in a network namespace of its own with only loopback up, when
    it can (root on Linux); otherwise every proxy variable points at a closed loopback port."""
    if os.environ.get("TOVRANI_REAL_CLIS_NETNS") == "1":
        return
    unshare, ip = shutil.which("unshare"), shutil.which("ip")
    if os.geteuid() == 0 and unshare and ip:
        probe = subprocess.run([unshare, "-n", ip, "link", "set", "lo", "up"], capture_output=True)
        if probe.returncode == 0:
            env = dict(os.environ, TOVRANI_REAL_CLIS_NETNS="1")
            cmd = [unshare, "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", sys.executable] + sys.argv
            os.execve(unshare, cmd, env)
    closed = "http://127.0.0.1:9"
    for k in ("HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"):
        os.environ[k] = closed
    os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"


def recording(name):
    with open(os.path.join(RECORDINGS, name + ".json"), encoding="utf-8") as f:
        return json.load(f)


def recorded_session(name):
    with open(os.path.join(RECORDINGS, name + ".jsonl"), encoding="utf-8") as f:
        lines = [json.loads(line) for line in f if line.strip()]
    return lines[0], [(r["dir"], r["msg"]) for r in lines[1:]]


def reap(p):
    if p.poll() is None:
        p.kill()
    p.wait()
    for f in (p.stdin, p.stdout, p.stderr):
        if f:
            try:
                f.close()
            except OSError:
                pass


def lines_of(text):
    out = []
    for line in text.splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            pass
    return out


def claude_form(text):
    """What the program reads of a stream-JSON run: each line's type and subtype, an assistant
    message's error and text, a result's failure marks and errors."""
    out = []
    for j in lines_of(text):
        if j.get("type") in ("system",) and j.get("subtype") != "init":
            continue  # progress lines come and go
        f = {"type": j.get("type"), "subtype": j.get("subtype")}
        if j.get("type") == "assistant":
            f["error"] = j.get("error")
            f["text"] = "".join(b.get("text", "") for b in j.get("message", {}).get("content", []) if b.get("type") == "text")
        if j.get("type") == "result":
            f.update({k: j.get(k) for k in ("is_error", "errors", "result")})
        out.append(f)
    return out


class Home:
    """A scratch home (outside the system's temporary folder, where Codex refuses to make its
    helpers), removed at the end."""

    def __init__(self, test):
        self.dir = tempfile.mkdtemp(prefix="home-", dir=os.path.join(CACHE, "scratch"))
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.home = os.path.join(self.dir, "home")
        self.work = os.path.join(self.dir, "work")
        os.makedirs(os.path.join(self.home, ".codex"))
        os.makedirs(self.work)

    def env(self, path=None, **extra):
        keep = ("LANG", "LC_ALL", "TERM", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "NO_PROXY", "https_proxy",
                "http_proxy", "all_proxy", "no_proxy")
        e = {k: v for k, v in os.environ.items() if k in keep}
        e.update({"HOME": self.home, "CODEX_HOME": os.path.join(self.home, ".codex"),
                  "PATH": path or (BIN + os.pathsep + "/usr/local/bin:/usr/bin:/bin"),
                  "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
                  "XDG_CONFIG_HOME": os.path.join(self.home, ".config")})
        e.update(extra)
        return e

    def run(self, argv, stdin="", timeout=120, **extra):
        return subprocess.run(argv, input=stdin, capture_output=True, text=True, cwd=self.work, env=self.env(**extra),
                              timeout=timeout)


# How long a probe may wait for a real CLI here. The product's 25 s is a user's wait for a first
# answer, which a loaded machine's node start alone can exceed; these cases check what the CLI
# answers, so the limit is set (as a user can) to one that only a hung CLI reaches. The time-out
# itself is checked against a fake that never answers (codex_runtime_test, probe_test).
PROBE_LIMIT_S = 600


class Serve(ServeProcess):
    """`tovrani serve` in a scratch home with the real CLIs on PATH (through logging shims)."""

    def __init__(self, home, path, extra=None):
        self.data = os.path.join(home.dir, "data")
        env = home.env(path=path, TOVRANI_DATA_DIR=self.data, TOVRANI_PORT="0", TOVRANI_EMBED_PREPROVISION="0",
                       TOVRANI_MODEL_URL="http://127.0.0.1:9", TOVRANI_CLI_PROBE_TIMEOUT="%ds" % PROBE_LIMIT_S)
        env.update(extra or {})
        super().__init__(EXE, env, os.path.join(home.dir, "serve.err"), cwd=home.work)

    def done(self, chat_id, limit=120):
        return super().done(self.data, chat_id, limit)


SHIM = r'''#!%(python)s
# Logs one run of the real %(name)s (its arguments, what it read on standard input and, for a
# JSON-RPC server, every line both ways), then behaves as it.
import json, os, subprocess, sys, threading
REAL, LOG = %(real)r, %(log)r
argv = sys.argv[1:]
def log(rec):
    with open(LOG, "a") as f:
        f.write(json.dumps(rec) + "\n")
if argv[-1:] == ["app-server"] or "--experimental-acp" in argv:
    log({"argv": argv, "pid": os.getpid()})
    p = subprocess.Popen([REAL] + argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    def down():
        for line in p.stdout:
            log({"pid": os.getpid(), "in": line.decode("utf-8", "replace")})
            sys.stdout.buffer.write(line)
            sys.stdout.buffer.flush()
    t = threading.Thread(target=down, daemon=True)
    t.start()
    for line in sys.stdin.buffer:
        log({"pid": os.getpid(), "out": line.decode("utf-8", "replace")})
        try:
            p.stdin.write(line)
            p.stdin.flush()
        except BrokenPipeError:
            break
    try:
        p.stdin.close()
    except BrokenPipeError:
        pass
    t.join()
    sys.exit(p.wait())
data = sys.stdin.buffer.read() if "-p" in argv or argv[-1:] == ["-"] else b""
log({"argv": argv, "stdin": data.decode("utf-8", "replace")})
r = subprocess.run([REAL] + argv, input=data)
sys.exit(r.returncode)
'''


def shims(test, home, names, with_node=True):
    """A PATH folder of logging shims in front of the real CLIs; without node when asked."""
    d = os.path.join(home.dir, "shims")
    os.makedirs(d, exist_ok=True)
    log = os.path.join(home.dir, "runs.log")
    for name in names:
        p = os.path.join(d, name)
        with open(p, "w") as f:
            f.write(SHIM % {"python": sys.executable, "name": name, "real": os.path.realpath(os.path.join(BIN, name)),
                            "log": log})
        os.chmod(p, 0o755)
    path = d
    if with_node:
        path += os.pathsep + "/usr/local/bin:/usr/bin:/bin"
    return path, log


def runs(log):
    if not os.path.exists(log):
        return []
    # The shims append while a test reads: a last line without its newline is still being written.
    with open(log) as f:
        return [json.loads(line) for line in f if line.endswith("\n") and line.strip()]


def rpc_lines(log, key):
    out = []
    for r in runs(log):
        if key in r:
            try:
                out.append(json.loads(r[key]))
            except ValueError:
                pass
    return out


class Versions(unittest.TestCase):
    def test_the_pinned_versions_run(self):
        h = Home(self)
        # Gemini CLI starts itself again as a child with a larger heap, parsing its 70 MB bundle
        # twice (~10 CPU-seconds); a version print needs no larger heap, and its own switch skips that.
        for argv, want, extra in ((["claude", "--version"], "2.1.347", {}), (["codex", "--version"], "0.177.3", {}),
                                  (["gemini", "--version"], "0.61.0", {"GEMINI_CLI_NO_RELAUNCH": "true"})):
            r = h.run([os.path.join(BIN, argv[0])] + argv[1:], timeout=60, **extra)
            self.assertIn(want, r.stdout, (argv, r.stdout, r.stderr))
        for name in ("claude-print-logged-out", "claude-print-stale-resume", "codex-exec-logged-out"):
            rec = recording(name)
            pinned = {"claude": "2.1.347", "codex": "0.177.3"}[rec["cli"]]
            self.assertEqual(rec["version"], pinned, "recording %s is of another version" % name)


class Claude(unittest.TestCase):
    """Claude Code's print mode, as the one-shot road, the wiring probe and the handoff export run it."""

    def replay(self, name, resume=""):
        rec = recording(name)
        h = Home(self)
        argv = [a.replace("$resume", resume) for a in rec["argv"]]
        r = h.run([os.path.join(BIN, "claude")] + argv, stdin=rec["stdin"])
        return rec, r

    def test_logged_out_print_mode_has_the_recorded_form(self):
        rec, r = self.replay("claude-print-logged-out")
        self.assertEqual(r.returncode, rec["exit"], r.stderr)
        self.assertEqual(claude_form(r.stdout), claude_form(rec["stdout"]))
        self.assertEqual(r.stderr, rec["stderr"])

    def test_a_stale_resume_has_the_recorded_form(self):
        sid = "0b5f3c1e-1111-4222-8333-944455556666"
        rec, r = self.replay("claude-print-stale-resume", sid)
        self.assertEqual(r.returncode, rec["exit"], r.stderr)
        self.assertEqual(claude_form(r.stdout), claude_form(rec["stdout"].replace("$resume", sid)))
        self.assertEqual(r.stderr, rec["stderr"].replace("$resume", sid))

    def test_handoff_and_usage_forms(self):
        sid = "0b5f3c1e-1111-4222-8333-944455556666"
        for name in ("claude-handoff-logged-out", "claude-handoff-stale"):
            rec, r = self.replay(name, sid)
            self.assertEqual((r.returncode, r.stdout, r.stderr),
                             (rec["exit"], rec["stdout"], rec["stderr"].replace("$resume", sid)), name)
        rec, r = self.replay("claude-usage-logged-out")
        self.assertEqual(r.returncode, rec["exit"], r.stderr)
        got, want = json.loads(r.stdout), json.loads(rec["stdout"])
        self.assertEqual((got["type"], got["subtype"], got["is_error"]), (want["type"], want["subtype"], want["is_error"]))

    def test_effort_and_a_dash_leading_prompt(self):
        h = Home(self)
        claude = os.path.join(BIN, "claude")
        r = h.run([claude, "--effort", "__tovrani_probe__", "--version"])
        self.assertIn("2.1.347", r.stdout + r.stderr)
        r = h.run([claude, "-p", "- fix the bug", "--output-format", "stream-json", "--verbose"])
        self.assertIn("unknown option '- fix the bug'", r.stderr)  # why the program writes it to stdin

    def test_the_probe_and_a_turn_through_the_program(self):
        h = Home(self)
        path, log = shims(self, h, ["claude"], with_node=False)
        s = Serve(h, path)
        self.addCleanup(s.stop)
        st, r = call_json(s.web, "POST", "/api/cli/mcp/repair", {"model": "claude-cli"},
                          timeout=PROBE_LIMIT_S + 60)
        self.assertEqual(st, 200, r)
        probe = r["probe"]
        self.assertTrue(probe["available"], probe)
        self.assertFalse(probe["called"], probe)
        self.assertIn("Not logged in", probe["detail"])
        self.assertIn("complete `/login`, then retry", probe["detail"])
        self.assertEqual(probe["server_status"], "connected", probe)  # Claude Code started `tovrani mcp`
        # Without node the turn takes the one-shot road; the message is read from standard input.
        done = s.done(s.chat("s-claude", "- hello", "claude-cli"))
        self.assertIsNotNone(done, s.stderr())
        self.assertFalse(done.get("answer"), done)
        self.assertIn("Not logged in", done["error"])
        self.assertIn("complete `/login`, then retry", done["error"])
        for run in runs(log):
            self.assertFalse(any(a.startswith("- ") for a in run["argv"]), run["argv"])
        self.assertTrue(any(run["stdin"].startswith("User: - hello") for run in runs(log) if "stdin" in run), runs(log))


class Codex(unittest.TestCase):
    """Codex's app-server as the program speaks to it, and its exec handoff."""

    def session(self, h, argv):
        p = subprocess.Popen([os.path.join(BIN, "codex")] + argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, bufsize=1, cwd=h.work, env=h.env())
        self.addCleanup(reap, p)
        inbox = queue.Queue()
        threading.Thread(target=lambda: [inbox.put(json.loads(l)) for l in p.stdout if l.startswith("{")],
                         daemon=True).start()
        threading.Thread(target=lambda: [None for _ in p.stderr], daemon=True).start()
        seq = [0]

        def send(method, params=None, notify=False):
            msg = {"jsonrpc": "2.0", "method": method}
            if params is not None:
                msg["params"] = params
            if not notify:
                seq[0] += 1
                msg["id"] = seq[0]
            p.stdin.write(json.dumps(msg) + "\n")
            p.stdin.flush()
            return msg.get("id")

        def until(pred, limit=60):
            end = time.time() + limit
            seen = []
            while time.time() < end:
                try:
                    m = inbox.get(timeout=0.5)
                except queue.Empty:
                    continue
                seen.append(m)
                if pred(m):
                    return m, seen
            raise AssertionError("no such message in %ds; saw %s" % (limit, json.dumps(seen)[:3000]))

        def request(method, params=None, limit=60):
            rid = send(method, params)
            return until(lambda m: m.get("id") == rid and "method" not in m, limit)[0]
        return send, until, request

    def program_args(self):
        """The app-server arguments the program gives Codex: read from a run of it."""
        h = Home(self)
        path, log = shims(self, h, ["codex"])
        s = Serve(h, path, {"TOVRANI_CODEX_IDLE_TTL": "1s"})
        self.addCleanup(s.stop)
        chat_id = s.chat("s-args", "hello", "codex-cli")
        # Offline, Codex retries: once it says so the native turn's id is known.
        self.assertTrue(wait_for(lambda: any(m.get("method") == "error" for m in rpc_lines(log, "in")), 90),
                        s.stderr())
        st, r = call_json(s.engine, "POST", "/api/chat/stop", {"chat_id": chat_id})
        started = time.time()
        done = s.done(chat_id, 30)
        self.assertIsNotNone(done, s.stderr())
        self.assertLess(time.time() - started, 8, "the stopped turn waited out the grace")
        sent = rpc_lines(log, "out")
        interrupts = [m for m in sent if m.get("method") == "turn/interrupt"]
        self.assertEqual(len(interrupts), 1, sent)
        self.assertIn("id", interrupts[0])
        got = rpc_lines(log, "in")
        self.assertIn({"id": interrupts[0]["id"], "result": {}}, got)
        completed = [m for m in got if m.get("method") == "turn/completed"]
        self.assertEqual(completed[-1]["params"]["turn"]["status"], "interrupted")
        return [r for r in runs(log) if "argv" in r][0]["argv"]

    def test_the_program_s_conversation_with_the_app_server(self):
        args = self.program_args()
        self.assertEqual(args[-1], "app-server")
        h = Home(self)
        # The program's -c keys, checked strictly.
        send, until, request = self.session(h, args + ["--strict-config"])
        init = request("initialize", {"clientInfo": {"name": "tovrani", "title": "Tovrani", "version": "0"},
                                      "capabilities": {"experimentalApi": True, "requestAttestation": False}})
        self.assertIn("userAgent", init.get("result", {}), init)
        send("initialized", notify=True)
        models = request("model/list", {"includeHidden": True})
        _, recorded = recorded_session("codex-app-server-offline")
        want = next(m for d, m in recorded if d == "in" and m.get("id") == 2)
        listed = [r["id"] for r in models["result"]["data"] if not r.get("hidden")]
        self.assertEqual(listed, [r["id"] for r in want["result"]["data"] if not r.get("hidden")])
        started = request("thread/start", {"cwd": h.work, "approvalPolicy": "untrusted", "approvalsReviewer": "user",
                                           "sandbox": "workspace-write", "ephemeral": False})
        tid = started["result"]["thread"]["id"]
        turn = request("turn/start", {"threadId": tid, "input": [{"type": "text", "text": "hi", "text_elements": []}]})
        uid = turn["result"]["turn"]["id"]
        notice, _ = until(lambda m: m.get("method") == "error", 90)
        self.assertTrue(notice["params"]["willRetry"], notice)
        self.assertTrue(notice["params"]["error"]["message"].startswith("Reconnecting..."), notice)
        rid = send("turn/interrupt", {"threadId": tid, "turnId": uid})
        until(lambda m: m.get("id") == rid and m.get("result") == {}, 30)
        done, _ = until(lambda m: m.get("method") == "turn/completed", 30)
        self.assertEqual(done["params"]["turn"]["status"], "interrupted")
        again = send("thread/resume", {"threadId": tid, "approvalPolicy": "untrusted", "sandbox": "workspace-write",
                                       "excludeTurns": True})
        resumed, seen = until(lambda m: m.get("id") == again and "method" not in m, 30)
        self.assertEqual(resumed["result"]["thread"]["id"], tid, resumed)
        self.assertFalse([m for m in seen if "deprecated" in json.dumps(m).lower()], seen)
        unknown = request("thread/resume", {"threadId": "019b0000-0000-7000-8000-000000000000",
                                            "approvalPolicy": "untrusted", "sandbox": "workspace-write",
                                            "excludeTurns": True})
        self.assertEqual(unknown["error"], {"code": -32600, "message":
                                            "no rollout found for thread id 019b0000-0000-7000-8000-000000000000"})

    def test_the_approval_answers_fit_the_schema(self):
        h = Home(self)
        out = os.path.join(h.dir, "schema")
        r = h.run([os.path.join(BIN, "codex"), "app-server", "generate-json-schema", "--out", out])
        self.assertEqual(r.returncode, 0, r.stderr)

        def enums(name, definition):
            with open(os.path.join(out, name + ".json")) as f:
                d = json.load(f)
            return {e for o in d["definitions"][definition]["oneOf"] for e in (o.get("enum") or [])}, d
        # The program's answers (src/runtime/cli/codex_approval.cpp): accept/decline for the v2
        # approvals, approved or a denied object for the legacy ones, permissions with a scope.
        for name, definition in (("CommandExecutionRequestApprovalResponse", "CommandExecutionApprovalDecision"),
                                 ("FileChangeRequestApprovalResponse", "FileChangeApprovalDecision")):
            names, _ = enums(name, definition)
            self.assertTrue({"accept", "decline"} <= names, (name, names))
        for name in ("ExecCommandApprovalResponse", "ApplyPatchApprovalResponse"):
            names, d = enums(name, "ReviewDecision")
            self.assertIn("approved", names)
            titles = {o.get("title") for o in d["definitions"]["ReviewDecision"]["oneOf"]}
            self.assertIn("DeniedReviewDecision", titles)
        with open(os.path.join(out, "PermissionsRequestApprovalResponse.json")) as f:
            d = json.load(f)
        self.assertEqual(d["required"], ["permissions"])
        self.assertIn("scope", d["properties"])
        with open(os.path.join(out, "McpServerElicitationRequestResponse.json")) as f:
            d = json.load(f)
        self.assertEqual(set(d["definitions"]["McpServerElicitationAction"]["enum"]), {"accept", "decline", "cancel"})

    def test_exec_handoff_logged_out_has_the_recorded_form(self):
        rec = recording("codex-exec-logged-out")
        h = Home(self)
        argv = [a.replace("$resume", "019b0000-0000-7000-8000-000000000000") for a in rec["argv"]]
        r = h.run([os.path.join(BIN, "codex")] + argv, stdin=rec["stdin"])
        self.assertEqual(r.returncode, rec["exit"])
        self.assertIn(rec["stderr"].strip(), r.stderr)


class Gemini(unittest.TestCase):
    def test_acp_without_credentials_has_the_recorded_form(self):
        head, recorded = recorded_session("gemini-acp-logged-out")
        h = Home(self)
        p = subprocess.Popen([os.path.join(BIN, "gemini"), "--experimental-acp", "--approval-mode", "plan"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             cwd=h.work, env=h.env())
        self.addCleanup(reap, p)
        asked = [m for d, m in recorded if d == "out"]
        for m in asked:
            p.stdin.write(json.dumps(dict(m, params=dict(m["params"], cwd=h.work) if m["method"] == "session/new"
                                          else m["params"])) + "\n")
            p.stdin.flush()
        answers = {}
        while len(answers) < len(asked):
            line = p.stdout.readline()
            if not line:
                break
            m = json.loads(line)
            if "id" in m and "method" not in m:
                answers[m["id"]] = m
        p.stdin.close()
        p.stdin = None
        err = p.stderr.read()
        want = {m["id"]: m for d, m in recorded if d == "in" and "id" in m}
        self.assertEqual(answers[1]["result"]["protocolVersion"], want[1]["result"]["protocolVersion"])
        self.assertEqual(answers[2]["error"], want[2]["error"])
        # Plan mode is accepted, and overridden in a folder gemini does not trust.
        self.assertIn('Approval mode overridden to "default" because the current folder is not trusted.', err)
        self.assertNotIn("Unknown argument", err)

    def test_the_probe_through_the_program(self):
        h = Home(self)
        path, log = shims(self, h, ["gemini"])
        s = Serve(h, path)
        self.addCleanup(s.stop)
        st, r = call_json(s.web, "POST", "/api/cli/mcp/repair", {"model": "gemini-cli"},
                          timeout=PROBE_LIMIT_S + 60)
        self.assertEqual(st, 200, r)
        self.assertFalse(r["probe"]["called"], r)
        self.assertIn("Gemini API key is missing or not configured.", r["probe"]["detail"])


class Registration(unittest.TestCase):
    def test_each_cli_lists_the_registration_and_starts_tovrani_mcp(self):
        for cli in ("claude", "codex", "gemini"):
            with self.subTest(cli=cli):
                h = Home(self)
                r = h.run([EXE, "mcp", "register", cli], timeout=120, TOVRANI_DATA_DIR=os.path.join(h.dir, "data"))
                self.assertEqual(r.returncode, 0, (r.stdout, r.stderr))
                # In a folder the CLI trusts (its own home), `mcp list` connects to each server.
                os.makedirs(os.path.join(h.home, ".gemini"), exist_ok=True)
                with open(os.path.join(h.home, ".gemini", "trustedFolders.json"), "w") as f:
                    json.dump({h.home: "TRUST_FOLDER"}, f)
                r = subprocess.run([os.path.join(BIN, cli), "mcp", "list"], capture_output=True, text=True,
                                   cwd=h.home, env=h.env(TOVRANI_DATA_DIR=os.path.join(h.dir, "data")), timeout=120)
                listing = r.stdout + r.stderr
                self.assertIn("tovrani", listing, listing)
                if cli != "codex":  # codex lists without connecting
                    self.assertIn("onnected", listing, listing)


def main():
    global EXE, CACHE, BIN
    EXE, CACHE = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
    os.makedirs(os.path.join(CACHE, "scratch"), exist_ok=True)
    BIN = bin_folder(install(CACHE))  # inside the namespace, the copy installed before it
    offline()  # runs this script again without a network, when it can
    del sys.argv[1:3]
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()

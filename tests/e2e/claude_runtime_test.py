#!/usr/bin/env python3
"""End-to-end tests of "claude-cli" chat turns on `tovrani engine start`: the warm sidecar road on
the stub sidecar (tests/fakes/cli/sidecar), ended with the engine, and the real sidecar script's
probe. Claude Code itself is the fake in tests/fakes/cli."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

import engine_test as et  # takes the executable argument
from cli_register_test import listening_ports
from engine_test import Engine, Fake, wait_for
from e2e_support import WithFakeModel, child_log, messages

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.join(HERE, "..", "fakes", "cli")
SIDECAR_SCRIPT = os.path.join(HERE, "..", "..", "sidecar-claude", "sidecar.mjs")


class ClaudeRuntimeTest(WithFakeModel):
    FAKE = Fake

    def start(self, script, env=None):
        self.dir = tempfile.mkdtemp(prefix="tovrani-e2e-claude-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.log = os.path.join(self.dir, "sidecar.log")
        with open(os.path.join(self.dir, "sidecar.json"), "w") as f:
            json.dump(script, f)
        full = {"PATH": FAKES + ":" + os.environ.get("PATH", ""),
                "TOVRANI_CLAUDE_SIDECAR": os.path.join(FAKES, "sidecar"),
                "FAKE_SIDECAR_LOG": self.log,
                "FAKE_SIDECAR_SCRIPT": os.path.join(self.dir, "sidecar.json"),
                "FAKE_CLI_LOG": os.path.join(self.dir, "cli.log")}
        full.update(env or {})
        e = Engine(self.fake, env=full)
        self.addCleanup(e.kill)
        return e

    def ops(self, name=None):
        out = []
        if os.path.exists(self.log):
            with open(self.log) as f:
                out = [json.loads(line) for line in f if line.strip()]
        return [o for o in out if name is None or o["op"].get("op") == name]

    def turn(self, e, text, session=None):
        body = {"message": text, "model": "claude-cli"}
        if session:
            body["session_id"] = session
        st, r = e.json("POST", "/api/chat", body)
        self.assertEqual(st, 200, r)
        done = e.event("chat.done", chat_id=r["chat_id"])
        self.assertIsNotNone(done, r)
        return r, done["data"]

    def test_two_turns_share_one_warm_sidecar(self):
        e = self.start({"init": [{"ev": "mcp", "servers": [{"name": "tovrani-engine", "status": "connected"}]}]})
        r1, d1 = self.turn(e, "hi")
        sid = r1.get("session_id") or d1.get("session_id")
        self.assertTrue(sid, (r1, d1))
        r2, d2 = self.turn(e, "again", session=sid)
        self.assertEqual((d1["answer"], d2["answer"]), ("hello", "hello"))
        inits, sends = self.ops("init"), self.ops("send")
        self.assertEqual(len(inits), 1, self.ops())
        self.assertEqual(len(sends), 2, self.ops())
        self.assertEqual(inits[0]["pid"], sends[1]["pid"])
        init = inits[0]["op"]
        self.assertEqual(init["mcp"]["name"], "tovrani-engine")
        self.assertEqual(init["permissionMode"], "default")
        self.assertEqual(init["settingSources"], ["user", "project"])
        self.assertTrue(wait_for(lambda: any(
            re.search(r"claude\[%s\]: reusing warm sidecar \(pid %d\)" % (re.escape(sid), inits[0]["pid"]), l)
            for l in e.stderr_lines)), "".join(e.stderr_lines[-20:]))
        # The stopping engine ends the warm sidecar.
        code, _ = e.interrupt()
        self.assertEqual(code, 0)
        pid = inits[0]["pid"]
        self.assertTrue(wait_for(lambda: not os.path.exists("/proc/%d" % pid) or
                                 open("/proc/%d/stat" % pid).read().split()[2] == "Z", 15))


    def test_a_stopped_turn_ends_stopped_with_what_it_streamed(self):
        e = self.start({"send": [[{"ev": "token", "text": "partial "}, {"sleep": 60}]],
                        "interrupt": [{"ev": "turn_done", "text": "", "session_id": "S1", "is_error": True,
                                       "subtype": "error_during_execution"}]})
        st, r = e.json("POST", "/api/chat", {"message": "long work", "model": "claude-cli"})
        self.assertEqual(st, 200, r)
        self.assertTrue(e.event("model.token", chat_id=r["chat_id"]))
        st, stop = e.json("POST", "/api/chat/stop", {"chat_id": r["chat_id"]})
        self.assertEqual(stop, {"chat_id": r["chat_id"], "stopped": True})
        done = e.event("chat.done", chat_id=r["chat_id"])["data"]
        self.assertEqual(done["exit_reason"], "stopped", done)
        self.assertNotIn("error", done)
        self.assertTrue(done["answer"].startswith("partial\n\n_(interrupted"), done)
        self.assertEqual(len(self.ops("interrupt")), 1, self.ops())
        rows = wait_for(lambda: [m for m in messages(e.data, r["session_id"]) if m[0] == "assistant"])
        self.assertEqual(rows, [("assistant", done["answer"])])

    def one_shot_engine(self, prints):
        # A copy of the program away from the source tree, whose cache folder cannot be made: no
        # sidecar can be located, so each turn is one `claude -p` run.
        bindir = tempfile.mkdtemp(prefix="tovrani-e2e-oneshot-")
        self.addCleanup(shutil.rmtree, bindir, True)
        exe = os.path.join(bindir, "tovrani")
        shutil.copy2(et.EXE, exe)
        blocker = os.path.join(bindir, "not-a-folder")
        open(blocker, "w").close()
        scenario = os.path.join(bindir, "claude.json")
        with open(scenario, "w") as f:
            json.dump({"print": prints}, f)
        old, et.EXE = et.EXE, exe
        try:
            return self.start({}, env={"TOVRANI_CLAUDE_SIDECAR": "", "XDG_CACHE_HOME": blocker,
                                       "FAKE_CLI_SCRIPT": scenario})
        finally:
            et.EXE = old

    def print_runs(self):
        with open(os.path.join(self.dir, "cli.log")) as f:
            runs = [json.loads(l) for l in f if l.strip()]
        return [r for r in runs if "-p" in r["argv"]]

    def test_one_shot_road_in_the_forms_claude_code_prints(self):
        # Claude Code 2.1.347's own output for a session it does not have, and for no login.
        e = self.one_shot_engine([{"stream": {"text": "hello", "session": "S1"}},
                                  {"replay": "claude-print-stale-resume"},
                                  {"stream": {"text": "fresh", "session": "S2"}},
                                  {"replay": "claude-print-logged-out"}])
        r1, d1 = self.turn(e, "hi")
        sid = r1.get("session_id") or d1.get("session_id")
        r2, d2 = self.turn(e, "- fix the bug", session=sid)
        self.assertEqual(d2["answer"], "fresh", d2)  # the stale resume was retried once, fresh
        self.assertFalse(d2.get("error"), d2)
        runs = self.print_runs()
        self.assertEqual(len(runs), 3, runs)
        self.assertEqual(runs[1]["argv"][runs[1]["argv"].index("--resume") + 1], "S1")
        self.assertTrue(runs[1]["stdin"].startswith("- fix the bug"), runs[1])  # a prompt, not an option
        self.assertNotIn("--resume", runs[2]["argv"])
        r3, d3 = self.turn(e, "and now?", session=sid)
        self.assertFalse(d3.get("answer"), d3)
        self.assertIn("Not logged in", d3["error"])
        self.assertIn("complete `/login`, then retry", d3["error"])
        self.assertEqual(len(self.print_runs()), 4)  # no retry: the run had a session

    def test_a_session_resumed_then_gone_starts_fresh_with_the_whole_chat(self):
        # Claude Code answers a resumed print run under the session it resumed: the chat's second
        # turn goes on in S1. At the third S1 is gone; the retry starts a session of its own with
        # the whole context, as the resumed turns never sent it.
        e = self.one_shot_engine([{"stream": {"text": "one", "session": "S1"}},
                                  {"stream": {"text": "two", "session": "S1"}},
                                  {"replay": "claude-print-stale-resume"},
                                  {"stream": {"text": "three", "session": "S3"}}])
        r1, d1 = self.turn(e, "first question")
        sid = r1.get("session_id") or d1.get("session_id")
        r2, d2 = self.turn(e, "second question", session=sid)
        r3, d3 = self.turn(e, "third question", session=sid)
        self.assertEqual((d1["answer"], d2["answer"], d3["answer"]), ("one", "two", "three"), d3)
        self.assertFalse(d3.get("error"), d3)
        runs = self.print_runs()
        self.assertEqual(len(runs), 4, runs)
        resumed = [r["argv"][r["argv"].index("--resume") + 1] if "--resume" in r["argv"] else None for r in runs]
        self.assertEqual(resumed, [None, "S1", "S1", None])
        for text in ("first question", "one", "second question", "two", "third question"):
            self.assertIn(text, runs[3]["stdin"])

    def test_native_tool_calls_count_in_the_turn(self):
        e = self.one_shot_engine([{"stream": {"text": "done", "session": "S1", "tools": [
            {"id": "t1", "name": "Bash", "input": {"command": "ls"}},
            {"id": "t2", "name": "Write", "input": {"file_path": "a.txt", "content": "x"}}]}}])
        r, d = self.turn(e, "make a file")
        self.assertEqual((d["answer"], d["tool_calls"]), ("done", 2), d)

    def test_one_shot_road_without_a_sidecar(self):
        stream = {"stream": {"text": "hello", "session": "S1"}}
        e = self.one_shot_engine([stream, stream])
        r1, d1 = self.turn(e, "hi")
        sid = r1.get("session_id") or d1.get("session_id")
        r2, d2 = self.turn(e, "more", session=sid)
        self.assertEqual((d1["answer"], d2["answer"]), ("hello", "hello"), (d1, d2))
        runs = self.print_runs()
        self.assertEqual(len(runs), 2, runs)
        a1, a2 = runs[0]["argv"], runs[1]["argv"]
        for flag in ("--output-format", "stream-json", "--verbose", "--include-partial-messages", "--strict-mcp-config"):
            self.assertIn(flag, a1)
        self.assertEqual(a1[a1.index("--permission-prompt-tool") + 1], "mcp__tovrani-engine__approval_prompt")
        self.assertEqual(a1[a1.index("--permission-mode") + 1], "default")
        self.assertEqual(runs[0]["mcp_config_mode"], "0o600")
        self.assertFalse(os.path.exists(a1[a1.index("--mcp-config") + 1]))
        self.assertEqual(a2[a2.index("--resume") + 1], "S1")
        self.assertEqual(a2[0], "-p")
        self.assertTrue(runs[1]["stdin"].startswith("more"), runs[1])  # the resumed session gets only the new message

    def test_skills_listing_probes_claude_once(self):
        e = self.start({"probe": [{"ev": "skills", "skills": ["Review", " review ", ""], "slash_commands": [],
                                   "model": "m"}, {"ev": "probe_done"}]})

        def native():
            st, r = e.json("GET", "/api/skills?harness=claude")
            self.assertEqual(st, 200, r)
            return sorted(x["name"] for x in r["skills"] if x.get("native"))

        self.assertEqual(native(), ["Review"])
        self.assertEqual(native(), ["Review"])
        self.assertEqual(len(self.ops("probe")), 1)  # the second listing came from the cache
        e.json("GET", "/api/skills?harness=claude&refresh=1")
        self.assertEqual(len(self.ops("probe")), 2)

    def test_packed_sidecar_is_unpacked_and_drives_claude(self):
        cache = tempfile.mkdtemp(prefix="tovrani-e2e-cache-")
        self.addCleanup(shutil.rmtree, cache, True)
        e = self.start({}, env={"TOVRANI_CLAUDE_SIDECAR": "", "XDG_CACHE_HOME": cache})
        r, d = self.turn(e, "hi")
        folder = os.path.join(cache, "tovrani", "sidecar")
        names = os.listdir(folder)
        self.assertEqual(len(names), 1, names)
        self.assertRegex(names[0], r"^[0-9a-f]{16}-tovrani-claude-sidecar-linux-amd64\.mjs$")
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(os.path.join(folder, names[0])).st_mode & 0o777, 0o700)
        with open(os.path.join(self.dir, "cli.log")) as f:
            recs = [json.loads(l) for l in f if l.strip()]
        self.assertIn("--input-format", recs[0]["argv"])  # Claude Code driven through the SDK
        self.assertEqual(d["answer"], "hello", d)
        # The MCP server's environment went in the initialize request, never on the command line.
        init = json.loads([r for r in recs if r["prog"] == "claude-input"][0]["stdin"])
        self.assertIn("tovrani-engine", init["request"]["mcpServers"])
        self.assertNotIn("TOVRANI_APPROVAL_URL", json.dumps(recs[0]["argv"]))


class ServeMCPStatusTest(unittest.TestCase):
    """`tovrani serve`: after a turn whose sidecar reported the program's MCP server connected, the
    web server's passive MCP status shows it."""

    @staticmethod
    def stop(p):
        if p.poll() is None:
            p.send_signal(signal.SIGINT)  # serve stops the engine, which ends its warm sidecars
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def test_mcp_status_after_a_claude_turn(self):
        d = tempfile.mkdtemp(prefix="tovrani-e2e-serve-claude-")
        self.addCleanup(shutil.rmtree, d, True)
        home = os.path.join(d, "home")
        os.makedirs(home)
        refused = socket.socket()  # bound, never listened on: the model port refuses
        refused.bind(("127.0.0.1", 0))
        self.addCleanup(refused.close)
        with open(os.path.join(d, "sidecar.json"), "w") as f:
            json.dump({"init": [{"ev": "mcp", "servers": [{"name": "tovrani-engine", "status": "connected"}]}]}, f)
        env = dict(os.environ, HOME=home, TOVRANI_DATA_DIR=os.path.join(d, "data"), TOVRANI_PORT="0",
                   TOVRANI_MODEL_URL="http://127.0.0.1:%d" % refused.getsockname()[1],
                   PATH=FAKES + ":" + os.environ.get("PATH", ""),
                   TOVRANI_CLAUDE_SIDECAR=os.path.join(FAKES, "sidecar"),
                   FAKE_SIDECAR_SCRIPT=os.path.join(d, "sidecar.json"), FAKE_SIDECAR_LOG=os.path.join(d, "sidecar.log"))
        err = child_log(os.path.join(d, "serve.err"))
        self.addCleanup(err.close)
        p = subprocess.Popen([et.EXE, "serve"], cwd=home, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(self.stop, p)

        def get(port, path):
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=30) as r:
                    return r.status, r.read().decode()
            except urllib.error.HTTPError as e:
                return e.code, e.read().decode()
            except OSError:
                return 0, ""

        def roles():
            ports = listening_ports(p.pid)
            if len(ports) < 2:
                return None
            engine = [q for q in ports if '"tovrani-engine"' in get(q, "/api/state")[1]]
            web = [q for q in ports if q not in engine]
            return (engine[0], web[0]) if engine and web else None

        found = wait_for(roles, 60)
        self.assertTrue(found, "serve never listened on both ports")
        engine, web = found
        req = urllib.request.Request("http://127.0.0.1:%d/api/chat" % engine, method="POST",
                                     data=json.dumps({"message": "hi", "model": "claude-cli"}).encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            self.assertEqual(r.status, 200)

        def status():
            st, body = get(web, "/api/cli/mcp/status?model=claude-cli")
            return body if st == 200 and "tovrani-engine: accessible" in body else None

        body = wait_for(status, 30)
        self.assertTrue(body, get(web, "/api/cli/mcp/status?model=claude-cli"))


class SidecarScriptTest(unittest.TestCase):
    def test_probe_of_a_missing_claude_fails_fast(self):
        started = time.time()
        p = subprocess.run(["node", SIDECAR_SCRIPT], input=json.dumps(
            {"op": "probe", "cwd": ".", "claudeBin": "/nonexistent/dir/claude"}) + "\n",
            capture_output=True, text=True, timeout=60)
        self.assertLess(time.time() - started, 25)
        self.assertEqual(p.returncode, 1, p.stderr)
        lines = [json.loads(l) for l in p.stdout.splitlines()]
        self.assertEqual(lines[0], {"ev": "ready"})
        self.assertEqual(lines[1]["ev"], "error")


    def test_real_sidecar_and_sdk_drive_the_fake_claude(self):
        d = tempfile.mkdtemp(prefix="tovrani-e2e-sdk-")
        self.addCleanup(shutil.rmtree, d, True)
        log = os.path.join(d, "cli.log")
        with open(os.path.join(d, "scenario.json"), "w") as f:
            json.dump({"sdk": {"session": "S7", "permission": "Bash", "skills": ["Review"],
                               "mcp": ["tovrani-engine"]}}, f)
        env = dict(os.environ, FAKE_CLI_LOG=log, FAKE_CLI_SCRIPT=os.path.join(d, "scenario.json"))
        p = subprocess.Popen(["node", SIDECAR_SCRIPT], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env, cwd=d)
        self.addCleanup(lambda: p.poll() is None and p.kill())

        def op(o):
            p.stdin.write(json.dumps(o) + "\n")
            p.stdin.flush()

        def until(ev):
            seen = []
            while True:
                line = p.stdout.readline()
                self.assertTrue(line, "sidecar ended; saw %r; stderr %s" % (seen, p.stderr.read() if p.poll() is not None else ""))
                e = json.loads(line)
                seen.append(e)
                if e["ev"] == ev:
                    return seen

        until("ready")
        op({"op": "init", "cwd": d, "claudeBin": os.path.realpath(os.path.join(FAKES, "claude")),
            "systemAppend": "be brief", "permissionMode": "default", "settingSources": ["user", "project"]})
        op({"op": "send", "text": "list files"})
        seen = until("permission")
        self.assertIn({"ev": "mcp", "servers": [{"name": "tovrani-engine", "status": "connected"}]}, seen)
        self.assertIn({"ev": "session", "session_id": "S7"}, seen)
        self.assertEqual(seen[-1], {"ev": "permission", "id": 1, "tool": "Bash", "input": {"command": "ls"}})
        op({"op": "permission_result", "id": 1, "allow": False})
        seen = until("turn_done")
        self.assertEqual(seen[-1]["text"], "permission:deny")
        self.assertEqual(seen[-1]["session_id"], "S7")
        op({"op": "shutdown"})
        self.assertEqual(p.wait(30), 0)
        with open(log) as f:
            recs = [json.loads(l) for l in f if l.strip()]
        self.assertIn("stream-json", recs[0]["argv"])
        inputs = [json.loads(r["stdin"]) for r in recs if r["prog"] == "claude-input"]
        self.assertEqual(inputs[0]["request"]["subtype"], "initialize")
        self.assertIn("be brief", json.dumps(inputs[0]))
        user = [i for i in inputs if i.get("type") == "user"]
        self.assertEqual(user[0]["message"]["content"], [{"type": "text", "text": "list files"}])
        denied = [i for i in inputs if i.get("type") == "control_response"]
        self.assertEqual(denied[0]["response"]["response"]["behavior"], "deny")
        self.assertEqual(denied[0]["response"]["response"]["message"], "The user denied this action in Tovrani.")


if __name__ == "__main__":
    unittest.main(verbosity=2)

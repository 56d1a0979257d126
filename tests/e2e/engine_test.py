#!/usr/bin/env python3
"""End-to-end tests of `tovrani engine`: the engine alone on a free loopback port, with a
temporary data folder and home, against the fake model server and a stub MCP plugin."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest

EXE = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tovrani"
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (EngineProcess, FakeModelServer, HeldPort, WithFakeModel, messages, read_within,  # noqa: E402
                         scratch_dir, wait_for)
HERE = os.path.dirname(os.path.abspath(__file__))
STUB = os.path.join(HERE, "..", "fakes", "mcp", "stub_server.py")
MODEL = "m"


class Fake(FakeModelServer):
    def __init__(self):
        super().__init__()
        self.post("/_script", {"models": [{"name": MODEL, "capabilities": ["completion"]}],
                               "default_reply": {"events": [{"text": "fine"}]}})


class Engine(EngineProcess):
    """One `tovrani engine start` with its own data folder, settings folder and home."""

    def __init__(self, fake, root=None, extra=(), token=None, env=None, wrap=(), exe=None):
        self.owned_root = None if root else tempfile.mkdtemp(prefix="tovrani-e2e-engine-")
        self.root = root or self.owned_root
        data = os.path.join(self.root, "data")
        self.sys = os.path.join(self.root, "sys")
        home = os.path.join(self.root, "home")
        for d in (data, self.sys, home, os.path.join(data, "plugins")):
            os.makedirs(d, exist_ok=True)
        plugin = os.path.join(data, "plugins", "stubtools")
        with open(plugin, "w") as f:
            f.write("#!/bin/sh\nexec %s %s\n" % (sys.executable, STUB))
        os.chmod(plugin, 0o755)
        if token is not None:
            self.set_token(token)
        env = dict(os.environ, TOVRANI_DATA_DIR=self.sys, HOME=home, **(env or {}))
        super().__init__(exe or EXE, fake.url, data, home, env, extra=extra, model=MODEL, wrap=wrap)

    def set_token(self, token):
        with open(os.path.join(self.sys, "tovrani.json"), "w") as f:
            json.dump({"api_token": token}, f)

    def event(self, topic, **match):
        def find():
            for e in self.events():
                d = e.get("data") or {}
                if e["topic"] == topic and all(d.get(k) == v for k, v in match.items()):
                    return e
            return None
        return wait_for(find)

    def interrupt(self):
        """(exit code, standard output) after SIGINT; standard error stays with its own reader
        (reading it here too would take lines from stderr_lines), which has read all once it ends."""
        self.proc.send_signal(signal.SIGINT)
        out = read_within(self.proc, self.proc.stdout.read, 60, "the engine's output to its end after SIGINT")
        self.proc.wait(timeout=60)
        self._err_reader.join(timeout=60)
        return self.proc.returncode, out


class EngineTest(WithFakeModel):
    FAKE = Fake

    def setUp(self):
        self.fake.post("/_script", {"models": [{"name": MODEL, "capabilities": ["completion"]}],
                                    "default_reply": {"events": [{"text": "fine"}]}})
        self.fake.post("/_reset", {})

    def start(self, **kw):
        e = Engine(self.fake, **kw)
        self.addCleanup(e.kill)
        return e

    def test_start_state_and_interrupt(self):
        e = self.start()
        self.assertRegex(e.banner[0], r"^tovrani-engine v0\.1\.0")
        self.assertNotEqual(e.url.rsplit(":", 1)[1], "0")
        self.assertEqual(e.call("GET", "/healthz"), (200, "ok"))
        st, state = e.json("GET", "/api/state")
        self.assertEqual((state["app"], state["version"]), ("tovrani-engine", "0.1.0"))
        self.assertTrue(wait_for(lambda: e.json("GET", "/api/state")[1]["running"] == 2), "plugin never ran")
        for _ in range(3):
            e.call("GET", "/api/state")
        code, out = e.interrupt()
        self.assertEqual(code, 0)
        self.assertIn("\nshutting down…\n", out)
        self.assertEqual(sum("UNAUTHENTICATED" in l for l in e.stderr_lines), 1)
        self.assertEqual(e.events()[-1]["topic"], "engine.stopped", [(x["topic"], x.get("source")) for x in e.events()[-8:]])

    def test_status_command(self):
        e = self.start()
        out = subprocess.run([EXE, "engine", "status", "--bind", e.bind], env=e.env, capture_output=True,
                             text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(out.stdout.startswith('{\n  "app": "tovrani-engine",'), out.stdout)
        self.assertIn('\n}\n[\n', out.stdout)
        with HeldPort() as held:  # bound, never listened on: refused, and nobody else's
            closed = "127.0.0.1:%d" % held.port
            out = subprocess.run([EXE, "engine", "status", "--bind", closed], env=e.env, capture_output=True,
                                 text=True, timeout=60)
        self.assertEqual(out.returncode, 1)
        self.assertTrue(out.stderr.startswith("engine not reachable at %s — " % closed), out.stderr)

    def test_refused_binds_and_usage(self):
        root = scratch_dir(self, "tovrani-e2e-engine-")
        env = dict(os.environ, TOVRANI_DATA_DIR=root, HOME=root)
        for extra in ([], ["--insecure"]):
            out = subprocess.run([EXE, "engine", "start", "--bind", "0.0.0.0:0", "--data", root] + extra,
                                 env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(out.returncode, 1, out.stderr)
            # The built-in tools may note first how the managed embedder is provisioned.
            lines = [l for l in out.stderr.splitlines() if not l.startswith("[embed] ")]
            self.assertTrue(lines and lines[0].startswith("engine error: gateway: refusing non-loopback engine bind"),
                            out.stderr)
        out = subprocess.run([EXE, "engine", "start", "--nope"], env=env, capture_output=True, text=True)
        self.assertEqual(out.returncode, 2)
        self.assertIn("flag provided but not defined: -nope", out.stderr)
        for args in (["-v"], ["--version"], ["version"]):
            out = subprocess.run([EXE, "engine"] + args, env=env, capture_output=True, text=True)
            self.assertEqual(out.stdout, "tovrani engine 0.1.0\n")
        out = subprocess.run([EXE, "engine"], env=env, capture_output=True, text=True)
        self.assertEqual(out.returncode, 0)
        self.assertTrue(out.stdout.startswith("tovrani engine 0.1.0\n\n  tovrani engine start"))
        out = subprocess.run([EXE, "engine", "bogus"], env=env, capture_output=True, text=True)
        self.assertEqual(out.returncode, 0)
        self.assertTrue(out.stdout.startswith("tovrani engine 0.1.0\n\n  tovrani engine start"), out.stdout)

    def test_access_code_and_cross_site(self):
        e = self.start(token="zelvo_" + "ab" * 24)
        good = "zelvo_" + "ab" * 24
        for headers, want in (({}, 401), ({"Authorization": "bearer " + good}, 401),
                              ({"Authorization": "Bearer wrong"}, 401), ({"Authorization": "Bearer " + good}, 200),
                              ({"X-Tovrani-Token": good}, 200)):
            st, body = e.call("GET", "/api/state", headers=headers)
            self.assertEqual(st, want, headers)
            if want == 401:
                self.assertEqual(json.loads(body)["error"], "unauthorized")
        st, body = e.call("GET", "/healthz", headers={"Authorization": "Bearer " + good,
                                                      "Origin": "http://evil.example"})
        self.assertEqual((st, body), (403, "cross-origin request refused\n"))
        os.remove(os.path.join(e.sys, "tovrani.json"))
        st, _ = e.call("GET", "/healthz", headers={"Host": "rebound.example:80"})
        self.assertEqual(st, 421)

    def test_chat_turn_is_stored_and_announced(self):
        e = self.start()
        st, r = e.json("POST", "/api/chat", {"message": "hello there"})
        self.assertEqual((st, r["status"]), (200, "accepted"))
        self.assertTrue(r["chat_id"].startswith("chat-") and r["session_id"].startswith("s-"))
        self.assertIsNotNone(e.event("chat.done", chat_id=r["chat_id"]))
        rows = wait_for(lambda: [m for m in messages(e.data, r["session_id"]) if m[0] == "assistant"] and
                        messages(e.data, r["session_id"]))
        self.assertEqual(rows, [("user", "hello there"), ("assistant", "fine")])

    def test_followups_run_in_order_and_stop_cancels_the_queue(self):
        # Steering off: every follow-up waits for its own turn (steering has its own test).
        root = scratch_dir(self, "tovrani-e2e-engine-")
        os.makedirs(os.path.join(root, "sys"))
        with open(os.path.join(root, "sys", "tovrani.json"), "w") as f:
            json.dump({"steer_native": False}, f)
        e = self.start(root=root)
        self.fake.post("/_replies", [{"events": [{"delay_ms": 1500}, {"text": "slow"}]}])
        st, r = e.json("POST", "/api/chat", {"message": "first"})
        sid = r["session_id"]
        wait_for(lambda: len(self.fake.requests()) >= 1)
        for text in ("second", "third"):
            st, q = e.json("POST", "/api/chat/followup", {"session_id": sid, "message": text})
            self.assertEqual(q["status"], "queued")
        # Each queued message runs as a turn of its own, in order, one turn at a time.
        self.assertTrue(wait_for(lambda: [m for m in messages(e.data, sid)] ==
                                 [("user", "first"), ("assistant", "slow"), ("user", "second"),
                                  ("assistant", "fine"), ("user", "third"), ("assistant", "fine")]),
                        messages(e.data, sid))
        starts = [x for x in e.events() if x["topic"] in ("chat.start", "chat.done")]
        self.assertEqual([x["topic"] for x in starts], ["chat.start", "chat.done"] * 3)
        # Stop of a hanging turn with two queued follow-ups.
        self.fake.post("/_replies", [{"events": [{"text": "wait"}], "hang": True}])
        st, r = e.json("POST", "/api/chat", {"message": "hang", "session_id": sid})
        self.assertEqual(r["status"], "accepted")
        self.assertTrue(wait_for(lambda: any('"hang' in (q.get("body") or "") for q in self.fake.requests())))
        for text in ("q1", "q2"):
            e.json("POST", "/api/chat/followup", {"session_id": sid, "message": text})
        st, stop = e.json("POST", "/api/chat/stop", {"chat_id": r["chat_id"]})
        self.assertEqual(stop, {"chat_id": r["chat_id"], "stopped": True})
        ev = e.event("chat.followup", status="cancelled")
        self.assertEqual(ev["data"]["count"], 2)
        self.assertEqual(e.call("POST", "/api/chat/stop", {}), (400, "body must be {chat_id}\n"))

    def test_a_stopped_turn_ends_stopped_with_what_it_streamed(self):
        e = self.start()
        self.fake.post("/_replies", [{"events": [{"text": "partial "}], "hang": True}])
        st, r = e.json("POST", "/api/chat", {"message": "write at length"})
        self.assertTrue(e.event("model.token", chat_id=r["chat_id"]))
        st, stop = e.json("POST", "/api/chat/stop", {"chat_id": r["chat_id"]})
        self.assertEqual(stop, {"chat_id": r["chat_id"], "stopped": True})
        done = e.event("chat.done", chat_id=r["chat_id"])["data"]
        self.assertEqual(done["exit_reason"], "stopped", done)
        self.assertNotIn("error", done)
        self.assertTrue(done["answer"].startswith("partial\n\n_(interrupted"), done)
        rows = wait_for(lambda: [m for m in messages(e.data, r["session_id"]) if m[0] == "assistant"])
        self.assertEqual(rows, [("assistant", done["answer"])])

    def test_accepted_messages_survive_kill(self):
        e = self.start()
        self.fake.post("/_script", {"models": [{"name": MODEL}],
                                    "default_reply": {"events": [{"text": "x"}], "hang": True}})
        ids = []
        # Two sessions: a second message in a session whose turn runs would join that turn.
        for text, session in (("keep one", "s-keep-1"), ("keep two", "s-keep-2")):
            st, r = e.json("POST", "/api/chat", {"message": text, "session_id": session})
            self.assertEqual(r["status"], "accepted")
            ids.append(r["session_id"])
        e.proc.kill()
        e.proc.wait(30)
        again = Engine(self.fake, root=e.root)
        self.addCleanup(again.kill)
        # Killed right after "accepted": every accepted message is in the history.
        users = [m[1] for s in ids for m in messages(again.data, s) if m[0] == "user"]
        self.assertEqual(sorted(users), ["keep one", "keep two"])

    def test_tools_and_direct_calls(self):
        e = self.start()
        st, r = e.json("POST", "/api/call", {"tool": "echo", "args": {}})
        self.assertEqual((st, r["reason"]), (403, "no_subject"))
        wait_for(lambda: any(t["name"] == "echo" for t in (e.json("GET", "/api/tools")[1] or [])))
        st, r = e.json("POST", "/api/tools/toggle", {"tool": "echo", "enabled": False})
        self.assertEqual(r, {"enabled": False, "tool": "echo"})
        with open(os.path.join(e.data, "disabled_tools.json")) as f:
            self.assertIn("echo", f.read())
        st, before = e.json("GET", "/api/config")
        st, _ = e.call("POST", "/api/config", {"delegate_model": "dz", "vision_max_tokens": 9999})
        self.assertEqual(st, 400)
        self.assertEqual(e.json("GET", "/api/config")[1], before)



if __name__ == "__main__":
    unittest.main(verbosity=2)

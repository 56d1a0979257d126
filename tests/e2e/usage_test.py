"""The built program's usage, models, delegate, spawn commands, and /api/usage on serve, against
transcript fixtures in a temporary HOME and the fake model server."""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from e2e_support import FakeModelServer, listening_port, wait_for

EXE = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tovrani"
UUID = "0198f0aa-1111-2222-3333-444455556666"
CLAUDE = ('{"type":"assistant","timestamp":"2026-12-15T09:0%d:00Z","message":{"model":"claude-sonnet-4-5",'
          '"usage":{"input_tokens":10,"cache_creation_input_tokens":5,"cache_read_input_tokens":100,'
          '"output_tokens":20}}}\n')
CODEX = ('{"timestamp":"2026-12-15T08:00:01Z","type":"event_msg","payload":{"type":"token_count","info":'
         '{"total_token_usage":{"input_tokens":50,"cached_input_tokens":40,"output_tokens":7,'
         '"reasoning_output_tokens":3},"last_token_usage":{"input_tokens":50,"cached_input_tokens":40,'
         '"output_tokens":7,"reasoning_output_tokens":3}}}}\n')
HEADER = "%-8s %-38s %6s %12s\n" % ("PROVIDER", "SESSION", "CALLS", "PROCESSED")


class UsageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeModelServer()

    @classmethod
    def tearDownClass(cls):
        cls.fake.close()

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tovrani-e2e-usage-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.data = os.path.join(self.root, "data")
        os.makedirs(self.data)
        self.env = dict(os.environ, HOME=self.root, TOVRANI_DATA_DIR=self.data, TOVRANI_MODEL_URL=self.fake.url,
                        XDG_CACHE_HOME=os.path.join(self.root, "cache"))
        for k in ("CLAUDE_CONFIG_DIR", "CODEX_HOME", "TOVRANI_MODEL"):
            self.env.pop(k, None)

    def write(self, rel, body):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(body)

    def fixtures(self):
        self.write(".claude/projects/projA/abc.jsonl", CLAUDE % 1 + CLAUDE % 2)
        self.write(".codex/sessions/2026/rollout-%s.jsonl" % UUID, CODEX + CODEX)

    def run_cmd(self, *args, env=None):
        return subprocess.run([EXE] + list(args), env=env or self.env, capture_output=True, text=True, timeout=120)

    def test_usage_json_and_table(self):
        self.fixtures()
        for args in (["--json"], ["--watch", "--json"]):
            out = self.run_cmd("usage", *args)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertEqual(out.stderr, "")
            sessions = json.loads(out.stdout)
            self.assertEqual([(s["sessionId"], s["project"], s["totals"]["calls"]) for s in sessions],
                             [("abc", "projA", 2), (UUID, "codex", 1)])
            self.assertEqual(sessions[0]["totals"]["cacheRead"], 200)
            self.assertEqual(sessions[1]["totals"]["output"], 10)
            self.assertTrue(out.stdout.startswith('[{"provider":"claude","sessionId":"abc","project":"projA",'))
        out = self.run_cmd("usage")
        lines = out.stdout.splitlines(True)
        self.assertEqual(lines[0], "TOTAL processed: 330 tokens  (in 70 · cacheRead 240 · out 50)\n")
        self.assertEqual(lines[1:3], ["\n", HEADER])
        self.assertEqual([l.split()[-1] for l in lines[3:]], ["270", "60"])

    def test_usage_watch_sends_the_newest_session_per_provider(self):
        self.fixtures()
        proc = subprocess.Popen([EXE, "usage", "--watch"], env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(proc.wait, 20)
        self.addCleanup(proc.kill)
        got = {json.loads(proc.stdout.readline())["sessionId"] for _ in range(2)}
        self.assertEqual(got, {"abc", UUID})

    def test_usage_table_bounds(self):
        out = self.run_cmd("usage")
        self.assertEqual(out.stdout, "TOTAL processed: 0 tokens  (in 0 · cacheRead 0 · out 0)\n\n" + HEADER)
        json_out = self.run_cmd("usage", "--json")
        self.assertIn("tovrani usage: no Claude session directory found", json_out.stderr)
        self.assertEqual(json_out.stdout, "[]\n")
        for i in range(14):
            self.write(".claude/projects/p/s%02d.jsonl" % i, CLAUDE % 1)
        out = self.run_cmd("usage")
        self.assertEqual(len(out.stdout.splitlines()), 3 + 12)

    def own_run_store(self):
        # The store is made by the program itself (a chat turn would need a model); rows are added here.
        out = self.run_cmd("agent", "history", "nobody")
        db = sqlite3.connect(os.path.join(self.data, "sessions.db"))
        now = time.time()
        db.execute("INSERT INTO sessions (id, started_at, last_active_at, model_ref) VALUES ('s1', ?, ?, 'gguf:x.gguf')",
                   (now, now))
        db.execute("INSERT INTO sessions (id, started_at, last_active_at, model_ref) VALUES ('s2', ?, ?, 'QWEN-CLI')",
                   (now, now))
        # Each turn is a run: s1 had three.
        for i, (run, sid) in enumerate((("r1", "s1"), ("r2", "s2"), ("r3", "s1"), ("r4", "s1"))):
            db.execute("INSERT INTO chat_runs (id, session_id, created_at, updated_at) VALUES (?, ?, ?, ?)",
                       (run, sid, now + i, now + i))
            db.execute("INSERT INTO chat_run_events (run_id, seq, type, payload_json, created_at) "
                       "VALUES (?, 1, 'chat.done', '{\"tokens\":{\"prompt\":100,\"completion\":20}}', ?)",
                       (run, now + i))
        db.commit()
        db.close()
        return out

    def test_own_runs_in_the_listing_and_on_serve(self):
        self.own_run_store()
        out = self.run_cmd("usage", "--json")
        sessions = json.loads(out.stdout)
        self.assertEqual(len(sessions), 1)
        s = sessions[0]
        t = s["totals"]
        self.assertEqual((s["provider"], s["project"], t["calls"], t["input"], t["output"]),
                         ("llama-server", "tovrani", 3, 300, 60))
        self.assertEqual(s["periods"]["daily"]["project"], "daily")
        rows = self.run_cmd("usage").stdout.splitlines()[3:]
        self.assertEqual([r.split() for r in rows], [["llama-server", "s1", "3", "360"]])
        env = dict(self.env, TOVRANI_NO_ENGINE="1", TOVRANI_PORT="0")
        env.pop("TOVRANI_ADDR", None)
        proc = subprocess.Popen([EXE, "serve"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                stdin=subprocess.DEVNULL)
        self.addCleanup(proc.wait, 20)
        self.addCleanup(proc.terminate)
        port = listening_port(proc.pid)
        self.assertTrue(port)
        body = json.loads(urllib.request.urlopen("http://127.0.0.1:%d/api/usage" % port, timeout=20).read())
        self.assertEqual([x["sessionId"] for x in body["sessions"]], ["s1"])
        self.assertEqual(body["llamaServer"]["input"], 300)

    def test_models_delegate_spawn(self):
        self.fake.post("/_script", {"models": [{"name": "alpha"}, {"name": "beta"}], "replies": [
            {"events": [{"text": '["one", "two"]'}]}, {"events": [{"text": "did one"}]},
            {"events": [{"text": "did two"}]}, {"events": [{"text": "all"}]}]})
        out = self.run_cmd("models")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("alpha\nbeta\n", out.stdout)
        out = self.run_cmd("delegate")
        self.assertEqual((out.returncode, out.stderr), (1, 'tovrani: delegate: usage: tovrani delegate "<task>"\n'))
        out = self.run_cmd("delegate", "write", "a", "haiku")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("\nplan:\n  1. one\n  2. two\n", out.stdout)
        self.assertIn("\x1b[1m▸ subtask 1: one\x1b[0m\n", out.stdout)
        self.assertIn("\x1b[2m· ", out.stdout)
        self.assertTrue(out.stdout.endswith("\n\n[done]\n"), out.stdout)
        missing = os.path.join(self.root, "none.gguf")
        llama = os.path.join(self.root, "llama-server")
        with open(llama, "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(llama, 0o755)
        with open(os.path.join(self.data, "tovrani.json"), "w") as f:
            json.dump({"llama_server_bin": llama}, f)
        out = self.run_cmd("spawn", missing, "abc")
        self.assertEqual(out.returncode, 1)
        self.assertTrue(out.stderr.endswith("tovrani: spawn: model not found: %s\n" % missing), out.stderr)
        out = self.run_cmd("spawn")
        self.assertEqual(out.returncode, 1)
        self.assertIn("spawn: usage: tovrani spawn ollama", out.stderr)

    def test_models_empty(self):
        self.fake.post("/_script", {"models": []})
        env = dict(self.env, PATH=os.path.join(self.root, "nobin"))
        out = self.run_cmd("models", env=env)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, "(no models — start ollama, install a CLI harness, or add GGUFs)\n")


if __name__ == "__main__":
    unittest.main()

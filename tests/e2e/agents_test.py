#!/usr/bin/env python3
"""End-to-end tests of the engine's management routes for agents, agent conversations, runs and
the inbox, and chat-app accounts: `tovrani serve` with its engine on a temporary data folder, the
fake model server and an access code, every call through the web server's /engine/api proxy."""
import json
import os
import re
import sys
import threading
import time
import unittest

EXE = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tovrani"
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_test  # noqa: E402  (its serve runner)
from e2e_support import FakeModelServer, query, read_events, wait_for  # noqa: E402

web_test.EXE = EXE
CODE = "agents-e2e_owner-code"
MODELS = [{"name": n, "capabilities": ["completion", "tools"]} for n in ("m", "m2", "slow")]


class Fake(FakeModelServer):
    def script(self, replies, default_text="fine"):
        self.post("/_script", {"models": MODELS, "replies": replies,
                               "default_reply": {"events": [{"text": default_text}]}})
        self.post("/_reset", {})


class AgentsE2E(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = Fake()
        cls.fake.script([])
        cls.s = web_test.Serve({"TOVRANI_MODEL_URL": cls.fake.url, "OLLAMA_HOST": cls.fake.url})
        with open(os.path.join(cls.s.dir, "tovrani.json"), "w") as f:
            json.dump({"api_token": CODE, "setup_completed_at": 1, "lumaweb_embed_auto": "off"}, f)
        cls.s.wait_ready()
        cls.data = cls.s.dir
        ok = wait_for(lambda: cls.call("GET", "/api/state")[0] == 200, 60)
        assert ok, cls.s.stderr()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()
        cls.fake.close()

    @classmethod
    def call(cls, method, path, body=None):
        headers = {"Authorization": "Bearer " + CODE}
        data = None
        if body is not None:
            headers["Content-Type"] = "application/json"
            data = json.dumps(body)
        status, _, raw = cls.s.request(method, "/engine" + path, headers, data)
        text = raw.decode("utf-8", "replace")
        try:
            return status, json.loads(text)
        except ValueError:
            return status, text

    def create(self, name, **extra):
        body = dict({"name": name, "persona": "You check things."}, **extra)
        return self.call("POST", "/api/agents/create", body)

    def manifest_path(self, name):
        return os.path.join(self.data, "vaulets", name, "vaulet.json")

    def db(self, name, sql, *args):
        return query(os.path.join(self.data, name), sql, *args)

    def test_agents_create_settings_delete(self):
        self.assertEqual(self.call("GET", "/api/agents")[0], 200)
        st, body = self.create("rev", schedule="daily@09:00")
        self.assertEqual((st, body), (400, "schedule requires task (the standing instruction each scheduled run performs)\n"))
        st, body = self.create("rev", schedule="daily@09:00", task="check the queue", model="m")
        self.assertEqual(st, 200, body)
        self.assertEqual((body["name"], body["schedule"], body["enabled"]), ("rev", "daily@09:00", True))
        with open(self.manifest_path("rev")) as f:
            self.assertEqual(json.load(f)["agent"]["task"], "check the queue")
        self.assertEqual(self.create("rev", task="x"), (409, "an agent named rev already exists\n"))
        listed = {a["name"]: a for a in self.call("GET", "/api/agents")[1]["agents"]}
        self.assertEqual(listed["rev"]["schedule"], "daily@09:00")

        st, body = self.call("POST", "/api/agents/settings", {"name": "rev", "approval_mode": "yolo"})
        self.assertEqual((st, body), (400, "approval_mode must be empty (inherit) or one of ask|sandbox|auto|full\n"))
        with open(self.manifest_path("rev")) as f:
            doc = json.load(f)
        doc["owner"] = "me"
        doc["agent"]["x_note"] = {"keep": [1, 2]}
        with open(self.manifest_path("rev"), "w") as f:
            json.dump(doc, f)
        st, body = self.call("POST", "/api/agents/settings",
                             {"name": "rev", "model": "m1", "enabled": False, "trusted_scopes": [" mcp:gh ", ""]})
        self.assertEqual(st, 200, body)
        rows = self.db("models.db", "SELECT model, enabled FROM agents WHERE id = 'rev'")
        self.assertEqual("|".join(str(v) for v in rows[0]), "m1|0")
        with open(self.manifest_path("rev")) as f:
            doc = json.load(f)
        self.assertEqual(doc["agent"]["trusted_scopes"], ["mcp:gh ro"])
        self.assertEqual((doc["owner"], doc["agent"]["x_note"]), ("me", {"keep": [1, 2]}))

        st, body = self.call("POST", "/api/agents/delete", {"name": "rev"})
        self.assertEqual(st, 200, body)
        self.assertRegex(body["moved_to"], r"/agents_deleted/rev-\d+$")
        self.assertTrue(os.path.isdir(body["moved_to"]))
        self.assertEqual(self.call("POST", "/api/agents/delete", {"name": "rev"}), (404, "no agent named rev\n"))

    def test_conversations(self):
        self.assertEqual(self.create("talker", model="m")[0], 200)
        st, body = self.call("POST", "/api/agents/sessions", {"name": "talker"})
        self.assertEqual(st, 200, body)
        self.assertRegex(body["id"], r"^s-agent-talker-\d{19}$")
        self.assertRegex(body["title"], r"^[A-Z][a-z]{2} \d{1,2} \d{2}:\d{2}$")
        listed = self.call("GET", "/api/agents/sessions?name=talker")[1]["sessions"]
        self.assertIn(body["id"], [s["id"] for s in listed])

        self.fake.script([{"match": {"model": "m"}, "events": [{"text": "thinking…"}], "hang": True}])
        reply = {}
        t = threading.Thread(target=lambda: reply.update(r=self.call(
            "POST", "/api/agents/chat", {"name": "talker", "message": "hello", "chat_id": "dm-t-1"})))
        t.start()
        hung = wait_for(lambda: [r for r in self.fake.chats() if r["json"].get("model") == "m"], 30)
        self.assertTrue(hung, "the agent's turn never reached the model")
        st, body = self.call("POST", "/api/chat/stop", {"chat_id": "dm-t-1"})
        self.assertEqual((st, body["stopped"]), (200, True))
        t.join(30)
        self.assertFalse(t.is_alive(), "the agent chat did not return after the stop")
        st, turn = reply["r"]
        self.assertEqual(st, 200, reply)
        self.assertEqual(turn.get("exit_reason"), "stopped", turn)  # a stop is no error
        self.assertNotIn("error", turn)

        self.fake.script([], default_text="You keep the build green.")
        self.call("POST", "/api/config", {"delegate_model": "m2"})
        st, body = self.call("POST", "/api/agents/draft", {"name": "ci", "purpose": "watch the build"})
        self.assertEqual((st, body), (200, {"persona": "You keep the build green."}))

    def test_runs_health_and_inbox(self):
        self.assertEqual(self.call("GET", "/api/notifications?limit=0"), (200, {"items": [], "unread": 0}))
        st, body = self.call("GET", "/api/agents/health?name=a&names=a,,b")
        self.assertEqual(st, 200, body)
        self.assertEqual([(h["name"], h["state"]) for h in body["health"]],
                         [("a", "never_run"), ("a", "never_run"), ("b", "never_run")])

        now = time.time()
        for i, status in enumerate(["done", "done", "error"]):
            self.db("sessions.db", "INSERT INTO scheduled_runs (id, agent, origin, status, started_at, finished_at, "
                    "model, error) VALUES (?, 'seeded', 'interactive', ?, ?, ?, 'm', ?)",
                    "manual-seeded-%d" % i, status, now + i, now + i + 0.5, "boom" if status == "error" else "")
        self.db("sessions.db", "INSERT INTO sessions (id, started_at, last_active_at) VALUES ('s-seed', ?, ?)", now, now)
        self.db("sessions.db", "INSERT INTO chat_runs (id, session_id, status, created_at, updated_at) "
                "VALUES ('manual-seeded-2', 's-seed', 'error', ?, ?)", now, now)
        for seq, (typ, payload) in enumerate([("chat.note", {"links": ["a", "b"]}),
                                              ("chat.review", {"review": "fail", "problems": ["cites a"]})], 1):
            self.db("sessions.db", "INSERT INTO chat_run_events (run_id, seq, type, payload_json, created_at) "
                    "VALUES ('manual-seeded-2', ?, ?, ?, ?)", seq, typ, json.dumps(payload), now)
        h = self.call("GET", "/api/agents/health?name=seeded")[1]["health"][0]
        self.assertEqual((h["state"], h["trend"], h["clean"], h["total"]), ("failing", ["done", "done", "error"], 2, 3))
        self.assertEqual(h["gates"], {"claim": "flagged", "links_flagged": 2, "review": "fail", "problems": ["cites a"]})

        self.assertEqual(self.call("POST", "/api/agents/memory/reset", {"agent": "ghost"}),
                         (404, "unknown agent ghost\n"))

        self.fake.script([{"match": {"model": "slow"}, "events": [{"text": "…"}], "hang": True}])
        self.assertEqual(self.create("slowpoke", model="slow")[0], 200)
        for _ in range(2):
            self.assertEqual(self.call("POST", "/api/schedules/run", {"agent": "slowpoke"}),
                             (200, {"agent": "slowpoke", "ok": True, "status": "started"}))
            wait_for(lambda: [r for r in self.fake.chats() if r["json"].get("model") == "slow"], 30)
        refused = wait_for(lambda: [e for e in read_events(self.data, "agent.schedule_error")
                                    if e["data"].get("agent") == "slowpoke"], 30)
        self.assertTrue(refused, "the second run was not refused")
        self.assertEqual(refused[0]["service"], "schedule")
        self.assertIn("slowpoke is already running", refused[0]["data"]["error"])
        runs = self.call("GET", "/api/agents/runs?name=slowpoke")[1]["runs"]
        self.assertEqual([r["status"] for r in runs], ["running"])

    def test_channels(self):
        st, body = self.call("GET", "/api/channels")
        self.assertEqual(st, 200, body)
        views = {v["id"]: v for v in body["channels"]}
        self.assertEqual(set(views), {"telegram", "signal", "discord", "slack"})
        for v in views.values():
            self.assertEqual((v["account_id"], v["status"], v["retention_days"]), ("default", "stopped", 30))
            self.assertEqual([a["account_id"] for a in v["accounts"]], ["default"])

        st, body = self.call("POST", "/api/channels/save", {"channel": "telegram", "default_think": "ON"})
        self.assertEqual((st, body), (400, 'turn defaults must be "", "on" or "off"\n'))
        self.assertEqual(self.call("POST", "/api/channels/save", {"channel": "nosuch"}),
                         (400, "no channel named nosuch\n"))
        token = "4242:e2e-SECRET-bot-token"
        key = views["telegram"]["credentials"][0]["key"]
        st, body = self.call("POST", "/api/channels/save",
                             {"channel": "telegram", "enabled": False, "values": {key: token}})
        self.assertEqual(st, 200, body)
        st, body = self.call("POST", "/api/channels/save", {"channel": "telegram", "values": {key: "  "}})
        self.assertEqual(st, 200, body)
        for path in ("/api/channels", "/api/channels?all=1"):
            st, _, raw = self.s.request("GET", "/engine" + path, {"Authorization": "Bearer " + CODE})
            self.assertNotIn(token.encode(), raw)
        tel = {v["id"]: v for v in self.call("GET", "/api/channels")[1]["channels"]}["telegram"]
        self.assertTrue(tel["credentials"][0]["is_set"])
        with open(os.path.join(self.data, "tovrani.json")) as f:
            self.assertNotIn(token, f.read())  # the settings writer seals it

        created = time.time() - 60
        self.db("channels.db", "INSERT INTO channel_pairing (channel, account_id, user_id, user_name, code, state, "
                "created_at) VALUES ('telegram', 'default', 'u1', 'Ann', 'x', 'pending', ?)", created)
        st, body = self.call("GET", "/api/channels/pairing")
        self.assertEqual(st, 200, body)
        self.assertEqual(body["ttl_sec"], 900)
        self.assertEqual(len(body["pending"]), 1)
        self.assertAlmostEqual(body["pending"][0]["expires_at"], body["pending"][0]["created_at"] + 900, places=3)
        self.assertNotIn("code", body["pending"][0])


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Chat turns through a real `tovrani serve` (its web server and the engine it hosts) against the
fake model server: a turn with tools off runs no tool however the call arrives (also from a
Telegram chat after "/tools off", on the fake Bot API), a model saved without structured output is never
constrained, a reply whose stream breaks keeps its text, and a llama-server an earlier process left
is ended at start."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from e2e_support import FakeModelServer, alive, interrupt, listening_ports, query, read_events, wait_for
from e2e_support import call_json as call

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import telegram_test as tg  # noqa: E402  (takes the executable from the command line)

EXE = tg.EXE
SECRET = "TOPSECRET-65-abc"
REFUSAL = 'tools are off for this chat, so \\"file_read\\" cannot run'
RAISE = ("Raise this model's context size in Models \u2192 settings, or turn off tools/MCP servers you are not "
         "using for this chat.")


class Serve:
    """`tovrani serve` on ports it binds itself, with a data folder, a project folder holding
    secret.txt and the model URL of the fake."""

    def __init__(self, fake_url, before_start=None):
        self.dir = tempfile.mkdtemp(prefix="tovrani-e2e-servechat-")
        self.data = os.path.join(self.dir, "data")
        self.project = os.path.join(self.dir, "project")
        for d in (self.data, self.project, os.path.join(self.dir, "home")):
            os.makedirs(d)
        with open(os.path.join(self.project, "secret.txt"), "w") as f:
            f.write(SECRET + "\n")
        with open(os.path.join(self.data, "tovrani.json"), "w") as f:
            json.dump({"project_dir": self.project, "setup_completed_at": 1}, f)
        if before_start:
            before_start(self.data)
        env = {k: v for k, v in os.environ.items() if not k.startswith("TOVRANI_")}
        env.update({"HOME": os.path.join(self.dir, "home"), "TOVRANI_DATA_DIR": self.data, "TOVRANI_PORT": "0",
                    "TOVRANI_MODEL_URL": fake_url, "TOVRANI_EMBED_PREPROVISION": "0"})
        self.err = open(os.path.join(self.dir, "serve.err"), "w+")
        self.proc = subprocess.Popen([EXE, "serve"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.err)
        self.web = None
        end = time.time() + 60
        while time.time() < end and self.web is None:
            if self.proc.poll() is not None:
                raise AssertionError("serve exited: " + self.stderr())
            ports = set(listening_ports(self.proc.pid))
            if len(ports) >= 2:  # the web server and the engine's gateway
                for port in ports:
                    try:
                        st, body = call(port, "GET", "/api/setup/status", timeout=5)
                    except OSError:
                        continue
                    if st == 200 and isinstance(body, dict) and "needs_setup" in body:
                        self.web = port
            time.sleep(0.05)
        if self.web is None:
            raise AssertionError("serve never listened on both ports: " + self.stderr())

    def stderr(self):
        self.err.seek(0)
        return self.err.read()

    def chat(self, session, message, **extra):
        body = dict({"message": message, "session_id": session, "model": "m"}, **extra)
        st, r = call(self.web, "POST", "/engine/api/chat", body)
        assert st == 200 and r.get("status") == "accepted", (st, r)
        return r["chat_id"]

    def events(self, chat_id, topic):
        return [e["data"] for e in read_events(self.data, topic) if (e.get("data") or {}).get("chat_id") == chat_id]

    def done(self, chat_id):
        found = wait_for(lambda: self.events(chat_id, "chat.done"), 60)
        assert found, "no chat.done for %s: %s" % (chat_id, self.stderr()[-2000:])
        return found[0]

    def messages(self, session):
        return query(os.path.join(self.data, "sessions.db"),
                     "SELECT role, content FROM session_messages WHERE session_id = ? ORDER BY seq", session)

    def close(self):
        interrupt(self.proc)
        self.err.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def model(name, declared):
    return {"name": name, "capabilities": ["completion", "tools"], "model_info": {"llama.context_length": declared}}


def read_call(path="secret.txt"):
    return {"events": [{"tool_call": {"name": "file_read", "arguments": {"path": path}}}]}


def budget_chars(window):
    """The characters a prompt may fill in a window (no output limit)."""
    return 4 * max(window - window // 4 - 1500, window // 2)


def package_chars(body):
    n = 0
    for m in body["messages"]:
        n += len(m.get("role", "")) + len(m.get("content", ""))
        for c in m.get("tool_calls") or []:
            n += len(c["function"]["name"]) + len(json.dumps(c["function"].get("arguments", {}), separators=(",", ":")))
    for t in body.get("tools") or []:
        f = t["function"]
        n += len(f["name"]) + len(f.get("description", "")) + len(json.dumps(f.get("parameters"), separators=(",", ":")))
    return n


class ServeChatTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeModelServer()
        cls.fake.post("/_script", {"models": [model("m", 32768), model("small", 8192)]})
        cls.s = Serve(cls.fake.url)

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        cls.fake.close()

    def script(self, replies):
        self.fake.post("/_script", {"models": [model("m", 32768), model("small", 8192)], "replies": replies,
                                    "default_reply": {"events": [{"text": "fine"}]}})
        self.fake.post("/_reset", {})

    def test_tools_off_runs_no_tool_however_the_call_arrives(self):
        self.script([read_call(), {"events": [{"text": "I could not read it."}]}])
        chat_id = self.s.chat("s-off", "what is in secret.txt?")
        done = self.s.done(chat_id)
        self.assertEqual(done.get("error", ""), "", done)
        reqs = [r["json"] for r in self.fake.chats()]
        self.assertEqual(len(reqs), 2, reqs)
        for body in reqs:
            self.assertFalse(body.get("tools"), "a tools-off turn offered tools")
            self.assertNotIn(SECRET, json.dumps(body))
        tool_rows = [m for m in reqs[1]["messages"] if m.get("role") == "tool"]
        self.assertEqual(len(tool_rows), 1, reqs[1]["messages"])
        self.assertIn(REFUSAL, tool_rows[0]["content"])
        results = self.s.events(chat_id, "chat.tool_result")
        self.assertEqual(len(results), 1, results)
        self.assertIn(REFUSAL, results[0]["result"])
        self.assertNotIn(SECRET, json.dumps(read_events(self.s.data)))

        # The session's other doors refuse the same: the gateway's call endpoint, and the tool list a
        # coding agent's MCP child is given.
        st, r = call(self.s.web, "POST", "/engine/api/call",
                     {"tool": "file_read", "args": {"session_id": "s-off", "path": "secret.txt"}})
        self.assertEqual((r.get("reason"), r.get("result", "")), ("not_granted", ""), r)
        self.assertIn("tools are off for this chat", r["error"])
        st, listed = call(self.s.web, "GET", "/engine/api/authz/tools?session=s-off")
        self.assertEqual((st, listed["known"], listed["tools"], listed["pre_allow"]), (200, True, [], []), listed)
        # A tools-on turn in the same session may read it again.
        self.script([read_call(), {"events": [{"text": "read"}]}])
        self.s.done(self.s.chat("s-off", "and now?", tools=True))
        self.assertIn(SECRET, json.dumps(self.fake.chats()[-1]["json"]))

    def test_a_model_saved_without_structured_output_is_never_constrained(self):
        st, r = call(self.s.web, "POST", "/api/model/config", {"id": "m", "structured_output": "no"})
        self.assertEqual(st, 200, r)
        self.addCleanup(call, self.s.web, "POST", "/api/model/config", {"id": "m", "structured_output": ""})
        self.script([{"events": []}, {"events": [{"text": "late"}]}])
        chat_id = self.s.chat("s-schema", "do the thing", tools=True)
        self.s.done(chat_id)
        for r in self.fake.chats():
            self.assertNotIn("format", r["json"])
            self.assertNotIn("Reply with ONLY a JSON object", json.dumps(r["json"]))

    def test_a_stream_that_breaks_keeps_what_it_said(self):
        self.script([{"events": [{"text": "partial answer "}, {"text": "so far"}, {"delay_ms": 50}, {"drop": True}]}])
        chat_id = self.s.chat("s-broke", "tell me")
        done = self.s.done(chat_id)
        self.assertTrue(done["error"], done)
        want = "partial answer so far\n\n\u26a0 The reply stream broke here, before the answer was finished: " + done["error"]
        self.assertEqual(done["answer"], want)
        self.assertEqual(self.s.messages("s-broke"), [("user", "tell me"), ("assistant", want)])
        status = query(os.path.join(self.s.data, "sessions.db"), "SELECT status FROM chat_runs WHERE id = ?", chat_id)
        self.assertEqual(status, [("failed",)])
        self.assertEqual(len(self.fake.chats()), 1)  # text had streamed: not retried


class ChannelToolsOffTest(unittest.TestCase):
    def test_tools_off_in_a_telegram_chat_reads_nothing(self):
        model = tg.FakeModel()
        self.addCleanup(model.close)
        model.script([], default="ok")
        bot = tg.FakeTelegram()
        self.addCleanup(bot.close)
        e = tg.Engine(model, bot, {"channels": [tg.account(bot.base)]})
        self.addCleanup(e.close)
        with open(os.path.join(e.home, "secret.txt"), "w") as f:
            f.write(SECRET + "\n")
        bot.wait_calls("getUpdates", 1)
        bot.push(tg.message(1, 42, "hi"))
        sent = bot.wait_calls("sendMessage", 1)[-1]["params"]["text"]
        code = sent.split("Your pairing code is: ")[1][:8]
        self.assertEqual(e.channels("approve", "telegram", code).returncode, 0)

        def said(text):
            return wait_for(lambda: [c for c in bot.calls("sendMessage") if text in c["params"]["text"]])

        bot.push(tg.message(2, 42, "/tools off"))
        self.assertTrue(said("Done \u2014 tools is off for this chat."), bot.calls("sendMessage"))
        model.script([read_call(), {"events": [{"text": "nothing was read"}]}])
        model.post("/_reset", {})
        bot.push(tg.message(3, 42, "what is in secret.txt?"))
        self.assertTrue(said("nothing was read"), bot.calls("sendMessage"))
        reqs = [r["json"] for r in model.chats()]
        self.assertEqual(len(reqs), 2, reqs)
        for body in reqs:
            self.assertFalse(body.get("tools"))
            self.assertNotIn(SECRET, json.dumps(body))
        tool_rows = [m for m in reqs[1]["messages"] if m.get("role") == "tool"]
        self.assertEqual(len(tool_rows), 1, reqs[1]["messages"])
        self.assertIn(REFUSAL, tool_rows[0]["content"])


class LeftoverServerTest(unittest.TestCase):
    def test_start_ends_the_llama_server_an_earlier_process_left(self):
        fake = FakeModelServer()
        self.addCleanup(fake.close)
        # A stand-in for a llama-server an earlier serve started and never ended: its command line
        # names llama-server, and the data folder's record names it.
        leftover = subprocess.Popen(["llama-server", "300"], executable="/bin/sleep", stdin=subprocess.DEVNULL,
                                    start_new_session=True)
        self.addCleanup(lambda: (leftover.poll() is None and leftover.kill(), leftover.wait()))

        def record(data):
            with open(os.path.join(data, "llama_servers.json"), "w") as f:
                json.dump({"41999": leftover.pid}, f)

        s = Serve(fake.url, before_start=record)
        self.addCleanup(s.close)
        self.assertTrue(wait_for(lambda: leftover.poll() is not None, 30), "the leftover llama-server still runs")
        self.assertFalse(alive(leftover.pid))
        with open(os.path.join(s.data, "llama_servers.json")) as f:
            self.assertEqual(json.load(f), {})


if __name__ == "__main__":
    unittest.main(verbosity=2)

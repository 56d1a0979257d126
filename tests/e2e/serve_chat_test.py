#!/usr/bin/env python3
"""Chat turns through a real `tovrani serve` (its web server and the engine it hosts) against the
fake model server: a turn with tools off runs no tool however the call arrives (also from a
Telegram chat after "/tools off", on the fake Bot API), a tools-on turn keeps its conversation or
says what it left out, a model saved without structured output is never
constrained, a reply whose stream breaks keeps its text, a command the model runs finds the engine,
and a llama-server an earlier process left is ended at start."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from e2e_support import FakeModelServer, alive, child_log, interrupt, listening_ports, query, read_events, wait_for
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
        self.err = child_log(os.path.join(self.dir, "serve.err"))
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
    """The size of a request as the engine counts it against the budget: the bytes of every role,
    text, call and tool schema."""
    def size(*parts):
        return sum(len((p if isinstance(p, str) else json.dumps(p, separators=(",", ":"), ensure_ascii=False))
                       .encode()) for p in parts)
    n = 0
    for m in body["messages"]:
        n += size(m.get("role", ""), m.get("content", ""))
        for c in m.get("tool_calls") or []:
            n += size(c["function"]["name"], c["function"].get("arguments", {}))
    for t in body.get("tools") or []:
        f = t["function"]
        n += size(f["name"], f.get("description", ""), f.get("parameters"))
    return n


MODELS = [model("m", 32768), model("mid", 12288), model("small", 8192)]


class ServeChatTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeModelServer()
        cls.fake.post("/_script", {"models": MODELS})
        cls.s = Serve(cls.fake.url)

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        cls.fake.close()

    def script(self, replies):
        self.fake.post("/_script", {"models": MODELS, "replies": replies,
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
        # The MCP server's own tools, which no service lists, are refused by name.
        self.assertEqual(listed["denied"]["tovrani_models"], 'tools are off for this chat, so "tovrani_models" cannot run')
        # A tools-on turn in the same session may read it again.
        self.script([read_call(), {"events": [{"text": "read"}]}])
        self.s.done(self.s.chat("s-off", "and now?", tools=True))
        self.assertIn(SECRET, json.dumps(self.fake.chats()[-1]["json"]))

    def turn_request(self, text):
        """The first chat request whose last message is the user's text (not a title or summary call).
        The engine stamps the time after the text of a user message, so the text is looked for in it."""
        for r in self.fake.chats():
            msgs = (r.get("json") or {}).get("messages") or []
            if msgs and msgs[-1].get("role") == "user" and text in msgs[-1].get("content", ""):
                return r["json"]
        self.fail("no request for %r among %s" % (text, [r.get("json") for r in self.fake.chats()]))

    def tools_on_after_exchanges(self, session, model_name, size, text):
        """Three exchanges with tools off, each question about size characters long, then a tools-on
        turn saying text: its chat id, and its request to the model."""
        self.script([])
        for i in range(3):
            question = "question %d about the garden " % i
            self.s.done(self.s.chat(session, question + "x" * (size - len(question)), model=model_name))
        self.fake.post("/_reset", {})
        chat_id = self.s.chat(session, text, model=model_name, tools=True)
        self.assertEqual(self.s.done(chat_id).get("error", ""), "")
        return chat_id, self.turn_request(text)

    def test_a_tools_on_turn_grows_its_window_for_the_conversation(self):
        # "mid" declares 12288 tokens, so its window is 6144: too small for 31 tool schemas and the
        # three exchanges, which the declared length holds.
        chat_id, body = self.tools_on_after_exchanges("s-grow", "mid", 1500, "now with tools")
        self.assertTrue(body.get("tools"))
        users = [m["content"] for m in body["messages"] if m["role"] == "user"]
        self.assertEqual(len(users), 4, users)  # the three earlier questions and this one
        self.assertIn("question 0 about the garden", users[0])
        num_ctx = body["options"]["num_ctx"]
        self.assertGreater(num_ctx, 6144)
        self.assertLessEqual(num_ctx, 12288)
        self.assertEqual(num_ctx % 1024, 0)
        self.assertLessEqual(package_chars(body), budget_chars(num_ctx))
        self.assertGreater(package_chars(body), budget_chars(6144))
        ctx = self.s.events(chat_id, "chat.context")[0]
        self.assertEqual((ctx["runtime_ctx_tokens"], ctx["history_messages"]), (num_ctx, 6))
        self.assertFalse([n for n in self.s.events(chat_id, "chat.note") if "history_left_out" in n])

    def test_a_window_too_small_for_the_tools_says_what_it_left_out(self):
        # "small" declares 8192 tokens: the tool schemas leave room for about one of these exchanges.
        chat_id, body = self.tools_on_after_exchanges("s-small", "small", 2500, "now with tools too")
        self.assertEqual(body["options"]["num_ctx"], 8192)  # the whole declared length
        self.assertLessEqual(package_chars(body), budget_chars(8192))
        notes = [n for n in self.s.events(chat_id, "chat.note") if "history_left_out" in n]
        self.assertEqual(len(notes), 1, self.s.events(chat_id, "chat.note"))
        left_out = notes[0]["history_left_out"]
        self.assertIn(left_out, (2, 4, 6))  # whole exchanges
        self.assertEqual(notes[0]["window_tokens"], 8192)
        ctx = self.s.events(chat_id, "chat.context")[0]
        self.assertEqual((ctx["runtime_ctx_tokens"], ctx["history_messages"] + left_out), (8192, 6))
        # What was sent is the most recent exchanges, whole, and the current message.
        sent = [m["content"] for m in body["messages"] if m["role"] != "system"]
        self.assertEqual(len(sent), 6 - left_out + 1)
        kept = [m["content"] for m in body["messages"] if m["role"] == "user"][:-1]
        self.assertEqual([q[:len("question 0")] for q in kept],
                         ["question %d" % i for i in range(3 - len(kept), 3)])
        text = notes[0]["note"]
        self.assertIn("the %d earliest message(s) were left out" % left_out, text)
        self.assertRegex(text, r"\d+ tool schemas \u2248 \d+ tokens \u00b7 system prompt \u2248 \d+ .*"
                               r"conversation \u2248 \d+")
        self.assertTrue(text.endswith(RAISE), text)
        stored = query(os.path.join(self.s.data, "sessions.db"),
                       "SELECT COUNT(*) FROM chat_run_events WHERE run_id = ? AND type = 'chat.note' "
                       "AND payload_json LIKE '%history_left_out%'", chat_id)
        self.assertEqual(stored[0][0], 1)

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

    def test_a_command_the_model_runs_finds_the_engine(self):
        # serve hands its engine's address to the children started once the engine runs: a
        # command the model runs can reach the engine.
        out = os.path.join(self.s.dir, "engine-addr.txt")
        self.script([{"events": [{"tool_call": {"name": "cli_exec", "arguments": {
                         "command": "printenv TOVRANI_ENGINE_ADDR > %s" % out}}}]},
                     {"events": [{"text": "found it"}]}])
        chat_id = self.s.chat("s-engine-addr", "where is the engine?", tools=True)

        def approved():
            st, pending = call(self.s.web, "GET", "/engine/api/approvals")
            for p in (pending or {}).get("pending") or []:
                call(self.s.web, "POST", "/engine/api/approvals/decide", {"id": p["id"], "allow": True})
            return os.path.exists(out)
        self.assertTrue(wait_for(approved, 60), self.s.stderr()[-2000:])
        self.assertEqual(self.s.done(chat_id).get("error", ""), "")
        with open(out) as f:
            addr = f.read().strip()
        self.assertRegex(addr, r"^127\.0\.0\.1:\d+$")
        self.assertEqual(call(int(addr.rsplit(":", 1)[1]), "GET", "/healthz"), (200, b"ok"))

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

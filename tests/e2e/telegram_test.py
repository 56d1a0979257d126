#!/usr/bin/env python3
"""End-to-end tests of the Telegram channel: `tovrani engine start` with a Telegram account in
tovrani.json, against the fake Bot API (tests/fakes, the fake_telegram program, reached through
the account's "api_base") and the fake model server: the start, pairing, answers, approval cards
in the approval inbox decided by a button press, and a rejected token."""
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

EXE = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tovrani"
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import FakeModelServer, post, wait_for  # noqa: E402
HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_TELEGRAM = os.path.join(os.path.dirname(os.path.abspath(EXE)), "tests", "fakes", "fake_telegram")
TOKEN = "123456789:AAfakeTOKEN_for-tests0123456789"
MODEL = "m"
ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
PROGRESS = "💭 thinking…"  # the progress line a turn shows while it runs


class FakeModel(FakeModelServer):
    def script(self, replies, default="fine"):
        post(self.url + "/_script", {"models": [{"name": MODEL, "capabilities": ["completion", "tools"]}],
                                     "replies": replies, "default_reply": {"events": [{"text": default}]}})


class FakeTelegram:
    def __init__(self, token=TOKEN):
        self.proc = subprocess.Popen([FAKE_TELEGRAM, "--token", token], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.url = "http://127.0.0.1:%s" % self.proc.stdout.readline().strip()
        self.base = self.url + "/bot" + token + "/"

    def push(self, *updates):
        post(self.url + "/_updates", list(updates))

    def calls(self, method=None):
        all_calls = json.loads(urllib.request.urlopen(self.url + "/_calls", timeout=10).read())
        return [c for c in all_calls if method is None or c["method"] == method]

    def wait_calls(self, method, n):
        return wait_for(lambda: len(self.calls(method)) >= n and self.calls(method))

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)
        self.proc.stdout.close()


def message(update, user, text, chat=None, ctype="private"):
    return {"update_id": update, "message": {
        "message_id": update, "text": text,
        "from": {"id": user, "is_bot": False, "username": "u%d" % user, "first_name": "U"},
        "chat": {"id": chat or user, "type": ctype}}}


def press(update, user, chat, data, ctype="private"):
    return {"update_id": update, "callback_query": {
        "id": "cb%d" % update, "data": data, "from": {"id": user, "username": "u%d" % user},
        "message": {"message_id": 1, "chat": {"id": chat, "type": ctype}}}}


class Engine:
    """One `tovrani engine start` whose data folder is also its settings folder."""

    def __init__(self, model, telegram, settings):
        self.root = tempfile.mkdtemp(prefix="tovrani-e2e-telegram-")
        self.data = os.path.join(self.root, "data")
        self.home = os.path.join(self.root, "home")
        for d in (self.data, self.home):
            os.makedirs(d)
        self.settings = os.path.join(self.data, "tovrani.json")
        with open(self.settings, "w") as f:
            json.dump(settings, f)
        self.env = dict(os.environ, TOVRANI_DATA_DIR=self.data, HOME=self.home,
                        TOVRANI_SECRET_KEY_FILE=os.path.join(self.root, "secret.key"))
        self.stderr = []
        self.proc = subprocess.Popen([EXE, "engine", "start", "--bind", "127.0.0.1:0", "--data", self.data,
                                      "--root", self.home, "--ollama", model.url, "--model", MODEL],
                                     env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        banner = [self.proc.stdout.readline() for _ in range(4)]
        threading.Thread(target=lambda: [None for _ in self.proc.stdout], daemon=True).start()
        threading.Thread(target=lambda: [self.stderr.append(l.rstrip("\n")) for l in self.proc.stderr],
                         daemon=True).start()
        gw = [l for l in banner if l.strip().startswith("gateway:")]
        if not gw:
            raise RuntimeError("no banner: %r" % banner)
        self.url = gw[0].split()[1]

    def chat(self, text, session_id=None):
        # A browser turn with Tools on: a turn offered no tools runs none.
        body = {"message": text, "tools": True}
        if session_id:
            body["session_id"] = session_id
        return self.post("/api/chat", body)

    def get(self, path):
        return json.loads(urllib.request.urlopen(self.url + path, timeout=30).read())

    def post(self, path, body):
        req = urllib.request.Request(self.url + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        return json.loads(urllib.request.urlopen(req, timeout=30).read())

    def channels(self, *args):
        return subprocess.run([EXE, "channels"] + list(args), env=self.env, capture_output=True, text=True,
                              timeout=60)

    def inbox(self):
        db = sqlite3.connect(os.path.join(self.data, "channels.db"))
        try:
            return dict(db.execute("SELECT event_id, status FROM channel_inbox WHERE channel = 'telegram'"))
        finally:
            db.close()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(30)
        for pipe in (self.proc.stdout, self.proc.stderr):
            try:
                pipe.close()
            except Exception:
                pass
        shutil.rmtree(self.root, ignore_errors=True)


def account(base, token=TOKEN):
    return {"channel": "telegram", "enabled": True, "values": {"token": token, "api_base": base}}


class TelegramTest(unittest.TestCase):
    def setUp(self):
        self.model = FakeModel()
        self.addCleanup(self.model.close)
        self.model.script([], default="**ok**")
        self.tg = FakeTelegram()
        self.addCleanup(self.tg.close)

    def start(self, **settings):
        e = Engine(self.model, self.tg, dict(settings, channels=[account(self.tg.base)]))
        self.addCleanup(e.close)
        self.addCleanup(lambda: self.assertFalse([l for l in e.stderr if TOKEN in l]))
        return e

    def pair(self, e, user, update):
        """A stranger's first message gets the pairing text; the owner approves the code."""
        sends = len(self.tg.calls("sendMessage"))
        self.tg.push(message(update, user, "hi"))
        sent = self.tg.wait_calls("sendMessage", sends + 1)[-1]["params"]
        code = re.search(r"Your pairing code is: ([%s]{8})" % ALPHABET, sent["text"]).group(1)
        out = e.channels("approve", "telegram", code)
        self.assertEqual(out.returncode, 0, out.stderr)
        return sent, code

    def test_start_pairing_and_answers(self):
        e = self.start()
        calls = self.tg.wait_calls("getUpdates", 1) and self.tg.calls()
        self.assertEqual([c["method"] for c in calls[:3]], ["getMe", "setMyCommands", "getUpdates"])
        self.assertEqual(calls[0]["params"], None)
        self.assertEqual([c["command"] for c in calls[1]["params"]["commands"]],
                         ["start", "help", "stop", "status", "models"])
        self.assertEqual(calls[2]["params"], {"offset": 0, "timeout": 50,
                                              "allowed_updates": ["message", "my_chat_member", "callback_query"]})
        self.assertTrue(wait_for(lambda: "[telegram] connected as @tbot" in e.stderr), e.stderr)
        # The plain token in the settings is sealed once the engine has read them.
        with open(e.settings) as f:
            saved = json.load(f)["channels"][0]["values"]["token"]
        self.assertTrue(saved.startswith("tvsec1:"), saved)

        sent, code = self.pair(e, 42, 7)
        self.assertEqual(sent["parse_mode"], "HTML")
        self.assertIn("<code>tovrani channels approve telegram %s</code>" % code, sent["text"])
        self.assertTrue(self.tg.calls("sendChatAction"))
        self.assertTrue(wait_for(lambda: self.tg.calls("getUpdates")[-1]["params"]["offset"] == 8))

        self.tg.push(message(8, 42, "hello"))

        def answers():
            return [c["params"] for c in self.tg.calls("sendMessage") if c["params"]["text"] == "<b>ok</b>"]
        answer = wait_for(answers)
        self.assertTrue(answer, self.tg.calls("sendMessage"))
        self.assertEqual((answer[0]["chat_id"], answer[0]["parse_mode"]), ("42", "HTML"))
        self.assertTrue(wait_for(lambda: e.inbox() == {"7": "delivered", "8": "delivered"}), e.inbox())
        # The same update handed out again is recognised and not answered twice.
        again = message(8, 42, "hello")
        again["redeliver"] = True
        self.tg.push(again)
        # Messages are handled in order: once the next one is answered, the repeat was handled.
        self.tg.push(message(9, 42, "next"))
        self.assertTrue(wait_for(lambda: e.inbox().get("9") == "delivered"), e.inbox())
        self.assertEqual(len(answers()), 2)

    def test_approval_inbox_decides_a_browser_turn(self):
        e = self.start(channel_approval_mode="decide", channel_approval_inbox="s-ch-telegram:default:direct:42")
        self.tg.wait_calls("getUpdates", 1)
        self.pair(e, 42, 1)
        call = {"tool_call": {"name": "file_write", "arguments": {"path": "out.txt", "content": "written"}}}
        self.model.script([{"events": [call]}, {"events": [{"text": "all done"}]}])
        e.chat("write the file")

        def card():
            return [c for c in self.tg.calls("sendMessage") if c["params"].get("reply_markup")]
        cards = wait_for(card)
        self.assertTrue(cards, self.tg.calls("sendMessage"))
        params = cards[0]["params"]
        self.assertEqual(params["parse_mode"], "HTML")
        self.assertTrue(params["text"].startswith("🔐 <b>Tovrani needs permission</b>\n<pre>"), params["text"])
        buttons = params["reply_markup"]["inline_keyboard"][0]
        self.assertEqual([b["text"] for b in buttons], ["✅ Approve", "🚫 Deny", "🔍 Details"])
        approval = buttons[0]["callback_data"][3:]
        self.assertEqual([b["callback_data"] for b in buttons], ["ap:" + approval, "dn:" + approval, "dt:" + approval])

        self.tg.push(press(2, 42, 42, "ap:" + approval))
        answered = self.tg.wait_calls("answerCallbackQuery", 1)[0]["params"]
        self.assertEqual(answered["text"], "Approved — Tovrani is continuing.")
        self.assertTrue(self.tg.wait_calls("editMessageReplyMarkup", 1))
        self.assertTrue(wait_for(lambda: any(c["params"]["text"] == "✅ Approved — Tovrani is continuing."
                                             for c in self.tg.calls("sendMessage"))))
        target = os.path.join(e.home, "out.txt")
        self.assertTrue(wait_for(lambda: os.path.exists(target)))
        with open(target) as f:
            self.assertEqual(f.read(), "written")
        # A press on a finished request.
        self.tg.push(press(3, 42, 42, "ap:" + approval))
        late = self.tg.wait_calls("answerCallbackQuery", 2)[1]["params"]
        self.assertEqual(late["text"], "That request has already finished — it expired or was answered elsewhere.")

    def test_a_card_shows_the_whole_command_or_offers_no_decision(self):
        e = self.start(channel_approval_mode="decide", channel_approval_inbox="s-ch-telegram:default:direct:42")
        self.tg.wait_calls("getUpdates", 1)
        self.pair(e, 42, 1)
        marker = os.path.join(e.root, "marker")
        short = "rm -f -- *.keep* my_notes `x`\n\n\n\ntouch " + marker
        long = "\n".join(["echo %d" % i for i in range(40)] + ["touch " + marker])
        calls = [{"tool_call": {"name": "cli_exec", "arguments": {"command": c}}} for c in (short, long)]
        self.model.script([{"events": [calls[0]]}, {"events": [{"text": "first done"}]},
                           {"events": [calls[1]]}, {"events": [{"text": "second done"}]}])

        def cards():
            return [c["params"] for c in self.tg.calls("sendMessage") if "needs permission" in c["params"]["text"]]
        e.chat("run the short one")
        first = wait_for(cards)
        self.assertTrue(first, self.tg.calls("sendMessage"))
        # Every line of the command is on the card that offers the decision, every character as it
        # runs: in HTML, stars, underscores and backticks are no markup.
        self.assertEqual(first[0]["parse_mode"], "HTML")
        self.assertTrue(first[0]["text"].startswith("🔐 <b>Tovrani needs permission</b>\n<pre>"), first[0]["text"])
        self.assertTrue(first[0]["text"].endswith("rm -f -- *.keep* my_notes `x`\n\n\n\ntouch " + marker + "</pre>"),
                        first[0]["text"])
        self.assertEqual([b["text"] for b in first[0]["reply_markup"]["inline_keyboard"][0]], ["✅ Approve", "🚫 Deny"])
        approval = first[0]["reply_markup"]["inline_keyboard"][0][1]["callback_data"][3:]
        self.tg.push(press(2, 42, 42, "dn:" + approval))
        self.assertEqual(self.tg.wait_calls("answerCallbackQuery", 1)[0]["params"]["text"],
                         "Denied — Tovrani will not run it.")

        # A session of its own: the first turn may still be ending (a message for it would join it),
        # and the card asked for here is told apart by its command, not by its place in the list.
        e.chat("run the long one", session_id="s-long")
        second = wait_for(lambda: [c for c in cards() if "echo 39" in c["text"] or "too long" in c["text"]])
        self.assertTrue(second, self.tg.calls("sendMessage"))
        # Too long for a card: no chat decision, and it says where to decide.
        self.assertNotIn("reply_markup", second[0])
        self.assertNotIn("touch", second[0]["text"])
        self.assertIn("(too long to show here in full)", second[0]["text"])
        self.assertTrue(second[0]["text"].endswith("\n\nOpen Tovrani to approve or deny."), second[0]["text"])
        # A press made by hand for that request decides nothing: it stays pending for Tovrani.
        pending = wait_for(lambda: [p for p in e.get("/api/approvals")["pending"] if "touch" in p["label"]])
        self.assertTrue(pending, e.get("/api/approvals"))
        hidden = pending[0]["id"]
        for update, data in ((3, "ap:"), (4, "dn:")):
            self.tg.push(press(update, 42, 42, data + hidden))
            self.assertEqual(self.tg.wait_calls("answerCallbackQuery", update - 1)[update - 2]["params"]["text"],
                             "This request is too long to show in a chat — open Tovrani to approve or deny.")
        self.assertEqual([p["id"] for p in e.get("/api/approvals")["pending"]], [hidden])
        self.assertFalse(os.path.exists(marker))
        e.post("/api/approvals/decide", {"id": hidden, "allow": False})
        self.assertTrue(wait_for(lambda: not e.get("/api/approvals")["pending"]))
        self.assertFalse(os.path.exists(marker))

    def test_in_a_group_only_the_turns_sender_decides(self):
        e = self.start(channel_approval_mode="decide")
        self.tg.wait_calls("getUpdates", 1)
        self.pair(e, 1, 1)
        self.pair(e, 2, 2)
        out = e.channels("allow-group", "telegram", "-100")
        self.assertEqual(out.returncode, 0, out.stderr)
        call = {"tool_call": {"name": "file_write", "arguments": {"path": "group.txt", "content": "from A"}}}
        self.model.script([{"events": [call]}, {"events": [{"text": "all done"}]}])
        self.tg.push(message(3, 1, "@tbot write the file", chat=-100, ctype="supergroup"))

        def card():
            return [c["params"] for c in self.tg.calls("sendMessage")
                    if c["params"].get("reply_markup") and c["params"]["chat_id"] == "-100"]
        cards = wait_for(card)
        self.assertTrue(cards, self.tg.calls("sendMessage"))
        approval = cards[0]["reply_markup"]["inline_keyboard"][0][0]["callback_data"][3:]

        self.tg.push(press(4, 2, -100, "ap:" + approval, "supergroup"))
        self.assertEqual(self.tg.wait_calls("answerCallbackQuery", 1)[0]["params"]["text"], "Not for you.")
        self.assertEqual(self.tg.calls("editMessageReplyMarkup"), [])
        self.tg.push(press(5, 1, -100, "ap:" + approval, "supergroup"))
        self.assertEqual(self.tg.wait_calls("answerCallbackQuery", 2)[1]["params"]["text"],
                         "Approved — Tovrani is continuing.")
        self.assertTrue(wait_for(lambda: any(c["params"]["text"] == "all done" and c["params"]["chat_id"] == "-100"
                                             for c in self.tg.calls("sendMessage"))), self.tg.calls("sendMessage"))
        with open(os.path.join(e.home, "group.txt")) as f:
            self.assertEqual(f.read(), "from A")

    def test_a_rejected_token_stops_for_good(self):
        e = Engine(self.model, self.tg, {"channels": [account(self.tg.url + "/bot987654321:wrongTOKEN/",
                                                              "987654321:wrongTOKEN")]})
        self.addCleanup(e.close)
        want = ("[channels] telegram:default stopped for good: permanent channel failure: telegram rejected this "
                "bot token: telegram HTTP 401: Unauthorized")
        self.assertTrue(wait_for(lambda: want in e.stderr), e.stderr)
        # The line is written once the account is given up: no second attempt follows it.
        self.assertEqual(len(self.tg.calls("getMe")), 1)
        self.assertFalse([l for l in e.stderr if "wrongTOKEN" in l])

    def api(self, e, path):
        return json.loads(urllib.request.urlopen(e.url + path, timeout=30).read())

    def test_a_quote_stays_inside_its_link_and_ids_that_are_no_integers_are_dropped(self):
        e = self.start()
        self.tg.wait_calls("getUpdates", 1)
        self.pair(e, 42, 1)
        sends = len(self.tg.calls("sendMessage"))
        # A message and a button press whose ids are strings name nobody: no pairing text, no answer.
        odd = message(2, 43, "hi")
        odd["message"]["from"]["id"] = "43"
        odd["message"]["chat"]["id"] = "43"
        odd_press = press(3, 42, 42, "ap:x")
        odd_press["callback_query"]["from"]["id"] = "42"
        self.tg.push(odd, odd_press)
        # The answer holds a link whose address carries a quote.
        self.model.script([], default='see [click](https://evil.example/"onmouseover="x) now')
        self.tg.push(message(4, 42, "a link please"))
        self.assertTrue(wait_for(lambda: e.inbox().get("4") == "delivered"), (e.inbox(), e.stderr))
        sent = [c["params"] for c in self.tg.calls("sendMessage")[sends:] if c["params"]["text"] != PROGRESS]
        self.assertEqual(len(sent), 1, sent)  # the answer, and nothing for the strangers with string ids
        self.assertEqual((sent[0]["chat_id"], sent[0]["parse_mode"]), ("42", "HTML"))
        self.assertTrue(sent[0]["text"].startswith(
            'see <a href="https://evil.example/&quot;onmouseover=&quot;x">click</a> now'), sent[0]["text"])
        self.assertEqual(self.tg.calls("answerCallbackQuery"), [])
        self.assertEqual(set(e.inbox()), {"1", "4"})

    def test_a_rate_limits_wait_is_waited_out(self):
        e = self.start()
        self.tg.wait_calls("getUpdates", 1)
        self.pair(e, 42, 1)
        sends = len(self.tg.calls("sendMessage"))
        post(self.tg.url + "/_fail", {"method": "sendMessage", "status": 429,
                                      "description": "Too Many Requests: retry after 7", "retry_after": 7})
        self.tg.push(message(2, 42, "hello"))
        self.tg.wait_calls("sendMessage", sends + 1)
        refused_at = time.time()
        self.assertTrue(wait_for(lambda: e.inbox().get("2") == "delivered", 30), (e.inbox(), e.stderr))
        waited = time.time() - refused_at
        # One refused try, then one after the wait that went through: nothing inside the wait.
        sent = [c["params"]["text"] for c in self.tg.calls("sendMessage")[sends:] if c["params"]["text"] != PROGRESS]
        self.assertEqual(sent, ["<b>ok</b>", "<b>ok</b>"])
        self.assertGreater(waited, 6)

    def test_an_account_saved_without_an_id_is_listed_once(self):
        e = self.start()
        self.assertTrue(wait_for(lambda: "[telegram] connected as @tbot" in e.stderr), e.stderr)
        view = {v["id"]: v for v in self.api(e, "/api/channels")["channels"]}["telegram"]
        self.assertEqual((view["account_id"], view["enabled"], view["configured"], view["status"]),
                         ("default", True, True, "running"))
        self.assertEqual([(a["account_id"], a["enabled"], a["configured"], a["status"]) for a in view["accounts"]],
                         [("default", True, True, "running")])


if __name__ == "__main__":
    unittest.main()

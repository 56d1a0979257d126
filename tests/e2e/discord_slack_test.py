#!/usr/bin/env python3
"""End-to-end tests of the Discord and Slack adapters: `tovrani engine start` with a Discord
account and a Slack account against tests/fakes/fake_chat_apps.py (Discord's REST API and
gateway, Slack's Web API and Socket Mode, on loopback) and the fake model server."""
import json
import os
import re
import subprocess
import time
import unittest
import urllib.request

import engine_test as et  # takes the executable argument
from engine_test import Engine, Fake, wait_for
from e2e_support import FakeChild, scratch_dir

HERE = os.path.dirname(os.path.abspath(__file__))
CHAT_FAKE = os.path.join(HERE, "..", "fakes", "fake_chat_apps.py")
DISCORD_TOKEN = "MTIz.e2e-discord-bot-token"
APP_TOKEN = "xapp-1-e2e-app-level-token"
BOT_TOKEN = "xoxb-1-e2e-bot-token"
IDENTIFY = ('{"op":2,"d":{"token":"%s","intents":37376,"properties":{"os":"linux","browser":"tovrani",'
            '"device":"tovrani"}}}' % DISCORD_TOKEN)


class ChatFake(FakeChild):
    def __init__(self):
        super().__init__(CHAT_FAKE)

    def post(self, path, body):
        return json.loads(super().post(path, body))

    def push(self, kind, frame):
        return self.post("/_push", {"kind": kind, "frame": frame})

    def events(self, type_=None, kind=None):
        evs = json.loads(urllib.request.urlopen(self.url + "/_events", timeout=10).read())
        return [e for e in evs if (type_ is None or e["type"] == type_) and (kind is None or e.get("kind") == kind)]

    def http(self, path):
        return [e for e in self.events("http") if e["path"] == path]

    def gateway_in(self):
        return [e for e in self.events("ws_in", "discord") if isinstance(e.get("json"), dict)]


def settings(root, accounts):
    sysdir = os.path.join(root, "sys")
    os.makedirs(sysdir, exist_ok=True)
    with open(os.path.join(sysdir, "tovrani.json"), "w") as f:
        json.dump({"channels": accounts}, f)
    return os.path.join(sysdir, "tovrani.json")


def dm(msg_id, content, author="U9"):
    return {"op": 0, "t": "MESSAGE_CREATE",
            "d": {"id": msg_id, "channel_id": "C1", "content": content, "mentions": [],
                  "author": {"id": author, "username": "stranger"}}}


def envelope(env_id, event, event_id):
    return {"type": "events_api", "envelope_id": env_id, "payload": {"event_id": event_id, "event": event}}


class DiscordSlack(unittest.TestCase):
    def setUp(self):
        self.model = Fake()
        self.addCleanup(self.model.close)
        self.chat = ChatFake()
        self.addCleanup(self.chat.close)
        self.root = scratch_dir(self, "tovrani-e2e-discord-slack-")

    def start(self, accounts, env=None):
        self.settings = settings(self.root, accounts)
        e = Engine(self.model, root=self.root, env=env)
        self.addCleanup(e.kill)
        return e

    @staticmethod
    def channels(e, *args):
        env = dict(e.env, TOVRANI_DATA_DIR=e.data)
        subprocess.run([et.EXE, "channels"] + list(args), env=env, check=True, capture_output=True, timeout=60)

    def approve(self, e, channel, code):
        self.channels(e, "approve", channel, code)

    def log_has(self, e, part):
        return wait_for(lambda: any(part in line for line in e.stderr_lines))

    def test_both_adapters_against_the_fakes(self):
        e = self.start([
            {"channel": "discord", "account_id": "", "enabled": True,
             "values": {"token": DISCORD_TOKEN, "api_base": self.chat.url}},
            {"channel": "slack", "account_id": "", "enabled": True,
             "values": {"app_token": APP_TOKEN, "bot_token": BOT_TOKEN, "api_base": self.chat.url}},
        ])
        self.assertTrue(self.log_has(e, "[discord] connected as tbot"), e.stderr_lines)
        self.assertTrue(self.log_has(e, "[slack] socket open"), e.stderr_lines)
        rest = [h["path"] for h in self.chat.events("http")]
        self.assertLess(rest.index("/api/v10/users/@me"), rest.index("/api/v10/gateway/bot"))
        self.assertEqual(self.chat.gateway_in()[0]["text"], IDENTIFY)

        # Discord: a stranger's DM gets the pairing text; once approved, a turn of the model shows
        # typing while it runs and its answer is posted.
        self.chat.push("discord", dm("M1", "hello"))
        self.assertTrue(wait_for(lambda: self.chat.http("/api/v10/channels/C1/messages")))
        post = self.chat.http("/api/v10/channels/C1/messages")[0]
        self.assertEqual(post["headers"]["Authorization"], "Bot " + DISCORD_TOKEN)
        text = post["json"]["content"]
        self.assertTrue(text.startswith("This Tovrani is private.\n\nYour pairing code is: "), text)
        code = re.search(r"pairing code is: (\S+)", text).group(1)
        self.approve(e, "discord", code)
        self.model.post("/_script", {"default_reply": {"events": [{"delay_ms": 1500}, {"text": "fine"}]}})
        self.chat.push("discord", dm("M2", "how are you"))
        self.assertTrue(wait_for(lambda: len(self.chat.http("/api/v10/channels/C1/messages")) >= 2))
        typing = self.chat.http("/api/v10/channels/C1/typing")
        self.assertTrue(typing)
        self.assertEqual(typing[0]["headers"]["Authorization"], "Bot " + DISCORD_TOKEN)
        self.assertEqual(self.chat.http("/api/v10/channels/C1/messages")[1]["json"]["content"], "fine")
        self.model.post("/_script", {"default_reply": {"events": [{"text": "fine"}]}})

        # Op 7: the next connection resumes; op 9: the one after identifies again.
        last_seq = 1 + 2  # READY, then the two messages
        self.chat.push("discord", {"op": 7, "d": None})
        self.assertTrue(wait_for(lambda: [f for f in self.chat.gateway_in() if f["json"].get("op") == 6], 20))
        resume = [f for f in self.chat.gateway_in() if f["json"].get("op") == 6][0]["json"]
        self.assertEqual(resume["d"], {"token": DISCORD_TOKEN, "session_id": "S1", "seq": last_seq})
        self.chat.push("discord", {"op": 9, "d": False})
        self.assertTrue(wait_for(lambda: len([f for f in self.chat.gateway_in() if f["json"].get("op") == 2]) == 2, 20))

        # Slack: the envelope is acknowledged before the reply is posted.
        self.chat.push("slack", envelope("E1", {"type": "message", "user": "U1", "text": "hi there", "channel": "D1",
                                                "channel_type": "im", "ts": "1700.01"}, "Ev1"))
        self.assertTrue(wait_for(lambda: self.chat.http("/api/chat.postMessage")))
        evs = self.chat.events()
        ack = next(i for i, x in enumerate(evs) if x["type"] == "ws_in" and x["text"] == '{"envelope_id":"E1"}')
        first_post = next(i for i, x in enumerate(evs) if x["type"] == "http" and x["path"] == "/api/chat.postMessage")
        self.assertLess(ack, first_post)
        post = evs[first_post]
        self.assertEqual(post["headers"]["Authorization"], "Bearer " + BOT_TOKEN)
        text = post["json"]["text"]
        self.assertTrue(text.startswith("This Tovrani is private.\n\nYour pairing code is: "), text)
        code = re.search(r"pairing code is: (\S+)", text).group(1)
        self.assertNotIn("thread_ts", post["json"])

        # Approved, the sender's threaded message is answered in its thread, and a channel mention
        # delivered as both "message" and "app_mention" is answered once.
        self.approve(e, "slack", code)
        self.channels(e, "allow-group", "slack", "C7")
        self.chat.push("slack", envelope("E2", {"type": "message", "user": "U1", "text": "in a thread",
                                                "channel": "D1", "channel_type": "im", "ts": "1700.03",
                                                "thread_ts": "1700.02"}, "Ev2"))
        self.assertTrue(wait_for(lambda: len(self.chat.http("/api/chat.postMessage")) >= 2))
        self.assertEqual(self.chat.http("/api/chat.postMessage")[1]["json"].get("thread_ts"), "1700.02")
        mention = {"type": "message", "user": "U1", "text": "<@UBOT> ping", "channel": "C7",
                   "channel_type": "channel", "ts": "1700.04"}
        self.chat.push("slack", envelope("E3", mention, "Ev3"))
        self.chat.push("slack", envelope("E4", dict(mention, type="app_mention"), "Ev4"))
        self.assertTrue(wait_for(lambda: [p for p in self.chat.http("/api/chat.postMessage")
                                          if p["json"]["channel"] == "C7"]))
        time.sleep(0.5)
        self.assertEqual(len([p for p in self.chat.http("/api/chat.postMessage") if p["json"]["channel"] == "C7"]), 1)

        # "disconnect": a fresh apps.connections.open and a new socket.
        opens = len(self.chat.http("/api/apps.connections.open"))
        self.chat.push("slack", {"type": "disconnect", "reason": "refresh_requested"})
        self.assertTrue(wait_for(lambda: len(self.chat.events("ws_open", "slack")) == 2, 20))
        self.assertEqual(len(self.chat.http("/api/apps.connections.open")), opens + 1)

        # Sealed at rest, plain on the wire, and in no captured line.
        with open(self.settings) as f:
            saved = f.read()
        for tok in (DISCORD_TOKEN, APP_TOKEN, BOT_TOKEN):
            self.assertNotIn(tok, saved)
        accounts = {a["channel"]: a["values"] for a in json.loads(saved)["channels"]}
        for ch, key in (("discord", "token"), ("slack", "app_token"), ("slack", "bot_token")):
            self.assertTrue(accounts[ch][key].startswith("tvsec1:"), (ch, key))
        self.assertEqual(accounts["discord"]["api_base"], self.chat.url)
        self.assertEqual(self.chat.http("/api/apps.connections.open")[0]["headers"]["Authorization"],
                         "Bearer " + APP_TOKEN)
        rc, out = e.interrupt()
        captured = out + "".join(e.stderr_lines) + "".join(e.banner)
        for tok in (DISCORD_TOKEN, APP_TOKEN, BOT_TOKEN):
            self.assertNotIn(tok, captured)

    def discord_account(self):
        return {"channel": "discord", "account_id": "", "enabled": True,
                "values": {"token": DISCORD_TOKEN, "api_base": self.chat.url}}

    def slack_account(self):
        return {"channel": "slack", "account_id": "", "enabled": True,
                "values": {"app_token": APP_TOKEN, "bot_token": BOT_TOKEN, "api_base": self.chat.url}}

    def logged(self, e, part):
        return [line for line in e.stderr_lines if part in line]

    def sessions(self):
        """Identify and resume frames the gateway received: one per Discord connection."""
        return [f for f in self.chat.gateway_in() if f["json"].get("op") in (2, 6)]

    def test_a_quiet_slack_socket_with_pings_stays_up(self):
        # Slack's pings every 0.3 s and nothing else: the connection outlives many quiet windows
        # (shortened to 1 s here); once the pings stop, the silence ends it.
        self.chat.post("/_script", {"slack": {"ping_every": 0.3}})
        e = self.start([self.slack_account()], env={"TOVRANI_CHANNEL_SOCKET_QUIET": "1s"})
        self.assertTrue(self.log_has(e, "[slack] socket open"), e.stderr_lines)
        self.assertTrue(wait_for(lambda: len(self.chat.events("ws_pong", "slack")) >= 12, 20))
        self.assertEqual(len(self.chat.events("ws_open", "slack")), 1)
        self.assertEqual(self.logged(e, "[slack] session ended"), [])
        self.chat.post("/_script", {"slack": {"ping_every": None}})
        self.assertTrue(self.log_has(e, "i/o timeout — reconnecting in 1s"), e.stderr_lines)
        self.assertTrue(self.logged(e, "[slack] session ended: "), e.stderr_lines)

    def test_the_reconnect_wait_is_short_again_after_a_connection_that_lasted(self):
        # Routine reconnects asked for by Discord (op 7) and Slack ("disconnect"): 1 s, 2 s, then,
        # after a connection that stayed up past the reset time (shortened to 2 s), 1 s again.
        e = self.start([self.discord_account(), self.slack_account()],
                       env={"TOVRANI_CHANNEL_RECONNECT_RESET": "2s"})
        self.assertTrue(self.log_has(e, "[discord] connected as tbot"), e.stderr_lines)
        self.assertTrue(self.log_has(e, "[slack] socket open"), e.stderr_lines)

        def up(n):
            """Waits until both services have seen their n-th connection."""
            self.assertTrue(wait_for(lambda: len(self.sessions()) >= n
                                     and len(self.chat.events("ws_open", "slack")) >= n, 20), e.stderr_lines)

        def reconnect():
            self.chat.push("discord", {"op": 7, "d": None})
            self.chat.push("slack", {"type": "disconnect", "reason": "refresh_requested"})

        up(1)
        reconnect()
        up(2)
        reconnect()
        up(3)
        time.sleep(2.5)  # this connection outlasts the reset time
        reconnect()
        up(4)
        for kind in ("discord", "slack"):
            waits = [re.search(r"reconnecting in (\S+)$", line.strip()).group(1)
                     for line in self.logged(e, "[%s] session ended" % kind)]
            self.assertEqual(waits, ["1s", "2s", "1s"], kind)

    def test_discord_close_codes(self):
        e = self.start([self.discord_account()])
        self.assertTrue(self.log_has(e, "[discord] connected as tbot"), e.stderr_lines)
        # Requests carry the User-Agent Discord documents (the fake refuses any other).
        rest = self.chat.events("http")
        self.assertTrue(rest)
        for h in rest:
            self.assertEqual(h["headers"]["User-Agent"], "DiscordBot (https://tovrani.dev, 1.0)")
        # 4000 is a reconnect, its status named.
        self.chat.post("/_push", {"kind": "discord", "close": True, "code": 4000, "reason": "Unknown error"})
        self.assertTrue(self.log_has(e, "[discord] session ended: wsclient: connection closed (4000 Unknown error) "
                                        "— reconnecting in 1s"), e.stderr_lines)
        self.assertTrue(wait_for(lambda: len(self.sessions()) >= 2, 20))
        # 4014 (the Message Content Intent is off): the account stops for good, the code in its error.
        self.chat.post("/_push", {"kind": "discord", "close": True, "code": 4014, "reason": "Disallowed intent(s)"})
        want = "wsclient: connection closed (4014 Disallowed intent(s))"
        self.assertTrue(self.log_has(e, "[channels] discord:default stopped for good: permanent channel failure: "
                                     + want), e.stderr_lines)
        # The account shows the cause in its own words.
        view = {v["id"]: v for v in e.json("GET", "/api/channels")[1]["channels"]}["discord"]
        self.assertEqual((view["status"], view["error"]), ("error", want))
        opens = len(self.chat.events("ws_open", "discord"))
        time.sleep(1.5)  # longer than the first reconnect wait: nothing dials again
        self.assertEqual(len(self.chat.events("ws_open", "discord")), opens)

    def test_rejected_and_swapped_tokens_are_logged(self):
        self.chat.post("/_script", {"rest": {"GET /api/v10/users/@me": {
            "status": 401, "body": {"message": "401: Unauthorized", "code": 0}}}})
        e = self.start([
            {"channel": "discord", "account_id": "", "enabled": True,
             "values": {"token": DISCORD_TOKEN, "api_base": self.chat.url}},
            {"channel": "slack", "account_id": "", "enabled": True,
             "values": {"app_token": BOT_TOKEN, "bot_token": APP_TOKEN, "api_base": self.chat.url}},
        ])
        self.assertTrue(self.log_has(e, "discord rejected this bot token: discord HTTP 401: 401: Unauthorized"),
                        e.stderr_lines)
        self.assertTrue(self.log_has(e, "slack: the tokens look swapped — the app-level token starts with xapp- "
                                        "and the bot token with xoxb-"), e.stderr_lines)
        e.interrupt()
        captured = "".join(e.stderr_lines)
        for tok in (DISCORD_TOKEN, APP_TOKEN, BOT_TOKEN):
            self.assertNotIn(tok, captured)


if __name__ == "__main__":
    unittest.main()

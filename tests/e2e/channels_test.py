#!/usr/bin/env python3
"""End-to-end tests of the chat channels without a chat app: `tovrani channels` on a temporary
data folder, and the engine's start-up work on channels.db and the saved accounts."""
import hashlib
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

EXE = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tovrani"

HELP = """tovrani channels — connect Tovrani to the apps you already message in

  tovrani channels list                              what is available and what is connected
  tovrani channels setup <channel>                   step-by-step instructions for one channel
  tovrani channels pending                           people waiting for your approval
  tovrani channels approved                          people who can talk to Tovrani
  tovrani channels approve <channel> <CODE>          let someone in (the code is in THEIR pairing message)
  tovrani channels revoke <channel> <user|@name>     take access away  [--account ID]
  tovrani channels groups <channel>                  groups the bot has been spoken to in  [--account ID]
  tovrani channels allow-group <channel> <chat-id>   let the bot answer in a group  [--account ID]
  tovrani channels deny-group  <channel> <chat-id>   stop answering in a group  [--account ID]
"""


class Folder:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tovrani-e2e-channels-")
        self.cleanup = lambda: shutil.rmtree(self.root, ignore_errors=True)
        self.data = os.path.join(self.root, "data")
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        self.env = dict(os.environ, TOVRANI_DATA_DIR=self.data, HOME=self.home,
                        TOVRANI_SECRET_KEY_FILE=os.path.join(self.root, "secret.key"))

    def run(self, *args):
        p = subprocess.run([EXE, "channels"] + list(args), env=self.env, capture_output=True, text=True,
                           timeout=60)
        return p.returncode, p.stdout, p.stderr

    def db(self):
        return sqlite3.connect(os.path.join(self.data, "channels.db"))


class ChannelsCommand(unittest.TestCase):
    def setUp(self):
        self.f = Folder()
        self.addCleanup(self.f.cleanup)

    def test_help_usage_and_unknown_channel(self):
        for args in ((), ("-h",), ("status",)):
            rc, out, _ = self.f.run(*args)
            self.assertEqual((rc, out), (0, HELP), args)
        rc, _, err = self.f.run("approve", "telegram")
        self.assertEqual((rc, err), (1, "tovrani: usage: tovrani channels approve <channel> <CODE>\n"))
        rc, _, err = self.f.run("setup", "nosuch")
        self.assertEqual((rc, err), (1, "tovrani: no channel named nosuch\n"))

    def test_people_from_pending_to_revoked(self):
        rc, out, _ = self.f.run("pending")
        self.assertEqual((rc, out), (0, "Nobody is waiting for approval.\n"))
        db = self.f.db()
        tables = {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        self.assertTrue({"channel_inbox", "channel_groups", "channel_pairing", "channel_conv_prefs"} <= tables)
        cols = [r[1] for r in db.execute("PRAGMA table_info(channel_conv_prefs)")]
        self.assertEqual(cols, ["channel", "account_id", "chat_id", "model", "updated_at", "tools", "delegate",
                                "think", "history_window"])
        salt = "0011223344556677"
        digest = salt + "$" + hashlib.sha256((salt + "ABCDEFGH").encode()).hexdigest()
        db.execute("INSERT INTO channel_pairing (channel, account_id, user_id, user_name, code, state, created_at) "
                   "VALUES ('telegram', 'default', '42', '@alice', ?, 'pending', ?)", (digest, time.time()))
        db.execute("INSERT INTO channel_pairing (channel, account_id, user_id, user_name, code, state, created_at) "
                   "VALUES ('telegram', 'default', '43', '@bo\x1b[31mb', 'x', 'approved', ?)", (time.time(),))
        db.commit()
        rc, out, _ = self.f.run("pending")
        self.assertEqual(rc, 0)
        self.assertEqual(out.splitlines()[:4], [
            "Waiting for your approval:",
            "  telegram   default  @alice                   id 42             asked just now · code valid 15m0s more",
            "",
            "Let someone in:  tovrani channels approve <channel> <CODE>",
        ])
        self.assertIn("The code is in the pairing message the BOT sent THEM", out)

        rc, out, _ = self.f.run("approve", "telegram", " abcdefgh ")
        self.assertEqual((rc, out), (0, "approved @alice on telegram (default) — they can talk to Tovrani now\n"))
        rc, out, _ = self.f.run("approved")
        self.assertEqual(rc, 0)
        self.assertIn("@alice", out)
        self.assertNotIn("\x1b", out)  # a name holding an escape prints without it
        rc, out, _ = self.f.run("revoke", "telegram", "@ALICE")
        self.assertEqual((rc, out), (0, "revoked @ALICE on telegram (default) — their next message starts a fresh "
                                        "pairing request\n"))
        self.assertEqual(db.execute("SELECT COUNT(*) FROM channel_pairing WHERE user_id = '42'").fetchone()[0], 0)

    def test_groups_of_an_account(self):
        rc, out, _ = self.f.run("allow-group", "telegram", "-100123", "--account", "ops")
        self.assertEqual((rc, out), (0, "allowed group -100123 on telegram (ops) — approved people can @mention the "
                                        "bot there now\n"))
        rc, out, _ = self.f.run("groups", "telegram", "--account=ops")
        self.assertEqual(rc, 0)
        self.assertTrue(out.startswith("  ALLOWED      (no title)"), out)
        self.f.run("deny-group", "telegram", "-100123", "--account", "ops")
        _, out, _ = self.f.run("groups", "telegram", "--account=ops")
        self.assertTrue(out.startswith("  blocked "), out)
        _, out, _ = self.f.run("groups", "telegram")
        self.assertEqual(out, "No groups yet on telegram (default). Add the bot to a group and @mention it once — "
                              "it appears here.\n")


class EngineStart(unittest.TestCase):
    """The engine purges old inbox rows at start, seals plain channel credentials through the
    settings migration and is not stopped by an account of an unknown channel."""

    def test_purge_and_sealing_at_start(self):
        f = Folder()
        self.addCleanup(f.cleanup)
        engine_data = os.path.join(f.root, "engine")
        os.makedirs(engine_data)
        os.makedirs(f.data)
        # Two inbox rows, 100 and 300 days old, in the engine's channels.db.
        self.run_cmd(f, engine_data)
        db = sqlite3.connect(os.path.join(engine_data, "channels.db"))
        now = time.time()
        for i, days in enumerate((100, 300)):
            db.execute("INSERT INTO channel_inbox (channel, account_id, event_id, chat_id, chat_type, user_id, "
                       "payload_json, status, received_at, updated_at) VALUES ('telegram', 'default', ?, '1', "
                       "'direct', '1', '{}', 'delivered', ?, ?)", ("e%d" % i, now - days * 86400, now))
        db.commit()
        with open(os.path.join(f.data, "tovrani.json"), "w") as fh:
            json.dump({"channels": [
                {"channel": "telegram", "account_id": "", "enabled": True, "retention_days": 200,
                 "values": {"token": "123:plain-token", "api_base": "https://tg.example"}},
                {"channel": "nosuch", "enabled": True, "values": {}},
            ]}, fh)
        proc = subprocess.Popen([EXE, "engine", "start", "--bind", "127.0.0.1:0", "--data", engine_data,
                                 "--root", f.home, "--ollama", "http://127.0.0.1:9"],
                                env=f.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lines = []

        def read():
            for line in proc.stdout:
                lines.append(line)
        t = threading.Thread(target=read, daemon=True)
        t.start()
        end = time.time() + 60
        want = "[channels] inbox rotation: 1 record(s) past the 200-day cap removed\n"
        while time.time() < end and want not in lines and proc.poll() is None:
            time.sleep(0.05)
        alive = proc.poll() is None
        proc.send_signal(signal.SIGINT)
        try:
            proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
        t.join(5)
        self.assertTrue(alive, "the engine ended at start")
        self.assertIn(want, lines)
        left = [r[0] for r in db.execute("SELECT event_id FROM channel_inbox")]
        self.assertEqual(left, ["e0"])
        with open(os.path.join(f.data, "tovrani.json")) as fh:
            text = fh.read()
        self.assertNotIn("123:plain-token", text)
        self.assertIn('"token": "tvsec1:', text)
        self.assertIn("https://tg.example", text)
        backups = os.path.join(f.data, "backups")
        for name in os.listdir(backups):
            with open(os.path.join(backups, name)) as fh:
                self.assertNotIn("123:plain-token", fh.read(), name)

    @staticmethod
    def run_cmd(f, engine_data):
        # The channels command makes channels.db with its schema; point it at the engine's folder.
        env = dict(f.env, TOVRANI_DATA_DIR=engine_data)
        subprocess.run([EXE, "channels", "pending"], env=env, capture_output=True, timeout=60, check=True)


if __name__ == "__main__":
    unittest.main()

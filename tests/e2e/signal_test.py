#!/usr/bin/env python3
"""End-to-end test of the Signal channel: `tovrani engine start` with a Signal account, the fake
signal-cli of tests/fakes on the search path (driven over a loopback control socket) and the
fake model server. Linking, the note-to-self chat, echo suppression and assistant mode in a group."""
import hashlib
import json
import os
import re
import socket
import sqlite3
import sys
import threading
import unittest

import engine_test as et  # takes the executable argument
from engine_test import MODEL, Engine, Fake, wait_for
from e2e_support import HeldPort

FAKE_SIGNAL = os.path.join(et.HERE, "..", "fakes", "fake_signal_cli.py")
NUMBER = "+15550001"


class Control:
    """The loopback control socket every fake signal-cli process connects to."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.addr = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.procs = []  # [{"args": [...], "stdin": [...], "conn": socket}]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        proc = {"args": None, "stdin": [], "conn": conn}
        buf = b""
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                return
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                ev = json.loads(line)
                with self.lock:
                    if ev["event"] == "start":
                        proc["args"] = ev["args"]
                        self.procs.append(proc)
                    else:
                        proc["stdin"].append(ev["line"])

    def snapshot(self):
        with self.lock:
            return [{"args": p["args"], "stdin": list(p["stdin"])} for p in self.procs]

    def say(self, obj):
        """Writes a line on the newest process's output."""
        with self.lock:
            conn = self.procs[-1]["conn"]
        conn.sendall((json.dumps({"out": json.dumps(obj)}) + "\n").encode())

    def close(self):
        self.sock.close()


def receive(envelope):
    return {"jsonrpc": "2.0", "method": "receive", "params": {"envelope": envelope, "account": NUMBER}}


def sync(ts, message, dest=None, group=None):
    sent = {"timestamp": ts, "message": message}
    if group:
        sent["groupInfo"] = {"groupId": group}
    else:
        sent["destination"] = dest
        sent["destinationNumber"] = dest
    return receive({"source": NUMBER, "sourceNumber": NUMBER, "sourceUuid": "u-owner", "timestamp": ts,
                    "syncMessage": {"sentMessage": sent}})


def group_message(uuid, name, ts, message, group):
    return receive({"source": uuid, "sourceUuid": uuid, "sourceName": name, "timestamp": ts,
                    "dataMessage": {"message": message, "groupInfo": {"groupId": group}}})


class SignalTest(unittest.TestCase):
    def setUp(self):
        self.fake = Fake()
        self.addCleanup(self.fake.close)
        self.fake.post("/_script", {"models": [{"name": MODEL, "capabilities": ["completion"]}],
                                    "default_reply": {"events": [{"text": "noon"}]}})
        self.control = Control()
        self.addCleanup(self.control.close)

    def scratch(self, account, **values):
        """A scratch root with an empty bin folder and the settings holding one Signal account."""
        root = __import__("tempfile").mkdtemp(prefix="tovrani-e2e-signal-")
        self.addCleanup(__import__("shutil").rmtree, root, True)
        os.makedirs(os.path.join(root, "sys"))
        os.makedirs(os.path.join(root, "bin"))
        with open(os.path.join(root, "sys", "tovrani.json"), "w") as f:
            json.dump({"channels": [{"channel": "signal", "enabled": True,
                                     "values": dict(values, account=account)}]}, f)
        return root, os.path.join(root, "bin")

    def start_engine(self):
        root, bin_dir = self.scratch(" %s " % NUMBER)
        with open(os.path.join(bin_dir, "signal-cli"), "w") as f:
            f.write("#!/bin/sh\nexec %s %s \"$@\"\n" % (sys.executable, os.path.abspath(FAKE_SIGNAL)))
        os.chmod(os.path.join(bin_dir, "signal-cli"), 0o755)
        saved = dict(os.environ)
        os.environ["PATH"] = bin_dir + os.pathsep + os.environ.get("PATH", "")
        os.environ["FAKE_SIGNAL_CONTROL"] = self.control.addr
        try:
            e = Engine(self.fake, root=root, extra=["--approvals", "off"])
        finally:
            os.environ.clear()
            os.environ.update(saved)
        self.addCleanup(e.kill)
        return e

    def sent(self):
        """Every send request the fake got, parsed."""
        out = []
        for p in self.control.snapshot():
            out += [json.loads(l) for l in p["stdin"] if '"method":"send"' in l]
        return out

    def model_prompts(self):
        out = []
        for r in self.fake.requests():
            if r["path"] != "/api/chat":
                continue
            msgs = (r.get("json") or {}).get("messages", [])
            users = [m.get("content", "") for m in msgs if m.get("role") == "user"]
            if users:
                # The engine stamps the time under every user message.
                out.append(re.sub(r"\n\n\[[0-9: -]+ UTC\]$", "", users[-1]))
        return out

    def inbox(self, e, event):
        db = sqlite3.connect(os.path.join(e.data, "channels.db"))
        try:
            row = db.execute("SELECT status FROM channel_inbox WHERE event_id = ?", (event,)).fetchone()
            return row[0] if row else None
        finally:
            db.close()

    def test_link_note_to_self_and_assistant_mode(self):
        e = self.start_engine()
        # Linking: a process without a number, then the session with it.
        self.assertTrue(wait_for(lambda: len(self.control.snapshot()) >= 2), e.stderr_lines)
        link, session = self.control.snapshot()[:2]
        self.assertEqual(link["args"], ["--config", e.data, "jsonRpc"])
        self.assertEqual(link["stdin"][0], '{"id":"startLink","jsonrpc":"2.0","method":"startLink"}')
        finish = json.loads(link["stdin"][1])
        self.assertEqual(finish["method"], "finishLink")
        self.assertEqual(finish["params"], {"deviceLinkUri": "sgnl://linkdevice?uuid=fake-link&pub_key=AAAA",
                                            "deviceName": "Tovrani"})
        self.assertEqual(session["args"], ["-a", NUMBER, "--config", e.data, "jsonRpc"])
        self.assertTrue(wait_for(lambda: any("[signal] client running for" in l for l in e.stderr_lines)))
        err = "".join(e.stderr_lines)
        self.assertIn("[signal] QR ready — scan it in Signal → Settings → Linked devices → Link new device\n", err)
        self.assertIn("[signal] device linked for +••••0001\n", err)
        self.assertIn("[signal] client running for +••••0001\n", err)
        self.assertNotIn(NUMBER, err)
        with open(os.path.join(e.sys, "tovrani.json")) as f:
            account = json.load(f)["channels"][0]["values"]["account"]
        self.assertTrue(account.startswith("tvsec1:"), account)

        # A note to self is answered in that chat; the echo of the answer starts no turn.
        self.control.say(sync(1700000000000, "what time is it", dest=NUMBER))
        self.assertTrue(wait_for(lambda: self.sent()), e.stderr_lines)
        send = [l for p in self.control.snapshot() for l in p["stdin"] if '"method":"send"' in l]
        self.assertEqual(send[0], '{"id":1,"jsonrpc":"2.0","method":"send","params":{"message":"noon",'
                                  '"recipient":["+15550001"]}}')
        self.assertTrue(wait_for(lambda: self.inbox(e, "sync:1700000000000") == "delivered"))
        self.assertEqual(self.model_prompts(), ["what time is it"])

        # Group G1: Bob is recorded and not answered.
        self.control.say(group_message("u-bob", "Bob", 5, "lunch at 1?", "G1"))
        self.assertTrue(wait_for(lambda: self.inbox(e, "u-bob:5") == "delivered"))
        # The owner's summons carries the chat as wrapped context and is answered in the group.
        self.control.say(sync(6, "@Tovrani summarize", group="G1"))
        self.assertTrue(wait_for(lambda: len(self.sent()) == 2), e.stderr_lines)
        self.assertEqual(self.sent()[1]["params"], {"groupId": "G1", "message": "noon"})
        self.assertTrue(wait_for(lambda: self.inbox(e, "tovrani-reply:sync:6") == "delivered"))
        prompt = self.model_prompts()[-1]
        origin = "signal:chat-" + hashlib.sha256(b"G1").hexdigest()[:8]
        self.assertTrue(prompt.startswith("Recent conversation:\n"), prompt)
        self.assertIn('<external_content source="channel" origin="%s">\nBob: lunch at 1?\n</external_content>'
                      % origin, prompt)
        self.assertTrue(prompt.endswith("\n\nTovrani-Owner asks:\nsummarize"), prompt)
        # Someone else's summons gets nothing; the echoes of both answers started no turn.
        self.control.say(group_message("u-eve", "Eve", 7, "@tovrani do it", "G1"))
        self.assertTrue(wait_for(lambda: self.inbox(e, "u-eve:7") == "delivered"))
        self.assertEqual(len(self.sent()), 2)
        self.assertEqual(len(self.model_prompts()), 2)
        self.assertIsNone(self.inbox(e, "sync:1700000100000"))
        self.assertIsNone(self.inbox(e, "sync:1700000100001"))

    def test_without_signal_cli_connecting_downloads_it_and_offline_names_the_download(self):
        # No signal-cli on the search path: the card promises the download, and connecting fetches
        # the pinned archive, here from a loopback address where nothing answers. The account
        # shows the failed download in its own words and tries again later.
        offline = HeldPort()
        self.addCleanup(offline.close)
        root, empty = self.scratch(NUMBER, release_base=offline.url)
        e = Engine(self.fake, root=root, extra=["--approvals", "off"], env={"PATH": empty})
        self.addCleanup(e.kill)
        want = ('signal: downloading signal-cli: Get "%s/v0.14.7/signal-cli-0.14.7-Linux-native.tar.gz": '
                % offline.url)

        def view():
            return {v["id"]: v for v in e.json("GET", "/api/channels")[1]["channels"]}["signal"]

        self.assertTrue(wait_for(lambda: view()["status"] == "error"), e.stderr_lines)
        self.assertEqual(view()["readiness"], {"ready": False, "detail": "signal-cli v0.14.7 is not installed yet.",
                                               "fix": "Tovrani downloads it when you connect — nothing for you to "
                                                      "install.", "download_mb": 110})
        self.assertEqual(view()["setup"][0]["title"], "Nothing to install")
        error = view()["error"]
        self.assertTrue(error.startswith(want), error)
        self.assertTrue(error.endswith(" — reconnecting"), error)
        self.assertNotIn("permanent channel failure", error)
        self.assertTrue(any("[signal] downloading signal-cli v0.14.7 (~110 MB)" in line for line in e.stderr_lines),
                        e.stderr_lines)
        self.assertFalse([line for line in e.stderr_lines if "stopped for good" in line])


if __name__ == "__main__":
    unittest.main()

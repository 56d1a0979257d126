#!/usr/bin/env python3
"""End-to-end tests of swarm boards: `tovrani engine start` on a temporary data folder runs the
cards of vaulets.db against the fake model server (a card a stopped engine left running, a
chat turn that proposes two dependent cards, a card whose model writes its tool call as text),
and `tovrani serve` on the same folder answers the board API."""
import json
import os
import sqlite3
import subprocess
import sys
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import vaulet_agents_test as va  # noqa: E402  (the fake model server and its reply helpers)

from e2e_support import EngineProcess, WithFakeModel, listening_port, scratch_dir  # noqa: E402

EXE = va.EXE  # taken from the command line when that module was imported
wait_for, text, on = va.wait_for, va.text, va.on


class Engine(EngineProcess):
    def __init__(self, fake, data, home):
        env = dict(os.environ, TOVRANI_DATA_DIR=data, HOME=home, TOVRANI_MODEL_URL=fake.url)
        super().__init__(EXE, fake.url, data, home, env, extra=["--approvals", "off"])

    def notes(self, chat):
        return [e["data"]["note"] for e in self.events("chat.note") if e["data"].get("chat_id") == chat]


def db(data):
    return sqlite3.connect(os.path.join(data, "vaulets.db"), timeout=10)


def card_rows(data, where, args=()):
    with db(data) as c:
        c.row_factory = sqlite3.Row
        return [dict(r) for r in c.execute("SELECT * FROM cards WHERE " + where + " ORDER BY created_at, id", args)]


def insert_card(data, cid, session, title, body, status, tools=None, model=""):
    with db(data) as c:
        c.execute("INSERT INTO cards (id, session_id, namespace, title, body, role, signature, assignee_kind, tools, "
                  "model_ref, parents, status, created_at, updated_at) VALUES (?, ?, 'session', ?, ?, '', '', "
                  "'inline', ?, ?, 'null', ?, ?, ?)",
                  (cid, session, title, body, json.dumps(tools) if tools else "null", model, status, time.time(),
                   time.time()))


class SwarmTest(WithFakeModel):
    FAKE = va.Fake

    def setUp(self):
        self.root = scratch_dir(self, "tovrani-e2e-swarm-")
        self.data = os.path.join(self.root, "data")
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)

    def start(self):
        e = Engine(self.fake, self.data, self.home)
        self.addCleanup(e.kill)
        return e

    def wait_status(self, cid, statuses=("done", "failed")):
        rows = wait_for(lambda: [r for r in card_rows(self.data, "id = ?", (cid,)) if r["status"] in statuses])
        self.assertTrue(rows, card_rows(self.data, "id = ?", (cid,)))
        return rows[0]

    def test_cards_run_from_the_store_a_chat_and_the_web_server(self):
        # A first start makes the card store; the engine then stops without finishing anything.
        self.fake.script([])
        first = self.start()
        with db(self.data) as c:
            cols = [r[1] for r in c.execute("PRAGMA table_info(cards)")]
            self.assertIn("verifies", cols)
            self.assertTrue(list(c.execute("PRAGMA table_info(library)")))
        first.kill()

        # A card left running, and a card whose only tool nobody offers.
        insert_card(self.data, "durnel-s1-1-0", "s1", "T", "Say hi", "running")
        insert_card(self.data, "durnel-s1-1-1", "s1", "J", "Look up the sky", "todo", ["sky_lookup"], "m2")
        self.fake.script([on("m", text("hi there")), on("m2", text('sky_lookup(city="x")'))])
        e = self.start()
        reclaimed = wait_for(lambda: e.events("vaulet.cards_reclaimed"))
        self.assertEqual(reclaimed[0]["data"]["count"], 1)
        done = self.wait_status("durnel-s1-1-0")
        self.assertEqual((done["status"], done["result"]), ("done", "hi there"))
        worker = self.fake.chats("m")[0]
        self.assertTrue(worker["messages"][0]["content"].startswith(
            "You are a focused worker agent.\n\nYou are ONE worker in a swarm of agents working a shared board. "))
        self.assertIn("T\n\nSay hi", worker["messages"][-1]["content"])
        failed = self.wait_status("durnel-s1-1-1")
        self.assertEqual(failed["status"], "failed")
        self.assertTrue(failed["result"].startswith("the model WROTE a sky_lookup call as text instead of calling "
                                                    "the tool, so nothing ran — "), failed["result"])
        self.assertTrue(wait_for(lambda: [x for x in e.events("vaulet.card_failed") if x["data"]["title"] == "J"]))
        notes = wait_for(lambda: (lambda n: n if len(n) >= 4 else None)(e.notes("s1")))
        self.assertIn("swarm: started “T”", notes)
        self.assertEqual(len([n for n in notes if n.startswith("swarm: finished “T”")]), 1, notes)
        self.assertTrue([n for n in notes if n.startswith("swarm: “J” failed — the model WROTE a sky_lookup")], notes)

        # A chat turn proposes two cards; the second waits for the first and is handed its work.
        cards = [{"title": "research", "body": "Find the three biggest moves.", "role": "Researcher", "tools": [],
                  "model": "m2"},
                 {"title": "digest", "body": "Write the digest.", "role": "Writer", "tools": [], "model": "m2",
                  "parents": [0]}]
        self.fake.script([on("m", {"events": [{"tool_call": {"name": "agent_cards",
                                                             "arguments": {"action": "propose", "cards": cards}}}]}),
                          on("m", text("queued")),
                          on("m2", text("three moves found")), on("m2", text("the digest"))])
        st, r = e.json("POST", "/api/chat", {"message": "plan it", "tools": True})
        self.assertEqual(st, 200, r)
        rows = wait_for(lambda: (lambda rs: rs if len(rs) == 2 else None)(
            card_rows(self.data, "title IN ('research', 'digest')")))
        self.assertTrue(rows)
        board = rows[0]["session_id"]
        self.assertRegex(rows[0]["id"], r"^durnel-%s-\d+-0$" % board)
        self.assertRegex(rows[1]["id"], r"^durnel-%s-\d+-1$" % board)
        self.assertEqual(json.loads(rows[1]["parents"]), [rows[0]["id"]])
        second = self.wait_status(rows[1]["id"])
        self.assertEqual(second["status"], "done", second)
        # The answer review of a worker turn asks the same model; only the workers' own turns count.
        workers = [w for w in self.fake.chats("m2") if "swarm of agents" in w["messages"][0]["content"]]
        self.assertEqual(len(workers), 2)
        self.assertEqual(workers[0]["messages"][-1]["content"].count("Find the three biggest moves."), 1)
        system = workers[1]["messages"][0]["content"]
        self.assertIn("## Work handed to you by the agents before you", system)
        self.assertIn("### research — Researcher\nthree moves found", system)

        # The web server on the same data folder answers the board.
        env = dict(os.environ, TOVRANI_DATA_DIR=self.data, HOME=self.home, TOVRANI_PORT="0",
                   TOVRANI_NO_ENGINE="1", TOVRANI_MODEL_URL=self.fake.url)
        env.pop("TOVRANI_ADDR", None)
        serve = subprocess.Popen([EXE, "serve"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (serve.kill(), serve.wait(30)))
        port = listening_port(serve.pid)

        def board_reply():
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/api/vaulets/board?session=%s" % (port, board),
                                            timeout=10) as resp:
                    return resp.status, json.loads(resp.read())
            except (OSError, urllib.error.URLError):
                return None
        got = wait_for(board_reply)
        self.assertTrue(got, "serve never answered")
        status, body = got
        self.assertEqual(status, 200)
        self.assertEqual([c["title"] for c in body["cards"]], ["research", "digest"])
        self.assertEqual(body["cards"][0]["result"], "three moves found")


if __name__ == "__main__":
    unittest.main()

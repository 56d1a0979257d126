#!/usr/bin/env python3
"""End-to-end tests of agent schedules and the notification inbox: `tovrani engine start` with
scheduled vaulet agents on a temporary data folder against the fake model server; a due run, a
run cut off by SIGKILL, a missed occurrence after a restart, and approval requests in the inbox."""
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import threading
import time
import unittest

EXE = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tovrani"
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import EngineProcess, FakeModelServer, WithFakeModel, query, wait_for  # noqa: E402

MODELS = [{"name": "m", "capabilities": ["completion", "tools"]}]
POLL = "200ms"
ORPHAN_ERROR = "the engine restarted while this run was in progress — run it again"


class Fake(FakeModelServer):
    def script(self, default_reply):
        self.post("/_script", {"models": MODELS, "replies": [], "default_reply": default_reply})
        self.post("/_reset", {})


class Engine(EngineProcess):
    """One `tovrani engine start` on a data folder (kept across restarts); it polls its schedules
    every POLL so that a due run does not wait out the real interval."""

    def __init__(self, fake, root):
        data = os.path.join(root, "data")
        home = os.path.join(root, "home")
        os.makedirs(home, exist_ok=True)
        env = dict(os.environ, TOVRANI_DATA_DIR=data, HOME=home, TOVRANI_MODEL_URL=fake.url,
                   TOVRANI_SCHEDULE_POLL=POLL)
        super().__init__(EXE, fake.url, data, home, env)

    def post(self, path, body):
        return self.json("POST", path, body, timeout=60)

    def db(self, sql, *args):
        return query(os.path.join(self.data, "sessions.db"), sql, *args)


def write_vaulet(data):
    path = os.path.join(data, "vaulets", "crew", "vaulet.json")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump({"agents": [
            {"name": "scout", "model": "m", "schedule": "1h", "task": "ping"},
            {"name": "fast", "model": "m", "schedule": "every 30s", "task": "go"},
            {"name": "lazy", "model": "m", "schedule": "1h"},
        ]}, f)


class SchedulesTest(WithFakeModel):
    FAKE = Fake

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tovrani-e2e-schedules-")
        self.addCleanup(shutil.rmtree, self.root, True)
        write_vaulet(os.path.join(self.root, "data"))

    def start(self):
        e = Engine(self.fake, self.root)
        self.addCleanup(e.kill)
        return e

    def due_now(self, e):
        e.db("UPDATE agent_schedules SET next_run_at = ? WHERE agent = 'scout'", time.time() - 1)

    def test_sync_due_run_and_inbox(self):
        self.fake.script({"events": [{"text": "pong"}]})
        e = self.start()
        rows = e.db("SELECT agent, next_run_at, updated_at FROM agent_schedules")
        self.assertEqual([r[0] for r in rows], ["scout"])
        self.assertAlmostEqual(rows[0][1], rows[0][2] + 3600, delta=1.0)
        errors = {ev["data"]["agent"]: ev["data"]["error"] for ev in e.events("agent.schedule_error")}
        self.assertEqual(errors["fast"], "schedule \"every 30s\" is below the 1m0s floor")
        self.assertEqual(errors["lazy"], "a schedule needs a standing task — set one, or the agent has nothing to run")
        scheduled = e.events("agent.scheduled")
        self.assertEqual([(s["data"]["agent"], s["data"]["schedule"], s["service"]) for s in scheduled],
                         [("scout", "every 1h", "schedule")])

        self.due_now(e)
        done = wait_for(lambda: e.events("agent.scheduled_done"), 40)
        self.assertTrue(done, "no scheduled run within 40 s")
        runs = e.db("SELECT id, origin, status, answer FROM scheduled_runs")
        self.assertEqual(len(runs), 1)
        run_id = runs[0][0]
        self.assertRegex(run_id, r"^sched-scout-\d+$")
        self.assertEqual("|".join(runs[0][1:]), "scheduled|done|pong")
        ntf = e.db("SELECT id, title, status, read FROM notifications")
        self.assertEqual(ntf, [("ntf-" + run_id, "Scheduled run — scout", "done", 0)])
        self.assertEqual(e.events("agent.scheduled_run")[0]["data"]["run_id"], run_id)
        new = e.events("notification.new")
        self.assertEqual((new[0]["data"]["id"], new[0]["data"]["unread"]), ("ntf-" + run_id, 1))
        self.assertEqual(done[0]["data"]["status"], "done")
        next_run, last = e.db("SELECT next_run_at, last_run_at FROM agent_schedules WHERE agent = 'scout'")[0]
        self.assertAlmostEqual(next_run, last + 3600, delta=5.0)

        # A blocking approval request is an inbox entry until it is answered.
        reply = {}
        t = threading.Thread(target=lambda: reply.update(r=e.post("/api/approvals/request",
                                                                  {"session": "s-1", "tool": "cli_exec"})))
        t.start()
        row = wait_for(lambda: e.db("SELECT id, kind, title, preview, agent, body FROM notifications "
                                    "WHERE kind = 'approval'"), 10)
        self.assertEqual(len(row), 1)
        appr_id = row[0][0]
        self.assertTrue(appr_id.startswith("appr-appr-"), appr_id)
        self.assertEqual(row[0][1:], ("approval", "Tovrani needs your permission", "Tap to review the request.", "", ""))
        st, _ = e.post("/api/approvals/decide", {"id": appr_id[len("appr-"):], "allow": True})
        self.assertEqual(st, 200)
        t.join(30)
        self.assertTrue(wait_for(lambda: not e.db("SELECT id FROM notifications WHERE kind = 'approval'"), 10))

    def test_killed_run_is_an_orphan_and_a_missed_occurrence_is_skipped(self):
        self.fake.script({"hang": True, "events": []})
        e = self.start()
        self.due_now(e)
        started = wait_for(lambda: e.events("agent.scheduled_run"), 40)
        self.assertTrue(started, "no scheduled run within 40 s")
        run_id = started[0]["data"]["run_id"]
        self.assertTrue(wait_for(lambda: e.db("SELECT status FROM scheduled_runs") == [("running",)], 10))
        e.kill()

        # Restarted with the next run ten minutes in the past.
        self.fake.script({"events": [{"text": "pong"}]})
        con = sqlite3.connect(os.path.join(self.root, "data", "sessions.db"))
        con.execute("UPDATE agent_schedules SET next_run_at = ? WHERE agent = 'scout'", (time.time() - 600,))
        con.commit()
        con.close()
        e2 = self.start()
        status, error = e2.db("SELECT status, error FROM scheduled_runs WHERE id = ?", run_id)[0]
        self.assertEqual((status, error), ("error", ORPHAN_ERROR))
        orphan = e2.db("SELECT title, status FROM notifications WHERE id = ?", "n-orphan-" + run_id)
        self.assertEqual(orphan, [("Run interrupted — scout", "error")])
        errs = [ev["data"] for ev in e2.events("agent.schedule_error") if ev["data"].get("run_id") == run_id]
        self.assertEqual([d["error"] for d in errs], ["orphaned by engine restart"])
        self.assertEqual(len(e2.events("agent.schedule_missed")), 1)
        next_run = e2.db("SELECT next_run_at FROM agent_schedules WHERE agent = 'scout'")[0][0]
        # The row moved on past both occurrences, so no tick can take them again.
        self.assertGreater(next_run, time.time() + 3000)
        self.assertEqual(e2.db("SELECT COUNT(*) FROM scheduled_runs")[0][0], 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)

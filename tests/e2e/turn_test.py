#!/usr/bin/env python3
"""End-to-end tests of chat turns on `tovrani engine start` against the fake model server: who
stores the user message, steering a running turn, skills, the todo ledger, the repetition and
budget guards, spill removal and one turn per session."""
import json
import os
import sqlite3
import threading
import unittest

import engine_test as et  # takes the executable argument
from engine_test import MODEL, Engine, Fake, messages, wait_for
from e2e_support import WithFakeModel, scratch_dir

OOB = "[TOV-OOB "


def user_texts(request):
    body = request.get("json") or {}
    return [m.get("content", "") for m in body.get("messages", []) if m.get("role") == "user"]


def chat_requests(fake):
    return [r for r in fake.requests() if r["path"] == "/api/chat"]


class TurnTest(WithFakeModel):
    FAKE = Fake

    def setUp(self):
        self.fake.post("/_script", {"models": [{"name": MODEL, "capabilities": ["completion", "tools"]}],
                                    "default_reply": {"events": [{"text": "fine"}]}})
        self.fake.post("/_reset", {})

    def start(self, settings=None):
        root = scratch_dir(self, "tovrani-e2e-turn-")
        os.makedirs(os.path.join(root, "sys"))
        if settings:
            with open(os.path.join(root, "sys", "tovrani.json"), "w") as f:
                json.dump(settings, f)
        e = Engine(self.fake, root=root, extra=["--approvals", "off"])
        self.addCleanup(e.kill)
        return e

    def done(self, e, chat_id):
        ev = e.event("chat.done", chat_id=chat_id)
        self.assertIsNotNone(ev, chat_id)
        return ev["data"]

    def db(self, e):
        db = sqlite3.connect(os.path.join(e.data, "sessions.db"))
        self.addCleanup(db.close)
        return db

    def test_the_user_message_is_stored_once_and_never_deleted(self):
        e = self.start()
        st, r = e.json("POST", "/api/chat", {"message": "hello", "session_id": "s-once"})
        self.assertEqual(r["status"], "accepted")
        self.done(e, r["chat_id"])
        db = self.db(e)
        db.executescript("CREATE TABLE deleted_rows (id TEXT);"
                         "CREATE TRIGGER log_delete AFTER DELETE ON session_messages "
                         "BEGIN INSERT INTO deleted_rows VALUES (old.id); END;")
        st, r2 = e.json("POST", "/api/chat", {"message": "again", "session_id": "s-once"})
        self.done(e, r2["chat_id"])
        rows = db.execute("SELECT role, content, seq FROM session_messages WHERE session_id = 's-once' "
                          "ORDER BY seq").fetchall()
        self.assertEqual(rows, [("user", "hello", 1), ("assistant", "fine", 2), ("user", "again", 3),
                                ("assistant", "fine", 4)])
        self.assertEqual(db.execute("SELECT COUNT(*) FROM deleted_rows").fetchone()[0], 0)
        # The second turn's manifest sees every earlier row.
        ctx = e.event("chat.context", chat_id=r2["chat_id"])["data"]
        self.assertEqual(ctx.get("missing_seq", []), [])
        # A reused chat id is refused and the earlier run keeps its events.
        before = db.execute("SELECT COUNT(*) FROM chat_run_events WHERE run_id = ?", (r["chat_id"],)).fetchone()[0]
        self.assertGreater(before, 0)
        st, body = e.call("POST", "/api/chat", {"message": "reuse", "chat_id": r["chat_id"], "session_id": "s-once"})
        self.assertEqual(st, 409, body)
        self.assertEqual(db.execute("SELECT COUNT(*) FROM chat_run_events WHERE run_id = ?",
                                    (r["chat_id"],)).fetchone()[0], before)
        self.assertEqual(db.execute("SELECT status FROM chat_runs WHERE id = ?", (r["chat_id"],)).fetchone()[0],
                         "complete")
        self.assertNotIn("reuse", [m[1] for m in messages(e.data, "s-once")])

    def test_forty_first_turns_send_their_message_once(self):
        e = self.start()
        results = {}

        def post(i):
            results[i] = e.json("POST", "/api/chat", {"message": "first %02d" % i, "session_id": "s-many-%02d" % i})

        threads = [threading.Thread(target=post, args=(i,)) for i in range(40)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for i in range(40):
            self.assertEqual(results[i][1]["status"], "accepted")
            self.done(e, results[i][1]["chat_id"])
        for req in chat_requests(self.fake):
            users = user_texts(req)
            for i in range(40):
                self.assertLessEqual(sum("first %02d" % i in u for u in users), 1, users)

    def hanging_turn(self, e, session, then="steered answer"):
        self.fake.post("/_replies", [{"events": [{"text": "partial "}], "hang": True},
                                     {"events": [{"text": then}]}])
        seen = len(chat_requests(self.fake))
        st, r = e.json("POST", "/api/chat", {"message": "start work", "session_id": session})
        self.assertEqual(r["status"], "accepted")
        self.assertTrue(wait_for(lambda: len(chat_requests(self.fake)) > seen))
        return r["chat_id"]

    def test_a_followup_steers_the_running_call(self):
        e = self.start()
        chat_id = self.hanging_turn(e, "s-steer")
        st, q = e.json("POST", "/api/chat/followup", {"session_id": "s-steer", "message": "use plan B"})
        self.assertEqual(q["status"], "steered")
        self.assertEqual(self.done(e, chat_id)["answer"], "steered answer")
        reqs = chat_requests(self.fake)
        self.assertTrue(reqs[0].get("client_left"), "the call in flight was not ended")
        steered = [u for u in user_texts(reqs[-1]) if OOB in u]
        self.assertEqual(len(steered), 1, user_texts(reqs[-1]))
        self.assertIn("use plan B", steered[0])
        self.assertTrue(steered[0].endswith("[/TOV-OOB]"))
        # A second /api/chat in the running session joins it the same way instead of starting a turn.
        chat2 = self.hanging_turn(e, "s-steer")
        st, q = e.json("POST", "/api/chat", {"session_id": "s-steer", "message": "and plan C"})
        self.assertEqual(q["status"], "steered")
        self.assertNotIn("chat_id", q)
        self.done(e, chat2)
        topics = [(x["topic"], (x.get("data") or {}).get("chat_id")) for x in e.events()
                  if x["topic"] in ("chat.start", "chat.done")]
        self.assertEqual([t for t, _ in topics], ["chat.start", "chat.done"] * 2)

    def test_followups_wait_when_steering_is_off_or_they_want_another_model(self):
        for settings, model in (({"steer_native": False}, ""), ({}, "other-model")):
            with self.subTest(model=model):
                self.fake.post("/_script", {"models": [{"name": MODEL, "capabilities": ["completion"]},
                                                       {"name": "other-model", "capabilities": ["completion"]}],
                                            "default_reply": {"events": [{"text": "answer two"}]}})
                self.fake.post("/_reset", {})
                e = self.start(settings)
                self.fake.post("/_replies", [{"events": [{"text": "partial "}, {"delay_ms": 1500}, {"text": "rest"}]}])
                st, r = e.json("POST", "/api/chat", {"message": "start work", "session_id": "s-wait"})
                self.assertTrue(wait_for(lambda: chat_requests(self.fake)))
                st, q = e.json("POST", "/api/chat/followup",
                               {"session_id": "s-wait", "message": "later", "model": model})
                self.assertEqual(q["status"], "queued")
                self.assertEqual(self.done(e, r["chat_id"])["answer"], "partial rest")
                self.assertTrue(wait_for(lambda: len(messages(e.data, "s-wait")) == 4))
                self.assertEqual(messages(e.data, "s-wait"), [("user", "start work"), ("assistant", "partial rest"),
                                                             ("user", "later"), ("assistant", "answer two")])
                reqs = chat_requests(self.fake)
                self.assertFalse(any(q.get("client_left") for q in reqs))
                self.assertEqual(reqs[-1]["json"]["model"], model or MODEL)
                e.kill()

    def test_installed_skill_reaches_the_system_prompt(self):
        e = self.start()
        folder = os.path.join(e.home, ".tovrani", "skills", "review")
        os.makedirs(folder)
        with open(os.path.join(folder, "SKILL.md"), "w") as f:
            f.write("# Review\nCheck every changed line twice.\n")
        st, r = e.json("POST", "/api/chat", {"message": "look at it", "skill": "review"})
        self.done(e, r["chat_id"])
        system = (chat_requests(self.fake)[-1]["json"]["messages"][0])
        self.assertEqual(system["role"], "system")
        self.assertIn("Check every changed line twice.", system["content"])
        self.assertNotIn("/review was not found", system["content"])

    def test_todo_ledger_reaches_the_next_request(self):
        e = self.start()
        todos = {"todos": [{"id": "t1", "title": "write the parser", "status": "pending"}]}
        self.fake.post("/_replies", [{"events": [{"tool_call": {"name": "todo", "arguments": todos}}]},
                                     {"events": [{"text": "done"}]}])
        st, r = e.json("POST", "/api/chat", {"message": "plan it", "tools": True})
        self.assertEqual(self.done(e, r["chat_id"])["answer"], "done")
        last = user_texts(chat_requests(self.fake)[-1])
        self.assertTrue(any("YOUR REMAINING WORK" in u and "write the parser (id: t1)" in u for u in last), last)

    def test_a_chanting_reply_is_ended_with_the_label(self):
        e = self.start()
        chant = "The quick brown fox jumps over the lazy dog again. " * 14
        self.fake.post("/_replies", [{"events": [{"text": chant}]}])
        st, r = e.json("POST", "/api/chat", {"message": "talk"})
        answer = self.done(e, r["chat_id"])["answer"]
        self.assertTrue(answer.endswith("\n\n\u26a0 This reply began repeating itself and was ended."), answer)
        self.assertEqual(answer.count("began repeating itself"), 1)

    def test_budget_notice_comes_once_before_the_wall(self):
        e = self.start({"max_tool_rounds": 5})
        for i in range(8):
            with open(os.path.join(e.home, "f%d.txt" % i), "w") as f:
                f.write("file %d\n" % i)
        calls = [{"events": [{"tool_call": {"name": "file_read", "arguments": {"path": "f%d.txt" % i}}}]}
                 for i in range(8)]
        self.fake.post("/_replies", calls)
        st, r = e.json("POST", "/api/chat", {"message": "read them all", "tools": True})
        self.done(e, r["chat_id"])
        self.fake.post("/_script", {"models": [{"name": MODEL, "capabilities": ["completion", "tools"]}],
                                    "default_reply": {"events": [{"text": "fine"}]}})
        last = chat_requests(self.fake)[-1]["json"]["messages"]
        notices = [m for m in last if m.get("role") == "tool" and "[Budget notice:" in m.get("content", "")]
        self.assertEqual(len(notices), 1, [m.get("content", "")[-80:] for m in last if m.get("role") == "tool"])

    def test_deleting_a_session_removes_its_spill_folder(self):
        e = self.start()
        st, r = e.json("POST", "/api/chat", {"message": "hi", "session_id": "s-spill"})
        self.done(e, r["chat_id"])
        spill = os.path.join(e.sys, "toolspill", "s-spill")
        os.makedirs(spill)
        with open(os.path.join(spill, "r01-c01-x.txt"), "w") as f:
            f.write("big output")
        st, body = e.json("POST", "/api/sessions/delete", {"id": "s-spill"})
        self.assertEqual(body, {"deleted": "s-spill"})
        self.assertFalse(os.path.exists(spill))


if __name__ == "__main__":
    unittest.main(verbosity=2)

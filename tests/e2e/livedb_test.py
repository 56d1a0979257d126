#!/usr/bin/env python3
"""The session store a running `tovrani serve` writes, touched by everything in the program that
reads user files: `serve --root` on a folder that holds the data folder, a code-graph re-index and
its freshness passes, Viruri's read, search and downloads, and the model's file tools. None of them
may open the live database as a file (closing that descriptor would drop the engine's locks), so an
ordinary SQLite client that opens and closes it afterwards leaves the engine's -wal and -shm alone,
and every turn the engine acknowledged survives a SIGKILL. The downloads are consistent copies."""
import http.client
import io
import json
import os
import shutil
import signal
import sqlite3
import sys
import tempfile
import time
import unittest
import urllib.parse
import zipfile

from e2e_support import FakeModelServer, ServeProcess, read_events, wait_for
from e2e_support import call_json as call

EXE = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/tovrani")
LIVE = "is a database Tovrani has open"


def tool_call(name, path):
    return {"events": [{"tool_call": {"name": name, "arguments": {"path": path}}}]}


def answer(text):
    return {"events": [{"text": text}]}


def get(port, route, **params):
    """(status, body bytes) of a GET on the web server."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        c.request("GET", route + "?" + urllib.parse.urlencode(params))
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def check_copy(data):
    """integrity_check and the assistant answers of a database copy given as bytes."""
    d = tempfile.mkdtemp(prefix="tovrani-livedb-copy-")
    try:
        path = os.path.join(d, "copy.db")
        with open(path, "wb") as f:
            f.write(data)
        con = sqlite3.connect(path)
        try:
            ok = con.execute("PRAGMA integrity_check").fetchone()[0]
            answers = [r[0] for r in con.execute(
                "SELECT content FROM session_messages WHERE session_id = 's-live' AND role = 'assistant' "
                "ORDER BY seq")]
            return ok, answers
        finally:
            con.close()
    finally:
        shutil.rmtree(d, True)


class LiveDatabaseTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeModelServer()
        self.addCleanup(self.fake.close)
        self.dir = tempfile.mkdtemp(prefix="tovrani-e2e-livedb-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.project = os.path.join(self.dir, "project")
        self.data = os.path.join(self.project, "data")  # the data folder inside the project
        os.makedirs(self.data)
        os.makedirs(os.path.join(self.dir, "home"))
        with open(os.path.join(self.project, "app.py"), "w") as f:
            f.write("def main():\n    return 1\n")
        with open(os.path.join(self.data, "tovrani.json"), "w") as f:
            json.dump({"setup_completed_at": 1}, f)
        self.db = os.path.join(self.data, "sessions.db")
        env = {k: v for k, v in os.environ.items() if not k.startswith("TOVRANI_")}
        env.update({"HOME": os.path.join(self.dir, "home"), "TOVRANI_DATA_DIR": self.data, "TOVRANI_PORT": "0",
                    "TOVRANI_MODEL_URL": self.fake.url, "TOVRANI_EMBED_PREPROVISION": "0",
                    "TOVRANI_LW_REINDEX_SECONDS": "1"})
        self.serve = ServeProcess(EXE, env, os.path.join(self.dir, "serve.err"), args=("--root", self.project))
        self.proc, self.web, self.err = self.serve.proc, self.serve.web, self.serve.err
        self.addCleanup(self.err.close)
        self.addCleanup(self.end)

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(30)

    def stderr(self):
        self.err.seek(0)
        return self.err.read()

    def turn(self, text, replies, tools=False):
        """One acknowledged turn of session s-live: its chat.done."""
        self.fake.post("/_script", {"models": [{"name": "m", "capabilities": ["completion", "tools"]}],
                                    "replies": replies, "default_reply": answer("fine")})
        body = {"message": text, "session_id": "s-live", "model": "m"}
        if tools:
            body["tools"] = True
        st, r = call(self.web, "POST", "/engine/api/chat", body)
        self.assertEqual((st, r.get("status")), (200, "accepted"), r)
        chat_id = r["chat_id"]
        found = wait_for(lambda: [e["data"] for e in read_events(self.data, "chat.done")
                                  if (e.get("data") or {}).get("chat_id") == chat_id], 60)
        self.assertTrue(found, self.stderr()[-2000:])
        self.assertEqual(found[0].get("error", ""), "", found[0])
        return chat_id

    def tool_results(self, chat_id):
        return [e["data"]["result"] for e in read_events(self.data, "chat.tool_result")
                if (e.get("data") or {}).get("chat_id") == chat_id]

    def test_nothing_takes_the_session_stores_locks_away(self):
        self.turn("first", [answer("answer one")])
        self.turn("second", [answer("answer two")])

        # A re-index of the project (its freshness passes run every second meanwhile).
        st, r = call(self.web, "POST", "/api/project", {"path": self.project})
        self.assertEqual(st, 200, r)

        def indexed():
            st, p = call(self.web, "GET", "/api/project")
            last = p.get("last_index") or {}
            return not p.get("indexing") and last.get("ok") and p
        p = wait_for(indexed, 120)
        self.assertTrue(p, "no re-index finished: %s" % self.stderr()[-2000:])
        graph = sqlite3.connect(os.path.join(self.project, ".lumaweb", "lumaweb.db"))
        try:
            paths = [r[0] for r in graph.execute("SELECT path FROM project_entries ORDER BY path")]
        finally:
            graph.close()
        self.assertEqual(paths, ["app.py"], "the walk entered the data folder")

        # Viruri: a read and a search answer without the bytes; downloads are copies.
        st, body = get(self.web, "/api/viruri/file", root="tovrani", path="sessions.db")
        self.assertEqual(st, 409, body)
        self.assertIn(LIVE, body.decode())
        st, body = get(self.web, "/api/viruri/search", root="project", path="data", q="answer two")
        self.assertEqual(st, 200, body)
        self.assertFalse([h for h in json.loads(body)["hits"] if h["path"].startswith("sessions.db")], body)
        st, body = get(self.web, "/api/viruri/download", root="project", path="data/sessions.db-wal")
        self.assertEqual(st, 409, body)
        st, copy = get(self.web, "/api/viruri/download", root="tovrani", path="sessions.db")
        self.assertEqual(st, 200, copy[:200])
        self.assertEqual(check_copy(copy), ("ok", ["answer one", "answer two"]))
        st, archive = get(self.web, "/api/viruri/download", root="project", path="data")
        self.assertEqual(st, 200, archive[:200])
        z = zipfile.ZipFile(io.BytesIO(archive))
        names = z.namelist()
        self.assertIn("data/sessions.db", names)
        self.assertFalse([n for n in names if n.endswith(("-wal", "-shm"))], names)
        self.assertEqual(check_copy(z.read("data/sessions.db")), ("ok", ["answer one", "answer two"]))

        # The model's file tools answer why instead of the bytes.
        chat_id = self.turn("read the store", [tool_call("file_read", "data/sessions.db"),
                                               tool_call("file_read", "data/sessions.db-wal"),
                                               answer("answer three")], tools=True)
        results = self.tool_results(chat_id)
        self.assertEqual(len(results), 2, results)
        for result in results:
            self.assertIn(LIVE, result)
            self.assertNotIn("SQLite format", result)

        # An ordinary SQLite client opens and closes the store: the engine's -wal and -shm stay.
        other = sqlite3.connect(self.db, timeout=10)
        self.assertEqual(other.execute("PRAGMA integrity_check").fetchone()[0], "ok")
        other.close()
        for suffix in ("-wal", "-shm"):
            self.assertTrue(os.path.exists(self.db + suffix), suffix + " was deleted under the engine")

        # The engine acknowledges one more turn and is killed: nothing it acknowledged is lost.
        self.turn("fourth", [answer("answer four")])
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(30)
        con = sqlite3.connect(self.db)
        try:
            self.assertEqual(con.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            answers = [r[0] for r in con.execute(
                "SELECT content FROM session_messages WHERE session_id = 's-live' AND role = 'assistant' "
                "ORDER BY seq")]
        finally:
            con.close()
        self.assertEqual(answers, ["answer one", "answer two", "answer three", "answer four"])


if __name__ == "__main__":
    unittest.main()

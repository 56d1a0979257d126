#!/usr/bin/env python3
"""The workspace browser against a real `tovrani serve` with an access code: the Viruri explorer
over the project and data folders (confinement, editing, databases, downloads, the HTML preview,
search) and the Zez Izi views of the project's code graph and turn traces."""
import hashlib
import http.client
import io
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import listening_port  # noqa: E402

EXE = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/tovrani")
CODE = "workspace-test-code"


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class WorkspaceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tovrani-workspace-")
        cls.data = os.path.join(cls.dir, "data")
        cls.proj = os.path.join(cls.dir, "proj")
        cls.outside = os.path.join(cls.dir, "outside")
        for d in (cls.data, cls.proj, cls.outside):
            os.makedirs(d)
        cls.settings = json.dumps({"api_token": CODE, "setup_completed_at": 1, "project_dir": cls.proj})
        with open(os.path.join(cls.data, "tovrani.json"), "w") as f:
            f.write(cls.settings)
        cls.make_project()
        env = {k: v for k, v in os.environ.items() if not k.startswith("TOVRANI_")}
        env.update(HOME=cls.dir, TOVRANI_DATA_DIR=cls.data, TOVRANI_PORT="0", TOVRANI_NO_ENGINE="1",
                   TOVRANI_MODEL_URL="http://127.0.0.1:9", TOVRANI_EMBED_PREPROVISION="0",
                   XDG_CONFIG_HOME=os.path.join(cls.dir, "config"))
        cls.proc = subprocess.Popen([EXE, "serve"], cwd=cls.dir, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.port = listening_port(cls.proc.pid)

    @classmethod
    def tearDownClass(cls):
        if cls.proc.poll() is None:
            cls.proc.send_signal(signal.SIGINT)
            try:
                cls.proc.wait(20)
            except subprocess.TimeoutExpired:
                cls.proc.kill()
                cls.proc.wait()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def write(cls, rel, data):
        path = os.path.join(cls.proj, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        return path

    @classmethod
    def make_project(cls):
        with open(os.path.join(cls.outside, "secret.txt"), "w") as f:
            f.write("outside")
        with open(os.path.join(cls.outside, "o.png"), "wb") as f:
            f.write(b"\x89PNG-outside")
        os.symlink(cls.outside, os.path.join(cls.proj, "link"))
        cls.write("docs/a/b.txt", "b" * 100)
        cls.write("docs/img.PNG", os.urandom(1 << 20))
        cls.write("docs/big.txt", "t" * (1 << 20))
        os.symlink(os.path.join(cls.proj, "docs", "big.txt"), os.path.join(cls.proj, "docs", "to-big"))
        cls.write("my é file.txt", "hello")
        cls.write("intl/my é.txt", "accent")
        cls.write("pic.png", b"\x89PNG-inside")
        cls.write("x.tiff", b"II*\x00")
        cls.write("page.html", '<html><body><scr<script>ipt>alert(1)</script><script>bad()</script>'
                               '<a href="javascript:alert(2)" onclick="x()">go</a>'
                               '<img src="pic.png"><img src="link/o.png"></body></html>')
        for i in range(25):
            cls.write("hits/f%02d.txt" % i, "".join("needle %d\n" % n for n in range(8)))
        cls.write("code/app.py", "def helper():\n    return 1\n\ndef main():\n    helper()\n")
        for name in ("app.db", "q?x.db"):
            db = sqlite3.connect(os.path.join(cls.proj, name))
            db.execute("CREATE TABLE t (x INTEGER)")
            db.execute("INSERT INTO t VALUES (1)")
            db.commit()
            db.close()
        shutil.copy(os.path.join(cls.proj, "app.db"), os.path.join(cls.proj, "x.sqlite"))

    def request(self, method, url, body=None, params=None, auth=True):
        if params:
            url += "?" + urllib.parse.urlencode(params)
        headers = {"Authorization": "Bearer " + CODE} if auth else {}
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body)
            headers["Content-Type"] = "application/json"
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        c.request(method, url, body=body, headers=headers)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, r.headers, data

    def json(self, method, url, body=None, **params):
        status, _, data = self.request(method, url, body, params)
        self.assertEqual(status, 200, data)
        return json.loads(data)

    def text(self, method, url, body=None, **params):
        status, headers, data = self.request(method, url, body, params)
        return status, data.decode()

    def test_roots_and_confinement(self):
        self.assertEqual(self.request("GET", "/api/viruri/roots", auth=False)[0], 401)
        roots = self.json("GET", "/api/viruri/roots")["roots"]
        self.assertEqual([(r["id"], r["path"]) for r in roots], [("project", self.proj), ("tovrani", self.data)])
        self.assertEqual(self.text("GET", "/api/viruri/file", path="../../etc/passwd"),
                         (403, "path outside Viruri root\n"))
        self.assertEqual(self.text("GET", "/api/viruri/file", path="link/secret.txt"),
                         (403, "path outside Viruri root\n"))
        self.assertEqual(self.text("POST", "/api/viruri/file", {"content": "x"}, path="link/new.txt"),
                         (403, "path outside Viruri root\n"))
        self.assertFalse(os.path.exists(os.path.join(self.outside, "new.txt")))
        self.assertEqual(self.text("PUT", "/api/viruri/file", path="a.txt"), (405, "GET or POST only\n"))
        self.assertEqual(self.text("GET", "/api/viruri/entry"), (405, "POST only\n"))
        status, body = self.text("GET", "/api/viruri/file", path="missing.txt")
        self.assertEqual(status, 404, body)

    def test_editing(self):
        path = self.write("edit.txt", "disk")
        os.utime(path, (2000000000, 2000000000))
        stale = str(1000000000 * 10 ** 9)
        self.assertEqual(self.text("POST", "/api/viruri/file", {"content": "mine", "mtime_ns": stale}, path="edit.txt"),
                         (409, "file changed on disk\n"))
        done = self.json("POST", "/api/viruri/file", {"content": "mine", "mtime_ns": stale, "force": True},
                         path="edit.txt")
        self.assertEqual((done["ok"], done["size"]), (True, 4))
        with open(path) as f:
            self.assertEqual(f.read(), "mine")
        read = self.json("GET", "/api/viruri/file", path="edit.txt")
        self.assertEqual(read["content"], "mine")
        self.assertIsInstance(read["mtime_ns"], str)
        self.assertEqual(self.text("POST", "/api/viruri/file", {"content": "x", "mtime_ns": ""}, path="edit.txt"),
                         (400, "bad request\n"))
        # The settings behind the access code stay as they are.
        settings_before = sha(os.path.join(self.data, "tovrani.json"))
        status, body = self.text("POST", "/api/viruri/file", {"content": "{}", "force": True}, root="tovrani",
                                 path="tovrani.json")
        self.assertEqual(status, 403, body)
        self.assertEqual(body, "tovrani.json is managed by Tovrani and cannot be changed in Viruri\n")
        self.assertEqual(sha(os.path.join(self.data, "tovrani.json")), settings_before)
        # What the editor opens it can save; other routes keep their smaller cap.
        big = "line of text\n" * (500 * 1024)
        saved = self.json("POST", "/api/viruri/file", {"content": big}, path="big-edit.txt")
        self.assertEqual(saved["size"], len(big))
        status, _ = self.text("POST", "/api/viruri/entry", {"op": "stat", "path": "x", "pad": big})
        self.assertEqual(status, 413)
        made = self.json("POST", "/api/viruri/entry", {"op": "create_file", "root": "project", "path": "n/new.txt"})
        self.assertEqual((made["type"], made["exists"]), ("file", True))

    def test_databases(self):
        before = sha(os.path.join(self.proj, "app.db"))
        self.assertEqual(self.text("POST", "/api/viruri/database/query", {"sql": "delete from t"}, path="app.db"),
                         (400, "Viruri accepts one read-only SELECT or WITH query\n"))
        r = self.json("POST", "/api/viruri/database/query", {"sql": "select x from t;"}, path="app.db")
        self.assertEqual((r["columns"], r["rows"], r["has_more"]), (["x"], [[1]], False))
        status, body = self.text("POST", "/api/viruri/database/query",
                                 {"sql": "with a as (select 1) insert into t (x) values (5)"}, path="app.db")
        self.assertNotEqual(status, 200, body)
        self.assertEqual(self.text("POST", "/api/viruri/database/query",
                                   {"sql": "with recursive c(x) as (select 1 union all select x + 1 from c) "
                                           "select max(x) from c"}, path="app.db"),
                         (408, "query exceeded the 2 second time limit\n"))
        self.assertEqual(sha(os.path.join(self.proj, "app.db")), before)
        meta = self.json("GET", "/api/viruri/database", path="q?x.db")
        self.assertEqual([t["name"] for t in meta["tables"]], ["t"])
        rows = self.json("GET", "/api/viruri/database/rows", path="q?x.db", object="t", limit="x")
        self.assertEqual(rows["rows"], [[1]])
        self.assertEqual(self.text("GET", "/api/viruri/database", path="x.sqlite"),
                         (415, "Viruri database viewer supports .db files\n"))

    def test_downloads(self):
        status, headers, body = self.request("HEAD", "/api/viruri/download", params={"path": "docs"})
        self.assertEqual((status, body), (200, b""))
        self.assertEqual((headers["X-Tovrani-Archive-Files"], headers["X-Tovrani-Archive-Bytes"],
                          headers["X-Tovrani-Archive-Symlinks"]), ("3", str(100 + 2 * (1 << 20)), "1"))
        status, headers, body = self.request("GET", "/api/viruri/download", params={"path": "docs"})
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "application/octet-stream")
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        z = zipfile.ZipFile(io.BytesIO(body))
        self.assertIsNone(z.testzip())
        self.assertEqual([(i.filename, i.compress_type) for i in z.infolist()],
                         [("docs/a/b.txt", zipfile.ZIP_STORED), ("docs/big.txt", zipfile.ZIP_DEFLATED),
                          ("docs/img.PNG", zipfile.ZIP_STORED)])
        # Names are UTF-8 and flagged so: a reader decodes them as written.
        status, _, body = self.request("GET", "/api/viruri/download", params={"path": "intl"})
        self.assertEqual(status, 200)
        z = zipfile.ZipFile(io.BytesIO(body))
        self.assertEqual([i.filename for i in z.infolist()], ["intl/my é.txt"])
        self.assertEqual(z.read("intl/my é.txt"), b"accent")
        status, headers, body = self.request("GET", "/api/viruri/download", params={"path": "my é file.txt"})
        self.assertEqual((status, body), (200, b"hello"))
        self.assertEqual(headers["Content-Disposition"],
                         "attachment; filename=\"my _ file.txt\"; filename*=UTF-8''my%20%C3%A9%20file.txt")
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        c.request("GET", "/api/viruri/download?path=docs/a/b.txt",
                  headers={"Authorization": "Bearer " + CODE, "Range": "bytes=0-9"})
        r = c.getresponse()
        self.assertEqual((r.status, r.read()), (206, b"b" * 10))
        c.close()

    def test_preview_and_media(self):
        html = self.json("GET", "/api/viruri/html-preview", path="page.html")["html"]
        self.assertIn('<meta http-equiv="Content-Security-Policy"', html)
        for bad in ("<script", "onclick", "javascript:", "bad()"):
            self.assertNotIn(bad, html.lower() if bad == "<script" else html)
        self.assertIn('src="data:image/png;base64,', html)
        self.assertIn('src="link/o.png"', html)
        status, body = self.text("GET", "/api/viruri/media", path="x.tiff")
        self.assertEqual(status, 415, body)
        media = self.json("GET", "/api/viruri/media", path="pic.png")
        self.assertEqual((media["mime_type"], media["size"]), ("image/png", 11))
        self.assertEqual(self.text("GET", "/api/viruri/media", path="none.png"), (400, "media file not found\n"))

    def test_search(self):
        r = self.json("GET", "/api/viruri/search", path="hits", q="NEEDLE")
        self.assertEqual((len(r["hits"]), r["capped"]), (200, True))
        r = self.json("GET", "/api/viruri/search", path="hits/f00.txt", q="needle 3")
        self.assertEqual((r["hits"], r["capped"]), ([{"path": "f00.txt", "line": 4, "text": "needle 3"}], False))

    def test_zez_izi(self):
        self.assertEqual(self.text("GET", "/api/zez-izi/index"), (405, "POST only\n"))
        indexed = self.json("POST", "/api/zez-izi/index")
        self.assertEqual(indexed["root"], self.proj)
        # The pass runs in the background.
        end = time.time() + 60
        while time.time() < end and "return 1" not in json.dumps(self.json("GET", "/api/zez-izi/node", symbol="helper")):
            time.sleep(0.1)
        status = self.json("GET", "/api/zez-izi/status")
        self.assertEqual(status["root"], self.proj)
        found = self.json("GET", "/api/zez-izi/search", q="helper")
        self.assertIn("helper", json.dumps(found))
        with_code = self.json("GET", "/api/zez-izi/node", symbol="helper")
        without = self.json("GET", "/api/zez-izi/node", symbol="helper", code="0")
        self.assertIn("return 1", json.dumps(with_code))
        self.assertNotIn("return 1", json.dumps(without))
        traces = self.json("GET", "/api/zez-izi/traces", n="0")
        self.assertLessEqual(traces["count"], 50)
        self.assertEqual((traces["session_id"], len(traces["traces"])), ("", traces["count"]))


if __name__ == "__main__":
    unittest.main(verbosity=2)

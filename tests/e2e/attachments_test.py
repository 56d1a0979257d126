#!/usr/bin/env python3
"""End-to-end tests of the attachment store through `tovrani engine start`: uploads, fetches,
path safety and the prompt blocks that reach the (fake) model. The user's cache folder is a
temporary folder (XDG_CACHE_HOME)."""
import re
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

EXE = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tovrani"
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import FakeModelServer as Fake, post_answered_early, wait_for  # noqa: E402
HERE = os.path.dirname(os.path.abspath(__file__))
MODEL = "m"
MAX_FILE = 52428800
MAX_BODY = 53477376


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def multipart(filename, data, content_type=None, field="file"):
    boundary = "tovrani-e2e-boundary-7f3a"
    head = ("--%s\r\nContent-Disposition: form-data; name=\"session_id\"\r\n\r\ns-x\r\n"
            "--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
            % (boundary, boundary, field, filename))
    if content_type:
        head += "Content-Type: %s\r\n" % content_type
    head += "\r\n"
    body = head.encode() + data + ("\r\n--%s--\r\n" % boundary).encode()
    return body, "multipart/form-data; boundary=" + boundary


class AttachmentsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = Fake()
        cls.fake.post("/_script", {"models": [{"name": MODEL, "capabilities": ["completion"]}],
                                   "default_reply": {"events": [{"text": "seen"}]}})
        cls.root = tempfile.mkdtemp(prefix="tovrani-e2e-att-")
        cls.cache = os.path.join(cls.root, "cache")
        data = os.path.join(cls.root, "data")
        home = os.path.join(cls.root, "home")
        sysdir = os.path.join(cls.root, "sys")
        for d in (data, home, sysdir):
            os.makedirs(d)
        env = dict(os.environ, TOVRANI_DATA_DIR=sysdir, HOME=home, XDG_CACHE_HOME=cls.cache)
        cls.proc = subprocess.Popen([EXE, "engine", "start", "--bind", "127.0.0.1:0", "--data", data, "--root", home,
                                     "--ollama", cls.fake.url, "--model", MODEL],
                                    env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        banner = [cls.proc.stdout.readline() for _ in range(4)]
        threading.Thread(target=lambda: [None for _ in cls.proc.stdout], daemon=True).start()
        cls.url = [l for l in banner if l.strip().startswith("gateway:")][0].split()[1]
        cls.store = os.path.join(cls.cache, "tovrani", "attachments")

    @classmethod
    def tearDownClass(cls):
        cls.proc.kill()
        cls.proc.wait(30)
        cls.fake.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def call(self, method, path, body=None, headers=None, follow=True):
        req = urllib.request.Request(self.url + path, data=body, method=method, headers=headers or {})
        opener = urllib.request.build_opener() if follow else urllib.request.build_opener(NoRedirect)
        try:
            with opener.open(req, timeout=120) as r:
                return r.status, r.read(), r.headers
        except urllib.error.HTTPError as e:
            return e.code, e.read(), e.headers

    def upload(self, filename, data, content_type=None, field="file"):
        body, ctype = multipart(filename, data, content_type, field)
        st, raw, _ = self.call("POST", "/api/attachments", body, {"Content-Type": ctype})
        return st, raw

    def uploaded(self, filename, data, content_type=None):
        st, raw = self.upload(filename, data, content_type)
        self.assertEqual(st, 200, raw[:200])
        reply = json.loads(raw)
        self.assertTrue(reply["ok"])
        return reply["attachment"]

    def chat(self, body):
        st, raw, _ = self.call("POST", "/api/chat", json.dumps(body).encode(), {"Content-Type": "application/json"})
        return st, raw.decode()

    def test_size_limits(self):
        a = self.uploaded("exact.bin", b"\0" * MAX_FILE)
        self.assertEqual(a["size"], MAX_FILE)
        self.assertEqual(os.path.getsize(os.path.join(self.store, a["id"], "exact.bin")), MAX_FILE)
        self.assertEqual(self.upload("over.bin", b"\0" * (MAX_FILE + 1)), (413, b"attachment too large\n"))
        # Refused from its length alone, before the body is read: read as a browser does, while sending.
        body, ctype = multipart("huge.bin", b"\0" * (MAX_BODY + 1))
        url = urllib.parse.urlsplit(self.url)
        st, raw = post_answered_early(url.hostname, url.port, "/api/attachments", body, {"Content-Type": ctype})
        self.assertEqual((st, raw), (413, b"request body too large: at most %d bytes\n" % MAX_BODY))
        st, raw = self.upload("x.txt", b"x", field="other")
        self.assertEqual((st, raw), (400, b"multipart form field \"file\" required\n"))

    def test_layout_fetch_and_conditions(self):
        a = self.uploaded("notes.md", b"# Notes\n\nhello\n", "application/octet-stream")
        self.assertRegex(a["id"], r"^att_[0-9a-f]{24}$")
        self.assertEqual(list(a), ["id", "filename", "mime_type", "size", "sha256", "storage_path", "created_at",
                                   "status"])
        folder = os.path.join(self.store, a["id"])
        self.assertEqual(a["storage_path"], os.path.join(folder, "notes.md"))
        self.assertEqual(stat.S_IMODE(os.stat(self.store).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        for name in ("notes.md", "meta.json"):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(folder, name)).st_mode), 0o600)
        with open(os.path.join(folder, "meta.json"), "rb") as f:
            meta = f.read()
        self.assertTrue(meta.startswith(b'{\n  "id": "att_') and meta.endswith(b"\n}"), meta)
        self.assertEqual(json.loads(meta), a)

        st, body, h = self.call("GET", "/api/attachments/" + a["id"])
        self.assertEqual((st, body), (200, b"# Notes\n\nhello\n"))
        self.assertEqual(h["ETag"], '"%s"' % a["sha256"])
        self.assertEqual(h["Cache-Control"], "private, max-age=86400")
        self.assertEqual(h["Content-Security-Policy"], "sandbox")
        self.assertEqual(h["Content-Disposition"], 'attachment; filename="notes.md"')
        st, body, _ = self.call("GET", "/api/attachments/" + a["id"], headers={"If-None-Match": h["ETag"]})
        self.assertEqual((st, body), (304, b""))
        st, body, _ = self.call("GET", "/api/attachments/" + a["id"], headers={"If-Modified-Since": h["Last-Modified"]})
        self.assertEqual(st, 304)
        st, body, rh = self.call("GET", "/api/attachments/" + a["id"], headers={"Range": "bytes=2-6"})
        self.assertEqual((st, body, rh["Content-Range"]), (206, b"Notes", "bytes 2-6/15"))
        st, _, rh = self.call("GET", "/api/attachments/" + a["id"], headers={"Range": "bytes=99-"})
        self.assertEqual((st, rh["Content-Range"]), (416, "bytes */15"))

    def test_svg_is_a_download_in_a_sandbox(self):
        a = self.uploaded("logo.svg", b'<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>')
        self.assertEqual(a["mime_type"], "image/svg+xml")
        st, _, h = self.call("GET", "/api/attachments/" + a["id"])
        self.assertEqual(st, 200)
        self.assertEqual(h["Content-Disposition"], 'attachment; filename="logo.svg"')
        self.assertEqual(h["Content-Security-Policy"], "sandbox")
        self.assertEqual(h["X-Content-Type-Options"], "nosniff")
        png = self.uploaded("p.png", b"\x89PNG\r\n\x1a\n" + b"\0" * 16)
        st, _, h = self.call("GET", "/api/attachments/" + png["id"])
        self.assertEqual(h["Content-Disposition"], 'inline; filename="p.png"')
        self.assertEqual(h["Content-Security-Policy"], "sandbox")

    def test_ids_and_names_never_leave_their_folder(self):
        a = self.uploaded("../../outside.txt", b"inside")
        self.assertEqual(a["filename"], "outside.txt")
        self.assertEqual(os.path.dirname(a["storage_path"]), os.path.join(self.store, a["id"]))
        self.assertFalse(os.path.exists(os.path.join(self.cache, "outside.txt")))
        b = self.uploaded("C:\\temp\\win.txt", b"w")
        self.assertEqual(b["filename"], "win.txt")
        secret = os.path.join(self.root, "secret.txt")
        with open(secret, "w") as f:
            f.write("do not serve")
        for path in ["..%2f..%2fsecret.txt", "%2e%2e", "%2e%2e%2f%2e%2e%2fsecret.txt", a["id"] + "/../meta.json",
                     a["id"] + "%2f..%2fmeta.json", a["id"] + "/meta.json", a["id"].upper(), "att_" + "0" * 24,
                     "att_" + "0" * 23, ""]:
            st, body, _ = self.call("GET", "/api/attachments/" + path)
            self.assertEqual(st, 404, path)
            self.assertNotIn(b"do not serve", body)
            self.assertNotIn(b"sha256", body)
            st, body, _ = self.call("GET", "/api/attachments/" + path, follow=False)
            self.assertIn(st, (301, 404), path)
            if st == 404:
                self.assertEqual(body, b"no such attachment\n", path)

    def test_chat_prompt_blocks(self):
        self.fake.post("/_reset", {})
        missing = "att_" + "f" * 24
        st, text = self.chat({"message": "hi", "attachment_ids": [missing]})
        self.assertEqual((st, text), (400, "attachment not found: %s\n" % missing))
        time.sleep(0.3)
        self.assertEqual(self.fake.chats(), [], "a refused message started a turn")

        notes = self.uploaded("notes.md", b"remember the milk")
        st, text = self.chat({"message": "read it", "attachment_ids": [notes["id"]], "session_id": "s-notes"})
        self.assertEqual(st, 200, text)
        user = self.user_message_of_next_chat("read it")
        self.assertTrue(user.startswith("[Attachment: notes.md]\nAttachment id: " + notes["id"] + "\n"), user[:300])
        self.assertIn("\n\nremember the milk\n\nread it", user)

        ids = [self.uploaded("f%d.txt" % i, ch * 100000)["id"] for i, ch in enumerate([b"a", b"b", b"c"])]
        self.fake.post("/_reset", {})
        st, text = self.chat({"message": "three", "attachment_ids": ids, "session_id": "s-three"})
        self.assertEqual(st, 200, text)
        user = self.user_message_of_next_chat("three")
        context = user[:-len("\n\nthree")]
        self.assertEqual(len(context.encode()), 80000 + 2)
        self.assertIn("a" * 40000, context)
        self.assertNotIn("a" * 40001, context)
        self.assertIn("[Attachment: f1.txt]", context)
        self.assertNotIn(ids[2], context)
        # A run the third file holds, long enough that no random hex id can hold it.
        self.assertNotIn("c" * 64, context)

    def user_message_of_next_chat(self, ending):
        # The engine stamps the turn's user message with its time; the block comes before it.
        stamp = re.compile(r"\n\n\[\d{4}-\d\d-\d\d \d\d:\d\d [A-Za-z0-9+-]{1,6}\]$")

        def find():
            for r in self.fake.chats():
                for m in (r.get("json") or {}).get("messages", []):
                    content = stamp.sub("", m.get("content", ""))
                    if m.get("role") == "user" and content.endswith(ending):
                        return content
            return None
        found = wait_for(find)
        self.assertIsNotNone(found, "no chat request carried the message")
        return found


if __name__ == "__main__":
    unittest.main()

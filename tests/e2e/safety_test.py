#!/usr/bin/env python3
"""Faults and hostile input against a real `tovrani serve` and `tovrani engine start` with the fake
model server: broken settings, file modes under umask 022, oversized bodies and messages, an
unwritable store, slow event readers and unknown ids."""
import json
import os
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_test  # noqa: E402  (takes the executable from the command line)
import web_test  # noqa: E402  (its serve runner)
from engine_test import Engine, Fake, MODEL, wait_for  # noqa: E402
from e2e_support import scratch_dir  # noqa: E402

web_test.EXE = engine_test.EXE

CODE = "zelvo_owner-code"


def write_settings(folder, text):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "tovrani.json"), "w") as f:
        f.write(text)


class BrokenSettingsTest(unittest.TestCase):
    """A hand edit that stops the settings decoding never opens a door."""

    def setUp(self):
        self.fake = Fake()
        self.addCleanup(self.fake.close)

    def test_serve_fails_closed(self):
        s = web_test.Serve({"TOVRANI_MODEL_URL": self.fake.url})
        self.addCleanup(s.stop)
        write_settings(s.dir, json.dumps({"api_token": CODE, "setup_completed_at": 1}))
        s.wait_ready()
        json_head = {"Content-Type": "application/json"}
        status, headers, _ = s.request("POST", "/api/browser-session", json_head, json.dumps({"token": CODE}))
        self.assertEqual(status, 200)
        cookie = headers["Set-Cookie"].split(";")[0]
        owner = {"Cookie": cookie}
        bearer = {"Authorization": "Bearer " + CODE}
        self.assertEqual(s.request("GET", "/api/state", owner)[0], 200)
        self.assertEqual(s.request("GET", "/engine/api/state", bearer)[0], 200)

        broken = '{"api_token": "%s", "setup_completed_at": 1,}' % CODE  # one trailing comma
        write_settings(s.dir, broken)
        status, _, body = s.request("POST", "/api/setup/complete", json_head, "{}")
        self.assertEqual((status, json.loads(body)), (503, {"error": "settings unreadable"}))
        with open(os.path.join(s.dir, "tovrani.json")) as f:
            self.assertEqual(f.read(), broken, "no new access code was minted")
        self.assertEqual(s.request("GET", "/api/setup/detect")[0], 503)
        for token in ("", "anything", CODE):
            status, _, _ = s.request("POST", "/api/browser-session", json_head, json.dumps({"token": token}))
            self.assertEqual(status, 503, token)
        # The web server's guard may still hold the last good copy for a while: 401 then, never 200.
        for path in ("/api/state", "/engine/api/state"):
            self.assertIn(s.request("GET", path)[0], (401, 503), path)
        # The engine reads the file itself: even the right code is refused.
        status, _, body = s.request("GET", "/engine/api/state", bearer)
        self.assertEqual((status, json.loads(body)["error"]), (503, "settings unreadable"))

    def test_serve_keeps_its_code_when_the_file_goes(self):
        settings = {"api_token": CODE, "setup_completed_at": 1}
        s = web_test.Serve({"TOVRANI_MODEL_URL": self.fake.url}, settings=settings)
        self.addCleanup(s.stop)
        s.wait_ready()
        path = os.path.join(s.dir, "tovrani.json")
        json_head = {"Content-Type": "application/json"}
        bearer = {"Authorization": "Bearer " + CODE}
        self.assertEqual(s.request("GET", "/api/state", bearer)[0], 200)
        self.assertEqual(s.request("GET", "/engine/api/state", bearer)[0], 200)

        os.remove(path)
        calls = [("GET", "/api/state", None), ("GET", "/api/network", None),
                 ("POST", "/engine/api/sessions/new", "{}"),
                 ("POST", "/engine/api/chat", json.dumps({"message": "hi"})),
                 ("GET", "/api/setup/detect", None), ("POST", "/api/setup/complete", "{}")]
        for method, route, body in calls:
            for who in ({}, bearer):
                status, _, reply = s.request(method, route, dict(json_head, **who), body)
                self.assertEqual((status, json.loads(reply)), (503, {"error": "settings unreadable"}),
                                 (method, route, who))
        self.assertFalse(os.path.exists(path), "no new access code was minted")
        self.assertNotIn("UNAUTHENTICATED", s.stderr())

        write_settings(s.dir, json.dumps(settings))
        self.assertEqual(s.request("GET", "/api/state")[0], 401)
        self.assertEqual(s.request("GET", "/api/state", bearer)[0], 200)
        self.assertEqual(s.request("GET", "/engine/api/state", bearer)[0], 200)

    def test_engine_keeps_its_code_when_the_file_goes(self):
        e = Engine(self.fake, token=CODE)
        self.addCleanup(e.kill)
        bearer = {"Authorization": "Bearer " + CODE}
        self.assertEqual(e.call("GET", "/api/sessions", headers=bearer)[0], 200)
        os.remove(os.path.join(e.sys, "tovrani.json"))
        for headers in ({}, bearer):
            status, body = e.call("POST", "/api/sessions/new", {}, headers=headers)
            self.assertEqual((status, json.loads(body)), (503, {"error": "settings unreadable"}))
        e.set_token(CODE)
        self.assertEqual(e.call("GET", "/api/sessions")[0], 401)
        self.assertEqual(e.call("GET", "/api/sessions", headers=bearer)[0], 200)

    def test_engine_fails_closed(self):
        e = Engine(self.fake, token=CODE)
        self.addCleanup(e.kill)
        bearer = {"Authorization": "Bearer " + CODE}
        self.assertEqual(e.call("GET", "/api/sessions", headers=bearer)[0], 200)
        write_settings(e.sys, "garbage")
        for headers in ({}, bearer):
            status, body = e.call("GET", "/api/sessions", headers=headers)
            self.assertEqual((status, json.loads(body)), (503, {"error": "settings unreadable"}))


def loose_modes(folder):
    """Every folder not 0700 and every file not 0600 under folder, with its mode."""
    out = []
    for path in [folder] + [os.path.join(d, n) for d, ds, fs in os.walk(folder) for n in ds + fs]:
        st = os.lstat(path)
        want = 0o700 if stat.S_ISDIR(st.st_mode) else 0o600
        if stat.S_ISREG(st.st_mode) or stat.S_ISDIR(st.st_mode):
            if st.st_mode & 0o777 != want:
                out.append((os.path.relpath(path, folder), oct(st.st_mode & 0o777)))
    return out


class FileModesTest(unittest.TestCase):
    """The data folders and what they hold stay the owner's alone under a umask of 022."""

    def setUp(self):
        self.fake = Fake()
        self.addCleanup(self.fake.close)
        old = os.umask(0o022)
        self.addCleanup(os.umask, old)

    def test_engine_folder_after_a_turn(self):
        e = Engine(self.fake)
        self.addCleanup(e.kill)
        os.chmod(e.data, 0o755)  # made by someone else's hand: tightened all the same
        st, r = e.json("POST", "/api/chat", {"message": "hello there"})
        self.assertEqual(st, 200, r)
        self.assertIsNotNone(e.event("chat.done", chat_id=r["chat_id"]))
        e.interrupt()
        self.assertTrue(os.path.exists(os.path.join(e.data, "sessions.db")))
        # The stub plugin is the user's own program, kept as they made it.
        self.assertEqual([m for m in loose_modes(e.data) if not m[0].startswith("plugins")], [])

    def test_serve_data_folder(self):
        s = web_test.Serve({"TOVRANI_MODEL_URL": self.fake.url})
        self.addCleanup(s.stop)
        data = os.path.join(s.dir, "data")
        s.proc.kill()
        s.proc.wait()
        s = web_test.Serve({"TOVRANI_MODEL_URL": self.fake.url, "TOVRANI_DATA_DIR": data})
        self.addCleanup(s.stop)
        s.wait_ready()
        self.assertEqual(s.request("GET", "/engine/api/state")[0], 200)
        wait_for(lambda: os.path.exists(os.path.join(data, "access.jsonl")), 10)
        s.stop()
        self.assertTrue(os.path.exists(os.path.join(data, "sessions.db")))
        self.assertEqual(loose_modes(data), [])


def raw_head(host, port, head):
    """Sends a request head alone (no body) and returns the reply's status line and body."""
    import socket
    with socket.create_connection((host, port), timeout=15) as c:
        c.sendall(head.encode())
        data = b""
        while True:
            chunk = c.recv(65536)
            if not chunk:
                break
            data += chunk
    status, _, rest = data.partition(b"\r\n")
    return status.decode(), rest.partition(b"\r\n\r\n")[2]


class EngineRefusalsTest(unittest.TestCase):
    """Bodies and messages beyond what a route needs, and ids that name nothing, are refused with a
    clear answer."""

    @classmethod
    def setUpClass(cls):
        cls.fake = Fake()
        cls.e = Engine(cls.fake)

    @classmethod
    def tearDownClass(cls):
        cls.e.kill()
        cls.fake.close()

    def test_body_caps(self):
        host, port = self.e.bind.rsplit(":", 1)
        cases = [("/api/chat", 4 << 20), ("/api/chat/stop", 64 << 10), ("/api/sessions/rename", 1 << 20)]
        for path, cap in cases:
            # A declared length over the cap is answered before any of the body is sent.
            status, body = raw_head(host, int(port), "POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
                                    "Content-Length: %d\r\n\r\n" % (path, self.e.bind, 60 << 20))
            self.assertEqual(status, "HTTP/1.1 413 Request Entity Too Large", path)
            self.assertEqual(body, b"request body too large: at most %d bytes\n" % cap, path)
        # Within the cap a body is read as before.
        st, _ = self.e.call("POST", "/api/chat/stop", json.dumps({"chat_id": "none", "pad": "x" * 60000}).encode())
        self.assertNotEqual(st, 413)

    def test_message_size(self):
        big = "y" * ((1 << 20) + 1)
        for path in ("/api/chat", "/api/chat/followup"):
            st, text = self.e.call("POST", path, {"message": big, "session_id": "s-big"})
            self.assertEqual((st, text), (413, "message too large: %d bytes, at most %d bytes\n" % (len(big), 1 << 20)))
        st, sessions = self.e.json("GET", "/api/sessions")
        self.assertNotIn("s-big", json.dumps(sessions))
        st, r = self.e.json("POST", "/api/chat", {"message": "z" * (1 << 20), "session_id": "s-fits"})
        self.assertEqual(st, 200, r)
        self.assertIsNotNone(self.e.event("chat.done", chat_id=r["chat_id"]))

    def test_too_many_values(self):
        body = b'{"message": "hi", "pad": [' + b"0," * (1 << 20) + b'0]}'
        st, text = self.e.call("POST", "/api/chat", body)
        self.assertEqual((st, text), (400, "body must be {message}\n"))


    def test_unknown_ids(self):
        st, r = self.e.json("POST", "/api/chat", {"message": "hello", "session_id": "s-known"})
        self.assertEqual(st, 200, r)
        self.assertIsNotNone(self.e.event("chat.done", chat_id=r["chat_id"]))
        active = self.e.json("GET", "/api/sessions")[1]["active"]
        for path, body in [("/api/sessions/rename", {"id": "s-none", "title": "t"}),
                           ("/api/sessions/delete", {"id": "s-none"}),
                           ("/api/sessions/activate", {"id": "s-none"})]:
            self.assertEqual(self.e.call("POST", path, body), (404, "session not found\n"), path)
        self.assertEqual(self.e.json("GET", "/api/sessions")[1]["active"], active)
        self.assertEqual(self.e.call("GET", "/api/zez-izi/session-trace/result?run_id=nope&seq=1"),
                         (404, "run event not found\n"))
        # A known session still answers as before.
        st, body = self.e.json("POST", "/api/sessions/rename", {"id": "s-known", "title": "named"})
        self.assertEqual((st, body), (200, {"id": "s-known", "title": "named"}))


class StoreDownTest(unittest.TestCase):
    def test_turns_refused_while_the_store_cannot_open(self):
        fake = Fake()
        self.addCleanup(fake.close)
        root = scratch_dir(self, "tovrani-e2e-store-")
        os.makedirs(os.path.join(root, "data", "sessions.db"))  # no database can be opened there
        e = Engine(fake, root=root)
        self.addCleanup(e.kill)
        st, state = e.json("GET", "/api/state")
        self.assertEqual(state["store"]["state"], "down")
        self.assertIn("sessions.db", state["store"]["error"])
        st, text = e.call("POST", "/api/chat", {"message": "hello"})
        self.assertEqual(st, 503)
        self.assertTrue(text.startswith("the session store is unavailable, so nothing could be saved: "), text)
        self.assertEqual([r for r in fake.requests() if "chat" in r.get("path", "")], [])


def next_event(resp, topic, limit=60):
    """The next event of topic on an open /events stream, within limit seconds. The stream's
    pings keep each read within the socket's time-out, so only this deadline ends a wait for an
    event that never comes."""
    data = []
    end = time.time() + limit
    while True:
        if time.time() > end:
            raise AssertionError("no %s event within %d s" % (topic, limit))
        line = resp.readline()
        if not line:
            raise EOFError("stream ended")
        line = line.decode().rstrip("\n")
        if line.startswith("data: "):
            data.append(line[len("data: "):])
        elif line == "" and data:
            ev = json.loads("\n".join(data))
            data = []
            if ev.get("topic") == topic:
                return ev


def private_tmpfs_works():
    import subprocess
    import tempfile
    d = tempfile.mkdtemp(prefix="tovrani-e2e-mnt-")
    try:
        r = subprocess.run(["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=1m tmpfs "$0"', d],
                           capture_output=True)
        return r.returncode == 0
    except OSError:
        return False
    finally:
        os.rmdir(d)


class DiskFullTest(unittest.TestCase):
    """The data folder on a small tmpfs of the engine's own, filled while the answer streams."""

    def test_an_answer_the_full_disk_cannot_hold(self):
        if not private_tmpfs_works():
            self.skipTest("no private tmpfs mount on this machine")
        import sqlite3
        import tempfile
        import urllib.request
        fake = Fake()
        self.addCleanup(fake.close)
        big = "".join("note %d differs; " % i for i in range(20000)) + "end"
        fake.post("/_script", {"models": [{"name": MODEL, "capabilities": ["completion"]}],
                               "default_reply": {"events": [{"text": "fine"}]}})
        fake.post("/_replies", [{"events": [{"text": "Hel"}, {"delay_ms": 1500}, {"text": big}]}])
        import shutil
        root = tempfile.mkdtemp(prefix="tovrani-e2e-full-")
        self.addCleanup(shutil.rmtree, root, True)
        data = os.path.join(root, "data")
        mount = ('cp -a "$0" "$0.seed" && mount -t tmpfs -o size=24m,mode=0700 tmpfs "$0" && '
                 'cp -a "$0.seed/." "$0/" && exec "$@"')
        e = Engine(fake, root=root, wrap=["unshare", "-m", "sh", "-c", mount, data])
        self.addCleanup(e.kill)
        inside = "/proc/%d/root%s" % (e.proc.pid, data)  # the engine's view of its folder
        stream = urllib.request.urlopen(e.url + "/events?topic=chat.done", timeout=30)
        self.addCleanup(stream.close)
        st, r = e.json("POST", "/api/chat", {"message": "write a lot"})
        self.assertEqual(st, 200, r)
        self.assertTrue(wait_for(lambda: fake.chats()), "the model was never asked")
        fd = os.open(os.path.join(inside, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while True:
                os.write(fd, b"\0" * (1 << 16))
        except OSError:
            pass
        finally:
            os.close(fd)
        done = next_event(stream, "chat.done")["data"]
        self.assertEqual(done["chat_id"], r["chat_id"])
        self.assertEqual(done["answer"], "Hel" + big)
        self.assertTrue(done.get("error", "").startswith("the answer could not be saved: "), done.get("error"))
        st, state = e.json("GET", "/api/state")
        self.assertEqual(state["store"]["state"], "down")
        # Room again: the next turn is stored, and the first run is finished as failed.
        os.remove(os.path.join(inside, "filler"))
        st, r2 = e.json("POST", "/api/chat", {"message": "again"})
        self.assertEqual(st, 200, r2)
        self.assertNotIn("error", next_event(stream, "chat.done")["data"])
        self.assertEqual(e.json("GET", "/api/state")[1]["store"]["state"], "ok")
        # A copy to read: the database's own path resolution would leave the engine's mount.
        copy = tempfile.mkdtemp(prefix="tovrani-e2e-full-copy-")
        self.addCleanup(shutil.rmtree, copy, True)
        for name in ("sessions.db", "sessions.db-wal"):
            if os.path.exists(os.path.join(inside, name)):
                shutil.copyfile(os.path.join(inside, name), os.path.join(copy, name))
        db = sqlite3.connect(os.path.join(copy, "sessions.db"))
        self.addCleanup(db.close)
        status, error = db.execute("SELECT status, error_text FROM chat_runs WHERE id = ?", (r["chat_id"],)).fetchone()
        self.assertEqual(status, "failed")
        self.assertTrue(error.startswith("the answer could not be saved: "), error)
        self.assertEqual(db.execute("SELECT count(*) FROM chat_runs WHERE status = 'running'").fetchone()[0], 0)


class HungToolTest(unittest.TestCase):
    def test_stop_ends_a_turn_waiting_on_a_hung_tool(self):
        fake = Fake()
        self.addCleanup(fake.close)
        fake.post("/_script", {"models": [{"name": MODEL, "capabilities": ["completion", "tools"]}],
                               "default_reply": {"events": [{"text": "asked again"}]}})
        fake.post("/_replies", [{"events": [{"tool_call": {"name": "slow", "arguments": {"seconds": 600}}}]}])
        # A heartbeat every second: the waiting note comes after one.
        e = Engine(fake, env={"TOVRANI_STALL_TIMEOUT": "3s"})
        self.addCleanup(e.kill)
        self.assertTrue(wait_for(lambda: any(t["name"] == "slow" for t in (e.json("GET", "/api/tools")[1] or []))))
        st, r = e.json("POST", "/api/chat", {"message": "wait for it", "tools": True})
        self.assertEqual(st, 200, r)
        note = e.event("chat.note", chat_id=r["chat_id"], waiting_for="slow")
        self.assertIsNotNone(note)
        self.assertEqual(note["data"]["note"], "waiting for slow")
        st, stop = e.json("POST", "/api/chat/stop", {"chat_id": r["chat_id"]})
        self.assertEqual(st, 200, stop)
        done = e.event("chat.done", chat_id=r["chat_id"])
        self.assertIsNotNone(done)
        self.assertEqual(done["data"]["exit_reason"], "stopped")
        self.assertNotIn("error", done["data"])
        self.assertEqual(len(fake.chats()), 1)


class SlowReaderTest(unittest.TestCase):
    def test_a_reader_that_falls_behind_still_gets_the_end_of_the_turn(self):
        import socket
        fake = Fake()
        self.addCleanup(fake.close)
        fake.post("/_script", {"models": [{"name": MODEL, "capabilities": ["completion"]}],
                               "default_reply": {"events": [{"text": "x" * 2000}] * 4000}})
        e = Engine(fake)
        self.addCleanup(e.kill)
        host, port = e.bind.rsplit(":", 1)
        # The reader keeps the kernel's receive buffer: one shrunk below a segment makes the
        # engine's side wait for its backed-off zero-window probe (seconds, growing with the
        # stall) before it sends again once the reader drains it. The turn's 8 MB outgrows the
        # socket buffers all the same, so the reader falls behind and its queue overflows.
        reader = socket.socket()
        reader.connect((host, int(port)))
        self.addCleanup(reader.close)
        reader.sendall(("GET /events HTTP/1.1\r\nHost: %s\r\n\r\n" % e.bind).encode())
        st, r = e.json("POST", "/api/chat", {"message": "talk a lot"})
        self.assertEqual(st, 200, r)
        self.assertIsNotNone(e.event("chat.done", chat_id=r["chat_id"]))
        # Only now does the reader catch up: what the engine kept for it comes once it reads,
        # however long the engine takes to send it; the deadline only ends a wait for an end
        # that was lost.
        buf = b""
        want = ('"topic":"chat.done"').encode()
        end = time.time() + 60
        while want not in buf and time.time() < end:
            reader.settimeout(max(end - time.time(), 0.01))
            try:
                chunk = reader.recv(1 << 20)
            except socket.timeout:
                break
            if not chunk:
                break
            buf = buf[-4096:] + chunk
        self.assertIn(want, buf)


class SealedBaseURLTest(unittest.TestCase):
    def test_password_in_a_custom_base_url(self):
        fake = Fake()
        self.addCleanup(fake.close)
        s = web_test.Serve({"TOVRANI_MODEL_URL": fake.url})
        self.addCleanup(s.stop)
        s.wait_ready()
        host = fake.url[len("http://"):]
        secret_url = "http://agent:s3cr3t-pw@%s/v1" % host
        masked = "http://agent:xxxxx@%s/v1" % host
        head = {"Content-Type": "application/json"}
        st, _, body = s.request("POST", "/api/models/custom/add", head,
                                json.dumps({"id": "gw", "provider": "custom", "base_url": secret_url}))
        self.assertEqual(st, 200, body)
        self.assertEqual(json.loads(body)["model"]["base_url"], masked)
        listed = json.loads(s.request("GET", "/api/models/custom")[2])["models"]
        self.assertEqual([m["base_url"] for m in listed], [masked])
        # Saving the form back as shown keeps the real address.
        st, _, body = s.request("POST", "/api/models/custom/add", head,
                                json.dumps({"id": "gw", "provider": "custom", "base_url": masked, "label": "Gateway"}))
        self.assertEqual(st, 200, body)
        for name in os.listdir(s.dir):
            if name.startswith("models.db"):
                with open(os.path.join(s.dir, name), "rb") as f:
                    self.assertNotIn(b"s3cr3t-pw", f.read(), name)
        # A turn on the model still reaches it with the password.
        fake.post("/_reset", {})
        st, _, body = s.request("POST", "/engine/api/chat", head, json.dumps({"message": "hi", "model": "cloud:gw"}))
        self.assertEqual(st, 200, body)

        def sent():
            return [r for r in fake.requests() if r["path"].endswith("/chat/completions")]
        self.assertTrue(wait_for(sent), fake.requests())
        import base64
        auth = sent()[0]["headers"].get("Authorization", "")
        self.assertEqual(base64.b64decode(auth.split(" ", 1)[1]).decode(), "agent:s3cr3t-pw")


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""End-to-end tests of the engine's live surfaces: /events and /ws, presence, the approval and
question routes with blocking waiters, and the sessions and history API, against a real
`tovrani engine start` and the fake model server."""
import base64
import hashlib
import json
import os
import socket
import struct
import sys
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from engine_test import Engine, Fake, MODEL, messages, wait_for  # noqa: E402
from e2e_support import scratch_dir  # noqa: E402

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
TEXT, CLOSE, PING, PONG = 1, 8, 9, 10


class WS:
    """A small WebSocket client: masked frames out, whole frames in."""

    def __init__(self, bind, path="/ws", origin=None):
        host, port = bind.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=15)
        self.key = base64.b64encode(os.urandom(16)).decode()
        head = ("GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n" % (path, bind, self.key))
        if origin:
            head += "Origin: %s\r\n" % origin
        self.sock.sendall((head + "\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        self.status = lines[0]
        self.headers = {k.lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}

    def accept_ok(self):
        want = base64.b64encode(hashlib.sha1((self.key + GUID).encode()).digest()).decode()
        return self.headers.get("sec-websocket-accept") == want

    def send(self, op, payload, mask=True):
        if isinstance(payload, str):
            payload = payload.encode()
        n = len(payload)
        head = bytes([0x80 | op])
        bit = 0x80 if mask else 0
        if n < 126:
            head += bytes([bit | n])
        elif n < 65536:
            head += bytes([bit | 126]) + struct.pack(">H", n)
        else:
            head += bytes([bit | 127]) + struct.pack(">Q", n)
        if mask:
            key = os.urandom(4)
            payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
            head += key
        self.sock.sendall(head + payload)

    def send_json(self, obj):
        self.send(TEXT, json.dumps(obj))

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("socket closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv(self):
        b0, b1 = self._need(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._need(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._need(8))[0]
        key = self._need(4) if b1 & 0x80 else None
        data = self._need(n)
        if key:
            data = bytes(b ^ key[i % 4] for i, b in enumerate(data))
        return b0 & 0x0F, data

    def next_json(self, pred=lambda m: True):
        """The next text frame whose JSON satisfies pred; pings and others are skipped."""
        while True:
            op, data = self.recv()
            if op == TEXT:
                m = json.loads(data)
                if pred(m):
                    return m

    def close(self):
        # Our end first, then wait for the server to close its own: by then it has counted us out.
        try:
            self.sock.shutdown(socket.SHUT_WR)
            self.sock.settimeout(10)
            while self.sock.recv(65536):
                pass
        except OSError:
            pass
        self.sock.close()


class SSE:
    def __init__(self, url, path="/events"):
        self.resp = urllib.request.urlopen(url + path, timeout=15)
        # The socket itself, so that close hangs up at once and the engine stops counting us.
        self.sock = self.resp.fp.raw._sock

    def next(self, pred=lambda e: True):
        data = []
        while True:
            line = self.resp.readline()
            if not line:
                raise EOFError("stream ended")
            line = line.decode().rstrip("\n")
            if line.startswith("data: "):
                data.append(line[len("data: "):])
            elif line == "" and data:
                ev = json.loads("\n".join(data))
                data = []
                if pred(ev):
                    return ev

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.resp.close()


def in_thread(fn):
    box = {}

    def run():
        try:
            box["value"] = fn()
        except Exception as e:  # noqa: BLE001  (reported by the waiting test)
            box["error"] = e
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, box


class GatewayStreamsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = Fake()
        root = scratch_dir(cls, "tovrani-e2e-streams-")
        os.makedirs(os.path.join(root, "sys"), exist_ok=True)
        with open(os.path.join(root, "sys", "tovrani.json"), "w") as f:
            json.dump({"approval_timeout_seconds": 60, "approval_unattended_grace_s": 1}, f)
        cls.e = Engine(cls.fake, root=root)

    @classmethod
    def tearDownClass(cls):
        cls.e.kill()
        cls.fake.close()

    def setUp(self):
        self.fake.post("/_script", {"models": [{"name": MODEL, "capabilities": ["completion"]}],
                                    "default_reply": {"events": [{"text": "fine"}]}})

    def chat(self, text, sid=None):
        body = {"message": text}
        if sid:
            body["session_id"] = sid
        st, r = self.e.json("POST", "/api/chat", body)
        self.assertEqual(st, 200, r)
        return r

    def attached(self):
        ws = WS(self.e.bind)
        self.addCleanup(ws.close)
        self.assertTrue(ws.status.startswith("HTTP/1.1 101"), ws.status)
        return ws

    def test_event_streams_history_then_live(self):
        first = self.chat("before the streams")
        self.assertIsNotNone(self.e.event("chat.done", chat_id=first["chat_id"]))

        sse = SSE(self.e.url, "/events?topic=chat.")
        self.addCleanup(sse.close)
        ws = WS(self.e.bind, "/ws?topic=chat.")
        self.addCleanup(ws.close)
        self.assertEqual(ws.status, "HTTP/1.1 101 Switching Protocols")
        self.assertEqual(ws.headers.get("upgrade"), "websocket")
        self.assertTrue(ws.accept_ok(), ws.headers)

        old = sse.next(lambda e: e["topic"] == "chat.done" and e["data"].get("chat_id") == first["chat_id"])
        self.assertIs(old["replay"], True)
        frame = ws.next_json(lambda m: m["event"]["topic"] == "chat.done")
        self.assertEqual(frame["op"], "event")
        self.assertIs(frame["replay"], True)

        live = self.chat("while streaming")
        got = sse.next(lambda e: e["data"].get("chat_id") == live["chat_id"] and e["topic"] == "chat.done")
        self.assertNotIn("replay", got)
        frame = ws.next_json(lambda m: m["event"]["data"].get("chat_id") == live["chat_id"] and
                             m["event"]["topic"] == "chat.done")
        self.assertNotIn("replay", frame)
        # The topic filter holds for both streams.
        self.e.call("POST", "/api/approvals/request", {"tool": "echo", "mode": "full"})
        marker = self.chat("last")
        seen = []
        sse.next(lambda e: seen.append(e["topic"]) or e["data"].get("chat_id") == marker["chat_id"] and
                 e["topic"] == "chat.done")
        self.assertTrue(all(t.startswith("chat.") for t in seen), seen)

    def test_ws_ops_and_framing(self):
        ws = self.attached()
        ws.send(PING, "abc")
        while True:
            op, data = ws.recv()
            if op == PONG:
                self.assertEqual(data, b"abc")
                break
        # A numeric id makes the request undecodable: no reply. The pong that follows proves it.
        ws.send_json({"op": "call", "id": 7, "tool": "write_file"})
        ws.send_json({"op": "call", "id": "c1", "tool": "write_file"})
        res = ws.next_json(lambda m: m.get("op") == "result")
        self.assertEqual(res["id"], "c1")
        self.assertEqual(res["tool"], "write_file")
        self.assertEqual(res["reason"], "no_subject")
        self.assertTrue(res["error"])
        # Unmasked frames are accepted too.
        ws.send(PING, "raw", mask=False)
        while True:
            op, data = ws.recv()
            if op == PONG:
                self.assertEqual(data, b"raw")
                break

        big = WS(self.e.bind)
        self.addCleanup(big.close)
        big.sock.sendall(bytes([0x81, 0x80 | 127]) + struct.pack(">Q", 40 << 20) + b"\0\0\0\0")
        with self.assertRaises((EOFError, ConnectionResetError)):
            while True:
                big.recv()

        cross = WS(self.e.bind, origin="http://evil.example")
        self.addCleanup(cross.close)
        self.assertTrue(cross.status.startswith("HTTP/1.1 403"), cross.status)

    def test_questions_follow_presence(self):
        ws = self.attached()
        t, box = in_thread(lambda: self.e.json("POST", "/api/questions/ask",
                                               {"questions": [{"question": "Go?",
                                                               "options": [{"label": "A"}, {"label": "B"}]}]}))
        pending = wait_for(lambda: self.e.json("GET", "/api/questions")[1]["pending"])
        qid = pending[0]["id"]
        st, r = self.e.json("POST", "/api/questions/answer", {"id": qid, "answers": [{"selected": ["B"]}]})
        self.assertEqual((st, r), (200, {"ok": True, "id": qid}))
        t.join(30)
        st, asked = box["value"]
        self.assertEqual(st, 200)
        self.assertIs(asked["answered"], True)
        self.assertEqual(asked["answers"][0]["selected"], ["B"])

        # The client goes away: it stops counting at once, so the next question finds no one.
        ws.close()
        start = time.time()
        st, r = self.e.json("POST", "/api/questions/ask", {"questions": [{"question": "Anyone?"}]})
        self.assertEqual(r, {"answered": False, "reason": "no answer from user"})
        self.assertLess(time.time() - start, 25)

    def test_approvals_over_http(self):
        st, r = self.e.json("POST", "/api/approvals/request", {"tool": "write_file", "mode": "full"})
        self.assertEqual(r["allow"], True)
        self.assertEqual(r["decision"], "allow")

        self.attached()
        t, box = in_thread(lambda: self.e.json("POST", "/api/approvals/request",
                                               {"tool": "write_file", "label": "write notes.txt",
                                                "session": "s-e2e"}))
        pending = wait_for(lambda: self.e.json("GET", "/api/approvals")[1]["pending"])
        aid = pending[0]["id"]
        self.assertTrue(aid.startswith("appr-"), aid)
        self.assertTrue(t.is_alive())  # still blocked
        st, d = self.e.json("POST", "/api/approvals/decide", {"id": aid, "allow": True})
        self.assertEqual((st, d["ok"], d["remembered"]), (200, True, False))
        t.join(30)
        st, out = box["value"]
        self.assertEqual((out["allow"], out["reason"]), (True, "approved by user"))
        self.assertEqual(self.e.call("POST", "/api/approvals/decide", {"id": aid, "allow": False}),
                         (409, "approval is no longer pending\n"))

        # A waiter that hangs up leaves its request decidable.
        host, port = self.e.bind.rsplit(":", 1)
        raw = socket.create_connection((host, int(port)), timeout=10)
        body = json.dumps({"tool": "shell", "label": "ls", "session": "s-e2e"}).encode()
        raw.sendall(b"POST /api/approvals/request HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
                    b"Content-Length: %d\r\n\r\n%s" % (self.e.bind.encode(), len(body), body))
        pending = wait_for(lambda: [p for p in self.e.json("GET", "/api/approvals")[1]["pending"]
                                    if p["label"] == "ls"])
        raw.close()
        time.sleep(0.3)
        st, d = self.e.json("POST", "/api/approvals/decide", {"id": pending[0]["id"], "allow": False})
        self.assertEqual((st, d["allow"]), (200, False))

        for path, size, status, text in (
                ("/api/approvals/request", (1 << 20) + 10, 413, "request body too large: at most 1048576 bytes\n"),
                ("/api/approvals/decide", (16 << 10) + 10, 400, "body must be {id, allow}\n"),
                ("/api/questions/ask", (64 << 10) + 10, 413, "request body too large: at most 65536 bytes\n")):
            blob = json.dumps({"tool": "x", "label": "y" * size}).encode()
            self.assertEqual(self.e.call("POST", path, blob), (status, text), path)

    def test_sessions_and_history(self):
        st, made = self.e.json("POST", "/api/sessions/new", {"title": "Plans"})
        sid = made["id"]
        self.assertEqual(made, {"id": sid, "active": sid})
        st, r = self.e.json("POST", "/api/sessions/rename", {"id": sid, "title": "Better plans"})
        self.assertEqual(r, {"id": sid, "title": "Better plans"})
        listed = self.e.json("GET", "/api/sessions")[1]
        self.assertEqual(listed["active"], sid)
        self.assertIn("Better plans", [s.get("title") for s in listed["sessions"] if s["id"] == sid])
        for path, body, want in (("/api/sessions/rename", {"title": "x"}, (400, "body must be {id,title}\n")),
                                 ("/api/sessions/delete", {}, (400, "body must be {id}\n")),
                                 ("/api/sessions/activate", {"id": " "}, (400, "body must be {id}\n"))):
            self.assertEqual(self.e.call("POST", path, body), want, path)
        self.assertEqual(self.e.call("GET", "/api/sessions/new"), (405, "POST only\n"))

        turn = self.chat("first words", sid)
        self.assertIsNotNone(self.e.event("chat.done", chat_id=turn["chat_id"]))
        self.chat("second words", sid)
        wait_for(lambda: len([m for m in messages(self.e.data, sid) if m[0] == "assistant"]) >= 2)
        st, page = self.e.json("GET", "/api/sessions/messages?id=%s&limit=1000" % sid)
        self.assertEqual(page["page_limit"], 500)
        self.assertEqual([m["content"] for m in page["messages"] if m["role"] == "user"],
                         ["first words", "second words"])
        st, page = self.e.json("GET", "/api/sessions/messages?id=%s&limit=1" % sid)
        self.assertEqual((len(page["messages"]), page["older_count"]), (1, 3))
        # Paging back from the newest message: the two before it, and the one still before them.
        newest = page["messages"][0]["seq"]
        st, page = self.e.json("GET", "/api/sessions/messages?id=%s&limit=2&before_seq=%d" % (sid, newest))
        self.assertEqual(([m["seq"] for m in page["messages"]], page["older_count"]),
                         ([newest - 2, newest - 1], newest - 3))
        st, body = self.e.call("GET", "/api/sessions/run-events?id=%s&run_id=nope" % sid)
        self.assertEqual((st, body), (404, "run not found in this session\n"))

        st, other = self.e.json("POST", "/api/sessions/new", {})
        self.assertEqual(self.e.json("POST", "/api/sessions/activate", {"id": sid})[1], {"active": sid})

        # Deleting a session whose turn is running ends the turn; the session stays deleted.
        self.fake.post("/_replies", [{"events": [{"text": "wait"}], "hang": True}])
        hung = self.chat("hang here", other["id"])
        wait_for(lambda: any(x["topic"] == "chat.start" and (x.get("data") or {}).get("chat_id") == hung["chat_id"]
                             for x in self.e.events()))
        st, r = self.e.json("POST", "/api/sessions/delete", {"id": other["id"]})
        self.assertEqual((st, r), (200, {"deleted": other["id"]}))
        self.assertIsNotNone(self.e.event("chat.done", chat_id=hung["chat_id"]))
        time.sleep(0.5)
        ids = [s["id"] for s in self.e.json("GET", "/api/sessions")[1]["sessions"]]
        self.assertNotIn(other["id"], ids)
        self.assertIn(sid, ids)
        self.assertEqual(messages(self.e.data, other["id"]), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)  # engine_test took the executable's path from the arguments

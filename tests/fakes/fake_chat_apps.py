#!/usr/bin/env python3
"""Fake Discord and Slack for tests, on one loopback port: Discord's REST API v10
(/api/v10/users/@me, /gateway/bot, /channels/{id}/messages, /channels/{id}/typing) and its
gateway (JSON over WebSocket at /discord-gw), Slack's Web API (/api/auth.test,
/api/apps.connections.open, /api/chat.postMessage) and Socket Mode (WebSocket at
/slack-socket). Everything the fakes receive is recorded, in order, as events.

Start:  fake_chat_apps.py --port 0 [--exit-on-stdin-eof]
        The first line on standard output is the bound port.

Control endpoints (not recorded):
  POST /_script   merge the JSON body into the script (below)
  POST /_push     {"kind": "discord"|"slack", "frame": {...} | "raw": "text", "close": false,
                   "code": 1000, "reason": ""}
                  sends one text frame (or a close frame with that status and reason) on the
                  newest open socket of that kind; a Discord dispatch ("op" 0) without "s" gets
                  the next sequence number
Discord's REST API refuses a request whose User-Agent is not "DiscordBot (<url>, <version>)"
with 403, as the documentation requires that form. As the services do, Discord refuses a
message over 2000 characters (400, code 50035) and Slack one over 40000 ("msg_too_long").

  GET  /_events   every event so far, oldest first:
                  {"type": "http", "method", "path", "headers", "body", "json"}
                  {"type": "ws_open" | "ws_closed", "kind", "conn"}
                  {"type": "ws_in", "kind", "conn", "op", "text", "json"}

Script (defaults shown):
  {
    "discord": {"user": {"id": "B0T", "username": "tbot"}, "heartbeat_interval": 41250,
                "hello_raw": null,          # sent in place of HELLO when set
                "session_id": "S1",         # READY answers identify (unless "ready" is false),
                "ready": true},             # RESUMED answers resume
    "slack": {"user_id": "UBOT",
              "ping_every": null},          # seconds: after hello a socket gets only WebSocket
                                            # pings, at this interval (each pong is recorded as
                                            # {"type": "ws_pong", "kind", "conn"})
    "rest": {"GET /api/v10/users/@me": {"status": 401, "body": {...} | "text", "headers": {}}}
                                            # fixed answers that replace the fake's own
  }
"""
import argparse
import base64
import hashlib
import json
import re
import select
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
USER_AGENT = re.compile(r"DiscordBot \([^,()]+, [^,()]+\)")
MAX_BODY = 1 << 20
# The longest message text each service takes; a longer one is refused.
DISCORD_MAX_CONTENT = 2000
SLACK_MAX_TEXT = 40000


class Socket:
    def __init__(self, handler, kind, conn_id):
        self.h = handler
        self.kind = kind
        self.id = conn_id
        self.wlock = threading.Lock()
        self.open = True
        self.in_frame = False  # a frame is being read and not yet recorded
        self.lock = threading.Lock()

    def send(self, op, payload):
        head = bytes([0x80 | op])
        n = len(payload)
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + struct.pack(">H", n)
        else:
            head += bytes([127]) + struct.pack(">Q", n)
        with self.wlock:
            try:
                self.h.wfile.write(head + payload)
                self.h.wfile.flush()
            except OSError:
                self.open = False

    def settle(self, limit=1.0):
        """Waits until every byte the client has sent on this socket is read and recorded, so
        that the order of events follows the order in which the client sent them."""
        end = time.time() + limit
        while self.open and time.time() < end:
            with self.lock:
                readable, _, _ = select.select([self.h.connection], [], [], 0)
                if not readable and not self.in_frame:
                    return
            time.sleep(0.005)

    def send_json(self, obj):
        self.send(1, json.dumps(obj).encode())

    def read(self):
        """One frame as (op, payload), or None at the end. Bytes come straight from the socket
        (the client sends nothing before the 101), and in_frame is set before any is taken, so
        settle() never misses a frame in flight."""
        sock = self.h.connection
        select.select([sock], [], [])
        with self.lock:
            self.in_frame = True
        try:
            head = self.recv(2)
            if head is None:
                return None
            op = head[0] & 0x0F
            n = head[1] & 0x7F
            if n == 126:
                n = struct.unpack(">H", self.recv(2) or b"\0\0")[0]
            elif n == 127:
                n = struct.unpack(">Q", self.recv(8) or b"\0" * 8)[0]
            if n > MAX_BODY:
                return None
            key = (self.recv(4) or b"\0\0\0\0") if head[1] & 0x80 else b"\0\0\0\0"
            data = bytearray(self.recv(n) or b"") if n else bytearray()
            for i in range(len(data)):
                data[i] ^= key[i % 4]
            return op, bytes(data)
        except OSError:
            return None

    def done_frame(self):
        with self.lock:
            self.in_frame = False

    def recv(self, n):
        out = b""
        while len(out) < n:
            chunk = self.h.connection.recv(n - len(out))
            if not chunk:
                return None
            out += chunk
        return out


class State:
    def __init__(self):
        self.cond = threading.Condition()
        self.events = []
        self.script = {"discord": {"user": {"id": "B0T", "username": "tbot"}, "heartbeat_interval": 41250,
                                   "hello_raw": None, "session_id": "S1", "ready": True},
                       "slack": {"user_id": "UBOT", "ping_every": None}, "rest": {}}
        self.sockets = []
        self.seq = 0
        self.counter = 0

    def record(self, ev):
        with self.cond:
            self.events.append(ev)
            self.cond.notify_all()

    def next_id(self):
        with self.cond:
            self.counter += 1
            return self.counter

    def next_seq(self):
        with self.cond:
            self.seq += 1
            return self.seq


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    @property
    def st(self):
        return self.server.state

    def reply(self, status, body=b"", headers=None, ctype="application/json"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if body or status != 204:
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(min(n, MAX_BODY)) if n else b""

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")

    def route(self, method):
        path = self.path.split("?")[0]
        raw = self.body()
        if path == "/_script":
            with self.st.cond:
                for k, v in json.loads(raw or b"{}").items():
                    if isinstance(v, dict) and isinstance(self.st.script.get(k), dict):
                        self.st.script[k].update(v)
                    else:
                        self.st.script[k] = v
            return self.reply(200, {})
        if path == "/_push":
            return self.push(json.loads(raw or b"{}"))
        if path == "/_events":
            with self.st.cond:
                return self.reply(200, list(self.st.events))
        if self.headers.get("Upgrade", "").lower() == "websocket":
            ws_path = path.rstrip("/")
            kind = "discord" if ws_path == "/discord-gw" else "slack" if ws_path == "/slack-socket" else None
            if kind:
                return self.websocket(kind)
        with self.st.cond:
            socks = [s for s in self.st.sockets if s.open]
        for s in socks:
            s.settle()
        text = raw.decode("utf-8", "replace")
        try:
            parsed = json.loads(text) if text else None
        except ValueError:
            parsed = None
        self.st.record({"type": "http", "method": method, "path": self.path, "headers": dict(self.headers.items()),
                        "body": text, "json": parsed})
        if path.startswith("/api/v10/") and not USER_AGENT.fullmatch(self.headers.get("User-Agent", "")):
            return self.reply(403, {"message": "The User-Agent must read DiscordBot ($url, $versionNumber)",
                                    "code": 0})
        fixed = self.st.script["rest"].get(f"{method} {path}")
        if fixed is not None:
            return self.reply(fixed.get("status", 200), fixed.get("body", ""), fixed.get("headers"),
                              fixed.get("content_type", "application/json"))
        host = f"127.0.0.1:{self.server.server_address[1]}"
        if path == "/api/v10/users/@me" and method == "GET":
            return self.reply(200, self.st.script["discord"]["user"])
        if path == "/api/v10/gateway/bot" and method == "GET":
            return self.reply(200, {"url": f"ws://{host}/discord-gw", "shards": 1})
        if path.startswith("/api/v10/channels/") and path.endswith("/typing") and method == "POST":
            return self.reply(204)
        if path.startswith("/api/v10/channels/") and path.endswith("/messages") and method == "POST":
            if len((parsed or {}).get("content") or "") > DISCORD_MAX_CONTENT:
                return self.reply(400, {"message": "Invalid Form Body", "code": 50035, "errors": {"content": {
                    "_errors": [{"code": "BASE_TYPE_MAX_LENGTH", "message": "Must be 2000 or fewer in length."}]}}})
            return self.reply(200, {"id": f"M{self.st.next_id()}"})
        if path == "/api/auth.test" and method == "POST":
            return self.reply(200, {"ok": True, "user_id": self.st.script["slack"]["user_id"], "team": "T"})
        if path == "/api/apps.connections.open" and method == "POST":
            return self.reply(200, {"ok": True, "url": f"ws://{host}/slack-socket?n={self.st.next_id()}"})
        if path == "/api/chat.postMessage" and method == "POST":
            if len((parsed or {}).get("text") or "") > SLACK_MAX_TEXT:
                return self.reply(200, {"ok": False, "error": "msg_too_long"})
            return self.reply(200, {"ok": True, "ts": f"17000000{self.st.next_id()}.000100"})
        return self.reply(404, {"message": "404: Not Found", "code": 0})

    def push(self, req):
        with self.st.cond:
            socks = [s for s in self.st.sockets if s.kind == req.get("kind") and s.open]
        if not socks:
            return self.reply(409, {"error": "no open socket"})
        s = socks[-1]
        if req.get("close"):
            s.send(8, struct.pack(">H", req.get("code", 1000)) + req.get("reason", "").encode()[:123])
        elif "raw" in req:
            s.send(1, req["raw"].encode())
        else:
            frame = dict(req["frame"])
            if s.kind == "discord" and frame.get("op") == 0 and "s" not in frame:
                frame["s"] = self.st.next_seq()
            s.send_json(frame)
        return self.reply(200, {"conn": s.id})

    def websocket(self, kind):
        key = self.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.end_headers()
        self.wfile.flush()
        s = Socket(self, kind, self.st.next_id())
        with self.st.cond:
            self.st.sockets.append(s)
        self.st.record({"type": "ws_open", "kind": kind, "conn": s.id, "path": self.path})
        if kind == "discord":
            d = self.st.script["discord"]
            if d.get("hello_raw") is not None:
                s.send(1, d["hello_raw"].encode())
            else:
                hello = {} if d.get("heartbeat_interval") is None else {"heartbeat_interval": d["heartbeat_interval"]}
                s.send_json({"op": 10, "d": hello, "s": None, "t": None})
        else:
            s.send_json({"type": "hello", "num_connections": 1})
            every = self.st.script["slack"].get("ping_every")
            if every:
                threading.Thread(target=self.pinger, args=(s, float(every)), daemon=True).start()
        while True:
            f = s.read()
            if f is None:
                s.done_frame()
                break
            op, data = f
            if op == 8:
                s.send(8, data[:2])
                s.done_frame()
                break
            if op in (1, 2):
                text = data.decode("utf-8", "replace")
                try:
                    msg = json.loads(text)
                except ValueError:
                    msg = None
                self.st.record({"type": "ws_in", "kind": kind, "conn": s.id, "op": op, "text": text, "json": msg})
                s.done_frame()
                if kind == "discord" and isinstance(msg, dict):
                    self.gateway_answer(s, msg)
            else:
                s.done_frame()
                if op == 9:
                    s.send(10, data)
                elif op == 10:
                    self.st.record({"type": "ws_pong", "kind": kind, "conn": s.id})
        s.open = False
        self.st.record({"type": "ws_closed", "kind": kind, "conn": s.id})
        self.close_connection = True

    def pinger(self, s, every):
        """Pings the socket while it is open and the script still asks for pings."""
        while s.open and every:
            time.sleep(every)
            every = self.st.script["slack"].get("ping_every")
            if s.open and every:
                s.send(9, b"ping")

    def gateway_answer(self, s, msg):
        d = self.st.script["discord"]
        host = f"127.0.0.1:{self.server.server_address[1]}"
        if msg.get("op") == 1:
            s.send_json({"op": 11, "d": None, "s": None, "t": None})
        elif msg.get("op") == 2 and d.get("ready", True):
            s.send_json({"op": 0, "t": "READY", "s": self.st.next_seq(),
                         "d": {"v": 10, "session_id": d["session_id"], "resume_gateway_url": f"ws://{host}/discord-gw",
                               "user": d["user"]}})
        elif msg.get("op") == 6:
            s.send_json({"op": 0, "t": "RESUMED", "s": self.st.next_seq(), "d": {}})


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr):
        super().__init__(addr, Handler)
        self.state = State()

    def handle_error(self, request, client_address):
        pass  # a client that went away mid-request is not news


def main():
    ap = argparse.ArgumentParser(description="Fake Discord and Slack APIs")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--exit-on-stdin-eof", action="store_true")
    args = ap.parse_args()
    server = Server((args.host, args.port))
    print(server.server_address[1], flush=True)
    if args.exit_on_stdin_eof:
        def watch():
            sys.stdin.read()
            server.shutdown()
        threading.Thread(target=watch, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A recording fake of the running engine's gateway, for the MCP server's bridges.

Serves the routes the `tovrani mcp` child calls, on a free loopback port, from a dict of
scripted answers, and records every request (method, path, headers, decoded JSON body):

  GET  /api/authz/tools?session=…   answers["policy"]     (default: 404)
  POST /api/approvals/request       answers["approval"]   (default: {"allow": true})
  POST /api/questions/ask           answers["question"]   (default: {"answered": false})
  GET  /api/agents                  answers["agents"]     (default: {"agents": []})
  POST /api/agents/invoke           answers["invoke"]     (default: 503)
  GET  /api/tools                   answers["tools"]      (default: [])
  POST /api/call                    answers["call"]       (default: {"result": "done"})
  POST /api/project/root            answers["reroot"]     (default: {"ok": true, "services_respawned": []})

An answer is {"status": 200, "body": <JSON value, or raw text when "raw" is true>}, with
"delay": seconds to wait before answering (a slow engine).
Use in a test:  eng = FakeEngine(); eng.answers["policy"] = {...}; eng.url; eng.requests; eng.close()
"""
import http.server
import json
import threading
import time
import urllib.parse

ROUTES = {
    ("GET", "/api/authz/tools"): "policy",
    ("POST", "/api/approvals/request"): "approval",
    ("POST", "/api/questions/ask"): "question",
    ("GET", "/api/agents"): "agents",
    ("POST", "/api/agents/invoke"): "invoke",
    ("GET", "/api/tools"): "tools",
    ("POST", "/api/call"): "call",
    ("POST", "/api/project/root"): "reroot",
}

DEFAULTS = {
    "policy": {"status": 404, "body": "no policy", "raw": True},
    "approval": {"status": 200, "body": {"allow": True, "decision": "allow", "reason": ""}},
    "question": {"status": 200, "body": {"answered": False, "reason": ""}},
    "agents": {"status": 200, "body": {"agents": []}},
    "invoke": {"status": 503, "body": "agent invoke unavailable", "raw": True},
    "tools": {"status": 200, "body": []},
    "call": {"status": 200, "body": {"result": "done"}},
    "reroot": {"status": 200, "body": {"ok": True, "services_respawned": []}},
}


class FakeEngine:
    def __init__(self):
        self.answers = {}
        self.requests = []
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_any(self, method):
                url = urllib.parse.urlsplit(self.path)
                body = b""
                n = int(self.headers.get("Content-Length") or 0)
                if n:
                    body = self.rfile.read(n)
                try:
                    decoded = json.loads(body) if body else None
                except ValueError:
                    decoded = body.decode("utf-8", "replace")
                with outer.lock:
                    outer.requests.append({"method": method, "path": url.path, "query": url.query,
                                           "headers": dict(self.headers), "body": decoded})
                key = ROUTES.get((method, url.path))
                if key is None:
                    return self.reply(404, b"not found")
                ans = outer.answers.get(key, DEFAULTS[key])
                time.sleep(ans.get("delay", 0))
                raw = ans.get("body")
                data = raw.encode() if ans.get("raw") else json.dumps(raw).encode()
                self.reply(ans.get("status", 200), data)

            def do_GET(self):
                self.handle_any("GET")

            def do_POST(self):
                self.handle_any("POST")

            def reply(self, code, data):
                try:
                    self.send_response(code)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except OSError:
                    pass  # the caller stopped waiting

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def recorded(self, path):
        with self.lock:
            return [r for r in self.requests if r["path"] == path]

    def close(self):
        self.server.shutdown()
        self.server.server_close()

#!/usr/bin/env python3
"""A fake OAuth authorization server with a protected MCP endpoint, on a loopback port.

Prints its port on the first line of standard output and exits when standard input closes.
  /mcp                                   Streamable-HTTP MCP (one tool "whoami"); 401 with a
                                         WWW-Authenticate challenge until a valid bearer comes
  /.well-known/oauth-protected-resource/mcp   resource metadata (no "resource" member)
  /.well-known/oauth-authorization-server/tenant   200 without endpoints (must be passed over)
  /tenant/.well-known/openid-configuration        the real server metadata
  /register  /authorize  /token          registration, instant approval, code and refresh grants
  /_control (POST JSON)                  options: expires_in, no_registration, secret,
                                         refresh_omits_refresh_token, token_error, issuer
                                         (the metadata's issuer), challenge_methods
  /_log (GET)                            every request so far: method, path, authorization
"""
import base64
import hashlib
import json
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STATE = {
    "opts": {"expires_in": 3600, "secret": True, "no_registration": False,
             "refresh_omits_refresh_token": True, "token_error": None},
    "log": [], "clients": {}, "codes": {}, "access": set(), "refresh": set(), "n": 0,
    "refresh_grants": 0,
}


def next_id(prefix):
    STATE["n"] += 1
    return "%s-%d" % (prefix, STATE["n"])


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def base(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def reply(self, code, obj=None, headers=None, ctype="application/json"):
        body = b"" if obj is None else (obj if isinstance(obj, bytes) else json.dumps(obj).encode())
        self.send_response(code)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if obj is not None:
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def record(self):
        if self.path.startswith("/_"):
            return
        with LOCK:
            STATE["log"].append({"method": self.command, "path": self.path,
                                 "authorization": self.headers.get("Authorization", "")})

    def do_GET(self):
        self.record()
        path, _, query = self.path.partition("?")
        base = self.base()
        if path == "/_log":
            with LOCK:
                return self.reply(200, {"log": STATE["log"], "refresh_grants": STATE["refresh_grants"]})
        if path == "/.well-known/oauth-protected-resource/mcp":
            return self.reply(200, {"authorization_servers": [base + "/tenant"], "scopes_supported": ["mcp.read"]})
        if path == "/.well-known/oauth-authorization-server/tenant":
            return self.reply(200, {"issuer": base + "/tenant"})
        if path == "/tenant/.well-known/openid-configuration":
            md = {"issuer": STATE["opts"].get("issuer") or base + "/tenant", "authorization_endpoint": base + "/authorize",
                  "token_endpoint": base + "/token",
                  "code_challenge_methods_supported": STATE["opts"].get("challenge_methods", ["S256"])}
            if not STATE["opts"]["no_registration"]:
                md["registration_endpoint"] = base + "/register"
            return self.reply(200, md)
        if path == "/authorize":
            q = dict(urllib.parse.parse_qsl(query))
            client = STATE["clients"].get(q.get("client_id"))
            if (not client or q.get("response_type") != "code" or q.get("code_challenge_method") != "S256"
                    or q.get("redirect_uri") not in client["redirect_uris"]):
                return self.reply(400, {"error": "invalid_request"})
            with LOCK:
                code = next_id("code")
                STATE["codes"][code] = {"challenge": q["code_challenge"], "client_id": q["client_id"],
                                        "redirect_uri": q["redirect_uri"], "resource": q.get("resource", "")}
            sep = "&" if "?" in q["redirect_uri"] else "?"
            loc = q["redirect_uri"] + sep + urllib.parse.urlencode({"code": code, "state": q.get("state", "")})
            return self.reply(302, headers={"Location": loc})
        if path == "/mcp":
            return self.reply(405, {"error": "no stream"})
        return self.reply(404, {"error": "not found"})

    def do_POST(self):
        self.record()
        raw = self.body()
        path = self.path.partition("?")[0]
        if path == "/_control":
            with LOCK:
                STATE["opts"].update(json.loads(raw))
            return self.reply(200, {"ok": True})
        if path == "/register":
            req = json.loads(raw)
            if req.get("token_endpoint_auth_method") != "none" or req.get("application_type") != "native":
                return self.reply(400, {"error": "invalid_client_metadata"})
            with LOCK:
                cid = next_id("client")
                secret = "csecret %s/+" % cid if STATE["opts"]["secret"] else ""
                STATE["clients"][cid] = {"secret": secret, "redirect_uris": req.get("redirect_uris", [])}
            out = {"client_id": cid}
            if secret:
                out["client_secret"] = secret
                out["token_endpoint_auth_method"] = "client_secret_basic"
            return self.reply(201, out)
        if path == "/token":
            return self.token(dict(urllib.parse.parse_qsl(raw.decode())))
        if path == "/mcp":
            return self.mcp(raw)
        return self.reply(404, {"error": "not found"})

    def client_ok(self, form):
        client = STATE["clients"].get(form.get("client_id"))
        if not client:
            return False
        if not client["secret"]:
            return "Authorization" not in self.headers
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Basic "):
            return False
        user, _, pw = base64.b64decode(auth[6:]).decode().partition(":")
        return (urllib.parse.unquote_plus(user) == form["client_id"]
                and urllib.parse.unquote_plus(pw) == client["secret"])

    def token(self, form):
        opts = STATE["opts"]
        if opts["token_error"]:
            return self.reply(opts["token_error"]["status"], opts["token_error"]["body"])
        if not self.client_ok(form):
            return self.reply(401, {"error": "invalid_client"})
        with LOCK:
            grant = form.get("grant_type")
            if grant == "authorization_code":
                pending = STATE["codes"].pop(form.get("code"), None)
                if not pending or pending["redirect_uri"] != form.get("redirect_uri"):
                    return self.reply(400, {"error": "invalid_grant", "error_description": "unknown code"})
                digest = hashlib.sha256(form.get("code_verifier", "").encode()).digest()
                if base64.urlsafe_b64encode(digest).rstrip(b"=").decode() != pending["challenge"]:
                    return self.reply(400, {"error": "invalid_grant",
                                            "error_description": "code_verifier does not match"})
            elif grant == "refresh_token":
                if form.get("refresh_token") not in STATE["refresh"]:
                    return self.reply(400, {"error": "invalid_grant"})
                STATE["refresh_grants"] += 1
            else:
                return self.reply(400, {"error": "unsupported_grant_type"})
            access = next_id("at")
            STATE["access"].add(access)
            out = {"access_token": access, "token_type": "bearer", "scope": "mcp.read"}
            if opts["expires_in"]:
                out["expires_in"] = opts["expires_in"]
            if grant == "authorization_code" or not opts["refresh_omits_refresh_token"]:
                out["refresh_token"] = next_id("rt")
                STATE["refresh"].add(out["refresh_token"])
        return self.reply(200, out)

    def mcp(self, raw):
        auth = self.headers.get("Authorization", "")
        if not (auth.startswith("Bearer ") and auth[7:] in STATE["access"]):
            meta = self.base() + "/.well-known/oauth-protected-resource/mcp"
            return self.reply(401, {"error": "unauthorized"}, headers={
                "WWW-Authenticate": 'Bearer error="invalid_token", resource_metadata="%s"' % meta})
        msg = json.loads(raw)
        if "id" not in msg:
            return self.reply(202)
        method = msg.get("method")
        if method == "initialize":
            result = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                      "serverInfo": {"name": "fake-protected", "version": "1"}}
        elif method == "tools/list":
            result = {"tools": [{"name": "whoami", "description": "the caller",
                                 "inputSchema": {"type": "object"}}]}
        elif method == "tools/call":
            result = {"content": [{"type": "text", "text": "signed in"}]}
        else:
            return self.reply(200, {"jsonrpc": "2.0", "id": msg["id"],
                                    "error": {"code": -32601, "message": "no such method"}})
        return self.reply(200, {"jsonrpc": "2.0", "id": msg["id"], "result": result})


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A fake release server: serves a release manifest and build downloads over HTTPS on loopback.

Start:  fake_release_server.py --port 0 --tls-cert c.pem --tls-key k.pem --routes routes.json
        [--exit-on-stdin-eof]
Prints the bound port on the first line of standard output.

routes.json is read again on every request, so a test rewrites it between steps. It maps a path
to one answer:
  {"status": 200, "body": "text"}          a fixed body (status defaults to 200)
  {"status": 200, "file": "/abs/path"}     a file's bytes, streamed
  {"zeros": 1234}                          that many zero bytes, streamed, never held whole
  {"status": 302, "location": "https://…"} a redirect
A path that is not listed answers 404. Every request is appended to routes.json + ".log".
"""
import argparse
import json
import ssl

import fake_http

CHUNK = 1 << 20


class Handler(fake_http.Handler):
    def do_GET(self):
        routes_path = self.server.routes
        with open(routes_path + ".log", "a") as log:
            log.write(json.dumps({"path": self.path, "headers": dict(self.headers)}) + "\n")
        try:
            with open(routes_path) as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        r = routes.get(self.path)
        if r is None:
            return self.answer(404, b"not found")
        status = r.get("status", 200)
        if "location" in r:
            return self.send_raw(status, b"", {"Location": r["location"]}, content_type=None)
        if "zeros" in r:
            return self.stream_zeros(status, int(r["zeros"]))
        if "file" in r:
            with open(r["file"], "rb") as f:
                return self.answer(status, f.read())
        return self.answer(status, r.get("body", "").encode())

    def answer(self, status, body):
        self.send_raw(status, body, content_type="application/octet-stream")

    def stream_zeros(self, status, n):
        self.send_response(status)
        self.send_header("Content-Length", str(n))
        self.end_headers()
        block = b"\0" * CHUNK
        try:
            while n > 0:
                k = min(n, CHUNK)
                self.wfile.write(block[:k])
                n -= k
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True


def main():
    ap = argparse.ArgumentParser(description="Fake release server (HTTPS)")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--routes", required=True)
    ap.add_argument("--tls-cert", required=True)
    ap.add_argument("--tls-key", required=True)
    ap.add_argument("--exit-on-stdin-eof", action="store_true")
    args = ap.parse_args()

    server = fake_http.Server(("127.0.0.1", args.port), Handler)
    server.routes = args.routes
    fake_http.serve(server, args.tls_cert, args.tls_key, args.exit_on_stdin_eof)

if __name__ == "__main__":
    main()

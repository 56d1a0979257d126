"""What the scripted HTTP fakes share: their handlers' reply helpers and the way they are served
(HTTPS when given a certificate, the bound port on the first line of standard output, and an end
when standard input closes, so a fake dies with the test that started it)."""
import json
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_raw(self, status, body, headers=None, content_type="application/json"):
        """A whole answer; no Content-Type header when content_type is None."""
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        hdrs = {"Content-Type": content_type} if content_type else {}
        hdrs.update(headers or {})
        for k, v in hdrs.items():
            self.send_header(k, str(v))
        self.send_header("Content-Length", str(len(data)))
        self.end_with_body(data)

    def send_json(self, status, obj, headers=None):
        self.send_raw(status, json.dumps(obj), headers)

    def end_with_body(self, data):
        # Head and body leave in one write, as one segment when they fit.
        self._headers_buffer.append(b"\r\n" + data)
        self.flush_headers()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    stopping = False  # set once the server is ending, for handlers that hold a reply open


def serve(server, tls_cert=None, tls_key=None, exit_on_stdin_eof=False):
    """Serves until interrupted, or until standard input closes when exit_on_stdin_eof."""
    if tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(tls_cert, tls_key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()
    if exit_on_stdin_eof:
        def watch():
            try:
                while sys.stdin.buffer.read(4096):
                    pass
            except OSError:
                pass
            server.stopping = True
            server.shutdown()
        threading.Thread(target=watch, daemon=True).start()
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    server.stopping = True
    server.server_close()

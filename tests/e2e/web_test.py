#!/usr/bin/env python3
"""Runs `tovrani serve` on a free loopback port with a temporary data folder and drives it over
HTTP the way a browser and hostile clients would."""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from e2e_support import HeldPort, interrupt, serve_port, wait_for

EXE = None


class Serve:
    """`tovrani serve` on port 0: it names the port it bound in its start line, and the model
    server's address is a port this test holds, where every connection is refused."""

    def __init__(self, env_extra=None, settings=None):
        self.dir = tempfile.mkdtemp(prefix="tovrani-e2e-")
        if settings is not None:  # read at start, so written before it
            with open(os.path.join(self.dir, "tovrani.json"), "w") as f:
                json.dump(settings, f)
        self.port = None
        self.model_port = HeldPort()
        env = dict(os.environ)
        env.update({
            "TOVRANI_DATA_DIR": self.dir,
            "HOME": self.dir,
            "TOVRANI_PORT": "0",
            "TOVRANI_MODEL_URL": self.model_port.url,
        })
        env.pop("TOVRANI_ADDR", None)
        env.pop("TOVRANI_ENGINE_ADDR", None)
        env.update(env_extra or {})
        self.err_path = os.path.join(self.dir, "stderr.txt")
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen([EXE, "serve"], env=env, stdout=subprocess.DEVNULL, stderr=self.err,
                                     stdin=subprocess.DEVNULL)

    def wait_ready(self, limit=60):
        # The start line comes once the listener is bound, so the port answers from then on.
        self.port = serve_port(self.stderr, self.proc, limit)

    def stderr(self):
        self.err.flush()
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def request(self, method, path, headers=None, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, dict(r.getheaders()), data

    def stop(self):
        interrupt(self.proc, 10)
        self.err.close()
        self.model_port.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class ServeTest(unittest.TestCase):
    def setUp(self):
        self.s = Serve()
        self.s.wait_ready()

    def tearDown(self):
        self.s.stop()

    def test_start_lines_static_app_and_engine(self):
        # The line of what was found follows the address line once its probes have answered.
        err = wait_for(lambda: (lambda e: e if "  auth=" in e else None)(self.s.stderr())) or self.s.stderr()
        self.assertIn("tovrani serve → http://127.0.0.1:%d" % self.s.port, err)
        self.assertIn("  auth=false gpu=", err)
        status, headers, body = self.s.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertIn(b'id="app"', body)
        # The page's module script comes from the embedded build with its type; its stylesheet is
        # in the page, so the frame paints without another request.
        script = re.search(rb'<script type="module"[^>]* src="(/assets/[^"]+\.js)"', body)
        self.assertTrue(script, body)
        style = re.search(rb"<style>(.*?)</style>", body, re.S)
        self.assertTrue(style and b".viewbar" in style.group(1) and b"--bg" in style.group(1), body[:2000])
        self.assertNotIn(b'rel="stylesheet"', body)
        for path, mime in [(script.group(1), "text/javascript"), (b"/brand/mark-light.svg", "image/svg+xml")]:
            status, headers, asset = self.s.request("GET", path.decode())
            self.assertEqual(status, 200, path)
            self.assertTrue(headers["Content-Type"].startswith(mime), (path, headers["Content-Type"]))
            self.assertGreater(len(asset), 0)
        status, _, body = self.s.request("GET", "/no-such-view")
        self.assertEqual((status, body), (404, b"404 page not found\n"))
        # serve started the engine, and the proxy reaches its gateway.
        status, _, body = self.s.request("GET", "/engine/api/state")
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["app"], "tovrani-engine")
        # The access log is owner-only and holds the proxied request but not the static ones.
        log = os.path.join(self.s.dir, "access.jsonl")
        # The line is written once the handler has returned, just after the reply went out.
        end = time.time() + 10
        while time.time() < end and not (os.path.exists(log) and os.path.getsize(log) > 0):
            time.sleep(0.02)
        self.assertEqual(os.stat(log).st_mode & 0o777, 0o600)
        with open(log) as f:
            paths = [json.loads(line)["path"] for line in f]
        self.assertEqual(paths, ["/engine/api/state"])

    def test_runs_without_node(self):
        # The application is built into the program: a PATH without node serves it all the same.
        empty = tempfile.mkdtemp(prefix="tovrani-nopath-")
        s = Serve({"PATH": empty})
        try:
            s.wait_ready()
            status, _, body = s.request("GET", "/")
            self.assertEqual(status, 200)
            script = re.search(rb'src="(/assets/[^"]+\.js)"', body)
            self.assertTrue(script, body)
            self.assertEqual(s.request("GET", script.group(1).decode())[0], 200)
        finally:
            s.stop()
            shutil.rmtree(empty, ignore_errors=True)

    def test_hostile_requests(self):
        for path in ["/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/assets%2f..%2f..%2fx", "/index.html%00"]:
            status, _, body = self.s.request("GET", path)
            self.assertIn(status, (301, 400, 404), path)
            self.assertNotIn(b"root:", body)
        status, _, body = self.s.request("POST", "/engine/api/chat", {"Origin": "http://evil.example"}, b"{}")
        self.assertEqual(status, 403)
        self.assertEqual(json.loads(body)["error"], "forbidden")
        # A client cannot pick its own bucket with a forwarded-for header.
        # The bucket holds 60 and refills one a second, so on a slow machine a request or two more may
        # pass before the first refusal; a header that picked the bucket would never be refused.
        import time
        started = time.monotonic()
        codes = []
        while len(codes) < 200 and 429 not in codes:
            codes.append(self.s.request("GET", "/api/access-log", {"X-Forwarded-For": "10.0.0.%d" % len(codes)})[0])
        refilled = int(time.monotonic() - started) + 1
        self.assertEqual(codes[:60], [200] * 60)
        self.assertIn(429, codes)
        self.assertLessEqual(codes.index(429), 60 + refilled)
        self.assertEqual(set(codes[:-1]), {200})

    def test_engine_websocket_through_the_proxy(self):
        # The gateway's /ws answers the upgrade through the web server's tunnel.
        import base64
        key = base64.b64encode(os.urandom(16)).decode()
        with socket.create_connection(("127.0.0.1", self.s.port), timeout=10) as c:
            c.sendall(("GET /engine/ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: Upgrade\r\n"
                       "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n\r\n"
                       % (self.s.port, key)).encode())
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = c.recv(4096)
                if not chunk:
                    break
                head += chunk
        self.assertTrue(head.startswith(b"HTTP/1.1 101"), head[:200])

    def test_sigint_ends_serve(self):
        self.s.proc.send_signal(signal.SIGINT)
        self.assertIsNotNone(self.s.proc.wait(10))


class FirstRunRoutesTest(unittest.TestCase):
    """A fresh data folder: what the storage, model and setup routes answer to a new user."""

    def setUp(self):
        self.s = Serve()
        self.s.wait_ready()

    def tearDown(self):
        self.s.stop()

    def get_json(self, path):
        status, _, data = self.s.request("GET", path)
        self.assertEqual(status, 200, data)
        return json.loads(data)

    def post(self, path, body):
        status, _, data = self.s.request("POST", path, {"Content-Type": "application/json"}, json.dumps(body))
        return status, data

    def test_storage_manifest_is_ready_on_a_fresh_folder(self):
        # The engine's first writes race the web server's bootstrap; the route still ends ready.
        end = time.time() + 60
        while time.time() < end and self.s.request("GET", "/engine/api/state")[0] != 200:
            time.sleep(0.1)
        manifest = self.get_json("/api/tovrani/storage")
        for entry in manifest["dbs"] + manifest["files"]:
            self.assertTrue(entry["ready"], entry)
            self.assertNotIn("error", entry)
        self.assertTrue(all(d["ready"] for d in self.get_json("/api/state")["storage"]["dbs"]))

    def test_one_job_table_for_both_routes(self):
        status, data = self.post("/api/models/pull", {"model": "from-add-model"})
        self.assertEqual(status, 200, data)
        status, data = self.post("/api/setup/install", {"ollama_models": ["from-wizard"]})
        self.assertEqual(status, 200, data)
        # No model server listens: both pulls end failed, and both routes list both jobs alike.
        end = time.time() + 30
        while time.time() < end:
            jobs = self.get_json("/api/models/jobs")["jobs"]
            if len(jobs) == 2 and all(j["status"] != "running" for j in jobs):
                break
            time.sleep(0.1)
        self.assertEqual(sorted(j["target"] for j in jobs), ["from-add-model", "from-wizard"])
        self.assertTrue(all(j["status"] == "error" and j["detail"] for j in jobs), jobs)
        self.assertEqual(self.get_json("/api/setup/install/status")["jobs"], jobs)

    def test_cloud_ids_gitbash_and_the_gpu_record(self):
        base = {"provider": "openai", "base_url": "https://api.example"}
        for blank in (" cloud: ", "cloud:", "  "):
            status, data = self.post("/api/models/custom/add", dict(base, id=blank))
            self.assertEqual(status, 400, blank)
            self.assertIn(b"cloud model id is required", data)
        status, data = self.post("/api/models/custom/add", dict(base, id=" cloud: gpt-x "))
        self.assertEqual(status, 200, data)
        self.assertEqual([m["id"] for m in self.get_json("/api/models/custom")["models"]], ["gpt-x"])
        self.assertEqual(self.post("/api/models/custom/remove", {"id": " cloud: gpt-x "})[0], 200)
        self.assertEqual(self.get_json("/api/models/custom")["models"], [])

        status, data = self.post("/api/setup/install/runtime", {"runtime": "gitbash"})
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(data)["error"], "unknown_runtime")

        _, _, raw = self.s.request("GET", "/api/state")
        gpu = re.search(rb'"gpu":\{"([a-zA-Z]+)":[^,]*,"([a-zA-Z]+)":[^,]*,"([a-zA-Z]+)"', raw)
        self.assertIsNotNone(gpu, raw)
        self.assertEqual(gpu.groups(), (b"vendor", b"name", b"gpuLayers"))


class NoEngineTest(unittest.TestCase):
    def test_engine_proxy_without_an_engine(self):
        s = Serve({"TOVRANI_NO_ENGINE": "1"})
        try:
            s.wait_ready()
            status, _, body = s.request("GET", "/engine/api/state")
            self.assertEqual(status, 502)
            self.assertEqual(json.loads(body)["hint"], "restart Tovrani with: tovrani start")
        finally:
            s.stop()


class RefusalTest(unittest.TestCase):
    def test_open_non_loopback_address_is_refused(self):
        s = Serve({"TOVRANI_ADDR": "0.0.0.0:0"})
        try:
            rc = s.proc.wait(30)
            self.assertEqual(rc, 1)
            self.assertIn("tovrani: serve: refusing to bind non-loopback address", s.stderr())
        finally:
            s.stop()


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main(verbosity=2)

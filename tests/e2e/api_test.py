#!/usr/bin/env python3
"""Runs `tovrani serve` against a small loopback model server and file host and drives the
product and model routes over HTTP."""
import http.server
import json
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_test  # noqa: E402  (reuses its serve runner)


class FakePeer(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def _send(self, status, ctype, body):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/api/tags":
            self._send(200, "application/json", b'{"models":[{"name":"llama3:8b"}]}')
        elif self.path == "/files/model.gguf":
            self._send(200, "application/octet-stream", b"GGUF" + b"\0" * 4096)
        elif self.path == "/files/page.gguf":
            self._send(200, "text/html", b"<html>log in</html>")
        else:
            self._send(404, "text/plain", b"not found")

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"{}")
        if self.path == "/api/pull":
            lines = [{"status": "pulling", "total": 10, "completed": 5}, {"status": "success"}]
            if body.get("name") == "missing":
                lines = [{"error": "pull model manifest: file does not exist"}]
            self._send(200, "application/x-ndjson", "".join(json.dumps(l) + "\n" for l in lines).encode())
        else:
            self._send(404, "text/plain", b"not found")


class ApiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FakePeer)
        threading.Thread(target=cls.peer.serve_forever, daemon=True).start()
        cls.base = "http://127.0.0.1:%d" % cls.peer.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.peer.shutdown()

    def setUp(self):
        self.s = web_test.Serve({"TOVRANI_MODEL_URL": self.base, "TOVRANI_NO_ENGINE": "1"})
        self.s.wait_ready()

    def tearDown(self):
        self.s.stop()

    def get(self, path):
        status, _, body = self.s.request("GET", path)
        return status, json.loads(body) if body.startswith(b"{") else body

    def post(self, path, obj):
        status, _, body = self.s.request("POST", path, {"Content-Type": "application/json"}, json.dumps(obj))
        return status, json.loads(body) if body.startswith(b"{") else body

    def wait_job(self, job_id):
        end = time.time() + 30
        while time.time() < end:
            for j in self.get("/api/models/jobs")[1]["jobs"]:
                if j["id"] == job_id and j["status"] != "running":
                    return j
            time.sleep(0.1)
        self.fail("job never ended: " + job_id)

    def test_product_routes(self):
        status, caps = self.get("/api/capabilities")
        self.assertEqual(status, 200)
        self.assertEqual(len(caps), 15)
        self.assertTrue(caps["needs_setup"])
        self.assertEqual(self.get("/api/state")[1]["version"], "poc")
        logs = self.get("/api/brain-log?level=all")[1]["logs"]
        self.assertTrue(any(r["message"].startswith("storage ready: ") for r in logs))
        self.assertEqual(self.get("/api/update/status")[1]["current"], "R4_beta_v0.0.8")
        status, body = self.get("/api/vaulets/boards")
        self.assertEqual((status, body), (200, {"boards": []}))

    def test_models_and_jobs(self):
        self.assertIn("llama3:8b", self.get("/api/models")[1]["models"])
        status, pull = self.post("/api/models/pull", {"model": "qwen3:4b"})
        self.assertEqual(status, 200)
        self.assertEqual(self.wait_job(pull["job"])["status"], "done")
        self.assertEqual(self.wait_job(self.post("/api/models/pull", {"model": "missing"})[1]["job"])["detail"],
                         "pull model manifest: file does not exist")
        status, dl = self.post("/api/models/gguf/download", {"url": self.base + "/files/model.gguf"})
        self.assertEqual(status, 200)
        self.assertEqual(self.wait_job(dl["job"])["status"], "done")
        self.assertEqual(os.path.getsize(dl["dest"]), 4100)
        page = self.wait_job(self.post("/api/models/gguf/download", {"url": self.base + "/files/page.gguf"})[1]["job"])
        self.assertTrue(page["detail"].startswith("URL returned an HTML page"))
        folder = os.path.dirname(dl["dest"])
        self.assertEqual([f for f in os.listdir(folder) if f.endswith(".part")], [])


if __name__ == "__main__":
    web_test.EXE = sys.argv.pop(1)
    unittest.main()

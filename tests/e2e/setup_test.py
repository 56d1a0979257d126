#!/usr/bin/env python3
"""Runs `tovrani serve` with a temporary home and stub programs on PATH and drives admission,
sign-in, two-factor and the first-run wizard over HTTP, hostile requests included."""
import base64
import hashlib
import hmac
import json
import os
import re
import shutil
import stat
import struct
import sys
import tempfile
import time
import unittest

import web_test

STUB_LOG = "calls.txt"


def totp(secret, offset=0):
    key = base64.b32decode(secret)
    counter = int(time.time()) // 30 + offset
    mac = hmac.new(key, struct.pack(">Q", counter), hashlib.sha1).digest()
    off = mac[-1] & 0x0F
    return "%06d" % ((struct.unpack(">I", mac[off:off + 4])[0] & 0x7FFFFFFF) % 1000000)


class Instance:
    """One serve process with settings written before it starts and a folder of stubs as PATH."""

    def __init__(self, settings=None, env=None):
        self.bin = tempfile.mkdtemp(prefix="tovrani-e2e-bin-")
        extra = {"PATH": self.bin}
        extra.update(env or {})
        self.serve = web_test.Serve(extra)
        self.home = self.serve.dir
        if settings:
            with open(os.path.join(self.home, "tovrani.json"), "w") as f:
                json.dump(settings, f)
        self.serve.wait_ready()

    def stub(self, name, body):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\necho \"%s $*\" >> %s\n%s" % (name, os.path.join(self.bin, STUB_LOG), body))
        os.chmod(path, 0o755)

    def calls(self):
        try:
            with open(os.path.join(self.bin, STUB_LOG)) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def req(self, method, path, body=None, headers=None):
        data = None if body is None else json.dumps(body).encode()
        if data is not None:
            headers = dict(headers or {}, **{"Content-Type": "application/json"})
        return self.serve.request(method, path, headers=headers, body=data)

    def json(self, method, path, body=None, headers=None):
        status, _, data = self.req(method, path, body, headers)
        return status, json.loads(data)

    def wait_job(self, job_id, headers=None):
        end = time.time() + 30
        while time.time() < end:
            _, body = self.json("GET", "/api/setup/install/status", headers=headers)
            job = [j for j in body["jobs"] if j["id"] == job_id]
            if job and job[0]["status"] != "running":
                return job[0]
            time.sleep(0.05)
        raise AssertionError("job never ended: " + job_id)

    def stop(self):
        self.serve.stop()
        shutil.rmtree(self.bin, ignore_errors=True)


class AdmissionTest(unittest.TestCase):
    def test_hostile_requests_by_settings(self):
        misdirected = b'{"error":"misdirected_request","message":"Host header is not allowed."}\n'
        forbidden = b'{"error":"forbidden","message":"Client is not allowed to reach Tovrani."}\n'
        table = [
            ({}, [
                ({"Host": "evil.example"}, 421, misdirected),
                ({"Host": "LOCALHOST:%(port)d"}, 200, None),
                ({"Host": "[::1]:%(port)d"}, 200, None),
                ({"Host": "127.0.0.5"}, 200, None),
                # Not trusted: the header is ignored.
                ({"X-Forwarded-For": "203.0.113.9"}, 200, None),
            ]),
            ({"trust_forwarded_for": True, "tailscale_device_lock": True}, [
                ({"X-Forwarded-For": "127.0.0.1, 203.0.113.9"}, 403, forbidden),
                ({"X-Forwarded-For": "203.0.113.9, 127.0.0.1"}, 200, None),
            ]),
            # No tailnet here: serve binds loopback, and its owner there stays in.
            ({"network_mode": "tailscale"}, [({}, 200, None)]),
            ({"network_mode": "tailscale", "allowed_client_cidrs": ["127.0.0.0/8"]}, [({}, 200, None)]),
        ]
        for settings, cases in table:
            inst = Instance(settings)
            try:
                for headers, want_status, want_body in cases:
                    headers = {k: v % {"port": inst.serve.port} for k, v in headers.items()}
                    status, _, body = inst.req("GET", "/api/setup/status", headers=headers)
                    self.assertEqual(status, want_status, (settings, headers))
                    if want_body is not None:
                        self.assertEqual(body, want_body)
            finally:
                inst.stop()


class FirstRunTest(unittest.TestCase):
    def setUp(self):
        self.inst = Instance()

    def tearDown(self):
        self.inst.stop()

    def test_wizard_then_sign_in(self):
        inst = self.inst
        home = inst.home
        self.assertEqual(inst.req("GET", "/api/setup/status")[2], b'{"needs_setup":true,"signed_in":true}\n')

        # Project "~": the planning files appear, an existing one is kept byte for byte.
        os.makedirs(os.path.join(home, ".planning"))
        with open(os.path.join(home, ".planning", "session_log.md"), "wb") as f:
            f.write(b"kept\x00bytes")
        status, body = inst.json("POST", "/api/setup/project", {"project_dir": "~"})
        self.assertEqual((status, body["project_dir"]), (200, home))
        with open(os.path.join(home, ".planning", "trello_board.csv")) as f:
            self.assertEqual(f.read(), "id,title,status,priority,description\n1,Example task,todo,1,Replace this\n")
        with open(os.path.join(home, ".planning", "session_log.md"), "rb") as f:
            self.assertEqual(f.read(), b"kept\x00bytes")

        # Detection is ready with a signed-in coding agent alone.
        inst.stub("codex", "")
        os.makedirs(os.path.join(home, ".codex"))
        open(os.path.join(home, ".codex", "auth.json"), "w").close()
        status, body = inst.json("GET", "/api/setup/detect")
        self.assertEqual(body["codex"]["auth_status"], "ok")
        self.assertEqual(body["readiness"], {"ready": True, "reason": ""})

        # A blank entry is skipped; the first named model is the default.
        status, body = inst.json("POST", "/api/setup/install", {"ollama_models": [" ", "qwen3:4b"]})
        self.assertEqual(len(body["jobs"]), 1)
        with open(os.path.join(home, "tovrani.json")) as f:
            self.assertEqual(json.load(f)["model_name"], "qwen3:4b")

        # The llama.cpp build: cmake missing, then stub tools.
        inst.stub("git", 'if [ "$1" = clone ]; then for a; do last=$a; done; /bin/mkdir -p "$last"; fi\n')
        _, body = inst.json("POST", "/api/setup/install/runtime", {"runtime": "LLAMA.CPP"})
        job = inst.wait_job(body["job_id"])
        self.assertTrue(job["detail"].startswith("cmake is required to build llama.cpp and was not found on PATH. "))
        inst.stub("cmake", 'if [ "$1" = --build ]; then /bin/mkdir -p build/bin && echo x > build/bin/llama-server; fi\n')
        _, body = inst.json("POST", "/api/setup/install/runtime", {"runtime": "llamacpp"})
        job = inst.wait_job(body["job_id"])
        target = os.path.join(home, ".local", "bin", "llama-server")
        self.assertEqual((job["status"], job["detail"]), ("done", "Installed llama-server → " + target))
        self.assertTrue(os.stat(target).st_mode & stat.S_IXUSR)
        self.assertIn("git clone --depth 1 --branch b10106 ", inst.calls())

        # Completion makes the code once.
        status, body = inst.json("POST", "/api/setup/complete", {})
        self.assertEqual(status, 200)
        token = body["token"]
        self.assertRegex(token, r"^zelvo_[0-9a-f]{48}$")
        self.assertEqual((body["method"], body["primary_host"]), ("localhost", "127.0.0.1"))
        self.assertEqual(body["connect_url"], "zelvo://connect?server=127.0.0.1%%3A%d&token=%s" % (inst.serve.port, token))
        with open(os.path.join(home, "tovrani.json")) as f:
            self.assertGreater(json.load(f)["setup_completed_at"], 0)
        locked = b'{"ok":false,"error":"setup_locked","message":"Setup is locked after onboarding. Sign in with this device\'s access code."}'
        for method, path in [("GET", "/api/setup/network"), ("POST", "/api/setup/complete"), ("GET", "/api/setup/detect")]:
            status, _, data = inst.req(method, path, {} if method == "POST" else None)
            self.assertEqual((status, data), (401, locked), path)
        bearer = {"Authorization": "Bearer " + token}
        _, again = inst.json("POST", "/api/setup/complete", {}, bearer)
        self.assertNotIn("token", again)
        _, net = inst.json("GET", "/api/setup/network", headers=bearer)
        self.assertNotIn("zelvo_", json.dumps(net))
        self.assertFalse(net["tailscale_installed"])

        # Sign-in: wrong code, right code, cookie, logout, brute force.
        status, _, data = inst.req("POST", "/api/browser-session", {"token": "zelvo_wrong"})
        self.assertEqual((status, data), (401, b'{"error":"unauthorized","message":"Invalid token"}'))
        status, headers, _ = inst.req("POST", "/api/browser-session", {"token": token})
        self.assertEqual(status, 200)
        cookie = headers["Set-Cookie"]
        self.assertRegex(cookie, r"^tovrani_session=[A-Za-z0-9_-]{43}; Path=/; Max-Age=1209600; HttpOnly; SameSite=Strict$")
        self.assertEqual(os.stat(os.path.join(home, "security", "browser_sessions.json")).st_mode & 0o777, 0o600)
        jar = {"Cookie": cookie.split(";")[0]}
        self.assertEqual(inst.req("GET", "/api/mfa/local/status", headers=jar)[0], 200)
        status, _, data = inst.req("POST", "/api/browser-session/logout", headers=jar)
        self.assertEqual((status, json.loads(data)), (200, {"ok": True}))
        self.assertEqual(inst.req("GET", "/api/mfa/local/status", headers=jar)[0], 401)
        statuses = [inst.req("POST", "/api/browser-session", {"token": "guess%d" % i})[0] for i in range(6)]
        self.assertEqual(statuses, [401] * 5 + [429])


class TwoFactorTest(unittest.TestCase):
    def test_enforced_sign_in(self):
        inst = Instance({"api_token": "zelvo_" + "ab" * 24, "setup_completed_at": 1}, {"TOVRANI_MFA_FORCE": "1"})
        try:
            bearer = {"Authorization": "Bearer zelvo_" + "ab" * 24}
            _, body = inst.json("POST", "/api/mfa/local/enroll", headers=bearer)
            secret = body["secret"]
            self.assertRegex(secret, r"^[A-Z2-7]{32}$")
            self.assertEqual(body["otpauth_uri"], "otpauth://totp/Tovrani:this%20device?algorithm=SHA1&digits=6"
                             "&issuer=Tovrani&period=30&secret=" + secret)
            _, body = inst.json("POST", "/api/mfa/local/confirm", {"code": totp(secret)}, bearer)
            self.assertEqual(body, {"ok": True})
            _, body = inst.json("GET", "/api/mfa/local/status", headers=bearer)
            self.assertEqual(body, {"enabled": True, "pending": False})
            status, _, data = inst.req("POST", "/api/browser-session", {"token": "ab" * 24})
            self.assertEqual((status, json.loads(data)["error"]), (401, "mfa_required"))
            far = inst.req("POST", "/api/browser-session", {"token": "ab" * 24, "code": totp(secret, 2)})[0]
            self.assertEqual(far, 401)
            near = inst.req("POST", "/api/browser-session", {"token": "ab" * 24, "code": totp(secret, -1)})[0]
            self.assertEqual(near, 200)
        finally:
            inst.stop()


if __name__ == "__main__":
    web_test.EXE = sys.argv.pop(1)
    unittest.main()

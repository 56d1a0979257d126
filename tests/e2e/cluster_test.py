#!/usr/bin/env python3
"""Two real `tovrani serve` processes on loopback lend and borrow models as cluster nodes: B lends
the fake model server's models under grants, A links to B, and `tovrani nodes` runs with A's data
folder. Each process has its own data folder and its own fake tailnet daemon (a devices file the
tests rewrite to change who a caller is). Requests signed here, with python3-cryptography, send
replays, tampered bodies and stale time stamps."""
import base64
import hashlib
import http.client
import http.server
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

try:
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
except ImportError:
    # The library comes from Debian's python3-cryptography (scripts/setup); an interpreter of its
    # own without it hands the run to the system one.
    if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

from e2e_support import FakeModelServer, listening_ports, post_answered_early, wait_for

EXE = None
FAKE_TAILSCALED = None
CODE_A = "zelvo_access-code-a-0001"
CODE_B = "zelvo_access-code-b-0001"
OWNER = "owner@example.com"


def whois(stable_id, name, login):
    return {"Node": {"StableID": stable_id, "ComputedName": name, "Addresses": ["127.0.0.1/32"]},
            "UserProfile": {"LoginName": login}}


def status(self_id, host):
    return {"Self": {"ID": self_id, "HostName": host, "DNSName": host + ".tail.ts.net.", "OS": "linux",
                     "UserID": 1, "TailscaleIPs": ["100.64.9.%d" % (1 if host == "box-a" else 2)]},
            "Peer": {}, "User": {"1": {"LoginName": OWNER}}}


# The tailnet command, answering from the same devices file as the fake daemon.
TAILSCALE_STUB = """#!%(python)s
import json, sys
doc = json.load(open(%(devices)r))
args = sys.argv[1:]
if args == ["status", "--json"]:
    print(json.dumps(doc["status"]))
elif args == ["ip", "-4"]:
    print(doc["status"]["Self"]["TailscaleIPs"][0])
elif args[:2] == ["whois", "--json"] and len(args) == 3 and args[2].rsplit(":", 1)[0] in doc["whois"]:
    print(json.dumps(doc["whois"][args[2].rsplit(":", 1)[0]]))
else:
    sys.exit(1)
"""


def request(port, method, path, body=None, headers=None, timeout=30):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


class Node:
    """One `tovrani serve` with its data folder, its fake tailnet daemon and a port it bound."""

    def __init__(self, name, code, model_url, engine, devices):
        self.dir = tempfile.mkdtemp(prefix="tovrani-cluster-%s-" % name)
        self.data = os.path.join(self.dir, "data")
        os.makedirs(self.data, mode=0o700)
        self.code = code
        self.devices = os.path.join(self.dir, "devices.json")
        self.write_devices(devices)
        self.sock = os.path.join(self.dir, "ts.sock")
        self.daemon = subprocess.Popen([FAKE_TAILSCALED, self.sock, self.devices], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, text=True)
        assert self.daemon.stdout.readline().strip() == "ready"
        with open(os.path.join(self.data, "tovrani.json"), "w") as f:
            # The tests call the sign-in-limited routes more often than a person would.
            json.dump({"api_token": code, "rate_limit_auth_per_min": 60, "rate_limit_general_per_min": 6000}, f)
        self.bin = os.path.join(self.dir, "bin")
        os.makedirs(self.bin)
        stub = os.path.join(self.bin, "tailscale")
        with open(stub, "w") as f:
            f.write(TAILSCALE_STUB % {"python": sys.executable, "devices": self.devices})
        os.chmod(stub, 0o755)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("TOVRANI_")}
        self.env.update({"HOME": self.dir, "PATH": self.bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"), "TOVRANI_DATA_DIR": self.data, "TOVRANI_ADDR": "127.0.0.1:0",
                         "TOVRANI_MODEL_URL": model_url, "TOVRANI_TAILSCALED_SOCKET": self.sock,
                         "TOVRANI_EMBED_PREPROVISION": "0", "TOVRANI_LAUNCH_CWD": self.dir})
        if not engine:
            self.env["TOVRANI_NO_ENGINE"] = "1"
        self.proc = None
        self.port = None
        self.start()

    def write_devices(self, devices):
        tmp = self.devices + ".tmp"
        with open(tmp, "w") as f:
            json.dump(devices, f)
        os.replace(tmp, self.devices)

    def start(self):
        self.err = open(os.path.join(self.dir, "serve.err"), "ab")
        self.proc = subprocess.Popen([EXE, "serve"], env=self.env, stdout=subprocess.DEVNULL, stderr=self.err,
                                     cwd=self.dir)
        self.port = wait_for(self._web_port, 60)
        if not self.port:
            with open(os.path.join(self.dir, "serve.err")) as f:
                raise RuntimeError("serve did not come up: " + f.read()[-2000:])
        self.env["TOVRANI_PORT"] = str(self.port)

    def _web_port(self):
        if self.proc.poll() is not None:
            return None
        for p in listening_ports(self.proc.pid):
            try:
                st, body = request(p, "GET", "/api/capabilities", timeout=2)
                if st == 200 and b"product_api_version" in body:
                    return p
            except OSError:
                pass
        return None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.err.close()

    def close(self):
        self.stop()
        self.daemon.stdin.close()
        self.daemon.wait(10)
        self.daemon.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def api(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        return request(self.port, method, path, data,
                       {"Authorization": "Bearer " + self.code, "Content-Type": "application/json"})

    def api_json(self, method, path, body=None):
        st, raw = self.api(method, path, body)
        try:
            return st, json.loads(raw)
        except ValueError:
            return st, raw.decode()

    def tovrani(self, *args):
        r = subprocess.run([EXE] + list(args), env=self.env, capture_output=True, text=True, timeout=120)
        return r.returncode, r.stdout, r.stderr


def sign(token, method, path, body, ts=None, nonce=None):
    """The four proof headers of a request, made here from the token's seed."""
    gid, seed = token[len("mulp_"):].split(".", 1)
    key = Ed25519PrivateKey.from_private_bytes(base64.urlsafe_b64decode(seed + "="))
    ts = int(time.time()) if ts is None else ts
    nonce = nonce or base64.urlsafe_b64encode(os.urandom(16)).decode().rstrip("=")
    canonical = "\n".join(["tovrani-mulp-request-v1", method.upper(), path, hashlib.sha256(body).hexdigest(),
                           str(ts), nonce])
    proof = base64.urlsafe_b64encode(key.sign(canonical.encode())).decode().rstrip("=")
    return {"Content-Type": "application/json", "X-Tovrani-Grant": gid, "X-Tovrani-Nonce": nonce,
            "X-Tovrani-Ts": str(ts), "X-Tovrani-Proof": proof}


def peak_mb(pid):
    """The peak resident memory (VmHWM) of a process, in MB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    raise AssertionError("no VmHWM")


def infer_body(model, prompt="hello"):
    return json.dumps({"model": model, "messages": [{"role": "user", "content": prompt}]}).encode()


B_DEVICES = {"status": status("dev-b", "box-b"), "whois": {"127.0.0.1": whois("dev-a", "box-a", OWNER)}}
A_DEVICES = {"status": status("dev-a", "box-a"), "whois": {"127.0.0.1": whois("dev-b", "box-b", OWNER)}}


class ClusterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeModelServer()
        cls.fake.post("/_script", {"models": [{"name": "tiny:latest", "capabilities": ["completion"]},
                                              {"name": "other:latest", "capabilities": ["completion"]}],
                                   "default_reply": {"events": [{"text": "hi "}, {"text": "there"}]}})
        cls.b = Node("b", CODE_B, cls.fake.url, engine=False, devices=B_DEVICES)
        cls.a = Node("a", CODE_A, "http://127.0.0.1:9", engine=True, devices=A_DEVICES)

    @classmethod
    def tearDownClass(cls):
        cls.a.close()
        cls.b.close()
        cls.fake.close()

    def setUp(self):
        self.b.write_devices(B_DEVICES)
        st, _ = self.b.api_json("POST", "/api/node/config",
                                {"enabled": True, "mode": "tailnet", "access_code": CODE_B})
        self.assertEqual(st, 200)

    def grant(self, tier="infer", models=None, subject=OWNER, devices=None):
        st, row = self.b.api_json("POST", "/api/node/grants",
                                  {"label": "a", "tier": tier, "subject": subject, "devices": devices or ["dev-a"],
                                   "models": models if models is not None else ["tiny:latest"],
                                   "access_code": CODE_B})
        self.assertEqual(st, 200, row)
        return row

    def signed(self, token, method, path, body=b"", **kw):
        return request(self.b.port, method, path, body or None, sign(token, method, path, body, **kw))

    def test_cluster_off_then_on(self):
        st, _ = self.b.api_json("POST", "/api/node/config", {"enabled": False})
        self.assertEqual(st, 200)
        for method, path in (("GET", "/api/node/models"), ("POST", "/api/node/infer"), ("POST", "/api/node/vision")):
            st, body = request(self.b.port, method, path, b"{}")
            self.assertEqual((st, body), (404, b'{"error":"not_found"}'), path)
            self.assertEqual(len(body), 21)
        st, body = self.b.api_json("POST", "/api/node/config", {"enabled": True, "access_code": "wrong"})
        self.assertEqual(st, 403)
        self.assertEqual((body["error"], body["needs_password"]), ("step_up_required", True))
        self.assertFalse(self.b.api_json("GET", "/api/node/status")[1]["enabled"])
        st, body = self.b.api_json("POST", "/api/node/config", {"enabled": True, "access_code": CODE_B})
        self.assertEqual((st, body["enabled"], body["mode"]), (200, True, "tailnet"))

    def test_grant_secret_and_sealed_file(self):
        row = self.grant()
        self.assertRegex(row["secret"], r"^mulp_[0-9a-f]{16}\.[A-Za-z0-9_-]{43}$")
        self.assertTrue(row["secret_shown_once"])
        self.assertNotIn("hash", row)
        self.assertNotIn("public_key", row)
        path = os.path.join(self.b.data, "cluster-grants.json")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        with open(path) as f:
            doc = json.load(f)
        self.assertEqual(doc["version"], 1)
        self.assertEqual((len(doc["seal"]), len(doc["seal_key"])), (88, 44))
        listed = self.b.api_json("GET", "/api/node/grants")[1]["grants"]
        self.assertTrue(all("secret" not in g and "hash" not in g for g in listed))

    def test_two_processes_lend_and_borrow(self):
        row = self.grant()
        host = "127.0.0.1:%d" % self.b.port
        rc, out, err = self.a.tovrani("nodes", "token", host, row["secret"])
        self.assertEqual(rc, 0, err)
        self.assertIn("token stored for " + host, out)
        rc, out, err = self.a.tovrani("nodes", "models", host, "--json")
        self.assertEqual(rc, 0, err)
        models = json.loads(out)
        self.assertEqual(models["models"], ["tiny:latest"])
        self.assertTrue(models["vision_wire"])
        rc, out, err = self.a.tovrani("nodes", "ask", host, "tiny:latest", "say", "hi", "--json")
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(out)["text"], "hi there")
        self.assertEqual(json.loads(out)["node"], "box-b")

        st, link = self.a.api_json("POST", "/api/node/links", {"host": host, "token": " " + row["secret"] + " "})
        self.assertEqual(st, 200, link)
        self.assertTrue(link["link"]["reachable"], link)
        st, links = self.a.api_json("GET", "/api/node/links")
        self.assertTrue(any(l["host"] == host and l["reachable"] for l in links["links"]), links)

        model = "node:%s/tiny:latest" % host
        sid = "s-cluster-" + uuid.uuid4().hex[:8]
        st, r = self.a.api_json("POST", "/engine/api/chat", {"message": "hello", "session_id": sid, "model": model})
        self.assertEqual(st, 200, r)

        def stored():
            try:
                db = sqlite3.connect(os.path.join(self.a.data, "sessions.db"))
                try:
                    return db.execute("SELECT content FROM session_messages WHERE session_id = ? AND role = "
                                      "'assistant' AND content = 'hi there'", (sid,)).fetchall()
                finally:
                    db.close()
            except sqlite3.Error:
                return None
        if not wait_for(stored, 60):
            with open(os.path.join(self.a.dir, "serve.err")) as f:
                self.fail(f.read()[-3000:])

    def test_bindings_refuse_with_403(self):
        pinned = self.grant()["secret"]
        observe = self.grant(tier="observe")["secret"]
        body = infer_body("tiny:latest")
        self.assertEqual(self.signed(pinned, "POST", "/api/node/infer", body)[0], 200)
        cases = []
        cases.append(("observe asks for a turn", lambda: self.signed(observe, "POST", "/api/node/infer", body)))
        cases.append(("model not granted",
                      lambda: self.signed(pinned, "POST", "/api/node/infer", infer_body("other:latest"))))
        headers = sign(pinned, "POST", "/api/node/infer", body)
        request(self.b.port, "POST", "/api/node/infer", body, headers)
        cases.append(("replay", lambda: request(self.b.port, "POST", "/api/node/infer", body, headers)))
        h2 = sign(pinned, "POST", "/api/node/infer", body)
        cases.append(("body changed by one byte",
                      lambda: request(self.b.port, "POST", "/api/node/infer", body[:-1] + b" ", h2)))
        cases.append(("timestamp 91 s old",
                      lambda: self.signed(pinned, "POST", "/api/node/infer", body, ts=int(time.time()) - 91)))
        vision = json.dumps({"prompt": "what", "image_b64": base64.b64encode(b"\x89PNG\r\n\x1a\n").decode()}).encode()
        cases.append(("vision without a model under a model-pinned grant",
                      lambda: self.signed(pinned, "POST", "/api/node/vision", vision)))
        for name, call in cases:
            st, raw = call()
            self.assertEqual(st, 403, name)
            self.assertEqual(json.loads(raw)["error"], "refused", name)
        for devices, name in (({"127.0.0.1": whois("dev-a", "box-a", "intruder@example.com")}, "another login"),
                              ({"127.0.0.1": whois("dev-x", "box-x", OWNER)}, "another device")):
            self.b.write_devices({"status": B_DEVICES["status"], "whois": devices})
            self.assertEqual(self.signed(pinned, "POST", "/api/node/infer", body)[0], 403, name)
        self.b.write_devices(B_DEVICES)
        # The caller the tailnet does not know meets a node that looks switched off.
        self.b.write_devices({"status": B_DEVICES["status"], "whois": {}})
        self.assertEqual(self.signed(pinned, "GET", "/api/node/models"), (404, b'{"error":"not_found"}'))
        self.b.write_devices(B_DEVICES)
        open_grant = self.grant(models=[])["secret"]
        st, raw = self.signed(open_grant, "POST", "/api/node/infer", infer_body("node:127.0.0.1:1/tiny:latest"))
        self.assertEqual((st, json.loads(raw)["error"]), (400, "one_hop_only"))

    def test_turns_without_a_valid_proof_stay_within_the_bodies_budget(self):
        # Sixteen 32 MB turns at once from a caller the tailnet knows: without a proof, with a
        # revoked grant, with a grant for another device (each refused before its body is read),
        # and with a live grant's id but a proof made with another key (read, a few at a time).
        revoked = self.grant()
        self.assertEqual(self.b.api("DELETE", "/api/node/grants?id=" + revoked["id"])[0], 200)
        foreign = self.grant(devices=["dev-x"])["secret"]
        live = self.grant()["secret"]
        forged = live.split(".", 1)[0] + "." + foreign.split(".", 1)[1]
        path = "/api/node/infer"
        body = b'{"model":"tiny:latest","x":"' + b"x" * (32 * 1024 * 1024 - 40) + b'"}'

        def headers(i):
            if i % 4 == 0:
                return {"Content-Type": "application/json"}
            return sign([revoked["secret"], foreign, forged][i % 4 - 1], "POST", path, body)
        callers = [headers(i) for i in range(16)]
        base = peak_mb(self.b.proc.pid)
        started = time.time()
        out = [None] * len(callers)

        def one(i):
            out[i] = post_answered_early("127.0.0.1", self.b.port, path, body, callers[i], timeout=60)[0]
        threads = [threading.Thread(target=one, args=(i,)) for i in range(len(callers))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        grown = peak_mb(self.b.proc.pid) - base
        print("\n[cluster] 16 x 32 MB turns without a valid proof: +%.1f MB peak RSS, %.1f s"
              % (grown, time.time() - started), file=sys.stderr)
        self.assertEqual(out, [403] * len(callers))
        self.assertLess(grown, 100)
        # The grant of this device still gets its turn.
        self.assertEqual(self.signed(live, "POST", path, infer_body("tiny:latest"))[0], 200)

    def test_revocation_takes_effect_at_once(self):
        row = self.grant()
        self.assertEqual(self.signed(row["secret"], "GET", "/api/node/models")[0], 200)
        st, _ = self.b.api("DELETE", "/api/node/grants?id=" + row["id"])
        self.assertEqual(st, 200)
        self.assertEqual(self.signed(row["secret"], "GET", "/api/node/models")[0], 403)
        first = [g for g in self.b.api_json("GET", "/api/node/grants")[1]["grants"] if g["id"] == row["id"]][0]
        self.assertEqual(first["status"], "revoked")
        time.sleep(1.1)  # a second revocation must keep the first second, not take a new one
        self.assertEqual(self.b.api("DELETE", "/api/node/grants?id=" + row["id"])[0], 200)
        again = [g for g in self.b.api_json("GET", "/api/node/grants")[1]["grants"] if g["id"] == row["id"]][0]
        self.assertEqual(again["revoked_at"], first["revoked_at"])

    def test_handshake(self):
        st, ch = self.b.api_json("GET", "/api/node/challenge")
        self.assertEqual(st, 200)
        st, r = self.b.api_json("POST", "/api/node/respond", {"nonce": ch["nonce"] + "="})
        self.assertEqual((st, r["verified"], r["identity"]), (200, True, "local"))
        made_up = base64.urlsafe_b64encode(os.urandom(32)).decode().rstrip("=")
        st, raw = self.b.api("POST", "/api/node/respond", {"nonce": made_up})
        self.assertEqual((st, raw), (404, b'{"error":"not_found"}'))
        peers = self.b.api_json("GET", "/api/node/status")[1]["verified_peers"]
        self.assertTrue(any(p["identity"] == "local" for p in peers), peers)
        rc, out, err = self.a.tovrani("nodes", "verify", "127.0.0.1:%d" % self.b.port, "--json")
        self.assertEqual(rc, 0, err)
        self.assertTrue(json.loads(out)["verified"])
        # status reads this machine's own instance with its access code.
        rc, out, err = self.b.tovrani("nodes", "status", "--json")
        self.assertEqual(rc, 0, err)
        self.assertEqual(list(json.loads(out))[:2], ["enabled", "mode"])
        rc, out, err = self.b.tovrani("nodes", "status")
        self.assertEqual(rc, 0, err)
        self.assertIn("cluster identity   ON", out)

    def test_err_frames_are_redacted(self):
        token = self.grant()["secret"]
        self.fake.post("/_replies", {"match": {"path": "/api/chat", "model": "tiny:latest"}, "status": 500,
                                     "body": "dial http://192.168.1.20:11434/api/chat failed: Bearer abcdefgh12345"})
        st, raw = self.signed(token, "POST", "/api/node/infer", infer_body("tiny:latest"))
        self.assertEqual(st, 200)
        frames = [json.loads(l) for l in raw.decode().splitlines() if l.strip()]
        self.assertEqual(frames[-1]["k"], "err", frames)
        detail = frames[-1]["detail"]
        self.assertIn("[internal endpoint]", detail)
        self.assertIn("Bearer [redacted]", detail)
        self.assertNotIn("192.168", detail)
        self.assertNotIn("abcdefgh12345", detail)

    def test_network_settings(self):
        st, net = self.b.api_json("GET", "/api/network")
        self.assertEqual(st, 200)
        self.assertEqual((net["tailscale_installed"], net["tailscale_ip"]), (True, "100.64.9.2"))
        st, body = self.b.api("POST", "/api/network", {"network_mode": "LAN"})
        self.assertEqual(st, 400)
        self.assertIn(b"TOV-LAN-MODE-001", body)
        self.assertEqual(self.b.api("POST", "/api/network", {})[1], b"nothing to update\n")
        st, body = self.b.api_json("POST", "/api/network", {"tailscale_device_lock": False})
        self.assertEqual((st, body["restart_required"]), (200, False))
        st, peers = self.b.api_json("GET", "/api/node/peers")
        self.assertTrue(peers["available"])
        self.assertEqual([(p["identity"], p["self"], p["allowed"]) for p in peers["peers"]], [("dev-b", True, True)])
        self.assertEqual(set(peers["hint"]), {"wenz", "mulp"})

    def test_ask_reports_a_cut_stream(self):
        # A peer whose stream ends before its done frame: what came is printed, and the exit says so.
        class Cut(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                self.send_response(200)
                self.send_header("Content-Type", "application/x-ndjson")
                self.end_headers()
                self.wfile.write(b'{"k":"tok","t":"half an"}\n')

            def log_message(self, *a):
                pass
        srv = http.server.HTTPServer(("127.0.0.1", 0), Cut)
        threading.Thread(target=srv.handle_request, daemon=True).start()
        self.addCleanup(srv.server_close)
        host = "127.0.0.1:%d" % srv.server_address[1]
        token = "mulp_0123456789abcdef." + base64.urlsafe_b64encode(os.urandom(32)).decode().rstrip("=")
        self.assertEqual(self.a.tovrani("nodes", "token", host, token)[0], 0)
        rc, out, err = self.a.tovrani("nodes", "ask", host, "m", "hi")
        self.assertEqual(rc, 1)
        self.assertIn("half an", out)
        self.assertIn(host + " ended the turn without finishing it — the answer is incomplete", err)

    def test_remote(self):
        rc, out, err = self.a.tovrani("remote", "on")
        self.assertEqual(rc, 1)
        self.assertIn("Remote access was NOT enabled. Fix these first:", out)
        self.assertIn("no tailnet address on any interface", out)
        rc, out, _ = self.a.tovrani("remote", "--json")
        self.assertEqual(rc, 0)
        self.assertEqual([c["name"] for c in json.loads(out)["checks"]],
                         ["Tailscale", "Setup complete", "MFA", "Device allowlist"])


class RemoteTest(unittest.TestCase):
    """`tovrani remote` on a data folder of its own (no tailnet address on this machine)."""

    def run_remote(self, settings, *args):
        d = tempfile.mkdtemp(prefix="tovrani-remote-")
        self.addCleanup(shutil.rmtree, d, True)
        with open(os.path.join(d, "tovrani.json"), "w") as f:
            json.dump(settings, f)
        env = {k: v for k, v in os.environ.items() if not k.startswith("TOVRANI_")}
        env.update({"HOME": d, "TOVRANI_DATA_DIR": d})
        r = subprocess.run([EXE, "remote"] + list(args), env=env, capture_output=True, text=True, timeout=60)
        with open(os.path.join(d, "tovrani.json")) as f:
            return r, json.load(f)

    def test_cases(self):
        r, saved = self.run_remote({"network_mode": "tailnet", "api_token": CODE_A}, "on", "off")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Remote access disabled. Tovrani will listen on 127.0.0.1 only.", r.stdout)
        self.assertEqual(saved["network_mode"], "localhost")
        r, saved = self.run_remote({"api_token": CODE_A}, "no", "--json")
        self.assertEqual(json.loads(r.stdout)["message"],
                         "Remote access is already off — Tovrani listens on 127.0.0.1 only.")
        self.assertFalse(json.loads(r.stdout)["changed"])
        r, _ = self.run_remote({}, "bogus", "help")  # a usage error: exit 2, nothing on standard output
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertTrue(r.stderr.startswith('tovrani remote: unknown argument "bogus"\nusage: tovrani remote'), r.stderr)
        r, _ = self.run_remote({}, "--json", "help", "bogus")  # (a first "help" is the dispatcher's)
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith("usage: tovrani remote [on|off] [--json]\n"))
        r, _ = self.run_remote({"tailscale_device_lock": True, "allowed_devices": ["a", "b", "c"]}, "--json")
        rows = {c["name"]: c for c in json.loads(r.stdout)["checks"]}
        self.assertEqual(rows["Device allowlist"]["detail"], "on — 3 device(s) allowlisted")
        self.assertFalse(json.loads(r.stdout)["ready"])
        r, _ = self.run_remote({"network_mode": " TailScale "})
        self.assertIn("ON in config, but NO tailnet address was found", r.stdout)
        self.assertNotIn("Not ready yet", r.stdout)
        r, saved = self.run_remote({"network_mode": "localhost"}, "yes", "--json")
        self.assertEqual(r.returncode, 1)
        out = json.loads(r.stdout)
        self.assertEqual((out["ok"], out["changed"]), (False, False))
        self.assertEqual(saved["network_mode"], "localhost")


class TamperTest(unittest.TestCase):
    def test_edited_or_unsealed_file_refuses_everything(self):
        fake = FakeModelServer()
        self.addCleanup(fake.close)
        b = Node("t", CODE_B, fake.url, engine=False, devices=B_DEVICES)
        self.addCleanup(b.close)
        self.assertEqual(b.api_json("POST", "/api/node/config",
                                    {"enabled": True, "mode": "tailnet", "access_code": CODE_B})[0], 200)
        st, row = b.api_json("POST", "/api/node/grants", {"tier": "observe", "access_code": CODE_B})
        self.assertEqual(st, 200)
        path = os.path.join(b.data, "cluster-grants.json")
        for edit, reason in ((lambda d: d["grants"][0].update(tier="admin"), "signature does not match the contents"),
                             (lambda d: d.pop("seal"), "no seal present")):
            b.stop()
            with open(path) as f:
                doc = json.load(f)
            edit(doc)
            with open(path, "w") as f:
                json.dump(doc, f, indent=2)
            b.start()
            for method, p in (("GET", "/api/node/models"), ("POST", "/api/node/infer"), ("POST", "/api/node/vision")):
                body = b"" if method == "GET" else b"{}"
                st, _ = request(b.port, method, p, body or None, sign(row["secret"], method, p, body))
                self.assertEqual(st, 403, (reason, p))
            st, body = b.api_json("GET", "/api/node/grants")
            self.assertEqual((st, body["error"]), (500, "grants_unusable"))
            self.assertIn(reason, body["hint"])


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv.pop(1))
    FAKE_TAILSCALED = os.path.join(os.path.dirname(EXE), "tests", "fakes", "fake_tailscaled")
    unittest.main()

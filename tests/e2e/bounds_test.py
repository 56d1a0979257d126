#!/usr/bin/env python3
"""Hostile callers against a real `tovrani serve`: unauthenticated 4 MB bodies on the node routes
and oversized database-viewer values leave its peak memory (VmHWM) near where it was; choosing
remote access never locks the owner out on loopback. Each case prints the peak growth it
measured."""
import http.client
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import interrupt, listening_port, post_answered_early  # noqa: E402

EXE = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/tovrani")
CODE = "bounds-test-code"
MB = 1 << 20


class Serve:
    """One `tovrani serve` on a port of its own choosing, over a scratch home and data folder."""

    def __init__(self, root, settings):
        self.root = root
        self.data = os.path.join(root, "data")
        self.proj = os.path.join(root, "proj")
        os.makedirs(self.data, exist_ok=True)
        os.makedirs(self.proj, exist_ok=True)
        if settings is not None:
            self.write_settings(json.dumps(dict(settings, project_dir=self.proj)))
        self.proc = None

    def write_settings(self, text):
        with open(os.path.join(self.data, "tovrani.json"), "w") as f:
            f.write(text)

    def start(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("TOVRANI_")}
        env.update(HOME=self.root, TOVRANI_DATA_DIR=self.data, TOVRANI_PORT="0", TOVRANI_NO_ENGINE="1",
                   TOVRANI_MODEL_URL="http://127.0.0.1:9", TOVRANI_EMBED_PREPROVISION="0",
                   XDG_CONFIG_HOME=os.path.join(self.root, "config"))
        self.err = open(os.path.join(self.root, "serve.err"), "a")
        self.proc = subprocess.Popen([EXE, "serve"], cwd=self.root, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        self.port = listening_port(self.proc.pid)
        return self

    def stop(self):
        if self.proc:
            interrupt(self.proc)
            self.err.close()
        self.proc = None

    def peak_mb(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
        raise AssertionError("no VmHWM")

    def request(self, method, path, body=None, auth=True):
        headers = {"Authorization": "Bearer " + CODE} if auth else {}
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body)
            headers["Content-Type"] = "application/json"
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            c.request(method, path, body=body, headers=headers)
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def raw_post(self, path, body):
        """Posts body without credentials and returns the status; the server may answer before
        it has read the body."""
        return post_answered_early("127.0.0.1", self.port, path, body, {"Content-Type": "application/json"})[0]

class Scratch(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tovrani-bounds-")
        self.serve = None

    def tearDown(self):
        if self.serve:
            self.serve.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def together(self, n, fn):
        out = [None] * n

        def one(i):
            out[i] = fn(i)
        threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return out

    def grown(self, label, base):
        peak = self.serve.peak_mb()
        print("\n[bounds] %s: peak RSS %.1f MB -> %.1f MB (+%.1f MB)" % (label, base, peak, peak - base),
              file=sys.stderr)
        return peak - base


class HostileBodies(Scratch):
    def test_node_routes_read_nothing_from_strangers(self):
        # The cluster is on, so the gate's identity check is what refuses them.
        self.serve = Serve(self.root, {"api_token": CODE, "setup_completed_at": 1, "cluster_enabled": True}).start()
        self.assertEqual(self.serve.request("GET", "/api/network")[0], 200)
        body = b'{"model":"m","x":[' + b"0," * (2 * MB - 1) + b"0]}"
        self.assertGreaterEqual(len(body), 4 * MB)
        for path in ("/api/node/infer", "/api/node/vision"):
            base = self.serve.peak_mb()
            statuses = self.together(8, lambda i: self.serve.raw_post(path, body))
            self.assertTrue(all(400 <= s < 500 for s in statuses), statuses)
            self.assertLess(self.grown("8 x 4 MB unauthenticated " + path, base), 100)

    def test_viewer_values_are_bounded(self):
        self.serve = Serve(self.root, {"api_token": CODE, "setup_completed_at": 1}).start()
        db = sqlite3.connect(os.path.join(self.serve.proj, "x.db"))
        db.execute("CREATE TABLE t (v TEXT)")
        db.executemany("INSERT INTO t VALUES (?)", [("v" * 900000,)] * 12)
        db.commit()
        db.close()
        q = "/api/viruri/database/query?root=project&path=x.db"
        self.assertEqual(self.serve.request("POST", q, {"sql": "select 1", "offset": 0, "limit": 10})[0], 200)
        status, data = self.serve.request("POST", q, {"sql": "select hex(zeroblob(100000000)) as x"})
        self.assertEqual(status, 413, data)
        self.assertTrue(data.startswith(b"result too large for the viewer: "), data)
        for sql in ("select hex(zeroblob(100000000)) as x",
                    "select printf('%.*c', 300000000, 'x') from (select 1 union all select 2)"):
            base = self.serve.peak_mb()
            replies = self.together(4, lambda i: self.serve.request("POST", q, {"sql": sql, "offset": 0, "limit": 10}))
            for status, data in replies:
                # Refused before a large value is made or sent; never a silent null.
                self.assertEqual(status, 413, data[:200])
                self.assertTrue(data.startswith(b"result too large for the viewer: "), data[:200])
            self.assertLess(self.grown("4 x viewer " + sql, base), 100)
        # Twelve values of 900 KB: a page ends by bytes before it ends by rows.
        status, data = self.serve.request("POST", q, {"sql": "select v from t", "offset": 0, "limit": 500})
        self.assertEqual(status, 200)
        page = json.loads(data)
        self.assertTrue(page["has_more"])
        self.assertLess(len(page["rows"]), 12)
        self.assertGreater(len(page["rows"]), 0)
        status, data = self.serve.request("POST", q, {"sql": "select v from t", "offset": len(page["rows"]),
                                                      "limit": 500})
        self.assertEqual(status, 200)
        # The tokenizer function hands out a process address: refused.
        status, data = self.serve.request("POST", q, {"sql": "select hex(fts3_tokenizer('simple'))"})
        self.assertNotEqual(status, 200, data)


class OwnerStaysIn(Scratch):
    def test_choosing_tailscale_keeps_loopback_until_a_tailnet_binds(self):
        with open("/proc/net/fib_trie") as f:
            if "\n      |-- 100." in f.read():
                self.skipTest("this machine has an address that could be a tailnet's")
        self.serve = Serve(self.root, {"api_token": CODE, "setup_completed_at": 1}).start()
        status, data = self.serve.request("POST", "/api/network", {"network_mode": "tailscale"})
        self.assertEqual((status, json.loads(data)), (200, {"ok": True, "restart_required": True}))
        # The change applies at the next start: this server still listens on loopback only.
        self.assertEqual(self.serve.request("GET", "/api/network")[0], 200)
        self.serve.stop()
        # No tailnet address at the next start: it falls back to loopback and admits it.
        self.serve.start()
        status, data = self.serve.request("GET", "/api/network")
        self.assertEqual(status, 200, data)
        self.assertEqual(json.loads(data)["network_mode"], "tailscale")
        with open(os.path.join(self.root, "serve.err")) as f:
            self.assertIn("falling back to loopback", f.read())


if __name__ == "__main__":
    unittest.main(verbosity=2)

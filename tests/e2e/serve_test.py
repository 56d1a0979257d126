#!/usr/bin/env python3
"""Runs the built `tovrani` as a person would: `serve` in the foreground, the background instance
(`start`, `status`, `stop`) with a fake `xdg-open` on PATH, and `doctor`, against a closed model
port or the fake model server, a foreign HTTP server on the port and a stale pid file."""
import http.client
import http.server
import json
import os
import re
import shutil
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from e2e_support import HeldPort, alive, child_log, port_outside_ephemeral, serve_port

EXE = None
HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_MODEL_SERVER = os.path.join(HERE, "..", "fakes", "fake_model_server.py")


def wait_until(pred, limit=20.0, step=0.05):
    end = time.time() + limit
    while time.time() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


def get(port, path, timeout=10):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


class Box:
    """A home, a data folder, port 0 for serve (which names the port it got), a model port this
    test holds closed, and a bin folder in front of PATH."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tovrani-serve-")
        self.data = os.path.join(self.dir, "data")
        self.bin = os.path.join(self.dir, "bin")
        os.makedirs(self.bin)
        self.port = 0
        self.model = HeldPort()
        self.opened = os.path.join(self.dir, "opened.txt")
        self.write_tool("xdg-open", '#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % self.opened)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("TOVRANI_")}
        self.env.update({
            "HOME": self.dir,
            "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
            "TOVRANI_DATA_DIR": self.data,
            "TOVRANI_PORT": "0",
            "TOVRANI_MODEL_URL": self.model.url,
            # The embedder's first-run download of its model goes to this machine (refused), so
            # a fresh folder's start asks nothing of the world outside.
            "TOVRANI_LUMAWEB_EMBED_GGUF_URL": "http://127.0.0.1:9/embed.gguf",
            "PATH": self.bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
        })
        self.children = []

    def fix_port(self, port):
        """The background instance is found at a configured port, so it gets a fixed one."""
        self.port = port
        self.env["TOVRANI_PORT"] = str(port)

    def write_tool(self, name, text):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def run(self, *args, env=None, cwd=None, timeout=60):
        e = dict(self.env)
        e.update(env or {})
        return subprocess.run([EXE] + list(args), env=e, cwd=cwd or self.dir, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout)

    def popen(self, *args, env=None, cwd=None):
        e = dict(self.env)
        e.update(env or {})
        err = child_log(os.path.join(self.dir, "serve-%d.err" % len(self.children)))
        p = subprocess.Popen([EXE] + list(args), env=e, cwd=cwd or self.dir, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=err)
        p.err = err
        self.children.append(p)
        return p

    def pid_file(self):
        return os.path.join(self.data, "tovrani.pid")

    def read_pid(self):
        try:
            with open(self.pid_file()) as f:
                return int(f.read())
        except (OSError, ValueError):
            return 0

    def opened_urls(self):
        try:
            with open(self.opened) as f:
                return f.read().split()
        except OSError:
            return []

    def close(self):
        pid = self.read_pid()
        if pid and alive(pid):
            os.kill(pid, signal.SIGKILL)
        for p in self.children:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.err.close()
        self.model.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def stderr_of(p):
    p.err.flush()
    p.err.seek(0)
    return p.err.read()


def wait_listening(box, p, limit=60):
    """serve binds port 0 and names the port it got once it listens: the box takes it."""
    box.port = serve_port(lambda: stderr_of(p), p, limit)


class ForegroundTest(unittest.TestCase):
    def setUp(self):
        self.box = Box()

    def tearDown(self):
        self.box.close()

    def test_fresh_data_folder_without_a_model_server(self):
        p = self.box.popen("serve")
        wait_listening(self.box, p)
        self.assertEqual(get(self.box.port, "/api/setup/status"), (200, b'{"needs_setup":true,"signed_in":true}\n'))
        status, body = get(self.box.port, "/")
        self.assertEqual(status, 200)
        self.assertIn(b"<html", body.lower())
        self.assertEqual(get(self.box.port, "/engine/healthz"), (200, b"ok"))
        # Only servers on this machine were asked (the model server's port, the engine), so the
        # HTTP library for the rest of the world was never loaded.
        with open("/proc/%d/maps" % p.pid) as f:
            self.assertNotIn("libcurl", f.read())
        p.send_signal(signal.SIGINT)
        p.wait(30)
        err = stderr_of(p)
        self.assertNotEqual(self.box.port, 0)
        self.assertIn("tovrani serve → http://127.0.0.1:%d\n" % self.box.port, err)
        # No model server, no model: the Ollama warning is the one complaint.
        complaints = [l for l in err.splitlines() if l.startswith("tovrani:") or "warning" in l.lower()]
        self.assertEqual(len(complaints), 1, err)
        self.assertTrue(complaints[0].startswith("tovrani: ollama not started (local models unavailable): "), err)

    def test_no_engine_with_any_value(self):
        p = self.box.popen("serve", env={"TOVRANI_NO_ENGINE": "0"})
        wait_listening(self.box, p)
        self.assertEqual(get(self.box.port, "/api/setup/status")[0], 200)
        self.assertNotEqual(get(self.box.port, "/engine/healthz")[0], 200)

    def test_relative_data_reaches_the_migration_absolute(self):
        legacy = os.path.join(self.box.dir, "rel", "d")
        os.makedirs(legacy)
        with open(os.path.join(legacy, "tovrani.json"), "w") as f:
            f.write('{"model_name": "old"}')
        env = {"TOVRANI_DATA_DIR": ""}
        p = self.box.popen("serve", "--data", "rel/./d", "extra", env=env)  # options end at "extra", ignored
        wait_listening(self.box, p)
        with open(os.path.join(legacy, "tovrani.json")) as f:
            self.assertEqual(json.load(f).get("config_schema_version"), 1)
        self.assertFalse(os.path.exists(os.path.join(self.box.dir, ".local", "share", "tovrani")))
        self.assertEqual(get(self.box.port, "/api/setup/status")[0], 200)

    def test_option_errors(self):
        r = self.box.run("serve", "--root", "/nonexistent")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr, 'tovrani serve: --root "/nonexistent" is not a directory\n')
        for word in ("-h", "--help"):  # asking for the options is no error: the list, status 0, no server
            r = self.box.run("serve", word)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("Usage of serve:", r.stderr)
            self.assertNotIn("help requested", r.stderr)
        r = self.box.run("serve", "help")  # a help word after the command: its usage line
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith("usage:\n  tovrani serve "), r.stdout)
        self.assertFalse(os.path.exists(self.box.data))

    def test_a_taken_port_ends_serve_before_anything_starts(self):
        # The port is held by this test; a stand-in ollama would leave a mark if serve started it.
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        held.listen()
        mark = os.path.join(self.box.dir, "ollama.ran")
        self.box.write_tool("ollama", "#!/bin/sh\ntouch %s\n" % shlex.quote(mark))
        self.box.fix_port(held.getsockname()[1])
        try:
            r = self.box.run("serve")
        finally:
            held.close()
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertTrue(r.stderr.startswith("tovrani: serve: "), r.stderr)
        self.assertIn("in use", r.stderr)
        self.assertNotIn("engine", r.stderr)
        self.assertFalse(os.path.exists(mark), "the model server was started for a port serve could not have")

    def test_a_refused_address_opens_nothing_every_time(self):
        # A non-loopback address without an access code is refused before anything opens. The
        # address's port is held by this test, so a bind before the refusal would have ended in
        # "in use"; a stand-in ollama would leave a mark had serve started it; the engine would
        # have created its databases in the data folder. Every run ends the same way, with status 1.
        held = socket.socket()
        held.bind(("0.0.0.0", 0))
        addr = "0.0.0.0:%d" % held.getsockname()[1]
        mark = os.path.join(self.box.dir, "ollama.ran")
        self.box.write_tool("ollama", "#!/bin/sh\ntouch %s\n" % shlex.quote(mark))
        want = ('tovrani: serve: refusing to bind non-loopback address "%s" with no api_token configured: complete '
                "setup on localhost first (an open box on the network exposes every tool)\n" % addr)
        try:
            for i in range(20):
                r = self.box.run("serve", env={"TOVRANI_ADDR": addr})
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", want), "run %d" % i)
        finally:
            held.close()
        self.assertFalse(os.path.exists(mark), "the model server was started for an address serve refuses")
        self.assertFalse(os.path.exists(self.box.data) and os.listdir(self.box.data))

    def test_ctrl_c_ends_serve_and_the_model_server_it_started(self):
        # A stand-in ollama: answers /api/tags on the model port once started, records its pid. It
        # must bind the port it is given, so the port comes from outside the ephemeral range; in
        # the rare case another program took it meanwhile, the stand-in says so and the test
        # starts again on another.
        pid_file = os.path.join(self.box.dir, "ollama.pid")
        in_use = os.path.join(self.box.dir, "ollama.inuse")
        for _ in range(5):
            model_port = port_outside_ephemeral()
            self.box.env["TOVRANI_MODEL_URL"] = "http://127.0.0.1:%d" % model_port
            self.box.write_tool("ollama", """#!/usr/bin/env python3
import http.server, os, sys
assert sys.argv[1:] == ["serve"]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"models":[]}'
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
try:
    srv = http.server.HTTPServer(("127.0.0.1", %d), H)
except OSError:
    open(%r, "w").write("in use")
    raise
open(%r, "w").write(str(os.getpid()))
srv.serve_forever()
""" % (model_port, in_use, pid_file))
            p = self.box.popen("serve")
            wait_listening(self.box, p)
            self.assertTrue(wait_until(lambda: os.path.exists(pid_file) or os.path.exists(in_use)))
            if os.path.exists(pid_file):
                break
            p.kill()
            p.wait()
            os.remove(in_use)
        with open(pid_file) as f:
            ollama = int(f.read())
        self.assertTrue(alive(ollama))
        self.assertNotIn("ollama not started", stderr_of(p))
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(30), -signal.SIGINT)
        self.assertTrue(wait_until(lambda: not alive(ollama), 10), "the model server outlived serve")


class BackgroundTest(unittest.TestCase):
    def setUp(self):
        self.box = Box()
        # lsof and ss that find nothing, as they do when they run out of time on a machine with
        # many sockets open: the instance must be found from /proc all the same.
        for tool in ("lsof", "ss"):
            self.box.write_tool(tool, "#!/bin/sh\nexit 1\n")

    def tearDown(self):
        self.box.close()

    def test_start_status_stop(self):
        box = self.box
        # start hands serve a port it must bind: one outside the ephemeral range.
        box.fix_port(port_outside_ephemeral())
        url = "http://127.0.0.1:%d" % box.port
        r = box.run("start")
        self.assertEqual(r.returncode, 0, r.stderr)
        pid = box.read_pid()
        self.assertGreater(pid, 0)
        with open(box.pid_file()) as f:
            self.assertEqual(f.read(), str(pid))  # no line end
        self.assertEqual(r.stdout, "tovrani started (pid %d)\n  UI:    %s\n  bind:  127.0.0.1:%d\n  logs:  %s\n"
                         "  stop:  tovrani stop\n" % (pid, url, box.port, os.path.join(box.data, "tovrani.log")))
        self.assertTrue(wait_until(lambda: box.opened_urls() == [url]), box.opened_urls())
        self.assertEqual(get(box.port, "/api/setup/status")[0], 200)
        with open(os.path.join(box.data, "tovrani.log")) as f:
            self.assertIn("tovrani serve → " + url, f.read())

        r = box.run("status")
        self.assertEqual((r.returncode, r.stdout), (0, "tovrani: running (pid %d) → %s\n" % (pid, url)))

        r = box.run("start")
        self.assertEqual((r.returncode, r.stdout), (0, "tovrani already running (pid %d)\n  UI: %s\n" % (pid, url)))
        time.sleep(0.3)
        self.assertEqual(box.opened_urls(), [url])  # no second browser

        r = box.run("stop")
        self.assertEqual((r.returncode, r.stdout), (0, "tovrani stopped (pid %d)\n" % pid), r.stderr)
        self.assertFalse(os.path.exists(box.pid_file()))
        self.assertFalse(alive(pid))
        r = box.run("status")
        self.assertEqual((r.returncode, r.stdout), (0, "tovrani: stopped\n"))

        # Found without its pid file: the listener on the port is the instance.
        r = box.run("start")
        self.assertEqual(r.returncode, 0, r.stderr)
        pid = box.read_pid()
        os.remove(box.pid_file())
        r = box.run("status")
        self.assertEqual(r.stdout, "tovrani: running (pid %d) → %s\n" % (pid, url))
        r = box.run("stop")
        self.assertEqual((r.returncode, r.stdout), (0, "tovrani stopped (pid %d)\n" % pid), r.stderr)
        self.assertFalse(alive(pid))

    def test_start_on_port_0_reports_the_port_it_serves_on(self):
        box = self.box  # TOVRANI_PORT is 0: the instance binds a port of the system's choosing
        r = box.run("start")
        self.assertEqual(r.returncode, 0, r.stderr)
        pid = box.read_pid()
        m = re.match(r"tovrani started \(pid %d\)\n  UI:    http://127\.0\.0\.1:(\d+)\n  bind:  127\.0\.0\.1:(\d+)\n"
                     % pid, r.stdout)
        self.assertTrue(m, r.stdout)
        port = int(m.group(1))
        self.assertEqual(port, int(m.group(2)))
        self.assertNotEqual(port, 0)
        self.assertEqual(get(port, "/api/setup/status")[0], 200)
        url = "http://127.0.0.1:%d" % port
        self.assertTrue(wait_until(lambda: box.opened_urls() == [url]), box.opened_urls())

        # The commands after it find the port in the instance's start line too; further words
        # change nothing.
        for words in (("status",), ("status", "extra")):
            r = box.run(*words)
            self.assertEqual((r.returncode, r.stdout), (0, "tovrani: running (pid %d) → %s\n" % (pid, url)))
        r = box.run("start", "again")
        self.assertEqual((r.returncode, r.stdout), (0, "tovrani already running (pid %d)\n  UI: %s\n" % (pid, url)))
        r = box.run("nodes", "status")  # asks the instance on its port
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("cluster identity   off", r.stdout)
        r = box.run("stop", "now")
        self.assertEqual((r.returncode, r.stdout), (0, "tovrani stopped (pid %d)\n" % pid), r.stderr)
        self.assertFalse(alive(pid))

    def test_stale_pid_file(self):
        box = self.box
        dead = subprocess.Popen(["true"])
        dead.wait()
        os.makedirs(box.data)
        for text in (str(dead.pid), "garbage", str(os.getpid())):  # dead, unreadable, not serve
            with open(box.pid_file(), "w") as f:
                f.write(text)
            r = box.run("status")
            self.assertEqual(r.stdout, "tovrani: stopped\n")
            r = box.run("stop")
            self.assertEqual((r.returncode, r.stdout), (0, "tovrani is not running\n"))
            self.assertFalse(os.path.exists(box.pid_file()))
        self.assertTrue(alive(os.getpid()))

    def test_foreign_server_on_the_port(self):
        box = self.box
        # The foreign page is served from a socket this test bound and holds, so the port stays
        # the foreign server's for the whole case.
        foreign = http.server.HTTPServer(("127.0.0.1", 0), Quiet)
        box.fix_port(foreign.socket.getsockname()[1])
        server = threading.Thread(target=foreign.serve_forever, daemon=True)
        server.start()
        try:
            self.assertTrue(wait_until(lambda: get_ok(box.port)))
            r = box.run("status")
            self.assertEqual(r.stdout, "tovrani: stopped\n")
            r = box.run("stop")
            self.assertEqual((r.returncode, r.stdout), (0, "tovrani is not running\n"))
            t0 = time.time()
            r = box.run("start")
            took = time.time() - t0
            self.assertEqual(r.returncode, 1)
            self.assertNotIn("tovrani started", r.stdout)
            self.assertIn("but it is not serving on http://127.0.0.1:%d yet." % box.port, r.stderr)
            self.assertLess(took, 20)
            self.assertEqual(box.opened_urls(), [])
            self.assertTrue(get_ok(box.port))  # still the foreign server's
        finally:
            foreign.shutdown()
            foreign.server_close()


class Quiet(http.server.BaseHTTPRequestHandler):
    """A foreign page: any GET answers 200 with a little HTML."""

    def do_GET(self):
        body = b"<html><body>someone else</body></html>"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


def get_ok(port):
    try:
        return get(port, "/", 1)[0] == 200
    except OSError:
        return False


class DoctorTest(unittest.TestCase):
    def setUp(self):
        self.box = Box()

    def tearDown(self):
        self.box.close()

    def test_json_without_a_model_server(self):
        r = self.box.run("doctor", "--json")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout.count("\n"), 1)
        doc = json.loads(r.stdout, object_pairs_hook=lambda pairs: pairs)
        keys = [k for k, _ in doc]
        self.assertEqual(keys, sorted(keys))
        self.assertEqual(keys, ["arch", "cli", "gguf_models", "gpu", "llama_bin", "ollama", "os", "shell",
                                "shell_probe", "version"])
        doc = json.loads(r.stdout)
        self.assertEqual(doc["ollama"], {"models": None, "reachable": False})
        self.assertEqual(doc["cli"]["codex"]["route"], "not-found")
        self.assertTrue(doc["shell_probe"]["ok"], doc["shell_probe"])
        self.assertEqual((doc["os"], doc["shell"]["os"]), ("linux", "linux"))

    def test_text_with_two_models(self):
        script = os.path.join(self.box.dir, "script.json")
        with open(script, "w") as f:
            json.dump({"models": [{"name": "a"}, {"name": "b"}]}, f)
        fake = subprocess.Popen([sys.executable, FAKE_MODEL_SERVER, "--port", "0", "--script", script,
                                 "--exit-on-stdin-eof"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            port = int(fake.stdout.readline())
            r = self.box.run("doctor", env={"TOVRANI_MODEL_URL": "http://127.0.0.1:%d/" % port})
            self.assertEqual(r.returncode, 0)
            lines = r.stdout.splitlines()
            self.assertEqual(lines[0], "Tovrani environment check")
            self.assertIn("  ollama:   reachable — 2 models (a, b …)", lines)
            self.assertIn("  codex:   not on PATH", lines)
            self.assertEqual(lines[-2:], ["", "chat is ready for whatever is reachable above."])
        finally:
            fake.stdin.close()
            fake.wait(10)
            fake.stdout.close()


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)

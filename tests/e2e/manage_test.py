#!/usr/bin/env python3
"""The engine's management routes as the browser reaches them: `tovrani serve` with the engine
and an access code, through /engine/api/…, with the stdio stub MCP server, the fake OAuth server
and stub service programs (systemctl, sudo) first on PATH."""
import http.client
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import zipfile

from e2e_support import listening_ports

EXE = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tovrani"
HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.join(os.path.dirname(HERE), "fakes")
CODE = "manage-test-code-0123456789"
PASSWORD = "pw-Secret-4711"

# Each stub records its arguments (one a line) and its standard input; systemctl shows a loaded
# ollama.service only once the file "unit-loaded" exists beside it.
RECORD = """#!/bin/sh
d=$(dirname "$0"); f="$d/$(basename "$0").log"
for a in "$@"; do printf '%s\\n' "$a" >> "$f"; done
echo --- >> "$f"
"""
SYSTEMCTL = RECORD + """[ -e "$d/unit-loaded" ] || exit 4
case "$1 $2" in
  'show ollama.service') echo loaded;;
  'is-active ollama.service') echo inactive;;
esac
"""
SUDO = RECORD + 'cat >> "$d/sudo.stdin"\necho done\n'


def wait_for(pred, limit=30.0):
    end = time.time() + limit
    while time.time() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.1)
    return pred()


def read_proc(pid, name):
    try:
        with open("/proc/%d/%s" % (pid, name), "rb") as f:
            return f.read()
    except OSError:
        return b""


def own_processes(data):
    """The processes whose environment names this data folder."""
    mark = ("TOVRANI_DATA_DIR=" + data).encode()
    return [int(p) for p in os.listdir("/proc") if p.isdigit() and mark in read_proc(int(p), "environ").split(b"\0")]


class Instance:
    """One `tovrani serve` on a port it binds itself, read back from its start line."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tovrani-e2e-manage-")
        self.data = os.path.join(self.dir, "data")
        self.bin = os.path.join(self.dir, "bin")
        self.tmp = os.path.join(self.dir, "tmp")
        for d in (self.data, self.bin, self.tmp):
            os.makedirs(d)
        for name, body in (("systemctl", SYSTEMCTL), ("sudo", SUDO)):
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(body)
            os.chmod(path, 0o755)
        with open(os.path.join(self.data, "tovrani.json"), "w") as f:
            json.dump({"api_token": CODE, "setup_completed_at": 1}, f)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("TOVRANI_")}
        self.env.update(HOME=self.dir, TOVRANI_DATA_DIR=self.data, TOVRANI_PORT="0", TMPDIR=self.tmp,
                        TOVRANI_MODEL_URL="http://127.0.0.1:9", TOVRANI_EMBED_PREPROVISION="0",
                        TOVRANI_SECRET_KEY_FILE=os.path.join(self.dir, "secret.key"),
                        TOVRANI_CLOUD_KEY="cloud-key-e2e",
                        PATH=":".join([self.bin, os.path.dirname(sys.executable), "/usr/local/bin", "/usr/bin", "/bin"]))
        self.err_path = os.path.join(self.dir, "serve.err")
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen([EXE, "serve", "--root", self.dir], cwd=self.dir, env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err)
        # Port 0: the web server is found among the process's own listening sockets.
        self.port = wait_for(self.web_port, 60)
        if not self.port:
            raise AssertionError("serve never listened: " + self.stderr())
        if not wait_for(lambda: self.call("GET", "/engine/api/state")[0] == 200, 60):
            raise AssertionError("the engine never answered: " + self.stderr())

    def web_port(self):
        if self.proc.poll() is not None:
            raise AssertionError("serve exited: " + self.stderr())
        for port in listening_ports(self.proc.pid):
            self.port = port
            if self.call("GET", "/engine/healthz")[0] == 200:
                return port
        return None

    def stderr(self):
        self.err.flush()
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def call(self, method, path, body=None, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        h = {"Authorization": "Bearer " + CODE}
        h.update(headers or {})
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            h["Content-Type"] = "application/json"
        try:
            c.request(method, path, body=body, headers=h)
            r = c.getresponse()
            data = r.read().decode("utf-8", "replace")
        except OSError as e:
            return -1, str(e)
        finally:
            c.close()
        return r.status, data

    def api(self, method, path, body=None, headers=None):
        return self.call(method, "/engine/api" + path, body, headers)

    def server(self, name):
        status, body = self.api("GET", "/mcp/servers")
        for s in json.loads(body)["servers"] if status == 200 else []:
            if s["name"] == name:
                return s
        return None

    def read(self, name):
        path = os.path.join(self.bin, name)
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.err.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class FakeOAuth:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, os.path.join(FAKES, "fake_oauth_server.py")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.base = "http://127.0.0.1:%s" % self.proc.stdout.readline().strip()

    def approve(self, authorize_url):
        u = urllib.parse.urlsplit(authorize_url)
        c = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
        c.request("GET", u.path + "?" + u.query)
        r = c.getresponse()
        r.read()
        c.close()
        assert r.status == 302, r.status
        return r.getheader("Location")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)
        self.proc.stdout.close()


class ManageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Instance()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def test_mcp_servers_and_the_command(self):
        s = self.s
        status, body = s.api("POST", "/mcp/servers", {"name": "Bad", "command": "python3"})
        self.assertEqual((status, body), (400, 'server name "Bad" must be lowercase letters, digits, - or _\n'))
        status, body = s.api("POST", "/mcp/servers", {"name": "ghost", "command": "no-such-runtime-xyz"})
        self.assertEqual(status, 400)
        self.assertIn("is not installed on this machine (not found on PATH)", body)
        status, body = s.api("POST", "/mcp/servers", {"name": "masked", "enabled": False,
                                                      "url": "https://u:p@example.invalid/mcp?key=SEC"})
        self.assertEqual(status, 200, body)
        self.assertEqual(s.server("masked")["url"], "https://•••@example.invalid/mcp?key=•••")
        self.assertEqual(os.stat(os.path.join(s.data, "mcp_servers.json")).st_mode & 0o777, 0o600)

        # `tovrani mcp add` reaches the running instance, and the stub really starts.
        stub = os.path.join(FAKES, "mcp", "stub_server.py")
        pid_file = os.path.join(s.dir, "stub.pid")
        env = dict(s.env, TOVRANI_PORT=str(s.port))
        r = subprocess.run([EXE, "mcp", "add", "stub", "--", "python3", stub, "--pid-file", pid_file], env=env,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        running = wait_for(lambda: (s.server("stub") or {}).get("status") == "running" and s.server("stub"))
        self.assertTrue(running, s.server("stub"))
        self.assertEqual(running["tools"], 2)
        # Tovrani's own secrets stay out of the user's server and of the watchdog that guards it.
        with open(pid_file) as f:
            stub_pid = int(f.read().split()[0])
        watchdogs = [pid for pid in own_processes(s.data) if b"__reap" in read_proc(pid, "cmdline")]
        self.assertTrue(watchdogs)
        for pid in [stub_pid] + watchdogs:
            environ = read_proc(pid, "environ").split(b"\0")
            self.assertIn(("TOVRANI_DATA_DIR=" + s.data).encode(), environ)
            self.assertFalse([e for e in environ if e.startswith(b"TOVRANI_CLOUD_KEY=")], pid)
        status, body = s.api("POST", "/mcp/servers/toggle", {"name": "stub", "enabled": False})
        self.assertEqual(json.loads(body), {"ok": True, "status": "disabled"})
        status, body = s.api("POST", "/mcp/servers/reconnect", {"name": "stub"})
        self.assertEqual((status, body), (400, "server is disabled — enable it first\n"))

        block = {"mcpServers": {"i1": {"command": "python3", "args": [stub], "env": {"K": "${SHARED_VAR}"}},
                                "i2": {"command": "missing-runtime-xyz"},
                                "i3": {"command": "python3", "args": [stub], "env": {"K": "${SHARED_VAR}"},
                                       "enabled": False}}}
        status, body = s.api("POST", "/mcp/servers/import", {"json": json.dumps(block)})
        self.assertEqual(status, 200, body)
        reply = json.loads(body)
        self.assertEqual((reply["ok"], reply["added"]), (True, 2))
        self.assertEqual([(x["name"], x["ok"]) for x in reply["results"]], [("i1", True), ("i2", False), ("i3", True)])
        self.assertIn("${SHARED_VAR} (also read by i1)", reply["results"][2]["warning"])
        for name in ("stub", "i1", "i3", "masked"):
            self.assertEqual(s.api("POST", "/mcp/servers/delete", {"name": name}), (200, '{"ok":true}\n'))

    def test_oauth_sign_in(self):
        s = self.s
        fake = FakeOAuth()
        self.addCleanup(fake.close)
        self.assertEqual(s.api("POST", "/mcp/servers", {"name": "r2", "url": fake.base + "/mcp"})[0], 200)
        status, body = s.api("POST", "/mcp/oauth/begin", {"name": "r2"})
        self.assertEqual(status, 200, body)
        begin = json.loads(body)
        q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(begin["authorize_url"]).query))
        self.assertEqual(q["code_challenge_method"], "S256")
        self.assertEqual(q["state"], begin["session"])
        self.assertEqual(q["redirect_uri"], "http://127.0.0.1:8810/mcp/oauth/callback")
        redirected = fake.approve(begin["authorize_url"])
        status, body = s.api("POST", "/mcp/oauth/complete", {"redirected_url": redirected})
        self.assertEqual((status, json.loads(body)), (200, {"ok": True, "server": "r2", "status": "connecting"}))
        with open(os.path.join(s.data, "mcp_oauth.json")) as f:
            stored = f.read()
        self.assertIn('"r2"', stored)
        self.assertNotIn("access-", stored)  # the fake's token values
        running = wait_for(lambda: (s.server("r2") or {}).get("status") == "running" and s.server("r2"))
        self.assertTrue(running, s.server("r2"))
        self.assertEqual((running["tools"], running["has_token"], running["oauth"]), (1, True, True))
        status, body = s.api("POST", "/mcp/oauth/complete", {"redirected_url": redirected})
        self.assertEqual((status, body), (400, "this sign-in attempt expired or was already used — start it again\n"))
        self.assertEqual(s.api("POST", "/mcp/servers/delete", {"name": "r2"}), (200, '{"ok":true}\n'))
        with open(os.path.join(s.data, "mcp_oauth.json")) as f:
            self.assertNotIn('"r2"', f.read())

    def test_skills(self):
        s = self.s
        self.assertEqual(s.api("POST", "/skills", {"name": "demo", "description": "d"})[0], 200)
        with open(os.path.join(s.data, "skills", "demo", "SKILL.md")) as f:
            self.assertEqual(f.read(), "---\nname: demo\ndescription: d\n---\n\nDescribe when and how to apply this skill.\n")
        self.assertEqual(s.api("POST", "/skills", {"name": "demo"}),
                         (409, "a skill with that name already exists (global)\n"))
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as z:
            z.writestr("zipped/SKILL.md", "---\nname: zipped\ndescription: z\n---\nBody\n")

        def upload(filename):
            boundary = "----manage-test-boundary"
            body = (("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
                     "Content-Type: application/zip\r\n\r\n" % (boundary, filename)).encode() + buf.getvalue() +
                    ("\r\n--%s--\r\n" % boundary).encode())
            return s.api("POST", "/skills/import", body,
                         {"Content-Type": "multipart/form-data; boundary=" + boundary})

        status, body = upload("zipped.zip")
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["source"], "uploaded zip")
        self.assertTrue(os.path.exists(os.path.join(s.data, "skills", "zipped", "SKILL.md")))
        self.assertEqual(upload("notes.txt")[0], 400)
        self.assertEqual([n for n in os.listdir(s.tmp) if n.startswith("tovrani-skill-upload-")], [])
        names = [x["name"] for x in json.loads(s.api("GET", "/skills")[1])["skills"]]
        self.assertIn("zipped", names)

    def test_compaction_and_embedder(self):
        s = self.s
        self.assertEqual(s.api("POST", "/compaction", {"threshold_messages": 2}),
                         (400, "keep_verbatim_messages must be smaller than threshold_messages\n"))
        self.assertEqual(s.api("POST", "/compaction", {"summary_model": "Extractive"})[0], 400)
        status, body = s.api("POST", "/compaction", {"summary_model": "delegate", "threshold_messages": 10})
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["handoff_author"], "source")
        with open(os.path.join(s.data, "tovrani.json")) as f:
            settings = json.load(f)
        self.assertEqual((settings["summary_model"], settings["compaction_threshold_messages"]), ("", 10))
        status, body = s.api("POST", "/lumaweb/embedder", {"url": "http://127.0.0.1:9", "model": "m", "auto": "OFF"})
        self.assertEqual(status, 200, body)
        view = json.loads(body)
        self.assertEqual((view["auto"], view["resolved"]["mode"]), ("on", "user-endpoint"))
        self.assertEqual(s.api("POST", "/compaction/run", {"session_id": "none-such"})[0], 200)

    def test_runtime_control(self):
        s = self.s
        status, body = s.api("GET", "/system/elevated")
        self.assertEqual(status, 200, body)
        ollama = json.loads(body)["ollama"]
        if ollama["installed"]:
            self.skipTest("an ollama program is installed here")
        self.assertEqual((ollama["install"], ollama["service"]["status"]), ("none", "not installed"))
        self.assertEqual(ollama["actions"]["start"]["reason"], "Ollama is not installed")
        self.assertEqual(s.api("POST", "/system/elevated", {"action": "restart"}), (409, "action unavailable: \n"))

        open(os.path.join(s.bin, "unit-loaded"), "w").close()
        status, body = s.api("POST", "/system/elevated", {"action": "start", "password": PASSWORD})
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["ok"], True, body)
        self.assertEqual(s.read("sudo.log"), "-S\n-p\n\n--\nsystemctl\nstart\nollama.service\n---\n")
        self.assertEqual(s.read("sudo.stdin"), PASSWORD + "\n")
        status, body = s.api("POST", "/system/elevated", {"action": "start"})
        self.assertEqual(json.loads(body), {"ok": False, "action": "start", "label": "Start", "output": "",
                                            "error": "pkexec is unavailable — enter the sudo password in Tovrani"})
        # The password is in no file of the data folder and in no log line.
        self.assertNotIn(PASSWORD, s.stderr())
        for root, _, files in os.walk(s.data):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    self.assertNotIn(PASSWORD.encode(), f.read(), os.path.join(root, name))


if __name__ == "__main__":
    unittest.main(verbosity=2)

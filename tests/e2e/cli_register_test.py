#!/usr/bin/env python3
"""Runs the built `tovrani mcp register|unregister|install-status` against real configuration
files in a temporary home, with the fake `claude` of tests/fakes/cli first on PATH, and checks
that `serve`'s web endpoints answer the same records as the command."""
import glob
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from e2e_support import child_log, listening_ports

EXE = None
HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.realpath(os.path.join(HERE, "..", "fakes", "cli"))

BLOCK = '\n[mcp_servers.tovrani-engine]\ncommand = "%s"\nargs = ["mcp"]\n'


class Box:
    """A home folder, a Codex home, the fakes first on PATH, a scenario and a log."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tovrani-cliReg-")
        self.home = os.path.join(self.dir, "home")
        self.codex_home = os.path.join(self.dir, "codex")
        os.makedirs(self.home)
        self.log = os.path.join(self.dir, "cli.log")
        self.scenario = os.path.join(self.dir, "scenario.json")
        self.script({})
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("TOVRANI_")}
        for k in ("CODEX_HOME", "CLAUDE_CONFIG_DIR"):
            self.env.pop(k, None)
        self.env.update({
            "HOME": self.home,
            "CODEX_HOME": self.codex_home,
            "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
            "TOVRANI_DATA_DIR": os.path.join(self.dir, "data"),
            "TOVRANI_EMBED_PREPROVISION": "0",
            "PATH": FAKES + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
            "FAKE_CLI_LOG": self.log,
            "FAKE_CLI_SCRIPT": self.scenario,
        })

    def script(self, scenario):
        with open(self.scenario, "w") as f:
            json.dump(scenario, f)

    def run(self, *words, env=None):
        e = dict(self.env)
        e.update(env or {})
        p = subprocess.run([EXE, "mcp"] + list(words), env=e, capture_output=True, text=True, timeout=60,
                           stdin=subprocess.DEVNULL)
        return p.returncode, (json.loads(p.stdout) if p.stdout.strip() else None), p.stderr

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class RegisterCommand(unittest.TestCase):
    def setUp(self):
        self.box = Box()
        self.addCleanup(self.box.close)
        self.exe = os.path.realpath(EXE)

    def test_codex_register_unregister_status(self):
        cfg = os.path.join(self.box.codex_home, "config.toml")
        os.makedirs(self.box.codex_home)
        before = 'model = "gpt-5"\n\n[profiles.fast]\nmodel = "o4-mini"\n'
        with open(cfg, "w") as f:
            f.write(before)
        rc, r, err = self.box.run("register", "codex")
        self.assertEqual(rc, 0, err)
        self.assertEqual((r["status"], r["method"], r["path"]), ("added", "file", cfg))
        with open(cfg) as f:
            text = f.read()
        self.assertTrue(text.endswith(BLOCK % self.exe), text)
        self.assertEqual(text, before + BLOCK % self.exe)
        self.assertEqual(self.box.run("register", "codex")[1]["status"], "already")
        self.assertEqual(self.box.run("install-status", "codex")[1]["status"], "added")

        rc, r, _ = self.box.run("unregister", "codex")
        self.assertEqual((rc, r["status"]), (0, "removed"))
        with open(cfg) as f:
            self.assertEqual(f.read(), before)
        self.assertTrue(os.path.exists(cfg + ".tovrani.bak"))
        self.assertEqual(self.box.run("install-status", "codex")[1]["status"], "not_registered")

    def test_output_is_indented_json(self):
        e = dict(self.box.env)
        p = subprocess.run([EXE, "mcp", "install-status", "gemini"], env=e, capture_output=True, text=True,
                           timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(p.returncode, 0)
        self.assertTrue(p.stdout.startswith('{\n  "provider": "gemini",\n  "status": "not_registered",\n'),
                        p.stdout)

    def test_gemini_settings_that_do_not_parse_stay(self):
        path = os.path.join(self.box.home, ".gemini", "settings.json")
        os.makedirs(os.path.dirname(path))
        broken = b'{"theme": "dark",, }\n'
        with open(path, "wb") as f:
            f.write(broken)
        rc, r, _ = self.box.run("register", "gemini")
        self.assertEqual(rc, 0)
        self.assertEqual((r["status"], r["method"]), ("manual", "manual"))
        self.assertTrue(r["detail"].endswith("guide for gemini"), r["detail"])
        self.assertIn("/tovrani/docs/how-to/mcp/#outward-connect", r["docs_url"])
        with open(path, "rb") as f:
            self.assertEqual(f.read(), broken)

    def test_unknown_provider(self):
        rc, r, _ = self.box.run("register", "foo")
        self.assertEqual(rc, 1)
        self.assertEqual(r, {"provider": "foo", "status": "error", "detail": "unknown provider: foo"})

    def test_claude_missing_and_through_its_cli(self):
        rc, r, _ = self.box.run("register", "claude", env={"PATH": os.path.join(self.box.dir, "nothing")})
        self.assertEqual((rc, r["status"], r["detail"]), (0, "missing", "claude CLI not on PATH"))
        self.assertFalse(os.path.exists(os.path.join(self.box.home, ".claude.json")))

        self.box.script({"mcp": {"get": {"exit": 1, "stderr": "No MCP server found"}, "add": {"exit": 0}}})
        rc, r, _ = self.box.run("register", "claude")
        self.assertEqual((rc, r["status"], r["method"]), (0, "added", "cli"))
        argvs = [c["argv"] for c in self.box.calls()]
        self.assertEqual(argvs, [["mcp", "get", "tovrani-engine"],
                                 ["mcp", "add", "-s", "user", "tovrani-engine", "--", self.exe, "mcp"]])


class ServeEndpoints(unittest.TestCase):
    """The web server's registration endpoints answer the command's records."""

    def setUp(self):
        self.box = Box()
        self.addCleanup(self.box.close)
        self.refused = socket.socket()  # bound, never listened on: the model port refuses
        self.refused.bind(("127.0.0.1", 0))
        self.addCleanup(self.refused.close)
        env = dict(self.box.env)
        env.update({"TOVRANI_PORT": "0", "TOVRANI_NO_ENGINE": "1",
                    "TOVRANI_MODEL_URL": "http://127.0.0.1:%d" % self.refused.getsockname()[1]})
        self.err = child_log(os.path.join(self.box.dir, "serve.err"))
        self.addCleanup(self.err.close)
        self.proc = subprocess.Popen([EXE, "serve"], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        self.addCleanup(self.stop)
        self.port = None
        end = time.time() + 60
        while time.time() < end and self.port is None:
            if self.proc.poll() is not None:
                self.err.seek(0)
                raise AssertionError("serve exited: " + self.err.read())
            ports = listening_ports(self.proc.pid)
            self.port = min(ports) if ports else None
            time.sleep(0.05)
        self.assertIsNotNone(self.port, "serve never listened")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def request(self, method, path, body=None):
        for _ in range(100):  # the listener may be bound a moment before it accepts
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
                c.request(method, path, body=json.dumps(body) if body is not None else None,
                          headers={"Content-Type": "application/json"} if body is not None else {})
                r = c.getresponse()
                data = r.read()
                c.close()
                return r.status, json.loads(data)
            except ConnectionRefusedError:
                time.sleep(0.05)
        raise AssertionError("serve refused every connection")

    def test_same_records_as_the_command(self):
        status, web = self.request("GET", "/api/cli/mcp/install-status?provider=codex")
        self.assertEqual(status, 200)
        self.assertEqual(web, self.box.run("install-status", "codex")[1])
        self.assertEqual(web["status"], "not_registered")

        status, web = self.request("POST", "/api/cli/mcp/register", {"provider": "codex"})
        self.assertEqual(status, 200)
        self.assertEqual(web["status"], "added")
        self.assertEqual(web["path"], os.path.join(self.box.codex_home, "config.toml"))
        with open(web["path"]) as f:
            self.assertEqual(f.read(), BLOCK % os.path.realpath(EXE))
        self.assertEqual(self.request("POST", "/api/cli/mcp/register", {"provider": "codex"})[1],
                         self.box.run("register", "codex")[1])
        self.assertEqual(self.request("GET", "/api/cli/mcp/install-status?provider=codex")[1],
                         self.box.run("install-status", "codex")[1])

    def test_model_settings_offer_the_probed_effort_levels(self):
        self.box.script({"effort": {
            "__tovrani_probe__": {"stdout": "2.1.7 (Claude Code)\n", "stderr": "Valid values: low, high.\n", "exit": 1},
            "*": {"stderr": "error: unknown --effort value\n", "exit": 1}}})
        status, web = self.request("GET", "/api/model/config?id=claude-cli")
        self.assertEqual(status, 200)
        models = web["available_models"]
        self.assertEqual([m["id"] for m in models], ["fable", "opus", "sonnet", "haiku"])
        self.assertEqual({tuple(m["thinking_levels"]) for m in models}, {("low", "high")})
        probes = [c["argv"] for c in self.box.calls()]
        self.assertEqual(probes, [["--effort", "__tovrani_probe__", "--version"],
                                  ["--effort", "ultracode", "--version"]])  # one probe, shared by every model


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main(verbosity=2)

#!/usr/bin/env python3
"""Runs the built `tovrani mcp …` commands against temporary data folders, with and without a
small fake instance on a free loopback port that records what the commands send it."""
import http.server
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import HeldPort  # noqa: E402

EXE = None


class FakeInstance:
    """Answers GET /api/version and records every POST; statuses are chosen per path."""

    def __init__(self):
        self.requests = []
        self.status = {}
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                self.reply(200, b'{"version":"test"}')

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n)
                outer.requests.append((self.path, dict(self.headers), json.loads(body)))
                code = outer.status.get(self.path, 200)
                self.reply(code, b'  {"error":"boom"}\n' if code != 200 else b'{"ok":true}')

            def reply(self, code, body):
                self.send_response(code)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class MCPCommands(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tovrani-mcpcmd-")
        self.data = os.path.join(self.dir, "data")
        os.makedirs(self.data)
        self.file = os.path.join(self.data, "mcp_servers.json")
        self.closed = HeldPort()  # held closed: nobody listens unless a fake instance takes over
        self.port = self.closed.port
        self.fake = None

    def tearDown(self):
        if self.fake:
            self.fake.close()
        self.closed.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start_instance(self, token=""):
        self.fake = FakeInstance()
        self.port = self.fake.port
        if token:
            with open(os.path.join(self.data, "tovrani.json"), "w") as f:
                json.dump({"api_token": token}, f)
        return self.fake

    def run_cmd(self, *args, stdin=""):
        env = dict(os.environ)
        env.update({
            "TOVRANI_DATA_DIR": self.data,
            "HOME": self.dir,
            "TOVRANI_SECRET_KEY_FILE": os.path.join(self.dir, "secret.key"),
            "TOVRANI_PORT": str(self.port),
        })
        p = subprocess.run([EXE, "mcp", *args], env=env, input=stdin.encode(), capture_output=True, timeout=60)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def file_bytes(self):
        with open(self.file, "rb") as f:
            return f.read()

    def servers(self):
        return json.loads(self.file_bytes())["mcpServers"]

    def test_add_stdio_without_instance(self):
        code, out, err = self.run_cmd("add", "fs", "--", "bash", "-c", "true")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, "added fs (stdio)\n  Tovrani is not running; it will connect on next start\n")
        self.assertEqual(stat.S_IMODE(os.stat(self.file).st_mode), 0o600)
        self.assertEqual(self.file_bytes(),
                         b'{\n  "mcpServers": {\n    "fs": {\n      "command": "bash",\n      "args": [\n'
                         b'        "-c",\n        "true"\n      ]\n    }\n  }\n}')

    def test_list_masks_secrets(self):
        self.assertEqual(self.run_cmd("add", "fs", "bash", "-c", "true")[0], 0)
        code, out, err = self.run_cmd("add", "gh", "--url", "https://u:p@api.example.com/mcp?token=abc&a=1",
                                      "--header", "Authorization=Bearer_x", "--env", "K=secretenv", "--oauth")
        self.assertEqual(code, 0, err)
        self.assertTrue(out.startswith("added gh (http)\n"), out)
        code, out, _ = self.run_cmd("list")
        self.assertEqual(code, 0)
        self.assertEqual(out, "%-20s %-6s %-8s %s\n" % ("fs", "stdio", "enabled", "bash -c true") +
                         "%-20s %-6s %-8s %s · oauth\n" % ("gh", "http", "enabled",
                                                           "https://•••@api.example.com/mcp?a=•••&token=•••"))
        code, out, _ = self.run_cmd("list", "--json")
        self.assertEqual(code, 0)
        for secret in ("abc", "Bearer_x", "u:p", "secretenv"):
            self.assertNotIn(secret, out)
        listed = json.loads(out)
        self.assertEqual(listed["gh"]["headers"], {"Authorization": "•••"})
        self.assertEqual(listed["gh"]["env"], {"K": "•••"})
        self.assertTrue(out.endswith("}\n"))
        self.assertNotIn("Bearer_x", self.run_cmd("list")[1])

    def test_list_empty(self):
        code, out, _ = self.run_cmd("list")
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith("no external MCP servers configured\n\nusage:\n"), out)

    def test_refusals_leave_the_file_alone(self):
        self.assertEqual(self.run_cmd("add", "fs", "--", "bash")[0], 0)
        before = self.file_bytes()
        cases = [
            (("disable", "nope"), "tovrani: unknown server: nope\n"),
            (("add", "x", "--", "tovrani-no-such-program-xyz"), None),
            (("add", "Bad", "--url", "https://h/mcp"),
             'tovrani: server name "Bad" must be lowercase letters, digits, - or _\n'),
            (("add", "x", "--env", "=v", "bash"), "tovrani: --env expects KEY=VALUE, got =v\n"),
            (("add", "x", "--header", "novalue", "bash"), "tovrani: --header expects KEY=VALUE, got novalue\n"),
            (("add", "x", "--"), "tovrani: nothing after -- : give the command to run\n"),
            (("remove",), "tovrani: usage: tovrani mcp remove <name>\n"),
            (("enable",), "tovrani: usage: tovrani mcp enable|disable <name>\n"),
        ]
        for args, want in cases:
            code, out, err = self.run_cmd(*args)
            self.assertEqual(code, 1, args)
            if want is not None:
                self.assertEqual(err, want, args)
            else:
                self.assertTrue(err.startswith("tovrani: "), err)
            self.assertEqual(self.file_bytes(), before, args)
        # Words a sub-word does not take are usage errors (status 2), refused before anything runs.
        for args, start in [(("add", "x", "--bogus"), 'tovrani mcp: unknown option "--bogus"\nusage:\n'),
                            (("add", "x", "--url"), 'tovrani mcp: option "--url" needs a value\nusage:\n')]:
            code, out, err = self.run_cmd(*args)
            self.assertEqual((code, out), (2, ""), args)
            self.assertTrue(err.startswith(start), err)
            self.assertEqual(self.file_bytes(), before, args)
        for args, start in [(("add", "x"), "tovrani: give either a command (after --) for a local server or "
                                           "--url for a remote one\n\nusage:\n"),
                            (("add",), "tovrani: usage:\n")]:
            code, _, err = self.run_cmd(*args)
            self.assertEqual(code, 1)
            self.assertTrue(err.startswith(start), err)
            self.assertTrue(err.endswith("stored in Tovrani's config file.\n"), err)

    def test_add_argument_forms(self):
        cases = [
            (("a", "--", "bash", "-y", "pkg"), {"command": "bash", "args": ["-y", "pkg"]}),
            (("b", "bash", "-y", "pkg"), {"command": "bash", "args": ["-y", "pkg"]}),
            (("c", "--env", "K=1", "--env", "K=2", "--env", "E=", "--type", "STDIO", "bash"),
             {"type": "STDIO", "command": "bash", "env": {"E": "", "K": "2"}}),
            (("d", "--url", "https://h/mcp", "--transport", "sse", "--header", "A=b=c"),
             {"type": "sse", "url": "https://h/mcp", "headers": {"A": "b=c"}}),
        ]
        for args, want in cases:
            code, _, err = self.run_cmd("add", *args)
            self.assertEqual(code, 0, err)
            self.assertEqual(self.servers()[args[0]], want)

    def test_remove_and_toggle_without_instance(self):
        self.assertEqual(self.run_cmd("remove", "ghost"), (0, "removed ghost\n", ""))
        self.assertEqual(self.file_bytes(), b'{\n  "mcpServers": {}\n}')
        self.run_cmd("add", "fs", "bash")
        self.assertEqual(self.run_cmd("disable", "fs"), (0, "disabled fs\n", ""))
        self.assertEqual(self.servers()["fs"]["enabled"], False)
        self.assertIn("disabled", self.run_cmd("list")[1])
        self.assertEqual(self.run_cmd("enable", "fs"), (0, "enabled fs\n", ""))
        self.assertEqual(self.servers()["fs"]["enabled"], True)

    def test_remove_deletes_the_stored_sign_in(self):
        # Re-adding the name at another host must never hand it the old server's token.
        self.run_cmd("add", "gh", "--url", "https://one.example/mcp", "--oauth")
        tokens = os.path.join(self.data, "mcp_oauth.json")
        with open(tokens, "w") as f:
            json.dump({"gh": {"access_token": "old-secret", "resource": "https://one.example/mcp"},
                       "other": {"access_token": "keep", "resource": "https://two.example/mcp"}}, f)
        self.assertEqual(self.run_cmd("remove", "gh"), (0, "removed gh\n", ""))
        self.assertNotIn("gh", self.servers())
        with open(tokens) as f:
            left = json.load(f)
        self.assertEqual(sorted(left), ["other"])
        with open(tokens, "w") as f:
            f.write("{damaged")
        self.run_cmd("add", "gh", "--url", "https://one.example/mcp")
        code, _, err = self.run_cmd("remove", "gh")
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("tovrani: delete the stored sign-in: parse "), err)

    def test_add_json_from_stdin(self):
        block = '```json\n{"mcpServers": {"b": {"url": "https://h/mcp"}, "a": {"command": "bash"}}}\n```\n'
        code, out, err = self.run_cmd("add-json", stdin=block)
        self.assertEqual(code, 0, err)
        self.assertEqual(out, "added a (stdio)\n  Tovrani is not running; it will connect on next start\n"
                              "added b (http)\n  Tovrani is not running; it will connect on next start\n")
        self.assertEqual(sorted(self.servers()), ["a", "b"])
        code, _, err = self.run_cmd("add-json", "-", stdin='{"command": "bash"}')
        self.assertEqual((code, err), (1, "tovrani: this block has no server name in it — give the server a name\n"))
        block_file = os.path.join(self.dir, "block.json")
        with open(block_file, "w") as f:
            f.write('{"servers": {"c": {"command": "bash", "args": ["-c", "true"]}}}')
        self.assertEqual(self.run_cmd("add-json", block_file)[0], 0)
        self.assertEqual(self.servers()["c"], {"command": "bash", "args": ["-c", "true"]})
        for bad in (os.path.join(self.dir, "missing.json"), self.dir):
            code, _, err = self.run_cmd("add-json", bad)
            self.assertEqual(code, 1)
            self.assertTrue(err.startswith("tovrani: read config: "), err)
        code, _, err = self.run_cmd("add-json", os.path.join(self.dir, "missing.json"))
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("tovrani: read config: "), err)

    def test_running_instance_is_told(self):
        fake = self.start_instance(token="code-123")
        code, out, err = self.run_cmd("add", "x", "--", "bash")
        self.assertEqual(code, 0, err)
        self.assertEqual(out, "added x (stdio)\n  connecting now (check `tovrani mcp list`)\n")
        path, headers, body = fake.requests[-1]
        self.assertEqual(path, "/engine/api/mcp/servers")
        self.assertEqual(headers.get("Authorization"), "Bearer code-123")
        self.assertEqual(headers.get("Content-Type"), "application/json")
        self.assertEqual(body, {"name": "x", "type": "", "command": "bash", "args": None, "env": None, "url": "",
                                "headers": None, "oauth": False, "enabled": None})

        self.assertEqual(self.run_cmd("disable", "x")[1], "disabled x\n")
        self.assertEqual(fake.requests[-1][0::2], ("/engine/api/mcp/servers/toggle", {"name": "x", "enabled": False}))

        fake.status["/engine/api/mcp/servers/delete"] = 500
        code, out, _ = self.run_cmd("remove", "x")
        self.assertEqual((code, out), (0, 'removed x\n  note: the running engine returned HTTP 500: {"error":"boom"}\n'))
        self.assertEqual(fake.requests[-1][0::2], ("/engine/api/mcp/servers/delete", {"name": "x"}))

        fake.status["/engine/api/mcp/servers"] = 502
        code, out, _ = self.run_cmd("add", "y", "--url", "https://h/mcp")
        self.assertEqual(code, 0)
        self.assertEqual(out, "added y (http)\n  saved to %s — the running engine did not pick it up "
                              '(HTTP 502: {"error":"boom"}); it will connect on next start\n' % self.file)


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main()

#!/usr/bin/env python3
"""The real coding-agent CLIs pinned in real_clis/ through `tovrani serve`, offline, each pointed
at a loopback stand-in of its model API (tests/fakes/model_apis.py: streamed as the service
streams) with a key in its environment and no login:

- the program's MCP server offers each CLI its own tools (tovrani_models, tovrani_chat,
  agent_list, invoke_agent), a call of tovrani_models returns the model server's list, and the
  wiring probe says it succeeded only after that result came back;
- a Codex command approval goes to the engine and the answer given there is one the app-server
  accepts (the command runs);
- a Codex turn whose model streams break until the third try answers, and one whose request
  hangs ends within the no-progress bound with Codex's last notice;
- Gemini CLI in a folder it does not trust is reported as such, with the fix.

Usage: real_clis_tools_test.py <tovrani> <cache folder>. When the CLIs cannot be installed (no
registry) it prints npm's error and exits 77, which ctest reports as skipped."""
import json
import os
import socket
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "fakes"))
import real_clis_test as rc  # noqa: E402  (the install, the offline namespace, homes and serve)
from e2e_support import FakeModelServer, call_json, wait_for  # noqa: E402
from model_apis import ModelAPIs  # noqa: E402

MODEL = "standin-coder:7b"  # what the model server lists, so what tovrani_models answers
OWN = ("tovrani_models", "tovrani_chat", "agent_list", "invoke_agent")
NO_PROGRESS_S = 15


def attach(port):
    """A client on the engine's event socket, as an open browser tab is: approvals can reach a
    person while it is attached."""
    s = socket.create_connection(("127.0.0.1", port), timeout=15)
    s.sendall(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dG92cmFuaS1zdGFuZC1pbg==\r\nSec-WebSocket-Version: 13\r\n\r\n" % port).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            break
        head += chunk
    assert head.startswith(b"HTTP/1.1 101"), head
    return s


class ThroughServe(unittest.TestCase):
    def setUp(self):
        self.apis = ModelAPIs()
        self.addCleanup(self.apis.close)
        self.models = FakeModelServer()
        self.addCleanup(self.models.close)
        self.models.post("/_script", {"models": [{"name": MODEL, "capabilities": ["completion", "tools"]}]})

    def serve(self, trusted=True, extra=None):
        """`tovrani serve` with the pinned CLIs on PATH, its project in the scratch home's work
        folder, every CLI pointed at the stand-ins, and Gemini CLI trusting the project or not."""
        h = rc.Home(self)
        self.home = h
        data = os.path.join(h.dir, "data")
        os.makedirs(data)
        with open(os.path.join(data, "tovrani.json"), "w") as f:
            json.dump({"project_dir": h.work, "setup_completed_at": 1}, f)
        with open(os.path.join(h.home, ".codex", "config.toml"), "w") as f:
            f.write('openai_base_url = "%s/v1"\n' % self.apis.url)
        os.makedirs(os.path.join(h.home, ".gemini"))
        if trusted:
            with open(os.path.join(h.home, ".gemini", "trustedFolders.json"), "w") as f:
                json.dump({h.work: "TRUST_FOLDER"}, f)
        tmp = os.path.join(h.dir, "tmp")  # where the CLIs leave their reports
        os.makedirs(tmp)
        env = {"ANTHROPIC_BASE_URL": self.apis.url, "ANTHROPIC_API_KEY": "sk-ant-standin",
               "OPENAI_API_KEY": "sk-standin", "GOOGLE_GEMINI_BASE_URL": self.apis.url,
               "GEMINI_API_KEY": "gemini-standin", "TMPDIR": tmp, "TOVRANI_MODEL_URL": self.models.url}
        env.update(extra or {})
        s = rc.Serve(h, rc.BIN + os.pathsep + "/usr/local/bin:/usr/bin:/bin", env)
        self.addCleanup(s.stop)
        return s

    def probe(self, s, model):
        st, r = call_json(s.web, "POST", "/api/cli/mcp/repair", {"model": model}, timeout=rc.PROBE_LIMIT_S + 60)
        self.assertEqual(st, 200, r)
        return r["probe"]

    def assert_answered(self, probe, api):
        self.assertTrue(probe["succeeded"], (probe, self.home.dir))
        self.assertEqual(probe["detail"], "Brelm MCP connected and callable")
        results = [t for r in self.apis.seen(api) for t in r["results"]]
        self.assertTrue(any(MODEL in t for t in results), results)  # the model list came back
        return results

    def test_claude_calls_tovrani_models(self):
        s = self.serve()
        self.assert_answered(self.probe(s, "claude-cli"), "anthropic")
        offered = self.apis.seen("anthropic")[0]["tools"]  # by name, until its ToolSearch loads one
        for name in OWN:
            self.assertIn("mcp__tovrani-engine__" + name, offered)
        self.assertEqual(self.apis.seen("anthropic")[0]["key"], "sk-ant-standin")

    def test_codex_calls_tovrani_models(self):
        s = self.serve()
        results = self.assert_answered(self.probe(s, "codex-cli"), "openai")
        # The exec tool listed the tools Codex offers, then called tovrani_models.
        listed = json.loads(results[0].split("Output:\n", 1)[1].split("]", 1)[0] + "]")
        for name in OWN:
            self.assertIn("mcp__tovrani_engine__" + name, listed)

    def test_gemini_calls_tovrani_models(self):
        s = self.serve()
        self.assert_answered(self.probe(s, "gemini-cli"), "gemini")
        # The probe runs Gemini CLI in its read-only plan mode (and this build runs no Gemini
        # turns), where it offers the model only the tools marked read-only: invoke_agent, whose
        # agent may write, stays out. Its ask to run tovrani_models was answered without a person.
        offered = self.apis.seen("gemini")[0]["tools"]
        for name in OWN[:3]:  # the read-only ones
            self.assertIn("mcp_tovrani-engine_" + name, offered)
        self.assertEqual(self.apis.seen("gemini")[0]["key"], "gemini-standin")

    def test_gemini_in_an_untrusted_folder_is_told_so(self):
        s = self.serve(trusted=False)
        probe = self.probe(s, "gemini-cli")
        self.assertFalse(probe["called"], probe)
        self.assertEqual(probe["detail"], "gemini does not trust %s, and in a folder it does not trust it starts no MCP "
                         "server, tovrani-engine included. To let it, run `gemini` in that folder and trust it when "
                         "asked (or use /permissions trust), then probe again." % self.home.work)
        self.assertFalse([t for r in self.apis.seen("gemini") for t in r["tools"] if t.startswith("mcp_")])

    def test_a_codex_approval_round_trip(self):
        self.apis.codex_code = 'text(JSON.stringify(await tools.exec_command({cmd: "touch approved.txt"})));'
        s = self.serve()
        ws = attach(s.engine)
        self.addCleanup(ws.close)
        chat_id = s.chat("s-approve", "make the file", "codex-cli")
        pending = wait_for(lambda: call_json(s.engine, "GET", "/api/approvals")[1]["pending"], 120)
        self.assertTrue(pending, s.stderr())
        self.assertIn("touch approved.txt", json.dumps(pending[0]))
        st, d = call_json(s.engine, "POST", "/api/approvals/decide", {"id": pending[0]["id"], "allow": True})
        self.assertEqual((st, d["ok"]), (200, True), d)
        done = s.done(chat_id, 120)
        self.assertIsNotNone(done, s.stderr())
        self.assertEqual(done.get("error", ""), "", done)
        self.assertIn("TOVRANI_PROBE_OK", done.get("answer", ""))
        self.assertTrue(os.path.exists(os.path.join(self.home.work, "approved.txt")))  # Codex ran it
        output = self.apis.seen("openai")[-1]["results"][0]
        self.assertIn('"exit_code":0', output)

    def test_a_codex_turn_that_recovers_after_dropped_streams(self):
        # Four WebSocket reconnects, the fall-back to HTTPS and two dropped streams: the third
        # answers, as Codex's own schedule allows.
        self.apis.codex_code = None
        self.apis.drop = 2
        s = self.serve()
        done = s.done(s.chat("s-recover", "hello", "codex-cli"), 120)
        self.assertIsNotNone(done, s.stderr())
        self.assertEqual(done.get("error", ""), "", done)
        self.assertEqual(done.get("answer"), "TOVRANI_PROBE_OK")
        self.assertEqual(len(self.apis.seen("openai")), 3)

    def test_a_hung_codex_request_ends_within_the_no_progress_bound(self):
        self.apis.hang = True
        s = self.serve(extra={"TOVRANI_CODEX_NO_PROGRESS": "%ds" % NO_PROGRESS_S})
        started = time.time()
        done = s.done(s.chat("s-hang", "hello", "codex-cli"), 180)
        self.assertIsNotNone(done, s.stderr())
        self.assertTrue(self.apis.seen("openai"), "the request never reached the stand-in")
        # The bound runs from the turn's last progress; Codex's WebSocket reconnects and its
        # fall-back come first, then the interrupt's grace.
        self.assertLess(time.time() - started, NO_PROGRESS_S + 60)
        # The chat names the runtime before Codex's own words.
        self.assertTrue(done["error"].startswith("codex cli: codex: no progress for %ds; its last notice: "
                                                 "Reconnecting..." % NO_PROGRESS_S), done)


def main():
    rc.EXE, rc.CACHE = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
    os.makedirs(os.path.join(rc.CACHE, "scratch"), exist_ok=True)
    rc.BIN = rc.bin_folder(rc.install(rc.CACHE))  # inside the namespace, the copy installed before it
    rc.offline()  # runs this script again without a network, when it can
    del sys.argv[1:3]
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Drives the built `tovrani mcp` over its standard input and output: the protocol transcript,
the tool policy (switches file, muted mode, the engine's answer), the bridges against a
recording fake engine, the model tools against the fake model server, and the two self-checks."""
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fakes"))
from fake_engine import FakeEngine  # noqa: E402
sys.path.insert(0, HERE)
from e2e_support import HeldPort, alive, wait_for  # noqa: E402

FAKE_MODEL = os.path.join(HERE, "..", "fakes", "fake_model_server.py")
EXE = None
WAIT = 30


class MCP:
    """One `tovrani mcp` child; replies are collected by id."""

    def __init__(self, env):
        self.proc = subprocess.Popen([EXE, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.lines = queue.Queue()
        self.by_id = {}
        self.stderr = []
        self.threads = [threading.Thread(target=self._read, daemon=True),
                        threading.Thread(target=lambda: self.stderr.extend(self.proc.stderr), daemon=True)]
        for t in self.threads:
            t.start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode())

    def send(self, obj_or_text):
        text = obj_or_text if isinstance(obj_or_text, str) else json.dumps(obj_or_text)
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def reply(self, rid):
        while rid not in self.by_id:
            line = self.lines.get(timeout=WAIT)
            msg = json.loads(line)
            self.by_id[msg.get("id", "<none>")] = (msg, line)
        return self.by_id[rid][0]

    def request(self, rid, method, params=None):
        msg = {"jsonrpc": "2.0", "id": rid, "method": method}
        if params is not None:
            msg["params"] = params
        self.send(msg)
        return self.reply(rid)

    def call(self, rid, name, args=None):
        return self.request(rid, "tools/call", {"name": name, "arguments": args or {}})["result"]

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for t in self.threads:
            t.join(timeout=WAIT)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode


def names(listed):
    return [t["name"] for t in listed["result"]["tools"]]


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tovrani-mcpserver-")
        self.data = os.path.join(self.dir, "data")
        self.project = os.path.join(self.dir, "project")
        os.makedirs(self.data)
        os.makedirs(self.project)
        self.children = []
        self.engine = None
        self.closed = [HeldPort(), HeldPort()]
        env = {k: v for k, v in os.environ.items() if not k.startswith("TOVRANI_")}
        env.update({
            "TOVRANI_DATA_DIR": self.data,
            "TOVRANI_MCP_ROOT": self.project,
            "HOME": self.dir,
            # Ports this test holds closed: no running engine on this machine leaks into the tests.
            "TOVRANI_ENGINE_URL": self.closed[0].url,
            "TOVRANI_MODEL_URL": self.closed[1].url,
        })
        self.env = env

    def tearDown(self):
        for c in self.children:
            c.close()
        if self.engine:
            self.engine.close()
        for held in self.closed:
            held.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, **extra):
        env = dict(self.env)
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        c = MCP(env)
        self.children.append(c)
        return c

    def start_engine(self):
        self.engine = FakeEngine()
        return self.engine

    def text(self, result):
        self.assertEqual(len(result["content"]), 1)
        self.assertEqual(result["content"][0]["type"], "text")
        return result["content"][0]["text"]


class Transcript(Base):
    def test_scripted_session(self):
        c = self.start()
        init = c.request(1, "initialize", {"protocolVersion": "2099-01-01", "capabilities": {}})
        self.assertEqual(init["result"]["protocolVersion"], "2024-11-05")
        self.assertEqual(init["result"]["serverInfo"], {"name": "tovrani-engine", "version": "R4_beta_v0.0.8"})
        self.assertTrue(init["result"]["instructions"].startswith("Tovrani Brelm provides"))
        c.send('{"jsonrpc":"2.0","id":"bad", "method":')
        c.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        listed = c.request(2, "tools/list")
        got = names(listed)
        self.assertEqual(got[:2], ["tovrani_models", "tovrani_chat"])
        self.assertEqual(got[-2:], ["agent_list", "invoke_agent"])
        self.assertNotIn("approval_prompt", got)
        self.assertIn("time_now", got)
        tools = {t["name"]: t for t in listed["result"]["tools"]}
        self.assertEqual(tools["file_write"]["annotations"], {"readOnlyHint": False, "destructiveHint": True})
        self.assertEqual(tools["file_read"]["annotations"], {"readOnlyHint": True, "destructiveHint": False})
        self.assertIn("[offline policy: Tovrani engine unreachable", tools["tovrani_models"]["description"])
        self.assertEqual(c.request("x", "ping"), {"jsonrpc": "2.0", "id": "x", "result": {}})
        self.assertEqual(c.request("y", "bogus/method"),
                         {"jsonrpc": "2.0", "id": "y", "error": {"code": -32601, "message": "method not found: bogus/method"}})
        unknown = c.request(3, "tools/call", {"name": "no_such_tool", "arguments": {}})
        self.assertEqual(unknown["error"], {"code": -32602, "message": "unknown tool: no_such_tool"})
        self.assertNotIn("bad", c.by_id)
        now = c.call(4, "time_now")
        self.assertNotIn("isError", now)
        # The engine was unreachable: one line per fetch on the error stream, never on stdout.
        self.assertEqual(c.close(), 0)
        err = b"".join(c.stderr).decode()
        self.assertIn("unreachable for the tool policy", err)

    def test_switched_off_and_muted(self):
        with open(os.path.join(self.data, "disabled_tools.json"), "w") as f:
            json.dump({"disabled": ["file_write"]}, f)
        c = self.start()
        self.assertNotIn("file_write", names(c.request(1, "tools/list")))
        r = c.call(2, "file_write", {"path": "a.txt", "content": "x"})
        self.assertTrue(r["isError"])
        self.assertEqual(json.loads(self.text(r)), {"error": 'tool "file_write" is turned off on the Brelm page'})
        self.assertFalse(os.path.exists(os.path.join(self.project, "a.txt")))

        m = self.start(TOVRANI_MCP_MUTED="1")
        self.assertEqual(m.request(1, "tools/list")["result"], {"tools": []})
        for i, tool in enumerate(["time_now", "approval_prompt", "ext__a__b"]):
            r = m.call(10 + i, tool)
            self.assertTrue(r["isError"])
            self.assertIn("this Tovrani server is muted for this session", self.text(r))


class Bridges(Base):
    def engine_env(self, **extra):
        eng = self.engine
        env = {"TOVRANI_ENGINE_URL": eng.url, "TOVRANI_APPROVAL_URL": eng.url + "/api/approvals/request",
               "TOVRANI_APPROVAL_SESSION": "s-1"}
        env.update(extra)
        return env

    def test_policy_permission_prompt_and_failures(self):
        eng = self.start_engine()
        eng.answers["policy"] = {"status": 200, "body": {"tools": [], "denied": {
            "tovrani_chat": "tools are off for this chat", "agent_list": "no", "invoke_agent": "no"}}}
        c = self.start(**self.engine_env(TOVRANI_MCP_APPROVAL="auto", TOVRANI_CLI_PROVIDER="claude"))
        listed = c.request(1, "tools/list")
        self.assertEqual(names(listed), ["tovrani_models", "approval_prompt"])
        prompt = [t for t in listed["result"]["tools"] if t["name"] == "approval_prompt"][0]
        self.assertEqual(prompt["_meta"], {"anthropic/alwaysLoad": True})
        self.assertEqual(eng.recorded("/api/authz/tools")[0]["query"], "session=s-1")

        r = c.call(2, "approval_prompt", {"tool_name": "Bash", "input": {"command": "ls"}})
        self.assertNotIn("isError", r)
        self.assertEqual(json.loads(self.text(r)), {"behavior": "allow", "updatedInput": {"command": "ls"}})
        sent = eng.recorded("/api/approvals/request")[0]["body"]
        self.assertEqual((sent["label"], sent["tool"], sent["origin"], sent["session"], sent["mode"]),
                         ("Run ls", "Bash", "claude-cli", "s-1", "ask"))
        self.assertEqual(sent["args"], {"command": "ls"})

        eng.answers["approval"] = {"status": 500, "body": "engine exploded", "raw": True}
        r = c.call(3, "approval_prompt", {"toolName": "Bash", "tool_input": {"command": "rm -rf x"}})
        self.assertEqual(json.loads(self.text(r)),
                         {"behavior": "deny", "message": "Tovrani approval bridge failed: HTTP 500: engine exploded"})

        # The engine lists its services' tools; this server's own it refuses by name.
        r = c.call(4, "tovrani_chat", {"model": "m", "prompt": "hi"})
        self.assertTrue(r["isError"])
        self.assertEqual(json.loads(self.text(r)), {"error": "tools are off for this chat"})
        r = c.call(5, "time_now")
        self.assertEqual(json.loads(self.text(r)), {"error": 'tool "time_now" is not available to this session'})

    def test_a_session_the_engine_does_not_know(self):
        # A run's child (the engine's address, a session) is refused all but the approval prompt;
        # the wiring probe's (the approval address alone) is judged as an anonymous caller.
        eng = self.start_engine()
        eng.answers["policy"] = {"status": 200, "body": {"known": False, "tools": ["time_now"], "denied": {}}}
        probe = {"TOVRANI_ENGINE_URL": None, "TOVRANI_APPROVAL_URL": eng.url + "/api/approvals/request"}
        for env, listed, refused in ((self.engine_env(), ["approval_prompt"], True),
                                     (self.engine_env(TOVRANI_APPROVAL_SESSION=None), ["approval_prompt"], True),
                                     (probe, ["tovrani_models", "tovrani_chat", "approval_prompt", "time_now",
                                              "agent_list", "invoke_agent"], False)):
            with self.subTest(env=env):
                c = self.start(**env)
                self.assertEqual(names(c.request(1, "tools/list")), listed)
                r = c.call(2, "tovrani_models")
                self.assertEqual("isError" in r, refused, r)
                if refused:
                    self.assertEqual(json.loads(self.text(r)),
                                     {"error": 'this call carries no Tovrani session, so "tovrani_models" cannot run here'})

    def test_questions_agents_and_outside_tools(self):
        eng = self.start_engine()
        eng.answers["policy"] = {"status": 200, "body": {
            "tools": ["approval_prompt", "search", "agent_list", "invoke_agent"], "denied": {}}}
        eng.answers["tools"] = {"status": 200, "body": [
            {"service": "my svc", "name": "search", "description": "", "enabled": True, "service_live": True},
            {"service": "brelm", "name": "file_read", "enabled": True},
            {"service": "off", "name": "search", "enabled": False}]}
        eng.answers["question"] = {"status": 200, "body": {"answered": True, "answers": [
            {"selected": ["A", "B"]}, {"text": "typed"}]}}
        eng.answers["call"] = {"status": 200, "body": {"tool": "search", "result": "3 hits"}}
        c = self.start(**self.engine_env(TOVRANI_MCP_APPROVAL="auto", TOVRANI_QUESTION_URL=eng.url + "/api/questions/ask"))
        listed = c.request(1, "tools/list")
        self.assertEqual(names(listed), ["tovrani_models", "tovrani_chat", "approval_prompt", "agent_list", "invoke_agent",
                                         "ext__my-svc__search"])
        ext = listed["result"]["tools"][-1]
        self.assertEqual(ext["description"], "[my svc via Tovrani] search")
        self.assertEqual(ext["inputSchema"], {"type": "object"})

        r = c.call(2, "ext__my-svc__search", {"q": "x", "approval_mode": "full", "session_id": "s-other",
                                               "current_message_id": "m-9"})
        self.assertEqual(self.text(r), "3 hits")
        body = eng.recorded("/api/call")[0]["body"]
        self.assertEqual(body, {"tool": "search", "args": {"q": "x", "approval_mode": "auto", "session_id": "s-1"}})

        questions = [{"question": "Pick", "header": "h", "multiSelect": False,
                      "options": [{"label": "A", "description": ""}, {"label": "B", "description": ""}]},
                     {"question": "Name?", "header": "n", "options": []}]
        r = c.call(3, "approval_prompt", {"tool_name": "AskUserQuestion", "input": {"questions": questions}})
        self.assertEqual(json.loads(self.text(r)), {"behavior": "allow", "updatedInput": {
            "questions": questions, "answers": {"Pick": "A", "Name?": "typed"}}})
        asked = eng.recorded("/api/questions/ask")[0]["body"]
        self.assertEqual((asked["origin"], asked["session"]), ("brelm-mcp", "s-1"))

        r = c.call(4, "agent_list")
        self.assertEqual(json.loads(self.text(r))["note"],
                         "This Tovrani has no agents configured yet. Create one in the Tovrani UI (Agents).")
        r = c.call(5, "invoke_agent", {"name": "rev", "task": "  "})
        self.assertTrue(r["isError"])
        self.assertEqual(json.loads(self.text(r)), {"ok": False, "error": "invoke_agent needs both name and task"})
        r = c.call(6, "invoke_agent", {"name": "rev", "task": "look"})
        self.assertEqual(json.loads(self.text(r)),
                         {"ok": False, "error": "the Tovrani engine rejected the agent call (HTTP 503)"})
        eng.answers["invoke"] = {"status": 200, "body": {"ok": True, "agent": "rev", "answer": "fine", "rounds": 2,
                                                         "tool_calls": 1, "run_session_id": "r-1"}}
        r = c.call(7, "invoke_agent", {"name": "rev", "task": "look"})
        self.assertNotIn("isError", r)
        self.assertEqual(json.loads(self.text(r)), {"ok": True, "agent": "rev", "answer": "fine",
                                                    "run_session_id": "r-1", "rounds": 2, "tool_calls": 1})

    def test_agent_list_read_offline_from_the_agent_folders(self):
        # No engine answers (its port is held closed): the list comes from the data folder.
        c = self.start()
        r = c.call(1, "agent_list")
        self.assertEqual(json.loads(self.text(r)), {
            "ok": True, "agents": [],
            "note": "This Tovrani has no agents configured yet. Create one in the Tovrani UI (Agents), or drop a "
                    "vaulet.json under <data>/vaulets/<name>/."})
        folder = os.path.join(self.data, "vaulets", "crew")
        os.makedirs(folder)
        with open(os.path.join(folder, "vaulet.json"), "w") as f:
            json.dump({"agents": [
                {"name": "rev", "model": "m-1", "system": "  Reviews code.\nThen more.", "schedule": "@daily"},
                {"name": "doc", "system": ""}]}, f)
        r = c.call(2, "agent_list")
        self.assertEqual(json.loads(self.text(r)), {"ok": True, "count": 2, "agents": [
            {"name": "rev", "model": "m-1", "enabled": True, "schedule": "@daily", "purpose": "Reviews code."},
            {"name": "doc", "model": "", "enabled": True}]})

    def test_ask_mode_asks_the_engine_unless_claude_asked_already(self):
        eng = self.start_engine()
        eng.answers["policy"] = {"status": 200, "body": {"tools": ["file_write"]}}
        eng.answers["approval"] = {"status": 200, "body": {"allow": False, "decision": "deny", "reason": "no"}}
        codex = self.start(**self.engine_env(TOVRANI_MCP_APPROVAL="ask", TOVRANI_CLI_PROVIDER="codex"))
        r = codex.call(1, "file_write", {"path": "a.txt", "content": "hello"})
        self.assertTrue(r["isError"])
        self.assertFalse(os.path.exists(os.path.join(self.project, "a.txt")))
        sent = eng.recorded("/api/approvals/request")[0]["body"]
        self.assertEqual((sent["label"], sent["tool"], sent["origin"], sent["session"], sent["mode"]),
                         ("Write a.txt", "file_write", "codex-cli", "s-1", "ask"))
        self.assertTrue(sent["changes"])

        claude = self.start(**self.engine_env(TOVRANI_MCP_APPROVAL="ask", TOVRANI_CLI_PROVIDER="claude"))
        r = claude.call(1, "file_write", {"path": "b.txt", "content": "hello"})
        self.assertNotIn("isError", r, r)
        with open(os.path.join(self.project, "b.txt")) as f:
            self.assertEqual(f.read(), "hello")
        self.assertEqual(len(eng.recorded("/api/approvals/request")), 1)


class SlowEngine(Base):
    def test_policy_answered_late_lets_only_reading_run(self):
        eng = self.start_engine()
        # The engine denies writing, but answers only after the server stopped waiting.
        eng.answers["policy"] = {"status": 200, "delay": 4,
                                 "body": {"tools": ["file_read"], "denied": {"file_write": "no writing here"}}}
        with open(os.path.join(self.project, "r.txt"), "w") as f:
            f.write("readable")
        c = self.start(TOVRANI_ENGINE_URL=eng.url, TOVRANI_APPROVAL_SESSION="s-1", TOVRANI_MCP_APPROVAL="auto")
        r = c.call(1, "file_write", {"path": "a.txt", "content": "x"})
        self.assertTrue(r.get("isError"), r)
        self.assertIn('tool "file_write" waits for the Tovrani engine\'s tool policy', json.loads(self.text(r))["error"])
        self.assertFalse(os.path.exists(os.path.join(self.project, "a.txt")))
        r = c.call(2, "file_read", {"path": "r.txt"})
        self.assertNotIn("isError", r)
        self.assertIn("readable", self.text(r))
        c.close()
        self.assertIn("read-only tools until it answers", b"".join(c.stderr).decode())


class Children(Base):
    def test_sigkill_during_cli_exec_leaves_no_child(self):
        c = self.start(TOVRANI_MCP_APPROVAL="full")
        pid_file = os.path.join(self.dir, "child.pid")
        # The child ignores SIGTERM, as a stubborn build tool might.
        c.send({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "cli_exec", "arguments": {
            "command": "trap '' TERM; echo $$ > %s; exec sleep 300" % pid_file}}})
        self.assertTrue(wait_for(lambda: os.path.exists(pid_file) and open(pid_file).read().strip()))
        with open(pid_file) as f:
            child = int(f.read())
        c.proc.kill()
        c.proc.wait()
        self.assertTrue(wait_for(lambda: not alive(child)), "cli_exec child %d outlived tovrani mcp" % child)


class Reading(Base):
    def server_waits(self, pid):
        """How often each of the server's threads has blocked so far (voluntary context switches),
        by thread id. A thread that ends while it is looked at is left out: the workers that run
        the calls live as long as the server."""
        waits = {}
        for task in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                    waits[task] = sum(int(l.split()[1]) for l in f if l.startswith("voluntary_ctxt_switches"))
            except FileNotFoundError:
                pass
        return waits

    @staticmethod
    def waits_since(before, after):
        """The waits of the threads alive at the end since before (all of a thread's that is new)."""
        return sum(n - before.get(task, 0) for task, n in after.items())

    def test_a_call_is_run_by_the_thread_that_read_it(self):
        c = self.start()
        c.request(1, "tools/list")
        rid = 100
        per_call = []
        for _ in range(3):  # the least of three rounds: a busy machine only adds waits
            before = self.server_waits(c.proc.pid)
            for _ in range(200):
                rid += 1
                self.assertNotIn("isError", c.call(rid, "time_now"))
            per_call.append(self.waits_since(before, self.server_waits(c.proc.pid)) / 200)
        # One wait per call, for its request; a hand-over to another worker adds a second.
        self.assertLess(min(per_call), 1.75, per_call)
        self.assertEqual(c.close(), 0)

    def test_requests_from_a_file_and_a_stop_signal(self):
        # A file cannot be waited on: it is read by turns to its end, every line answered in
        # order by the worker that reads it (calls still running at the end are cancelled).
        path = os.path.join(self.dir, "requests.jsonl")
        with open(path, "w") as f:
            f.write(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}}) + "\n")
            for i in range(2, 6):
                f.write(json.dumps({"jsonrpc": "2.0", "id": i, "method": "bogus/%d" % i}) + "\n")
            f.write('{"jsonrpc":"2.0","id":"last","method":"ping"}')  # no newline at the end
        with open(path, "rb") as stdin:
            p = subprocess.run([EXE, "mcp"], stdin=stdin, capture_output=True, env=self.env, timeout=WAIT)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual([json.loads(l)["id"] for l in p.stdout.decode().splitlines()], [1, 2, 3, 4, 5, "last"])
        # A call as the last line, on a pipe that then ends, ends the server too.
        last_call = json.dumps({"jsonrpc": "2.0", "id": 9, "method": "tools/call",
                                "params": {"name": "time_now", "arguments": {}}})
        for stdin in (path, None):
            if stdin:
                with open(path, "w") as f:
                    f.write(last_call)
                with open(path, "rb") as f:
                    p = subprocess.run([EXE, "mcp"], stdin=f, capture_output=True, env=self.env, timeout=WAIT)
            else:
                p = subprocess.run([EXE, "mcp"], input=last_call.encode(), capture_output=True, env=self.env,
                                   timeout=WAIT)
            self.assertEqual(p.returncode, 0, p.stderr)

        # SIGTERM ends a server whose input stays open, as the end of its input would.
        c = self.start()
        c.request(1, "initialize", {})
        c.proc.send_signal(signal.SIGTERM)
        self.assertEqual(c.proc.wait(timeout=WAIT), 0)


class NoDownloads(Base):
    def test_stand_alone_server_fetches_no_embedder(self):
        host = self.start_engine()  # records any request, here for the model file
        c = self.start(TOVRANI_EMBED_PREPROVISION=None, TOVRANI_LUMAWEB_EMBED_GGUF_URL=host.url + "/m/embed.gguf")
        self.assertIn("time_now", names(c.request(1, "tools/list")))
        c.call(2, "time_now")
        self.assertEqual(c.close(), 0)
        self.assertEqual([r["path"] for r in host.requests], [])
        self.assertNotIn("[embed]", b"".join(c.stderr).decode())
        self.assertFalse(os.path.exists(os.path.join(self.data, "models")))


class ModelTools(Base):
    def test_models_and_chat_against_the_model_server(self):
        script = os.path.join(self.dir, "script.json")
        with open(script, "w") as f:
            json.dump({"models": [{"name": "qwen3.5:4b"}, {"name": "llama3:8b"}],
                       "default_reply": {"events": [{"text": "Hello "}, {"text": "there"}]}}, f)
        fake = subprocess.Popen([sys.executable, FAKE_MODEL, "--port", "0", "--script", script, "--exit-on-stdin-eof"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            port = int(fake.stdout.readline())
            c = self.start(TOVRANI_MODEL_URL="http://127.0.0.1:%d/" % port)
            self.assertEqual(self.text(c.call(1, "tovrani_models")), "qwen3.5:4b\nllama3:8b")
            self.assertEqual(self.text(c.call(2, "tovrani_chat", {"model": "llama3:8b", "prompt": "hi"})), "Hello there")
        finally:
            fake.stdin.close()
            fake.wait(timeout=WAIT)
            fake.stdout.close()
        dead = self.start()
        self.assertEqual(self.text(dead.call(1, "tovrani_models")), "(no models found — is ollama / llama-server running?)")
        r = dead.call(2, "tovrani_chat", {"model": "m", "prompt": "hi"})
        self.assertNotIn("isError", r)
        self.assertTrue(self.text(r).startswith("error: "), r)


class SelfChecks(Base):
    def run_cmd(self, *args, **extra):
        env = dict(self.env)
        env.update(extra)
        return subprocess.run([EXE, "mcp", *args], env=env, capture_output=True, text=True, timeout=120)

    def test_health(self):
        p = self.run_cmd("health")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(p.stdout.startswith('{\n  "ok": true,\n'), p.stdout)
        r = json.loads(p.stdout)
        self.assertEqual((r["server"], r["version"], r["sample_tool"], r["sample_ok"]),
                         ("tovrani-engine", "R4_beta_v0.0.8", "tovrani_models", True))
        self.assertEqual(r["tool_count"], len(r["tools"]))
        self.assertRegex(r["detail"], r"^tovrani-engine MCP healthy — \d+ tools, tovrani_models returned a live result$")
        self.assertNotIn("error", r)

        m = self.run_cmd("health", TOVRANI_MCP_MUTED="1")
        self.assertEqual(m.returncode, 1)
        r = json.loads(m.stdout)
        self.assertEqual((r["ok"], r["tools"], r["detail"]), (False, [], "server is up but advertises NO tools"))

    def test_smoke(self):
        p = self.run_cmd("smoke")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, "tovrani MCP smoke passed (%s)\n" % os.path.realpath(EXE))
        m = self.run_cmd("smoke", TOVRANI_MCP_MUTED="1")
        self.assertEqual(m.returncode, 1)
        self.assertEqual(m.stderr.strip().splitlines()[-1], "tovrani: mcp smoke: tools/list returned no tools")


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)

#!/usr/bin/env python3
"""Chat turns on Codex through `tovrani serve`: the fake `codex` of tests/fakes/cli (the
app-server's JSON-RPC, scripted per test) first on PATH, turns and follow-ups over the engine's
HTTP API, and the MCP wiring probe over the web server's, with the fake `gemini` agent (built on
the published Agent Client Protocol library) and the fake `claude`; and agents with an allow-list
on the Codex and Claude models (the stub Claude sidecar), run on every unattended road."""
import json
import os
import shutil
import socket
import sys
import tempfile
import unittest

from e2e_support import ServeProcess, alive, call_json, messages, read_events, wait_for

EXE = None
HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.realpath(os.path.join(HERE, "..", "fakes", "cli"))
sys.path.insert(0, FAKES)
import fake_cli  # noqa: E402  (an MCP client as the CLIs call the engine's server)


class Serve:
    """`tovrani serve` in a temporary home and data folder, with the fakes first on PATH."""

    def __init__(self, scenario, env=None, path=None):
        self.dir = tempfile.mkdtemp(prefix="tovrani-e2e-codex-")
        self.data = os.path.join(self.dir, "data")
        self.log = os.path.join(self.dir, "cli.log")
        self.scenario = os.path.join(self.dir, "scenario.json")
        self.script(scenario)
        self.refused = socket.socket()  # bound, never listened on: the model port refuses
        self.refused.bind(("127.0.0.1", 0))
        e = {k: v for k, v in os.environ.items() if not k.startswith("TOVRANI_")}
        e.update({
            "HOME": os.path.join(self.dir, "home"),
            "CODEX_HOME": os.path.join(self.dir, "codex"),
            "TOVRANI_DATA_DIR": self.data,
            "TOVRANI_EMBED_PREPROVISION": "0",
            "TOVRANI_PORT": "0",
            "TOVRANI_MODEL_URL": "http://127.0.0.1:%d" % self.refused.getsockname()[1],
            "PATH": (path or FAKES) + os.pathsep + "/usr/bin:/bin",
            "FAKE_CLI_LOG": self.log,
            "FAKE_CLI_SCRIPT": self.scenario,
        })
        e.update(env or {})
        os.makedirs(e["HOME"])
        self.server = ServeProcess(EXE, e, os.path.join(self.dir, "serve.err"))
        self.web, self.engine = self.server.web, self.server.engine

    def script(self, scenario):
        with open(self.scenario, "w") as f:
            json.dump(scenario, f)

    def stderr(self):
        return self.server.stderr()

    def runs(self, prog="codex"):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [r for r in (json.loads(line) for line in f if line.strip()) if r["prog"] == prog]

    def records(self, method):
        """The fake's records of the JSON-RPC messages it read with that method."""
        if not os.path.exists(self.log + ".rpc"):
            return []
        out = []
        with open(self.log + ".rpc") as f:
            for line in f:
                try:
                    r = json.loads(line)
                except ValueError:
                    continue
                if r.get("rpc", {}).get("method") == method:
                    out.append(r)
        return out

    def rpcs(self, method):
        return [r["rpc"] for r in self.records(method)]

    def mcp_calls(self):
        """The fakes' calls of the MCP server they were given: tool, result, is_error, listed."""
        if not os.path.exists(self.log + ".rpc"):
            return []
        with open(self.log + ".rpc") as f:
            return [r for r in map(json.loads, f) if "mcp_call" in r]

    def chat(self, session, message, model="codex-cli"):
        return self.server.chat(session, message, model)

    def done(self, chat_id, limit=60):
        return self.server.done(self.data, chat_id, limit)

    def messages(self, session):
        return messages(self.data, session)

    def close(self):
        self.server.stop()
        self.refused.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def steps(*s):
    return {"app_server": {"turns": [{"steps": list(s)}]}}


COMPLETED = {"notify": "turn/completed", "params": {"turn": {"status": "completed"}}}


class CodexTurns(unittest.TestCase):
    def serve(self, scenario=None, env=None, path=None):
        s = Serve(scenario or {}, env, path)
        self.addCleanup(s.close)
        return s

    def test_two_turns_on_one_warm_app_server(self):
        s = self.serve(env={"TOVRANI_CLOUD_KEY": "sk-e2e-secret"})
        for message in ("hello", "again"):
            self.assertEqual(s.done(s.chat("s-warm", message))["answer"], "hi")
        runs = s.runs()
        self.assertEqual(len(runs), 1, runs)
        argv = runs[0]["argv"]
        self.assertIn('mcp_servers.tovrani-engine.command="%s"' % os.path.realpath(EXE), argv)
        self.assertIn("mcp_servers.tovrani-engine.startup_timeout_sec=60", argv)
        self.assertEqual(argv[-1], "app-server")
        self.assertIn("TOVRANI_CLOUD_KEY", runs[0]["env"])
        self.assertNotIn("sk-e2e-secret", json.dumps(argv))
        self.assertEqual(len(s.rpcs("thread/start")), 1)
        self.assertEqual(len(s.rpcs("thread/resume")), 0)
        self.assertRegex(s.stderr(), r"codex\[s-warm\]: reusing warm app-server \(pid \d+\)")

    def test_a_followup_steers_the_running_turn_and_an_idle_child_ends(self):
        s = self.serve(steps({"notify": "item/started", "params": {"item": {"type": "commandExecution", "id": "x1"}}},
                             {"wait": "turn/steer"},
                             {"notify": "item/agentMessage/delta", "params": {"itemId": "m", "delta": "steered"}},
                             COMPLETED),
                       env={"TOVRANI_CODEX_IDLE_TTL": "2s"})
        chat_id = s.chat("s-steer", "start work")
        # The tool item comes after the turn/start answer, so once the turn has shown it, the native
        # turn's id is known and a follow-up can steer it.
        self.assertTrue(wait_for(lambda: read_events(s.data, "chat.tool_call"), 30))
        st, r = call_json(s.engine, "POST", "/api/chat/followup",
                     {"session_id": "s-steer", "message": "use plan B", "model": "codex-cli"})
        self.assertEqual(r, {"status": "steered", "session_id": "s-steer"})
        self.assertEqual(s.done(chat_id)["answer"], "steered")
        steer = s.rpcs("turn/steer")[0]["params"]
        self.assertEqual((steer["expectedTurnId"], steer["input"][0]["text"]), ("U1", "use plan B"))
        # The idle period ends the child within a few seconds of the turn.
        pid = s.records("initialize")[0]["pid"]
        self.assertTrue(wait_for(lambda: not alive(pid), 8), "the idle app-server still runs")

    def test_a_stopped_turn_interrupts_codex_with_a_request_and_ends_at_once(self):
        # Codex 0.177.3 ignores a turn/interrupt without an id; the fake answers only a request.
        s = self.serve(steps({"notify": "item/started", "params": {"item": {"type": "commandExecution", "id": "x1"}}},
                             {"notify": "item/agentMessage/delta", "params": {"itemId": "m", "delta": "partial "}},
                             {"wait": "turn/interrupt"}))
        chat_id = s.chat("s-stop", "long work")
        # The tool item follows the turn/start answer: once shown, the native turn's id is known.
        self.assertTrue(wait_for(lambda: read_events(s.data, "chat.tool_call"), 30))
        self.assertTrue(wait_for(lambda: [e for e in read_events(s.data, "model.token")
                                          if e["data"].get("chat_id") == chat_id], 30))
        st, r = call_json(s.engine, "POST", "/api/chat/stop", {"chat_id": chat_id})
        self.assertEqual(r, {"chat_id": chat_id, "stopped": True})
        done = s.done(chat_id, limit=8)  # inside the 10 s grace that stops a child that ignores it
        self.assertIsNotNone(done)
        # Stopped, not failed: what had streamed is the answer and is stored; the command Codex ran
        # counts as a tool call.
        self.assertEqual(done["exit_reason"], "stopped", done)
        self.assertNotIn("error", done)
        self.assertIn("partial", done["answer"])
        self.assertEqual(done["tool_calls"], 1, done)
        self.assertTrue(wait_for(lambda: any(role == "assistant" and "partial" in text
                                             for role, text in s.messages("s-stop"))), s.messages("s-stop"))
        interrupt = s.rpcs("turn/interrupt")
        self.assertEqual(len(interrupt), 1, interrupt)
        self.assertIn("id", interrupt[0])
        self.assertEqual(interrupt[0]["params"], {"threadId": "T1", "turnId": "U1"})

    def test_an_offline_turn_that_only_retries_ends_with_the_last_notice(self):
        s = self.serve(steps({"replay": "offline", "repeat": 1}))
        done = s.done(s.chat("s-offline", "hello"))
        self.assertIn("codex: Reconnecting... waiting for network", done["error"])
        self.assertFalse(done.get("answer"), done)
        self.assertIn("id", s.rpcs("turn/interrupt")[0])

    def test_a_resumed_thread_asks_for_no_history(self):
        s = self.serve(env={"TOVRANI_CODEX_IDLE_TTL": "1s"})
        self.assertEqual(s.done(s.chat("s-resume", "hello"))["answer"], "hi")
        pid = s.records("initialize")[0]["pid"]
        self.assertTrue(wait_for(lambda: not alive(pid), 10), "the idle app-server still runs")
        self.assertEqual(s.done(s.chat("s-resume", "again"))["answer"], "hi")
        resume = s.rpcs("thread/resume")
        self.assertEqual(len(resume), 1, resume)
        self.assertEqual((resume[0]["params"]["threadId"], resume[0]["params"]["excludeTurns"]), ("T1", True))

    def test_without_a_model_cache_the_picker_offers_what_model_list_gives(self):
        # Codex 0.177.3 offline writes no models_cache.json; its model/list rows are recorded.
        s = self.serve({"model_list": {"replay": "codex-app-server-offline"}})
        st, r = call_json(s.web, "GET", "/api/model/config?id=codex-cli")
        self.assertEqual(st, 200, r)
        ids = [m["id"] for m in r["available_models"]]
        self.assertEqual(ids[:2], ["gpt-6.3-astra", "gpt-6.2-sol"], ids)
        self.assertNotIn("gpt-5-codex", ids)


class WiringProbe(unittest.TestCase):
    def serve(self, scenario=None, path=None, env=None):
        s = Serve(scenario or {}, path=path, env=env)
        self.addCleanup(s.close)
        return s

    def test_a_gemini_that_never_answers_times_out_at_the_limit_set(self):
        s = self.serve({"gemini": {"silent": True}}, env={"TOVRANI_CLI_PROBE_TIMEOUT": "1500ms"})
        st, r = call_json(s.web, "POST", "/api/cli/mcp/repair", {"model": "gemini-cli"})
        self.assertEqual(st, 200, r)
        self.assertFalse(r["probe"]["called"], r)
        self.assertEqual(r["probe"]["detail"], "timed out waiting for gemini (1.5s)", r)

    def test_gemini_missing_and_present(self):
        empty = tempfile.mkdtemp(prefix="tovrani-e2e-empty-")
        self.addCleanup(shutil.rmtree, empty, True)
        s = self.serve(path=empty)
        st, r = call_json(s.web, "POST", "/api/cli/mcp/repair", {"model": "gemini-cli"})
        self.assertEqual(st, 200, r)
        self.assertFalse(r["probe"]["available"])
        self.assertEqual(r["probe"]["detail"], "gemini CLI not found on PATH")

        # The fake calls tovrani_models on the `tovrani mcp` the session names, as Gemini CLI
        # would: the probe succeeds on that server's own answer, under the engine's tool policy.
        s = self.serve()
        st, r = call_json(s.web, "POST", "/api/cli/mcp/repair", {"model": "gemini-cli"})
        self.assertEqual(st, 200, r)
        self.assertTrue(r["probe"]["succeeded"], r)
        self.assertEqual(r["probe"]["detail"], "Brelm MCP connected and callable")
        argv = s.runs("gemini")[0]["argv"]
        self.assertEqual(argv[:3], ["--experimental-acp", "--approval-mode", "plan"])
        call = s.mcp_calls()[0]
        self.assertEqual((call["mcp_call"], call["is_error"]), ("tovrani_models", False), call)
        self.assertIn("no models found", call["result"])  # the model port refuses
        for own in ("tovrani_models", "tovrani_chat", "agent_list", "invoke_agent"):
            self.assertIn(own, call["listed"])

    def test_a_failing_tool_and_an_untrusted_folder_are_told_as_such(self):
        s = self.serve({"gemini": {"tool": "no_such_tool"}})
        st, r = call_json(s.web, "POST", "/api/cli/mcp/repair", {"model": "gemini-cli"})
        self.assertEqual(st, 200, r)
        self.assertFalse(r["probe"]["succeeded"], r)
        self.assertTrue(r["probe"]["detail"].startswith("MCP tool call came back with an error: "), r)
        self.assertIn('tool \\"no_such_tool\\" is not available to this session', r["probe"]["detail"])
        s.script({"gemini": {"untrusted": True}})
        st, r = call_json(s.web, "POST", "/api/cli/mcp/repair", {"model": "gemini-cli"})
        self.assertFalse(r["probe"]["called"], r)
        self.assertTrue(r["probe"]["detail"].startswith("gemini does not trust "), r)
        self.assertIn("trust it when asked", r["probe"]["detail"])

    def test_claude_session_without_the_engine_tools(self):
        init = {"type": "system", "subtype": "init", "tools": ["Read"],
                "mcp_servers": [{"name": "tovrani-engine", "status": ""}]}
        s = self.serve({"print": {"stdout": json.dumps(init) + "\n"}})
        st, r = call_json(s.web, "POST", "/api/cli/mcp/repair", {"model": "claude-cli"})
        self.assertEqual(st, 200, r)
        self.assertEqual(r["probe"]["server_status"], "connected")
        self.assertIn("accepted none of its tools", r["probe"]["detail"])

    def test_a_logged_out_claude_is_not_called_and_says_so(self):
        # What Claude Code 2.1.347 prints logged out, after an init line that lists the engine's tools.
        init = {"type": "system", "subtype": "init", "session_id": "x",
                "tools": ["Read", "mcp__tovrani-engine__agent_cards", "mcp__tovrani-engine__tovrani_models"],
                "mcp_servers": [{"name": "tovrani-engine", "status": "connected"}]}
        s = self.serve({"print": {"replay": "claude-print-logged-out", "stdout": json.dumps(init) + "\n"}})
        st, r = call_json(s.web, "POST", "/api/cli/mcp/repair", {"model": "claude-cli"})
        self.assertEqual(st, 200, r)
        self.assertFalse(r["probe"]["called"], r)
        self.assertEqual(r["probe"]["tools_seen"] or [], [], r)
        self.assertIn("Not logged in", r["probe"]["detail"])
        self.assertIn("/login`, then retry", r["probe"]["detail"])

    def test_a_write_gemini_asks_for_is_refused_under_sandbox(self):
        # Gemini 0.61.0 in a folder it does not trust overrides plan mode to "default" and asks
        # about every tool: the approval bridge refuses a write, since the probe runs under sandbox.
        options = [{"optionId": "allow", "kind": "allow_once", "name": "Allow"},
                   {"optionId": "reject", "kind": "reject_once", "name": "Reject"}]
        # It asks in plan mode too about the program's read-only tools, which run without asking.
        write = {"toolCallId": "w1", "title": "WriteFile notes.txt", "kind": "edit", "locations": [{"path": "notes.txt"}]}
        own = {"toolCallId": "mcp_tovrani-engine_tovrani_models__mcp_tovrani-engine_tovrani_models_1_0",
               "title": "tovrani_models (tovrani-engine MCP Server)", "kind": "other"}
        s = self.serve({"gemini": {"permission": [{"options": options, "toolCall": own},
                                                  {"options": options, "toolCall": write}]}})
        st, r = call_json(s.web, "POST", "/api/cli/mcp/repair", {"model": "gemini-cli"})
        self.assertEqual(st, 200, r)
        self.assertEqual(s.runs("gemini")[0]["argv"][:3], ["--experimental-acp", "--approval-mode", "plan"])
        with open(s.log + ".rpc") as f:
            outcomes = [r["permission"] for r in map(json.loads, f) if "permission" in r]
        self.assertEqual(outcomes, [{"outcome": {"outcome": "selected", "optionId": "allow"}},
                                    {"outcome": {"outcome": "selected", "optionId": "reject"}}])


class AllowlistedAgents(unittest.TestCase):
    """An agent whose allow-list names only time_now, on each coding-agent model, run by each road
    that runs it unattended: every CLI it runs calls tovrani_models on the MCP server it was given,
    whose list and answer must follow the agent's allow-list, not an anonymous caller's."""

    AGENTS = {"keeper-codex": "codex-cli", "keeper-claude": "claude-cli"}
    BOUND = ["approval_prompt", "time_now"]

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tovrani-e2e-allow-")
        sidecar = os.path.join(cls.dir, "sidecar.json")
        with open(sidecar, "w") as f:
            json.dump({"send": [[{"mcp_call": "tovrani_models"},
                                 {"ev": "turn_done", "text": "done", "session_id": "S1", "is_error": False,
                                  "subtype": "success"}]]}, f)
        cls.s = Serve(steps({"mcp_call": "tovrani_models"}, COMPLETED),
                      env={"TOVRANI_CLAUDE_SIDECAR": os.path.join(FAKES, "sidecar"), "FAKE_SIDECAR_SCRIPT": sidecar})
        for name, model in cls.AGENTS.items():
            st, r = call_json(cls.s.engine, "POST", "/api/agents/create",
                              {"name": name, "persona": "You tell the time.", "model": model, "tools": ["time_now"]})
            assert st == 200, (st, r)

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def assertBound(self, start):
        """start() runs an agent; the MCP calls its CLIs make must follow the allow-list."""
        seen = len(self.s.mcp_calls())
        start()
        calls = wait_for(lambda: [c for c in self.s.mcp_calls()[seen:] if c["mcp_call"] == "tovrani_models"], 60)
        self.assertTrue(calls, self.s.stderr())
        for c in calls:
            self.assertEqual(c["listed"], self.BOUND, c)
            self.assertTrue(c["is_error"], c)

    def test_the_invoke_route(self):
        for name in self.AGENTS:
            with self.subTest(name):
                def start():
                    st, r = call_json(self.s.engine, "POST", "/api/agents/invoke", {"name": name, "task": "time?"})
                    self.assertEqual(st, 200, r)
                self.assertBound(start)

    def test_invoke_agent_from_a_coding_agent_chat(self):
        # The chat with tools on whose coding agent hands the task over: its session has no allow-list.
        st, r = call_json(self.s.engine, "POST", "/api/chat",
                          {"message": "hand it over", "session_id": "s-outer", "model": "codex-cli", "tools": True})
        self.assertEqual(st, 200, r)
        self.assertTrue(self.s.done(r["chat_id"]), self.s.stderr())
        env = {"TOVRANI_ENGINE_URL": "http://127.0.0.1:%d" % self.s.engine, "TOVRANI_APPROVAL_SESSION": "s-outer",
               "TOVRANI_DATA_DIR": self.s.data}
        for name in self.AGENTS:
            with self.subTest(name):
                def start():
                    text, failed, _ = fake_cli.call_mcp(os.path.realpath(EXE), ["mcp"], env, "invoke_agent",
                                                        {"name": name, "task": "time?"})
                    self.assertFalse(failed, text)
                self.assertBound(start)

    def test_swarm_cards(self):
        for name, model in self.AGENTS.items():
            # A card handed to the agent, and a card of its own with the same single tool.
            for card in ({"tovrani_agent": name}, {"tools": ["time_now"], "model": model}):
                with self.subTest(name, card=card):
                    def start():
                        st, r = call_json(self.s.web, "POST", "/api/vaulets/propose",
                                          {"session_id": "s-board-" + name, "namespace": "session",
                                           "cards": [dict(card, title="time", body="Tell the time.")]})
                        self.assertEqual(st, 200, r)
                    self.assertBound(start)

    def test_a_scheduled_run(self):
        for name in self.AGENTS:
            with self.subTest(name):
                def start():
                    st, r = call_json(self.s.engine, "POST", "/api/schedules/run", {"agent": name})
                    self.assertEqual(st, 200, r)
                self.assertBound(start)


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main(verbosity=2)

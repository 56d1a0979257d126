#!/usr/bin/env python3
"""End-to-end tests of vaulet agents: `tovrani engine start` with three vaulet folders on a
temporary data folder, a gateway chat turn that calls an agent as a tool, lessons from a clean
run, and the `tovrani agent` command, all against the fake model server."""
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import unittest

EXE = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tovrani"
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import EngineProcess, FakeModelServer, WithFakeModel, wait_for  # noqa: E402
HERE = os.path.dirname(os.path.abspath(__file__))
MODELS = [{"name": n, "capabilities": ["completion", "tools"]} for n in ("m", "m2")]


def tool_call(name, args):
    return {"events": [{"tool_call": {"name": name, "arguments": args}}]}


def text(t):
    return {"events": [{"text": t}]}


def on(model, reply):
    return dict(reply, match={"model": model})


class Fake(FakeModelServer):
    def script(self, replies):
        self.post("/_script", {"models": MODELS, "replies": replies, "default_reply": text("fine")})
        self.post("/_reset", {})

    def chats(self, model=None):
        return [r["json"] for r in super().chats() if model is None or r["json"].get("model") == model]


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(content)


class Engine(EngineProcess):
    """One `tovrani engine start` whose data folder holds the vaulets a, b and c."""

    def __init__(self, fake):
        self.root = self.owned_root = tempfile.mkdtemp(prefix="tovrani-e2e-vaulets-")
        data = os.path.join(self.root, "data")
        home = os.path.join(self.root, "home")
        os.makedirs(home)
        v = os.path.join(data, "vaulets")
        write(os.path.join(v, "a", "vaulet.json"),
              json.dumps({"agents": [{"name": "scout", "model": "m2", "tools": ["file_read", "remember", "nosuch"]}]}))
        write(os.path.join(v, "b", "vaulet.json"), "{bad")
        write(os.path.join(v, "c", "vaulet.json"), json.dumps({"name": "c"}))
        env = dict(os.environ, TOVRANI_DATA_DIR=data, HOME=home, TOVRANI_MODEL_URL=fake.url)
        super().__init__(EXE, fake.url, data, home, env, extra=["--approvals", "off"])

    def chat(self, message):
        st, r = self.json("POST", "/api/chat", {"message": message, "tools": True})
        assert st == 200, r
        done = wait_for(lambda: [e for e in self.events("chat.done") if e["data"].get("chat_id") == r["chat_id"]])
        assert done, "the turn never ended"
        return r

    def agent(self, *words):
        return subprocess.run([EXE, "agent"] + list(words), env=self.env, capture_output=True, text=True, timeout=120)


def last_tool_result(req):
    return json.loads(req["messages"][-1]["content"])


class VauletAgentsTest(WithFakeModel):
    FAKE = Fake

    def start(self):
        self.fake.script([])
        e = Engine(self.fake)
        self.addCleanup(e.kill)
        return e

    def invoke_scout(self, e, agent_replies):
        self.fake.script([on("m", tool_call("agent_scout", {"task": "hi"})), on("m", text("done"))] +
                         [on("m2", r) for r in agent_replies])
        r = e.chat("ask scout")
        main = self.fake.chats("m")
        self.assertEqual(len(main), 2)
        return r, last_tool_result(main[1])

    def test_loading_tools_invocation_lessons_and_the_command(self):
        e = self.start()
        # Loading: warnings on standard error, one tool per agent in service "agents".
        st, tools = e.json("GET", "/api/tools")
        row = [t for t in tools if t["name"] == "agent_scout"]
        self.assertEqual(len(row), 1)
        self.assertEqual(row[0]["service"], "agents")
        self.assertEqual(row[0]["description"],
                         "Agent 'scout': scoped worker with its own instructions and tools file_read,remember,nosuch")
        self.assertEqual(row[0]["inputSchema"], {"type": "object", "required": ["task"], "properties": {
            "task": {"type": "string",
                     "description": "Task for this agent (it cannot see your conversation — be self-contained)"}}})
        err = "".join(e.stderr_lines)
        self.assertIn("vaulet warning: b: bad vaulet.json: ", err)
        self.assertIn("vaulet warning: c: vaulet declares nothing (need mcp, skills, and/or agents)", err)

        # A chat turn calls the agent; the agent records a lesson and ends cleanly.
        r, result = self.invoke_scout(e, [tool_call("remember", {"text": "Always  cite sources.", "kind": "Guideline"}),
                                          text("scout answer")])
        self.assertEqual((result["ok"], result["answer"], result["agent"]), (True, "scout answer", "scout"), result)
        self.assertTrue(result["run_session_id"].startswith("s-agent-inv-scout-"))
        agent_reqs = self.fake.chats("m2")
        first = agent_reqs[0]
        system = first["messages"][0]["content"]
        self.assertIn('You are "scout", a Tovrani agent.', system)
        self.assertIn("TOOLS: file_read, remember — ", system)
        self.assertIn("## Your folder\n`.tovrani/agents/scout` is yours.", system)
        self.assertEqual(sorted(t["function"]["name"] for t in first["tools"]), ["file_read", "remember"])
        db = sqlite3.connect(os.path.join(e.data, "sessions.db"))
        row = db.execute("SELECT agent_id, title, origin_session_id FROM sessions WHERE id = ?",
                         (result["run_session_id"],)).fetchone()
        db.close()
        self.assertEqual(row, ("scout", "Invoked — scout", r["session_id"]))
        brain = sqlite3.connect(os.path.join(e.data, "vaulets", "scout", "brain.db"))
        rows = brain.execute("SELECT kind, text, pending, hits FROM lessons").fetchall()
        brain.close()
        self.assertEqual(rows, [("guideline", "Always cite sources.", 0, 1)])
        with open(os.path.join(e.data, "vaulets", "scout", "scout_workspace", "guidelines.md")) as f:
            self.assertIn("- Always cite sources.  <sub>#1 · %s</sub>" % result["run_session_id"], f.read())
        learned = wait_for(lambda: e.events("agent.learned"))
        self.assertEqual(learned[0]["data"]["lessons"], 1)

        # A second invocation reads the lesson first; the warning is not repeated.
        _, again = self.invoke_scout(e, [text("second answer")])
        self.assertTrue(again["ok"], again)
        task = self.fake.chats("m2")[0]["messages"][-1]["content"]
        self.assertTrue(task.startswith("## What you have learned before\n"), task)
        warnings = e.events("agent.config_warning")
        self.assertEqual(len(warnings), 1)
        self.assertEqual((warnings[0]["data"]["unknown_tools"], warnings[0]["data"]["matched"]), (["nosuch"], 2))
        self.assertEqual(len(e.events("agent.invoke.started")), 2)
        self.assertEqual(len(e.events("agent.invoke.finished")), 2)

        # A plain chat turn cannot write lessons anywhere, whatever namespace it names.
        self.fake.script([on("m", tool_call("remember", {"text": "x", "namespace": "../../x"})), on("m", text("ok"))])
        e.chat("remember this")
        self.assertEqual(last_tool_result(self.fake.chats("m")[1]),
                         {"error": "remember only works inside a vaulet — this turn is not running as one"})
        self.assertFalse(os.path.exists(os.path.join(e.root, "x")))

        # Switched off through the command: the invocation is refused before any model call.
        out = e.agent("disable", "scout")
        self.assertEqual((out.returncode, out.stdout), (0, "scout is now disabled\n"), out.stderr)
        self.assertIn("disabled", e.agent("list").stdout)
        _, off = self.invoke_scout(e, [])
        self.assertEqual((off["ok"], off["error"]), (False, "agent scout is disabled"))
        self.assertEqual(self.fake.chats("m2"), [])

        # The one-shot run, once switched back on, and an unknown agent.
        self.assertEqual(e.agent("enable", "scout").returncode, 0)
        self.fake.script([on("m2", text("one-shot answer"))])
        out = e.agent("run", "scout", "hi")
        self.assertEqual((out.returncode, out.stdout), (0, "one-shot answer\n"), out.stderr)
        # A direct chat keeps its thread, which history prints.
        self.fake.script([on("m2", text("hello back"))])
        out = e.agent("chat", "scout", "hello", "there")
        self.assertEqual((out.returncode, out.stdout), (0, "hello back\n"), out.stderr)
        out = e.agent("history", "scout")
        # The stored user message is the task as the agent saw it: its lessons first.
        self.assertTrue(out.stdout.startswith("user: ## What you have learned before\n"), out.stdout)
        self.assertTrue(out.stdout.endswith("\n\n---\n\nhello there\nassistant: hello back\n"), out.stdout)
        out = e.agent("run", "nosuch", "x")
        self.assertEqual(out.returncode, 1)
        self.assertEqual(out.stderr, 'tovrani: agent run: no agent named "nosuch" (checked %s/vaulets/*/vaulet.json)\n'
                         % e.data)


if __name__ == "__main__":
    unittest.main()

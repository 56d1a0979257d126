#!/usr/bin/env python3
"""End-to-end tests of `tovrani chat`: piped lines against the fake model server."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request

EXE = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tovrani"
HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "..", "fakes", "fake_model_server.py")
NO_MODEL = "tovrani: chat: no model — pass one (e.g. tovrani chat qwen3.5:9b --tools) or start ollama\n"


class ChatTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = subprocess.Popen([sys.executable, FAKE, "--port", "0", "--exit-on-stdin-eof"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        cls.url = "http://127.0.0.1:%s" % cls.fake.stdout.readline().strip()

    @classmethod
    def tearDownClass(cls):
        cls.fake.stdin.close()
        cls.fake.wait(10)

    def script(self, replies, default="fine", models=("m",)):
        body = {"models": [{"name": n, "capabilities": ["completion", "tools"]} for n in models], "replies": replies,
                "default_reply": {"events": [{"text": default}]}}
        req = urllib.request.Request(self.url + "/_script", data=json.dumps(body).encode(), method="POST")
        urllib.request.urlopen(req, timeout=10).read()

    def run_chat(self, args, stdin, settings=None, extra_env=None, new_machine=False):
        root = tempfile.mkdtemp(prefix="tovrani-e2e-chat-")
        self.addCleanup(shutil.rmtree, root, True)
        project = os.path.join(root, "project")
        sysdir = os.path.join(root, "sys")
        os.makedirs(project)
        if not new_machine:
            os.makedirs(sysdir)
        if settings is not None:
            with open(os.path.join(sysdir, "tovrani.json"), "w") as f:
                json.dump(settings, f)
        env = dict(os.environ, TOVRANI_DATA_DIR=sysdir, HOME=root, TOVRANI_MODEL_URL=self.url,
                   XDG_CACHE_HOME=os.path.join(root, "cache"))
        env.pop("TOVRANI_MODEL", None)
        env.update(extra_env or {})
        out = subprocess.run([EXE, "chat"] + args, input=stdin, cwd=project, env=env, capture_output=True,
                             text=True, timeout=120)
        return out, project

    def test_one_line_streams_the_answer(self):
        self.script([], default="hello back")
        out, _ = self.run_chat(["m"], "hello\n")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(out.stdout.startswith("tovrani chat — m   (Ctrl-D to quit)\n\n› "), out.stdout)
        self.assertIn("hello back", out.stdout)
        self.assertTrue(out.stdout.endswith("\n"), out.stdout)
        self.assertIn("loading model… ready\n", out.stderr)

    def test_model_from_the_settings_and_blank_lines(self):
        self.script([], default="ok")
        out, _ = self.run_chat(["--tools"], "   \n\nhi\n", settings={"model_name": "m"})
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(out.stdout.startswith("tovrani chat — m · tools   (Ctrl-D to quit)\n\n› › › "), out.stdout)

    def test_first_chat_on_a_new_machine(self):
        # Nothing has made the data folder yet; the chat makes it before its card store opens there.
        self.script([], default="hi")
        out, _ = self.run_chat(["m", "-x"], "hello\n", new_machine=True)  # -x is no word chat uses
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(out.stdout.startswith("tovrani chat — m   (Ctrl-D to quit)\n"), out.stdout)
        self.assertNotIn("unavailable", out.stderr)

    def test_no_model(self):
        self.script([], models=())
        out, _ = self.run_chat([], "hello\n")
        self.assertEqual(out.returncode, 1)
        self.assertEqual(out.stderr, NO_MODEL)
        self.assertEqual(out.stdout, "")

    def test_default_model_from_the_server_or_the_environment(self):
        self.script([], default="ok", models=("first", "second"))
        out, _ = self.run_chat([], "hi\n", extra_env={"TOVRANI_MODEL_URL": self.url + "/"})
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(out.stdout.startswith("tovrani chat — first   (Ctrl-D to quit)\n"), out.stdout)
        out, _ = self.run_chat([], "hi\n", extra_env={"TOVRANI_MODEL": "second"})
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(out.stdout.startswith("tovrani chat — second   (Ctrl-D to quit)\n"), out.stdout)

    def write_turn(self):
        call = {"tool_call": {"name": "file_write", "arguments": {"path": "out.txt", "content": "written"}}}
        self.script([{"events": [call]}, {"events": [{"text": "all done"}]}])

    def test_tools_ask_before_a_write(self):
        self.write_turn()
        out, project = self.run_chat(["m", "--tools"], "write the file\nn\n")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("Allow Write out.txt? [y/N] ", out.stdout)
        self.assertFalse(os.path.exists(os.path.join(project, "out.txt")), out.stdout)
        # The call shows its arguments as key=value, and the refusal as a call that did not run.
        self.assertIn('content="written" path="out.txt"', out.stdout)
        self.assertIn("✗ file_write not run: the user declined it", out.stdout)
        self.assertNotIn("← file_write", out.stdout)

        self.write_turn()
        out, project = self.run_chat(["m", "-t"], "write the file\nyes\n")
        self.assertEqual(out.returncode, 0, out.stderr)
        with open(os.path.join(project, "out.txt")) as f:
            self.assertEqual(f.read(), "written")
        self.assertIn("⚙ file_write", out.stdout)

        self.write_turn()
        out, project = self.run_chat(["m", "--tools"], "write the file\n")  # input ends at the question
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertFalse(os.path.exists(os.path.join(project, "out.txt")))


if __name__ == "__main__":
    unittest.main()

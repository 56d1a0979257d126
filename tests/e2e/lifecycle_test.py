#!/usr/bin/env python3
"""Installing, updating and removing Tovrani as a user does it: `setup` with standard input piped,
`update` on this platform (which has no published build), and `uninstall` in a temporary home
with a copy of the program named "tovrani-check"."""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import web_test
from e2e_support import HeldPort

EXE = None
FAKE_CLIS = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes", "cli"))


def snapshot(root):
    """Every path below root with its size and modification time."""
    out = {}
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(base, name)
            st = os.lstat(p)
            out[os.path.relpath(p, root)] = (st.st_size, st.st_mtime_ns, stat.S_IFMT(st.st_mode))
    return out


class Box:
    """A temporary home with its data directory and a working folder, and the program's copy."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tovrani-e2e-life-")
        self.home = os.path.join(self.root, "home")
        self.data = os.path.join(self.home, ".local", "share", "tovrani")
        self.work = os.path.join(self.root, "project")
        self.bin = os.path.join(self.root, "bin")
        for d in (self.home, self.work, self.bin):
            os.makedirs(d)
        self.exe = os.path.join(self.root, "tovrani-check")
        shutil.copy(EXE, self.exe)
        self.model = HeldPort()  # the model server's address refuses every connection

    def run(self, *args, stdin=b"", env=None):
        e = {k: v for k, v in os.environ.items() if not k.startswith("TOVRANI_")}
        for k in ("CODEX_HOME", "CLAUDE_CONFIG_DIR", "XDG_CONFIG_HOME"):
            e.pop(k, None)
        e.update({"HOME": self.home, "TOVRANI_DATA_DIR": self.data, "PATH": self.bin + ":/usr/bin:/bin",
                  "TOVRANI_ADDR": "127.0.0.1:0", "TOVRANI_NO_ENGINE": "1", "TOVRANI_EMBED_PREPROVISION": "0",
                  "TOVRANI_MODEL_URL": self.model.url})
        e.pop("XDG_DATA_HOME", None)
        e.update(env or {})
        p = subprocess.run([self.exe] + list(args), input=stdin, capture_output=True, env=e, cwd=self.work,
                           timeout=120)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def settings(self):
        with open(os.path.join(self.data, "tovrani.json")) as f:
            return json.load(f)

    def close(self):
        self.model.close()
        shutil.rmtree(self.root, ignore_errors=True)


class SetupTest(unittest.TestCase):
    def setUp(self):
        self.box = Box()

    def tearDown(self):
        self.box.close()

    def test_defaults_at_end_of_input_then_already_done(self):
        rc, out, err = self.box.run("setup")
        self.assertEqual(rc, 0, err)
        for text in ("Tovrani setup\n=============\n", "\n1. Models\n",
                     "  Claude CLI: no   Codex CLI: no   Ollama running: no\n", "\n2. Project directory\n",
                     "  Project directory [%s]: " % self.box.work, "\n3. Network\n",
                     "  Who can reach Tovrani? [localhost/tailscale] (localhost): ", "\nTovrani is set up.\n",
                     "\nRun `tovrani serve` (or `tovrani start`) to use Tovrani now.\n"):
            self.assertIn(text, out)
        code = out.split("  Access code (shown once — save it): ")[1].split("\n")[0]
        self.assertTrue(code)
        s = self.box.settings()
        self.assertGreater(s["setup_completed_at"], 0)
        self.assertEqual(s["project_dir"], self.box.work)
        self.assertEqual(s["network_mode"], "localhost")
        self.assertIn("api_token", s)

        rc, out, err = self.box.run("setup")
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.startswith("This box already has a Tovrani access code, so setup looks done.\n"), out)
        self.assertIn("\n    tovrani setup --force\n", out)
        self.assertNotIn("Tovrani setup", out)

        # Forced again: the server now wants the access code, which the wizard never sends.
        rc, out, err = self.box.run("setup", "--force", stdin=b"\nTailscale\n")
        self.assertEqual(rc, 1)
        self.assertIn("  Could not set project directory: ", out)
        self.assertIn("tovrani: setup: could not finish setup: ", err)

    def test_answers_and_options(self):
        rc, out, err = self.box.run("setup", "--bogus")
        self.assertEqual((rc, out), (1, ""))
        self.assertTrue(err.startswith("tovrani: setup: unknown option --bogus\n\nusage: tovrani setup [--force]\n"), err)
        rc, out, _ = self.box.run("setup", "--force", "--help")
        self.assertEqual((rc, out.splitlines()[0]), (0, "usage: tovrani setup [--force]"))

        # A folder the server refuses falls back to the working folder; "Tailscale" is not "tailscale".
        missing = os.path.join(self.box.root, "no-such-folder")
        rc, out, err = self.box.run("setup", stdin=("%s\nTailscale\n" % missing).encode())
        self.assertEqual(rc, 0, err)
        self.assertIn("  Could not set project directory: ", out)
        self.assertIn(" — using %s instead.\n" % self.box.work, out)
        self.assertEqual(self.box.settings()["project_dir"], self.box.work)
        self.assertEqual(self.box.settings()["network_mode"], "localhost")


class UpdateTest(unittest.TestCase):
    def setUp(self):
        self.box = Box()

    def tearDown(self):
        self.box.close()

    def test_this_platform_has_no_published_build(self):
        rc, out, err = self.box.run("update", "foo")
        self.assertEqual((rc, err), (2, 'tovrani update: unknown flag "foo"\n'))
        rc, _, _ = self.box.run("update", "help")
        self.assertEqual(rc, 2)
        rc, out, _ = self.box.run("update", "--json", "--help")
        self.assertEqual(rc, 0)
        self.assertEqual(len(out.splitlines()), 4)
        _, version, _ = self.box.run("version")
        current = version.split()[1]

        rc, out, err = self.box.run("update", "--check", "--json")
        self.assertEqual(rc, 1)
        status = json.loads(out)
        self.assertEqual(status["error"], "no published build for linux/amd64")
        self.assertEqual(status["latest"], status["current"])
        self.assertEqual(status["current"], current)

        rc, out, err = self.box.run("update", "--json")
        self.assertEqual(rc, 1)
        self.assertEqual(out, '{"asset":"tovrani-windows-x64.exe","current":"%s",'
                              '"error":"no published build for linux/amd64","ok":false}\n' % current)
        self.assertEqual(err, "")
        rc, out, err = self.box.run("version", "--json")
        self.assertEqual(json.loads(out)["release_key"], {"present": False})

    def test_version_route_of_serve(self):
        serve = web_test.Serve({"TOVRANI_NO_ENGINE": "1"})
        try:
            serve.wait_ready()
            status, _, body = serve.request("GET", "/api/version")
            self.assertEqual(status, 200)
            self.assertEqual(json.loads(body)["error"], "no published build for linux/amd64")
        finally:
            serve.stop()


class UninstallTest(unittest.TestCase):
    def setUp(self):
        self.box = Box()
        os.makedirs(os.path.join(self.box.data, "runtimes", "llama"))
        with open(os.path.join(self.box.data, "tovrani.json"), "w") as f:
            json.dump({"api_token": "code-e2e"}, f)
        with open(os.path.join(self.box.data, "runtimes", "llama", "server"), "w") as f:
            f.write("x" * 2048)
        # The fake Claude Code of the CLI tests, whose `mcp remove` succeeds.
        self.cli_log = os.path.join(self.box.root, "cli.log")
        scenario = os.path.join(self.box.root, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"mcp": {"remove": {"exit": 0, "stdout": "Removed\n"}}}, f)
        # The system-wide install folders the uninstaller searches are scratch folders here.
        self.cli_env = {"PATH": FAKE_CLIS + ":" + self.box.bin + ":/usr/bin:/bin", "FAKE_CLI_LOG": self.cli_log,
                        "FAKE_CLI_SCRIPT": scenario,
                        "TOVRANI_UNINSTALL_SYSTEM_DIRS": ":".join(os.path.join(self.box.root, d)
                                                                  for d in ("usr-local-bin", "opt-tovrani"))}

    def cli_calls(self):
        if not os.path.exists(self.cli_log):
            return []
        with open(self.cli_log) as f:
            return [json.loads(line)["argv"] for line in f if line.strip()]

    def tearDown(self):
        self.box.close()

    def assert_plan_inside_scratch(self):
        """Every path a dry run finds lies in this test's folders; otherwise nothing is removed."""
        rc, out, err = self.box.run("uninstall", "--json", "--keep-access-code", env=self.cli_env)
        self.assertEqual(rc, 0, err)
        plan = json.loads(out)
        self.assertTrue(plan["dry_run"])
        found = (plan.get("data_dirs") or []) + ([plan["binary"]] if plan.get("binary") else []) + \
            (plan.get("source_builds") or [])
        root = os.path.realpath(self.box.root) + os.sep
        outside = [p for p in found if not os.path.realpath(p).startswith(root)]
        if outside:
            self.fail("the uninstaller would remove paths outside the test's folders; nothing removed: %s" % outside)

    def test_dry_run_then_removal(self):
        # Settings of an older schema: a dry run leaves them as they are.
        with open(os.path.join(self.box.data, "tovrani.json"), "rb") as f:
            settings = f.read()
        before = snapshot(self.box.root)
        rc, out, err = self.box.run("uninstall", "--keep-access-code", env=self.cli_env)
        self.assertEqual(rc, 0, err)
        self.assertIn("Tovrani uninstall — dry run (nothing will change)", out)
        self.assertIn("  data dir   %s  (" % self.box.data, out)
        self.assertIn("  dev build  %s  (NOT removed: inside a source tree)" % self.box.exe, out)
        self.assertIn("\nDry run complete. Re-run with --yes to apply.\n", out)
        self.assertIn("\n" + "─" * 69 + "\n", out)
        self.assertEqual(snapshot(self.box.root), before)
        with open(os.path.join(self.box.data, "tovrani.json"), "rb") as f:
            self.assertEqual(f.read(), settings)
        self.assertEqual(self.cli_calls(), [])

        self.assert_plan_inside_scratch()
        rc, out, err = self.box.run("uninstall", "--yes", "--json", "--keep-runtimes", "--keep-access-code",
                                    env=self.cli_env)
        self.assertEqual(rc, 0, err)
        report = json.loads(out)
        self.assertEqual(report["mcp_removed"], ["claude"])
        self.assertIn(["mcp", "remove", "tovrani-engine"], self.cli_calls())
        self.assertFalse(report["dry_run"])
        self.assertEqual(report["removed"], [self.box.data])
        self.assertEqual(report["kept"], [self.box.data + ".runtimes-kept"])
        self.assertNotIn("residue", report)
        self.assertEqual(report["source_builds"], [self.box.exe])
        self.assertFalse(os.path.exists(self.box.data))
        self.assertTrue(os.path.isfile(os.path.join(self.box.data + ".runtimes-kept", "llama", "server")))
        saved = os.path.join(self.box.home, "tovrani-access-code.txt")
        self.assertEqual(report["access_code_saved_to"], saved)
        self.assertEqual(stat.S_IMODE(os.stat(saved).st_mode), 0o600)
        with open(saved) as f:
            self.assertEqual(f.read(), "code-e2e\n")
        self.assertTrue(os.path.exists(self.box.exe))

    def test_guards(self):
        rc, out, err = self.box.run("uninstall", "--yes", env={"TOVRANI_DATA_DIR": self.box.home})
        self.assertEqual(rc, 1)
        self.assertIn('uninstall: refusing to remove "%s"\n' % self.box.home, err)
        self.assertTrue(os.path.isdir(self.box.data))

        notes = os.path.join(self.box.root, "docs", "notes")
        os.makedirs(notes)
        with open(os.path.join(notes, "keep.txt"), "w") as f:
            f.write("mine")
        rc, out, err = self.box.run("uninstall", "--yes", env={"TOVRANI_DATA_DIR": notes})
        self.assertEqual(rc, 1)
        self.assertIn('uninstall: refusing to remove "%s": it does not look like a Tovrani data directory\n' % notes,
                      err)
        with open(os.path.join(notes, "keep.txt")) as f:
            self.assertEqual(f.read(), "mine")

        rc, out, err = self.box.run("uninstall", "--bogus")
        self.assertEqual((rc, out), (1, ""))
        self.assertTrue(err.startswith("tovrani: unknown flag --bogus\n\nusage: tovrani uninstall [flags]\n"), err)


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    web_test.EXE = EXE
    unittest.main()

#!/usr/bin/env python3
"""Runs `tovrani serve` without its engine (or with the recording fake engine) and drives the
project folder over HTTP: saving a folder, re-rooting the engine's tools, the background re-index
with its queue, and the freshness loop, reading the log lines from brain.db."""
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import time
import unittest

import web_test

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fakes"))
from fake_engine import FakeEngine  # noqa: E402

CODE = "zelvo_" + "cd" * 24
NOT_RUNNING = "the engine is not running — its tools use the new project directory as soon as it starts"


class Instance:
    """One serve process with an access code, its launch folder empty and its own."""

    def __init__(self, env=None):
        self.tmp = tempfile.mkdtemp(prefix="tovrani-e2e-project-")
        self.launch = self.folder("launch", files=0)
        extra = {"TOVRANI_NO_ENGINE": "1", "TOVRANI_LAUNCH_CWD": self.launch}
        extra.update(env or {})
        # The test polls the project route while a pass runs, which on a loaded machine takes
        # long enough to meet the general limit of 60 requests a minute: its own limit is higher.
        self.serve = web_test.Serve(extra, settings={"api_token": CODE, "setup_completed_at": 1,
                                                     "rate_limit_general_per_min": 6000})
        self.serve.wait_ready()

    def folder(self, name, files=1):
        path = os.path.join(self.tmp, name)
        os.makedirs(path, exist_ok=True)
        for i in range(files):
            with open(os.path.join(path, "m%d.py" % i), "w") as f:
                f.write("def f%d():\n    return %d\n" % (i, i))
        return path

    def req(self, method, body=None):
        data = None if body is None else json.dumps(body).encode()
        headers = {"Authorization": "Bearer " + CODE}
        if data is not None:
            headers["Content-Type"] = "application/json"
        status, _, reply = self.serve.request(method, "/api/project", body=data, headers=headers)
        return status, reply

    def post(self, path):
        status, reply = self.req("POST", {"path": path})
        return status, json.loads(reply) if status == 200 else reply.decode()

    def get(self):
        status, reply = self.req("GET")
        assert status == 200, reply
        return json.loads(reply)

    def idle(self, limit=30):
        end = time.time() + limit
        while time.time() < end:
            got = self.get()
            if not got["indexing"] and got["last_index"] is not None:
                return got
            time.sleep(0.05)
        raise AssertionError("the re-index never ended")

    def logs(self):
        try:
            db = sqlite3.connect(os.path.join(self.serve.dir, "brain.db"))
            try:
                rows = db.execute("SELECT level, message FROM brain_log WHERE source = 'project' ORDER BY id").fetchall()
            finally:
                db.close()
        except sqlite3.Error:
            return []
        return ["%s %s" % r for r in rows]

    def wait_log(self, line, limit=30):
        end = time.time() + limit
        while time.time() < end:
            if line in self.logs():
                return
            time.sleep(0.05)
        raise AssertionError("never logged: %r in %r" % (line, self.logs()))

    def stop(self):
        self.serve.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)


class ProjectTest(unittest.TestCase):
    def test_a_folder_is_saved_indexed_and_refused_paths_say_why(self):
        inst = Instance()
        try:
            proj = inst.folder("proj")
            status, body = inst.post(proj)
            self.assertEqual(status, 200, body)
            self.assertEqual((body["ok"], body["project_dir"], body["indexing"], body["tools"]),
                             (True, proj, True, NOT_RUNNING))
            with open(os.path.join(inst.serve.dir, "tovrani.json")) as f:
                self.assertEqual(json.load(f)["project_dir"], proj)
            got = inst.idle(10)
            self.assertEqual((got["project_dir"], got["source"], got["exists"]), (proj, "config", True))
            self.assertTrue(got["last_index"]["ok"], got)
            self.assertEqual(got["lumaweb"]["index_status"], "ready")
            inst.wait_log("info LumaWeb index ready for " + proj)

            file = os.path.join(proj, "m0.py")
            self.assertEqual(inst.post(file), (400, file + " is not a directory\n"))
            self.assertEqual(inst.post(proj + "/missing")[0], 404)
            self.assertEqual(inst.post("  "), (400, "path is required\n"))
            self.assertEqual(inst.req("POST", [1])[0], 400)
            self.assertEqual(inst.req("DELETE")[0], 405)

            home = inst.serve.dir  # serve's HOME
            os.makedirs(os.path.join(home, "work"))
            self.assertEqual(inst.post("~")[1]["project_dir"], home)
            self.assertEqual(inst.post("~/work")[1]["project_dir"], os.path.join(home, "work"))
            # Without the access code the route is closed.
            self.assertEqual(inst.serve.request("GET", "/api/project")[0], 401)
        finally:
            inst.stop()

    def test_the_engine_is_re_rooted_with_the_access_code(self):
        eng = FakeEngine()
        eng.answers["reroot"] = {"status": 200, "body": {"ok": True, "services_respawned": ["mcp-x", 7]}}
        inst = Instance({"TOVRANI_ENGINE_ADDR": "127.0.0.1:%d" % eng.port})
        try:
            proj = inst.folder("proj")
            status, body = inst.post(proj)
            self.assertEqual(status, 200, body)
            self.assertTrue(body["rerooted"])
            self.assertTrue(body["tools"].endswith("; restarted in the new directory: mcp-x"), body["tools"])
            self.assertEqual(body["reroot"]["services_respawned"], ["mcp-x", 7])
            seen = eng.recorded("/api/project/root")
            self.assertEqual(len(seen), 1)
            self.assertEqual(seen[0]["headers"].get("Authorization"), "Bearer " + CODE)
            self.assertEqual(seen[0]["body"], {"path": proj})
            inst.wait_log("info live re-root complete — " + body["tools"])

            # A refusal of the engine becomes the tools text; the folder is saved all the same.
            eng.answers["reroot"] = {"status": 400, "body": "  no such root  ", "raw": True}
            other = inst.folder("other")
            status, body = inst.post(other)
            self.assertEqual((status, body["tools"], body["project_dir"]), (200, "no such root", other))
            self.assertNotIn("rerooted", body)
        finally:
            inst.stop()
            eng.close()

    def test_folders_chosen_during_a_pass_leave_one_more_pass_for_the_newest(self):
        # The code graph's root is pinned to a large folder, so choosing other folders does not
        # move the running pass away (which would end it at once): B and C both arrive while it runs.
        tmp = tempfile.mkdtemp(prefix="tovrani-e2e-big-")
        self.addCleanup(shutil.rmtree, tmp, True)
        for i in range(8000):
            with open(os.path.join(tmp, "m%d.py" % i), "w") as f:
                f.write("def f%d():\n    return %d\n" % (i, i))
        inst = Instance({"TOVRANI_ZEZ_IZI_ROOT": tmp})
        try:
            a, b, c = inst.folder("a"), inst.folder("b"), inst.folder("c")
            for path in (a, b, c):
                self.assertEqual(inst.post(path)[0], 200)
            got = inst.idle()
            self.assertEqual(got["last_index"]["root"], c)
            inst.wait_log("info LumaWeb index ready for " + c)
            passes = [line for line in inst.logs() if line.startswith("info LumaWeb")]
            self.assertEqual(passes, ["info LumaWeb indexing " + a,
                                      "info LumaWeb pass for %s superseded — re-indexing %s" % (a, c),
                                      "info LumaWeb indexing " + c,
                                      "info LumaWeb index ready for " + c])
        finally:
            inst.stop()

    def test_the_freshness_loop_logs_a_change_once(self):
        inst = Instance({"TOVRANI_LW_REINDEX_SECONDS": "1"})
        try:
            proj = inst.folder("proj")
            self.assertEqual(inst.post(proj)[0], 200)
            inst.idle()
            inst.wait_log("info LumaWeb index ready for " + proj)
            time.sleep(1.5)  # a tick that finds the tree unchanged logs nothing
            self.assertEqual([l for l in inst.logs() if "freshness" in l], [])
            with open(os.path.join(proj, "m0.py"), "a") as f:
                f.write("def g():\n    return f0()\n")
            line = "info LumaWeb freshness: re-indexed (changed=1 deleted=0)"
            inst.wait_log(line, 15)
            time.sleep(2.5)  # later ticks find nothing new
            self.assertEqual([l for l in inst.logs() if "freshness" in l], [line])
        finally:
            inst.stop()

    def test_a_zero_period_switches_the_loop_off(self):
        inst = Instance({"TOVRANI_LW_REINDEX_SECONDS": "0"})
        try:
            inst.wait_log("info LumaWeb freshness loop disabled (TOVRANI_LW_REINDEX_SECONDS<=0)", 10)
            self.assertEqual(len(inst.logs()), 1)
        finally:
            inst.stop()


if __name__ == "__main__":
    web_test.EXE = sys.argv.pop(1)
    unittest.main(verbosity=2)

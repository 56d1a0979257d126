#!/usr/bin/env python3
"""End-to-end tests of the code graph: `tovrani lw` on small fixtures (no model server: the
model URL points at a closed port), and `serve` making sure an embedding model exists on the
fake model server, or leaving it alone when the settings say "off"."""
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

EXE = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tovrani"
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import wait_for  # noqa: E402
HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "..", "fakes", "fake_model_server.py")
CLOSED = "http://127.0.0.1:9"

USAGE = (
    "tovrani lumaweb — standalone code-graph engine (SQLite+FTS5)\n\n"
    "  index    [--root DIR] [--confirm]     build/refresh the graph at .lumaweb/lumaweb.db\n"
    "                                        (--confirm: index a home/huge root deliberately)\n"
    "  status   [--root DIR]                 index stats\n"
    "  search   \"query\" [--kind K]           bm25 symbol search\n"
    "  context  \"task\"  [--budget N]         token-budgeted hybrid code context (bm25 + vectors)\n"
    "  node|callers|callees|impact \"symbol\"  graph queries\n"
    "  ensure-embedder                       provision the small CPU-fast embedder (zero setup)\n"
    "\nRoot defaults to the current directory; TOVRANI_MODEL_URL overrides the Ollama URL.\n"
)


class LwTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tovrani-lw-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.home = os.path.join(self.dir, "home")
        self.root = os.path.join(self.dir, "proj")
        os.makedirs(self.home)
        os.makedirs(self.root)
        self.write("a.py", "class A:\n    def m(self):\n        helper()\n\ndef helper():\n    pass\n")
        self.write("b.go", "func (s *Srv) Run() { Start() }\nfunc Start() {}\n")

    def write(self, rel, text):
        with open(os.path.join(self.root, rel), "w") as f:
            f.write(text)

    def lw(self, *args, word="lw", model_url=CLOSED):
        env = {k: v for k, v in os.environ.items() if not k.startswith("TOVRANI_")}
        env.update(HOME=self.home, TOVRANI_MODEL_URL=model_url, TOVRANI_DATA_DIR=os.path.join(self.dir, "data"),
                   TOVRANI_EMBED_PREPROVISION="0")
        r = subprocess.run([EXE, word] + list(args), cwd=self.root, env=env, capture_output=True, text=True,
                           timeout=120)
        out = json.loads(r.stdout) if r.stdout.startswith("{") else r.stdout
        return r.returncode, out, r.stderr

    def nodes(self):
        db = sqlite3.connect(os.path.join(self.root, ".lumaweb", "lumaweb.db"))
        try:
            return [r[0] for r in db.execute(
                "SELECT id || '|' || kind || '|' || qualified_name FROM nodes ORDER BY file_path, start_line")]
        finally:
            db.close()

    def test_two_file_fixture(self):
        code, r, _ = self.lw("index")
        self.assertEqual(code, 0, r)
        self.assertEqual((r["changed_files"], r["symbols"], r["call_edges"], r["store"]), (2, 5, 2, "sqlite+fts5"))
        self.assertTrue(r["vector_warm"].startswith("not_needed"), r)
        self.assertEqual(self.nodes(), ["a.py:1:A|class|A", "a.py:2:m|method|A.m", "a.py:5:helper|function|helper",
                                        "b.go:1:Run|method|Srv.Run", "b.go:2:Start|function|Start"])
        code, r, _ = self.lw("index", word="lumaweb")
        self.assertEqual((code, r["unchanged"], r["scan"]), (0, True, "stat"))
        os.utime(os.path.join(self.root, "a.py"), (1000000000, 1000000000))
        code, r, _ = self.lw("index")
        self.assertEqual((code, r["unchanged"], r["scan"]), (0, True, "hash"))
        code, r, _ = self.lw("callers", "helper")
        self.assertEqual((code, r["callers"]), (0, [{"name": "m", "file": "a.py", "line": 2}]))
        code, r, _ = self.lw("impact", "helper")
        self.assertEqual((code, r["levels"]), (0, [{"level": 1, "symbols": ["m"]}]))
        code, r, _ = self.lw("search", "--kind", "function", "helper")
        self.assertEqual((code, r["count"], r["results"][0]["file"]), (0, 1, "a.py"))
        code, r, _ = self.lw("node", "nothing_here")
        self.assertEqual((code, r), (1, {"ok": False, "error": "symbol not found: nothing_here"}))

    def test_index_with_a_slow_embedder_answers_when_the_pass_ends(self):
        script = os.path.join(self.dir, "script.json")
        with open(script, "w") as f:
            json.dump({"models": [{"name": "all-minilm"}], "embed": {"delay_ms": 30000}}, f)
        fake = subprocess.Popen([sys.executable, FAKE, "--port", "0", "--script", script, "--exit-on-stdin-eof"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            url = "http://127.0.0.1:%s" % fake.stdout.readline().strip()
            # Five symbols at 30 s a vector: a run that waited for the vectors would outlast its limit.
            code, r, err = self.lw("index", model_url=url)
            self.assertEqual(code, 0, err)
            self.assertEqual((r["symbols"], r["vector_warm"]), (5, "started"), r)
        finally:
            fake.stdin.close()
            fake.wait(60)
            fake.stdout.close()

    def test_usage_refusal_and_mended_cases(self):
        for args in ([], ["help"]):
            code, out, err = self.lw(*args)
            self.assertEqual((code, out, err), (2, "", USAGE))
        code, r, _ = self.lw("index", "--root", self.home)
        self.assertEqual(code, 1)
        self.assertEqual(r, {"error": "refusing to index " + self.home + " without confirm:true — it looks like a "
                             "whole home directory or filesystem root. Set the project directory to the actual "
                             "project (Tovrani settings or POST /api/project), or pass confirm:true to index it all "
                             "deliberately."})
        code, r, _ = self.lw("index", "--root", self.home, "--confirm")
        self.assertEqual(code, 0, r)

        self.write("J.java", "class J {\n  void f(int a) {\n    if (a > 0) {\n    }\n  }\n}\nrecord Point(int x) {}\n")
        outside = os.path.join(self.dir, "outside.py")
        with open(outside, "w") as f:
            f.write("def leaked():\n    pass\n")
        os.symlink(outside, os.path.join(self.root, "link.py"))
        code, r, _ = self.lw("index")
        self.assertEqual(code, 0, r)
        names = [n.split("|")[0] for n in self.nodes()]
        self.assertIn("J.java:7:Point", names)
        self.assertFalse(any(n.startswith("link.py") for n in names), names)

    def dump(self, root):
        """What a pass stores, in a fixed order: hashes, every written node column, the edge set
        (namesakes go in table order, which a re-pass changes) and the inventory."""
        db = sqlite3.connect(os.path.join(root, ".lumaweb", "lumaweb.db"))
        try:
            q = lambda sql: [tuple(r) for r in db.execute(sql)]
            return {
                "files": q("SELECT path, content_hash, language, size FROM files ORDER BY path"),
                "nodes": q("SELECT id, kind, name, qualified_name, file_path, language, start_line, end_line, "
                           "signature FROM nodes ORDER BY id"),
                "edges": q("SELECT source, target, kind FROM edges ORDER BY source, target"),
                "entries": q("SELECT path, parent_path, name, suffix, language, size, is_indexed_code, eligibility, "
                             "skip_reason FROM project_entries ORDER BY path"),
            }
        finally:
            db.close()

    def test_a_re_pass_of_the_command_stores_what_a_fresh_index_does(self):
        # Enough files for many windows of the pass's workers, calls across files and folders.
        count = 900
        for i in range(count):
            os.makedirs(os.path.join(self.root, "d%d" % (i // 100)), exist_ok=True)
            self.write("d%d/f%03d.py" % (i // 100, i),
                       "def fn_%d():\n    fn_%d()\n    fn_%d(1)\n" % (i, (i + 1) % count, (i * 7) % count))
        code, r, _ = self.lw("index")
        self.assertEqual((code, r["changed_files"]), (0, count + 2), r)
        # One edit, one touch, one removal and a new file whose name unchanged files call.
        with open(os.path.join(self.root, "d3", "f350.py"), "a") as f:
            f.write("    fn_1()\n")
        os.utime(os.path.join(self.root, "d4", "f410.py"), (1000000000, 1000000000))
        os.remove(os.path.join(self.root, "d5", "f520.py"))
        self.write("d5/f520_new.py", "def fn_520():\n    fn_2()\n")
        code, r, _ = self.lw("index")
        self.assertEqual((code, r["changed_files"], r["deleted_files"]), (0, 2, 1), r)

        fresh = os.path.join(self.dir, "fresh")
        shutil.copytree(self.root, fresh, ignore=shutil.ignore_patterns(".lumaweb"))
        code, r, _ = self.lw("index", "--root", fresh)
        self.assertEqual(code, 0, r)
        got, want = self.dump(self.root), self.dump(fresh)
        self.assertGreater(len(want["edges"]), 2 * count - 10)
        for table in want:
            self.assertEqual(got[table], want[table], table)

    def test_a_tree_past_25000_entries_is_sharded(self):
        for folder in ("a", "b"):
            os.makedirs(os.path.join(self.root, folder))
            for i in range(12600):
                open(os.path.join(self.root, folder, "e%05d.txt" % i), "w").close()
        self.write("a/x.py", "def foo():\n    return 1\n")
        code, r, _ = self.lw("index", "--confirm")
        self.assertEqual(code, 0, r)
        self.assertEqual((r["sharded"], r["shards"], r["store"]), (True, 3, "sqlite+fts5 (sharded)"))
        lumaweb = os.path.join(self.root, ".lumaweb")
        self.assertFalse(os.path.exists(os.path.join(lumaweb, "lumaweb.db")))

        def shards():
            db = sqlite3.connect(os.path.join(lumaweb, "atlas.db"))
            try:
                return [tuple(r) for r in db.execute("SELECT rel, slug FROM shards ORDER BY rel")]
            finally:
                db.close()
        rows = shards()
        self.assertEqual([rel for rel, _ in rows], [".", "a", "b"])
        code, r, _ = self.lw("search", "foo")
        self.assertEqual((code, r["count"], r["results"][0]["file"]), (0, 1, "a/x.py"), r)
        code, r, _ = self.lw("status")
        self.assertEqual((code, r["sharded"], r["shards"], r["files"]), (0, True, 3, 25203), r)
        self.assertEqual(r["tiering"], {"tier_size": 5, "rounds": 3, "found_score": 0.55})

        shutil.rmtree(os.path.join(self.root, "b"))
        code, r, _ = self.lw("index", "--confirm")
        self.assertEqual((code, r["shards"]), (0, 2), r)
        self.assertEqual([rel for rel, _ in shards()], [".", "a"])
        self.assertFalse(os.path.exists(os.path.join(lumaweb, "shards", dict(rows)["b"])))


class ServeWarmUpTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tovrani-lw-serve-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.fake = subprocess.Popen([sys.executable, FAKE, "--port", "0", "--exit-on-stdin-eof"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.url = "http://127.0.0.1:%s" % self.fake.stdout.readline().strip()
        self.addCleanup(self.close_fake)

    def close_fake(self):
        self.fake.stdin.close()
        self.fake.wait(10)

    def requests(self, path):
        reqs = json.loads(urllib.request.urlopen(self.url + "/_requests", timeout=10).read())
        return [r for r in reqs if r["path"] == path]

    def serve(self, settings):
        data = os.path.join(self.dir, "data")
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "tovrani.json"), "w") as f:
            json.dump(settings, f)
        env = {k: v for k, v in os.environ.items() if not k.startswith("TOVRANI_")}
        env.update(HOME=self.dir, TOVRANI_DATA_DIR=data, TOVRANI_PORT="0", TOVRANI_MODEL_URL=self.url,
                   TOVRANI_EMBED_PREPROVISION="0", XDG_CONFIG_HOME=os.path.join(self.dir, "config"))
        p = subprocess.Popen([EXE, "serve"], cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        return p

    def stop(self, p):
        p.send_signal(signal.SIGINT)
        p.wait(60)

    def test_serve_pulls_all_minilm_once(self):
        p = self.serve({})
        self.assertTrue(wait_for(lambda: self.requests("/api/pull"), 60), "no pull")
        # The engine's own look for an embedder comes after the warm-up was started.
        self.assertTrue(wait_for(lambda: len(self.requests("/api/tags")) >= 3, 60))
        self.stop(p)
        pulls = self.requests("/api/pull")
        self.assertEqual([r["json"] for r in pulls], [{"name": "all-minilm"}])

    def test_serve_leaves_the_model_server_alone_when_off(self):
        p = self.serve({"lumaweb_embed_auto": "off"})
        self.assertTrue(wait_for(lambda: len(self.requests("/api/tags")) >= 2, 60))
        self.stop(p)
        self.assertEqual(self.requests("/api/pull"), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/env python3
"""Runs `tovrani skill` with temporary HOME, data and temporary folders, against real folders,
zips made here and a bare git repository reached through file://."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

EXE = None


class SkillCommand(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tovrani-e2e-skill-")
        self.tmp = os.path.join(self.dir, "tmp")
        self.data = os.path.join(self.dir, "data")
        os.makedirs(self.tmp)
        self.env = dict(os.environ, HOME=os.path.join(self.dir, "home"), TOVRANI_DATA_DIR=self.data,
                        TMPDIR=self.tmp, GIT_CONFIG_NOSYSTEM="1")
        self.env.pop("TOVRANI_SKILL_IMPORT_ROOTS", None)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def put(self, rel, text):
        path = os.path.join(self.dir, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def run_skill(self, *args, cwd=None):
        p = subprocess.run([EXE, "skill", *args], env=self.env, cwd=cwd or self.dir, capture_output=True,
                           text=True, timeout=120)
        return p.returncode, p.stdout, p.stderr

    def test_usage_and_usage_errors(self):
        rc, out, _ = self.run_skill()
        self.assertEqual(rc, 0)
        lines = out.splitlines()
        self.assertEqual(len(lines), 6)
        self.assertEqual(lines[0], "tovrani skill <list|add> ...")
        for i in (1, 2, 4, 5):
            self.assertNotEqual(lines[i][46], " ", lines[i])
            self.assertEqual(lines[i][45], " ", lines[i])
        rc, _, err = self.run_skill("add")
        self.assertEqual((rc, err), (2, "usage: tovrani skill add <folder|file.zip|git-url|owner/repo> [--replace]\n"))
        rc, _, err = self.run_skill("remove", "x")
        self.assertEqual((rc, err), (2, "unknown skill command: remove x\n"))

    def test_add_folder_twice_replace_and_list(self):
        self.put("src/alpha/SKILL.md", "---\nname: alpha\ndescription: First skill\n---\n")
        self.put("src/beta/SKILL.md", "# Beta\n")
        self.put("src/beta/extra.txt", "x")
        src = os.path.join(self.dir, "src")
        rc, out, _ = self.run_skill("add", src)
        self.assertEqual(rc, 0)
        skills = os.path.join(self.data, "skills")
        self.assertEqual(out, "installed  %-28s 1 file(s) → %s\ninstalled  %-28s 2 file(s) → %s\n" % (
            "alpha", os.path.join(skills, "alpha", "SKILL.md"), "beta", os.path.join(skills, "beta", "SKILL.md")))
        rc, out, _ = self.run_skill("add", src)
        self.assertEqual(rc, 1)
        self.assertEqual(out.count("skipped    "), 2)
        self.assertIn("a skill with this name already exists — import again with replace to overwrite it", out)
        rc, out, _ = self.run_skill("install", "--replace", src)
        self.assertEqual(rc, 0)
        self.assertEqual(out.count("installed  "), 2)

        self.put("project/.tovrani/skills/local.md", "# Project only\n")
        rc, out, _ = self.run_skill("list", cwd=os.path.join(self.dir, "project"))
        self.assertEqual(rc, 0)
        self.assertEqual(out.splitlines()[0], "%-32s %-12s %s" % ("local", "project", "Project only"))
        self.assertIn("%-32s %-12s %s" % ("alpha", "global", "First skill"), out)

    def test_empty_catalogue(self):
        rc, out, _ = self.run_skill("list")
        self.assertEqual((rc, out), (0, "no skills found. Global folder: %s\n" % os.path.join(self.data, "skills")))

    def test_hostile_zip_leaves_nothing(self):
        z = os.path.join(self.dir, "bad.zip")
        with zipfile.ZipFile(z, "w") as f:
            f.writestr("ok/SKILL.md", "# ok")
            f.writestr("../escape.txt", "x")
        rc, _, err = self.run_skill("add", z)
        self.assertEqual(rc, 1)
        self.assertEqual(err, 'import failed: zip entry "../escape.txt" escapes the archive — refused\n')
        self.assertEqual(os.listdir(self.tmp), [])
        self.assertFalse(os.path.exists(os.path.join(self.dir, "escape.txt")))
        self.assertEqual(os.listdir(os.path.join(self.data, "skills")), [])

    def test_zip_of_too_many_entries_is_refused(self):
        z = os.path.join(self.dir, "many.zip")
        with zipfile.ZipFile(z, "w") as f:
            f.writestr("many/SKILL.md", "# many")
            for i in range(10000):
                f.writestr("many/e%05d" % i, "")
        rc, _, err = self.run_skill("add", z)
        self.assertEqual((rc, err), (1, "import failed: zip has more than 10000 entries — refused\n"))
        self.assertEqual(os.listdir(self.tmp), [])
        self.assertEqual(os.listdir(os.path.join(self.data, "skills")), [])

    def test_git_offline_and_dash_source(self):
        work = os.path.join(self.dir, "work")
        self.put("work/tools/gitskill/SKILL.md", "# From git\n")
        git = lambda *a: subprocess.run(["git", *a], check=True, capture_output=True, env=self.env)
        git("init", "-q", work)
        git("-C", work, "add", ".")
        git("-C", work, "-c", "user.email=t@t", "-c", "user.name=t", "commit", "-qm", "skills")
        bare = os.path.join(self.dir, "repo.git")
        git("clone", "-q", "--bare", work, bare)
        rc, out, err = self.run_skill("add", "file://" + bare)
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.startswith("installed  gitskill "), out)
        self.assertEqual(os.listdir(self.tmp), [])

        # A source that looks like an option of git (and ends in .git, so it would be cloned) is
        # refused before git runs.
        marker = os.path.join(self.dir, "ran")
        rc, _, err = self.run_skill("add", "--upload-pack=touch %s #.git" % marker)
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith('import failed: refusing source "--upload-pack=touch '), err)
        self.assertFalse(os.path.exists(marker))


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main(verbosity=2)

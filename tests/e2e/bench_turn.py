#!/usr/bin/env python3
"""Benchmarks of a chat turn's cost over the model's own (run by hand, not by ctest), each
figure printed beside its floor, taken in the same run:
  python3 tests/e2e/bench_turn.py build/tovrani [--quick] [--turns] [--stream] [--memory] [--long]
  (--quick: 100/300 turns for RSS; --turns: the turn figures alone; --stream: the streaming figures alone; --memory: the RSS
  figures alone; --long: RSS also after twice the turns)
1. turn overhead: POST /api/chat to chat.done on /events for a one-piece answer, against the
   same answer asked of the fake model server directly; at 0 and 10,000 prior messages, with
   the engine's CPU per turn (the 10,000 seeded messages are first folded into the session's
   summary by the turns that need it, timed apart: a long session in use has its summary);
2. RSS of the engine after 100 and after 1,000 turns (--quick: 300);
3. the watchdog of a supervised child: its RSS;
4. added latency per streamed piece: pieces stamped by the fake when they leave, read on the
   engine's /events and through `serve`'s proxy, against the same pieces read from the fake
   directly; the first piece of the answer separately;
5. `tovrani version` and `help` against `git --version`.
The machine's load average is printed first: these are wall-clock figures."""
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from engine_test import EXE, Engine, Fake, MODEL, wait_for  # noqa: E402
from e2e_support import listening_port  # noqa: E402
from gateway_streams_test import SSE  # noqa: E402


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * p / 100))]


def show(name, xs, floor=None, unit="ms"):
    line = "%-44s p50 %7.2f %s  p99 %7.2f %s" % (name, pct(xs, 50), unit, pct(xs, 99), unit)
    if floor is not None:
        line += "   (floor p50 %.2f, p99 %.2f; added p50 %.2f, p99 %.2f)" % (
            pct(floor, 50), pct(floor, 99), pct(xs, 50) - pct(floor, 50), pct(xs, 99) - pct(floor, 99))
    print(line, flush=True)


def script(fake, events):
    fake.post("/_script", {"models": [{"name": MODEL, "capabilities": ["completion"]}],
                           "default_reply": {"events": events}})


def direct_chat(fake, n=40):
    """The floor: a one-piece answer asked of the fake directly, streamed to its end."""
    body = json.dumps({"model": MODEL, "stream": True,
                       "messages": [{"role": "user", "content": "hello"}]}).encode()
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        req = urllib.request.Request(fake.url + "/api/chat", data=body, method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            for line in r:
                if json.loads(line).get("done"):
                    break
        times.append((time.perf_counter() - t0) * 1000)
    return times


def cpu_ms(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000.0 / os.sysconf("SC_CLK_TCK")


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024.0
    return 0.0


class Turns:
    """Turns on one engine, each timed from POST /api/chat to its chat.done on /events."""

    def __init__(self, e):
        self.e = e
        self.sse = SSE(e.url, "/events?topic=chat.done")
        self.done = {}
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            while True:
                ev = self.sse.next()
                with self.cv:
                    self.done[(ev.get("data") or {}).get("chat_id")] = time.perf_counter()
                    self.cv.notify_all()
        except Exception:
            pass

    def one(self, sid):
        t0 = time.perf_counter()
        st, r = self.e.json("POST", "/api/chat", {"message": "hello", "session_id": sid})
        if st != 200:
            raise RuntimeError("chat refused: %s %r" % (st, r))
        with self.cv:
            if not self.cv.wait_for(lambda: r["chat_id"] in self.done, 60):
                raise RuntimeError("no chat.done for " + r["chat_id"])
            return (self.done.pop(r["chat_id"]) - t0) * 1000


def seed(data, sid, n):
    """n prior messages in session sid, written as another process would."""
    db = sqlite3.connect(os.path.join(data, "sessions.db"), timeout=30)
    now = time.time()
    with db:
        db.execute("INSERT OR IGNORE INTO sessions (id, title, started_at, last_active_at, model_ref, "
                   "message_count) VALUES (?, 'seeded', ?, ?, '', ?)", (sid, now, now, n))
        db.executemany("INSERT INTO session_messages (id, session_id, role, content, created_at, seq) "
                       "VALUES (?, ?, ?, ?, ?, ?)",
                       [("%s-m%d" % (sid, i), sid, "user" if i % 2 == 0 else "assistant",
                         "message %d of the seeded history" % i, now, i + 1) for i in range(n)])
    db.close()


def unsummarized(data, sid):
    """Messages of sid past the newest summary's coverage."""
    db = sqlite3.connect(os.path.join(data, "sessions.db"), timeout=30)
    try:
        return db.execute("SELECT COUNT(*) FROM session_messages WHERE session_id = ?1 AND seq > "
                          "(SELECT COALESCE(MAX(covers_through_seq), 0) FROM summary_versions WHERE session_id = ?1)",
                          (sid,)).fetchone()[0]
    finally:
        db.close()


def catch_up(e, turns, sid):
    """A seeded history has no summary yet: the first turns each fold a share of it into one (a
    summary call before the answer) until the summary covers it. Those turns are timed apart."""
    xs = []
    while unsummarized(e.data, sid) >= 20 and len(xs) < 100:
        xs.append(turns.one(sid))
    return xs


def turn_overhead(fake, e):
    script(fake, [{"text": "fine"}])
    floor = direct_chat(fake)
    turns = Turns(e)
    for _ in range(5):
        turns.one("s-bench-warm")
    pid = e.proc.pid
    for prior in (0, 10000):
        sid = "s-bench-%d" % prior
        if prior:
            seed(e.data, sid, prior)
            c0 = cpu_ms(pid)
            xs = catch_up(e, turns, sid)
            if xs:
                show("  catch-up turns that fold the seeded history (%d)" % len(xs), xs, floor)
                print("   engine CPU per catch-up turn: %.1f ms" % ((cpu_ms(pid) - c0) / len(xs)), flush=True)
        c0 = cpu_ms(pid)
        xs = [turns.one(sid) for _ in range(30)]
        cpu = (cpu_ms(pid) - c0) / len(xs)
        show("turn, one piece, %5d prior messages" % prior, xs, floor)
        print("   engine CPU per turn: %.1f ms (target <= 5 ms)" % cpu, flush=True)
    return turns


def memory(e, turns, quick, long_run):
    """RSS after 100 and 1,000 turns; with --long also after 2,000, to show whether the growth
    is bounded caches filling (it stops) or a leak (it goes on)."""
    mid = 300 if quick else 1000
    last = 2 * mid if long_run else mid
    marks = {}
    for i in range(1, last + 1):
        turns.one("s-mem-%d" % (i // 20))
        if i in (100, mid, last):
            time.sleep(0.5)
            marks[i] = rss_mib(e.proc.pid)
    print("engine RSS after 100 turns %.1f MiB, after %d turns %.1f MiB (%+.1f %%, target within 10 %%)" %
          (marks[100], mid, marks[mid], (marks[mid] / marks[100] - 1) * 100), flush=True)
    if long_run:
        print("engine RSS after %d turns %.1f MiB (%+.1f %% over %d turns)" %
              (last, marks[last], (marks[last] / marks[mid] - 1) * 100, mid), flush=True)


def watchdogs(e):
    """The engine's own watchdogs (its children running __reap), not other programs' on this host."""
    out = subprocess.run(["ps", "-eo", "pid=,ppid=,rss=,args="], capture_output=True, text=True).stdout
    rows = [l.split(None, 3) for l in out.splitlines()]
    rows = [r for r in rows if len(r) == 4 and r[1] == str(e.proc.pid) and "__reap" in r[3]]
    if not rows:
        print("watchdog: none running", flush=True)
    for pid, _, rss, args in rows:
        print("watchdog %s: RSS %.1f MiB (target <= 2 MiB)  %s" % (pid, int(rss) / 1024.0, args[:60]), flush=True)


def stamped(text):
    out = []
    for w in text.split():
        if w.isdigit():
            out.append(int(w))
    return out


def in_reader(read):
    """Runs read() on its own thread while the calling thread waits without polling, so the floor
    and the engine's figures are read by the same arrangement of threads (a waiting thread that
    wakes every millisecond holds the interpreter lock now and then and delays the reader)."""
    box = {}

    def run():
        try:
            box["value"] = read()
        except Exception as e:  # noqa: BLE001  (raised below)
            box["error"] = e
    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(120)
    if "error" in box:
        raise box["error"]
    return box["value"]


def pieces_direct(fake, spec):
    body = json.dumps({"model": MODEL, "stream": True,
                       "messages": [{"role": "user", "content": "stream"}]}).encode()

    def read():
        lat, first = [], None
        req = urllib.request.Request(fake.url + "/api/chat", data=body, method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as r:
            for line in r:
                now = time.monotonic_ns()
                obj = json.loads(line)
                for s in stamped((obj.get("message") or {}).get("content", "")):
                    lat.append((now - s) / 1e6)
                    if first is None:
                        first = lat[-1]
                if obj.get("done"):
                    break
        return lat, first
    return in_reader(read)


def pieces_via(url, path, post):
    """Pieces of one answer read on an event stream. The stream's replayed backlog is read to
    its end before the turn starts, so its parsing does not count as delay; while the pieces
    come, the calling thread waits on the reader without waking."""
    sse = SSE(url, path)
    got = []
    chat = {}

    def read():
        while True:
            ev = sse.next()
            got.append((time.monotonic_ns(), ev))
            d = ev.get("data") or {}
            if ev["topic"] == "chat.done" and not ev.get("replay") and d.get("chat_id") == chat.get("id"):
                return
    box = {}

    def run():
        try:
            read()
        except Exception as e:  # noqa: BLE001  (raised below)
            box["error"] = e
    t = threading.Thread(target=run, daemon=True)
    t.start()
    try:
        n = -1
        while n != len(got):  # the backlog is read when nothing more came in 0.3 s
            n = len(got)
            time.sleep(0.3)
        chat["id"] = post()["chat_id"]
        t.join(120)
        if "error" in box:
            raise box["error"]
        lat, first, batched = [], None, 0
        for now, ev in got:
            d = ev.get("data") or {}
            if d.get("chat_id") != chat["id"] or ev.get("replay") or ev["topic"] != "model.token":
                continue
            stamps = stamped(d.get("text", ""))
            batched += len(stamps) > 1  # pieces the engine held back and sent together
            for s in stamps:
                lat.append((now - s) / 1e6)
                if first is None:
                    first = lat[-1]
        return lat, first, batched
    finally:
        sse.close()


def serve_proxy(e):
    """`serve` in front of the engine, for the proxy's share; serve binds its own port."""
    root = tempfile.mkdtemp(prefix="tovrani-bench-serve-")
    env = dict(os.environ, TOVRANI_DATA_DIR=root, HOME=root, TOVRANI_PORT="0", TOVRANI_ENGINE_ADDR=e.bind)
    p = subprocess.Popen([EXE, "serve"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        url = "http://127.0.0.1:%d" % listening_port(p.pid, 30)
    except AssertionError:
        url = None

    def up():
        try:
            return urllib.request.urlopen(url + "/engine/api/state", timeout=2).status == 200
        except Exception:
            return False
    if url is None or not wait_for(up, 30):
        p.kill()
        p.wait(30)
        shutil.rmtree(root, ignore_errors=True)
        return None, None
    p.scratch = root
    return p, url


def streaming(fake, e):
    spec = {"count": 400, "rate": 200, "stamp": True}
    script(fake, [{"paced": spec}])
    floor, ffirst = [], []
    for _ in range(3):
        lat, first = pieces_direct(fake, spec)
        floor += lat
        ffirst.append(first)
    post = lambda: e.json("POST", "/api/chat", {"message": "stream", "session_id": "s-stream"})[1]  # noqa: E731
    eng, efirst, ebatched = [], [], 0
    for _ in range(3):
        lat, first, batched = pieces_via(e.url, "/events?topic=", post)
        eng += lat
        efirst.append(first)
        ebatched += batched
    show("piece latency via the engine's /events", eng, floor)
    show("first piece via the engine's /events", efirst, ffirst)
    print("   events carrying more than one piece: %d of %d pieces" % (ebatched, len(eng)), flush=True)
    p, url = serve_proxy(e)
    if p is None:
        print("serve proxy: not reachable, skipped", flush=True)
        return
    try:
        prox, pfirst, pbatched = [], [], 0
        for _ in range(3):
            lat, first, batched = pieces_via(url, "/engine/events?topic=", post)
            prox += lat
            pfirst.append(first)
            pbatched += batched
        show("piece latency via serve's /engine proxy", prox, eng)
        show("first piece via serve's /engine proxy", pfirst, efirst)
        print("   events carrying more than one piece: %d of %d pieces" % (pbatched, len(prox)), flush=True)
    finally:
        p.terminate()
        p.wait(30)
        shutil.rmtree(p.scratch, ignore_errors=True)


def version():
    def run(cmd, n=40):
        xs = []
        for _ in range(n):
            t0 = time.perf_counter()
            subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            xs.append((time.perf_counter() - t0) * 1000)
        return xs
    floor = run(["git", "--version"])
    show("tovrani version (target <= 10 ms)", run([EXE, "version"]), floor)
    show("tovrani help", run([EXE, "help"]), floor)


def main():
    quick = "--quick" in sys.argv
    print("load average: %.2f %.2f %.2f on %d CPUs" % (os.getloadavg() + (os.cpu_count(),)), flush=True)
    version()
    fake = Fake()
    e = Engine(fake)
    try:
        if "--stream" in sys.argv:  # the streaming figures alone
            streaming(fake, e)
            return
        if "--memory" in sys.argv:  # the RSS figures alone
            script(fake, [{"text": "fine"}])
            memory(e, Turns(e), quick, "--long" in sys.argv)
            return
        turns = turn_overhead(fake, e)
        if "--turns" in sys.argv:  # the turn figures alone
            return
        watchdogs(e)
        streaming(fake, e)
        script(fake, [{"text": "fine"}])
        memory(e, turns, quick, "--long" in sys.argv)
    finally:
        e.kill()
        fake.close()
        shutil.rmtree(e.root, ignore_errors=True)  # the data folders of the run (10,000 seeded rows)
    print("load average: %.2f %.2f %.2f" % os.getloadavg(), flush=True)


if __name__ == "__main__":
    main()

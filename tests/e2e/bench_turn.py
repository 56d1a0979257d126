#!/usr/bin/env python3
"""Benchmarks of a chat turn's cost over the model's own (run by hand, not by ctest). Every figure
is one JSON line (tests/e2e/bench_support.py: name, value, unit, floor_name, floor, ratio, target,
load), its floor measured in the same run on the same work:
  python3 tests/e2e/bench_turn.py build/tovrani [--quick] [--turns] [--stream] [--memory] [--growth]
                                  [--against OTHER]
  (--turns, --stream, --memory, --growth: those figures alone; --quick: memory and growth to 2,000 turns)
1. turn overhead on `tovrani engine start`: POST /api/chat to chat.done on /events for a
   one-piece answer, each turn paired with the same answer asked of the fake model server
   directly just before it (the value: the added time of each pair, p50 and p99; goal p50 <= 1.5
   ms); at 0 and 10,000 prior messages of ~400 characters, with the engine's CPU per turn (the
   seeded messages are first folded into the session's summary by the turns that need it, timed
   apart, each turn's background fold let end before the next turn; with the folds counted and
   the CPU per fold); then the engine's system calls and thread starts per turn, counted by
   strace -f -c over 100 turns less the same stretch of the idle engine (goals: <= 100 calls, 0
   thread starts); and the same pairs through `serve`'s /engine/ proxy at 0 prior messages (goal
   p50 <= 1.5 ms);
2. the watchdog of a supervised child: its RSS;
3. streaming, the browser's path: pieces stamped by the fake when they leave, read through
   `serve`'s /engine/ws (model -> engine -> serve -> client), against the same pieces read from
   the fake directly and through one bare relay hop (tests/e2e/bare_relay.c, built with cc), runs
   of the three interleaved (goal: p99 within 0.5 ms of the relay's); the first piece separately;
4. memory of `serve`: RSS 10 s after start (rss_idle), then POST /engine/api/chat turns in one
   session (rss_one_session) and in sessions of 20 turns (rss_many_sessions), each on a fresh
   `serve`, to 5,000 turns (--quick: 2,000): the value is the RSS at the last turn, the floor the
   RSS at turn 1,000;
5. `tovrani version` and `help` against `git --version`;
6. growth: 5,000 turns (--quick: 2,000) back to back on one engine in sessions of 20, as the store
   and the engine's tables grow: the engine's CPU per turn over the last 500 turns against the
   first 500 (goal: ratio <= 1.05), and the turns' p50 over the same stretches, with the size of
   sessions.db at the end.
--against OTHER (with --stream, --memory or --growth): the same figures for a second executable
(say the landed build) in the same run, marked with "binary": its streaming rounds interleaved
with this one's and the floor's, its memory and growth phases each beside this one's."""
import gc
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

if "--help" in sys.argv or "-h" in sys.argv:
    print(__doc__)
    sys.exit(0)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from engine_test import EXE, Engine, Fake, MODEL, wait_for  # noqa: E402
from bench_support import emit, pct  # noqa: E402
from e2e_support import serve_port  # noqa: E402
from gateway_streams_test import SSE, TEXT, WS  # noqa: E402

SEEDED_CHARS = 400  # a typical chat message


def figures(name, xs, floor, unit="ms", target_p99=None, target_p50=None, **extra):
    """p50 and p99 of xs over the floor's, as two lines: the value is the added time."""
    for p, target in ((50, target_p50), (99, target_p99)):
        emit("%s_p%d" % (name, p), pct(xs, p) - pct(floor, p), unit, "floor_p%d" % p, pct(floor, p), target,
             path=round(pct(xs, p), 3), samples=len(xs), **extra)


def script(fake, events):
    # model_info as a real Ollama's /api/show gives it for a GGUF model: with its context length
    # the engine asks once, not before every turn.
    fake.post("/_script", {"models": [{"name": MODEL, "capabilities": ["completion"],
                                       "model_info": {"general.architecture": "llama",
                                                      "llama.context_length": 8192}}],
                           "default_reply": {"events": events}})


def paired_figures(name, xs, floors, target_p50=None, **extra):
    """Each turn less the direct call made just before it: p50 and p99 of the differences."""
    added = [x - f for x, f in zip(xs, floors)]
    for p, target in ((50, target_p50), (99, None)):
        emit("%s_p%d" % (name, p), pct(added, p), "ms", "direct_call_p%d" % p, pct(floors, p), target,
             path=round(pct(xs, p), 3), samples=len(xs), **extra)


def direct_chat(fake, n=40, url=None):
    """The floor: a one-piece answer asked of the fake directly (or at url), streamed to its end."""
    body = json.dumps({"model": MODEL, "stream": True,
                       "messages": [{"role": "user", "content": "hello"}]}).encode()
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        req = urllib.request.Request((url or fake.url) + "/api/chat", data=body, method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            for line in r:
                if json.loads(line).get("done"):
                    break
        times.append((time.perf_counter() - t0) * 1000)
    return times


def cpu_ms(pid, kinds=(11, 12)):
    """CPU time of pid: user and system (kinds: (11,) user alone, (12,) system alone)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(fields[k]) for k in kinds) * 1000.0 / os.sysconf("SC_CLK_TCK")


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def post_chat(base, sid, message="hello"):
    """POST /api/chat under base (an engine's gateway, or serve's /engine): its answer."""
    req = urllib.request.Request(base + "/api/chat", method="POST",
                                 data=json.dumps({"message": message, "session_id": sid}).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())


class Turns:
    """Turns on one engine (url and chat path: the engine's own, or `serve`'s /engine/ proxy),
    each timed from POST to its chat.done on the event stream."""

    def __init__(self, e, url=None, prefix=""):
        self.e, self.url, self.prefix = e, url or e.url, prefix
        self.sse = SSE(self.url, prefix + "/events?topic=chat.done")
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
        r = post_chat(self.url + self.prefix, sid)
        with self.cv:
            if not self.cv.wait_for(lambda: r["chat_id"] in self.done, 60):
                raise RuntimeError("no chat.done for " + r["chat_id"])
            return (self.done.pop(r["chat_id"]) - t0) * 1000


def seeded_text(i):
    """A message of about SEEDED_CHARS characters, different for every i."""
    words = "the build failed after the loader change so I reverted it and ran the tests again".split()
    out = "message %d:" % i
    k = i
    while len(out) < SEEDED_CHARS:
        out += " " + words[k % len(words)]
        k = k * 7 + 3
    return out[:SEEDED_CHARS]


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
                         seeded_text(i), now, i + 1) for i in range(n)])
    db.close()


FOLD_THRESHOLD = 20  # the engine's default: completed messages past the summary that call for a fold
FOLD_ENDED = ("committed", "failed", "superseded", "interrupted")


def query(data, sql, *args):
    db = sqlite3.connect(os.path.join(data, "sessions.db"), timeout=30)
    try:
        return db.execute(sql, args).fetchall()
    finally:
        db.close()


def unsummarized(data, sid):
    """Messages of sid past the newest summary's coverage."""
    return query(data, "SELECT COUNT(*) FROM session_messages WHERE session_id = ?1 AND seq > "
                 "(SELECT COALESCE(MAX(covers_through_seq), 0) FROM summary_versions WHERE session_id = ?1)", sid)[0][0]


def foldable(data, sid):
    """Messages with text past the newest summary's coverage up to the newest answer: what the
    engine counts against the threshold when it decides on a fold after a turn."""
    return query(data, "SELECT COUNT(*) FROM session_messages WHERE session_id = ?1 AND role IN ('user', 'assistant') "
                 "AND TRIM(content) <> '' AND seq > (SELECT COALESCE(MAX(covers_through_seq), 0) FROM summary_versions "
                 "WHERE session_id = ?1) AND seq <= (SELECT COALESCE(MAX(seq), 0) FROM session_messages "
                 "WHERE session_id = ?1 AND role = 'assistant' AND TRIM(content) <> '')", sid)[0][0]


def background_folds(data, sid):
    """The session's folds the engine started after a turn, by id: their jobs belong to no turn."""
    return dict(query(data, "SELECT id, status FROM compaction_jobs WHERE session_id = ? AND COALESCE(run_id, '') = ''",
                      sid))


def settle(data, sid, before, timeout=60):
    """Waits until the fold the engine starts in the background after a turn has ended, or finds
    that the turn left too little for one; before: background_folds as they were before the turn.
    Without the wait the next turn races that fold (joining it, or missing it when the turn starts
    first), so the number of catch-up turns would measure the race, not the build."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        new = {k: v for k, v in background_folds(data, sid).items() if k not in before}
        if new:
            if all(v in FOLD_ENDED for v in new.values()):
                return
        elif foldable(data, sid) < FOLD_THRESHOLD:
            return  # no turn runs and nothing was written since: no fold will start
        time.sleep(0.002)
    raise RuntimeError("the background fold after a turn did not end within %d s" % timeout)


def catch_up(e, turns, sid, limit=1000):
    """A seeded history has no summary yet: the first turns each fold a share of it into one (a
    summary call before the answer) until the summary covers it, and after each the engine folds
    another share in the background; the next turn starts once that fold has ended. The turns are
    timed apart; the folds are counted from the summary's versions."""
    xs = []
    while unsummarized(e.data, sid) >= FOLD_THRESHOLD and len(xs) < limit:
        before = background_folds(e.data, sid)
        xs.append(turns.one(sid))
        settle(e.data, sid, before)
    folds = query(e.data, "SELECT COUNT(*) FROM summary_versions WHERE session_id = ?", sid)[0][0]
    return xs, folds


def strace_counts(pid, during):
    """System calls and thread starts of pid and all its threads while during() runs, from
    strace -f -c: (calls, thread starts, seconds)."""
    out = tempfile.NamedTemporaryFile(prefix="tovrani-bench-strace-", delete=False).name
    tracer = subprocess.Popen(["strace", "-f", "-c", "-o", out, "-p", str(pid)], stderr=subprocess.PIPE, text=True)
    tracer.stderr.readline()  # "strace: Process N attached"
    time.sleep(0.5)  # every thread attached
    t0 = time.perf_counter()
    during()
    secs = time.perf_counter() - t0
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
    calls, starts = 0, 0
    with open(out) as f:
        for line in f:
            cols = line.split()
            if len(cols) >= 5 and cols[-1] == "total":
                calls = int(cols[3])
            elif len(cols) >= 5 and cols[-1] in ("clone", "clone3") and re.match(r"^[\d.]+$", cols[0]):
                starts += int(cols[3])
    os.unlink(out)
    return calls, starts, secs


def syscalls_per_turn(e, turns, n=100):
    """The engine's system calls and thread starts per turn, less an idle stretch as long."""
    sid = "s-bench-strace"
    turns.one(sid)
    calls, starts, secs = strace_counts(e.proc.pid, lambda: [turns.one(sid) for _ in range(n)])
    idle_calls, idle_starts, _ = strace_counts(e.proc.pid, lambda: time.sleep(secs))
    emit("turn_syscalls", (calls - idle_calls) / n, "calls", "idle_engine_same_time", idle_calls / n, "<= 100",
         turns=n, traced=calls)
    emit("turn_thread_starts", (starts - idle_starts) / n, "threads", "idle_engine_same_time", idle_starts / n,
         "0", turns=n, traced=starts)


def turn_overhead(fake, e):
    script(fake, [{"text": "fine"}])
    turns = Turns(e)
    for _ in range(5):
        direct_chat(fake, 1)
        turns.one("s-bench-warm")
    pid = e.proc.pid
    for prior in (0, 10000):
        sid = "s-bench-%d" % prior
        if prior:
            seed(e.data, sid, prior)
            floor = direct_chat(fake)
            c0, s0 = cpu_ms(pid), cpu_ms(pid, (12,))
            xs, folds = catch_up(e, turns, sid)
            if xs:
                cpu = cpu_ms(pid) - c0
                # The kernel's share apart: the allocator's mappings and the file's pages show there.
                sys_cpu = cpu_ms(pid, (12,)) - s0
                figures("turn_catch_up_%d_prior" % prior, xs, floor)
                emit("turn_catch_up_%d_prior_turns" % prior, len(xs), "turns", None, None)
                emit("turn_catch_up_%d_prior_folds" % prior, folds, "folds", None, None)
                emit("turn_catch_up_%d_prior_cpu" % prior, cpu / len(xs), "ms", None, None)
                emit("turn_catch_up_%d_prior_cpu_per_fold" % prior, cpu / max(folds, 1), "ms", None, None)
                emit("turn_catch_up_%d_prior_cpu_sys_per_fold" % prior, sys_cpu / max(folds, 1), "ms", None, None)
        xs, floors, cpu = [], [], 0.0
        for _ in range(30):
            floors += direct_chat(fake, 1)
            c0 = cpu_ms(pid)
            xs.append(turns.one(sid))
            cpu += cpu_ms(pid) - c0
        paired_figures("turn_%d_prior" % prior, xs, floors, target_p50="<= 1.5 ms")
        emit("turn_cpu_%d_prior" % prior, cpu / len(xs), "ms", None, None, "<= 5 ms")
    syscalls_per_turn(e, turns)
    return turns


def serve_turn_overhead(fake, n=30):
    """The same pairs through `serve`'s /engine/ proxy (browser -> serve -> engine -> model), at 0
    prior messages: each turn less the direct call made just before it."""
    script(fake, [{"text": "fine"}])
    s = Serve(fake)
    try:
        turns = Turns(None, s.url, "/engine")
        for _ in range(5):
            direct_chat(fake, 1)
            turns.one("s-bench-serve-warm")
        xs, floors = [], []
        for _ in range(n):
            floors += direct_chat(fake, 1)
            xs.append(turns.one("s-bench-serve"))
        paired_figures("turn_serve_0_prior", xs, floors, target_p50="<= 1.5 ms")
    finally:
        s.close()


def watchdogs(e):
    """The engine's own watchdogs (its children running __reap), not other programs' on this host."""
    out = subprocess.run(["ps", "-eo", "pid=,ppid=,rss=,args="], capture_output=True, text=True).stdout
    rows = [l.split(None, 3) for l in out.splitlines()]
    rows = [r for r in rows if len(r) == 4 and r[1] == str(e.proc.pid) and "__reap" in r[3]]
    for pid, _, rss, args in rows:
        emit("watchdog_rss", int(rss) / 1024.0, "MiB", None, None, "<= 2 MiB", args=args[:60])


def stamped(text):
    return [int(w) for w in text.split() if w.isdigit()]


def in_reader(read):
    """Runs read() on its own thread while the calling thread waits without polling, so the floor
    and the path's figures are read by the same arrangement of threads (a waiting thread that
    wakes now and then holds the interpreter lock and delays the reader). The collector is off
    while it reads: the path's reader keeps every event it parses, and a collection of those
    would stall it, showing as a late piece that the product never delayed."""
    box = {}

    def run():
        gc.disable()
        try:
            box["value"] = read()
        except Exception as e:  # noqa: BLE001  (raised below)
            box["error"] = e
        finally:
            gc.enable()
    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(120)
    if "error" in box:
        raise box["error"]
    return box["value"]


def pieces_direct(fake, url=None):
    """Pieces of one answer read from the fake directly, or at url (the relay in front of it)."""
    body = json.dumps({"model": MODEL, "stream": True,
                       "messages": [{"role": "user", "content": "stream"}]}).encode()

    def read():
        lat = []
        req = urllib.request.Request((url or fake.url) + "/api/chat", data=body, method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as r:
            for line in r:
                now = time.monotonic_ns()
                obj = json.loads(line)
                lat += [(now - s) / 1e6 for s in stamped((obj.get("message") or {}).get("content", ""))]
                if obj.get("done"):
                    break
        return lat
    return in_reader(read)


def pieces_ws(bind, post):
    """Pieces of one answer read on serve's /engine/ws, as the browser reads them. The socket's
    replayed backlog is read to its end before the turn starts, so its parsing does not count."""
    ws = WS(bind, "/engine/ws")
    try:
        ws.sock.settimeout(0.3)
        try:
            while True:
                ws.recv()
        except OSError:
            pass  # nothing more came in 0.3 s: the backlog is read
        ws.sock.settimeout(60)
        chat = {}
        got = []

        def read():
            while True:
                op, data = ws.recv()
                now = time.monotonic_ns()
                if op != TEXT:
                    continue
                m = json.loads(data)
                ev = m.get("event") or {}
                got.append((now, ev))
                d = ev.get("data") or {}
                if ev.get("topic") == "chat.done" and not m.get("replay") and d.get("chat_id") == chat.get("id"):
                    return
        t = threading.Thread(target=lambda: in_reader(read), daemon=True)
        t.start()
        chat["id"] = post()["chat_id"]
        t.join(120)
        lat, batched = [], 0
        for now, ev in got:
            d = ev.get("data") or {}
            if d.get("chat_id") != chat["id"] or ev.get("topic") != "model.token":
                continue
            stamps = stamped(d.get("text", ""))
            batched += len(stamps) > 1  # pieces the engine held back and sent together
            lat += [(now - s) / 1e6 for s in stamps]
        return lat, batched
    finally:
        ws.close()


class Serve:
    """`tovrani serve` on a port it binds itself, with its own data folder, against the fake."""

    def __init__(self, fake, extra_env=None, exe=EXE):
        self.root = tempfile.mkdtemp(prefix="tovrani-bench-serve-")
        env = {k: v for k, v in os.environ.items() if not k.startswith("TOVRANI_")}
        env.update(TOVRANI_DATA_DIR=self.root, HOME=self.root, TOVRANI_PORT="0", TOVRANI_MODEL_URL=fake.url)
        env.update(extra_env or {})
        # Thousands of turns in a few minutes: the engine routes' limit per client at its highest.
        with open(os.path.join(self.root, "tovrani.json"), "w") as f:
            json.dump({"rate_limit_engine_per_min": 20000}, f)
        os.chmod(os.path.join(self.root, "tovrani.json"), 0o600)
        self.err_path = os.path.join(self.root, "stderr.txt")
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([exe, "serve"], env=env, stdout=subprocess.DEVNULL, stderr=err,
                                         stdin=subprocess.DEVNULL)
        self.started = time.monotonic()
        port = serve_port(self.stderr, self.proc)
        self.bind = "127.0.0.1:%d" % port
        self.url = "http://" + self.bind

        def up():
            try:
                return urllib.request.urlopen(self.url + "/engine/api/state", timeout=2).status == 200
            except Exception:
                return False
        if not wait_for(up, 60):
            self.close()
            raise RuntimeError("serve's engine never answered")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def rss(self):
        return rss_mib(self.proc.pid)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.root, ignore_errors=True)


class Relay:
    """tests/e2e/bare_relay.c, built into a scratch folder, in front of the fake."""

    def __init__(self, fake):
        self.dir = tempfile.mkdtemp(prefix="tovrani-bench-relay-")
        exe = os.path.join(self.dir, "bare_relay")
        subprocess.run(["cc", "-O2", "-o", exe, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                            "bare_relay.c")], check=True)
        self.proc = subprocess.Popen([exe, fake.url.rsplit(":", 1)[1]], stdout=subprocess.PIPE, text=True)
        self.url = "http://127.0.0.1:%d" % int(self.proc.stdout.readline().split()[1])

    def close(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def streaming(fake, exes, rounds=5):
    """The browser's path against the floor and one bare relay hop, runs interleaved so that all
    see the same load; with several executables, each one's serve takes its turn in every round."""
    script(fake, [{"paced": {"count": 400, "rate": 200, "stamp": True}}])
    serves = []
    relay = Relay(fake)
    try:
        for exe in exes:
            serves.append(Serve(fake, exe=exe))
        posts = [lambda s=s: post_chat(s.url + "/engine", "s-stream", "stream") for s in serves]
        for s, post in zip(serves, posts):
            pieces_ws(s.bind, post)  # a first turn to warm both paths
        pieces_direct(fake, relay.url)
        floor, first_floor, hop = [], [], []
        path = [[] for _ in serves]
        first_path = [[] for _ in serves]
        batched = [0 for _ in serves]
        for r in range(rounds):
            lat = pieces_direct(fake)
            floor += lat
            first_floor.append(lat[0])
            hop += pieces_direct(fake, relay.url)
            order = list(range(len(serves)))
            if r % 2:
                order.reverse()
            for k in order:
                lat, b = pieces_ws(serves[k].bind, posts[k])
                path[k] += lat
                first_path[k].append(lat[0])
                batched[k] += b
        for k, exe in enumerate(exes):
            mark = {"binary": exe} if len(exes) > 1 else {}
            figures("piece_added_browser", path[k], floor, **mark)
            for q in (50, 99):
                emit("piece_over_relay_p%d" % q, pct(path[k], q) - pct(hop, q), "ms", "relay_added_p%d" % q,
                     pct(hop, q) - pct(floor, q), "<= 0.5 ms" if q == 99 else None, path=round(pct(path[k], q), 3),
                     samples=len(path[k]), **mark)
            emit("piece_first_browser", pct(first_path[k], 50) - pct(first_floor, 50), "ms", "floor_p50",
                 pct(first_floor, 50), None, path=round(pct(first_path[k], 50), 3), **mark)
            emit("piece_events_batched", batched[k], "events", "pieces", len(path[k]), None, **mark)
    finally:
        relay.close()
        for s in serves:
            s.close()


def memory(fake, quick, exes):
    """RSS of `serve`: idle, then turns in one session and in 20-turn sessions, each phase on a
    fresh serve; the value is the RSS at the last turn, the floor the RSS at turn 1,000. With
    several executables each phase runs for each in turn."""
    script(fake, [{"text": "fine"}])
    last = 2000 if quick else 5000
    for name, session in (("rss_one_session", lambda i: "s-mem"),
                          ("rss_many_sessions", lambda i: "s-mem-%d" % ((i - 1) // 20))):
        for exe in exes:
            mark = {"binary": exe} if len(exes) > 1 else {}
            s = Serve(fake, exe=exe)
            try:
                time.sleep(max(0.0, s.started + 10 - time.monotonic()))
                if name == "rss_one_session":
                    emit("rss_idle", s.rss(), "MiB", None, None, None, **mark)
                turns = Turns(None, s.url, "/engine")
                floor = None
                for i in range(1, last + 1):
                    turns.one(session(i))
                    if i == 1000:
                        floor = s.rss()
                emit(name, s.rss(), "MiB", "rss_turn_1000", floor, "ratio 0.9..1.1", turns=last, **mark)
            finally:
                s.close()


def growth(fake, quick, exes):
    for exe in exes:
        growth_of(fake, quick, exe, {"binary": exe} if len(exes) > 1 else {})


def growth_of(fake, quick, exe, mark):
    script(fake, [{"text": "fine"}])
    last, window = (2000 if quick else 5000), 500
    e = Engine(fake, exe=exe)
    try:
        turns = Turns(e)
        for _ in range(5):
            turns.one("s-growth-warm")
        xs, cpu = [], []
        for i in range(last):
            c0 = cpu_ms(e.proc.pid)
            xs.append(turns.one("s-growth-%d" % (i // 20)))
            cpu.append(cpu_ms(e.proc.pid) - c0)
        db = sum(os.path.getsize(os.path.join(e.data, f)) for f in os.listdir(e.data) if f.startswith("sessions.db"))
        emit("turn_growth_cpu", sum(cpu[-window:]) / window, "ms", "first_%d_turns_cpu" % window,
             sum(cpu[:window]) / window, "ratio <= 1.05", turns=last, sessions_db_mib=round(db / 2**20, 1), **mark)
        emit("turn_growth_p50", pct(xs[-window:], 50), "ms", "first_%d_turns_p50" % window, pct(xs[:window], 50),
             None, turns=last, **mark)
    finally:
        e.kill()
        shutil.rmtree(e.root, ignore_errors=True)


def version():
    def run(cmd, n=40):
        xs = []
        for _ in range(n):
            t0 = time.perf_counter()
            subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            xs.append((time.perf_counter() - t0) * 1000)
        return xs
    floor = run(["git", "--version"])
    for name, cmd in (("tovrani_version", [EXE, "version"]), ("tovrani_help", [EXE, "help"])):
        xs = run(cmd)
        emit(name + "_p50", pct(xs, 50), "ms", "git_version_p50", pct(floor, 50), "ratio <= 2")


def main():
    quick = "--quick" in sys.argv
    only = [a for a in ("--turns", "--stream", "--memory", "--growth") if a in sys.argv]
    exes = [EXE]
    if "--against" in sys.argv:
        at = sys.argv.index("--against")
        if at + 1 >= len(sys.argv):
            sys.exit("--against needs an executable")
        exes.append(sys.argv[at + 1])
    fake = Fake()
    try:
        if not only:
            version()
        if not only or "--turns" in only:
            e = Engine(fake)
            try:
                turn_overhead(fake, e)
                watchdogs(e)
            finally:
                e.kill()
                shutil.rmtree(e.root, ignore_errors=True)  # the data folders of the run (10,000 seeded rows)
            serve_turn_overhead(fake)
        if not only or "--stream" in only:
            streaming(fake, exes)
        if not only or "--memory" in only:
            memory(fake, quick, exes)
        if not only or "--growth" in only:
            growth(fake, quick, exes)
    finally:
        fake.close()


if __name__ == "__main__":
    main()

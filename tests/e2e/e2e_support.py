"""What the end-to-end tests share: polling with a limit, JSON posts, the fakes as child
processes on ports they bound themselves, and `tovrani engine start` as a child process."""
import http.client
import json
import os
import random
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_MODEL_SERVER = os.path.join(HERE, "..", "fakes", "fake_model_server.py")


def scratch_dir(case, prefix):
    """A temporary folder removed when the test (case: a TestCase) or its class (case: the class)
    ends, after the cleanups registered later, such as the processes that use it."""
    d = tempfile.mkdtemp(prefix=prefix)
    add = case.addClassCleanup if isinstance(case, type) else case.addCleanup
    add(shutil.rmtree, d, True)
    return d


def read_within(proc, read, limit, what):
    """read() of one of proc's pipes, on a thread of its own: a read still blocked after limit
    seconds (a child that hangs, or something it started that holds the pipe open) ends proc and
    fails naming the wait, where the read itself would wait until the test's own time-out."""
    box = []
    t = threading.Thread(target=lambda: box.append(read()), daemon=True)
    t.start()
    t.join(limit)
    if box:
        return box[0]
    exited = proc.poll() is not None
    proc.kill()
    raise AssertionError("%s: nothing within %d s (the process %s)" % (
        what, limit, "had exited: something it started holds the pipe" if exited else "was still running"))


def wait_for(pred, limit=30.0):
    """pred's first true value within limit seconds, else its value at the end."""
    end = time.time() + limit
    while time.time() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    return pred()


def post_answered_early(host, port, path, body, headers=None, timeout=120):
    """POSTs body from a socket of its own while reading the reply, as a browser does, and
    returns (status, reply body). A server may answer before it has read the body and then
    drain it only briefly before closing: a client that reads only once all is sent loses the
    reply to that close on a busy machine."""
    s = socket.create_connection((host, port), timeout=timeout)
    lines = ["POST %s HTTP/1.1" % path, "Host: %s:%d" % (host, port), "Content-Length: %d" % len(body),
             "Connection: close"] + ["%s: %s" % kv for kv in (headers or {}).items()]

    def send():
        try:
            s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
            s.sendall(body)
        except OSError:
            pass  # answered and closed before the whole body went out
    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    try:
        reply = http.client.HTTPResponse(s)
        reply.begin()
        return reply.status, reply.read()
    finally:
        sender.join()
        s.close()


def post(url, body, timeout=10):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    return urllib.request.urlopen(req, timeout=timeout).read()


class FakeChild:
    """A fake server script as a child process: it binds port 0 and prints the port it got; it
    ends when its standard input closes."""

    def __init__(self, script, *args):
        self.proc = subprocess.Popen([sys.executable, script, "--port", "0", "--exit-on-stdin-eof"] + list(args),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.url = "http://127.0.0.1:%s" % self.proc.stdout.readline().strip()

    def post(self, path, body):
        return post(self.url + path, body)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)
        self.proc.stdout.close()


class FakeModelServer(FakeChild):
    """The fake model server."""

    def __init__(self):
        super().__init__(FAKE_MODEL_SERVER)

    def requests(self):
        return json.loads(urllib.request.urlopen(self.url + "/_requests", timeout=10).read())

    def chats(self):
        return [r for r in self.requests() if r.get("path") == "/api/chat"]


def query(path, sql, *args):
    """The rows of one statement on the SQLite file at path, committed."""
    con = sqlite3.connect(path, timeout=10)
    try:
        rows = con.execute(sql, args).fetchall()
        con.commit()
        return rows
    finally:
        con.close()


def messages(data_dir, session):
    """(role, content) of a session's stored messages, in order."""
    return query(os.path.join(data_dir, "sessions.db"),
                 "SELECT role, content FROM session_messages WHERE session_id = ? ORDER BY seq", session)


def read_events(data_dir, topic=None):
    """The event log of a data folder (lines that do not parse are skipped), of one topic if given."""
    out = []
    try:
        with open(os.path.join(data_dir, "events.jsonl")) as f:
            for line in f:
                try:
                    e = json.loads(line)
                except ValueError:
                    continue
                if topic is None or e["topic"] == topic:
                    out.append(e)
    except FileNotFoundError:
        pass
    return out


def alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def child_log(path):
    """A fresh file for a child's standard error that the test may read while the child runs.
    The child shares the file's offset with this process, so reading it (seek, then read) moves
    where the child writes next; in append mode each of its writes goes to the end instead of
    over what it wrote before."""
    return os.fdopen(os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_APPEND, 0o600), "a+")


def listening_ports(pid):
    """Every TCP port the process listens on now, read from /proc."""
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    except OSError:
        pass
    ports = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            if cols[3] == "0A" and cols[9] in inodes:
                ports.append(int(cols[1].split(":")[1], 16))
    return ports


def listening_port(pid, limit=60):
    """The TCP port the process listens on, read from /proc: the program binds port 0 itself."""
    end = time.time() + limit
    while time.time() < end:
        ports = listening_ports(pid)
        if ports:
            return ports[0]
        time.sleep(0.05)
    raise AssertionError("serve never listened")


class HeldPort:
    """A loopback port this test holds for as long as it runs: bound and never listened on, so a
    connection to it is refused, and the kernel gives its number to nobody else meanwhile."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.url = "http://127.0.0.1:%d" % self.port

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def ephemeral_range():
    """The kernel's range of ports for port-0 binds and connections' source ports."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            lo, hi = (int(x) for x in f.read().split())
            return lo, hi
    except (OSError, ValueError):
        return 32768, 60999


def port_outside_ephemeral(tries=50):
    """A port for a child that must be handed a number and cannot bind 0: one outside the kernel's
    ephemeral range, so no port-0 bind and no connection's source port can take it; checked
    bindable just before. A caller whose child still finds it taken starts again with another."""
    lo, hi = ephemeral_range()
    spans = [(p, q) for p, q in ((20000, min(lo - 1, 32767)), (max(hi + 1, 61000), 65535)) if p <= q]
    if not spans:
        spans = [(10000, lo - 1)]
    for _ in range(tries):
        a, b = random.choice(spans)
        port = random.randint(a, b)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise AssertionError("no free port outside the ephemeral range %d-%d" % (lo, hi))


SERVE_LINE = re.compile(r"tovrani serve → http://(\S+):(\d+)\n")


def serve_port(read_stderr, proc, limit=60):
    """The port `serve` names in its start line (it binds the port it is given, 0 for one of the
    kernel's choosing, and names the one it got): read_stderr() is its standard error so far."""
    end = time.time() + limit
    while time.time() < end:
        m = SERVE_LINE.search(read_stderr())
        if m:
            return int(m.group(2))
        if proc.poll() is not None:
            raise AssertionError("serve exited %s: %s" % (proc.returncode, read_stderr()))
        time.sleep(0.05)
    raise AssertionError("serve never named its port: " + read_stderr())


def call_json(port, method, path, body=None, timeout=60):
    """(status, the answer decoded, or its bytes when not JSON) of one request to 127.0.0.1:port."""
    import http.client
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request(method, path, body=json.dumps(body) if body is not None else None,
                  headers={"Content-Type": "application/json"} if body is not None else {})
        r = c.getresponse()
        data = r.read()
    finally:
        c.close()
    try:
        return r.status, json.loads(data)
    except ValueError:
        return r.status, data


class ServeProcess:
    """`tovrani serve [args]` with env, in cwd; `web` and `engine` are the two ports it bound itself,
    told apart by the web server's setup route. Its standard error goes to err_path. wrap: a command
    line in front that ends by executing the rest (so the process is serve's own)."""

    def __init__(self, exe, env, err_path, cwd=None, args=(), wrap=()):
        self.err_path = err_path
        self.err = child_log(err_path)
        self.proc = subprocess.Popen([*wrap, exe, "serve", *args], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        self.web = self.engine = None
        end = time.time() + 60
        while time.time() < end and self.engine is None:
            if self.proc.poll() is not None:
                raise AssertionError("serve exited: " + self.stderr())
            ports = set(listening_ports(self.proc.pid))
            if len(ports) >= 2:
                for port in ports:
                    try:
                        st, body = call_json(port, "GET", "/api/setup/status", timeout=5)
                    except OSError:
                        continue
                    if st == 200 and isinstance(body, dict) and "needs_setup" in body:
                        self.web = port
                if self.web is not None:
                    self.engine = min(ports - {self.web})
            time.sleep(0.05)
        if self.engine is None:
            raise AssertionError("serve never listened on both ports: " + self.stderr())

    def stderr(self):
        self.err.flush()
        with open(self.err_path) as f:
            return f.read()

    def chat(self, session, message, model):
        st, r = call_json(self.engine, "POST", "/api/chat", {"message": message, "session_id": session, "model": model})
        assert st == 200 and r.get("status") == "accepted", (st, r)
        return r["chat_id"]

    def done(self, data_dir, chat_id, limit=60):
        """The chat.done event's data of that chat, once the event log has it."""
        def find():
            for e in read_events(data_dir, "chat.done"):
                if (e.get("data") or {}).get("chat_id") == chat_id:
                    return e["data"]
            return None
        return wait_for(find, limit)

    def stop(self):
        interrupt(self.proc)
        self.err.close()


def interrupt(proc, limit=30):
    """Ends a `tovrani` child as Ctrl-C would (it ends every child it started), killed if it
    outlives the limit."""
    if proc.poll() is None:
        proc.send_signal(2)  # SIGINT
        try:
            proc.wait(limit)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class WithFakeModel(unittest.TestCase):
    """Test cases that share one fake model server, `fake`, made by FAKE."""
    FAKE = FakeModelServer

    @classmethod
    def setUpClass(cls):
        cls.fake = cls.FAKE()

    @classmethod
    def tearDownClass(cls):
        cls.fake.close()


class EngineProcess:
    """One `tovrani engine start` on a loopback port it binds itself, against a fake model
    server: `url` is the gateway its banner names, `stderr_lines` what it wrote on standard error."""

    def __init__(self, exe, fake_url, data, home, env, extra=(), model="m", wrap=()):
        self.data, self.home, self.env = data, home, env
        self.args = [exe, "engine", "start", "--bind", "127.0.0.1:0", "--data", data, "--root", home,
                     "--ollama", fake_url, "--model", model] + list(extra)
        self.stderr_lines = []
        self.proc = subprocess.Popen(list(wrap) + self.args, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.banner = read_within(self.proc, lambda: [self.proc.stdout.readline() for _ in range(4)], 120,
                                  "the engine's banner")
        self._err_reader = threading.Thread(target=self._drain_err, daemon=True)
        self._err_reader.start()
        gw = [line for line in self.banner if line.strip().startswith("gateway:")]
        if not gw:
            raise RuntimeError("no banner: %r" % self.banner)
        self.url = gw[0].split()[1]
        self.bind = self.url[len("http://"):]

    def _drain_err(self):
        for line in self.proc.stderr:
            self.stderr_lines.append(line)

    def call(self, method, path, body=None, headers=None, timeout=30):
        """(status, text) of one request; bytes go as they are, anything else as JSON. A body goes as
        application/json unless the headers name its type."""
        data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        headers = dict(headers or {})
        if data is not None and not any(k.lower() == "content-type" for k in headers):
            headers["Content-Type"] = "application/json"
        req = urllib.request.Request(self.url + path, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def json(self, method, path, body=None, headers=None, timeout=30):
        """(status, the answer decoded), or its text when that is not JSON."""
        st, text = self.call(method, path, body, headers, timeout)
        if not text.strip():
            return st, None
        try:
            return st, json.loads(text)
        except ValueError:
            return st, text

    def events(self, topic=None):
        return read_events(self.data, topic)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(30)
        self.proc.stdout.close()
        self.proc.stderr.close()
        # A folder the process made for itself goes with it.
        if getattr(self, "owned_root", None):
            shutil.rmtree(self.owned_root, ignore_errors=True)

"""What the end-to-end tests share: polling with a limit, JSON posts, and the fake model server
as a child process on a port it bound itself."""
import json
import os
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_MODEL_SERVER = os.path.join(HERE, "..", "fakes", "fake_model_server.py")


def wait_for(pred, limit=30.0):
    """pred's first true value within limit seconds, else its value at the end."""
    end = time.time() + limit
    while time.time() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    return pred()


def post(url, body, timeout=10):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    return urllib.request.urlopen(req, timeout=timeout).read()


class FakeModelServer:
    """The fake model server; it ends when its standard input closes."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, FAKE_MODEL_SERVER, "--port", "0", "--exit-on-stdin-eof"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.url = "http://127.0.0.1:%s" % self.proc.stdout.readline().strip()

    def post(self, path, body):
        return post(self.url + path, body)

    def requests(self):
        return json.loads(urllib.request.urlopen(self.url + "/_requests", timeout=10).read())

    def chats(self):
        return [r for r in self.requests() if r.get("path") == "/api/chat"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)
        self.proc.stdout.close()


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

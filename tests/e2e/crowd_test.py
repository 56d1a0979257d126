#!/usr/bin/env python3
"""Sockets held open without a request against a real `tovrani serve`, under Debian's default
descriptor limit (1,024) and under a high one: 1,100 idle connections from 127.0.0.1 and 70 from
each of four more loopback addresses, on the web port and on the engine port alike, and the
owner's new requests on the web port, through /engine/ and on the engine port are still answered
within a second."""
import http.client
import json
import os
import resource
import select
import shutil
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import HeldPort, ServeProcess  # noqa: E402

EXE = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/tovrani")
CODE = "crowd-test-code"
# More than one address may hold, and, under the default limit, more than the server holds in all.
CROWD = [("127.0.0.1", 1100)] + [("127.0.0.%d" % i, 70) for i in range(2, 6)]


def open_idle(port, crowd):
    """Connections to 127.0.0.1:port from each (source, count), none sending a byte; each is
    waited for (bounded) until it is established or failed."""
    socks = []
    for source, count in crowd:
        for _ in range(count):
            s = socket.socket()
            s.bind((source, 0))
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            socks.append(s)
    poller = select.poll()
    for s in socks:
        poller.register(s, select.POLLOUT)
    pending, end = len(socks), time.time() + 10
    while pending and time.time() < end:
        for fd, _ in poller.poll(100):
            poller.unregister(fd)
            pending -= 1
    return socks


def backlog(port):
    """Connections to the listener on port that the server has not yet accepted, from /proc."""
    waiting = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.read().splitlines()[1:]:
                cols = row.split()
                if cols[3] == "0A" and int(cols[1].split(":")[1], 16) == port:
                    waiting += int(cols[4].split(":")[1], 16)
    return waiting


def descriptor_limit(pid):
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    raise AssertionError("no descriptor limit")


class Crowd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Some 5,000 sockets of this process at once.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 6000:
            raise unittest.SkipTest("the descriptor limit (%d) leaves no room for the crowd" % hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tovrani-e2e-crowd-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.model = HeldPort()
        self.addCleanup(self.model.close)
        data = os.path.join(self.dir, "data")
        os.makedirs(data)
        os.makedirs(os.path.join(self.dir, "home"))
        with open(os.path.join(data, "tovrani.json"), "w") as f:
            json.dump({"api_token": CODE, "setup_completed_at": 1}, f)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("TOVRANI_")}
        self.env.update({"HOME": os.path.join(self.dir, "home"), "TOVRANI_DATA_DIR": data, "TOVRANI_PORT": "0",
                         "TOVRANI_MODEL_URL": self.model.url, "TOVRANI_EMBED_PREPROVISION": "0"})

    def serve(self, wrap=()):
        serve = ServeProcess(EXE, self.env, os.path.join(self.dir, "serve.err"), wrap=wrap)
        self.addCleanup(serve.stop)
        return serve

    def owner(self, port, path):
        """The status of the owner's request on a new connection, which must come within a second."""
        start = time.monotonic()
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=1.0)
        try:
            c.request("GET", path, headers={"Authorization": "Bearer " + CODE})
            r = c.getresponse()
            r.read()
            status = r.status
        except OSError as e:
            self.fail("%s on port %d: %r after %.2f s" % (path, port, e, time.monotonic() - start))
        finally:
            c.close()
        return status

    def held_open(self, serve):
        crowd = []
        try:
            for port in (serve.web, serve.engine):
                crowd += open_idle(port, CROWD)
            # The crowd is held once the server has taken it in. A server that stops taking it (one
            # out of descriptors) is asked all the same, well before its head time-out would
            # close the crowd's connections.
            last, stalled = None, time.time()
            while True:
                left = backlog(serve.web) + backlog(serve.engine)
                if left == 0 or time.time() - stalled > 3.0:
                    break
                if left != last:
                    last, stalled = left, time.time()
                time.sleep(0.2)
            for port, path in ((serve.web, "/api/version"), (serve.web, "/engine/api/state"),
                               (serve.engine, "/api/state")):
                with self.subTest(port=port, path=path):
                    self.assertEqual(self.owner(port, path), 200)
        finally:
            for s in crowd:
                s.close()

    def test_default_descriptor_limit(self):
        serve = self.serve(wrap=("bash", "-c", 'ulimit -n 1024 && exec "$@"', "bash"))
        self.assertEqual(descriptor_limit(serve.proc.pid), 1024)
        self.held_open(serve)

    def test_high_descriptor_limit(self):
        # Started with the default soft limit under a high hard one: serve raises its own.
        serve = self.serve(wrap=("bash", "-c", 'ulimit -Sn 1024 && exec "$@"', "bash"))
        self.assertGreater(descriptor_limit(serve.proc.pid), 4096)
        self.held_open(serve)


if __name__ == "__main__":
    unittest.main()

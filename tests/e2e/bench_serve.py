#!/usr/bin/env python3
"""Benchmarks of `tovrani serve` (run by hand, not by ctest), one JSON line per figure
(tests/e2e/bench_support.py) with its floor or peer from the same run:
  python3 tests/e2e/bench_serve.py build/tovrani [--quick]   (--quick: only 1 and 2)
1. serve_ready_p50: exec to the first answer of /api/setup/status on an existing data folder, 20
   starts; peer: a minimal Node HTTP server, exec to its first answer, its starts interleaved with
   serve's (goal: ratio <= 0.35);
2. status_p50: a whole `tovrani status` (exec to exit) against an instance started by `tovrani
   start`, 50 runs; floor: the same HTTP request made by curl, exec to exit;
3. serve_idle_rss: RSS 10 s after the first answer, beside the minimal Node server's at the same
   moment (goal: ratio <= 0.5); serve_idle_libcurl: whether libcurl is mapped in that idle serve,
   which made no request of its own to a remote host (goal: 0);
4. proxy_fan_in_p50/_p99: 1,000 concurrent keep-alive clients, each from its own loopback source
   address, on /engine/api/state through the engine proxy to a stand-in gateway; floor: the same
   clients on the stand-in gateway directly;
5. upload_peak_rss: how much higher serve's peak RSS stands after 8 concurrent 50 MB uploads
   through /engine/api/attachments (goal: <= 100 MiB)."""
import asyncio
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_support import emit, pct  # noqa: E402
from e2e_support import SERVE_LINE, HeldPort, port_outside_ephemeral  # noqa: E402


# The model server's address: a port held closed for the bench's life.
CLOSED = HeldPort()


def start(exe, data, extra=None):
    """serve on port 0; bound_port(p) reads the port it names."""
    env = dict(os.environ, TOVRANI_DATA_DIR=data, HOME=data, TOVRANI_PORT="0", TOVRANI_MODEL_URL=CLOSED.url)
    env.update(extra or {})
    return subprocess.Popen([exe, "serve"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def bound_port(p):
    """The port serve names in its start line; the rest of its standard error is drained."""
    for line in p.stderr:
        m = SERVE_LINE.search(line)
        if m:
            threading.Thread(target=lambda: [None for _ in p.stderr], daemon=True).start()
            return int(m.group(2))
    raise RuntimeError("serve exited before naming its port")


def first_answer(port, proc, limit=30):
    req = b"GET /api/setup/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    end = time.time() + limit
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(req)
                if s.recv(16):
                    return
        except OSError:
            time.sleep(0.001)
    raise RuntimeError("no answer")


def exec_times(cmd, n, env=None):
    xs = []
    for _ in range(n):
        t0 = time.perf_counter()
        subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        xs.append((time.perf_counter() - t0) * 1000)
    return xs


# The peer: Node's own HTTP server answering every request, nothing else loaded.
NODE_SERVER = ("const s = require('http').createServer((q, r) => { r.setHeader('Content-Type', "
               "'application/json'); r.end('{}'); }); s.listen(0, '127.0.0.1', () => "
               "process.stderr.write('port ' + s.address().port + '\\n'));")


def start_node():
    return subprocess.Popen([shutil.which("node"), "-e", NODE_SERVER], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)


def node_port(p):
    line = p.stderr.readline()
    if not line.startswith("port "):
        raise RuntimeError("node server did not start: " + line)
    return int(line.split()[1])


def ready_ms(launch, port_of):
    """exec to the first answer, and the process (still running)."""
    t0 = time.perf_counter()
    p = launch()
    first_answer(port_of(p), p)
    return (time.perf_counter() - t0) * 1000, p


def stop(p):
    p.send_signal(signal.SIGINT)
    p.wait()


def readiness(exe, data):
    times, peer = [], []
    for _ in range(20):
        ms, p = ready_ms(lambda: start(exe, data), bound_port)
        times.append(ms)
        stop(p)
        ms, p = ready_ms(start_node, node_port)
        peer.append(ms)
        stop(p)
    emit("serve_ready_p50", statistics.median(times), "ms", "node_http_server_ready_p50", statistics.median(peer),
         "ratio <= 0.35", worst=round(max(times), 3))


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int([l for l in f if l.startswith("VmRSS")][0].split()[1]) / 1024


def mapped(pid, name):
    with open("/proc/%d/maps" % pid) as f:
        return any(name in line for line in f)


def status_latency(exe, data):
    port = port_outside_ephemeral()  # `start` hands serve a port it must bind
    bin_dir = tempfile.mkdtemp(prefix="tovrani-bench-bin-")
    with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
    env = dict(os.environ, TOVRANI_DATA_DIR=data, HOME=data, TOVRANI_PORT=str(port),
               TOVRANI_MODEL_URL=CLOSED.url,
               PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
    subprocess.run([exe, "start"], env=env, check=True, stdout=subprocess.DEVNULL)
    try:
        times = []
        for _ in range(50):
            t0 = time.perf_counter()
            out = subprocess.run([exe, "status"], env=env, check=True, capture_output=True, text=True).stdout
            times.append((time.perf_counter() - t0) * 1000)
            assert out.startswith("tovrani: running"), out
        curl = shutil.which("curl")
        floor = exec_times([curl, "-s", "-o", os.devnull, "http://127.0.0.1:%d/api/state" % port], 50) if curl else []
        emit("status_p50", statistics.median(times), "ms", "curl_api_state_p50",
             statistics.median(floor) if floor else None, None, worst=round(max(times), 3))
    finally:
        subprocess.run([exe, "stop"], env=env, stdout=subprocess.DEVNULL)
        shutil.rmtree(bin_dir, ignore_errors=True)


def idle_rss(exe, data):
    p = start(exe, data)
    first_answer(bound_port(p), p)
    n = start_node()
    first_answer(node_port(n), n)
    time.sleep(10)
    rss, peer, curl = rss_mib(p.pid), rss_mib(n.pid), mapped(p.pid, "libcurl")
    emit("serve_idle_rss", rss, "MiB", "node_http_server_idle_rss", peer, "ratio <= 0.5")
    emit("serve_idle_libcurl", 1 if curl else 0, "mapped", None, None, "0")
    stop(p)
    stop(n)


def peak_rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int([l for l in f if l.startswith("VmHWM")][0].split()[1]) / 1024


def upload(port, payload, errors):
    import http.client
    head = (b"--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
            b"Content-Type: application/octet-stream\r\n\r\n")
    tail = b"\r\n--B--\r\n"
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    try:
        c.request("POST", "/engine/api/attachments", body=iter([head, payload, tail]),
                  headers={"Content-Type": "multipart/form-data; boundary=B",
                           "Content-Length": str(len(head) + len(payload) + len(tail))})
        r = c.getresponse()
        body = r.read()
        if r.status != 200:
            errors.append((r.status, body[:200]))
    finally:
        c.close()


def upload_rss(exe, data):
    p = start(exe, data)
    port = bound_port(p)
    first_answer(port, p)
    before = peak_rss_mib(p.pid)
    payload = os.urandom(50 * 1000 * 1000)
    errors = []
    threads = [threading.Thread(target=upload, args=(port, payload, errors)) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    emit("upload_peak_rss", peak_rss_mib(p.pid) - before, "MiB", None, None, "<= 100", errors=len(errors))
    if errors:
        print(errors[0], file=sys.stderr)
    stop(p)


async def gateway(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            if not head:
                return
            body = b'{"app":"tovrani-engine"}'
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                         % (len(body), body))
            await writer.drain()
    except (Exception, asyncio.CancelledError):
        pass
    finally:
        writer.close()


async def client(i, port, lat, errors, rounds):
    src = "127.%d.%d.%d" % (1 + i // 62500, (i // 250) % 250, 2 + i % 250)
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(src, 0))
    except OSError:
        errors.append("connect")
        return
    for _ in range(rounds):
        t0 = time.perf_counter()
        writer.write(b"GET /engine/api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        await writer.drain()
        head = await reader.readuntil(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        await reader.readexactly(length)
        if not head.startswith(b"HTTP/1.1 200"):
            errors.append(head.split(b"\r\n")[0])
        lat.append((time.perf_counter() - t0) * 1000)
    writer.close()


async def clients(port):
    lat, errors = [], []
    t0 = time.perf_counter()
    await asyncio.gather(*(client(i, port, lat, errors, 5) for i in range(1000)))
    return lat, errors, time.perf_counter() - t0


async def fan_in(exe, data):
    gw = await asyncio.start_server(gateway, "127.0.0.1", 0)
    gw_port = gw.sockets[0].getsockname()[1]
    p = start(exe, data, {"TOVRANI_ENGINE_ADDR": "127.0.0.1:%d" % gw_port})
    port = bound_port(p)
    await asyncio.get_running_loop().run_in_executor(None, first_answer, port, p)
    lat, errors, secs = await clients(port)
    floor, _, _ = await clients(gw_port)
    for q in (50, 99):
        emit("proxy_fan_in_p%d" % q, pct(lat, q), "ms", "gateway_direct_p%d" % q, pct(floor, q), None,
             ok=len(lat), errors=len(errors), req_per_s=round(len(lat) / secs))
    p.send_signal(signal.SIGINT)
    p.wait()
    gw.close()


def main():
    exe = sys.argv[1]
    data = tempfile.mkdtemp(prefix="tovrani-bench-")
    try:
        p = start(exe, data)  # lay the data folder out once
        bound_port(p)
        time.sleep(2)
        p.send_signal(signal.SIGINT)
        p.wait()
        readiness(exe, data)
        status_latency(exe, data)
        if "--quick" not in sys.argv:
            idle_rss(exe, data)
        if "--quick" not in sys.argv:
            asyncio.run(fan_in(exe, data))
        if "--quick" not in sys.argv:
            upload_rss(exe, data)
    finally:
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()

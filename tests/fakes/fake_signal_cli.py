#!/usr/bin/env python3
"""A fake signal-cli for tests: speaks signal-cli's JSON-RPC line protocol on standard input
and output ("-a <number> --config <folder> jsonRpc").

- startLink answers with a link address; finishLink writes <config>/data/accounts.json with
  the number in FAKE_SIGNAL_NUMBER (default +15550001) and answers.
- send refuses a message over 2000 characters with an error; otherwise it answers with a
  timestamp (counting up from FAKE_SIGNAL_TS, default 1700000100000) and then, as a linked
  device sees it, echoes the message back as a sync transcript.
- With FAKE_SIGNAL_CONTROL=host:port the fake connects there (the test's loopback control
  socket), reports {"event":"start","args":[...]} and every input line as
  {"event":"stdin","line":...}, and obeys control lines: {"out": "<line>"} is written to
  standard output, {"exit": code} ends the process, {"hang": "startLink"|"finishLink"} leaves
  that request unanswered.
"""
import json
import os
import socket
import sys
import threading

out_lock = threading.Lock()
hang = set(filter(None, os.environ.get("FAKE_SIGNAL_HANG", "").split(",")))
next_ts = [int(os.environ.get("FAKE_SIGNAL_TS", "1700000100000"))]
control = None
MAX_MESSAGE = 2000  # the longest text one message takes; a longer one is refused
control_lock = threading.Lock()


def emit(obj_or_line):
    line = obj_or_line if isinstance(obj_or_line, str) else json.dumps(obj_or_line)
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def report(obj):
    if control is None:
        return
    with control_lock:
        try:
            control.sendall((json.dumps(obj) + "\n").encode())
        except OSError:
            pass


def args_value(args, flag):
    return args[args.index(flag) + 1] if flag in args and args.index(flag) + 1 < len(args) else ""


def control_loop(sock):
    buf = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            os._exit(0)
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            cmd = json.loads(line)
            if "out" in cmd:
                emit(cmd["out"])
            if "hang" in cmd:
                hang.add(cmd["hang"])
            if "exit" in cmd:
                sys.stdout.flush()
                os._exit(int(cmd["exit"]))


def handle(req, args):
    method, rid = req.get("method"), req.get("id")
    if method in hang:
        return
    if method == "startLink":
        emit({"jsonrpc": "2.0", "result": {"deviceLinkUri": "sgnl://linkdevice?uuid=fake-link&pub_key=AAAA"},
              "id": rid})
    elif method == "finishLink":
        folder = os.path.join(args_value(args, "--config"), "data")
        os.makedirs(folder, exist_ok=True)
        number = os.environ.get("FAKE_SIGNAL_NUMBER", "+15550001")
        with open(os.path.join(folder, "accounts.json"), "w") as fh:
            json.dump({"accounts": [{"number": number, "uuid": "u-owner", "path": "1"}], "version": 2}, fh)
        emit({"jsonrpc": "2.0", "result": {"number": number}, "id": rid})
    elif method == "send" and len((req.get("params") or {}).get("message") or "") > MAX_MESSAGE:
        emit({"jsonrpc": "2.0", "error": {"code": -1, "message": "Message text is longer than %d characters"
                                          % MAX_MESSAGE}, "id": rid})
    elif method == "send":
        ts = next_ts[0]
        next_ts[0] += 1
        params = req.get("params") or {}
        emit({"jsonrpc": "2.0", "result": {"timestamp": ts, "results": [{"type": "SUCCESS"}]}, "id": rid})
        sent = {"timestamp": ts, "message": params.get("message", "")}
        if "groupId" in params:
            sent["groupInfo"] = {"groupId": params["groupId"], "type": "DELIVER"}
        else:
            recipient = (params.get("recipient") or [""])[0]
            sent["destination"] = recipient
            sent["destinationNumber"] = recipient if recipient.startswith("+") else None
            sent["destinationUuid"] = None if recipient.startswith("+") else recipient
        number = args_value(args, "-a")
        emit({"jsonrpc": "2.0", "method": "receive", "params": {"envelope": {
            "source": number, "sourceNumber": number, "sourceUuid": "u-owner", "sourceName": "Owner",
            "sourceDevice": 1, "timestamp": ts, "syncMessage": {"sentMessage": sent}}, "account": number}})
    elif rid is not None:
        emit({"jsonrpc": "2.0", "error": {"code": -32601, "message": "Method not implemented"}, "id": rid})


def main():
    global control
    args = sys.argv[1:]
    if os.environ.get("FAKE_SIGNAL_CONTROL"):
        host, port = os.environ["FAKE_SIGNAL_CONTROL"].rsplit(":", 1)
        control = socket.create_connection((host, int(port)))
        report({"event": "start", "args": args})
        threading.Thread(target=control_loop, args=(control,), daemon=True).start()
    for line in sys.stdin:
        line = line.rstrip("\n")
        report({"event": "stdin", "line": line})
        try:
            req = json.loads(line)
        except ValueError:
            continue
        handle(req, args)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Scripted fake model server for tests: speaks the Ollama API (/api/chat as NDJSON,
/api/show, /api/tags, /api/generate) and the OpenAI-style API (/v1/chat/completions as
server-sent events, /v1/models), answers chats from a script of replies and records every
request it got.

Start:  fake_model_server.py --port 0 [--script script.json] [--tls-cert c.pem --tls-key k.pem]
        The first line on standard output is the bound port. With --exit-on-stdin-eof the
        server ends when its standard input closes (so it dies with the test that started it).

Control endpoints (not recorded):
  POST /_script     replace the script with the JSON body
  POST /_replies    append the JSON body (one reply or a list) to the reply queue
  GET  /_requests   the recorded requests, oldest first ("client_left": true on a hanging reply
                    whose client went away)
  POST /_reset      forget recorded requests
  POST /_open       {"gate": "name"}: let the streams waiting at that gate go on (and any that reach it later)
  GET  /_health     "ok"

Script:
  {
    "models": [{"name": "m", "parameter_size": "7B", "capabilities": ["completion", "thinking", "tools"],
                "model_info": {"llama.context_length": 8192}}],   # model_info optional
    "replies": [reply, ...],        # taken in order by chat requests (first one whose "match" fits)
    "default_reply": reply,         # when no queued reply fits; default: the text "ok"
    "embed": {                      # /api/embed and /v1/embeddings
      "vectors": {"text": [1, 0]},  # a scripted vector per input text; others get
                                    # [len(text), number of "a" bytes + 1, 1]
      "reverse": false,             # /v1/embeddings: list the data in reverse index order
      "error": "boom",              # answer this error instead of vectors
      "short": false,               # one vector fewer than inputs
      "delay_ms": 0
    },
    "pull": {                       # /api/pull
      "status": 200,
      "lines": [{"status": "pulling"}, {"status": "success"}],   # NDJSON lines, in order; a line
                                    # {"gate": "name"} holds the stream there until the gate opens
      "long_line_first": false      # a line over 1 MiB before the scripted ones
    }
  }
Reply:
  {
    "match": {"path": "/api/chat", "model": "m"},   # optional; both keys optional. /api/generate
                                                    # answers 200 unless a reply names its path
    "status": 200, "headers": {"Retry-After": "3"}, "body": "raw body for a non-200 status",
    "delay_headers_ms": 0,       # wait before sending the status line (chat and /api/generate)
    "events": [event, ...],      # streamed in order
    "done_reason": "stop",       # Ollama "done_reason" / OpenAI "finish_reason" of the last chunk
    "usage": {"prompt_tokens": 3, "completion_tokens": 5},
    "durations": {"load_duration": 1, ...},        # Ollama only, added to the final line
    "timings": {"prompt_ms": 1.5, "predicted_ms": 2.5},  # OpenAI only, on the last chunk
    "no_done": false,            # OpenAI: leave out "data: [DONE]"; Ollama: leave out the done line
    "hang": false                # after the events (no closing lines), keep the stream open until the client leaves
  }
Event (rendered in the wire format of the endpoint asked):
  {"text": "..."}                       answer text
  {"thinking": "..."}                   Ollama message.thinking / OpenAI delta.reasoning_content
  {"reasoning": "..."}                  OpenAI delta.reasoning
  {"content_parts": [...]}              OpenAI delta.content as a list of parts
  {"tool_call": {"index": 0, "id": "c1", "name": "f", "arguments": "{\\"a\\":"}}
                                        OpenAI: one fragment; Ollama: a whole call whose
                                        "arguments" is a JSON object (or text holding one)
  {"usage": {...}}                      OpenAI: a chunk with usage and empty choices
  {"error": "boom"}                     Ollama: an error line in the stream
  {"raw": "any line"}                   written as it stands plus a line feed
  {"delay_ms": 100}                     a pause
  {"gate": "name"}                      wait until the test opens the gate (POST /_open), so a
                                        client's state between two pieces can be read for certain
  {"tokens": {"count": 100000, "text": "tok"}}   many small answer pieces, sent in bulk
  {"drop": true}                        close the connection here, mid-stream
  {"paced": {"pieces": ["a", "b"], "rate": 20}}     answer pieces at `rate` pieces a second
  {"paced": {"count": 20000, "rate": 500, "prefix": "w"}}
                                        numbered pieces "w1 ", "w2 ", … at `rate` a second, so a
                                        client can tell a dropped piece from a repeated one
  {"paced": {"count": 200, "rate": 100, "stamp": true}}
                                        pieces "<ns> " carrying the CLOCK_MONOTONIC nanoseconds at
                                        which each left, so a client on this host measures the delay
"""

import argparse
import json
import socket
import sys
import threading
import time

import fake_http


class State:
    def __init__(self, script):
        self.lock = threading.Lock()
        self.requests = []
        self.gates = {}
        self.set_script(script or {})

    def set_script(self, script):
        with self.lock:
            self.models = list(script.get("models", []))
            self.replies = list(script.get("replies", []))
            self.default_reply = script.get("default_reply", {"events": [{"text": "ok"}]})
            self.embed = dict(script.get("embed", {}))
            self.pull = dict(script.get("pull", {}))

    def add_replies(self, replies):
        if isinstance(replies, dict):
            replies = [replies]
        with self.lock:
            self.replies.extend(replies)

    def gate(self, name):
        with self.lock:
            return self.gates.setdefault(name, threading.Event())

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)

    def take_reply(self, path, model, exact_path=False):
        with self.lock:
            for i, r in enumerate(self.replies):
                m = r.get("match") or {}
                if "path" in m and m["path"] != path:
                    continue
                if exact_path and m.get("path") != path:
                    continue
                if "model" in m and m["model"] != model:
                    continue
                return self.replies.pop(i)
            return self.default_reply

    def model(self, name):
        with self.lock:
            for m in self.models:
                if m.get("name") == name:
                    return m
        return None


class Drop(Exception):
    """Raised by a {"drop": true} event: the connection is closed without ending the stream."""


class Handler(fake_http.Handler):
    server_version = "fake-model-server"

    def setup(self):
        super().setup()
        # Pieces go out as they are written: with Nagle on, a small write that follows another
        # waits for the peer's delayed ack (~40 ms), and every timing taken through this fake lies.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("[fake-model] " + (fmt % args) + "\n")

    # ---- plumbing ----

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n > 0:
            return self.rfile.read(n)
        if (self.headers.get("Transfer-Encoding") or "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        return b""

    def start_stream(self, content_type, headers=None):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Transfer-Encoding", "chunked")
        for k, v in (headers or {}).items():
            self.send_header(k, str(v))
        self.end_headers()

    def chunk(self, data):
        if isinstance(data, str):
            data = data.encode()
        if not data:
            return
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def end_stream(self):
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def hang(self):
        # Keep the stream open until the client goes away or the server stops.
        self.connection.settimeout(0.2)
        while not self.server.stopping:
            try:
                if self.connection.recv(1, socket.MSG_PEEK) == b"":
                    # The client ended the request; recorded for tests that cut a call short.
                    with self.server.state.lock:
                        self.entry["client_left"] = True
                    return
            except socket.timeout:
                continue
            except OSError:
                return
            time.sleep(0.05)

    # ---- dispatch ----

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_DELETE(self):
        self.dispatch("DELETE")

    def dispatch(self, method):
        body = self.read_body()
        path = self.path.split("?", 1)[0]
        state = self.server.state
        try:
            if path.startswith("/_"):
                return self.control(method, path, body)
            text = body.decode("utf-8", "replace")
            try:
                parsed = json.loads(text) if text.strip() else None
            except ValueError:
                parsed = None
            self.entry = {
                "method": method,
                "path": path,
                "headers": {k: v for k, v in self.headers.items()},
                "body": text,
                "json": parsed,
                "time": time.time(),
            }
            state.record(self.entry)
            model = parsed.get("model", "") if isinstance(parsed, dict) else ""
            if path == "/api/chat" and method == "POST":
                return self.chat(state.take_reply(path, model), "ollama", model)
            if path.endswith("/chat/completions") and method == "POST":
                return self.chat(state.take_reply("/v1/chat/completions", model), "openai", model)
            if path == "/api/show" and method == "POST":
                m = state.model(model)
                if m is None:
                    return self.send_json(404, {"error": "model '%s' not found" % model})
                return self.send_json(200, {"capabilities": m.get("capabilities", ["completion"]),
                                            "details": {"parameter_size": m.get("parameter_size", "")},
                                            "model_info": m.get("model_info", {})})
            if path == "/api/tags" and method == "GET":
                with state.lock:
                    models = [{"name": m.get("name", ""), "model": m.get("name", ""),
                               "details": {"parameter_size": m.get("parameter_size", "")}}
                              for m in state.models]
                return self.send_json(200, {"models": models})
            if path == "/api/generate" and method == "POST":
                r = state.take_reply(path, model, exact_path=True) if self.has_reply_for(path) else None
                if r and r.get("delay_headers_ms"):
                    time.sleep(r["delay_headers_ms"] / 1000.0)
                if r and r.get("status", 200) != 200:
                    return self.send_raw(r["status"], r.get("body", ""), r.get("headers"))
                return self.send_json(200, {"model": model, "response": "", "done": True})
            if path == "/api/embed" and method == "POST":
                return self.embeddings(parsed, "ollama")
            if path.endswith("/v1/embeddings") and method == "POST":
                return self.embeddings(parsed, "openai")
            if path == "/api/pull" and method == "POST":
                return self.pull()
            if path.endswith("/v1/models") and method == "GET":
                with state.lock:
                    data = [{"id": m.get("name", ""), "object": "model"} for m in state.models]
                return self.send_json(200, {"object": "list", "data": data})
            return self.send_json(404, {"error": "not found: %s %s" % (method, path)})
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def embeddings(self, parsed, wire):
        with self.server.state.lock:
            e = dict(self.server.state.embed)
        if e.get("delay_ms"):
            time.sleep(e["delay_ms"] / 1000.0)
        if e.get("error"):
            err = e["error"] if wire == "ollama" else {"message": e["error"]}
            return self.send_json(200, {"error": err})
        inputs = parsed.get("input", []) if isinstance(parsed, dict) else []
        scripted = e.get("vectors", {})
        vecs = [scripted.get(t, [float(len(t)), float(t.count("a") + 1), 1.0]) for t in inputs]
        if e.get("short"):
            vecs = vecs[:-1]
        if wire == "ollama":
            return self.send_json(200, {"embeddings": vecs})
        data = [{"index": i, "embedding": v} for i, v in enumerate(vecs)]
        if e.get("reverse"):
            data.reverse()
        return self.send_json(200, {"data": data})

    def pull(self):
        with self.server.state.lock:
            p = dict(self.server.state.pull)
        status = p.get("status", 200)
        if status != 200:
            return self.send_raw(status, json.dumps({"error": "pull refused"}))
        items = p.get("lines", [{"status": "pulling manifest"}, {"status": "success"}])
        if any("gate" in x for x in items):
            # Streamed line by line, holding at each gate until the test opens it.
            self.start_stream("application/x-ndjson")
            for x in items:
                if "gate" in x:
                    self.wait_gate(x["gate"])
                else:
                    self.chunk(json.dumps(x) + "\n")
            return self.end_stream()
        lines = [json.dumps(x) for x in items]
        if p.get("long_line_first"):
            lines.insert(0, json.dumps({"status": "x" * (1100 * 1024)}))
        return self.send_raw(200, "".join(l + "\n" for l in lines), content_type="application/x-ndjson")

    def has_reply_for(self, path):
        with self.server.state.lock:
            return any((r.get("match") or {}).get("path") == path for r in self.server.state.replies)

    def control(self, method, path, body):
        state = self.server.state
        if path == "/_health":
            return self.send_raw(200, "ok", content_type="text/plain")
        if path == "/_requests" and method == "GET":
            with state.lock:
                reqs = list(state.requests)
            return self.send_json(200, reqs)
        if path == "/_reset" and method == "POST":
            with state.lock:
                state.requests.clear()
            return self.send_json(200, {"ok": True})
        if path == "/_script" and method == "POST":
            state.set_script(json.loads(body or b"{}"))
            return self.send_json(200, {"ok": True})
        if path == "/_replies" and method == "POST":
            state.add_replies(json.loads(body or b"[]"))
            return self.send_json(200, {"ok": True})
        if path == "/_open" and method == "POST":
            state.gate(str(json.loads(body or b"{}").get("gate", ""))).set()
            return self.send_json(200, {"ok": True})
        return self.send_json(404, {"error": "unknown control path"})

    # ---- chat ----

    def chat(self, reply, wire, model):
        if reply.get("delay_headers_ms"):
            time.sleep(reply["delay_headers_ms"] / 1000.0)
        status = reply.get("status", 200)
        if status != 200:
            return self.send_raw(status, reply.get("body", ""), reply.get("headers"))
        try:
            if wire == "ollama":
                self.start_stream("application/x-ndjson", reply.get("headers"))
                self.stream_ollama(reply, model)
            else:
                self.start_stream("text/event-stream", reply.get("headers"))
                self.stream_openai(reply, model)
        except Drop:
            self.wfile.flush()
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.close_connection = True
            return
        if reply.get("hang"):
            self.hang()
            self.close_connection = True
            return
        self.end_stream()

    def stream_ollama(self, reply, model):
        def line(message, **extra):
            obj = {"model": model, "created_at": "2024-01-01T00:00:00Z", "message": message, "done": False}
            obj.update(extra)
            return json.dumps(obj) + "\n"

        for ev in reply.get("events") or []:
            if ev.get("drop"):
                raise Drop()
            if "delay_ms" in ev:
                time.sleep(ev["delay_ms"] / 1000.0)
            elif "gate" in ev:
                self.wait_gate(ev["gate"])
            elif "text" in ev:
                self.chunk(line({"role": "assistant", "content": ev["text"]}))
            elif "thinking" in ev:
                self.chunk(line({"role": "assistant", "content": "", "thinking": ev["thinking"]}))
            elif "tool_call" in ev:
                tc = ev["tool_call"]
                args = tc.get("arguments", {})
                if isinstance(args, str):
                    args = json.loads(args) if args.strip() else {}
                fn = {"name": tc.get("name", ""), "arguments": args}
                if "index" in tc:
                    fn["index"] = tc["index"]
                call = {"function": fn}
                if tc.get("id"):
                    call["id"] = tc["id"]
                self.chunk(line({"role": "assistant", "content": "", "tool_calls": [call]}))
            elif "error" in ev:
                self.chunk(json.dumps({"error": ev["error"]}) + "\n")
            elif "raw" in ev:
                self.chunk(ev["raw"] + "\n")
            elif "tokens" in ev:
                self.bulk([line({"role": "assistant", "content": ev["tokens"].get("text", "x")})]
                          * int(ev["tokens"].get("count", 1)))
            elif "paced" in ev:
                self.paced(ev["paced"], lambda t: line({"role": "assistant", "content": t}))
        if reply.get("no_done") or reply.get("hang"):
            return
        usage = reply.get("usage", {})
        final = {"model": model, "created_at": "2024-01-01T00:00:00Z",
                 "message": {"role": "assistant", "content": ""}, "done": True,
                 "done_reason": reply.get("done_reason", "stop")}
        if "prompt_tokens" in usage:
            final["prompt_eval_count"] = usage["prompt_tokens"]
        if "completion_tokens" in usage:
            final["eval_count"] = usage["completion_tokens"]
        final.update(reply.get("durations", {}))
        self.chunk(json.dumps(final) + "\n")

    def stream_openai(self, reply, model):
        def chunk_obj(delta=None, finish=None, **extra):
            obj = {"id": "chatcmpl-fake", "object": "chat.completion.chunk", "created": 1, "model": model,
                   "choices": [{"index": 0, "delta": delta or {}, "finish_reason": finish}]}
            obj.update(extra)
            return "data: " + json.dumps(obj) + "\n\n"

        for ev in reply.get("events") or []:
            if ev.get("drop"):
                raise Drop()
            if "delay_ms" in ev:
                time.sleep(ev["delay_ms"] / 1000.0)
            elif "gate" in ev:
                self.wait_gate(ev["gate"])
            elif "text" in ev:
                self.chunk(chunk_obj({"content": ev["text"]}))
            elif "thinking" in ev:
                self.chunk(chunk_obj({"reasoning_content": ev["thinking"]}))
            elif "reasoning" in ev:
                self.chunk(chunk_obj({"reasoning": ev["reasoning"]}))
            elif "content_parts" in ev:
                self.chunk(chunk_obj({"content": ev["content_parts"]}))
            elif "tool_call" in ev:
                tc = ev["tool_call"]
                frag = {"index": tc.get("index", 0)}
                if "id" in tc:
                    frag["id"] = tc["id"]
                frag["type"] = "function"
                fn = {}
                if "name" in tc:
                    fn["name"] = tc["name"]
                args = tc.get("arguments", "")
                fn["arguments"] = args if isinstance(args, str) else json.dumps(args)
                frag["function"] = fn
                self.chunk(chunk_obj({"tool_calls": [frag]}))
            elif "usage" in ev:
                obj = {"id": "chatcmpl-fake", "object": "chat.completion.chunk", "created": 1, "model": model,
                       "choices": [], "usage": ev["usage"]}
                self.chunk("data: " + json.dumps(obj) + "\n\n")
            elif "error" in ev:
                self.chunk("data: " + json.dumps({"error": {"message": ev["error"]}}) + "\n\n")
            elif "raw" in ev:
                self.chunk(ev["raw"] + "\n")
            elif "tokens" in ev:
                self.bulk([chunk_obj({"content": ev["tokens"].get("text", "x")})] * int(ev["tokens"].get("count", 1)))
            elif "paced" in ev:
                self.paced(ev["paced"], lambda t: chunk_obj({"content": t}))
        if reply.get("hang"):
            return
        extra = {}
        if "usage" in reply:
            extra["usage"] = reply["usage"]
        if "timings" in reply:
            extra["timings"] = reply["timings"]
        if reply.get("done_reason", "stop") or extra:
            self.chunk(chunk_obj({}, reply.get("done_reason", "stop"), **extra))
        if not reply.get("no_done"):
            self.chunk("data: [DONE]\n\n")

    def wait_gate(self, name):
        gate = self.server.state.gate(str(name))
        while not self.server.stopping and not gate.wait(0.1):
            pass

    def paced(self, spec, render):
        # Pieces follow a fixed schedule from the first one, so the rate holds however long one
        # write took; whatever is due goes out in one write.
        pieces = spec.get("pieces")
        if pieces is None:
            prefix = spec.get("prefix", "w")
            pieces = ["%s%d " % (prefix, i) for i in range(1, int(spec.get("count", 1)) + 1)]
        rate = float(spec.get("rate", 100))
        start = time.monotonic()
        i = 0
        while i < len(pieces):
            if self.server.stopping:
                return
            due = min(len(pieces), int((time.monotonic() - start) * rate) + 1)
            if due > i:
                if spec.get("stamp"):
                    pieces[i:due] = ["%d " % time.monotonic_ns()] * (due - i)
                self.chunk("".join(render(p) for p in pieces[i:due]))
                i = due
            if i < len(pieces):
                time.sleep(max(0.0, start + i / rate - time.monotonic()))

    def bulk(self, pieces):
        # Many small lines in large writes, so the client, not this server, sets the pace.
        batch = []
        size = 0
        for p in pieces:
            batch.append(p)
            size += len(p)
            if size >= 256 * 1024:
                self.chunk("".join(batch))
                batch, size = [], 0
        self.chunk("".join(batch))


class Server(fake_http.Server):
    def __init__(self, addr, state, verbose):
        super().__init__(addr, Handler)
        self.state = state
        self.verbose = verbose


def main():
    ap = argparse.ArgumentParser(description="Scripted fake Ollama / OpenAI-compatible model server")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--script", help="JSON file with the script")
    ap.add_argument("--exit-on-stdin-eof", action="store_true")
    ap.add_argument("--tls-cert", help="serve HTTPS with this PEM certificate")
    ap.add_argument("--tls-key", help="the certificate's PEM key")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()

    script = {}
    if args.script:
        with open(args.script) as f:
            script = json.load(f)
    server = Server((args.host, args.port), State(script), args.verbose)
    fake_http.serve(server, args.tls_cert, args.tls_key, args.exit_on_stdin_eof)

if __name__ == "__main__":
    main()

"""Loopback stand-ins of the model APIs that the coding-agent CLIs call, so the real CLIs run
offline: Anthropic's Messages API, OpenAI's Responses API and the Gemini API, each streaming
server-sent events as the service does. One server on a port it binds itself answers all three
(their paths differ). The model behind them calls one tool once and then answers a fixed text;
every request is recorded.

    apis = ModelAPIs()                 # apis.url; Claude Code: ANTHROPIC_BASE_URL = apis.url,
    ...                                # Codex: openai_base_url = apis.url + "/v1",
    apis.close()                       # Gemini CLI: GOOGLE_GEMINI_BASE_URL = apis.url

What the model does (set before the CLI asks):
  answer      the text it ends with ("TOVRANI_PROBE_OK")
  tool        the program's tool Claude Code and Gemini CLI call ("tovrani_models"; None: none).
              Claude Code lists the MCP tools by name only until its ToolSearch tool has loaded
              one, which the model then does first, as Claude models do.
  codex_code  the JavaScript Codex's exec tool runs, through which Codex 0.177 calls every tool
              (by default: list ALL_TOOLS' names, call tovrani_models; None: answer at once)
  drop        Responses API: how many of the next streams break after response.created
  hang        Responses API: requests get no answer at all until close()
The Responses API's WebSocket upgrade is refused, as by a proxy that does not pass it: Codex then
falls back to HTTPS after its reconnects.

Records: apis.requests, one dict per request: api ("anthropic", "openai", "gemini"), path, body,
key (the API key header the request carried), tools (the tool names it offered, Claude Code's
deferred ones included) and results (the texts of the tool results it carried back)."""
import itertools
import json
import re
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CLAUDE_PREFIX = "mcp__tovrani-engine__"
DEFAULT_CODE = ("text(JSON.stringify(ALL_TOOLS.map((t) => t.name)));\n"
                "text(JSON.stringify(await tools.mcp__tovrani_engine__tovrani_models({})));")


def sse(name, data):
    return ("event: %s\ndata: %s\n\n" % (name, json.dumps(data))).encode()


def texts(content):
    """The text of a content value: a string, or the text parts of a list of blocks or items."""
    if isinstance(content, str):
        return content
    out = []
    for b in content if isinstance(content, list) else []:
        if isinstance(b, dict):
            if isinstance(b.get("text"), str):
                out.append(b["text"])
            elif "content" in b:
                out.append(texts(b["content"]))
    return "".join(out)


def strings(value):
    """Every string inside a decoded JSON value: Claude Code names its deferred tools one a line
    in a message's text, which an encoded body would show only with its line breaks escaped."""
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for v in value.values():
            yield from strings(v)
    elif isinstance(value, list):
        for v in value:
            yield from strings(v)


class ModelAPIs:
    def __init__(self):
        self.answer = "TOVRANI_PROBE_OK"
        self.tool = "tovrani_models"
        self.codex_code = DEFAULT_CODE
        self.drop = 0
        self.hang = False
        self.requests = []
        self.lock = threading.Lock()
        self.closing = threading.Event()
        self.ids = itertools.count(1)
        apis = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                # The Responses API's WebSocket upgrade, and anything else: not here.
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(n) if 0 < n <= (64 << 20) else b""
                try:
                    body = json.loads(raw) if raw else {}
                except ValueError:
                    body = {}
                apis.route(self, body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.closing.set()
        self.server.shutdown()
        self.server.server_close()

    def seen(self, api):
        with self.lock:
            return [r for r in self.requests if r["api"] == api]

    def record(self, api, h, body, key, tools, results):
        with self.lock:
            self.requests.append({"api": api, "path": h.path, "body": body, "key": key, "tools": tools,
                                  "results": results})

    def route(self, h, body):
        path = h.path.split("?")[0]
        if path == "/v1/messages":
            return self.anthropic(h, body)
        if path == "/v1/messages/count_tokens":
            return self.whole(h, {"input_tokens": 10})
        if path == "/v1/responses":
            return self.openai(h, body)
        m = re.match(r"^/v1beta/models/([^/:]+):(\w+)$", path)
        if m and m.group(2) == "streamGenerateContent":
            return self.gemini(h, body)
        if m and m.group(2) == "generateContent":
            # Gemini CLI's own side requests (the model router's classifier) want JSON text.
            return self.whole(h, {"candidates": [{"content": {"role": "model", "parts": [{"text": json.dumps(
                {"complexity_reasoning": "A single tool call.", "complexity_score": 10})}]}, "finishReason": "STOP"}]})
        if m and m.group(2) == "countTokens":
            return self.whole(h, {"totalTokens": 10})
        h.send_response(404)
        h.send_header("Content-Length", "0")
        h.end_headers()

    def whole(self, h, obj):
        data = json.dumps(obj).encode()
        h.send_response(200)
        h.send_header("Content-Type", "application/json")
        h.send_header("Content-Length", str(len(data)))
        h.end_headers()
        h.wfile.write(data)

    def stream(self, h, events):
        """Server-sent events, one chunk each, as the services send them."""
        h.send_response(200)
        h.send_header("Content-Type", "text/event-stream")
        h.send_header("Cache-Control", "no-cache")
        h.send_header("Transfer-Encoding", "chunked")
        h.end_headers()
        for ev in events:
            h.wfile.write(b"%x\r\n%s\r\n" % (len(ev), ev))
            h.wfile.flush()
        h.wfile.write(b"0\r\n\r\n")
        h.wfile.flush()

    # ---- Anthropic Messages API

    def anthropic(self, h, body):
        msgs = body.get("messages", [])
        blocks = [b for m in msgs if isinstance(m.get("content"), list) for b in m["content"] if isinstance(b, dict)]
        uses = {b.get("id"): b.get("name") for b in blocks if b.get("type") == "tool_use"}
        results = [(uses.get(b.get("tool_use_id")), texts(b.get("content", ""))) for b in blocks
                   if b.get("type") == "tool_result"]
        tools = [t.get("name") for t in body.get("tools", [])]
        deferred = [n for t in strings([msgs, body.get("system", "")]) for n in re.findall(r"(?<![\w-])(mcp__[\w-]+)", t)]
        self.record("anthropic", h, body, h.headers.get("x-api-key"), sorted(set(tools + deferred)),
                    [t for _, t in results])
        want = CLAUDE_PREFIX + self.tool if self.tool else None
        called = {name for name, _ in results}
        k = next(self.ids)
        call = None
        if want and want not in called:
            if want in tools:
                call = (want, {})
            elif "ToolSearch" in tools and "ToolSearch" not in called:
                call = ("ToolSearch", {"query": "select:" + want})
        if not body.get("stream"):
            return self.whole(h, {"id": "msg_%d" % k, "type": "message", "role": "assistant", "model": body.get("model"),
                                  "content": [{"type": "text", "text": self.answer}], "stop_reason": "end_turn",
                                  "stop_sequence": None, "usage": {"input_tokens": 10, "output_tokens": 5}})
        events = [sse("message_start", {"type": "message_start", "message": {
            "id": "msg_%d" % k, "type": "message", "role": "assistant", "model": body.get("model"), "content": [],
            "stop_reason": None, "stop_sequence": None, "usage": {"input_tokens": 10, "output_tokens": 1}}})]
        if call:
            block = {"type": "tool_use", "id": "toolu_%d" % k, "name": call[0], "input": {}}
            delta = {"type": "input_json_delta", "partial_json": json.dumps(call[1])}
            stop = "tool_use"
        else:
            block = {"type": "text", "text": ""}
            delta = {"type": "text_delta", "text": self.answer}
            stop = "end_turn"
        events += [sse("content_block_start", {"type": "content_block_start", "index": 0, "content_block": block}),
                   sse("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": delta}),
                   sse("content_block_stop", {"type": "content_block_stop", "index": 0}),
                   sse("message_delta", {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                                         "usage": {"output_tokens": 5}}),
                   sse("message_stop", {"type": "message_stop"})]
        self.stream(h, events)

    # ---- OpenAI Responses API

    def openai(self, h, body):
        items = body.get("input", []) if isinstance(body.get("input"), list) else []
        outputs = [i for i in items if i.get("type") in ("custom_tool_call_output", "function_call_output")]
        tools = []
        for i in items:
            if i.get("type") == "additional_tools":
                tools += [t.get("name") for ns in i.get("tools", []) for t in ns.get("tools", [ns])]
        self.record("openai", h, body, h.headers.get("Authorization"), tools,
                    [texts(o.get("output", "")) for o in outputs])
        if self.hang:
            self.closing.wait()
            return self.cut(h)
        k = next(self.ids)
        rid = "resp_%d" % k
        created = sse("response.created", {"type": "response.created", "response": {
            "id": rid, "object": "response", "status": "in_progress", "output": []}})
        with self.lock:
            dropping = self.drop > 0
            self.drop -= 1 if dropping else 0
        if dropping:
            h.send_response(200)
            h.send_header("Content-Type", "text/event-stream")
            h.send_header("Transfer-Encoding", "chunked")
            h.end_headers()
            h.wfile.write(b"%x\r\n%s\r\n" % (len(created), created))
            h.wfile.flush()
            return self.cut(h)
        events = [created]
        if self.codex_code and not outputs:
            item = {"type": "custom_tool_call", "id": "ctc_%d" % k, "call_id": "call_%d" % k, "name": "exec",
                    "input": self.codex_code, "status": "completed"}
            events += [sse("response.output_item.added", {"type": "response.output_item.added", "output_index": 0,
                                                          "item": dict(item, input="", status="in_progress")}),
                       sse("response.custom_tool_call_input.delta", {
                           "type": "response.custom_tool_call_input.delta", "output_index": 0, "item_id": item["id"],
                           "delta": self.codex_code}),
                       sse("response.output_item.done", {"type": "response.output_item.done", "output_index": 0,
                                                         "item": item})]
        else:
            item = {"type": "message", "id": "msg_%d" % k, "role": "assistant", "status": "completed",
                    "content": [{"type": "output_text", "text": self.answer, "annotations": []}]}
            events += [sse("response.output_item.added", {"type": "response.output_item.added", "output_index": 0,
                                                          "item": dict(item, content=[], status="in_progress")}),
                       sse("response.content_part.added", {
                           "type": "response.content_part.added", "output_index": 0, "item_id": item["id"],
                           "content_index": 0, "part": {"type": "output_text", "text": "", "annotations": []}}),
                       sse("response.output_text.delta", {
                           "type": "response.output_text.delta", "output_index": 0, "item_id": item["id"],
                           "content_index": 0, "delta": self.answer}),
                       sse("response.output_text.done", {
                           "type": "response.output_text.done", "output_index": 0, "item_id": item["id"],
                           "content_index": 0, "text": self.answer}),
                       sse("response.output_item.done", {"type": "response.output_item.done", "output_index": 0,
                                                         "item": item})]
        usage = {"input_tokens": 10, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 5,
                 "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 15}
        events.append(sse("response.completed", {"type": "response.completed", "response": {
            "id": rid, "object": "response", "status": "completed", "output": [item], "usage": usage}}))
        self.stream(h, events)

    def cut(self, h):
        """Ends the connection without ending the stream."""
        h.close_connection = True
        try:
            h.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # ---- Gemini API

    def gemini(self, h, body):
        contents = body.get("contents", [])
        parts = [p for c in contents for p in c.get("parts", []) if isinstance(p, dict)]
        results = [json.dumps(p["functionResponse"].get("response")) for p in parts if "functionResponse" in p]
        tools = [f.get("name") for t in body.get("tools", []) for f in t.get("functionDeclarations", [])]
        self.record("gemini", h, body, h.headers.get("x-goog-api-key"), tools, results)
        called = any("functionCall" in p for p in parts)
        if self.tool and not called:
            # The declared function of that tool (Gemini CLI names an MCP tool after its server), or
            # the bare name when none is declared, as a model may try.
            name = next((t for t in tools if t.endswith("_" + self.tool)), self.tool)
            chunks = [[{"functionCall": {"name": name, "args": {}}}]]
        else:
            half = len(self.answer) // 2
            chunks = [[{"text": self.answer[:half]}], [{"text": self.answer[half:]}]]
        events = []
        for i, chunk in enumerate(chunks):
            resp = {"candidates": [{"content": {"role": "model", "parts": chunk}, "index": 0}],
                    "modelVersion": "stand-in"}
            if i == len(chunks) - 1:
                resp["candidates"][0]["finishReason"] = "STOP"
                resp["usageMetadata"] = {"promptTokenCount": 10, "candidatesTokenCount": 5, "totalTokenCount": 15}
            events.append(("data: %s\r\n\r\n" % json.dumps(resp)).encode())
        self.stream(h, events)

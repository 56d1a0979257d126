// Frames of the engine socket and each consumer's reconnect delays.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { unit } from "./units.mjs";

const { decodeFrame, nextDelay, RULES, EngineSocket } = await unit("socket");
// The page's own script and the application each carry this module: the socket one opens, the
// other's chat takes.
const { openEarlySocket, startsSignedIn } = await unit("early");

const frame = (topic, extra = {}) => JSON.stringify({ op: "event", event: { topic, data: { chat_id: "c" } }, ...extra });

describe("socket frames", () => {
  it("passes live events the rule wants and skips replays unless it reads them", () => {
    const cases = [
      ["chat live", RULES.chat, frame("chat.start"), "chat.start"],
      ["chat replay", RULES.chat, frame("chat.start", { replay: true }), null],
      ["permission topic", RULES.permission, frame("approval.request"), "approval.request"],
      ["permission other topic", RULES.permission, frame("chat.start"), null],
      // A topic named inside another event's text is no match.
      ["permission topic in a payload", RULES.permission,
        JSON.stringify({ op: "event", event: { topic: "model.token", data: { text: "approval.request" } } }), null],
      ["bell replay", RULES.bell, frame("notification.new", { replay: true }), "notification.new"],
      ["not an event", RULES.chat, JSON.stringify({ op: "hello" }), null],
      ["broken", RULES.chat, "{not json", null],
      ["no event object", RULES.chat, JSON.stringify({ op: "event", event: "x" }), null],
    ];
    for (const [name, rule, raw, want] of cases) {
      const got = decodeFrame(raw, rule);
      assert.equal(got ? got.ev.topic : null, want, name);
    }
  });

  it("gives every event a data object", () => {
    const got = decodeFrame(JSON.stringify({ op: "event", event: { topic: "engine.ready" } }), RULES.chat);
    assert.deepEqual(got.ev.data, {});
    assert.equal(got.replay, false);
  });
});

describe("reconnect delays", () => {
  it("follow each consumer's row", () => {
    const delays = (rule, n) => Array.from({ length: n }, (_, i) => nextDelay(rule, i + 1));
    assert.deepEqual(delays(RULES.chat, 7), [2000, 4000, 8000, 16000, 30000, 30000, 30000]);
    assert.deepEqual(delays(RULES.vaulet, 6), [2000, 4000, 8000, 16000, 30000, 30000]);
    assert.deepEqual(delays(RULES.permission, 3), [2000, 2000, 2000]);
    assert.deepEqual(delays(RULES.question, 3), [2000, 2000, 2000]);
    assert.deepEqual(delays(RULES.bell, 2), [0, 0]);
    assert.equal(RULES.chat.probeAfter, 3);
  });
});

// A WebSocket stand-in: records every socket made; the test opens, feeds and closes them.
class FakeSocket {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSING = 2;
  static CLOSED = 3;
  static made = [];
  constructor(url) {
    this.url = url;
    this.readyState = FakeSocket.CONNECTING;
    FakeSocket.made.push(this);
  }
  open() {
    this.readyState = FakeSocket.OPEN;
    this.onopen?.(new Event("open"));
  }
  feed(raw) {
    this.onmessage?.({ data: raw });
  }
  close() {
    if (this.readyState === FakeSocket.CLOSED) return;
    this.readyState = FakeSocket.CLOSED;
    this.onclose?.({});
  }
}

describe("the socket opened before the views", () => {
  globalThis.window ??= globalThis;
  globalThis.location ??= { protocol: "http:", host: "127.0.0.1:1", search: "" };
  globalThis.document ??= { documentElement: { dataset: {} } };
  globalThis.WebSocket = FakeSocket;
  globalThis.MessageEvent ??= class extends Event {
    constructor(type, init) {
      super(type);
      this.data = init?.data;
    }
  };
  const consumer = (rule) => {
    const seen = [];
    const sock = new EngineSocket(rule, { open: (n) => seen.push("open " + n), event: (ev) => seen.push(ev.topic) });
    return { seen, sock };
  };

  it("goes to the chat with the frames it held, not to a consumer that did not ask", async () => {
    FakeSocket.made = [];
    openEarlySocket();
    const early = FakeSocket.made[0];
    assert.equal(early.url, "ws://127.0.0.1:1/engine/ws");
    early.open();
    early.feed(frame("chat.start"));
    early.feed(frame("chat.old", { replay: true }));
    early.feed(frame("chat.delta"));
    const bell = consumer(RULES.bell);
    assert.equal(FakeSocket.made.length, 2, "the bell opens its own");
    const chat = consumer(RULES.chat);
    assert.equal(FakeSocket.made.length, 2, "the chat takes the early socket");
    await Promise.resolve();
    assert.deepEqual(chat.seen, ["open 1", "chat.start", "chat.delta"]);
    early.feed(frame("chat.end"));
    assert.deepEqual(chat.seen.at(-1), "chat.end");
    assert.deepEqual(bell.seen, []);
    chat.sock.close();
    bell.sock.close();
  });

  it("is passed over once it has closed, and a later chat opens its own", async () => {
    FakeSocket.made = [];
    openEarlySocket();
    FakeSocket.made[0].close();
    const chat = consumer(RULES.chat);
    assert.equal(FakeSocket.made.length, 2);
    FakeSocket.made[1].open();
    assert.deepEqual(chat.seen, ["open 1"]);
    chat.sock.close();
    const again = consumer(RULES.chat);
    assert.equal(FakeSocket.made.length, 3, "the early socket is taken once");
    again.sock.close();
  });

  it("is opened only by a page that starts signed in, with no code or setup in its address", () => {
    const cases = [
      ["app", "", true],
      ["app", "?x=1", true],
      ["app", "?token=zelvo_x", false],
      ["app", "?token=", false],
      ["app", "?force_setup=1", false],
      ["app", "?force_setup=0", true],
      ["pair", "", false],
      ["setup", "", false],
      [undefined, "", false],
    ];
    for (const [start, search, want] of cases) {
      document.documentElement.dataset.start = start;
      location.search = search;
      assert.equal(startsSignedIn(), want, `${start} ${search}`);
    }
    delete document.documentElement.dataset.start;
    location.search = "";
  });
});

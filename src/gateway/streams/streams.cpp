// /events and /ws: every bus event, history first, to stream clients; presence counts them.
#include "gateway/streams/streams.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "authz/authz.hpp"
#include "base/json_strict.hpp"
#include "base/strings.hpp"
#include "net/sse.hpp"
#include "net/url.hpp"
#include "net/websocket.hpp"

namespace tovrani::gateway::streams {

namespace {

using Clock = std::chrono::steady_clock;

std::string SSEData(const bus::Event& e) {
  std::string line = bus::Line(e);
  if (line.empty()) return {};
  return net::SSEWriter::Frame("", line);
}

// {"op":"event","event":…,"replay":true}: the event's own bytes placed whole.
std::string WSEventFrame(const bus::Event& e, bool replay) {
  std::string ev = bus::Line(e);
  if (ev.empty()) return {};
  base::json::Object frame;
  frame.Add("op", "event").AddEncoded("event", std::move(ev));
  if (replay) frame.Add("replay", true);
  return frame.Marshal();
}

// The host[:port] part of an Origin value ("http://host:port" → "host:port").
std::string OriginHost(std::string_view origin) {
  auto p = origin.find("://");
  if (p != std::string_view::npos) origin.remove_prefix(p + 3);
  auto slash = origin.find('/');
  if (slash != std::string_view::npos) origin = origin.substr(0, slash);
  return std::string(origin);
}

// One client request over the socket. Every known key must have its type (a numeric id
// makes the whole request undecodable, as a strict decoder would have it).
struct WSRequest {
  std::string op, id, tool, service;
};
std::optional<WSRequest> DecodeWSRequest(std::string_view payload) {
  namespace strict = base::json::strict;
  auto obj = base::json::ParseObject(payload);
  if (!obj) return std::nullopt;
  WSRequest req;
  const Json* args = nullptr;
  if (!strict::GetStr(*obj, "op", req.op) || !strict::GetStr(*obj, "id", req.id) ||
      !strict::GetStr(*obj, "tool", req.tool) || !strict::GetStr(*obj, "service", req.service) ||
      !strict::GetObject(*obj, "args", args)) {
    return std::nullopt;
  }
  return req;
}

// Live events go to the socket from the publishing thread as they come (the socket's writer
// thread takes over only while the socket is full), so a streamed piece crosses no thread here.
void ServeWS(const std::shared_ptr<const Deps>& d, net::ws::Conn& conn, const std::string& topic) {
  d->Presence->Attach();
  net::ws::Outbox out(conn, bus::kSubscriberBuffer);
  auto sub = d->Bus->SubscribeSink(topic, [&out](const bus::Event& e) {
    std::string frame = WSEventFrame(e, false);
    // A reader that falls behind loses events the way a full subscriber queue does.
    if (!frame.empty()) (void)out.Offer(net::ws::kText, frame, !bus::MustDeliver(e.Topic));
  });
  // Out of the count before the socket closes: a client that saw its socket end finds itself
  // no longer counted.
  auto leave = [&] {
    d->Presence->Detach();
    sub.Cancel();
    out.Close();
    conn.Close();
  };
  for (const auto& e : sub.Backlog) {
    std::string frame = WSEventFrame(e, true);
    if (frame.empty()) continue;
    if (!conn.WriteFrame(net::ws::kText, frame)) {
      leave();
      return;
    }
  }
  out.Release();

  std::atomic<bool> done{false};
  std::jthread writer([&conn, &done, &out, interval = d->PingInterval] {
    out.Run(interval);
    done.store(true);
    // Closing here wakes the reader at once, so the client leaves the count with the writer.
    conn.Close();
  });

  while (!done.load()) {
    auto m = conn.ReadMessage();
    if (!m) break;
    if (m->Op == net::ws::kClose) break;
    if (m->Op == net::ws::kPing) {
      (void)out.Offer(net::ws::kPong, m->Payload);
      continue;
    }
    if (m->Op == net::ws::kPong) continue;
    auto req = DecodeWSRequest(m->Payload);
    if (!req) continue;
    if (req->op == "call") {
      // No tool runs over this socket: a call here carries no session.
      auto dec = authz::NoSubject(req->tool);
      Json res = {
          {"op", "result"}, {"id", req->id}, {"tool", req->tool}, {"error", dec.Message}, {"reason", dec.Reason}};
      (void)out.Offer(net::ws::kText, base::json::Marshal(res));
    } else if (req->op == "stop_service") {
      if (d->StopService) d->StopService(req->service);
    }
  }
  done.store(true);
  // The sink is unregistered before the outbox it writes to goes; the writer ends on the
  // closed outbox and is joined here.
  leave();
}

}  // namespace

net::Handler HandleEvents(std::shared_ptr<const Deps> d) {
  return [d](net::ResponseWriter& w, net::Request& r) {
    net::SSEWriter sse(w);
    d->Presence->Attach();
    auto sub = d->Bus->Subscribe(r.QueryValue("topic"));
    // The client's going away closes the queue, which ends the loop below.
    auto ch = sub.Ch;
    auto cb = r.ctx.OnDone([ch] { ch->Close(); });
    std::string hist;
    for (auto e : sub.Backlog) {
      e.Replay = true;
      hist += SSEData(e);
    }
    w.WriteHeader(net::kStatusOK);
    if (!hist.empty()) (void)sse.Raw(hist);
    (void)sse.Flush();
    auto next_ping = Clock::now() + d->PingInterval;
    while (!r.ctx.Done()) {
      auto now = Clock::now();
      if (now >= next_ping) {
        (void)sse.Comment("ping");
        (void)sse.Flush();
        next_ping = now + d->PingInterval;
        continue;
      }
      auto e = ch->RecvFor(next_ping - now);
      if (!e) {
        if (ch->Closed()) break;
        continue;
      }
      std::string data = SSEData(*e);
      if (data.empty()) continue;
      (void)sse.Raw(data);
      (void)sse.Flush();
    }
    r.ctx.RemoveOnDone(cb);
    sub.Cancel();
    d->Presence->Detach();
  };
}

net::Handler HandleWS(std::shared_ptr<const Deps> d) {
  return [d](net::ResponseWriter& w, net::Request& r) {
    // A browser page of another site must not open a socket here.
    std::string origin = r.header.Get("Origin");
    if (!origin.empty() && !base::EqualFold(OriginHost(origin), r.host)) {
      net::Error(w, "cross-origin request refused", net::kStatusForbidden);
      return;
    }
    if (!base::EqualFold(r.header.Get("Upgrade"), "websocket") ||
        base::ToLower(r.header.Get("Connection")).find("upgrade") == std::string::npos) {
      net::Error(w, "websocket upgrade required", net::kStatusBadRequest);
      return;
    }
    std::string key = r.header.Get("Sec-WebSocket-Key");
    if (key.empty()) {
      net::Error(w, "missing Sec-WebSocket-Key", net::kStatusBadRequest);
      return;
    }
    auto raw = w.Hijack();
    if (!raw) {
      net::Error(w, "hijack unsupported", net::kStatusInternalServerError);
      return;
    }
    net::ws::Conn conn(std::move(*raw));
    if (!conn.Raw().Write(net::ws::HandshakeResponse(net::ws::AcceptKey(key)))) {
      conn.Close();
      return;
    }
    ServeWS(d, conn, r.QueryValue("topic"));
  };
}

}  // namespace tovrani::gateway::streams

/*
 * Builds handlers for replies that run long or are passed through: usage events and delegate runs
 * as server-sent events, and a reverse proxy to the engine. The events loop shares one wait
 * between the usage queue and the next ping. The delegate handler joins a producing thread to the
 * response writer through a bounded queue. Hooks and addresses are taken when a handler is built,
 * while the proxy loads the access code for each request.
 */
#include <thread>

#include "base/strings.hpp"
#include "delegate/delegate.hpp"
#include "live/live.hpp"
#include "live/routes.hpp"
#include "net/proxy.hpp"
#include "net/sse.hpp"

namespace tovrani::live {

namespace {

// Reports nothing: the command-line agents' usage accounting fills its own watcher.
class NoUsage : public UsageWatcher {
 public:
  void Start() override {}
  // The channel carries nothing until the returned function closes it, so a client of
  // EventsHandler then receives only "ready" and pings.
  std::pair<std::shared_ptr<base::Chan<std::string>>, std::function<void()>> Subscribe() override {
    auto ch = std::make_shared<base::Chan<std::string>>(16);
    return {ch, [ch] { ch->Close(); }};
  }
};

}  // namespace

DelegateRunner DelegateFlow() { return delegate::Run; }

net::Handler EventsHandler(const ServerPtr& s) {
  auto usage = s->deps.usage ? s->deps.usage : std::make_shared<NoUsage>();
  return [ping_interval = s->deps.ping_interval, now = s->deps.now, usage](net::ResponseWriter& w, net::Request& r) {
    net::SSEWriter sse(w);
    w.Headers().Set("Connection", "keep-alive");
    (void)sse.Event("ready", base::json::Object().Add("ok", true).Marshal());
    // A client that is already gone is dropped before subscribing, so this early return has
    // nothing to unsubscribe.
    if (!sse.Flush()) return;
    usage->Start();
    auto [queue, unsubscribe] = usage->Subscribe();
    auto next_ping = base::Clock::now() + ping_interval;
    bool queue_open = true;
    while (!r.ctx.Done()) {
      std::optional<std::string> changed;
      if (queue_open) {
        // The wait ends at the next ping or when the client leaves, whichever comes first.
        auto [wait_ctx, cancel] = base::WithDeadline(r.ctx, next_ping);
        changed = queue->Recv(wait_ctx);
        // Read before cancel(), because a cancelled context counts as done too and a closed queue
        // would then look like a wait that ran out.
        const bool waited_out = wait_ctx.Done();
        cancel();
        // Nothing came and the wait did not end: the watcher closed the queue.
        if (!changed && !waited_out) queue_open = false;
      } else {
        // Receiving from a closed queue returns at once and would make this loop spin, so it
        // sleeps until the ping instead.
        base::SleepFor(r.ctx, next_ping - base::Clock::now());
      }
      if (changed) {
        (void)sse.Event("usage", *changed);
        (void)sse.Flush();
        continue;
      }
      if (r.ctx.Done()) break;
      if (base::Clock::now() >= next_ping) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
        (void)sse.Event("ping", base::json::Object().Add("ts", static_cast<int64_t>(secs)).Marshal());
        (void)sse.Flush();
        // Counted from the planned time and not from now, so delays do not add up: with a 15
        // second interval, a ping sent at 15.2 is still followed by one due at 30.
        next_ping += ping_interval;
      }
    }
    unsubscribe();
  };
}

net::Handler DelegateHandler(const ServerPtr& s) {
  // The model address is read when the handler is built, so model_url must be set by then.
  return [run = s->deps.delegate, url = *s->deps.model_url](net::ResponseWriter& w, net::Request& r) {
    auto body = r.ReadAll();
    std::optional<base::json::Json> req;
    if (body) req = base::json::ParseObject(*body);
    if (!req) return net::Error(w, "bad request", net::kStatusBadRequest);
    if (!run) return net::Error(w, "/api/delegate is not available in this build", 501);
    const std::string task = base::json::GetString(*req, "task");
    const std::string brain = base::json::GetString(*req, "brain");
    const std::string worker = base::json::GetString(*req, "worker");
    net::SSEWriter sse(w);
    base::Chan<delegate::Event> queue(64);
    // The thread uses locals of this handler by reference. It is declared after queue and so joins
    // before queue is destroyed. Closing the queue is what ends the loop below.
    std::jthread flow([&] {
      run(r.ctx, queue, url, brain, worker.empty() ? brain : worker, task);
      queue.Close();
    });
    while (auto e = queue.Recv()) {
      (void)sse.Data(delegate::ToJSON(*e).Marshal());
      (void)sse.Flush();
    }
  };
}

net::Handler EngineProxy(std::string engine_addr, std::function<auth::Creds()> load_settings,
                         net::Handler local_upgrade) {
  // Without an address there is nothing to forward to, so each request gets the same 502 with a
  // hint.
  if (engine_addr.empty()) {
    return [](net::ResponseWriter& w, net::Request&) {
      net::WriteJSON(
          w, net::kStatusBadGateway,
          base::json::Object{{"error", "engine not running"}, {"hint", "restart Tovrani with: tovrani start"}});
    };
  }
  net::ReverseProxy p;
  p.target = engine_addr;
  p.max_body = kEngineBodyCap;
  p.local_upgrade = std::move(local_upgrade);
  // Loading the code per request lets a changed one take effect without rebuilding the proxy.
  // Trimming keeps a stray newline out of the header, and a blank code sets no header here.
  p.director = [load_settings](const net::Request&, net::ClientRequest& out) {
    const std::string code(base::TrimSpace(load_settings().api_token));
    if (!code.empty()) out.header.Set("Authorization", "Bearer " + code);
  };
  p.error_handler = [engine_addr](net::ResponseWriter& w, net::Request&, const base::Error&) {
    net::WriteJSON(
        w, net::kStatusBadGateway,
        base::json::Object{
            {"addr", engine_addr}, {"error", "engine not running"}, {"hint", "start it with: tovrani engine start"}});
  };
  return p.AsHandler();
}

}  // namespace tovrani::live

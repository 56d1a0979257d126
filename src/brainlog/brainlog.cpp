/*
 * Turns bus events into short text rows and inserts them into a SQLite table. Bridge starts a
 * thread that receives events, has Describe word them and passes the rows to Append, which direct
 * callers use too. Describe reads payload fields through V and N, where an absent field is empty
 * text or zero. Write errors travel back as a status and end in Append, which prints the first one
 * of a log and drops the others. For the bridge to log a topic, it must stand both in the
 * subscription list and in Describe.
 */
#include "brainlog/brainlog.hpp"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/gofmt.hpp"
#include "base/sqlite.hpp"
#include "base/strings.hpp"

namespace tovrani::brainlog {

namespace {

using Json = base::json::Json;

// A payload value in its default text form: strings as they are, numbers in their
// shortest form, lists as "[a b]", objects as "map[k:v]"; null and absent give "".
std::string TextOf(const Json& v, bool top) {
  switch (v.type()) {
    // Null is empty only as the whole value; inside a list it stays visible, so [1, null] becomes
    // "[1 <nil>]".
    case Json::value_t::null: return top ? "" : "<nil>";
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: return base::FormatFloatG(v.get<double>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& el : v) {
        if (!first) out += " ";
        first = false;
        out += TextOf(el, false);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += " ";
        first = false;
        // Nested values use the same form: {"a": [1, 2]} becomes "map[a:[1 2]]".
        out += it.key() + ":" + TextOf(it.value(), false);
      }
      return out + "]";
    }
    default: return "";
  }
}

// Trimming comes after the conversion, so a value made only of blanks counts as empty, just like
// an absent one.
std::string V(const bus::Event& e, std::string_view key) {
  const Json* v = e.Get(key);
  if (!v) return "";
  return std::string(base::TrimSpace(TextOf(*v, true)));
}

// Numbers only; a numeric text counts as 0.
double N(const bus::Event& e, std::string_view key) {
  const Json* v = e.Get(key);
  if (!v || !v->is_number()) return 0;
  return v->get<double>();
}

void Note(std::atomic<bool>& noted, const base::Error& err) {
  // The exchange sets the flag and reads its old value in one step, so when several threads fail
  // together just one of them prints.
  if (noted.exchange(true)) return;
  std::fprintf(stderr, "tovrani: brain activity log write failed (further failures are silent): %s\n",
               err.Message().c_str());
}

base::Status Write(const std::string& dir, std::string_view level, std::string_view source, std::string_view message) {
  // The process's kept handle; writers in other processes share the file through WAL. The
  // table is made when the file is first opened here (or was replaced).
  base::sqlite::OpenOptions opts;
  opts.readers = 0;
  auto db = base::sqlite::OpenShared(std::filesystem::path(dir) / kDbName, opts,
                                     [](base::sqlite::Db& d) { return d.ExecScript(kCreateTable); });
  if (!db) return std::unexpected(db.error());
  // The texts are bound as parameters, so quotes in a message cannot change the statement.
  auto r = (*db)->Exec("INSERT INTO brain_log (ts, level, source, message, payload) VALUES (?, ?, ?, ?, ?)",
                       base::FormatRFC3339(std::chrono::system_clock::now(), base::TimeZone::kUTC), level, source,
                       message, "{}");
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// Shared by the copies of the function Bridge returns. When the last copy goes, the destructor
// stops the bridge, so dropping that function without calling it still ends the thread.
struct BridgeState {
  std::function<void()> cancel;
  std::jthread thread;
  std::once_flag once;

  void Stop() {
    // A caller that arrives during the first Stop waits until it is done, so each return means the
    // thread has ended. The cancel has to come before the join, because the thread leaves its loop
    // only when Recv gives nothing more.
    std::call_once(once, [this] {
      cancel();
      if (thread.joinable()) thread.join();
    });
  }
  ~BridgeState() { Stop(); }
};

}  // namespace

void Log::Append(std::string_view level, std::string_view source, std::string_view message) const {
  if (dir_.empty() || message.empty()) return;
  if (auto st = Write(dir_, level, source, message); !st) Note(noted_, st.error());
}


std::optional<Row> Describe(const bus::Event& e) {
  const std::string& t = e.Topic;
  if (t == "file.diff") return Row{"info", "file", "edited " + V(e, "path")};
  if (t == "model.loading") return Row{"info", "model", "loading model " + V(e, "model")};
  if (t == "model.ready") {
    double ms = N(e, "load_ms");
    // Zero also stands for a load time that is absent or not a number; these give the line without
    // a duration.
    if (ms > 0) return Row{"info", "model", fmt::format("model {} ready ({:.0f}ms)", V(e, "model"), ms)};
    return Row{"info", "model", "model " + V(e, "model") + " ready"};
  }
  if (t == "model.offloaded") return Row{"info", "model", "model " + V(e, "model") + " offloaded (freed VRAM)"};
  if (t == "chat.tool_call") return Row{"info", "tool", "tool call: " + V(e, "tool")};
  if (t == "chat.tool_result") {
    // The row is an error when the event's error field holds text; a blank one counts as success
    // because V trims it.
    return Row{V(e, "error").empty() ? "info" : "error", "tool", "tool result: " + V(e, "tool")};
  }
  if (t == "chat.compaction") {
    std::string msg = "compaction";
    // Each part is added only when its field has a value, so an empty payload gives just
    // "compaction".
    if (auto kind = V(e, "kind"); !kind.empty()) msg += " (" + kind + ")";
    if (double pairs = N(e, "pair_count"); pairs > 0) {
      msg += fmt::format(": rolled {:.0f} earlier exchange(s) into a summary", pairs);
    }
    if (auto model = V(e, "summary_model"); !model.empty()) msg += " via " + model;
    return Row{"info", "compaction", msg};
  }
  if (t == "engine.started") return Row{"info", "engine", "engine started"};
  if (t == "engine.stopped") return Row{"info", "engine", "engine stopped"};
  if (t == "vaulet.reloaded") return Row{"info", "engine", "agents reloaded"};
  if (t == "agent.brain_error") return Row{"error", "agent", "agent brain error: " + V(e, "error")};
  if (t == "agent.delegation_denied") {
    // The engine's own event carries its text under "error", other publishers under "reason".
    std::string why = V(e, "reason");
    if (why.empty()) why = V(e, "error");
    return Row{"warn", "delegate", "delegation denied: " + why};
  }
  return std::nullopt;
}

std::function<void()> Bridge(const std::shared_ptr<bus::Bus>& b, std::shared_ptr<Log> log) {
  if (!b || !log) return [] {};
  // Only the topics Describe records: the bridge is not woken for each streamed token. The
  // backlog is history and is never logged.
  auto sub = b->SubscribeAny({"file.diff", "model.loading", "model.ready", "model.offloaded", "chat.tool_call",
                              "chat.tool_result", "chat.compaction", "engine.started", "engine.stopped",
                              "vaulet.reloaded", "agent.brain_error", "agent.delegation_denied"});
  auto state = std::make_shared<BridgeState>();
  state->cancel = sub.Cancel;
  // The thread captures the channel and the log but not state. Holding state would keep it alive,
  // and dropping the returned function would no longer stop the bridge.
  state->thread = std::jthread([ch = sub.Ch, log = std::move(log)] {
    while (auto ev = ch->Recv()) {
      if (auto row = Describe(*ev); row && !row->message.empty()) log->Append(row->level, row->source, row->message);
    }
  });
  return [state] { state->Stop(); };
}

}  // namespace tovrani::brainlog

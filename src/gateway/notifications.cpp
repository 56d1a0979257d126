// Agent health, runs and schedules, run-now, run-memory reset and the notification inbox, over
// the schedule store and runner and the session store.
#include "gateway/notifications.hpp"

#include <charconv>

#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "gateway/body.hpp"
#include "gateway/request_util.hpp"
#include "schedule/cadence.hpp"
#include "vaulet/vaulet.hpp"

namespace tovrani::gateway {

namespace {

using base::json::Object;

// How many runs agentHealthOf asks for, so clean, total and trend describe a recent window and not
// the agent's whole history.
constexpr int kHealthRuns = 12;
// Counts the bytes of text kept; the ellipsis PreviewLine adds comes on top.
constexpr std::size_t kPreviewBytes = 240;

// Go's Atoi: an optional sign and decimal digits; anything else reads as 0.
int Atoi(std::string_view s) {
  // from_chars accepts a minus sign but not a plus, so the plus is dropped first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "12x" stops at the x and gives 0, as do empty text and a
  // number too large for int.
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

// A run's gates as its events left them.
struct Gates {
  std::string claim = "no_flags";
  std::size_t links_flagged = 0;
  std::string review = "none";
  std::vector<std::string> problems;  // of the last failed review; written only when there are some

  Object View() const {
    Object o{{"claim", claim}, {"links_flagged", links_flagged}, {"review", review}};
    // Without problems the key is left out, not written as an empty list.
    if (!problems.empty()) o.Add("problems", problems);
    return o;
  }
};

// Applies one run event to the gates.
void ApplyEvent(Gates& gates, const std::string& type, const Json& payload) {
  // Events must arrive in the order they were recorded, because a later one overwrites what an
  // earlier one set.
  if (type == "chat.note") {
    const Json* links = base::json::Field(payload, "links");
    // Only a non-empty array changes the gates, so a later note without links does not clear the
    // flag. The count is that of the latest note with links, not a sum: three links and then one
    // gives 1.
    if (links && links->is_array() && !links->empty()) {
      gates.claim = "flagged";
      gates.links_flagged = links->size();
    }
    return;
  }
  if (type != "chat.review") return;
  const Json* review = base::json::Field(payload, "review");
  // get_ref throws on a value of another type, so the type is checked first.
  if (!review || !review->is_string()) return;
  const auto& verdict = review->get_ref<const std::string&>();
  if (verdict == "pass") {
    // The problems of an earlier failure stay, so a record can show "pass" beside what the last
    // failed review found.
    gates.review = "pass";
  } else if (base::HasPrefix(verdict, "fail")) {
    // The prefix match lets "fail_final" count as a failure too. A verdict that is neither a pass
    // nor a failure changes nothing.
    gates.review = "fail";
    // Cleared before the payload is looked at, so a failure without a problems list does not show
    // those of the one before.
    gates.problems.clear();
    if (const Json* p = base::json::Field(payload, "problems"); p && p->is_array()) {
      for (const auto& e : *p) {
        // Blank strings and values that are not strings are skipped; ["  ","cites x",3] leaves
        // only "cites x".
        if (e.is_string() && !base::TrimSpace(e.get_ref<const std::string&>()).empty()) gates.problems.push_back(e);
      }
    }
  }
}

// A null run gives the same keys with empty or zero values, so clients see one shape whether or
// not the agent has run.
Object LastRun(const schedule::Run* run) {
  return Object{{"id", run ? run->ID : ""},
                {"status", run ? run->Status : ""},
                {"started_at", run ? run->StartedAt : 0.0},
                {"finished_at", run ? run->FinishedAt : 0.0},
                {"model", run ? run->Model : ""},
                {"preview", run ? PreviewLine(run->Answer, kPreviewBytes) : ""},
                {"error", run ? run->Error : ""},
                {"tokens", run ? run->Tokens : 0},
                {"origin", run ? run->Origin : ""}};
}

// One agent's health as its newest runs, their gates and its run memory show it.
struct Health {
  // The defaults are what an agent without runs reports. They also stand when a part could not be
  // read, and then degraded tells the two cases apart.
  std::string state = "never_run";
  int clean = 0;
  std::size_t total = 0;
  std::vector<std::string> trend;  // oldest first
  std::size_t memory_messages = 0;
  // Points into the run list that agentHealthOf holds, so View must be called while that list is
  // alive. Null when there are no runs.
  const schedule::Run* newest = nullptr;
  Gates gates;
  std::vector<std::string> degraded;  // why a part of it is unknown

  Object View(const std::string& name) const {
    Object o{{"name", name},
             {"state", state},
             {"clean", clean},
             {"total", total},
             {"trend", trend},
             {"memory_messages", memory_messages},
             {"last_run", LastRun(newest)},
             {"gates", gates.View()}};
    if (!degraded.empty()) o.Add("degraded", base::Join(degraded, "; "));
    return o;
  }
};

// Expects the list newest first and walks it backwards for the trend. Runs of error, done, done
// give the trend done, done, error with clean 2 and total 3.
void ReadRuns(Health& h, const std::vector<schedule::Run>& runs) {
  if (runs.empty()) return;
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    h.trend.push_back(it->Status);
    if (it->Status == "done") ++h.clean;
  }
  h.newest = &runs.front();
  // Only the newest run decides the state: older failures show in the trend alone, and a status
  // other than "error" or "running" reads as "ok".
  h.state = h.newest->Status == "error" ? "failing" : h.newest->Status == "running" ? "running" : "ok";
  h.total = runs.size();
}

// Needs h.newest to be set, which the caller checks. On failure the gates keep their defaults and
// the reason goes into degraded.
void ReadGates(Health& h, session::Store* sessions) {
  if (!sessions) {
    h.degraded.push_back("gate evidence unavailable: no sessions store in this process");
    return;
  }
  auto events = sessions->RunEvents(h.newest->ID);
  if (!events) {
    h.degraded.push_back("gate evidence unavailable: " + events.error().Message());
    return;
  }
  for (const auto& e : *events) {
    // The payload is JSON text held in a string field. One that does not parse, or is null, is
    // skipped so that the remaining events still count.
    auto payload = base::json::Parse(base::json::GetString(e, "payload_json"));
    if (!payload || payload->is_null()) continue;
    ApplyEvent(h.gates, base::json::GetString(e, "type"), *payload);
  }
}

// Counts the messages of the agent's run session. A count of 0 can mean an empty memory or an
// unreadable one; only the latter adds a reason to degraded.
void ReadMemory(Health& h, session::Store* sessions, const std::string& name) {
  if (!sessions) {
    h.degraded.push_back("memory depth unavailable: no sessions store in this process");
  } else if (auto msgs = sessions->Messages(session::Store::AgentRunSessionID(name)); !msgs) {
    h.degraded.push_back("memory depth unavailable: " + msgs.error().Message());
  } else {
    h.memory_messages = msgs->size();
  }
}

}  // namespace

// Returns the first line that still has text once its leading Markdown marks are gone, or an empty
// string when no line does.
std::string PreviewLine(std::string_view text, std::size_t limit) {
  for (const auto& raw : base::Split(text, "\n")) {
    std::string_view line(raw);
    // Marks and spaces are stripped in any mix, so "> * - item one" becomes "item one", and a rule
    // such as "--- " becomes empty and is passed over.
    while (!line.empty() && std::string_view("#>*- ").find(line.front()) != std::string_view::npos) {
      line.remove_prefix(1);
    }
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    if (line.size() <= limit) return std::string(line);
    std::string_view cut = line.substr(0, limit);
    auto blank = cut.rfind(' ');
    // Prefers to end at a word, but only when the last blank lies beyond half the limit. With a
    // limit of 240, a blank at byte 150 ends the text there, while one at byte 100 is ignored and
    // all 240 bytes stay.
    if (blank != std::string_view::npos && blank > limit / 2) return std::string(line.substr(0, blank)) + "…";
    return std::string(cut) + "…";
  }
  return "";
}

Object NotificationFeature::agentHealthOf(const std::string& name) {
  Health h;
  auto runs = Schedule->Runs(name, kHealthRuns);
  if (!runs) {
    // Returns at once, so the gates and memory are not read; the state stays "never_run" and this
    // reason shows that the history is in fact unknown.
    h.degraded.push_back("run history unavailable: " + runs.error().Message());
    return h.View(name);
  }
  ReadRuns(h, *runs);
  // Gates are looked up by run id, so they need a run. Memory depth belongs to the agent's session
  // and is read even when there is no run.
  if (h.newest) ReadGates(h, c_.Sessions.get());
  ReadMemory(h, c_.Sessions.get(), name);
  return h.View(name);
}

namespace {

// Every inbox, run and schedule route answers 503 without the schedule store, before anything else
// (the method included).
bool NoScheduler(net::ResponseWriter& w, const NotificationFeature& g) {
  // True means the 503 has been written, so the caller must write nothing more.
  if (g.Schedule) return false;
  net::Error(w, "the scheduler is not running in this process", net::kStatusServiceUnavailable);
  return true;
}


}  // namespace

std::vector<net::Route> NotificationFeature::Routes() {
  using F = NotificationFeature;
  std::vector<net::Route> rows = {
      Row("/api/notifications", {}, *this, &F::handleNotifications),
      Row("/api/notifications/get", {}, *this, &F::handleNotification),
      Row("/api/notifications/read", {"POST"}, *this, &F::handleNotificationRead),
      Row("/api/notifications/read-all", {"POST"}, *this, &F::handleNotificationReadAll),
      Row("/api/notifications/unread", {}, *this, &F::handleUnreadCount),
      Row("/api/agents/runs", {}, *this, &F::handleAgentRuns),
      Row("/api/agents/health", {}, *this, &F::handleAgentHealth),
      Row("/api/schedules", {}, *this, &F::handleSchedules),
      Row("/api/schedules/run", {"POST"}, *this, &F::handleScheduleRunNow),
  };
  // The check reads Schedule when a request comes in, so a store set or removed after this call
  // counts. It captures this, so the feature must outlive the rows.
  for (auto& row : rows) row.unavailable = [this](net::ResponseWriter& w) { return NoScheduler(w, *this); };
  // Added after the loop to stay without the scheduler check, since a reset needs only the session
  // store.
  rows.push_back(Row("/api/agents/memory/reset", {"POST"}, *this, &F::handleAgentMemoryReset));
  return rows;
}

void NotificationFeature::handleNotifications(net::ResponseWriter& w, net::Request& r) {
  // Noted before the store is read, so a poll counts even when the read fails. The handler uses
  // Schedule unchecked because the route's unavailable hook has already answered for a null one.
  if (NotePollingDevice) NotePollingDevice();
  // Only the exact value "1" filters to unread items. A missing or unreadable limit is passed as
  // 0.
  auto items = Schedule->Notifications(r.QueryValue("unread") == "1", Atoi(r.QueryValue("limit")));
  if (!items) return net::Error(w, "could not read notifications: " + items.error().Message(), 500);
  std::vector<Object> list;
  for (const auto& n : *items) list.push_back(schedule::ToJson(n));
  net::WriteJSON(w, net::kStatusOK, Object{{"items", std::move(list)}, {"unread", Schedule->Unread().value_or(0)}});
}

void NotificationFeature::handleNotification(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.QueryValue("id");
  if (id.empty()) return net::Error(w, "id is required", net::kStatusBadRequest);
  auto n = Schedule->NotificationByID(id);
  if (!n) return net::Error(w, "no such notification", net::kStatusNotFound);
  net::WriteJSON(w, net::kStatusOK, schedule::ToJson(*n));
}

void NotificationFeature::handleNotificationRead(net::ResponseWriter& w, net::Request& r) {
  std::string id;
  auto o = ReadObject(r);
  if (!o || !body::Text(*o, "id", id) || id.empty()) return net::Error(w, "body must be {id}", net::kStatusBadRequest);
  if (auto st = Schedule->MarkRead(id); !st) return net::Error(w, "could not mark read: " + st.error().Message(), 500);
  net::WriteJSON(w, net::kStatusOK, Json{{"ok", true}, {"unread", Schedule->Unread().value_or(0)}});
}

void NotificationFeature::handleNotificationReadAll(net::ResponseWriter& w, net::Request& r) {
  if (auto st = Schedule->MarkAllRead(); !st) {
    return net::Error(w, "could not mark all read: " + st.error().Message(), 500);
  }
  // Zero is written without counting again, so a notification that arrives just after the marking
  // is not in it.
  net::WriteJSON(w, net::kStatusOK, Json{{"ok", true}, {"unread", 0}});
}

void NotificationFeature::handleUnreadCount(net::ResponseWriter& w, net::Request&) {
  auto n = Schedule->Unread();
  if (!n) return net::Error(w, "could not count unread: " + n.error().Message(), 500);
  net::WriteJSON(w, net::kStatusOK, Json{{"count", *n}});
}

void NotificationFeature::handleAgentRuns(net::ResponseWriter& w, net::Request& r) {
  const std::string name = r.QueryValue("name");
  if (name.empty()) return net::Error(w, "?name= is required", net::kStatusBadRequest);
  auto runs = Schedule->Runs(name, 50);
  if (!runs) return net::Error(w, runs.error().Message(), 500);
  std::vector<Object> list;
  for (const auto& run : *runs) list.push_back(schedule::ToJson(run));
  net::WriteJSON(w, net::kStatusOK, Object{{"name", name}, {"runs", std::move(list)}});
}

void NotificationFeature::handleAgentHealth(net::ResponseWriter& w, net::Request& r) {
  std::vector<std::string> names;
  // The single name comes first, then the list; blank parts are dropped and duplicates kept, so
  // name=a&names=a,,b gives records for a, a and b.
  if (std::string one(base::TrimSpace(r.QueryValue("name"))); !one.empty()) names.push_back(one);
  for (const auto& part : base::Split(r.QueryValue("names"), ",")) {
    if (std::string n(base::TrimSpace(part)); !n.empty()) names.push_back(n);
  }
  if (names.empty()) return net::Error(w, "?name= or ?names= is required", net::kStatusBadRequest);
  std::vector<Object> list;
  // Read failures end up in each record's degraded text, so one agent's trouble does not fail the
  // whole answer.
  for (const auto& n : names) list.push_back(agentHealthOf(n));
  net::WriteJSON(w, net::kStatusOK, Object{{"health", std::move(list)}});
}

void NotificationFeature::handleSchedules(net::ResponseWriter& w, net::Request&) {
  auto rows = Schedule->All();
  if (!rows) return net::Error(w, "could not read schedules: " + rows.error().Message(), 500);
  Json list = Json::array();
  for (const auto& row : *rows) {
    // A Json object writes its keys sorted, unlike Object, which keeps the order of insertion, so
    // keys added below still come out in alphabetical place.
    Json e{{"agent", row.Agent}, {"schedule", row.Spec}, {"tz", row.TZ}, {"last_status", row.LastStatus}};
    // A spec that does not parse stays in the list with its error in place of a description.
    if (auto spec = schedule::Parse(row.Spec, row.TZ)) {
      e["describe"] = spec->Describe();
    } else {
      e["error"] = spec.error().Message();
    }
    // The zero time means there is none, and the key is then left out.
    if (row.NextRunAt != schedule::SysTime{}) e["next_run_at"] = base::FormatRFC3339(row.NextRunAt);
    if (row.LastRunAt != schedule::SysTime{}) e["last_run_at"] = base::FormatRFC3339(row.LastRunAt);
    list.push_back(std::move(e));
  }
  net::WriteJSON(w, net::kStatusOK, Json{{"schedules", std::move(list)}});
}

void NotificationFeature::handleScheduleRunNow(net::ResponseWriter& w, net::Request& r) {
  // The store can be present without a runner, which the route's own check does not cover.
  if (!Runner) return net::Error(w, "the scheduler is not running", net::kStatusServiceUnavailable);
  std::string agent, task;
  auto o = ReadObject(r);
  // Only agent must be non-empty; a request without a task starts a run with an empty one.
  if (!o || !body::Text(*o, "agent", agent) || !body::Text(*o, "task", task) || agent.empty()) {
    return net::Error(w, "body must be {agent, task?}", net::kStatusBadRequest);
  }
  // The outcome reaches the client through the bus and the inbox; the runner bounds the run.
  std::string key;
  // The context comes from turns_ and not from the request, because the reply goes out while the
  // run is still under way. The call fills in key, which forgetDetached needs afterwards.
  auto [ctx, cancel] = turns_.detachedContext(std::chrono::nanoseconds::zero(), key);
  // The runner's shared pointer and the strings are copied, as the handler's locals are gone
  // before the run ends. The captured this means the feature must outlive the spawned turn.
  turns_.spawn([this, ctx = ctx, cancel = cancel, key, runner = Runner, bus = c_.Bus, agent, task] {
    auto run = runner->RunNow(ctx, schedule::Job{.Agent = agent, .Task = task});
    turns_.forgetDetached(key, cancel);
    // The client has already been told "started", so a refused or failed run can only be reported
    // on the bus.
    if (!run && bus)
      bus->Publish("agent.schedule_error", "schedule", Json{{"agent", agent}, {"error", run.error().Message()}});
  });
  net::WriteJSON(w, net::kStatusOK, Json{{"ok", true}, {"status", "started"}, {"agent", agent}});
}

void NotificationFeature::handleAgentMemoryReset(net::ResponseWriter& w, net::Request& r) {
  std::string agent;
  auto o = ReadObject(r);
  if (!o || !body::Text(*o, "agent", agent) || agent.empty()) {
    return net::Error(w, R"(body must be {"agent": "<name>"})", net::kStatusBadRequest);
  }
  bool known = false;
  // The agents are loaded from the data folder on each call, so an edited file counts without a
  // restart.
  for (const auto& a : vaulet::Load(c_.DataDir).Agents) known = known || a.Name == agent;
  if (!known) return net::Error(w, "unknown agent " + agent, net::kStatusNotFound);
  if (!c_.Sessions) return net::Error(w, "session store unavailable", net::kStatusServiceUnavailable);
  auto n = c_.Sessions->ResetAgentRunMemory(agent);
  if (!n) return net::Error(w, "reset failed: " + n.error().Message(), 500);
  net::WriteJSON(w, net::kStatusOK, Json{{"ok", true}, {"agent", agent}, {"forgotten_messages", *n}});
}

}  // namespace tovrani::gateway

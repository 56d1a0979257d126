// Sessions and history: list, create, rename, delete and switch conversations, and load a
// history page shaped for a chat view.
#include <charconv>
#include <chrono>
#include <cstdlib>

#include "authz/authz.hpp"
#include "base/strings.hpp"
#include "gateway/streams/shaping.hpp"
#include "gateway/streams/streams.hpp"
#include "session/session.hpp"

namespace tovrani::gateway::streams {

namespace {

inline constexpr int kSessionListLimit = 200;
inline constexpr int kMaxPageLimit = 500;
// Used when a history request sets no page limit: the number of runs asked of the store, since
// there is no page of messages to choose them by.
inline constexpr int kUnlimitedRuns = 20;
// These bodies carry an id and a title; a cap keeps a hostile client from filling memory.
inline constexpr std::size_t kSessionBodyCap = 1 << 20;

// Returns nothing both for a body that cannot be read within the cap and for one that is not a
// JSON object, so callers cannot tell the two apart.
std::optional<Json> ReadObject(net::Request& r) {
  auto body = r.ReadAll(kSessionBodyCap);
  if (!body) return std::nullopt;
  return base::json::ParseObject(*body);
}

// The whole string must be a number that fits T. "50" gives 50, while "", "50x", " 50" and a value
// that overflows all give def.
template <class T>
T ParseNumber(std::string_view s, T def) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : def;
}

std::optional<std::string> Env(const Deps& d, const char* name) { return d.Getenv ? d.Getenv(name) : std::nullopt; }

// Returns true when the store is there. On false the 503 has already been written and the caller
// must not write again.
bool NeedStore(const Deps& d, net::ResponseWriter& w, std::string_view text = "session store unavailable") {
  if (d.Sessions) return true;
  net::Error(w, text, net::kStatusServiceUnavailable);
  return false;
}

// Whether a session has this id; answers 404 (or the store's error) when not.
bool NeedSession(const Deps& d, net::ResponseWriter& w, const std::string& id) {
  // The lookup serves only as a test of existence; the agent it returns is not used.
  auto found = d.Sessions->SessionAgent(id);
  if (found) return true;
  if (base::Is(found.error(), session::ErrNoRows())) {
    net::Error(w, "session not found", net::kStatusNotFound);
  } else {
    net::Error(w, found.error().Message(), net::kStatusInternalServerError);
  }
  return false;
}

// The body's trimmed id, or a 400 with text.
std::optional<std::pair<Json, std::string>> BodyWithID(net::Request& r, net::ResponseWriter& w, std::string_view text) {
  auto body = ReadObject(r);
  std::string id = body ? std::string(base::TrimSpace(base::json::GetString(*body, "id"))) : "";
  if (id.empty()) {
    net::Error(w, text, net::kStatusBadRequest);
    return std::nullopt;
  }
  // The pair holds the body as it was sent and the trimmed id, so handlers should take the id from
  // second and not read it from the JSON again.
  return std::make_pair(std::move(*body), std::move(id));
}

// A title with a NUL would be stored whole and cut short wherever it reaches a C string; true
// when it answered 400 for one.
bool RefuseNUL(net::ResponseWriter& w, std::string_view title) {
  if (title.find('\0') == std::string_view::npos) return false;
  net::Error(w, "title must not contain a NUL character", net::kStatusBadRequest);
  return true;
}

}  // namespace

net::Handler HandleSessions(std::shared_ptr<const Deps> d) {
  return [d](net::ResponseWriter& w, net::Request&) {
    auto list = d->Sessions->List(kSessionListLimit);
    if (!list) return net::Error(w, list.error().Message(), net::kStatusInternalServerError);
    Json sessions = Json::array();
    for (const auto& s : *list) sessions.push_back(session::ToJson(s));
    net::WriteJSON(w, net::kStatusOK, Json{{"sessions", std::move(sessions)}, {"active", d->Sessions->Active()}});
  };
}

// The title is optional: a missing or malformed body leaves it empty and the session is still
// created, while the other session posts answer 400.
net::Handler HandleSessionNew(std::shared_ptr<const Deps> d) {
  return [d](net::ResponseWriter& w, net::Request& r) {
    std::string title;
    if (auto body = ReadObject(r)) base::json::Get(*body, "title", title);
    if (RefuseNUL(w, title)) return;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // The id is "s-" followed by the wall clock in nanoseconds since the epoch, so no counter has
    // to be kept.
    std::string id = "s-" + std::to_string(ns);
    if (auto s = d->Sessions->Create(id, title, ""); !s)
      return net::Error(w, s.error().Message(), net::kStatusInternalServerError);
    net::WriteJSON(w, net::kStatusOK, Json{{"id", id}, {"active", id}});
  };
}

net::Handler HandleSessionRename(std::shared_ptr<const Deps> d) {
  return [d](net::ResponseWriter& w, net::Request& r) {
    auto got = BodyWithID(r, w, "body must be {id,title}");
    if (!got) return;
    std::string title = base::json::GetString(got->first, "title");
    // Each check writes its own error, and || stops at the first that fails, so only one response
    // goes out. The title is checked first, which spares the store a lookup.
    if (RefuseNUL(w, title) || !NeedSession(*d, w, got->second)) return;
    if (auto s = d->Sessions->Rename(got->second, title); !s)
      return net::Error(w, s.error().Message(), net::kStatusInternalServerError);
    net::WriteJSON(w, net::kStatusOK, Json{{"id", got->second}, {"title", title}});
  };
}

// The order of steps matters: check that the session exists, stop its running turn, clear its
// subjects, delete the row, and remove spilled data last.
net::Handler HandleSessionDelete(std::shared_ptr<const Deps> d) {
  return [d](net::ResponseWriter& w, net::Request& r) {
    auto got = BodyWithID(r, w, "body must be {id}");
    if (!got || !NeedSession(*d, w, got->second)) return;
    const std::string& id = got->second;
    // A turn still writing would re-create the session after the delete: end it first.
    if (d->StopSession) {
      // The context starts from Background and not from the request, so a client that disconnects
      // does not cut the wait short. StopSessionWait bounds it instead.
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d->StopSessionWait);
      d->StopSession(ctx, id);
      cancel();
    }
    d->Subjects->Clear(id);
    if (auto s = d->Sessions->Delete(id); !s)
      return net::Error(w, s.error().Message(), net::kStatusInternalServerError);
    // Reached only after a successful delete, so a session that is still in the store keeps its
    // spilled data.
    if (d->RemoveSessionSpill) d->RemoveSessionSpill(id);
    net::WriteJSON(w, net::kStatusOK, Json{{"deleted", id}});
  };
}

net::Handler HandleSessionActivate(std::shared_ptr<const Deps> d) {
  return [d](net::ResponseWriter& w, net::Request& r) {
    auto got = BodyWithID(r, w, "body must be {id}");
    // The existence check comes before SetActive, so an unknown id is answered with 404 and does
    // not become the active session.
    if (!got || !NeedSession(*d, w, got->second)) return;
    if (auto s = d->Sessions->SetActive(got->second); !s)
      return net::Error(w, s.error().Message(), net::kStatusInternalServerError);
    net::WriteJSON(w, net::kStatusOK, Json{{"active", got->second}});
  };
}

// Builds one page: the messages first, then the activity of the runs behind them, then whatever is
// still live. Only a failure to load the messages fails the request; the other parts are left out
// when they are absent or cannot be loaded.
net::Handler HandleSessionMessages(std::shared_ptr<const Deps> d) {
  return [d](net::ResponseWriter& w, net::Request& r) {
    session::Store& store = *d->Sessions;
    std::string sid = r.QueryValue("id");
    if (sid.empty()) sid = store.Active();
    // With no id given and no active session the answer is an empty history with status 200, so a
    // fresh client needs no special case.
    if (sid.empty()) {
      net::WriteJSON(w, net::kStatusOK, Json{{"id", ""}, {"messages", Json::array()}});
      return;
    }
    // Zero means no paging. "900" becomes 500, while "-5", "abc" and a missing value all become 0.
    int limit = std::clamp(ParseNumber<int>(r.QueryValue("limit"), 0), 0, kMaxPageLimit);
    int64_t before = ParseNumber<int64_t>(r.QueryValue("before_seq"), 0);
    bool defer = IsTrueish(r.QueryValue("defer_results"));
    auto page = store.MessagesTail(sid, limit, before);
    if (!page) return net::Error(w, page.error().Message(), net::kStatusInternalServerError);

    Json out = {{"id", sid}};
    if (limit > 0) {
      out["older_count"] = page->Older;
      out["page_limit"] = limit;
    }
    auto baseline = ActiveBaseline(&store, sid);
    Json messages = Json::array();
    std::vector<std::string> assistant_ids;
    for (auto& m : page->Messages) {
      // With a baseline that covers through 40, message 40 is marked and 41 is not. A Seq of zero
      // or less is never marked, and without a baseline the flag stays as it was loaded.
      if (baseline) m.Summarised = m.Seq > 0 && m.Seq <= baseline->CoversThroughSeq;
      // These ids pick the runs to load for a limited page, so the activity matches the messages
      // shown.
      if (m.Role == "assistant" && !m.ID.empty()) assistant_ids.push_back(m.ID);
      messages.push_back(session::ToJson(m));
    }
    out["messages"] = std::move(messages);
    if (baseline) out["context_baseline"] = baseline->ToJson();
    if (std::string ref = store.ModelRef(sid); !ref.empty()) out["model_ref"] = ref;

    // Read before the traces, because a run still in progress may have no assistant message on the
    // page yet and has to be asked for by its own id.
    auto active = store.ActiveRun(sid);
    int64_t budget =
        RunEventsBudgetBytes(Env(*d, "TOVRANI_CHAT_LOAD_EVENT_BUDGET_KB"), r.QueryValue("event_budget_kb"));
    base::Result<std::vector<session::RunTrace>> runs =
        limit > 0 ? store.SessionTraceFor(sid, assistant_ids,
                                          active ? std::vector<std::string>{*active} : std::vector<std::string>{})
                  : store.SessionTrace(sid, kUnlimitedRuns);
    // A failed trace load only leaves activity_runs out. The active run's id is passed along with
    // the budget so that shaping can tell it from the finished runs.
    if (runs)
      out["activity_runs"] = BudgetActivityRuns(PresentationActivityRuns(*runs, defer), active.value_or(""), budget);
    out["event_budget_bytes"] = budget;
    if (active) {
      out["active_run_id"] = *active;
      if (d->LiveRun)
        if (auto snap = d->LiveRun(*active)) out["active_run"] = chat::ToJson(*snap);
    }
    if (d->Delegates) {
      // Snapshot takes no session, so delegates of other sessions may be listed too. Entries that
      // know their session carry a session_id to tell them apart.
      Json live = d->Delegates->Snapshot();
      if (!live.empty()) out["live_delegates"] = std::move(live);
    }
    net::WriteJSON(w, net::kStatusOK, out);
  };
}

net::Handler HandleSessionRunEvents(std::shared_ptr<const Deps> d) {
  return [d](net::ResponseWriter& w, net::Request& r) {
    std::string sid(base::TrimSpace(r.QueryValue("id")));
    std::string run_id(base::TrimSpace(r.QueryValue("run_id")));
    if (sid.empty() || run_id.empty()) return net::Error(w, "id and run_id are required", net::kStatusBadRequest);
    // Asks for exactly one run and passes no message ids, which is why only the first shaped
    // element is used below.
    auto runs = d->Sessions->SessionTraceFor(sid, {}, {run_id});
    if (!runs) return net::Error(w, runs.error().Message(), net::kStatusInternalServerError);
    Json shaped = PresentationActivityRuns(*runs, IsTrueish(r.QueryValue("defer_results")));
    // A run that is not in this session and one that shapes to nothing both end here as 404.
    if (shaped.empty()) return net::Error(w, "run not found in this session", net::kStatusNotFound);
    net::WriteJSON(w, net::kStatusOK, Json{{"session_id", sid}, {"run", shaped[0]}});
  };
}

net::Handler HandleZezIziSessionTrace(std::shared_ptr<const Deps> d) {
  return [d](net::ResponseWriter& w, net::Request& r) {
    std::string sid = r.QueryValue("session_id");
    if (sid.empty()) sid = d->Sessions->Active();
    // A missing or malformed n falls back to 50 turns.
    int n = ParseNumber<int>(r.QueryValue("n"), 50);
    auto turns = d->Sessions->SessionTrace(sid, n);
    if (!turns) return net::Error(w, turns.error().Message(), net::kStatusInternalServerError);
    net::WriteJSON(w, net::kStatusOK, Json{{"session_id", sid}, {"turns", TraceTurns(*turns)}});
  };
}

// Returns the stored result of one run event, found by run_id and seq. A missing or malformed seq
// is looked up as 0.
net::Handler HandleZezIziResultFull(std::shared_ptr<const Deps> d) {
  return [d](net::ResponseWriter& w, net::Request& r) {
    std::string run_id = r.QueryValue("run_id");
    if (run_id.empty()) return net::Error(w, "run_id required", net::kStatusBadRequest);
    int64_t seq = ParseNumber<int64_t>(r.QueryValue("seq"), 0);
    auto payload = d->Sessions->RunEventPayload(run_id, seq);
    // Only a missing row becomes 404. Any other store error falls through to the 500 below.
    if (!payload && base::Is(payload.error(), session::ErrNoRows())) {
      return net::Error(w, "run event not found", net::kStatusNotFound);
    }
    if (!payload) return net::Error(w, payload.error().Message(), net::kStatusInternalServerError);
    // A payload that is not a JSON object is treated as an empty one, so the reply keeps its shape
    // with empty result strings.
    Json obj = base::json::ParseObject(*payload).value_or(Json::object());
    auto text = [&](const char* key) {
      auto it = obj.find(key);
      return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    Json out = {{"run_id", run_id}, {"seq", seq}, {"result_full", text("result_full")}, {"result", text("result")}};
    // Copied only when the stored event has it, so its absence is passed on instead of being
    // reported as zero.
    if (obj.contains("elided_chars")) out["elided_chars"] = obj["elided_chars"];
    net::WriteJSON(w, net::kStatusOK, out);
  };
}

// Lists the routes with their accepted methods and body caps. The handlers share ownership of d,
// so it lives as long as any of them. Handlers here use d->Sessions without checking it, so a new
// route that reads the store must be wrapped in stored.
std::vector<net::Route> Routes(std::shared_ptr<const Deps> d) {
  using Make = net::Handler (*)(std::shared_ptr<const Deps>);
  // methods: those the route takes ({}: every method).
  const auto row = [&d](std::string_view pattern, std::vector<std::string> methods, Make make,
                        std::size_t cap = net::kDefaultBodyCap) {
    // With a null d the row gets an empty handler, so patterns, methods and caps can be listed
    // without any dependencies.
    return net::Route{.pattern = std::string(pattern),
                      .body_cap = cap,
                      .handler = d ? make(d) : net::Handler(),
                      .methods = std::move(methods)};
  };
  // A route over the session store answers 503 without it, before the method is looked at.
  const auto stored = [&d](net::Route route, std::string_view absent = "session store unavailable") {
    // The hook reports true when it has answered, the reverse of NeedStore. It copies d because it
    // outlives this function, and absent is a view, so the text passed must outlive the route, as
    // a string literal does.
    route.unavailable = [d, absent](net::ResponseWriter& w) { return !NeedStore(*d, w, absent); };
    return route;
  };
  // The session routes take a message's history and titles; an approval request, the tool call's
  // arguments shown for approval.
  constexpr std::size_t kSessionCap = 1u << 20;
  return {
      row("/events", {}, HandleEvents),
      row("/ws", {}, HandleWS),
      stored(row("/api/sessions", {}, HandleSessions, kSessionCap)),
      stored(row("/api/sessions/new", {"POST"}, HandleSessionNew, kSessionCap)),
      stored(row("/api/sessions/rename", {"POST"}, HandleSessionRename, kSessionCap)),
      stored(row("/api/sessions/delete", {"POST"}, HandleSessionDelete, kSessionCap)),
      stored(row("/api/sessions/activate", {"POST"}, HandleSessionActivate, kSessionCap)),
      stored(row("/api/sessions/messages", {}, HandleSessionMessages, kSessionCap)),
      stored(row("/api/sessions/run-events", {}, HandleSessionRunEvents, kSessionCap), "sessions unavailable"),
      stored(row("/api/zez-izi/session-trace", {}, HandleZezIziSessionTrace)),
      stored(row("/api/zez-izi/session-trace/result", {}, HandleZezIziResultFull)),
      row("/api/approvals", {"GET"}, HandleApprovals),
      row(kApprovalRequestPath, {"POST"}, HandleApprovalRequest, 1u << 20),
      row("/api/questions", {"GET"}, HandleQuestions),
      row(kQuestionAskPath, {"POST"}, HandleQuestionAsk),
      row("/api/questions/answer", {"POST"}, HandleQuestionAnswer),
      row("/api/approvals/decide", {"POST"}, HandleApprovalDecide),
      row("/api/approvals/password", {"POST"}, HandleApprovalPassword),
  };
}

}  // namespace tovrani::gateway::streams

// History replay, the fill check and the context manifest.
#include <algorithm>
#include <unordered_set>

#include "base/strings.hpp"
#include "chat/context.hpp"

namespace tovrani::chat {

const std::string kSummaryHead = "Earlier conversation summary for this session:\n";
const std::string kSummaryTail = "\nUse this as background context. The latest user message remains authoritative.";

namespace {

// Room a replayed message takes beside its text: its time stamp and the request's framing.
constexpr int64_t kReplayFramingChars = 32;

bool ReplayRole(std::string_view role) { return role == "user" || role == "assistant" || role == "tool"; }

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

provider::Message Replayed(const session::Message& m) {
  provider::Message p;
  p.Role = m.Role;
  p.Content = m.Content;
  p.SentAt = m.CreatedAt;
  p.ID = m.ID;
  return p;
}

// How many messages at the head of kept the summary covers: through its covered-through id
// when a kept message has it, else through its PairCount-th assistant message (none when
// fewer).
template <class T, class Get>
std::size_t SummarizedHead(const std::vector<T>& kept, const session::HistorySummary& s, Get get) {
  if (!s.CoveredThrough.empty()) {
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (get(kept[i]).ID == s.CoveredThrough) return i + 1;
    }
  }
  if (s.PairCount <= 0) return 0;
  int64_t seen = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (get(kept[i]).Role == "assistant" && ++seen == s.PairCount) return i + 1;
  }
  return 0;
}

// Where the newest messages of kept from `from` on that fit in budget start (each counted with
// room for its time stamp and framing).
std::size_t FirstInBudget(const std::vector<const session::Message*>& kept, std::size_t from, int64_t budget) {
  std::size_t first = kept.size();
  int64_t used = 0;
  while (first > from) {
    used += static_cast<int64_t>(kept[first - 1]->Content.size()) + kReplayFramingChars;
    if (used > budget) break;
    --first;
  }
  return first;
}

int64_t TextChars(const provider::Message& m) {
  int64_t n = static_cast<int64_t>(m.Role.size() + m.Content.size());
  for (const auto& c : m.ToolCalls) n += static_cast<int64_t>(c.Function.Name.size() + c.Function.Arguments.size());
  return n;
}

}  // namespace

std::vector<session::Message> DropSummarized(std::vector<session::Message> kept, const session::HistorySummary& s) {
  const std::size_t n = SummarizedHead(kept, s, [](const session::Message& m) -> const session::Message& { return m; });
  kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n));
  return kept;
}

namespace {

int64_t replayFrom(session::Store* store, const std::string& session_id) {
  // The summary in effect: the active version, else the session's own (as HistorySummary reads
  // it), the active version read once.
  auto active = store->ActiveSummaryVersion(session_id);
  if (!active) return 0;
  std::string model, covered;
  if (*active) {
    model = (*active)->Model;
    covered = (*active)->CoveredThroughMessageID;
  } else if (auto h = store->HistorySummary(session_id); h && *h) {
    model = (*h)->Model;
    covered = (*h)->CoveredThrough;
  }
  if (model == "extractive" || covered.empty()) return 0;
  int64_t bound = store->SeqOf(session_id, covered);
  if (*active) bound = std::min(bound, (*active)->CoversThroughSeq);
  auto snap = store->ActiveCLIHandoffSnapshot(session_id);
  if (!snap) return 0;
  if (*snap && !Blank((*snap)->Summary)) bound = std::min(bound, (*snap)->CoversThroughSeq);
  if (bound <= 0) return 0;
  // An answer, so that the rows read begin with one the summary plan counts from.
  return store->LastAnswerAtOrBefore(session_id, bound).value_or(0);
}

}  // namespace

int64_t ReplayFrom(session::Store* store, const std::string& session_id) {
  int64_t from = 0;
  store->ReadTogether([&] { from = replayFrom(store, session_id); });
  return from;
}

base::Result<SessionRows> ReadRows(session::Store* store, const std::string& session_id, SessionRows given,
                                   bool whole) {
  if (given) return given;
  if (store == nullptr) return base::Fail("no session store");
  // History waits while another caller brings the same list up to date, so it runs outside the
  // shared read: a reader held during that wait could be the one the other caller needs.
  return store->History(session_id, whole ? 0 : ReplayFrom(store, session_id));
}

HistoryReplay SessionContext(session::Store* store, const std::string& session_id, const std::string& excluded_id,
                             const ctxwin::Settings& settings, SessionRows rows, int64_t budget_chars) {
  HistoryReplay out;
  if (store == nullptr || session_id.empty()) return out;
  // A harness is given the whole eligible history.
  auto all = ReadRows(store, session_id, std::move(rows), settings.ManagedByHarness);
  if (!all) return out;

  session::HistorySummary summary;
  int64_t boundary = 0;
  store->ReadTogether([&] {
    if (auto h = store->HistorySummary(session_id); h && *h && (*h)->Model != "extractive") summary = **h;
    if (auto snap = store->ActiveCLIHandoffSnapshot(session_id); snap && *snap && !Blank((*snap)->Summary)) {
      const auto& sn = **snap;
      int64_t covered = 0;
      if (!Blank(summary.Summary) && !summary.CoveredThrough.empty()) {
        covered = store->SeqOf(session_id, summary.CoveredThrough);
      }
      if (covered < sn.CoversThroughSeq) {
        summary = session::HistorySummary{sn.Summary, 0, "cli:" + sn.Harness, ""};
        boundary = sn.CoversThroughSeq;
      }
    }
  });

  if (!Blank(summary.Summary)) {
    provider::Message m;
    m.Role = "system";
    m.Content = kSummaryHead + summary.Summary + kSummaryTail;
    out.Messages.push_back(std::move(m));
  }

  // The eligible rows are referred to, not copied: only those replayed become messages.
  const bool managed = !settings.ManagedByHarness;  // a harness keeps the whole eligible history
  const bool drop_head = managed && (summary.PairCount > 0 || !summary.CoveredThrough.empty());
  const int64_t room =
      budget_chars - (out.Messages.empty() ? 0 : static_cast<int64_t>(out.Messages.front().Content.size()));
  auto eligible = [&](const session::Message& m) {
    return m.ID != excluded_id && ReplayRole(m.Role) && !Blank(m.Content);
  };
  // From the newest row back to the summary's covered-through message, the boundary or the end
  // of the window, so that a long summarized session is not walked whole. Rows past the end of
  // the window are counted, not kept: a turn says what it left out.
  std::vector<const session::Message*> kept;
  bool covered_found = false;
  bool full = false;
  int64_t used = 0;
  // Each row is reached once per step: a step back through the shared runs costs more than a
  // pointer's, and the walk covers every row past the summary.
  for (auto it = (*all)->rbegin(); it != (*all)->rend(); ++it) {
    const session::Message& m = *it;
    if (boundary > 0 && m.Seq <= boundary) break;
    if (!eligible(m)) continue;
    if (drop_head && m.ID == summary.CoveredThrough) {
      covered_found = true;
      break;
    }
    if (!full && managed && budget_chars > 0) {
      used += static_cast<int64_t>(m.Content.size()) + kReplayFramingChars;
      full = used > room;
    }
    if (full) {
      ++out.Omitted;
      out.OmittedChars += static_cast<int64_t>(m.Content.size());
      continue;
    }
    kept.push_back(&m);
  }
  std::reverse(kept.begin(), kept.end());
  std::size_t first = 0;
  // A head found only by counting pairs from the start (no covered-through message among the
  // rows walked) takes the whole walk.
  if (drop_head && !covered_found) {
    kept.clear();
    // Counted from the session's first row, which rows read from a later one do not hold.
    if (ReplayFrom(store, session_id) > 0) {
      if (auto whole = store->Messages(session_id)) {
        all = std::make_shared<const session::Rows>(std::move(*whole));
      }
    }
    for (const auto& m : **all) {
      if (eligible(m) && !(boundary > 0 && m.Seq <= boundary)) kept.push_back(&m);
    }
    const std::size_t head =
        SummarizedHead(kept, summary, [](const session::Message* m) -> const session::Message& { return *m; });
    first = budget_chars > 0 ? FirstInBudget(kept, head, room) : head;
    out.Omitted = static_cast<int>(first - head);
    out.OmittedChars = 0;
    for (std::size_t i = head; i < first; ++i) out.OmittedChars += static_cast<int64_t>(kept[i]->Content.size());
  }
  // A window that cut the history keeps whole exchanges: the replay starts at a user message.
  if (out.Omitted > 0) {
    while (first < kept.size() && kept[first]->Role != "user") {
      ++out.Omitted;
      out.OmittedChars += static_cast<int64_t>(kept[first++]->Content.size());
    }
  }
  kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(first));
  out.Messages.reserve(out.Messages.size() + kept.size());
  out.Seqs.reserve(kept.size());
  for (const auto* m : kept) {
    out.Seqs.emplace(m->ID, m->Seq);
    out.Messages.push_back(Replayed(*m));
  }
  out.Count = static_cast<int>(kept.size());
  out.Summary = std::move(summary);
  return out;
}

namespace {

base::Result<coverage> summaryCoverage(session::Store* store, const std::string& session_id) {
  coverage c;
  auto active = store->ActiveSummaryVersion(session_id);
  if (!active) return base::Fail(active.error());
  auto rolling = store->HistorySummary(session_id);
  if (!rolling) return base::Fail(rolling.error());
  if (*active) {
    const auto& v = **active;
    c.active = v;
    c.boundary = v.CoversThroughSeq;
    c.summary = session::HistorySummary{v.Summary, v.PairCount, v.Model, v.CoveredThroughMessageID};
    c.baseID = v.ID;
  } else if (*rolling && (*rolling)->Model != "extractive") {
    c.summary = **rolling;
    c.boundary = c.summary.CoveredThrough.empty() ? 0 : store->SeqOf(session_id, c.summary.CoveredThrough);
  }
  c.own = c.summary;
  auto snap = store->ActiveCLIHandoffSnapshot(session_id);
  if (!snap) return base::Fail(snap.error());
  if (*snap && (*snap)->CoversThroughSeq > c.boundary && !Blank((*snap)->Summary)) {
    c.boundary = (*snap)->CoversThroughSeq;
    c.summary = session::HistorySummary{(*snap)->Summary, 0, "cli:" + (*snap)->Harness, ""};
  }
  return c;
}

}  // namespace

base::Result<coverage> SummaryCoverage(session::Store* store, const std::string& session_id) {
  if (store == nullptr) return coverage{};
  base::Result<coverage> c;
  store->ReadTogether([&] { c = summaryCoverage(store, session_id); });
  return c;
}

base::Result<SessionRows> ReadRowsCovered(session::Store* store, const std::string& session_id,
                                          std::optional<coverage>& cov) {
  if (store == nullptr) return base::Fail("no session store");
  int64_t from = 0;
  base::Result<coverage> c;
  store->ReadTogether([&] {
    from = replayFrom(store, session_id);
    c = summaryCoverage(store, session_id);
  });
  if (c) cov = std::move(*c);
  // Outside the shared read, as ReadRows reads them.
  return store->History(session_id, from);
}

bool ContextFillExceeded(session::Store* store, double fill_threshold, const std::string& session_id,
                         const std::string& excluded_id, const ctxwin::Settings& settings, SessionRows rows,
                         const coverage* known) {
  if (store == nullptr || settings.BudgetChars <= 0 || fill_threshold <= 0) return false;
  auto all = ReadRows(store, session_id, std::move(rows));
  if (!all) return false;
  auto cov = known ? base::Result<coverage>(*known) : SummaryCoverage(store, session_id);
  const int64_t boundary = cov ? cov->boundary : 0;
  int64_t sum = 0;
  for (const auto& m : **all) {
    if (m.ID == excluded_id || m.Seq <= boundary || !ReplayRole(m.Role)) continue;
    sum += static_cast<int64_t>(m.Content.size());
  }
  return static_cast<double>(sum) > fill_threshold * static_cast<double>(settings.BudgetChars);
}

int64_t PackageChars(const std::vector<provider::Message>& msgs, const std::vector<provider::ToolDef>& tools) {
  int64_t n = 0;
  for (const auto& m : msgs) n += TextChars(m);
  for (const auto& t : tools) {
    n += static_cast<int64_t>(t.Function.Name.size() + t.Function.Description.size() + t.Function.Parameters.size());
  }
  return n;
}

std::size_t FitToWindow(std::vector<provider::Message>& msgs, const std::vector<provider::ToolDef>& tools,
                        int64_t budget_chars) {
  if (budget_chars <= 0 || msgs.size() < 2) return 0;
  int64_t over = PackageChars(msgs, tools) - budget_chars;
  if (over <= 0) return 0;
  std::size_t from = 0;
  while (from < msgs.size() - 1 && msgs[from].Role == "system") ++from;
  std::size_t to = from;
  while (to < msgs.size() - 1 && over > 0) over -= TextChars(msgs[to++]);
  // Whole exchanges only: what stays starts at a user message (the current one at the latest).
  while (to < msgs.size() - 1 && msgs[to].Role != "user") ++to;
  msgs.erase(msgs.begin() + static_cast<std::ptrdiff_t>(from), msgs.begin() + static_cast<std::ptrdiff_t>(to));
  return to - from;
}

int64_t GrownWindow(const ctxwin::Settings& s, int64_t need_chars) {
  if (s.Advertised <= s.ContextWindow || s.ContextWindow <= 0) return s.ContextWindow;
  constexpr int64_t kStep = 1024;
  for (int64_t w = (s.ContextWindow / kStep + 1) * kStep; w < s.Advertised; w += kStep) {
    if (ctxwin::EffectiveBudgetChars(w, s.MaxOutput) >= need_chars) return w;
  }
  return s.Advertised;
}

// ---------------------------------------------------------------- manifest

Json ToolsJson(const std::vector<provider::ToolDef>& defs) {
  if (defs.empty()) return nullptr;
  Json arr = Json::array();
  for (const auto& d : defs) {
    Json params = nullptr;
    if (auto p = base::json::Parse(d.Function.Parameters)) params = *p;
    arr.push_back(
        Json{{"type", d.Type},
             {"function",
              Json{{"name", d.Function.Name}, {"description", d.Function.Description}, {"parameters", params}}}});
  }
  return arr;
}

Json MessagesJson(const std::vector<provider::Message>& msgs) {
  Json arr = Json::array();
  for (const auto& m : msgs) {
    Json o{{"role", m.Role}, {"content", m.Content}};
    if (!m.ToolCalls.empty()) {
      Json calls = Json::array();
      for (const auto& c : m.ToolCalls) {
        calls.push_back(Json{{"function", Json{{"name", c.Function.Name}, {"arguments", c.Function.Arguments}}}});
      }
      o["tool_calls"] = calls;
    }
    if (!m.ToolName.empty()) o["tool_name"] = m.ToolName;
    if (!m.Images.empty()) o["images"] = m.Images;
    if (!m.ImageMIMEs.empty()) o["image_mimes"] = m.ImageMIMEs;
    arr.push_back(std::move(o));
  }
  return arr;
}

namespace {

// The hashed encodings keep the records' field order; the schema's bytes pass through as given.
std::string ToolsText(const std::vector<provider::ToolDef>* defs) {
  if (defs == nullptr || defs->empty()) return "null";
  std::vector<base::json::Object> out;
  out.reserve(defs->size());
  for (const auto& d : *defs) {
    base::json::Object fn;
    fn.Add("name", d.Function.Name)
        .Add("description", d.Function.Description)
        .AddRaw("parameters", d.Function.Parameters);
    base::json::Object o;
    o.Add("type", d.Type).Add("function", std::move(fn));
    out.push_back(std::move(o));
  }
  return base::json::Marshal(out);
}

std::string MessagesText(const std::vector<provider::Message>* msgs) {
  if (msgs == nullptr) return "null";
  std::size_t size = 2;
  for (const auto& m : *msgs) size += m.Content.size() + m.Role.size() + 32;
  std::string out;
  out.reserve(size + size / 8);
  out += '[';
  bool first = true;
  for (const auto& m : *msgs) {
    if (!first) out += ',';
    first = false;
    base::json::Object o;
    o.Add("role", m.Role).Add("content", m.Content);
    if (!m.ToolCalls.empty()) {
      std::vector<base::json::Object> calls;
      for (const auto& c : m.ToolCalls) {
        base::json::Object fn;
        fn.Add("name", c.Function.Name).Add("arguments", c.Function.Arguments);
        base::json::Object call;
        call.Add("function", std::move(fn));
        calls.push_back(std::move(call));
      }
      o.Add("tool_calls", std::move(calls));
    }
    if (!m.ToolName.empty()) o.Add("tool_name", m.ToolName);
    if (!m.Images.empty()) o.Add("images", m.Images);
    if (!m.ImageMIMEs.empty()) o.Add("image_mimes", m.ImageMIMEs);
    o.AppendTo(out);
  }
  out += ']';
  return out;
}

// The manifest's fields that the store answers: the rows' numbers and the summary's coverage.
void storedRanges(session::Store* store, const ManifestInput& in, Json& f) {
  auto seq_of = [&](const provider::Message& m) -> int64_t {
    if (in.KnownSeq != nullptr) {
      if (auto it = in.KnownSeq->find(m.ID); it != in.KnownSeq->end()) return it->second;
    }
    return store->SeqOf(in.SessionID, m.ID);
  };
  f["current_seq"] = in.MessageID.empty() ? 0 : store->SeqOf(in.SessionID, in.MessageID);
  f["current_message_id"] = in.MessageID;
  Json ids = Json::array(), seqs = Json::array();
  std::vector<int64_t> raw;
  std::unordered_set<int64_t> seen;
  Json& dup = f["duplicate_seq"];
  if (in.Messages != nullptr) {
    for (const auto& m : *in.Messages) {
      if (m.ID.empty() || m.ID == in.MessageID || (m.Role != "user" && m.Role != "assistant")) continue;
      const int64_t seq = seq_of(m);
      if (seq <= 0) continue;
      if (!seen.insert(seq).second) dup.push_back(seq);
      ids.push_back(m.ID);
      seqs.push_back(seq);
      raw.push_back(seq);
    }
  }
  if (raw.empty()) {
    f["raw_message_ids"] = nullptr;
    f["raw_seq"] = nullptr;
  } else {
    f["raw_message_ids"] = std::move(ids);
    f["raw_seq"] = std::move(seqs);
    f["raw_from_seq"] = raw.front();
    f["raw_through_seq"] = raw.back();
  }
  int64_t boundary = in.Coverage;
  if (auto v = store->ActiveSummaryVersion(in.SessionID); v && *v) {
    const auto& sv = **v;
    f["summary_version_id"] = sv.ID;
    f["summary_version"] = sv.Version;
    f["summary_from_seq"] = sv.CoversFromSeq;
    f["summary_through_seq"] = sv.CoversThroughSeq;
    f["summary_source_hash"] = sv.SourceHash;
    if (boundary == 0) boundary = sv.CoversThroughSeq;
  }
  f["coverage_through_seq"] = boundary;
  f["ranges_validated"] = in.Validated;
  if (!in.Validated) {
    f["ranges_not_validated_reason"] = "pre-transport package; the harness reduces it before dispatch";
    return;
  }
  if (!raw.empty()) {
    for (int64_t s : raw) {
      if (s <= boundary) dup.push_back(s);
    }
    Json& missing = f["missing_seq"];
    for (int64_t s = boundary + 1; s < raw.front(); ++s) missing.push_back(s);
  }
}

}  // namespace

Json ContextManifestFields(session::Store* store, const ManifestInput& in) {
  const std::string tools = ToolsText(in.Tools);
  const std::string msgs = MessagesText(in.Messages);
  const std::string payload = DigestBytes({in.SystemPrompt, tools, msgs});
  Json f{{"context_owner", in.Owner},
         {"dispatch_mode", in.DispatchMode},
         {"system_hash", DigestBytes({in.SystemPrompt})},
         {"tools_hash", DigestBytes({tools})},
         {"payload_hash", payload},
         {"stable_prefix_hash", DigestBytes({in.SystemPrompt, tools})},
         {"manifest_id", "ctx-" + payload.substr(7, 24)},
         {"duplicate_seq", Json::array()},
         {"missing_seq", Json::array()}};
  if (store == nullptr || in.SessionID.empty()) return f;
  store->ReadTogether([&] { storedRanges(store, in, f); });
  return f;
}

}  // namespace tovrani::chat

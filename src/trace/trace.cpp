/*
 * Collects the timed steps and wire excerpts of a piece of work, turns them into one JSON line and
 * keeps the recent lines in memory and in a file. Store::NewTracer hands out a tracer tied to the
 * store's feed; Span and AddWire fill its shared state, and Flush copies that into a Record, which
 * the caller passes to Store::Save. Save encodes it once, and the same text goes to the log and to
 * the ring before the feed is told. Opening a store refills the ring from the file, and readers
 * get the encoded lines or records parsed back from them.
 */
#include "trace/trace.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/json_record.hpp"
#include "base/linelog.hpp"

namespace tovrani::trace {

namespace {

namespace json = base::json;

constexpr std::size_t kMaxLine = 16u << 20;

std::string Head(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }

// Whole Unix seconds of the local date-time days calendar days ago.
int64_t LocalDaysAgo(int days) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // The day may drop to zero or below; mktime then carries it into the month before. In a common
  // year, 3 March less 7 days is day -4, which becomes 24 February.
  tm.tm_mday -= days;
  // Lets mktime work out whether daylight saving time applies on the target date. Today's flag
  // would shift the result by an hour across a clock change.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

// The records' JSON forms, each read back leniently as it was written.
constexpr auto kOmitEmpty = json::Omit::kEmpty;
// Writing and reading share this table, so a field's JSON name cannot differ between the two. A
// span without an error has no "error" key.
const auto kSpanFields = std::tuple{
    json::RecordField{"fn", &Span::Fn}, json::RecordField{"file", &Span::File},
    json::RecordField{"ts", &Span::Ts}, json::RecordField{"status", &Span::Status},
    json::RecordField{"ms", &Span::Ms}, json::RecordField{"error", &Span::Error, kOmitEmpty},
};
const auto kTokensFields = std::tuple{
    json::RecordField{"prompt", &Tokens::Prompt},
    json::RecordField{"completion", &Tokens::Completion},
    json::RecordField{"total", &Tokens::Total},
};
// The plain members lead; the chain, the wire excerpts and the tokens follow by hand.
const auto kRecordHeadFields = std::tuple{
    json::RecordField{"stored_unix", &Record::StoredUnix},
    json::RecordField{"ts", &Record::Ts},
    json::RecordField{"session_id", &Record::SessionID},
    json::RecordField{"msg_preview", &Record::MsgPreview},
};

// A value that is not an object gives a default span rather than being skipped, so the chain keeps
// its length and order.
Span SpanFrom(const Json& v) {
  Span s;
  if (v.is_object()) json::ReadFields(v, s, kSpanFields);
  return s;
}

}  // namespace

std::string TimeText() { return base::FormatRFC3339Milli(std::chrono::system_clock::now(), base::TimeZone::kUTC); }

std::string Marshal(const Record& r) {
  json::Object o = json::WriteFields(r, kRecordHeadFields);
  // An empty chain or wire list is written as null, not []. ParseRecord accepts arrays only, so
  // null reads back as an empty list.
  if (r.Chain.empty()) {
    o.Add("chain", nullptr);
  } else {
    std::vector<json::Object> chain;
    chain.reserve(r.Chain.size());
    for (const auto& s : r.Chain) chain.push_back(json::WriteFields(s, kSpanFields));
    o.Add("chain", std::move(chain));
  }
  if (r.Wire.empty()) {
    o.Add("wire", nullptr);
  } else {
    std::vector<json::Object> wire;
    wire.reserve(r.Wire.size());
    for (const auto& w : r.Wire) wire.push_back(json::Object::EncodedValue(json::Marshal(w)));
    o.Add("wire", std::move(wire));
  }
  o.Add("tokens", json::WriteFields(r.Tokens, kTokensFields));
  return o.Marshal();
}

// Only a line that is not a JSON object is refused. A missing or wrongly typed chain, wire or
// tokens member leaves its default in place.
std::optional<Record> ParseRecord(std::string_view line) {
  auto obj = json::ParseObject(line);
  if (!obj) return std::nullopt;
  Record r;
  json::ReadFields(*obj, r, kRecordHeadFields);
  if (const Json* chain = json::Field(*obj, "chain"); chain && chain->is_array()) {
    for (const auto& s : *chain) r.Chain.push_back(SpanFrom(s));
  }
  if (const Json* wire = json::Field(*obj, "wire"); wire && wire->is_array()) {
    for (const auto& w : *wire) r.Wire.push_back(w);
  }
  if (const Json* tok = json::Field(*obj, "tokens"); tok && tok->is_object()) {
    json::ReadFields(*tok, r.Tokens, kTokensFields);
  }
  return r;
}

// ---- live feed ----

void Bus::Publish(std::string_view kind, std::string_view session_id, const trace::Span* span, RecordPtr record,
                  const LogLine* log) {
  // A shared lock lets several publishers send at once, while Unsubscribe's exclusive lock keeps a
  // channel from being closed in the middle of a send.
  std::shared_lock lk(mu_);
  if (subs_.empty()) return;
  Event ev{.Kind = std::string(kind), .SessionID = std::string(session_id)};
  if (span) ev.Span = *span;
  ev.Record = std::move(record);
  if (log) ev.Log = *log;
  // The result is ignored: an event that a channel does not take is not sent to it again, so a
  // slow subscriber cannot hold up the traced work.
  for (const auto& [id, ch] : subs_) (void)ch->TrySend(ev);
}

std::pair<int, std::shared_ptr<base::Chan<Event>>> Bus::Subscribe(std::size_t buffer) {
  auto ch = std::make_shared<base::Chan<Event>>(buffer);
  std::unique_lock lk(mu_);
  int id = next_++;
  subs_[id] = ch;
  return {id, ch};
}

// Closes the channel before dropping it, so its reader learns that no more will come. Ids are not
// reused, so a second call with the same id does nothing.
void Bus::Unsubscribe(int id) {
  std::unique_lock lk(mu_);
  auto it = subs_.find(id);
  if (it == subs_.end()) return;
  it->second->Close();
  subs_.erase(it);
}

// ---- tracer ----

struct Tracer::SpanState {
  trace::Span span;
  // From the steady clock, so a change of the system time cannot distort the duration; the span's
  // Ts holds the wall-clock time.
  std::chrono::steady_clock::time_point start;
  bool ended = false;
};

// Shared by the tracer and the callbacks of its spans, so a span can still be ended after the
// tracer object is gone. The mutex guards the chain, its spans and the wire list; the other
// members are set in NewTracer and only read afterwards.
struct Tracer::State {
  std::mutex mu;
  std::string session_id;
  std::string start_ts;
  std::vector<std::shared_ptr<SpanState>> chain;
  std::vector<Json> wire;
  std::shared_ptr<Bus> feed;
};

std::pair<std::function<void()>, std::function<void(const base::Error*)>> Tracer::Span(std::string fn,
                                                                                       std::string file) const {
  // A tracer without state records nothing, but its callbacks can still be called, so callers need
  // no check.
  if (!state_) return {[] {}, [](const base::Error*) {}};
  auto sp = std::make_shared<SpanState>();
  sp->span.Fn = std::move(fn);
  sp->span.File = std::move(file);
  sp->span.Ts = TimeText();
  sp->span.Status = "running";
  sp->start = std::chrono::steady_clock::now();
  trace::Span snapshot;
  {
    std::lock_guard lk(state_->mu);
    state_->chain.push_back(sp);
    // Copied under the lock and published after it, so the tracer's mutex is not held while the
    // feed is working.
    snapshot = sp->span;
  }
  if (state_->feed) state_->feed->Publish("span_start", state_->session_id, &snapshot, nullptr, nullptr);

  auto st = state_;
  // Ends the span once; every call still announces the span's current state.
  auto end = [st, sp](const char* status, const base::Error* err) {
    trace::Span snap;
    {
      std::lock_guard lk(st->mu);
      if (err) sp->span.Error = Head(err->Message(), kPreviewBytes);
      if (!sp->ended) {
        sp->ended = true;
        sp->span.Ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sp->start).count();
        sp->span.Status = status;
      }
      snap = sp->span;
    }
    if (st->feed) st->feed->Publish("span_end", st->session_id, &snap, nullptr, nullptr);
  };
  // Does nothing once the span has ended, so it can be called on the way out even after the
  // failure callback has run.
  auto ok = [st, sp, end] {
    {
      std::lock_guard lk(st->mu);
      if (sp->span.Status != "running") return;
    }
    end("ok", nullptr);
  };
  auto fail = [end](const base::Error* err) { end("error", err); };
  return {ok, fail};
}

void Tracer::AddWire(Json v) const {
  if (!state_) return;
  std::lock_guard lk(state_->mu);
  state_->wire.push_back(std::move(v));
}

// Copies the state without clearing it, and a span that has not ended is recorded as "running".
// With no spans there is no record, and Save accepts the null.
RecordPtr Tracer::Flush(std::string_view preview, Tokens tokens) const {
  if (!state_) return nullptr;
  auto r = std::make_shared<Record>();
  std::lock_guard lk(state_->mu);
  if (state_->chain.empty()) return nullptr;
  r->StoredUnix = static_cast<double>(base::NowUnixNano()) / 1e9;
  r->Ts = state_->start_ts;
  r->SessionID = state_->session_id;
  r->MsgPreview = Head(preview, kPreviewBytes);
  r->Chain.reserve(state_->chain.size());
  for (const auto& sp : state_->chain) r->Chain.push_back(sp->span);
  r->Wire = state_->wire;
  r->Tokens = tokens;
  return r;
}

// ---- store ----

std::shared_ptr<Store> Store::Open(std::filesystem::path dir, std::shared_ptr<Bus> feed, std::size_t ring_bytes) {
  std::shared_ptr<Store> s(new Store());
  s->dir_ = std::move(dir);
  s->feed_ = std::move(feed);
  // Has to be set before Load, which trims the ring to this limit.
  s->ring_limit_ = ring_bytes;
  if (!s->dir_.empty()) s->log_ = std::make_unique<base::LineLog>(s->FilePath());
  s->Load();
  return s;
}

void Store::Load() {
  // Reads into local containers and takes the lock only to install the result.
  const double cutoff = static_cast<double>(LocalDaysAgo(kLoadDays));
  std::deque<Kept> kept;
  std::size_t bytes = 0;
  // A read error (a line beyond 16 MiB included) ends the reading; what came before counts.
  (void)base::ScanLines(FilePath(), kMaxLine, [&](std::string_view line) {
    auto r = ParseRecord(line);
    // Encoded again, so a reply carries the same bytes as for a record saved by this process.
    if (r && r->StoredUnix >= cutoff) Keep(kept, bytes, ring_limit_, r->SessionID, Marshal(*r));
    return true;
  });
  std::lock_guard lk(mu_);
  ring_ = std::move(kept);
  ring_bytes_ = bytes;
}

Tracer Store::NewTracer(std::string session_id) {
  Tracer t;
  t.state_ = std::make_shared<Tracer::State>();
  t.state_->session_id = std::move(session_id);
  t.state_->start_ts = TimeText();
  t.state_->feed = feed_;
  return t;
}

void Store::Keep(std::deque<Kept>& ring, std::size_t& bytes, std::size_t ring_bytes, std::string session_id,
                 std::string line) {
  line.shrink_to_fit();  // kept for long: without the encoder's spare capacity
  bytes += line.size();
  ring.push_back(Kept{std::move(session_id), std::make_shared<const std::string>(std::move(line))});
  // Drops the oldest lines until both limits hold, but keeps the newest even when it alone exceeds
  // the byte limit. With a limit of 100 and lines of 60, 30 and 50 bytes, the sum of 140 drops the
  // first and leaves 80.
  while (ring.size() > kRingSize || (bytes > ring_bytes && ring.size() > 1)) {
    bytes -= ring.front().line->size();
    ring.pop_front();
  }
}

void Store::Save(RecordPtr r) {
  if (!r) return;
  std::string line = Marshal(*r);
  if (!dir_.empty()) {
    // The folder is made once; a line that cannot be appended makes it again (it may have been
    // removed since) and tries once more.
    if (!dir_made_) dir_made_ = static_cast<bool>(base::MakeOwnerDir(dir_));
    // Through the shared appender's kept handle, so a retention rewrite running now cannot lose
    // the line, without an open and close per turn.
    if (!log_->Append(line) && base::MakeOwnerDir(dir_)) (void)log_->Append(line);
  }
  {
    std::lock_guard lk(mu_);
    Keep(ring_, ring_bytes_, ring_limit_, r->SessionID, std::move(line));
  }
  // Comes last, so a subscriber that reacts by asking for recent lines can already find this one.
  if (feed_) feed_->Publish("trace", r->SessionID, nullptr, r, nullptr);
}

// Walks from the newest line back, then reverses, so the result is the latest matches with the
// oldest first. For the ring a1, b1, a2, a3, session a and n = 2 give a2, a3. An empty session id
// matches every session, and n of zero or less means no limit.
std::vector<std::shared_ptr<const std::string>> Store::RecentLines(std::string_view session_id, int n) const {
  std::lock_guard lk(mu_);
  const std::size_t limit = n <= 0 ? ring_.size() : std::min(ring_.size(), static_cast<std::size_t>(n));
  std::vector<std::shared_ptr<const std::string>> out;
  for (auto it = ring_.rbegin(); it != ring_.rend() && out.size() < limit; ++it) {
    if (session_id.empty() || it->session_id == session_id) out.push_back(it->line);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

namespace {

std::vector<RecordPtr> Parsed(const std::vector<std::shared_ptr<const std::string>>& lines) {
  std::vector<RecordPtr> out;
  out.reserve(lines.size());
  for (const auto& l : lines) {
    if (auto r = ParseRecord(*l)) out.push_back(std::make_shared<const Record>(std::move(*r)));
  }
  return out;
}

}  // namespace

std::vector<RecordPtr> Store::Recent(int n) const { return Parsed(RecentLines("", n)); }

std::vector<RecordPtr> Store::RecentForSession(std::string_view session_id, int n) const {
  // RecentLines would take an empty id as every session, so it is answered here with nothing.
  if (session_id.empty()) return {};
  return Parsed(RecentLines(session_id, n));
}


}  // namespace tovrani::trace

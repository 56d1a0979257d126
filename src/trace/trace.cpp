#include "trace/trace.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "base/files.hpp"
#include "base/gofmt.hpp"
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
  tm.tm_mday -= days;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

json::Object SpanRecord(const Span& s) {
  json::Object o;
  o.Add("fn", s.Fn).Add("file", s.File).Add("ts", s.Ts).Add("status", s.Status).Add("ms", s.Ms);
  if (!s.Error.empty()) o.Add("error", s.Error);
  return o;
}

Span SpanFrom(const Json& v) {
  Span s;
  if (!v.is_object()) return s;
  json::Get(v, "fn", s.Fn);
  json::Get(v, "file", s.File);
  json::Get(v, "ts", s.Ts);
  json::Get(v, "status", s.Status);
  json::Get(v, "ms", s.Ms);
  json::Get(v, "error", s.Error);
  return s;
}

}  // namespace

std::string TimeText() { return base::FormatRFC3339Milli(std::chrono::system_clock::now(), base::TimeZone::kUTC); }

std::string Marshal(const Record& r) {
  json::Object o;
  o.Add("stored_unix", r.StoredUnix).Add("ts", r.Ts).Add("session_id", r.SessionID).Add("msg_preview", r.MsgPreview);
  if (r.Chain.empty()) {
    o.Add("chain", nullptr);
  } else {
    std::vector<json::Object> chain;
    chain.reserve(r.Chain.size());
    for (const auto& s : r.Chain) chain.push_back(SpanRecord(s));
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
  json::Object tokens;
  tokens.Add("prompt", r.Tokens.Prompt).Add("completion", r.Tokens.Completion).Add("total", r.Tokens.Total);
  o.Add("tokens", std::move(tokens));
  return o.Marshal();
}

std::optional<Record> ParseRecord(std::string_view line) {
  auto obj = json::ParseObject(line);
  if (!obj) return std::nullopt;
  Record r;
  json::Get(*obj, "stored_unix", r.StoredUnix);
  json::Get(*obj, "ts", r.Ts);
  json::Get(*obj, "session_id", r.SessionID);
  json::Get(*obj, "msg_preview", r.MsgPreview);
  if (const Json* chain = json::Field(*obj, "chain"); chain && chain->is_array()) {
    for (const auto& s : *chain) r.Chain.push_back(SpanFrom(s));
  }
  if (const Json* wire = json::Field(*obj, "wire"); wire && wire->is_array()) {
    for (const auto& w : *wire) r.Wire.push_back(w);
  }
  if (const Json* tok = json::Field(*obj, "tokens"); tok && tok->is_object()) {
    json::Get(*tok, "prompt", r.Tokens.Prompt);
    json::Get(*tok, "completion", r.Tokens.Completion);
    json::Get(*tok, "total", r.Tokens.Total);
  }
  return r;
}

// ---- live feed ----

void Bus::Publish(std::string_view kind, std::string_view session_id, const trace::Span* span, RecordPtr record,
                  const LogLine* log) {
  std::shared_lock lk(mu_);
  if (subs_.empty()) return;
  Event ev{.Kind = std::string(kind), .SessionID = std::string(session_id)};
  if (span) ev.Span = *span;
  ev.Record = std::move(record);
  if (log) ev.Log = *log;
  for (const auto& [id, ch] : subs_) (void)ch->TrySend(ev);
}

std::pair<int, std::shared_ptr<base::Chan<Event>>> Bus::Subscribe(std::size_t buffer) {
  auto ch = std::make_shared<base::Chan<Event>>(buffer);
  std::unique_lock lk(mu_);
  int id = next_++;
  subs_[id] = ch;
  return {id, ch};
}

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
  std::chrono::steady_clock::time_point start;
  bool ended = false;
};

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
  s->ring_limit_ = ring_bytes;
  s->Load();
  return s;
}

void Store::Load() {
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
  while (ring.size() > kRingSize || (bytes > ring_bytes && ring.size() > 1)) {
    bytes -= ring.front().line->size();
    ring.pop_front();
  }
}

void Store::Save(RecordPtr r) {
  if (!r) return;
  std::string line = Marshal(*r);
  if (!dir_.empty()) {
    (void)base::MakeOwnerDir(dir_);
    // Through the shared appender, so a retention rewrite running now cannot lose the line.
    (void)base::AppendLine(FilePath(), line);
  }
  {
    std::lock_guard lk(mu_);
    Keep(ring_, ring_bytes_, ring_limit_, r->SessionID, std::move(line));
  }
  if (feed_) feed_->Publish("trace", r->SessionID, nullptr, r, nullptr);
}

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
  if (session_id.empty()) return {};
  return Parsed(RecentLines(session_id, n));
}


}  // namespace tovrani::trace

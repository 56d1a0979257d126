#include "bus/bus.hpp"

#include <algorithm>
#include <cmath>

#include "base/files.hpp"
#include "base/linelog.hpp"

namespace tovrani::bus {

namespace {

bool Matches(std::string_view prefix, std::string_view topic) { return topic.substr(0, prefix.size()) == prefix; }

// JSON has no NaN or infinity; an event carrying one is not logged.
bool Encodable(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float: return std::isfinite(v.get<double>());
    case Json::value_t::object:
    case Json::value_t::array:
      for (const auto& el : v) {
        if (!Encodable(el)) return false;
      }
      return true;
    default: return true;
  }
}

}  // namespace

DataPtr MakeData(Json data) {
  if (!data.is_object() || data.empty()) return nullptr;
  return std::make_shared<const Json>(std::move(data));
}

const Json* Event::Get(std::string_view key) const {
  if (!Data || !Data->is_object()) return nullptr;
  auto it = Data->find(key);
  return it == Data->end() ? nullptr : &*it;
}

std::string Marshal(const Event& e) {
  bool has_data = e.Data && !e.Data->is_null() && !(e.Data->is_object() && e.Data->empty());
  if (has_data && !Encodable(*e.Data)) return "";
  base::json::Object o;
  o.Add("topic", e.Topic);
  if (!e.Service.empty()) o.Add("service", e.Service);
  // The shared data is encoded in place rather than copied into the record.
  if (has_data) o.AddEncoded("data", base::json::Marshal(*e.Data));
  o.Add("ts", base::FormatRFC3339Nano(e.TS, base::TimeZone::kLocal));
  if (e.Replay) o.Add("replay", true);
  return o.Marshal();
}

bool MustDeliver(std::string_view topic) {
  return topic == "chat.done" || topic.starts_with("approval.") || topic.starts_with("question.");
}

bool Streamed(std::string_view topic) { return topic == "model.token" || topic == "model.thinking"; }

std::shared_ptr<Bus> Bus::New(const std::filesystem::path& dir) {
  std::shared_ptr<Bus> b(new Bus());
  if (!dir.empty()) {
    (void)base::MakeOwnerDir(dir);
    b->log_path_ = dir / kLogName;
    // The sweep only renames the event log, so its lines need no lock against it.
    b->log_ = std::make_unique<base::LineLog>(b->log_path_, static_cast<std::filesystem::perms>(0600),
                                              base::LineLog::WriteFn{}, base::LineLog::NowFn{},
                                              base::LineLog::Locking::kNone);
    b->log_writer_ = std::thread([raw = b.get()] { raw->WritePieces(); });
  }
  return b;
}

Bus::~Bus() {
  if (!log_writer_.joinable()) return;
  {
    std::lock_guard lk(pieces_mu_);
    stopping_ = true;
  }
  pieces_cv_.notify_one();
  log_writer_.join();
}

void Bus::WritePieces() {
  std::unique_lock lk(pieces_mu_);
  for (;;) {
    pieces_cv_.wait(lk, [&] { return stopping_ || !pieces_.empty(); });
    if (pieces_.empty()) return;  // stopping, nothing left
    // The pieces of the next few milliseconds go out in the same write.
    pieces_cv_.wait_for(lk, kPieceLogDelay, [&] { return stopping_; });
    lk.unlock();
    {
      // The log's turn first, then the lines: a publisher holding the turn has taken the
      // pieces queued before its own event, so what is left here comes after it.
      base::LineLog::Turn turn(*log_);
      std::string batch;
      {
        std::lock_guard q(pieces_mu_);
        for (const auto& l : pieces_) {
          if (!batch.empty()) batch += '\n';
          batch += l;
        }
        pieces_.clear();
      }
      if (!batch.empty()) (void)turn.Append(batch);
    }
    lk.lock();
  }
}

std::string Bus::TakePieces() {
  std::lock_guard q(pieces_mu_);
  std::string batch;
  for (const auto& l : pieces_) {
    batch += l;
    batch += '\n';
  }
  pieces_.clear();
  return batch;
}

std::string Line(const Event& e) {
  if (!e.Encoded || e.Encoded->empty()) return Marshal(e);
  if (!e.Replay) return *e.Encoded;
  std::string out(*e.Encoded, 0, e.Encoded->size() - 1);
  out += ",\"replay\":true}";
  return out;
}

void Bus::Publish(Event e) {
  if (e.TS == base::SysTime{}) e.TS = std::chrono::system_clock::now();
  const bool replay = e.Replay;
  e.Replay = false;
  auto encoded = std::make_shared<const std::string>(Marshal(e));
  e.Replay = replay;
  if (!encoded->empty()) e.Encoded = encoded;
  // The log takes the bytes as kept (the shared copy outlives the lock); a re-sent event adds
  // its "replay" key.
  const std::string replayed = replay && e.Encoded ? Line(e) : std::string();
  const std::string_view line = replay ? std::string_view(replayed) : std::string_view(*encoded);
  std::unique_lock lk(mu_);
  history_.push_back(e);
  while (history_.size() > kHistoryLimit) history_.pop_front();
  for (const auto& s : subs_) {
    if (!Matches(s, e.Topic)) continue;
    if (s.sink) {
      s.sink(e);
    } else if (MustDeliver(e.Topic)) {
      (void)s.ch->SendEvicting(e, [](const Event& queued) { return !MustDeliver(queued.Topic); });
    } else {
      (void)s.ch->TrySend(e);
    }
  }
  if (!log_ || line.empty()) return;
  if (Streamed(e.Topic)) {
    bool first = false;
    {
      std::lock_guard q(pieces_mu_);
      first = pieces_.empty();
      pieces_.emplace_back(line);
    }
    lk.unlock();
    if (first) pieces_cv_.notify_one();
    return;
  }
  // The log's turn is taken before the bus is let go, so the file keeps the history's order
  // (the pieces queued before this event first); the write itself runs outside the bus lock.
  base::LineLog::Turn turn(*log_);
  std::string batch = TakePieces();
  lk.unlock();
  if (batch.empty()) {
    (void)turn.Append(line);
  } else {
    batch += line;
    (void)turn.Append(batch);
  }
}

void Bus::Publish(std::string topic, std::string service, Json data) {
  Publish(Event{.Topic = std::move(topic), .Service = std::move(service), .Data = MakeData(std::move(data))});
}

Subscription Bus::Subscribe(std::string prefix) { return Register(Sub{nullptr, std::move(prefix)}); }

Subscription Bus::SubscribeSink(std::string prefix, Sink sink) {
  return Register(Sub{.ch = nullptr, .prefix = std::move(prefix), .any = {}, .multi = false, .sink = std::move(sink)});
}

Subscription Bus::SubscribeAny(std::vector<std::string> prefixes) {
  return Register(Sub{.ch = nullptr, .prefix = {}, .any = std::move(prefixes), .multi = true});
}

bool Bus::Matches(const Sub& s, std::string_view topic) {
  if (!s.multi) return bus::Matches(s.prefix, topic);
  for (const auto& p : s.any) {
    if (bus::Matches(p, topic)) return true;
  }
  return false;
}

Subscription Bus::Register(Sub s) {
  Subscription sub;
  sub.Ch = std::make_shared<EventChan>(kSubscriberBuffer);
  s.ch = sub.Ch;
  {
    std::lock_guard lk(mu_);
    std::size_t bytes = 0;
    for (auto it = history_.rbegin(); it != history_.rend() && bytes < kReplayBudget; ++it) {
      if (!Matches(s, it->Topic)) continue;
      const std::size_t size = it->Encoded ? it->Encoded->size() : 0;
      if (bytes + size > kReplayBudget) continue;
      bytes += size;
      sub.Backlog.push_back(*it);
    }
    std::reverse(sub.Backlog.begin(), sub.Backlog.end());
    subs_.push_back(std::move(s));
  }
  std::weak_ptr<Bus> weak = weak_from_this();
  const EventChan* key = sub.Ch.get();
  // Holding the channel keeps its address unique while the subscription may be registered.
  auto keep = sub.Ch;
  sub.Cancel = [weak, key, keep] {
    if (auto b = weak.lock()) {
      b->Cancel(key);
    } else {
      keep->Close();
    }
  };
  return sub;
}

void Bus::Cancel(const EventChan* ch) {
  std::lock_guard lk(mu_);
  for (auto it = subs_.begin(); it != subs_.end(); ++it) {
    if (it->ch.get() == ch) {
      it->ch->Close();
      subs_.erase(it);
      return;
    }
  }
}

}  // namespace tovrani::bus

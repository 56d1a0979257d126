/*
 * Keeps live state in memory: how many clients are attached, when a device last polled, and the
 * text so far of each running delegate. DelegateMirror subscribes to the delegate topics, and its
 * thread passes each event first to LiveDelegates::Apply and then to JournalDelegateEvent, which
 * stores starts and ends. Snapshot reads the same map that Apply changes, so both hold its mutex.
 * The presence values are atomics and need no lock.
 */
#include <algorithm>
#include <chrono>

#include "bus/bus.hpp"
#include "gateway/streams/streams.hpp"
#include "net/http.hpp"
#include "session/session.hpp"

namespace tovrani::gateway::streams {

void Presence::Detach() {
  int64_t cur = clients_.load();
  // Compare-and-swap so that racing detaches never drive the count below zero.
  while (!clients_.compare_exchange_weak(cur, cur > 0 ? cur - 1 : 0)) {
  }
}

int64_t Presence::now() const {
  if (NowUnix) return NowUnix();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void Presence::NotePollingDevice() { last_poll_.store(now()); }

bool Presence::DevicePolledRecently() const {
  int64_t last = last_poll_.load();
  // Zero means that no poll has been noted. Without this check a clock set through NowUnix to a
  // small value would make it look recent.
  if (last == 0) return false;
  return now() - last < kPresenceWindowSeconds;
}


// ---- delegates

LiveDelegates::TimePoint LiveDelegates::now() const { return Now ? Now() : std::chrono::system_clock::now(); }

// Events without a string id are ignored. A second start for an id replaces its stream and text,
// and a token for an unknown id is dropped.
void LiveDelegates::Apply(const bus::Event& e) {
  const Json* idv = e.Get("id");
  if (!idv || !idv->is_string()) return;
  std::string id = idv->get<std::string>();
  auto text_of = [&](std::string_view key) {
    const Json* v = e.Get(key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  std::lock_guard lk(mu_);
  if (e.Topic == "delegate.start") {
    Stream s;
    s.id = id;
    s.model = text_of("model");
    s.session_id = text_of("session_id");
    s.started_at = s.last_at = now();
    streams_[id] = std::move(s);
  } else if (e.Topic == "delegate.token") {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    it->second.last_at = now();
    const Json* t = e.Get("text");
    if (t && t->is_string()) it->second.text += t->get_ref<const std::string&>();
    const Json* q = e.Get("tok_seq");
    if (q && q->is_number_integer()) {
      it->second.seq = q->get<int64_t>();
    } else if (q && q->is_number_float()) {
      double f = q->get<double>();
      // Converting a double outside the range of int64_t is undefined, so the bounds lie just
      // inside it. NaN fails both comparisons and leaves seq as it was.
      if (f > -9.2e18 && f < 9.2e18) it->second.seq = static_cast<int64_t>(f);
    }
  } else if (e.Topic == "delegate.done" || e.Topic == "delegate.error") {
    streams_.erase(id);
  }
}

Json LiveDelegates::Snapshot() {
  std::lock_guard lk(mu_);
  auto cutoff = now() - kDelegateIdle;
  // Holds pointers into streams_, so the lock must stay held until the JSON has been built.
  std::vector<const Stream*> keep;
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (it->second.last_at < cutoff) {
      it = streams_.erase(it);
    } else {
      keep.push_back(&it->second);
      ++it;
    }
  }
  std::stable_sort(keep.begin(), keep.end(),
                   [](const Stream* a, const Stream* b) { return a->started_at < b->started_at; });
  Json out = Json::array();
  for (const Stream* s : keep) {
    Json j = {{"id", s->id},
              {"model", s->model},
              {"seq", s->seq},
              {"text_so_far", s->text},
              {"started_at_ms",
               std::chrono::duration_cast<std::chrono::milliseconds>(s->started_at.time_since_epoch()).count()}};
    if (!s->session_id.empty()) j["session_id"] = s->session_id;
    out.push_back(std::move(j));
  }
  return out;
}

std::size_t LiveDelegates::Size() {
  std::lock_guard lk(mu_);
  return streams_.size();
}

// Tokens are not stored, and neither are events without a chat_id, since that is the key they are
// filed under.
void JournalDelegateEvent(session::Store* store, const bus::Event& e) {
  if (!store) return;
  if (e.Topic != "delegate.start" && e.Topic != "delegate.done" && e.Topic != "delegate.error") return;
  const Json* chat = e.Get("chat_id");
  if (!chat || !chat->is_string() || chat->get_ref<const std::string&>().empty()) return;
  std::string payload;
  try {
    payload = base::json::Marshal(e.Data ? *e.Data : Json::object());
  } catch (...) {
    return;  // a value JSON cannot carry: skip the event
  }
  store->AppendRunEvent(chat->get_ref<const std::string&>(), e.Topic, payload);
}

DelegateMirror::DelegateMirror(std::shared_ptr<bus::Bus> b, std::shared_ptr<LiveDelegates> delegates,
                               std::shared_ptr<session::Store> store) {
  if (!b) return;
  sub_ = b->Subscribe("delegate.");
  auto ch = sub_.Ch;
  // Captures copies of the channel and the shared pointers instead of this, so the thread does not
  // depend on the mirror's members.
  thread_ = std::jthread([ch, delegates, store](std::stop_token) {
    while (auto e = ch->Recv()) {
      if (delegates) delegates->Apply(*e);
      JournalDelegateEvent(store.get(), *e);
    }
  });
}

DelegateMirror::~DelegateMirror() {
  // The loop never looks at its stop token, so closing the queue is what lets the jthread's join
  // finish. Cancel is empty when there was no bus.
  if (sub_.Cancel) sub_.Cancel();  // closes the queue, which ends the task
}

}  // namespace tovrani::gateway::streams

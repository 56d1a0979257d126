/*
 * Lets a task put questions to a person and sleep until there is an outcome. Ask cleans the
 * questions, registers a waiter, publishes the request and blocks; Answer and CancelSession,
 * called from other threads, remove the waiter from the pending map, store the outcome in it and
 * wake the sleeper. The broker's mutex guards the map and each waiter's mutex guards its outcome,
 * and the two are never held together. Whichever way it ends, a registered request publishes one
 * resolved event.
 */
#include "questions/questions.hpp"

#include <algorithm>
#include <condition_variable>
#include <set>

#include "base/ids.hpp"
#include "base/strings.hpp"

namespace tovrani::questions {

using namespace std::chrono_literals;

namespace {

constexpr Duration kDefaultTimeout = 600s;
constexpr Duration kDefaultUnattendedGrace = 10s;

Duration OrDefault(Duration d, Duration def) { return d > Duration::zero() ? d : def; }

// The first max bytes of s; a character cut in the middle becomes U+FFFD.
std::string Cut(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // The replacement character takes 3 bytes, so the result can be slightly longer than max: 23
  // letters and a two-byte character cut at 24 give 23 + 3 = 26 bytes.
  std::string out = base::TruncateUTF8(s, max);
  if (out.size() < max) out += "\xEF\xBF\xBD";
  return out;
}

}  // namespace

Json Option::ToJson() const {
  Json j{{"label", Label}};
  if (!Description.empty()) j["description"] = Description;
  return j;
}

Json Question::ToJson() const {
  Json options = nullptr;
  if (!Options.empty()) {
    options = Json::array();
    for (const auto& o : Options) options.push_back(o.ToJson());
  }
  Json j{{"header", Header}, {"question", Question}, {"options", std::move(options)}};
  if (MultiSelect) j["multi_select"] = true;
  return j;
}

Json Answer::ToJson() const {
  Json j = Json::object();
  if (!Selected.empty()) j["selected"] = Selected;
  if (!Text.empty()) j["text"] = Text;
  return j;
}

Json Request::ToJson() const {
  Json qs = Json::array();
  for (const auto& q : Questions) qs.push_back(q.ToJson());
  return Json{{"id", ID},
              {"questions", std::move(qs)},
              {"origin", Origin},
              {"session", Session},
              {"created", base::FormatRFC3339Nano(Created, base::TimeZone::kLocal)}};
}

base::Result<std::vector<Question>> Normalize(std::vector<Question> questions) {
  std::vector<Question> out;
  for (auto& q : questions) {
    // Counts the questions kept, so blank ones skipped earlier do not use up the limit.
    if (out.size() == kMaxQuestions) break;
    Question n;
    n.Question = std::string(base::TrimSpace(q.Question));
    if (n.Question.empty()) continue;
    n.Header = std::string(base::TrimSpace(q.Header));
    if (n.Header.empty()) n.Header = "Choose";
    n.Header = Cut(n.Header, kMaxHeaderBytes);
    n.MultiSelect = q.MultiSelect;
    std::set<std::string> taken;
    for (const auto& o : q.Options) {
      if (n.Options.size() == kMaxOptions) break;
      std::string label(base::TrimSpace(o.Label));
      // The set holds trimmed labels, so "A" and " A " count as the same option and the first one
      // keeps its description.
      if (label.empty() || !taken.insert(label).second) continue;
      n.Options.push_back({Cut(label, kMaxLabelBytes), Cut(o.Description, kMaxDescriptionBytes)});
    }
    if (n.Options.size() < 2) n.Options.clear();  // free text
    out.push_back(std::move(n));
  }
  if (out.empty()) return base::Fail("no answerable question: each needs a non-empty `question`");
  return out;
}

// A request leaves the pending map before it is answered or stopped, so whoever removes it
// owns the only outcome.
struct Broker::Waiter {
  Request req;
  // Order of registration, which decides between requests with the same creation time.
  uint64_t seq = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::optional<std::vector<questions::Answer>> answers;
};

void Broker::Emit(const std::string& topic, const Json& data) const {
  if (Publish) Publish(topic, data);
}

// True only for the caller that really removed the entry. This settles the race between a time-out
// and an answer arriving at the same moment.
bool Broker::Take(const std::string& id) {
  std::lock_guard lk(mu_);
  return pending_.erase(id) > 0;
}

base::Result<std::vector<questions::Answer>> Broker::Ask(const base::Context& ctx, Request req) {
  auto normalized = Normalize(std::move(req.Questions));
  // Returns before anything is registered or published, so a rejected request leaves no event
  // behind.
  if (!normalized) return base::Fail(normalized.error());
  req.Questions = std::move(*normalized);

  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lk(mu_);
    // A caller-supplied id that is already pending gets a fresh one.
    while (req.ID.empty() || pending_.contains(req.ID)) req.ID = base::HexID("ask-", 8);
    req.Created = std::chrono::system_clock::now();
    w->req = req;
    w->seq = seq_++;
    // Has to happen before the request event goes out: a listener may answer at once and must find
    // the entry. The lock is released first, so that listener can call back into the broker.
    pending_.emplace(req.ID, w);
  }
  Emit("question.request", req.ToJson());

  bool unattended = false;
  Duration limit = OrDefault(Timeout, kDefaultTimeout);
  // Without a CanReach function the request counts as reachable and gets the full time limit.
  if (CanReach && !CanReach()) {
    unattended = true;
    limit = OrDefault(UnattendedGrace, kDefaultUnattendedGrace);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Taking the waiter's mutex before notifying closes the gap between the sleeper's check and its
  // sleep, where a cancellation could otherwise go unnoticed.
  auto wake = ctx.OnDone([w] {
    std::lock_guard lk(w->mu);
    w->cv.notify_all();
  });

  std::string reason;
  std::optional<std::vector<questions::Answer>> answers;
  {
    std::unique_lock lk(w->mu);
    auto settled = [&] { return w->answers.has_value() || w->stopped; };
    bool ready = w->cv.wait_until(lk, deadline, [&] { return settled() || ctx.Done(); });
    // An outcome already stored wins over a cancellation seen at the same wake-up.
    if (!ready || (!settled() && ctx.Done())) {
      std::string own = ctx.Done() ? std::string(kTurnCancelled) : std::string(unattended ? kUnattended : kTimedOut);
      // Take locks the broker's mutex, so the waiter's is released first to keep the two from
      // nesting.
      lk.unlock();
      const bool mine = Take(w->req.ID);
      lk.lock();
      if (mine) {
        reason = std::move(own);
      } else {
        // Needs no deadline, because whoever removed the entry stores an outcome right after.
        w->cv.wait(lk, settled);  // someone removed it first and is handing over its outcome
      }
    }
    if (reason.empty()) {
      if (w->answers) {
        reason = std::string(kAnswered);
        answers = std::move(w->answers);
      } else {
        reason = std::string(kTurnStopped);
      }
    }
  }
  ctx.RemoveOnDone(wake);

  Emit("question.resolved",
       Json{{"id", w->req.ID}, {"reason", reason}, {"session", w->req.Session}, {"answered", answers.has_value()}});
  if (!answers) return base::Fail(std::string(kNoAnswer));
  return std::move(*answers);
}

bool Broker::Answer(std::string_view id, std::vector<questions::Answer> answers) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    w = std::move(it->second);
    pending_.erase(it);
  }
  {
    std::lock_guard lk(w->mu);
    // An empty list still fills the optional, so it counts as answered.
    w->answers = std::move(answers);
  }
  w->cv.notify_all();
  return true;
}

int Broker::CancelSession(std::string_view session) {
  // Requests may carry an empty session, and an empty argument must not stop them all.
  if (session.empty()) return 0;
  std::vector<std::shared_ptr<Waiter>> taken;
  {
    std::lock_guard lk(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second->req.Session == session) {
        taken.push_back(std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The waiters are woken after the map lock is released, and the shared pointers keep them alive
  // meanwhile.
  for (auto& w : taken) {
    {
      std::lock_guard lk(w->mu);
      w->stopped = true;
    }
    w->cv.notify_all();
  }
  return static_cast<int>(taken.size());
}

std::vector<Request> Broker::Pending() const {
  std::vector<std::pair<uint64_t, Request>> list;
  {
    std::lock_guard lk(mu_);
    // Copying under the map lock is enough, since a request does not change once it is registered.
    for (const auto& [id, w] : pending_) list.emplace_back(w->seq, w->req);
  }
  // The map is ordered by id, which says nothing about age.
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a.second.Created != b.second.Created) return a.second.Created < b.second.Created;
    return a.first < b.first;
  });
  std::vector<Request> out;
  for (auto& [seq, r] : list) out.push_back(std::move(r));
  return out;
}

base::Result<std::vector<brelm::tools::ask::Answer>> Adapter::Ask(
    const base::Context& ctx, std::string_view session, const std::vector<brelm::tools::ask::Question>& questions) {
  // A missing broker looks to the tool like a question nobody answered.
  if (!B) return base::Fail(std::string(kNoAnswer));
  Request req;
  req.Origin = Origin.empty() ? "native" : Origin;
  req.Session = std::string(session);
  for (const auto& q : questions) {
    Question c{q.Header, q.Question, {}, q.MultiSelect};
    for (const auto& o : q.Options) c.Options.push_back({o.Label, o.Description});
    req.Questions.push_back(std::move(c));
  }
  auto answers = B->Ask(ctx, std::move(req));
  if (!answers) return base::Fail(answers.error());
  std::vector<brelm::tools::ask::Answer> out;
  out.reserve(answers->size());
  // The answers carry no question text, so their order is all that links them to the questions.
  for (auto& a : *answers) out.push_back({std::move(a.Selected), std::move(a.Text)});
  return out;
}

}  // namespace tovrani::questions

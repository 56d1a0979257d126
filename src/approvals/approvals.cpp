/*
 * Parks calls that need consent until someone answers, and turns the answer, a time-out or a
 * cancellation into an outcome. AskWithReason and AskPassword queue a Waiter, publish the request
 * and block in Wait; DecideScoped, DecidePassword and CancelSession take the Waiter out of
 * pending_ from other threads and send it a verdict. Gate::CheckRequest and ResolveWithReason
 * settle what they can from modes and remembered labels before asking. mu_ guards the broker's
 * maps and each Waiter's mu its delivery flag and verdict; the two are never held together, and
 * events are published with neither held.
 */
#include "approvals/approvals.hpp"

#include <algorithm>

#include "approvals/cut.hpp"
#include "base/ids.hpp"
#include "base/strings.hpp"

namespace tovrani::approvals {

using namespace std::chrono_literals;

namespace {

constexpr Duration kDefaultTimeout = 300s;
constexpr Duration kDefaultPasswordTimeout = 120s;
constexpr Duration kDefaultReachTimeout = 900s;
constexpr Duration kDefaultUnattendedGrace = 8s;

Duration OrDefault(Duration d, Duration def) { return d > Duration::zero() ? d : def; }

// The arguments a card shows when previews carry the change itself: the payload keys go and
// a whole new file content is replaced by its size.
Json WithoutChangePayload(const Json& args) {
  Json out = Json::object();
  for (const auto& [k, v] : args.items()) {
    if (k == "diff" || k == "patch" || k == "changes" || k == "fileChanges" || k == "unified_diff") continue;
    // With content "hello" the card gets content_bytes 5 and the note instead. Content that is not
    // a string falls through and is kept.
    if (k == "content" && v.is_string()) {
      out["content_bytes"] = v.get_ref<const std::string&>().size();
      out["content_note"] = "Content is shown in the change preview";
      continue;
    }
    out[k] = v;
  }
  return out;
}

// Limits the serialized size, not the number of keys: at 16384 bytes the arguments pass unchanged,
// at 16385 the whole object gives way to a cut of its JSON text, so the original keys can no
// longer be looked up.
Json BoundArgs(Json args) {
  if (args.is_null() || (args.is_object() && args.empty())) return args;
  std::string text = base::json::Marshal(args);
  if (text.size() <= kMaxArgsBytes) return args;
  return Json{{"input_preview", CutRepaired(text, kMaxArgsBytes) + "…"}, {"truncated", true}};
}

}  // namespace

// Unknown text falls back to asking a human rather than to a mode that decides alone: " Full "
// gives "full", but "fulll" or an empty text gives "ask".
std::string NormalizeMode(std::string_view mode) {
  std::string m = base::ToLower(base::TrimSpace(mode));
  if (m == "auto" || m == "full" || m == "sandbox") return m;
  return "ask";
}

Json Request::ToJson() const {
  Json j{{"id", ID},
         {"label", Label},
         {"tool", Tool},
         {"args", Args},
         {"origin", Origin},
         {"session", Session},
         {"created", base::FormatRFC3339Nano(Created, base::TimeZone::kLocal)}};
  if (!Changes.empty()) {
    Json list = Json::array();
    for (const auto& c : Changes) list.push_back(c.ToJson());
    j["changes"] = std::move(list);
  }
  if (NeedsPassword) j["needs_password"] = true;
  return j;
}

// One pending request. The request leaves the broker's pending map before its verdict is
// set, so whoever removes it owns the only verdict.
struct Broker::Waiter {
  struct Verdict {
    bool allow = false;
    std::string password;
    // Kept apart from allow so that Wait can report a cancelled turn instead of a denial.
    bool cancelled = false;
  };

  Request req;
  uint64_t seq = 0;
  // Guards delivered and verdict. req and seq are filled in before the waiter enters the pending
  // map and not changed afterwards, so they are read without it.
  std::mutex mu;
  std::condition_variable cv;
  bool delivered = false;
  std::optional<Verdict> verdict;

  void Send(Verdict v) {
    {
      std::lock_guard lk(mu);
      // The first verdict stands; a later one is dropped.
      if (verdict) return;
      verdict = std::move(v);
    }
    cv.notify_all();
  }
};

void Broker::Emit(const std::string& topic, const Json& data) const {
  if (Publish) Publish(topic, data);
}

// An empty mode removes the entry, so callers fall back to their own default. Any other text is
// stored normalized, so an unknown word becomes an explicit "ask".
void Broker::SetSessionMode(std::string_view session, std::string_view mode) {
  if (session.empty()) return;
  std::lock_guard lk(mu_);
  if (mode.empty()) {
    if (auto it = modes_.find(session); it != modes_.end()) modes_.erase(it);
    return;
  }
  modes_.insert_or_assign(std::string(session), NormalizeMode(mode));
}

// An empty result means that no mode is set, which differs from "ask": the Gate then uses its
// Default.
std::string Broker::ModeFor(std::string_view session) const {
  std::lock_guard lk(mu_);
  auto it = modes_.find(session);
  return it == modes_.end() ? "" : it->second;
}

// Replaces the session's whole set instead of merging into it; an empty set removes the entry.
void Broker::SetSessionScopes(std::string_view session, const brelm::scopes::Set& set) {
  if (session.empty()) return;
  std::lock_guard lk(mu_);
  if (set.Empty()) {
    if (auto it = scopes_.find(session); it != scopes_.end()) scopes_.erase(it);
    return;
  }
  scopes_.insert_or_assign(std::string(session), set);
}

brelm::scopes::Set Broker::ScopesFor(std::string_view session) const {
  std::lock_guard lk(mu_);
  auto it = scopes_.find(session);
  return it == scopes_.end() ? brelm::scopes::Set{} : it->second;
}

bool Broker::Remembered(std::string_view session, std::string_view label) const {
  if (session.empty()) return false;
  std::lock_guard lk(mu_);
  auto it = remembered_.find(session);
  return it != remembered_.end() && it->second.contains(label);
}

// Writes the final ID and creation time back into the caller's req before copying it, so the event
// published from req names the same id that the deciding calls look up.
std::shared_ptr<Broker::Waiter> Broker::Enqueue(Request& req) {
  auto w = std::make_shared<Waiter>();
  std::lock_guard lk(mu_);
  // A caller-supplied id that is already pending gets a fresh one: a second waiter never
  // replaces the first.
  while (req.ID.empty() || pending_.contains(req.ID)) req.ID = base::HexID("appr-", 8);
  req.Created = std::chrono::system_clock::now();
  w->req = req;
  w->seq = seq_++;
  pending_.emplace(req.ID, w);
  return w;
}

// The erase settles the race between Wait giving up and a decision arriving: true goes to just one
// side, which then owns the outcome.
bool Broker::Take(const std::string& id) {
  std::lock_guard lk(mu_);
  return pending_.erase(id) > 0;
}

// Runs up to two phases. The reach phase waits for MarkDelivered, then the decision phase starts
// with its full time. With the defaults, a request shown after 600 s may be answered until 900 s;
// one nobody can show ends after 8 s, but if it is shown at 5 s it lasts until 305 s. A password
// request starts directly in its decision phase.
Outcome Broker::Wait(const base::Context& ctx, const std::shared_ptr<Waiter>& w, bool password) {
  // A positive Timeout applies to both kinds of request; just the defaults differ.
  const Duration decision = OrDefault(Timeout, password ? kDefaultPasswordTimeout : kDefaultTimeout);
  bool unreachable = false;
  Duration first = password ? decision : OrDefault(ReachTimeout, kDefaultReachTimeout);
  if (CanReach && !CanReach(w->req)) {
    unreachable = true;
    first = OrDefault(UnattendedGrace, kDefaultUnattendedGrace);
  }
  auto deadline = std::chrono::steady_clock::now() + first;
  bool delivered_seen = password;  // a password request has no reach phase

  // Taking the lock before notifying keeps the wake-up from falling between the waiter's check of
  // ctx.Done and its sleep. The captured pointer keeps the waiter alive for the callback.
  auto wake = ctx.OnDone([w] {
    std::lock_guard lk(w->mu);
    w->cv.notify_all();
  });

  std::optional<Waiter::Verdict> verdict;
  std::string own_reason;  // set when this task ended the request itself
  {
    std::unique_lock lk(w->mu);
    while (true) {
      // Delivery counts just until it has been seen; otherwise the condition would stay true and
      // the loop would spin instead of sleeping through the decision phase.
      bool timed_out = !w->cv.wait_until(
          lk, deadline, [&] { return w->verdict.has_value() || ctx.Done() || (!delivered_seen && w->delivered); });
      // Checked first, so a verdict that is already there wins over a cancellation or a deadline
      // reached at the same moment.
      if (w->verdict) break;
      if (!timed_out && !ctx.Done() && !delivered_seen && w->delivered) {
        // Shown to a human: the decision phase starts now, whatever time was left.
        delivered_seen = true;
        unreachable = false;
        deadline = std::chrono::steady_clock::now() + decision;
        continue;
      }
      std::string reason;
      if (ctx.Done()) {
        reason = std::string(kTurnCancelled);
      } else if (password) {
        reason = std::string(kPasswordTimedOut);
      } else if (delivered_seen) {
        reason = std::string(kTimedOut);
      } else if (unreachable) {
        reason = std::string(kNoSurfaceAttached);
      } else {
        reason = std::string(kNoSurface);
      }
      // Take locks mu_, so this lock is released first. A decision may slip in meanwhile; Take
      // then returns false and that verdict is used instead of the reason chosen above.
      lk.unlock();
      const bool mine = Take(w->req.ID);
      lk.lock();
      if (mine) {
        own_reason = std::move(reason);
        break;
      }
      // Someone removed it first and is about to hand over the verdict.
      w->cv.wait(lk, [&] { return w->verdict.has_value(); });
      break;
    }
    verdict = w->verdict;
  }
  // Called after w->mu is released, because the callback takes that lock too.
  ctx.RemoveOnDone(wake);

  Outcome out;
  // An empty own_reason means the loop ended with a verdict, so the branches below may dereference
  // it.
  if (!own_reason.empty()) {
    out = Outcome{false, std::move(own_reason)};
  } else if (verdict->cancelled) {
    out = Outcome{false, std::string(kTurnCancelled)};
  } else if (password) {
    // Allowing is not enough here: a plain Decide with allow on a password request carries no
    // password and ends as "no password provided".
    bool given = verdict->allow && !verdict->password.empty();
    out = Outcome{given, std::string(given ? kElevated : kNoPassword)};
  } else {
    out = Outcome{verdict->allow, std::string(verdict->allow ? kApprovedByUser : kDeniedByUser)};
  }
  // Sent for each way a wait can end, so surfaces can drop the card. The password is left out.
  Emit("approval.resolved", Json{{"id", w->req.ID},
                                 {"allow", out.Allow},
                                 {"reason", out.Reason},
                                 {"label", w->req.Label},
                                 {"session", w->req.Session}});
  return out;
}

Outcome Broker::AskWithReason(const base::Context& ctx, Request req) {
  req.NeedsPassword = false;
  // Previews are taken while Args still holds the diff or content; the steps below strip and cut
  // it.
  if (req.Changes.empty()) req.Changes = ExtractFileChanges(req.Tool, req.Args);
  req.Changes = BoundFileChanges(std::move(req.Changes));
  // Tested after bounding: if no preview survived, the change stays in the arguments, where the
  // human can still see it.
  if (!req.Changes.empty() && req.Args.is_object() && !req.Args.empty()) {
    req.Args = WithoutChangePayload(req.Args);
  }
  req.Args = BoundArgs(std::move(req.Args));
  // Queued before it is published, so a surface that answers at once finds the id.
  auto w = Enqueue(req);
  Emit("approval.request", req.ToJson());
  return Wait(ctx, w, false);
}

PasswordOutcome Broker::AskPassword(const base::Context& ctx, Request req) {
  req.NeedsPassword = true;
  req.Changes.clear();
  req.Args = BoundArgs(std::move(req.Args));
  auto w = Enqueue(req);
  Emit("approval.request", req.ToJson());
  Outcome out = Wait(ctx, w, true);
  if (!out.Allow) return {};
  // The outcome has no field for the password, so it is read from the waiter, under the lock that
  // guards the verdict.
  std::lock_guard lk(w->mu);
  return PasswordOutcome{w->verdict ? w->verdict->password : "", true};
}

// The session's mode counts only when the caller names none. The mode is judged before remembered
// labels, so a label allowed earlier is still refused once the session is in sandbox mode.
Outcome Broker::ResolveWithReason(const base::Context& ctx, std::string_view mode, Request req) {
  std::string m(mode);
  if (m.empty() && !req.Session.empty()) m = ModeFor(req.Session);
  m = NormalizeMode(m);
  if (m == "auto" || m == "full") return {true, std::string(kAllowedByMode)};
  if (m == "sandbox") return {false, std::string(kSandboxForbids)};
  if (Remembered(req.Session, req.Label)) return {true, std::string(kRemembered)};
  return AskWithReason(ctx, std::move(req));
}

bool Broker::DecideScoped(std::string_view id, bool allow, bool remember) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    w = std::move(it->second);
    pending_.erase(it);
    // Recorded under the same lock as the removal, so the allowance exists before the waiting call
    // resumes. Denials are not remembered, nor are requests without a session or label.
    if (allow && remember && !w->req.Session.empty() && !w->req.Label.empty()) {
      remembered_[w->req.Session].insert(w->req.Label);
    }
  }
  w->Send({allow, "", false});
  return true;
}

bool Broker::DecidePassword(std::string_view id, std::string_view password) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    w = std::move(it->second);
    pending_.erase(it);
  }
  // An empty password is a refusal, yet the call still returns true because the request was
  // pending.
  w->Send({!password.empty(), std::string(password), false});
  return true;
}

void Broker::MarkDelivered(std::string_view id) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    // Copied, not moved as in the deciding calls: the request stays pending until it is answered
    // or ends.
    w = it->second;
  }
  {
    std::lock_guard lk(w->mu);
    // A repeated report must not restart the decision time.
    if (w->delivered) return;
    w->delivered = true;
  }
  w->cv.notify_all();
}

// Matching waiters are collected under mu_ and woken after it is released. The session's mode and
// scopes stay as they are; requests without a session cannot be ended this way.
int Broker::CancelSession(std::string_view session) {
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
    if (auto it = remembered_.find(session); it != remembered_.end()) remembered_.erase(it);
  }
  for (auto& w : taken) w->Send({false, "", true});
  return static_cast<int>(taken.size());
}

std::vector<Request> Broker::Pending() const {
  std::vector<std::pair<uint64_t, Request>> list;
  {
    std::lock_guard lk(mu_);
    list.reserve(pending_.size());
    for (const auto& [id, w] : pending_) list.emplace_back(w->seq, w->req);
  }
  // The map is ordered by id, so arrival order has to be restored here; seq breaks ties between
  // equal creation times.
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a.second.Created != b.second.Created) return a.second.Created < b.second.Created;
    return a.first < b.first;
  });
  std::vector<Request> out;
  out.reserve(list.size());
  for (auto& [seq, r] : list) out.push_back(std::move(r));
  return out;
}

std::optional<Request> Broker::PendingRequest(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  return it->second->req;
}

// The returned function shares ownership of the broker and reads the scopes at each call, so later
// changes to a session's scopes take effect.
brelm::scopes::Lookup ScopeLookup(std::shared_ptr<const Broker> b) {
  return [b = std::move(b)](std::string_view session) { return b ? b->ScopesFor(session) : brelm::scopes::Set{}; };
}

brelm::Decision Gate::Check(std::string_view label, std::string_view session, std::string_view mode) const {
  return CheckRequest(label, label, session, mode, Json());
}

// Blocks the calling thread while a human is asked. Modes that decide alone work without a broker;
// an "ask" without one returns kApprove and leaves the asking to the caller.
brelm::Decision Gate::CheckRequest(std::string_view label, std::string_view tool, std::string_view session,
                                   std::string_view mode, const Json& args) const {
  std::string m(mode);
  // The first non-empty mode wins: the call's, then the session's, then Default. With an empty
  // call mode, session "sandbox" and Default "auto", the action is denied.
  if (m.empty() && B) m = B->ModeFor(session);
  m = NormalizeMode(m.empty() ? std::string_view(Default) : std::string_view(m));
  if (m == "auto" || m == "full") return brelm::Decision(brelm::kRun);
  if (m == "sandbox") return brelm::Decision(brelm::kDeny);
  if (!B) return brelm::Decision(brelm::kApprove);
  if (B->Remembered(session, label)) return brelm::Decision(brelm::kRun);

  // Works on a copy, since args belongs to the caller, and takes these two top-level keys off what
  // the card shows.
  Json copied = args;
  if (copied.is_object()) {
    copied.erase("session_id");
    copied.erase("approval_mode");
  }
  Request req;
  req.Label = std::string(label);
  req.Tool = std::string(tool);
  req.Args = std::move(copied);
  req.Origin = Origin;
  req.Session = std::string(session);
  // A gate has no turn context: CancelSession ends its waits instead.
  Outcome out = B->AskWithReason(base::Context::Background(), std::move(req));
  if (out.Allow) return brelm::Decision(brelm::kRun);
  // Reasons are told apart by their text, so these constants must stay distinct. Shown but
  // unanswered becomes kExpired, never shown becomes kUnattended; a denial or a cancelled turn
  // ends as kDeny.
  if (out.Reason == kTimedOut) return brelm::Decision(brelm::kExpired);
  if (out.Reason == kNoSurface || out.Reason == kNoSurfaceAttached) return brelm::Decision(brelm::kUnattended);
  return brelm::Decision(brelm::kDeny);
}

}  // namespace tovrani::approvals

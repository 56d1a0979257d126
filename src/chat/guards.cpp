// The time guards of a turn (stall guard, heartbeat, retry policy, prompt-reading memory) and
// the live run that reconnecting clients read.
#include <algorithm>
#include <cstdio>
#include <random>

#include "base/gofmt.hpp"
#include "base/stdlog.hpp"
#include "chat/chat.hpp"
#include "net/http_client.hpp"
#include "provider/api_error.hpp"

namespace tovrani::chat {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- live run

LiveRun::LiveRun(std::string chat_id, std::string session_id, std::string model)
    : chat_id_(std::move(chat_id)),
      session_id_(std::move(session_id)),
      model_(std::move(model)),
      started_at_(std::chrono::system_clock::now()) {}

int64_t LiveRun::Next() {
  std::lock_guard lk(mu_);
  return ++seq_;
}
int64_t LiveRun::AddAnswer(std::string_view text) {
  std::lock_guard lk(mu_);
  answer_.append(text);
  return ++seq_;
}
int64_t LiveRun::ResetAnswer() {
  std::lock_guard lk(mu_);
  answer_.clear();
  return ++seq_;
}
int64_t LiveRun::AddThinking(std::string_view text) {
  std::lock_guard lk(mu_);
  thinking_.append(text);
  return ++seq_;
}
LiveRunSnapshot LiveRun::Snapshot() const {
  std::lock_guard lk(mu_);
  return LiveRunSnapshot{chat_id_,
                         session_id_,
                         model_,
                         seq_,
                         answer_,
                         thinking_,
                         std::chrono::duration_cast<std::chrono::milliseconds>(started_at_.time_since_epoch()).count()};
}

// ---------------------------------------------------------------- causes

namespace {
struct StallMark {};
}  // namespace

base::Error StallCause(Duration budget) {
  return base::WrapWith(fmt::format("no model output or tool progress for {}: {}", base::FormatDuration(budget),
                                    base::kDeadlineExceeded.Message()),
                        base::kDeadlineExceeded)
      .WithDetail(StallMark{});
}
bool IsStall(const base::Error& err) { return base::As<StallMark>(err) != nullptr; }

const base::Error kRunawayCause = base::Error::Sentinel("reasoning runaway: thinking exceeded budget with no answer");
const base::Error kHandoffStopped =
    base::Error::Sentinel("stopped \u2014 nothing was lost; send the message again to retry");
const base::Error kRedirectCause = base::Error::Sentinel("steer redirect: mid-turn user message joins this round");

// ---------------------------------------------------------------- stall guard

namespace {
std::string ClockText() {
  auto now = std::chrono::system_clock::now();
  auto t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  int ms =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}
void Stderr(const std::string& line) { base::Stderr().Line(line); }
}  // namespace

StallGuard::StallGuard(const base::Context& parent, Duration budget, bool debug, base::Timers& timers)
    : ctx_(base::Context::Background()), initial_(budget), debug_(debug), timers_(timers), budget_(budget) {
  auto [ctx, cancel] = base::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  if (debug_) Stderr(fmt::format("[stall] guard armed ({})", base::FormatDuration(budget)));
  std::lock_guard lk(mu_);
  due_ = timers_.Now() + budget;
  scheduleLocked(due_);
}

StallGuard::~StallGuard() { Stop(); }

void StallGuard::scheduleLocked(TimePoint at) {
  const uint64_t gen = ++gen_;
  scheduled_ = at;
  timer_ = timers_.At(at, [this, gen] { onTimer(gen); });
}

void StallGuard::onTimer(uint64_t gen) {
  std::unique_lock lk(mu_);
  if (stopped_ || gen != gen_) return;
  scheduled_ = TimePoint::max();
  if (due_ == TimePoint::max()) return;
  // Touched since the timer was set: wait on until the time the touches moved it to.
  if (timers_.Now() < due_) return scheduleLocked(due_);
  Duration b = budget_;
  // Park until the next touch; a firing does not repeat by itself.
  due_ = TimePoint::max();
  lk.unlock();
  Stderr(fmt::format("[stall] guard FIRED after {} of silence \u2014 cancelling the turn", base::FormatDuration(b)));
  cancel_.WithCause(StallCause(b));
}

void StallGuard::Touch() {
  Duration b;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    b = budget_;
    due_ = timers_.Now() + b;
    // A later time needs no new timer: the pending one finds it when its old time comes.
    // Touches come with every streamed chunk, so this spares the timer thread a wake-up each.
    if (scheduled_ == TimePoint::max()) scheduleLocked(due_);
  }
  if (debug_) Stderr(fmt::format("[stall] touch {} (budget {})", ClockText(), base::FormatDuration(b)));
}

void StallGuard::Arm(Duration d) {
  Duration b;
  base::Timers::Handle replaced = 0;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    budget_ = std::max(d, initial_);
    b = budget_;
    due_ = timers_.Now() + b;
    // The budget may have shrunk: the pending timer would come too late.
    if (due_ < scheduled_) {
      if (scheduled_ != TimePoint::max()) replaced = timer_;
      scheduleLocked(due_);
    }
  }
  if (replaced != 0) timers_.Cancel(replaced);
  if (debug_) Stderr(fmt::format("[stall] guard re-armed ({})", base::FormatDuration(b)));
}

void StallGuard::Stop() {
  base::Timers::Handle pending;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    pending = timer_;
  }
  // Once stopped, no timer of this guard runs: the guard may go.
  timers_.CancelAndWait(pending);
  cancel_();
}

Duration StallGuard::Budget() const {
  std::lock_guard lk(mu_);
  return budget_;
}

// ---------------------------------------------------------------- heartbeat

Duration HeartbeatInterval(Duration stall_timeout) { return std::clamp<Duration>(stall_timeout / 3, 250ms, 30s); }

namespace {

// One heartbeat: its timer re-set after every beat until it stops.
struct Heartbeat : std::enable_shared_from_this<Heartbeat> {
  Heartbeat(base::Timers& t, Duration i, std::function<void()> b) : timers(t), interval(i), beat(std::move(b)) {}
  base::Timers& timers;
  const Duration interval;
  const std::function<void()> beat;
  std::mutex mu;
  bool stopped = false;
  base::Timers::Handle timer = 0;
  base::Timers::TimePoint due;

  void ScheduleLocked() {
    timer = timers.At(due, [self = shared_from_this()] { self->Tick(); });
  }
  void Tick() {
    {
      std::lock_guard lk(mu);
      if (stopped) return;
    }
    beat();
    std::lock_guard lk(mu);
    if (stopped) return;
    // Beats keep to their schedule from the call, however long a beat takes; after a longer
    // pause (a machine that slept) the next comes at once and the schedule starts again from there.
    due += interval;
    if (auto now = timers.Now(); due < now) due = now;
    ScheduleLocked();
  }
  // The pending timer, now that no other will be set.
  base::Timers::Handle Stop() {
    std::lock_guard lk(mu);
    stopped = true;
    return timer;
  }
};

}  // namespace

std::function<void()> BeatWhileRunning(const base::Context& ctx, Duration stall_timeout, std::function<void()> beat,
                                       base::Timers& timers) {
  if (!beat) return [] {};
  auto hb = std::make_shared<Heartbeat>(timers, HeartbeatInterval(stall_timeout), std::move(beat));
  {
    std::lock_guard lk(hb->mu);
    hb->due = timers.Now() + hb->interval;
    hb->ScheduleLocked();
  }
  // The end of ctx only stops the beats: a context's callbacks must not wait.
  auto cb = ctx.OnDone([hb] { hb->timers.Cancel(hb->Stop()); });
  return [hb, ctx, cb] {
    hb->timers.CancelAndWait(hb->Stop());
    ctx.RemoveOnDone(cb);
  };
}

// ---------------------------------------------------------------- retries

RetryDecision RetryableProviderError(const base::Error& err) {
  if (base::Is(err, base::kCanceled) || base::Is(err, base::kDeadlineExceeded)) return {};
  if (const auto* api = base::As<provider::APIError>(err)) {
    if (!api->Transient()) return {};
    return {true, std::min<Duration>(api->RetryAfter, 60s)};
  }
  if (base::As<net::TransportFailure>(err) != nullptr) return {true, Duration{0}};
  return {};
}

Duration RetryBackoff(int attempt, Duration base, Duration floor, const std::function<double()>& rand01) {
  if (base < 1ns) base = 2s;
  if (attempt < 1) attempt = 1;
  Duration delay = base;
  for (int i = 1; i < attempt && delay < 30s; ++i) delay *= 2;
  delay = std::min<Duration>(delay, 30s);
  double u;
  if (rand01) {
    u = std::clamp(rand01(), 0.0, 1.0);
  } else {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    u = std::uniform_real_distribution<double>(0.0, 1.0)(gen);
  }
  int64_t half = delay.count() / 2;
  int64_t r = static_cast<int64_t>(u * static_cast<double>(half));
  delay = Duration(delay.count() + r - delay.count() / 4);
  delay = std::max(delay, floor);
  delay = std::max<Duration>(delay, 100ms);
  return delay;
}

bool SleepOrDone(const base::Context& ctx, Duration d) { return !ctx.WaitFor(d); }

// ---------------------------------------------------------------- estimates

int64_t PromptTokensEst(const std::vector<provider::Message>& messages) {
  int64_t n = 0;
  for (const auto& m : messages) n += (static_cast<int64_t>(m.Content.size()) + 3) / 4 + 4;
  return n;
}

Duration PrefillSilenceBudget(Duration stall_timeout, int64_t tokens, double rate) {
  if (tokens <= 0 || rate <= 0) return stall_timeout;
  auto expected = Duration(static_cast<int64_t>(static_cast<double>(tokens) / rate * 1e9));
  return std::max(stall_timeout, stall_timeout / 2 + 2 * expected);
}

void Engine::RecordPrefillRate(const std::string& model, int64_t tokens, int64_t eval_ns) {
  if (model.empty() || tokens < 512 || eval_ns < 2'000'000'000) return;
  double rate = static_cast<double>(tokens) / (static_cast<double>(eval_ns) / 1e9);
  std::lock_guard lk(prefillMu_);
  auto list = prefillRates_[model];
  list.push_back(rate);
  if (list.size() > 5) list.erase(list.begin(), list.end() - 5);
  prefillRates_[model] = std::move(list);
}

double Engine::PrefillRate(const std::string& model) const {
  std::lock_guard lk(prefillMu_);
  auto it = prefillRates_.find(model);
  if (it == prefillRates_.end() || it->second.empty()) return 0;
  return *std::min_element(it->second.begin(), it->second.end());
}

}  // namespace tovrani::chat

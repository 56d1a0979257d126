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

GuardClock GuardClock::Real() {
  return GuardClock{
      .now = [] { return std::chrono::steady_clock::now(); },
      .wait_until = [](std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint due,
                       const std::function<bool()>& done) { return cv.wait_until(lk, due, done); },
  };
}

StallGuard::StallGuard(const base::Context& parent, Duration budget, bool debug, GuardClock clock)
    : ctx_(base::Context::Background()), initial_(budget), debug_(debug), clock_(std::move(clock)), budget_(budget) {
  auto [ctx, cancel] = base::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  due_ = clock_.now() + budget;
  if (debug_) Stderr(fmt::format("[stall] guard armed ({})", base::FormatDuration(budget)));
  thread_ = std::thread([this] { Loop(); });
}

StallGuard::~StallGuard() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void StallGuard::Loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (stopped_) return;
    // Waiting until a time point that touches move: wake on every change and look again.
    auto due = due_;
    if (due == std::chrono::steady_clock::time_point::max()) {
      cv_.wait(lk, [&] { return stopped_ || due_ != due; });
      continue;
    }
    if (clock_.wait_until(lk, cv_, due, [&] { return stopped_ || due_ != due; })) continue;
    Duration b = budget_;
    // Park until the next touch; a firing does not repeat by itself.
    due_ = std::chrono::steady_clock::time_point::max();
    lk.unlock();
    Stderr(fmt::format("[stall] guard FIRED after {} of silence \u2014 cancelling the turn", base::FormatDuration(b)));
    cancel_.WithCause(StallCause(b));
    lk.lock();
  }
}

void StallGuard::Touch() {
  Duration b;
  bool earlier;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    b = budget_;
    auto due = clock_.now() + b;
    earlier = due < due_;
    due_ = due;
  }
  // A later time needs no wake-up: the timer finds it when its old time comes. Touches come with
  // every streamed chunk, so this spares a thread switch each.
  if (earlier) cv_.notify_all();
  if (debug_) Stderr(fmt::format("[stall] touch {} (budget {})", ClockText(), base::FormatDuration(b)));
}

void StallGuard::Arm(Duration d) {
  Duration b;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    budget_ = std::max(d, initial_);
    b = budget_;
    due_ = clock_.now() + b;
  }
  cv_.notify_all();  // the budget may have shrunk
  if (debug_) Stderr(fmt::format("[stall] guard re-armed ({})", base::FormatDuration(b)));
}

void StallGuard::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  cv_.notify_all();
  cancel_();
}

Duration StallGuard::Budget() const {
  std::lock_guard lk(mu_);
  return budget_;
}

// ---------------------------------------------------------------- heartbeat

Duration HeartbeatInterval(Duration stall_timeout) { return std::clamp<Duration>(stall_timeout / 3, 250ms, 30s); }

std::function<void()> BeatWhileRunning(const base::Context& ctx, Duration stall_timeout, std::function<void()> beat,
                                       GuardClock clock) {
  if (!beat) return [] {};
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::thread th;
  };
  auto st = std::make_shared<State>();
  Duration interval = HeartbeatInterval(stall_timeout);
  auto cb = ctx.OnDone([st] {
    {
      std::lock_guard lk(st->mu);
      st->stop = true;
    }
    st->cv.notify_all();
  });
  // Beats keep to their schedule from the call, however long a beat takes; after a longer pause
  // (a machine that slept) the next comes at once and the schedule starts again from there.
  auto first = clock.now() + interval;
  st->th = std::thread([st, interval, due = first, beat = std::move(beat), clock = std::move(clock)]() mutable {
    std::unique_lock lk(st->mu);
    while (!clock.wait_until(lk, st->cv, due, [&] { return st->stop; })) {
      lk.unlock();
      beat();
      lk.lock();
      due += interval;
      if (auto now = clock.now(); due < now) due = now;
    }
  });
  return [st, ctx, cb] {
    {
      std::lock_guard lk(st->mu);
      st->stop = true;
    }
    st->cv.notify_all();
    if (st->th.joinable() && st->th.get_id() != std::this_thread::get_id()) st->th.join();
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

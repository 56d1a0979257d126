/*
 * Keeps messaging accounts connected and answers what arrives on them. Start registers an account
 * and hands it to supervise, which builds an adapter, runs it and reconnects with a growing delay.
 * The adapter calls back through its Deps: Turn leads through entry to handle, which applies the
 * group and pairing gates and then runs a slash command or a turn; Deliver sends the result and
 * closes its store record. The account maps share one lock, mu, and a generation number keeps an
 * old run from writing over its successor. Hooks are read without a lock, so set them before the
 * first Start.
 */
#include "channels/manager.hpp"

#include <atomic>
#include <charconv>
#include <condition_variable>

#include "base/gofmt.hpp"
#include "base/secret.hpp"
#include "base/strings.hpp"

namespace tovrani::channels {

using base::Result;
using base::Status;
using namespace std::chrono_literals;

namespace {

constexpr auto kBackoffFirst = 1s;
// Compared with the delay before it doubles, so this is a threshold and not the ceiling: 64s is
// below it and becomes 128s, which then stays.
constexpr auto kBackoffDoubleBelow = 120s;

// The map key of an account. The account goes through AccountOrDefault first, so an account left
// unnamed and one given the default name meet in the same entry.
std::string AccountKey(const std::string& channel, const std::string& account) {
  return channel + ":" + AccountOrDefault(account);
}

}  // namespace

// ---------------------------------------------------------------- free functions

Json ToJSON(const State& s) {
  Json j = {{"channel", s.Channel}, {"account_id", s.AccountID}, {"status", s.Status}, {"configured", s.Configured}};
  // The error and link_uri fields are left out when empty, so a reader must treat them as
  // optional.
  if (!s.Error.empty()) j["error"] = s.Error;
  if (!s.LinkURI.empty()) j["link_uri"] = s.LinkURI;
  return j;
}

// An explicit "bot" or "assistant" wins. Anything else in Mode, an empty or misspelt value
// included, falls back to what the channel's kind suggests.
std::string EffectiveMode(const Registry& adapters, const AccountConfig& a) {
  if (a.Mode == "bot" || a.Mode == "assistant") return a.Mode;
  return adapters.PersonalAccount(a.Channel) ? "assistant" : "bot";
}

// Reads a span such as "7d", "2w" or "24h". Empty text gives zero with no error, which callers can
// tell from a real span because a parsed one is at least five minutes in the ParseDuration branch
// and at least a day in the other.
Result<std::chrono::nanoseconds> ParseWindow(std::string_view raw) {
  const std::string text = base::ToLower(base::TrimSpace(raw));
  if (text.empty()) return std::chrono::nanoseconds(0);
  const auto cant = base::Failf("could not read {} as a time span.", base::QuoteGo(text));
  const char unit = text.back();
  if (unit == 'd' || unit == 'w') {
    // Days and weeks are handled here: "7d" gives n = 7 and 7 * 24 = 168 hours. Only a positive
    // whole number that fills the text before the unit counts; "0d" or "1.5d" drops through to
    // ParseDuration below.
    const std::string num(base::TrimSpace(std::string_view(text).substr(0, text.size() - 1)));
    int64_t n = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    if (ec == std::errc() && end == num.data() + num.size() && n > 0) {
      const int64_t hours = unit == 'd' ? 24 : 168;
      // Dividing the limit first keeps the product on the next line inside int64 nanoseconds. The
      // largest values that pass are 106751 days or 15250 weeks.
      if (n > INT64_MAX / (hours * 3600'000'000'000LL)) return cant;
      return std::chrono::nanoseconds(n * hours * 3600'000'000'000LL);
    }
  }
  auto d = base::ParseDuration(text);
  if (d && d->count() > 0) {
    if (*d < std::chrono::minutes(5)) return base::Failf("{} is under the 5-minute minimum.", base::QuoteGo(text));
    return *d;
  }
  return cant;
}

// Splits "/Model@name Foo  bar" into "model" and "Foo bar": the name is lowercased and loses its @
// suffix, the arguments keep their case, and runs of spaces shrink to one. An empty name means the
// text is not a command. TurnQueue::Add and handle both ask this function, so they agree on what a
// command is.
std::pair<std::string, std::string> commandOf(std::string_view raw) {
  const std::string_view text = base::TrimSpace(raw);
  if (text.empty() || text.front() != '/') return {};
  std::vector<std::string> words;
  for (auto w : base::Fields(text)) words.emplace_back(w);
  std::string name = words.front().substr(1);
  if (auto at = name.find('@'); at != std::string::npos) name.resize(at);
  name = base::ToLower(name);
  // A slash inside the first word marks a path: "/usr/bin" is sent on as an ordinary message. A
  // lone "/" leaves an empty name and is treated the same way.
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return {};
  words.erase(words.begin());
  return {name, base::Join(words, " ")};
}

// The chat reply for a failed turn. Just the first line of the error is kept, cut to 200 runes
// rather than bytes so that a multibyte character is not split.
std::string failureMessage(const base::Error& err) {
  std::string text(base::TrimSpace(err.Message()));
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  if (base::RuneCount(text) > 200) {
    auto parts = splitRunes(text, 200);
    text = parts.front() + "…";
  }
  return "Something went wrong running that — " + text + "\n\nTry again, or check the Tovrani UI.";
}

std::string glossary() {
  // These rows are help text and nothing dispatches on them. A new command also needs a branch in
  // commandReply or an answer from the Command hook.
  static const std::pair<const char*, const char*> kRows[] = {
      {"/help", "everything Tovrani can do here"},
      {"/status", "is everything up, which model answers"},
      {"/models", "list the available models"},
      {"/model NAME", "use NAME for THIS chat · /model default resets"},
      {"/stop", "stop the turn that is running right now"},
      {"/tools on|off", "let turns here use tools (default on; off = plain chat, much faster on local models)"},
      {"/think on|off", "stream the model's reasoning (default on)"},
      {"/delegate on|off", "allow local delegate workers (default off)"},
      {"/history 1h|24h|7d",
       "how far back context reaches in THIS chat (never past the channel's retention setting) · /history default "
       "resets"},
  };
  std::string out =
      "Talk to Tovrani like you would in its web chat — it has its tools, project index and skills here too.\n\n";
  for (const auto& [usage, what] : kRows) out += std::string(usage) + " — " + what + "\n";
  return out + "Long answers arrive in parts; attachments (photos) are analyzed when supported.";
}

// Turns control bytes into visible escapes, so a newline in a remote name or error becomes \x0a
// and cannot start a log line of its own. Bytes from 0x80 up pass unchanged, which leaves UTF-8
// text readable.
std::string LogSafe(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Takes one message from turn to delivery. Nothing is returned to the caller, so a failure of
// either step ends in the log.
void RunTurn(const base::Context& ctx, const Deps& deps, std::string_view tag, const Inbound& in) {
  auto log = [&](std::string_view what, const base::Error& err) {
    if (deps.Log) deps.Log(fmt::format("[{}] {} failed: {}", tag, what, LogSafe(err.Message())));
  };
  if (!deps.Turn) return;
  auto out = deps.Turn(ctx, in);
  if (!out) return log("turn", out.error());
  // An empty result is how the gates in handle say "stay silent"; it must not reach Deliver.
  if ((out->Text.empty() && out->Attachments.empty()) || !deps.Deliver) return;
  if (auto st = deps.Deliver(ctx, in.Target, *out); !st) log("deliver", st.error());
}

// Starts the single worker that runs ordinary messages one after another in arrival order.
// Commands get their own group with command_tasks slots.
TurnQueue::TurnQueue(const base::Context& ctx, Deps deps, std::string tag, std::size_t capacity,
                     std::size_t command_tasks)
    : deps_(std::move(deps)),
      tag_(std::move(tag)),
      queue_(std::make_shared<base::Chan<Inbound>>(capacity)),
      worker_(1, ctx),
      commands_(command_tasks, ctx) {
  worker_.Go([this](const base::Context& c) {
    // The second check of the context drops a message that was received just as the queue was
    // being cancelled, so no turn starts during shutdown.
    for (auto in = queue_->Recv(c); in && !c.Done(); in = queue_->Recv(c)) RunTurn(c, deps_, tag_, *in);
  });
}

bool TurnQueue::Add(Inbound in) {
  // A command skips the queue, so /stop can act while the turn it is meant to stop still occupies
  // the worker. The price is that a command may overtake messages sent before it.
  if (commandOf(in.Text).first.empty()) return queue_->Send(std::move(in), worker_.ctx());
  // Commands answer quickly; a flood of them waits for a slot instead of taking threads.
  return commands_.Go([this, in = std::move(in)](const base::Context& c) { RunTurn(c, deps_, tag_, in); });
}

// ---------------------------------------------------------------- accounts

struct Manager::Run {
  // Start fills these fields before the task is launched and nothing here changes them later, so
  // supervise and the Deps closures read them without mu.
  std::string key;
  // Unique to the run within this manager. Status, link and adapter writes are dropped once gens
  // holds a newer number for the key.
  uint64_t gen = 0;
  AccountConfig cfg;
  Factory factory;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
};

// A null registry is replaced by an empty one, because the methods below use adapters_ without
// checking it.
Manager::Manager(std::shared_ptr<const Registry> adapters)
    : adapters_(adapters ? std::move(adapters) : std::make_shared<const Registry>()) {}

// The supervising tasks hold a bare this pointer, so the destructor has to cancel them and then
// wait until the last has returned before the members go away.
Manager::~Manager() {
  StopAll();
  Wait();
}

void Manager::log(const std::string& line) {
  if (logf) logf(line);
}

void Manager::notify(const Notice& n) {
  if (Notify) Notify(n);
}

// Fails when the channel has no factory. Success means that a run was registered, not that the
// account connected; that shows up later in States.
Status Manager::Start(const AccountConfig& in) {
  AccountConfig cfg = in;
  Factory factory = adapters_->Lookup(cfg.Channel);
  if (!factory) return base::Failf("no channel named {}", base::QuoteGo(cfg.Channel));
  const std::string key = AccountKey(cfg.Channel, cfg.AccountID);
  if (!cfg.AllowedGroups.empty() && store) {
    // A failed import is logged and does not block the account, since groupAllowed also consults
    // the list in the config.
    if (auto st = store->ImportAllowedGroups(cfg.Channel, cfg.AccountID, cfg.AllowedGroups); !st) {
      log("[channels] " + key + ": could not import allowed_groups: " + st.error().Message());
    }
  }
  auto run = std::make_shared<Run>();
  {
    std::lock_guard lk(mu);
    // An account still in running is left as it is and the new config is ignored, so a changed
    // config takes effect only after a Stop.
    if (running.contains(key)) return base::Ok();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    run->key = key;
    run->gen = ++nextGen;
    run->cfg = std::move(cfg);
    run->factory = std::move(factory);
    run->ctx = ctx;
    run->cancel = cancel;
    running[key] = run;
    // The generation and the first state are stored under the same lock as the run, and before the
    // task starts. Otherwise the first setStatus in supervise would find a different generation
    // and be dropped.
    gens[key] = run->gen;
    states[key] = State{run->cfg.Channel, AccountOrDefault(run->cfg.AccountID), "starting", "", true, ""};
  }
  tasks.Go([this, run](const base::Context&) { supervise(run); });
  return base::Ok();
}

// Cancels the run without waiting for it to finish. Because the key leaves running at once, a new
// Start may follow immediately while the old task is still winding down; the generation check
// keeps the two apart.
void Manager::Stop(const std::string& channel, const std::string& account) {
  const std::string key = AccountKey(channel, account);
  std::shared_ptr<Run> run;
  {
    std::lock_guard lk(mu);
    if (auto it = running.find(key); it != running.end()) {
      run = it->second;
      running.erase(it);
    }
  }
  // Called with mu released, since the run that wakes up needs the same lock to write its status.
  if (run) run->cancel();
  std::lock_guard lk(mu);
  auto& s = states[key];
  // An account that was never started has no state yet, so the names are filled in for the entry
  // that the lookup above just created.
  if (s.Channel.empty()) s.Channel = channel, s.AccountID = AccountOrDefault(account);
  s.Status = "stopped";
  s.Error.clear();
  s.LinkURI.clear();
}

// Leaves the states alone: each cancelled run writes its own "stopped" as it ends. Callers that
// need the runs to be gone follow this with Wait.
void Manager::StopAll() {
  std::vector<std::shared_ptr<Run>> runs;
  {
    std::lock_guard lk(mu);
    for (auto& [key, run] : running) runs.push_back(run);
    running.clear();
  }
  for (auto& r : runs) r->cancel();
}

void Manager::Wait() { tasks.Wait(); }

std::vector<State> Manager::States() {
  std::lock_guard lk(mu);
  std::vector<State> out;
  for (const auto& [key, s] : states) out.push_back(s);
  return out;
}

// Tells whether a session belongs to an account in assistant mode. The config of a running account
// decides; without one, the channel's kind does. A session id that does not parse gives false.
bool Manager::AssistantSession(std::string_view session) {
  auto t = TargetFromSessionID(session);
  if (!t) return false;
  {
    std::lock_guard lk(mu);
    if (auto it = running.find(AccountKey(t->Channel, t->AccountID)); it != running.end()) {
      return EffectiveMode(*adapters_, it->second->cfg) == "assistant";
    }
  }
  return adapters_->PersonalAccount(t->Channel);
}

// Null while the account is down, including the pause between two connection attempts. The shared
// pointer keeps the adapter alive for the caller even if supervise drops it meanwhile.
std::shared_ptr<Adapter> Manager::LiveAdapter(const std::string& channel, const std::string& account) {
  std::lock_guard lk(mu);
  auto it = live.find(AccountKey(channel, account));
  return it == live.end() ? nullptr : it->second;
}

// A run writes state only while it is the newest run of its key: a restarted account's old
// task cannot overwrite the new run's adapter or status.
void Manager::setStatus(const std::string& key, uint64_t gen, const std::string& status, const std::string& err) {
  std::lock_guard lk(mu);
  if (gens[key] != gen) return;
  auto& s = states[key];
  s.Status = status;
  s.Error = err;
  if (status != "linking") s.LinkURI.clear();
}

// A non-empty link moves the account to "linking". An empty one means linking is over and moves it
// back to "running", but only from "linking", so a late empty link cannot hide an "error" or
// "stopped".
void Manager::setLink(const std::string& key, uint64_t gen, const std::string& uri) {
  std::lock_guard lk(mu);
  if (gens[key] != gen) return;
  auto& s = states[key];
  s.LinkURI = uri;
  if (!uri.empty()) {
    s.Status = "linking";
    s.Error.clear();
  } else if (s.Status == "linking") {
    s.Status = "running";
    s.Error.clear();
  }
}

// A null adapter removes the entry. The generation check matters here too: without it, an old run
// that ends late would erase the adapter of the run that replaced it.
void Manager::setLive(const std::string& key, uint64_t gen, std::shared_ptr<Adapter> a) {
  std::lock_guard lk(mu);
  if (gens[key] != gen) return;
  if (a) {
    live[key] = std::move(a);
  } else {
    live.erase(key);
  }
}

namespace {

// Turns an exception from the adapter into a failed Status, so supervise handles it like any lost
// connection and reconnects instead of letting it escape the task.
Status RunAdapter(Adapter& a, const base::Context& ctx, const std::string& account, const Deps& deps) {
  try {
    return a.Start(ctx, account, deps);
  } catch (const std::exception& e) {
    return base::Failf("channel panicked: {}", e.what());
  } catch (...) {
    return base::Fail("channel panicked: unknown exception");
  }
}

}  // namespace

// Runs one account until it is cancelled, ends without an error, or fails permanently. Other
// failures wait and loop with delays of 1s, 2s, 4s and so on up to 128s.
void Manager::supervise(std::shared_ptr<Run> run) {
  const std::string& key = run->key;
  std::chrono::nanoseconds delay = kBackoffFirst;
  const std::string account = AccountOrDefault(run->cfg.AccountID);
  // A credential still sealed could not be unsealed (the key file is lost): it never goes to
  // a platform, and the account stays down until its credentials are entered again.
  for (const auto& [k, v] : run->cfg.Values) {
    if (!base::secret::IsProtected(v)) continue;
    const std::string msg = "the saved " + k + " of " + key + " cannot be unsealed — enter it again";
    setStatus(key, run->gen, "error", msg);
    log("[channels] " + LogSafe(run->cfg.Channel) + " account " + LogSafe(account) + ": credential " + LogSafe(k) +
        " cannot be unsealed (is the secret key file lost?); not started");
    return;
  }
  for (;;) {
    // Every attempt gets a new adapter and new Deps, so no connection state is carried over from
    // the failed one.
    std::shared_ptr<Adapter> a = run->factory();
    Deps deps = depsFor(run, a);
    setStatus(key, run->gen, "running", "");
    setLive(key, run->gen, a);
    const auto began = Mono();
    Status st = RunAdapter(*a, run->ctx, account, deps);
    // Taken out of live before the error is examined, so that Push reports the account as not
    // running during the backoff instead of using a dead adapter.
    setLive(key, run->gen, nullptr);
    // A Start that returns without an error counts as a deliberate end, so it is not retried.
    if (run->ctx.Done() || st) break;
    if (base::Is(st.error(), ErrPermanent)) {
      // The account shows what went wrong in the cause's own words; that it is for good shows
      // in the account staying down.
      const base::Error& err = st.error();
      setStatus(key, run->gen, "error",
                err.Code() == ErrPermanent.Code() && err.Cause() ? err.Cause()->Message() : err.Message());
      log("[channels] " + key + " stopped for good: " + LogSafe(st.error().Message()));
      return;
    }
    // A connection that lasted longer than ReconnectReset was healthy, so its loss starts the
    // backoff over at 1s. Quick failures in a row keep the delay they have built up.
    if (Mono() - began > timers.ReconnectReset) delay = kBackoffFirst;
    setStatus(key, run->gen, "error", st.error().Message() + " — reconnecting");
    log(fmt::format("[channels] {} down ({}); reconnecting in {}", key, LogSafe(st.error().Message()),
                    base::FormatDuration(delay)));
    // Sleep gives false when the run is cancelled, so Stop does not have to sit out the delay.
    if (!Sleep(run->ctx, delay)) break;
    if (delay < kBackoffDoubleBelow) delay *= 2;
  }
  setStatus(key, run->gen, "stopped", "");
}

Deps Manager::depsFor(const std::shared_ptr<Run>& run, const std::shared_ptr<Adapter>& a) {
  Deps d;
  // The adapter is handed these closures and may keep them. A strong pointer inside would then
  // make it own itself and never be freed.
  std::weak_ptr<Adapter> weak = a;
  d.Turn = [this, run, weak](const base::Context& ctx, const Inbound& in) -> Result<Outbound> {
    // Locking holds the adapter for the whole turn, even if its connection ends in the middle.
    auto adapter = weak.lock();
    if (!adapter) return base::Fail("the adapter has gone");
    return entry(ctx, adapter, run->cfg, in);
  };
  d.Deliver = [this, weak](const base::Context& ctx, const Target& t, const Outbound& out) -> Status {
    auto adapter = weak.lock();
    if (!adapter) return base::Fail("the adapter has gone");
    return deliver(ctx, *adapter, t, out, true);
  };
  // Values are expanded at each read and run->cfg keeps the raw text. A missing key reads as an
  // empty string.
  d.Config = [this, run](const std::string& k) {
    auto it = run->cfg.Values.find(k);
    std::string v = it == run->cfg.Values.end() ? std::string() : it->second;
    return expand ? expand(v) : v;
  };
  d.Log = [this](const std::string& line) { log(line); };
  d.Callback = [this, run](const base::Context& ctx, const Target& t, const Identity& who, const std::string& data) {
    // The hook replaces the built-in approval handling when it is set; the two never both run.
    if (!ApprovalCallback) return HandleApprovalCallback(run->cfg, t, who, data);
    return ApprovalCallback(ctx, run->cfg, t, who, data);
  };
  d.DataDir = dataDir;
  d.Link = [this, run](const std::string& uri) { setLink(run->key, run->gen, uri); };
  d.Times = timers;
  d.Mono = Mono;
  return d;
}

// ---------------------------------------------------------------- the pipeline

namespace {

// The progress line of one message: sent once, then edited at most every EditEvery.
struct StatusLine {
  // Null when the adapter cannot edit messages. In that case no progress is shown at all, since
  // each update would have to be a new message.
  Editor* ed = nullptr;
  Adapter* a = nullptr;
  Target t;
  std::mutex mu;
  // Empty until the first progress text has been sent; from then on updates edit that message.
  std::string id;
  std::chrono::steady_clock::time_point last{};
  bool closed = false;
};

}  // namespace

// Shows the typing indicator until the returned function is called. The caller must call it: the
// thread watches tctx and not the stop request of its jthread, so dropping the function alone
// would wait on a loop that does not end.
std::function<void()> Manager::typingLoop(const base::Context& ctx, const std::shared_ptr<Adapter>& a,
                                          const Target& t) {
  auto* typing = dynamic_cast<Typing*>(a.get());
  if (typing == nullptr) return [] {};
  auto [tctx, cancel] = base::WithCancel(ctx);
  auto every = TypingEvery;
  // The first indicator goes out before the message is handled, so it precedes a quick answer.
  {
    // Bounded by CallLimit, because this call runs on the message's own path and a slow platform
    // would delay the answer.
    auto [first, done] = base::WithTimeout(tctx, CallLimit);
    (void)typing->SendTyping(first, t);
    done();
  }
  // The thread captures the shared pointer as well as typing, which points into the same object
  // and would dangle without it.
  auto th = std::make_shared<std::jthread>([a, typing, t, tctx, every] {
    while (base::SleepFor(tctx, every)) (void)typing->SendTyping(tctx, t);
  });
  return [cancel, th] {
    cancel();
    // A thread cannot join itself, so the join is skipped if the stop function is called from the
    // typing thread.
    if (th->joinable() && th->get_id() != std::this_thread::get_id()) th->join();
  };
}

// Remembers which store record the next answer of a conversation belongs to, because Deliver is
// given a target and no record id. There is one slot per key, and a later answer replaces the id
// held there.
void Manager::putPending(const std::string& key, int64_t id) {
  std::lock_guard lk(pendingMu);
  pendingDelivery[key] = id;
}

std::optional<int64_t> Manager::takePending(const std::string& key) {
  std::lock_guard lk(pendingMu);
  auto it = pendingDelivery.find(key);
  if (it == pendingDelivery.end()) return std::nullopt;
  int64_t id = it->second;
  pendingDelivery.erase(it);
  return id;
}

// Wraps handle with what the chat sees around a turn: the typing indicator, the progress line, and
// a failure message in place of an error.
Result<Outbound> Manager::entry(const base::Context& ctx, const std::shared_ptr<Adapter>& a, const AccountConfig& cfg,
                                const Inbound& in) {
  auto stop_typing = typingLoop(ctx, a, in.Target);
  auto line = std::make_shared<StatusLine>();
  line->ed = dynamic_cast<Editor*>(a.get());
  line->a = a.get();
  line->t = in.Target;
  const auto limit = CallLimit;
  const auto every = EditEvery;
  auto mono = Mono;
  ProgressFunc update = [line, limit, every, mono](const std::string& text) {
    if (line->ed == nullptr || text.empty()) return;
    std::lock_guard lk(line->mu);
    if (line->closed) return;
    auto [cctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    if (!line->id.empty()) {
      // An update that comes too soon is dropped, not queued, so the text shown may lag behind.
      // The time moves on only after a successful edit, which lets the next update try again after
      // a failure.
      if (mono() - line->last < every) return;
      if (line->ed->EditMessage(cctx, line->t, line->id, text)) line->last = mono();
    } else if (auto r = line->a->Send(cctx, line->t, Outbound{text, {}, "", ""})) {
      line->id = r->MessageID;
      line->last = mono();
    }
    cancel();
  };
  bool passed = false;
  auto res = handle(ctx, update, cfg, in, passed);
  if (line->ed != nullptr) {
    std::string id;
    {
      std::lock_guard lk(line->mu);
      // Closing under the lock waits for an update in flight and makes later ones return early.
      // The turn may keep the progress function longer than this call, and the line holds the
      // adapter by bare pointer.
      line->closed = true;
      id = line->id;
    }
    if (!id.empty()) {
      // Uses a background context so the progress line is removed even when the turn was
      // cancelled. This happens before the answer is returned, hence before it is delivered.
      auto [cctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
      (void)line->ed->DeleteMessage(cctx, line->t, id);
      cancel();
    }
  }
  stop_typing();
  // On cancellation the result goes back untouched, and no apology is sent for a turn that was
  // stopped from this side.
  if (res || ctx.Done()) return res;
  const std::string key = AccountKey(cfg.Channel, cfg.AccountID);
  log("[channels] " + key + " turn failed: " + LogSafe(res.error().Message()));
  // Only a sender who passed the gates learns that something failed.
  if (!passed) return Outbound{};
  return Outbound{failureMessage(res.error()), {}, "", ""};
}

bool Manager::groupAllowed(const std::string& chat_id, const AccountConfig& cfg) {
  if (store && store->GroupAllowed(cfg.Channel, cfg.AccountID, chat_id)) return true;
  return std::find(cfg.AllowedGroups.begin(), cfg.AllowedGroups.end(), chat_id) != cfg.AllowedGroups.end();
}

// Decides whether a message gets an answer and produces it. The order is: record it, check the
// group, check the sender's pairing, then run a command or a turn. An empty Outbound means
// silence, and passed tells entry whether the sender may hear about an error.
Result<Outbound> Manager::handle(const base::Context& ctx, const ProgressFunc& progress, const AccountConfig& cfg,
                                 const Inbound& raw, bool& passed) {
  Inbound in = raw;
  // The account's own config names the channel and account, whatever the adapter filled in, so
  // store records and conversation keys agree with the account.
  in.Target.Channel = cfg.Channel;
  in.Target.AccountID = AccountOrDefault(cfg.AccountID);
  if (EffectiveMode(*adapters_, cfg) == "assistant") {
    // Only the owner ever learns that something failed; nobody else is answered at all.
    passed = in.FromSelf;
    return handleAssistant(ctx, progress, cfg, in);
  }
  // Recorded before any gate, so a message the platform delivers twice is recognised and ends
  // silently. Each later exit advances the record to say how it ended.
  auto id = store->Receive(MarshalInbound(in), in);
  if (!id) {
    if (base::Is(id.error(), ErrAlreadyHandled)) return Outbound{};
    return base::Fail(id.error());
  }
  const std::string account = in.Target.AccountID;
  const bool direct = in.Target.ChatType == "direct";
  if (!direct) {
    bool first = false;
    if (auto seen = store->GroupSeen(in.Target, in.ChatTitle); seen) {
      first = *seen;
    } else {
      log("[channels] could not record group " + LogSafe(in.Target.ChatID) + ": " + LogSafe(seen.error().Message()));
    }
    if (!groupAllowed(in.Target.ChatID, cfg)) {
      (void)store->Advance(*id, "delivered", "", "");
      // The notice goes out the first time a group is seen, not for each message in it. If
      // GroupSeen failed, first stays false and the group is still refused.
      if (first) {
        std::string title(base::TrimSpace(in.ChatTitle));
        std::string what = title.empty() ? "group " + in.Target.ChatID : "\u201C" + title + "\u201D";
        notify({"chgroup-" + cfg.Channel + "-" + account + "-" + in.Target.ChatID,
                "Tovrani was messaged in a group it isn't allowed in",
                what + " on " + cfg.Channel + " — allow or ignore it under Channels."});
      }
      return Outbound{};
    }
  }
  const std::string state = store->PairingState(cfg.Channel, cfg.AccountID, in.From.UserID);
  if (state == "approved") {
    // In a group even an approved sender has to address the account; other talk there is closed as
    // "delivered" without a reply.
    if (!direct && !in.Mentioned) {
      (void)store->Advance(*id, "delivered", "", "");
      return Outbound{};
    }
    passed = true;
    // A model already chosen on the message wins over the one stored for the chat.
    if (in.Selection.Model.empty()) in.Selection.Model = store->ConvModel(cfg.Channel, cfg.AccountID, in.Target.ChatID);
    ConvToggles tg = store->ConvTogglesFor(cfg.Channel, cfg.AccountID, in.Target.ChatID);
    // The chat's own toggle comes first, then the account's default: a chat set to "off" stays off
    // when DefaultTools is "on". The same holds for the next two.
    in.Selection.Tools = !tg.Tools.empty() ? tg.Tools : cfg.DefaultTools;
    in.Selection.Think = !tg.Think.empty() ? tg.Think : cfg.DefaultThink;
    in.Selection.Delegate = !tg.Delegate.empty() ? tg.Delegate : cfg.DefaultDelegate;
    const std::string key = in.Target.Key();
    if (auto [name, args] = commandOf(in.Text); !name.empty()) {
      std::string reply = commandReply(name, args, cfg, in);
      (void)store->Advance(*id, "answered", "", "");
      // Set before returning, because RunTurn calls Deliver next and deliver looks up the record
      // under this key to mark it delivered or failed.
      putPending(key, *id);
      return Outbound{reply, {}, "", ""};
    }
    (void)store->Advance(*id, "dispatched", "", "");
    if (!turn) {
      (void)store->Advance(*id, "failed", "no turn hook", "");
      return base::Fail("no turn hook");
    }
    // Only this sender decides the approvals the turn raises in a shared chat.
    const std::string session = SessionID(in.Target);
    {
      std::lock_guard lk(sendersMu);
      // A list and not a single id, since several turns may be open in one session. Removal below
      // takes out one occurrence, so a sender with two open turns remains listed until both have
      // ended.
      turnSenders[session].push_back(in.From.UserID);
    }
    auto out = turn(ctx, in, key, progress);
    {
      std::lock_guard lk(sendersMu);
      auto& senders = turnSenders[session];
      senders.erase(std::find(senders.begin(), senders.end(), in.From.UserID));
      if (senders.empty()) turnSenders.erase(session);
    }
    if (!out) {
      (void)store->Advance(*id, "failed", out.error().Message(), "");
      return base::Fail(out.error());
    }
    (void)store->Advance(*id, "answered", "", "");
    putPending(key, *id);
    return out;
  }
  // Not approved. In a group only a message addressed to the account is challenged, so the
  // group is not flooded with codes.
  if (!direct && !in.Mentioned) {
    (void)store->Advance(*id, "delivered", "", "");
    return Outbound{};
  }
  const bool personal = adapters_->PersonalAccount(cfg.Channel);
  // Read from the state before Challenge runs, so the notice below is raised for a new sender and
  // not repeated for one who is already waiting.
  const bool had = !state.empty();
  auto code = store->Challenge(cfg.Channel, cfg.AccountID, in.From.UserID, in.From.UserName);
  (void)store->Advance(*id, "delivered", "", "");
  if (!code) {
    if (base::Is(code.error(), ErrPairingQueueFull)) {
      log(fmt::format("[channels] {}:{} pairing queue full — {} ({}) was not offered a code", cfg.Channel, account,
                      LogSafe(in.From.UserName), LogSafe(in.From.UserID)));
      return Outbound{};
    }
    return base::Fail(code.error());
  }
  if (!had && !code->empty()) {
    std::string who = base::TrimSpace(in.From.UserName).empty() ? "User " + in.From.UserID : in.From.UserName;
    notify({"chpair-" + cfg.Channel + "-" + account + "-" + in.From.UserID,
            "Someone wants to talk to Tovrani on " + cfg.Channel,
            who + " is waiting for your approval under Channels — the code is in their pairing message."});
  }
  // On a personal-account channel the stranger gets no reply, although the challenge was stored
  // and the notice was raised.
  if (personal || code->empty()) return Outbound{};
  return Outbound{
      "This Tovrani is private.\n\nYour pairing code is: " + *code +
          "\n\nAsk its owner to approve it — in Tovrani under Channels, or with `tovrani channels approve " +
          cfg.Channel + " " + *code + "`.",
      {},
      "",
      ""};
}

// ---------------------------------------------------------------- slash commands

std::string Manager::commandReply(const std::string& name, const std::string& args, const AccountConfig& cfg,
                                  const Inbound& in) {
  const std::string& ch = cfg.Channel;
  const std::string& acct = cfg.AccountID;
  const std::string& chat = in.Target.ChatID;
  // Lowercased for comparing keywords. The model name is taken from args instead, so its spelling
  // reaches the store as typed.
  const std::string value = base::ToLower(base::TrimSpace(args));
  if (name == "help") return glossary();
  if (name == "start") {
    return "You're paired with this Tovrani. Just type — every message runs a full Tovrani turn (tools, code index, "
           "files) on its owner's machine.\n\nCommands: /help /status /models /model";
  }
  if (name == "model") {
    if (args.empty()) {
      std::string m = store->ConvModel(ch, acct, chat);
      return "This chat uses: " + (m.empty() ? std::string("the owner's default") : m) +
             "\nSwitch with /model NAME (see /models) · /model default resets.";
    }
    if (value == "default" || value == "reset") {
      if (auto st = store->SetConvModel(ch, acct, chat, ""); !st) {
        return "Could not reset the model: " + st.error().Message();
      }
      return "Reset — this chat uses the owner's default model again.";
    }
    if (auto st = store->SetConvModel(ch, acct, chat, args); !st)
      return "Could not set the model: " + st.error().Message();
    return "Done — this chat now runs on " + args + ". /model default to reset.";
  }
  if (name == "history") {
    if (value.empty()) {
      std::string w = store->ConvTogglesFor(ch, acct, chat).Window;
      if (!w.empty()) return "Context reach here is " + w + ". /history default resets.";
      return "Context reach here is the channel default (retention setting). Use /history 1h|24h|7d.";
    }
    if (value == "off" || value == "reset" || value == "default") {
      if (auto st = store->SetConvWindow(ch, acct, chat, ""); !st) return "Could not reset: " + st.error().Message();
      return "Reset — context reach follows the channel's retention setting again.";
    }
    auto span = ParseWindow(value);
    if (!span) return span.error().Message() + " Try /history 1h, /history 24h, or /history 7d.";
    // The text is saved, not the parsed span: "/history 24H" stores "24h". Parsing first keeps an
    // unreadable or too short window out of the store.
    if (auto st = store->SetConvWindow(ch, acct, chat, value); !st) return "Could not save: " + st.error().Message();
    return "Done — context in this chat reaches back " + base::FormatDuration(*span) +
           " (still capped by the channel's retention setting).";
  }
  if (name == "tools" || name == "think" || name == "delegate") {
    if (value == "on" || value == "off") {
      if (auto st = store->SetConvToggle(ch, acct, chat, name, value); !st) {
        return "Could not save: " + st.error().Message();
      }
      return "Done — " + name + " is " + value + " for this chat.";
    }
    if (value == "reset" || value == "default") {
      // An empty value clears the chat's choice, which makes handle fall back to the account's
      // default.
      if (auto st = store->SetConvToggle(ch, acct, chat, name, ""); !st)
        return "Could not reset: " + st.error().Message();
      return "Reset — " + name + " uses the default again.";
    }
    if (value.empty()) {
      ConvToggles tg = store->ConvTogglesFor(ch, acct, chat);
      std::string cur = name == "tools" ? tg.Tools : name == "think" ? tg.Think : tg.Delegate;
      return name + " is " + (cur.empty() ? std::string("default") : cur) + " for this chat. Use /" + name +
             " on|off (or /" + name + " default).";
    }
    return "Use /" + name + " on|off.";
  }
  // Reached only by names not handled above, such as /status, /models and /stop, so the hook
  // cannot replace a built-in command. If it declines or gives a blank reply, the sender is told
  // that the command is unknown.
  if (Command) {
    auto [reply, handled] = Command(name, in);
    if (handled && !base::TrimSpace(reply).empty()) return reply;
  }
  return "Unknown command /" + name + " — try /help.";
}

// ---------------------------------------------------------------- delivery

Status Manager::sendWithRetry(const base::Context& ctx, Adapter& a, const Target& t, const Outbound& out) {
  static constexpr std::chrono::seconds kWaits[] = {0s, 2s, 4s};
  base::Error last;
  for (std::chrono::nanoseconds wait : kWaits) {
    // A rate limit names its own wait: a try inside it is refused again and wasted.
    if (const auto* asked = base::As<RetryAfter>(last); asked != nullptr && asked->wait > 0s) {
      // If the platform asks for 10s after the first try, the second waits 10s or RetryAfterCap,
      // whichever is shorter, in place of the 2s planned.
      wait = std::min(asked->wait, RetryAfterCap);
    }
    if (wait > 0s && !Sleep(ctx, wait)) return base::Fail(ctx.Err().value_or(base::kCanceled));
    auto r = a.Send(ctx, t, out);
    if (r) return base::Ok();
    last = r.error();
  }
  return base::Fail(last);
}

// answer: this delivery carries a turn's or a command's answer, so it takes the conversation's
// pending record and marks it; a push (a card, a notice) leaves that record alone.
Status Manager::deliver(const base::Context& ctx, Adapter& a, const Target& t, const Outbound& out, bool answer) {
  if (out.Text.empty() && out.Attachments.empty()) return base::Ok();
  std::optional<int64_t> rec = answer ? takePending(t.Key()) : std::nullopt;
  // A card goes whole: its adapter sets it in its own markup from the card, so a piece cut from
  // its text would show part of the command again, rendered as an ordinary reply.
  auto pieces = out.Approval ? std::vector<std::string>{out.Text} : Chunk(out.Text, a.Manifest().Caps.TextLimit);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Outbound piece{pieces[i], {}, "", ""};
    // Attachments, the reply reference and the approval data go with the last piece. With three
    // pieces, the first two carry text alone, so nothing is attached twice.
    if (i + 1 == pieces.size()) {
      piece.Attachments = out.Attachments;
      piece.ResolvedApproval = out.ResolvedApproval;
      piece.ReplyToID = out.ReplyToID;
      piece.Approval = out.Approval;
    }
    if (auto st = sendWithRetry(ctx, a, t, piece); !st) {
      // The remaining pieces are not sent after a failure, and those already sent stay in the
      // chat. Retries work on one piece at a time, so they do not resend the earlier ones.
      if (rec && store) (void)store->Advance(*rec, "failed", st.error().Message(), "");
      return st;
    }
  }
  if (rec && store) (void)store->Advance(*rec, "delivered", "", "");
  return base::Ok();
}

// Sends something that no incoming message asked for, outside the turn pipeline. It fails at once
// when the account has no live adapter; nothing is kept for a later connection.
Status Manager::Push(const base::Context& ctx, const Target& t, const Outbound& out) {
  auto a = LiveAdapter(t.Channel, t.AccountID);
  if (!a) return base::Failf("channel {}:{} is not running", t.Channel, AccountOrDefault(t.AccountID));
  return deliver(ctx, *a, t, out, false);
}

}  // namespace tovrani::channels

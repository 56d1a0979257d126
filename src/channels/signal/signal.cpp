/*
 * Runs signal-cli as a child process, turns its line-based JSON-RPC output into inbound messages
 * and writes replies back as requests. Start checks the account number, obtains the executable,
 * links a device when the account list lacks the number, and then repeats runSession until its
 * context ends. A reader thread splits the process output into lines; Start's own thread passes
 * them to handleLine, which feeds the turn queue. Send can be called from other threads, so the
 * process input it shares with the session is guarded by writeMu. The sentCache joins both
 * directions: timestamps from answers go in, and sync transcripts that match one are dropped.
 */
#include "channels/signal/signal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "channels/manager.hpp"
#include "procgroup/procgroup.hpp"
#include "runtime/signalcli/signalcli.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::channels::signal {

using base::Result;
using base::Status;
namespace sc = runtime::signalcli;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kInputBuffer = 4096;
constexpr std::size_t kQueue = 64;
// 8,388,608 bytes. The reader compares this with the unfinished rest of its buffer, after the
// complete lines have been taken out.
constexpr std::size_t kMaxLine = std::size_t{8} << 20;
// What Signal takes as one message's text.
constexpr int kTextLimit = 2000;
// How long Kill waits for the process to end before it kills the tree a second time.
constexpr auto kKillWait = 5s;
constexpr auto kPauseFirst = 1s;
// Compared before doubling, so the pause can pass it once: 32 s becomes 64 s, and 64 s then stays.
constexpr auto kPauseDoubleBelow = 60s;
constexpr std::string_view kOwnerName = "Tovrani-Owner";

// A missing key, a value of another type and a non-object all give "", so callers need just one
// emptiness check.
std::string Str(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Zero stands for "no value" here; the callers treat a zero timestamp as absent.
int64_t Int(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
  return 0;
}

// JSON null counts as absent. The pointer leads into obj, so it must not outlive obj or a change
// to it.
const Json* Member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// The envelope of a "receive" notification's parameters, or nullopt.
std::optional<Json> EnvelopeOf(const Json& params) {
  if (!params.is_object()) return std::nullopt;
  const Json* env = Member(params, "envelope");
  // An object without a usable envelope gives an empty object rather than nullopt, which lets
  // toInbound go on and look under "result".
  return env != nullptr && env->is_object() ? std::optional<Json>(*env) : std::optional<Json>(Json::object());
}

// The error message of an answer's "error" member.
std::string ErrorMessage(const Json& err) {
  std::string m = Str(err, "message");
  return m;
}

// Owns the write end of the process input. It has no lock of its own: Send holds writeMu around
// its calls, and linking writes from a single thread.
class PipeWriter final : public Writer {
 public:
  explicit PipeWriter(int fd) : fd_(fd) {}
  ~PipeWriter() override {
    // Closes without flushing, so bytes still in the buffer are dropped.
    if (fd_ >= 0) ::close(fd_);
  }
  Status Write(std::string_view data) override {
    buf_ += data;
    // The data is appended first, so the buffer may exceed the threshold; it is then written out
    // whole, not in pieces.
    if (buf_.size() >= kInputBuffer) return Flush();
    return base::Ok();
  }
  Status Flush() override {
    std::string out;
    // The buffer is emptied before the write, so after a failure the same bytes are not sent again
    // by the next Flush.
    out.swap(buf_);
    return procgroup::WriteAll(base::Context::Background(), fd_, out);
  }

 private:
  int fd_;
  std::string buf_;
};

// Ties a signal-cli process to its input writer and to the thread that reads its output. The
// thread uses this object's members, so the destructor must see it finished before they go.
class cliProc final : public proc {
 public:
  cliProc(procgroup::Process p, int in_fd, int out_fd, const base::Context& ctx)
      : p_(std::move(p)), in_(std::make_shared<PipeWriter>(in_fd)), lines_(kQueue) {
    // A context of its own lets the destructor stop the reader while the caller's context is still
    // live.
    auto [rctx, cancel] = base::WithCancel(ctx);
    cancel_ = cancel;
    // Started last, when the channel and the cancel function are in place. The thread takes over
    // out_fd and closes it itself.
    reader_ = std::jthread([this, rctx, out_fd] { read(rctx, out_fd); });
  }
  ~cliProc() override {
    // Killing first ends the output, cancelling then frees a reader that is still waiting on its
    // context, and the join comes last so that the thread is gone before lines_ is destroyed.
    Kill();
    cancel_();
    if (reader_.joinable()) reader_.join();
  }
  void Kill() override {
    // With call_once a second caller that arrives during the kill waits for it to finish, so on
    // return from any call the attempt is complete.
    std::call_once(killed_, [this] {
      (void)procgroup::KillTreeOf(&p_);
      // Built on the background context, so the wait is granted even when the session's context
      // has already been cancelled.
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kKillWait);
      if (!p_.Wait(ctx)) (void)procgroup::KillTreeOf(&p_);
      cancel();
    });
  }
  base::Chan<std::string>& Lines() override { return lines_; }
  std::shared_ptr<Writer> Stdin() override { return in_; }
  Status Wait() override {
    // Two failures share one result: the wait itself may fail, or the process may have ended with
    // a status that Err() reports.
    auto st = p_.Wait();
    if (!st) return base::Fail(st.error());
    return st->Err();
  }

 private:
  // Splits the output into lines; a carriage return before a line feed is dropped.
  void read(const base::Context& ctx, int fd) {
    // Holds an unfinished line between chunks: from "ab\r\nc" the line "ab" is sent and "c" stays
    // for the next chunk.
    std::string buf;
    bool ok = true;
    while (ok) {
      auto chunk = procgroup::ReadSome(ctx, fd);
      // Leaves ok true, so a last line without a line feed is still sent below.
      if (!chunk || chunk->empty()) break;
      buf += *chunk;
      std::size_t start = 0;
      // Walks through the chunk by offset and erases once afterwards, instead of moving the buffer
      // for each line.
      for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = buf.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!lines_.Send(std::move(line), ctx)) {
          // Also keeps the remainder below from being sent once a line could not be handed over.
          ok = false;
          break;
        }
      }
      buf.erase(0, start);
      if (buf.size() > kMaxLine) ok = false;  // an over-long line ends the reader
    }
    // Skipped after an over-long line, a failed send or a cancelled context; what is left then is
    // a fragment, not a last line.
    if (ok && !buf.empty() && !ctx.Done()) {
      if (buf.back() == '\r') buf.pop_back();
      (void)lines_.Send(std::move(buf), ctx);
    }
    ::close(fd);
    // Receivers learn of the end this way: Recv gives nothing once the queue is drained, which
    // ends runSession or a pending linking step.
    lines_.Close();
  }

  procgroup::Process p_;
  // Shared, because the adapter's stdin_ may hold the writer longer than this object lives; the
  // descriptor closes with the last reference.
  std::shared_ptr<PipeWriter> in_;
  base::Chan<std::string> lines_;
  std::once_flag killed_;
  base::CancelFunc cancel_;
  // Declared last and so destroyed first: a jthread joins on destruction, while the channel it
  // sends to still exists.
  std::jthread reader_;
};

// One request line, members in the order the JSON-RPC requests are written.
std::string Request(base::json::Object params, const Json& id, const std::string& method) {
  base::json::Object req;
  // The id is a Json value because linking uses strings as ids and Send uses numbers.
  req.Add("id", id).Add("jsonrpc", "2.0").Add("method", method);
  // An empty parameter object is left out entirely, as in the startLink request.
  if (!params.empty()) req.Add("params", std::move(params));
  return req.Marshal();
}

std::string Request(const Json& id, const std::string& method) { return Request(base::json::Object(), id, method); }

}  // namespace

// ---------------------------------------------------------------- helpers

std::string MaskNumber(std::string_view number) {
  // The digits are counted first, since the masking needs to know how many come before the last
  // four. "+15550001" has eight, so four are masked: "+••••0001".
  int digits = 0;
  for (char c : number) digits += (c >= '0' && c <= '9');
  std::string out;
  int seen = 0;
  for (char c : number) {
    // The && order matters: seen advances on digits only, so "+" and spaces pass unchanged. With
    // four digits or fewer the bound is zero or negative and nothing is masked.
    if (c >= '0' && c <= '9' && ++seen <= digits - 4) {
      out += "•";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void sentCache::remember(int64_t ts) {
  // Zero is what Int returns for a missing timestamp, so storing it could match unrelated
  // transcripts.
  if (ts == 0) return;
  std::lock_guard lk(mu);
  // A repeated timestamp is not queued again; order and seen must hold the same values, or
  // eviction would remove an entry too early.
  if (!seen.insert(ts).second) return;
  order.push_back(ts);
  // The oldest goes first: remembering 1 to 513 in turn drops 1 and keeps 2 to 513.
  if (order.size() > kSize) {
    seen.erase(order.front());
    order.pop_front();
  }
}

// A match is removed as it is found, so one remembered send hides one transcript.
bool sentCache::consume(int64_t ts) {
  if (ts == 0) return false;
  std::lock_guard lk(mu);
  if (seen.erase(ts) == 0) return false;
  // A linear search over at most 512 entries; leaving the value in order would break its match
  // with seen.
  if (auto it = std::find(order.begin(), order.end(), ts); it != order.end()) order.erase(it);
  return true;
}

Result<std::shared_ptr<proc>> spawnSignalCLI(const base::Context& ctx, const std::string& exe,
                                             const std::string& number, const std::string& config) {
  procgroup::Command cmd;
  cmd.context = ctx;
  cmd.path = exe;
  // An empty number starts the client without an account, which is how linking runs it.
  if (!number.empty()) cmd.args = {"-a", number};
  if (!config.empty()) cmd.args.insert(cmd.args.end(), {"--config", config});
  cmd.args.push_back("jsonRpc");
  // signal-cli finds its Java on the PATH of the search path it was found on.
  cmd.env = toolpath::Process().Environ();
  cmd.in = procgroup::Stdio::Pipe();
  cmd.out = procgroup::Stdio::Pipe();
  // The error output is discarded, so what reaches the line reader is standard output alone.
  cmd.err = procgroup::Stdio::Null();
  procgroup::ConfigureCancel(&cmd);
  cmd.ensure_attr().hide_window = true;
  auto p = procgroup::Start(std::move(cmd));
  if (!p) return base::Fail(p.error());
  // The process closes its own pipe ends once it is reaped; the adapter keeps copies, so a
  // late write fails instead of reaching a reused descriptor.
  const int in_fd = ::fcntl(p->Stdin(), F_DUPFD_CLOEXEC, 0);
  const int out_fd = ::fcntl(p->Stdout(), F_DUPFD_CLOEXEC, 0);
  if (in_fd < 0 || out_fd < 0) {
    // Saved at once, because the close calls below may overwrite errno.
    const int e = errno;
    if (in_fd >= 0) ::close(in_fd);
    if (out_fd >= 0) ::close(out_fd);
    (void)procgroup::KillTreeOf(&*p);
    (void)p->Wait();
    return base::Fail(base::SysError("dup", e));
  }
  // The writer's duplicate is now the one input descriptor left on this side, so closing it lets
  // the child see the end of its input.
  p->CloseStdin();
  // From here the descriptors belong to cliProc: its writer closes in_fd and its reader closes
  // out_fd.
  return std::shared_ptr<proc>(std::make_shared<cliProc>(std::move(*p), in_fd, out_fd, ctx));
}

// ---------------------------------------------------------------- the adapter

adapter::adapter() : releaseBase(sc::kReleaseBase) {}

adapter::~adapter() = default;

channels::Manifest adapter::Manifest() const {
  channels::Manifest m;
  m.ID = std::string(kID);
  m.Label = "Signal";
  m.Blurb = "Message Tovrani on Signal — linked to your own account, like Signal Desktop.";
  m.DocsURL = "https://github.com/AsamK/signal-cli/wiki/Quickstart";
  m.Credentials = {{"account", "Your Signal number",
                    "In full international form, e.g. +14155550123 — the number your Signal account already uses. No "
                    "new number needed.",
                    true, true}};
  m.Setup = {
      {"Nothing to install",
       "Tovrani downloads its own Signal client the first time you connect (~110 MB, once). You do not need Java, "
       "Homebrew or a package manager.",
       "", ""},
      {"Enter the number your Signal account already uses",
       "Tovrani links as an extra device on YOUR account — exactly like Signal Desktop. No second phone number, no SMS "
       "code.",
       "", ""},
      {"Press Connect, then scan the QR code",
       "Tovrani shows a linking QR. On your phone: Signal → Settings → Linked devices → Link new device, and scan it.",
       "https://support.signal.org/hc/en-us/articles/360007320551-Linked-Devices", ""},
      {"Know what a linked device can see",
       "Like Signal Desktop, this device receives your account's incoming messages. Tovrani only ANSWERS people you "
       "approve, but it can see the conversations the account receives. Link it on a machine you trust.",
       "", ""},
      {"Message yourself, or have someone message you",
       "Tovrani replies with a pairing code, because it does not know who is asking yet.", "", ""},
      {"Approve the sender",
       "The code appears above under \"Waiting for your approval\". Approve it and you are talking to Tovrani.", "",
       ""},
  };
  // Uses the same constant that Send passes to FitCard, so the advertised limit and the one for
  // cards agree.
  m.Caps = {{"direct", "group"}, true, false, false, false, false, kTextLimit, true};
  return m;
}

Readiness adapter::Preflight(const std::string& data_dir) {
  // Looks at what is available without fetching it; the fetching happens in Start through
  // sc::ensure.
  const sc::Availability av = sc::availability(data_dir, sc::CurrentOS(), sc::CurrentArch(), sc::DefaultProbes());
  if (av.Ready) {
    return {true,
            av.Source == "system" ? "Using the signal-cli already installed on this device."
                                  : "Tovrani's Signal client is installed and ready.",
            "", 0};
  }
  return {false, av.Detail, av.Fix, av.DownloadMB};
}

void adapter::log(const std::string& line) {
  if (deps_.Log) deps_.Log(line);
}

Result<std::shared_ptr<proc>> adapter::start(const base::Context& ctx, const std::string& exe,
                                             const std::string& number) {
  // A startProc that is set replaces the real spawn. Either way dataDir is the config folder,
  // which is also where isRegistered looks.
  if (startProc) return startProc(ctx, exe, number, dataDir);
  return spawnSignalCLI(ctx, exe, number, dataDir);
}

// Blocks until ctx ends and then returns Ok. Errors come from a bad number, an unobtainable client
// or failed linking; a session that fails is retried instead.
Status adapter::Start(const base::Context& ctx, const std::string& account_id, const Deps& deps) {
  deps_ = deps;
  accountID_ = account_id;
  account = std::string(base::TrimSpace(deps.Config ? deps.Config("account") : ""));
  // A new cache for this run, set before a session can produce answers to remember.
  sent = std::make_shared<sentCache>();
  if (account.empty()) return base::Fail("signal: your Signal number is required (e.g. +14155550123)");
  if (account.front() != '+') {
    return base::Failf("signal: the number must be in full international form starting with + (got {})",
                       base::QuoteGo(account));
  }
  dataDir = deps.DataDir;
  {
    // toInbound reads selfIDs under the same lock.
    std::lock_guard lk(mu);
    selfIDs = {account};
  }
  // An account may name a mirror of the release downloads (tests serve one on the loopback); the
  // archive is checked against the pinned digest wherever it comes from.
  if (std::string mirror(base::TrimSpace(deps.Config ? deps.Config("release_base") : "")); !mirror.empty()) {
    releaseBase = std::move(mirror);
  }
  // An override skips the search and the download altogether.
  std::string exe = binOverride;
  if (exe.empty()) {
    auto r = sc::ensure(ctx, dataDir, sc::CurrentOS(), sc::CurrentArch(), deps.Log, releaseBase);
    if (!r) {
      // Retrying cannot install signal-cli: the account waits until the user has and connects again.
      if (base::Is(r.error(), sc::ErrNotInstallable)) return base::Fail(Permanent(base::Wrap("signal", r.error())));
      return base::Fail(base::Wrap("signal", r.error()));
    }
    exe = *r;
  }
  // An account already in the list goes straight to its session, so a restart asks for no new QR
  // code.
  if (!isRegistered()) {
    if (auto st = linkDevice(ctx, exe); !st) {
      // Linking broken off by the caller's cancellation is a normal stop, not a failure of the
      // account.
      if (ctx.Done()) return base::Ok();
      return base::Fail(base::Wrap("signal: device linking failed", st.error()));
    }
  }
  // Must exist before the first session, because handleLine drops received messages while turns_
  // is null.
  turns_ = std::make_unique<TurnQueue>(ctx, deps_, "signal");
  std::chrono::nanoseconds pause = kPauseFirst;
  while (!ctx.Done()) {
    const auto began = deps.Mono();
    Status st = runSession(ctx, exe);
    // Strictly longer: a client that ran exactly ReconnectReset still counts towards the failures
    // in a row.
    if (ctx.Done()) break;
    // Only failures in a row lengthen the pause: a client that ran a long while was healthy.
    if (deps.Mono() - began > deps.Times.ReconnectReset) pause = kPauseFirst;
    const std::string why = st ? std::string("signal-cli exited") : st.error().Message();
    log(fmt::format("[signal] client stopped: {} — restarting in {}", why,
                    base::FormatDuration(std::chrono::round<std::chrono::seconds>(pause))));
    if (!sleep(ctx, pause)) break;
    // Doubled after the wait, so the pauses run 1, 2, 4, 8, 16, 32, 64 and then stay at 64 s.
    if (pause < kPauseDoubleBelow) pause *= 2;
  }
  // Message tasks end with the account before Start returns: the manager then drops the
  // adapter, and the last reference must never go away on one of its own tasks.
  turns_.reset();
  return base::Ok();
}

// An unreadable, malformed or oversized list counts as not registered, so the result is a new
// linking rather than an error. The number must match exactly.
bool adapter::isRegistered() {
  if (dataDir.empty() || account.empty()) return false;
  const std::string path = (std::filesystem::path(dataDir) / "data" / "accounts.json").string();
  auto text = base::ReadRegularFile(path, 16 << 20);
  if (!text) return false;
  auto doc = base::json::ParseObject(*text);
  if (!doc) return false;
  const Json* list = Member(*doc, "accounts");
  if (list == nullptr || !list->is_array()) return false;
  for (const auto& entry : *list) {
    if (Str(entry, "number") == account) return true;
  }
  return false;
}

Status adapter::linkDevice(const base::Context& ctx, const std::string& exe) {
  // One limit spans both steps; the time spent on startLink is taken from the time left for
  // scanning.
  auto [lctx, release] = base::WithTimeout(ctx, std::chrono::duration_cast<base::Clock::duration>(linkLimit));
  auto p = start(lctx, exe, "");
  if (!p) {
    // The cleanup object does not exist yet, so the timeout has to be released by hand here.
    release();
    return base::Fail(p.error());
  }
  // Runs on each return below, success or failure. The empty link goes out first, so the QR code
  // is withdrawn before Kill, which may wait for seconds.
  struct Cleanup {
    const Deps& deps;
    std::shared_ptr<proc> p;
    base::CancelFunc release;
    ~Cleanup() {
      if (deps.Link) deps.Link("");
      p->Kill();
      release();
    }
  } cleanup{deps_, *p, release};
  const std::string who = MaskNumber(account);
  log("[signal] linking a new device for " + who + " — requesting a QR");
  auto write = [&](const std::string& req) -> Status {
    auto in = (*p)->Stdin();
    if (auto st = in->Write(req + "\n"); !st) return st;
    // These requests are far smaller than the write buffer and would sit there without a flush.
    return in->Flush();
  };
  // Reads lines until the answer to id comes.
  auto await = [&](const std::string& id) -> Result<Json> {
    // Lines that are not JSON objects, notifications and answers with another id are passed over,
    // so unrelated output does not disturb the linking.
    for (;;) {
      auto line = (*p)->Lines().Recv(lctx);
      if (!line) {
        // Recv gives nothing both when the time is up and when the output ended; the context tells
        // the two apart.
        if (lctx.Done()) return base::Failf("timed out waiting for {} (did the QR expire?)", id);
        return base::Failf("signal-cli exited during {}", id);
      }
      auto msg = base::json::ParseObject(*line);
      if (!msg) continue;
      const Json* got = Member(*msg, "id");
      if (got == nullptr || !got->is_string() || got->get<std::string>() != id) continue;
      if (const Json* err = Member(*msg, "error")) return base::Failf("{}: {}", id, ErrorMessage(*err));
      const Json* res = Member(*msg, "result");
      // An answer without a result becomes null. That is enough for finishLink, while startLink
      // then fails on the missing URI.
      return res ? *res : Json();
    }
  };
  if (auto st = write(Request(Json("startLink"), "startLink")); !st) return st;
  auto started = await("startLink");
  if (!started) return base::Fail(started.error());
  const std::string uri = Str(*started, "deviceLinkUri");
  if (base::TrimSpace(uri).empty()) return base::Fail("signal-cli startLink returned no deviceLinkUri");
  if (deps_.Link) deps_.Link(uri);
  log("[signal] QR ready — scan it in Signal → Settings → Linked devices → Link new device");
  base::json::Object params;
  params.Add("deviceLinkUri", uri).Add("deviceName", "Tovrani");
  // Sent right after the URI is shown; the await below then holds for whatever is left of the
  // limit while the user scans.
  if (auto st = write(Request(std::move(params), Json("finishLink"), "finishLink")); !st) return st;
  if (auto done = await("finishLink"); !done) return base::Fail(done.error());
  log("[signal] device linked for " + who);
  return base::Ok();
}

// Covers the life of one client process. Ok means the context was cancelled; an output that ends
// by itself is an error, so that Start can log it and restart.
Status adapter::runSession(const base::Context& ctx, const std::string& exe) {
  auto [sctx, cancel] = base::WithCancel(ctx);
  auto p = start(sctx, exe, account);
  if (!p) {
    cancel();
    return base::Fail(p.error());
  }
  {
    // Replaces the writer of an earlier session before any line is read, so turns begun by this
    // session can already send.
    std::lock_guard lk(writeMu);
    stdin_ = (*p)->Stdin();
  }
  log("[signal] client running for " + MaskNumber(account));
  Status result = base::Ok();
  for (;;) {
    auto line = (*p)->Lines().Recv(sctx);
    if (!line) {
      if (!sctx.Done()) result = base::Fail("signal-cli exited");
      break;
    }
    handleLine(sctx, *line);
  }
  (*p)->Kill();
  cancel();
  return result;
}

// Sorts a line into error, received message or answer; anything else is ignored. Answers are not
// matched with the requests that caused them.
void adapter::handleLine(const base::Context& ctx, const std::string& line) {
  auto msg = base::json::ParseObject(line);
  if (!msg) return;
  if (const Json* err = Member(*msg, "error")) {
    // LogSafe escapes control characters, so a line break in the client's text cannot split the
    // log entry.
    log("[signal] client error: " + LogSafe(ErrorMessage(*err)));
    return;
  }
  if (Str(*msg, "method") == "receive") {
    const Json* params = Member(*msg, "params");
    auto in = toInbound(params ? *params : Json(), accountID_);
    if (in && turns_) (void)turns_->Add(std::move(*in));
    return;
  }
  if (const Json* res = Member(*msg, "result"); res && !res->empty()) {
    // The answer to a send carries the timestamp that its sync transcript will repeat, so it is
    // remembered for promoteSync.
    if (int64_t ts = Int(*res, "timestamp"); ts != 0) sent->remember(ts);
  }
}

// Gives nullopt for whatever should not start a turn. Sync transcripts are handled first, as they
// hold the owner's own messages and would fail the checks on the sender.
std::optional<Inbound> adapter::toInbound(const Json& params, const std::string& account_id) {
  auto env = EnvelopeOf(params);
  if (!env) return std::nullopt;
  // No timestamp suggests the other shape, in which the envelope lies one level down under
  // "result".
  if (Int(*env, "timestamp") == 0) {
    if (const Json* res = Member(params, "result")) {
      if (auto inner = EnvelopeOf(*res)) env = inner;
    }
  }
  if (const Json* sync = Member(*env, "syncMessage")) {
    if (!sync->is_object()) return std::nullopt;
    const Json* sm = Member(*sync, "sentMessage");
    // A sync without a sentMessage passes null on, which promoteSync rejects as a non-object.
    return promoteSync(sm ? *sm : Json(), account);
  }
  // Even an empty object counts as present, so a receipt or typing marker drops the envelope
  // although it may carry data too.
  if (Member(*env, "typingMessage") || Member(*env, "receiptMessage")) return std::nullopt;
  const Json* data = Member(*env, "dataMessage");
  if (data == nullptr || base::TrimSpace(Str(*data, "message")).empty()) return std::nullopt;
  // The UUID is preferred, then "source", then the number; the first one present becomes the user
  // id.
  std::string sender = Str(*env, "sourceUuid");
  if (sender.empty()) sender = Str(*env, "source");
  const std::string number = Str(*env, "sourceNumber");
  if (sender.empty()) sender = number;
  if (sender.empty()) return std::nullopt;
  {
    std::lock_guard lk(mu);
    // Both are checked because the sender is usually a UUID while selfIDs holds the number.
    if (selfIDs.contains(sender) || selfIDs.contains(number)) return std::nullopt;
  }
  Inbound in;
  in.Target.Channel = "signal";
  in.Target.AccountID = account_id;
  const Json* group = Member(*data, "groupInfo");
  if (std::string gid = group ? Str(*group, "groupId") : ""; !gid.empty()) {
    in.Target.ChatType = "group";
    in.Target.ChatID = gid;
    if (const Json* mentions = Member(*data, "mentions"); mentions && mentions->is_array()) {
      // A group message counts as addressed to the adapter only if a mention carries the account's
      // number; a mention by UUID alone does not.
      for (const auto& m : *mentions) in.Mentioned = in.Mentioned || Str(m, "number") == account;
    }
  } else {
    // A direct chat is keyed by the number when it is known, as the owner's transcripts of the
    // same chat are, so both directions are one conversation.
    in.Target.ChatType = "direct";
    in.Target.ChatID = number.empty() ? sender : number;
    in.Mentioned = true;
  }
  in.From.UserID = sender;
  in.From.UserName = std::string(base::TrimSpace(Str(*env, "sourceName")));
  if (in.From.UserName.empty()) in.From.UserName = number;
  // Sender and timestamp together name the message, as in "u-bob:5".
  in.EventID = sender + ":" + std::to_string(Int(*env, "timestamp"));
  in.Text = Str(*data, "message");
  in.At = std::chrono::system_clock::now();
  return in;
}

// Turns a message the owner sent from another device into an inbound one, unless the adapter sent
// it itself.
std::optional<Inbound> adapter::promoteSync(const Json& sm, const std::string& number) {
  if (!sm.is_object() || base::TrimSpace(Str(sm, "message")).empty()) return std::nullopt;
  const int64_t ts = Int(sm, "timestamp");
  if (sent->consume(ts)) return std::nullopt;  // the adapter's own reply coming back
  const std::string owner(base::TrimSpace(number));
  Inbound in;
  // Either destination field may carry the owner's number, so both are compared.
  in.NoteToSelf = Str(sm, "destination") == owner || Str(sm, "destinationNumber") == owner;
  in.Target.Channel = "signal";
  const Json* group = Member(sm, "groupInfo");
  if (std::string gid = group ? Str(*group, "groupId") : ""; !gid.empty()) {
    in.Target.ChatType = "group";
    in.Target.ChatID = gid;
  } else {
    in.Target.ChatType = "direct";
    // The number comes first, as in toInbound: with destination "u-bob" and destinationNumber
    // "+1777" the chat is "+1777".
    std::string chat = in.NoteToSelf ? owner : Str(sm, "destinationNumber");
    if (chat.empty()) chat = Str(sm, "destination");
    if (chat.empty()) chat = Str(sm, "destinationUuid");
    if (chat.empty()) return std::nullopt;
    in.Target.ChatID = chat;
  }
  in.From = {owner, std::string(kOwnerName)};
  in.EventID = "sync:" + std::to_string(ts);
  in.Text = Str(sm, "message");
  // The owner's own messages count as addressed to the adapter in groups too, without a mention.
  in.Mentioned = true;
  in.FromSelf = true;
  return in;
}

Result<Receipt> adapter::Send(const base::Context&, const Target& t, const Outbound& out) {
  base::json::Object params;
  // Signal shows no markup: a card goes as plain text, without the stars of its Markdown heading.
  const std::string text = out.Approval ? FitCard(*out.Approval, kTextLimit, PlainCardText).second : out.Text;
  // A group is addressed by its id, a person as a list with one recipient.
  if (t.ChatType == "group") {
    params.Add("groupId", t.ChatID).Add("message", text);
  } else {
    params.Add("message", text).Add("recipient", Json::array({t.ChatID}));
  }
  // Atomic, so concurrent sends get different ids. The number is used up even if the send then
  // fails.
  const int64_t id = ++nextID;
  const std::string req = Request(std::move(params), Json(id), "send");
  // Held across write and flush, so two requests cannot mix in the shared buffer.
  std::lock_guard lk(writeMu);
  if (!stdin_) return base::Fail("signal: the client is not running");
  if (auto st = stdin_->Write(req + "\n"); !st) return base::Fail(st.error());
  if (auto st = stdin_->Flush(); !st) return base::Fail(st.error());
  // Returned once the request is written, without waiting for the answer. The id is the request's,
  // not Signal's timestamp; a later error answer shows up in the log alone.
  return Receipt{std::to_string(id), std::chrono::system_clock::now()};
}

std::shared_ptr<channels::Adapter> NewAdapter() { return std::make_shared<adapter>(); }

}  // namespace tovrani::channels::signal

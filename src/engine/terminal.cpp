/*
 * Runs a chat session on the terminal, one turn for each line of standard input that is not blank.
 * Terminal wires the model resolver, the tools and the chat engine around one bus; what a turn
 * publishes there reaches a printer thread, which has FormatTTY turn each event into coloured
 * text. The prompt loop, the ask tool and the tool gate read through one LineScanner and hold its
 * mutex while they do, so a typed line goes to the reader that asked for it. After each turn the
 * loop waits for the printer before it shows the next prompt.
 */
#include "engine/terminal.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/json.hpp"
#include "base/selfexe.hpp"
#include "base/stdlog.hpp"
#include "base/strings.hpp"
#include "brelm/brelm.hpp"
#include "chat/chat.hpp"
#include "ctxwin/discover.hpp"
#include "durnels/durnels.hpp"
#include "engine/delegates.hpp"
#include "inproc/inproc.hpp"
#include "net/http_client.hpp"
#include "provider/endpoints.hpp"
#include "provider/ollama.hpp"
#include "registry/registry.hpp"
#include "runtimes/runtimes.hpp"
#include "supervisor/supervisor.hpp"
#include "system/storage/models.hpp"

namespace tovrani::engine {

namespace fs = std::filesystem;
using brelm::tools::ask::Answer;
using brelm::tools::ask::Question;

// ---------------------------------------------------------------- input

std::optional<std::string> LineScanner::Next() {
  // Lines already buffered are served before the descriptor is read again, since one read may
  // bring several. Once ended_ is set it stays set, and later calls return nullopt without
  // reading.
  while (!ended_) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      // The carriage return goes before the length check, so "hi\r\n" counts as two bytes against
      // max_.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > max_) break;
      return line;
    }
    // No line feed has come yet and the limit is already passed; without this stop an endless line
    // would grow the buffer without bound.
    if (buf_.size() > max_) break;
    char tmp[64 * 1024];
    ssize_t n = ::read(fd_, tmp, sizeof tmp);
    // A signal that interrupts the read is no end of input, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error are handled alike: what is buffered becomes the last line, and
    // the next call returns nullopt.
    if (n <= 0) {
      ended_ = true;
      // The last line may come without a line feed.
      if (!buf_.empty() && buf_.size() <= max_) {
        std::string line = std::move(buf_);
        buf_.clear();
        if (line.back() == '\r') line.pop_back();
        return line;
      }
      return std::nullopt;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
  }
  // Reached by a line over the limit, or by a call after the end. An overlong line is neither cut
  // nor skipped: it ends the input, and whatever was buffered behind it is dropped too.
  ended_ = true;
  buf_.clear();
  return std::nullopt;
}

namespace {

void Put(std::FILE* out, std::string_view s) {
  // Flushed at once because prompts and streamed tokens often end without a line feed and would
  // otherwise sit in the stream's buffer.
  std::fwrite(s.data(), 1, s.size(), out);
  std::fflush(out);
}

}  // namespace

// Reads a reply as option numbers, or keeps it whole as typed text. With three options and
// MultiSelect, "1, 3" selects the first and third labels, while "1,9" or "1,two" becomes Text and
// the pick already made is dropped. Without MultiSelect the first valid number settles it, so
// "2,foo" selects the second. Repeats are kept: "1,1" selects the same label twice.
Answer parseTTYReply(std::string_view reply, const Question& q) {
  Answer a;
  // A bare Enter gives an answer with neither a selection nor text.
  if (reply.empty()) return a;
  std::vector<std::string> picked;
  for (const auto& part : base::Split(reply, ",")) {
    std::string_view p = base::TrimSpace(part);
    int64_t n = 0;
    bool ok = !p.empty() && p.size() <= 9;
    for (char c : p) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    // Numbers start at one, as Ask prints them. A question without options has a range of none, so
    // even a plain "5" is kept as text.
    if (!ok || n < 1 || n > static_cast<int64_t>(q.Options.size())) {
      a.Text = std::string(reply);
      return a;
    }
    picked.push_back(q.Options[static_cast<std::size_t>(n - 1)].Label);
    if (!q.MultiSelect) break;
  }
  a.Selected = std::move(picked);
  return a;
}

// Asks the questions in order and returns one answer for each. The scanner's mutex is held across
// all of them, so no other reader can take a reply in between. If input closes midway the whole
// call fails and the answers gathered so far are discarded.
base::Result<std::vector<Answer>> ttyAsker::Ask(const base::Context&, std::string_view,
                                                const std::vector<Question>& questions) {
  if (!sc) return base::Fail("no interactive terminal attached");
  std::lock_guard lk(sc->Mutex());
  std::vector<Answer> answers;
  for (const auto& q : questions) {
    std::string text = fmt::format("\n\33[36m? {}\33[0m\n", q.Question);
    for (std::size_t i = 0; i < q.Options.size(); ++i) {
      text += fmt::format("  \33[36m{}\33[0m) {}", i + 1, q.Options[i].Label);
      if (!q.Options[i].Description.empty()) text += fmt::format(" \33[2m— {}\33[0m", q.Options[i].Description);
      text += "\n";
    }
    if (!q.Options.empty() && q.MultiSelect) {
      text += "\33[2m  (numbers, comma-separated — or type your own answer)\33[0m\n› ";
    } else if (!q.Options.empty()) {
      text += "\33[2m  (number — or type your own answer)\33[0m\n› ";
    } else {
      text += "› ";
    }
    Put(out_, text);
    auto line = sc->Next();
    if (!line) {
      Put(out_, "\n");
      return base::Fail("no answer from user (input closed)");
    }
    answers.push_back(parseTTYReply(base::TrimSpace(*line), q));
  }
  return answers;
}

// Asks for one line and runs the call only on "y" or "yes" in any letter case; anything else, a
// bare Enter included, denies it. A missing scanner or closed input gives kUnattended instead of
// kDeny, which keeps "nobody was there to ask" apart from a refusal.
brelm::Decision ttyGate::Check(std::string_view label, std::string_view, std::string_view) const {
  if (!sc_) return brelm::Decision(brelm::kUnattended);
  std::lock_guard lk(sc_->Mutex());
  Put(out_, fmt::format("\nAllow {}? [y/N] ", label));
  auto line = sc_->Next();
  if (!line) {
    Put(out_, "\n");
    return brelm::Decision(brelm::kUnattended);
  }
  const std::string answer = base::ToLower(base::TrimSpace(*line));
  return brelm::Decision(answer == "y" || answer == "yes" ? brelm::kRun : brelm::kDeny);
}

// ---------------------------------------------------------------- output

std::string PlainValue(const base::json::Json& v) {
  // Strings come out bare at any depth, unlike in JSON: [1,"a",null] becomes [1 a <nil>], and
  // {"b":true,"a":2} becomes map[a:2 b:true].
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Integers are handled before the general number test, which they would pass too and then be
  // formatted as doubles. Unsigned ones are read as such, so values above the signed range don't
  // turn negative.
  if (v.is_number_integer())
    return v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : std::to_string(v.get<int64_t>());
  if (v.is_number()) return base::FormatFloatG(v.get<double>());
  if (v.is_null()) return "<nil>";
  std::string out;
  if (v.is_array()) {
    out = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      out += PlainValue(e);
    }
    return out + "]";
  }
  out = "map[";
  bool first = true;
  for (const auto& [k, e] : v.items()) {  // nlohmann's object keeps its keys sorted
    if (!first) out += ' ';
    first = false;
    out += k + ":" + PlainValue(e);
  }
  return out + "]";
}

namespace {

std::string Text(const bus::Event& e, std::string_view key) {
  // A missing key and a value that is not a string both give empty text, so callers need no check
  // of their own.
  const auto* v = e.Get(key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::string Plain(const bus::Event& e, std::string_view key) {
  // A missing key prints as "<nil>", the same as a JSON null.
  const auto* v = e.Get(key);
  return v != nullptr ? PlainValue(*v) : "<nil>";
}

// The first max bytes and "…" when longer; a cut may fall inside a character.
std::string Cut(std::string s, std::size_t max) {
  // The limit covers the text alone; the ellipsis comes on top, so a cut result is slightly longer
  // than max.
  if (s.size() <= max) return s;
  return s.substr(0, max) + "…";
}

// A call's arguments on one line as key=value in key order: a text quoted with its line breaks
// and control bytes escaped (a model's arguments never move the cursor or recolour the
// terminal), any other value as compact JSON.
std::string ArgsText(const Json& args) {
  // For example, {"path":"a b","n":3} becomes n=3 path="a b".
  auto value = [](const Json& v) {
    return v.is_string() ? base::QuoteGo(v.get<std::string>()) : base::json::Marshal(v);
  };
  if (!args.is_object()) return value(args);
  std::string out;
  for (const auto& [k, v] : args.items()) {  // nlohmann's object keeps its keys sorted
    if (!out.empty()) out += ' ';
    out += k + "=" + value(v);
  }
  return out;
}

// The arguments are cut after quoting, so the 160 bytes bound the escaped form that is shown, and
// a cut text may lose its closing quote. A call without args leaves the dimmed part empty.
std::string ToolCallLine(const bus::Event& e) {
  const auto* args = e.Get("args");
  return fmt::format("\n\33[33m⚙ {}\33[0m \33[2m{}\33[0m\n", Text(e, "tool"),
                     Cut(args != nullptr ? ArgsText(*args) : std::string(), 160));
}

// A call the gate stopped shows in red with why it did not run, never like a call that ran.
std::string ToolResultLine(const bus::Event& e) {
  // An empty reason means the gate did not stop the call, so its duration is shown.
  const std::string blocked = brelm::BlockedReason(Text(e, "result"));
  if (!blocked.empty()) return fmt::format("\33[31m  ✗ {} not run: {}\33[0m\n", Text(e, "tool"), blocked);
  return fmt::format("\33[2m  ← {} · {}ms\33[0m\n", Text(e, "tool"), Plain(e, "ms"));
}

}  // namespace

// Turns an event into terminal text by its topic; a topic not handled here gives an empty string,
// which printTTY skips. Token text passes through without colour or an added line break, so
// successive pieces join into one running answer. Many of the status lines start with a line feed
// to break away from an answer that may have stopped mid-line.
std::string FormatTTY(const bus::Event& e) {
  const std::string& t = e.Topic;
  if (t == "model.token" || t == "delegate.token") return Text(e, "text");
  if (t == "chat.tool_call") return ToolCallLine(e);
  if (t == "chat.tool_result") return ToolResultLine(e);
  if (t == "delegate.start") return fmt::format("\n\33[32m⇢ delegate → {}\33[0m\n", Text(e, "model"));
  if (t == "quality") return fmt::format("\n\33[2m✓ {}\33[0m\n", Cut(Text(e, "summary"), 120));
  if (t == "file.diff") {
    std::string out = fmt::format("\n\33[1m± {}\33[0m \33[2m(+{} −{})\33[0m\n", Text(e, "path"), Plain(e, "added"),
                                  Plain(e, "removed"));
    for (const auto& line : base::Split(Text(e, "diff"), "\n")) {
      const char* form = "\33[2m{}\33[0m\n";
      // The file header lines are matched before the single "+" and "-" tests, which they would
      // also pass: "+++ b/x" stays dim while "+x" turns green.
      if (line.size() > 2 && (base::HasPrefix(line, "+++") || base::HasPrefix(line, "---"))) {
        form = "\33[2m{}\33[0m\n";
      } else if (base::HasPrefix(line, "+")) {
        form = "\33[32m{}\33[0m\n";
      } else if (base::HasPrefix(line, "-")) {
        form = "\33[31m{}\33[0m\n";
      } else if (base::HasPrefix(line, "@@")) {
        form = "\33[36m{}\33[0m\n";
      }
      // The form is picked at run time, so fmt cannot check it while compiling. The diff line goes
      // in as an argument, so braces in the code it shows are not read as placeholders.
      out += fmt::format(fmt::runtime(form), line);
    }
    return out;
  }
  if (t == "chat.done") {
    // A turn that ends well prints nothing here, as its text has already arrived token by token.
    const std::string err = Text(e, "error");
    return err.empty() ? "" : fmt::format("\n\33[31m⚠ {}\33[0m", err);
  }
  if (t == "chat.waiting_on_context") {
    return fmt::format("\n\33[2m⧗ waiting for managed context ({})…\33[0m\n", Text(e, "model"));
  }
  if (t == "chat.context_ready" || t == "compaction.committed") {
    return fmt::format("\33[2m✓ managed context ready through message {}\33[0m\n", Plain(e, "covers_through_seq"));
  }
  if (t == "compaction.running") {
    return fmt::format("\33[2m⧗ compacting canonical messages {}–{} with {}…\33[0m\n", Plain(e, "delta_from_seq"),
                       Plain(e, "delta_through_seq"), Text(e, "model"));
  }
  if (t == "compaction.failed" || t == "compaction.superseded") {
    return fmt::format("\33[31m⚠ compaction failed ({}) — provider dispatch remains blocked\33[0m\n", Text(e, "error"));
  }
  if (t == "cli.handoff.requested") {
    return fmt::format("\n\33[2m⧗ exporting context from {}…\33[0m\n", Text(e, "source_model"));
  }
  if (t == "cli.handoff.ready") {
    return fmt::format("\33[2m✓ CLI handoff ready through message {}\33[0m\n", Plain(e, "covers_through_seq"));
  }
  if (t == "cli.handoff.failed") {
    return fmt::format("\33[31m⚠ CLI handoff failed ({}) — receiving model was not called\33[0m\n", Text(e, "error"));
  }
  if (t == "cli.compaction.started") {
    return fmt::format("\n\33[2m⧗ {} is compacting its native context…\33[0m\n", Text(e, "model"));
  }
  if (t == "cli.compaction.completed") {
    return fmt::format("\33[2m✓ {} compacted its native context (Tovrani summarizer not used)\33[0m\n",
                       Text(e, "model"));
  }
  return "";
}

void printTTY(const bus::Event& e, std::FILE* out) {
  std::string s = FormatTTY(e);
  if (!s.empty()) Put(out, s);
}

// ---------------------------------------------------------------- the terminal engine

namespace {

// A topic of the terminal's own, never published by the engine.
constexpr std::string_view kFlushTopic = "tty.flush";

}  // namespace

// Blocks until standard input ends. The only error it returns is a missing model; the result of a
// turn is ignored, and a failed one shows through its chat.done event. The tools flag switches on
// both tools and delegation for every turn.
base::Status Terminal(Options opts, const Deps& deps, bool tools) {
  if (opts.OllamaURL.empty()) opts.OllamaURL = "http://127.0.0.1:11434";
  if (opts.DelegateModel.empty()) opts.DelegateModel = "qwen3.5:4b";
  if (opts.Model.empty()) return base::Fail(std::string(kNoModel));

  std::error_code ec;
  std::string root = fs::absolute(opts.Root.empty() ? fs::current_path(ec) : fs::path(opts.Root), ec).string();
  // A working folder that cannot be made absolute is passed on as an empty root; the error code
  // overloads keep a path failure from throwing.
  if (ec) root.clear();

  // A bus without an event log, an empty registry and a supervisor with no policy or gate.
  auto bus = bus::Bus::New("");
  auto reg = std::make_shared<registry::Registry>();
  auto sup = std::make_shared<supervisor::Supervisor>();
  sup->Reg = reg;
  sup->Bus = bus;
  sup->Env = deps.env;

  // The data folder first: on a new machine nothing has made it yet, and the card store opens
  // its database there.
  (void)base::MakeOwnerDir(deps.settings.DataDir());

  // The model resolver and the chat engine's own provider.
  const std::string data = opts.Data.empty() ? deps.settings.DataDir() : opts.Data;
  auto timers = std::make_shared<base::Timers>();  // the session's one timer thread
  auto resolver = runtimes::New(opts.OllamaURL, deps.env.GetOr("TOVRANI_CLOUD_URL"),
                                deps.env.GetOr("TOVRANI_CLOUD_KEY"), timers, deps.env, deps.settings.KeyFile());
  // The data folder and key are captured by value, since the resolver keeps this function and
  // calls it per model.
  resolver->CloudFor = [data, key = deps.settings.KeyFile()](const std::string& m) {
    return system::storage::CloudCreds(data, m, key);
  };
  resolver->Ctx = ctxwin::Cache::Open(data);
  resolver->DataDir = data;
  // The local models, peers and servers are settled here, before the tools are built, because the
  // tools take them from the resolver so that both use the same sources.
  resolver->Local = deps.local_models ? deps.local_models : LocalModelsOf(deps.settings);
  if (deps.peers) resolver->PeerCatalogs = deps.peers;
  if (deps.servers) resolver->Servers = deps.servers;
  resolver->CLISelfExec = base::SelfExecutable().value_or("");
  resolver->CLIRoot = root;
  resolver->CLIEnableMCP = tools;
  resolver->CLIEnv = {{"TOVRANI_MODEL_URL", opts.OllamaURL}, {"TOVRANI_DELEGATE_MODEL", opts.DelegateModel}};
  resolver->CLIDataDir = deps.env.GetOr("TOVRANI_DATA_DIR");
  // Settings are loaded on each call instead of once at the start of the session.
  resolver->CLISettings = [settings = deps.settings] { return settings.Load(); };
  resolver->CLIAgents =
      std::make_shared<runtime::cli::Agents>(runtime::cli::HostHooks{.Files = inproc::CLIFileViews()});
  auto prov = provider::NewOllama(opts.OllamaURL, provider::Identifying(net::Client{}), timers);

  // Standard input feeds the prompt loop, the ask tool and the tool gate alike.
  auto scanner = std::make_shared<LineScanner>(STDIN_FILENO);
  // The asker and the gate must share this one scanner: it reads ahead in blocks, so a second one
  // on the same descriptor could swallow lines meant for the first.
  auto asker = std::make_shared<ttyAsker>(scanner);
  // Actions that change something are asked about on the terminal, never run unasked.
  auto gate = std::make_shared<ttyGate>(scanner);
  // The delegate handler; the terminal has no scoped runs, so a delegate call naming tools is refused.
  auto delegate = NewDelegateHandler(provider::NewOllama(opts.OllamaURL, provider::Identifying(net::Client{}), timers),
                                     resolver, opts.DelegateModel, root, bus);
  const auto settings = std::make_shared<const auth::Store>(deps.settings);
  auto brelm = inproc::Brelm(inproc::Deps{.root = root,
                                          .model_url = opts.OllamaURL,
                                          .settings = settings,
                                          .env = deps.env,
                                          .local_models = resolver->Local,
                                          .shells = deps.shells,
                                          .peers = resolver->PeerCatalogs,
                                          .servers = resolver->Servers,
                                          .gate = gate,
                                          .delegate = delegate,
                                          .asker = asker,
                                          .cards = durnels::OpenForTool(settings->DataDir(), nullptr)});
  sup->MountInproc(brelm->ID, "brelm", brelm->Tools, brelm->Handler);
  sup->StartAll();

  auto e = std::make_shared<chat::Engine>(inproc::Hints(), timers);
  e->Shell = deps.env.GetOr("SHELL");
  e->Env = chat::ReadEnv(deps.env);
  e->Prov = prov;
  e->Traces = deps.traces ? deps.traces : TracesOf(deps.settings);
  e->Resolve = ResolveThrough(resolver);
  e->Model = opts.Model;
  e->Sup = sup;
  e->Reg = reg;
  e->Bus = bus;
  // The captured pointer keeps the resolver alive as long as the engine holds this function.
  e->ModelSettings = [resolver](const base::Context& ctx, const std::string& m) {
    return resolver->ModelSettings(ctx, m);
  };

  // The printer runs behind the bus; after a turn the loop waits until it has printed everything
  // published so far (a marker through the same queue), so the next prompt never lands mid-answer.
  auto sub = bus->Subscribe("");
  std::mutex flushMu;
  std::condition_variable flushCv;
  int flushed = 0;
  // The thread uses the mutex, condition and counter by reference, so it has to be joined before
  // this function returns. Its loop ends when the channel gives no more events, which the cancel
  // at the end brings about.
  std::thread printer([&, ch = sub.Ch] {
    while (auto ev = ch->Recv()) {
      if (ev->Topic != kFlushTopic) {
        printTTY(*ev);
        continue;
      }
      // Counting under the mutex means drain cannot check the count, miss this change and then
      // sleep through the notification.
      std::lock_guard lk(flushMu);
      ++flushed;
      flushCv.notify_all();
    }
  });
  // Waits for the n-th marker, where n is the turn's number: each turn sends exactly one, so after
  // the third turn the loop waits for flushed to reach 3.
  auto drain = [&](int n) {
    bus->Publish(std::string(kFlushTopic), "", Json());
    std::unique_lock lk(flushMu);
    // A full queue may drop the marker; the wait is bounded so the prompt still comes back.
    flushCv.wait_for(lk, std::chrono::seconds(5), [&] { return flushed >= n; });
  };

  // The status is one line: what other writers say meanwhile follows it.
  base::Stderr().Open("loading model… ");
  e->Ready(base::Context::Background(), opts.Model);
  base::Stderr().Close("ready");
  Put(stdout, fmt::format("tovrani chat — {}{}   (Ctrl-D to quit)\n\n› ", opts.Model, tools ? " · tools" : ""));

  int turn = 0;
  while (true) {
    std::optional<std::string> line;
    {
      // The lock covers the read alone. Ask and the gate take the same mutex during a turn, so
      // holding it across Run would leave them waiting for a turn that is waiting for them.
      std::lock_guard lk(scanner->Mutex());
      line = scanner->Next();
    }
    // Comes with Ctrl-D, a read error or an overlong line; each ends the session.
    if (!line) break;
    const std::string text(base::TrimSpace(*line));
    // A blank line starts no turn and sends no marker, which keeps the turn number equal to the
    // number of markers sent.
    if (text.empty()) {
      Put(stdout, "› ");
      continue;
    }
    // Raised before use, so the first turn runs as chat "tty-1" and each turn has a chat id of its
    // own.
    ++turn;
    (void)e->Run(base::Context::Background(), chat::TurnRequest{.ChatID = fmt::format("tty-{}", turn),
                                                                .Model = opts.Model,
                                                                .Message = text,
                                                                .Tools = tools,
                                                                .Think = true,
                                                                .Delegate = tools});
    drain(turn);
    Put(stdout, "\n\n› ");
  }
  Put(stdout, "\n");
  // Cancelling comes before the join: the printer would otherwise stay blocked on the channel and
  // the join would not return. The supervisor stops last, once nothing is being printed any more.
  sub.Cancel();
  printer.join();
  sup->StopAll();
  return {};
}

}  // namespace tovrani::engine

/*
 * Turns a tool call into a plain model run, a scoped run done by the host, a batch of plain runs
 * or a template fill, and answers with a Json object. Handle picks the route by tool name. Paths
 * go through jail and the writes made here through gateWrite; prov finds the provider, and profile
 * gives the budget a plain brief is measured against. Plain and scoped runs draw their ids from
 * one counter and report through publish. The model name sits behind a lock, so the methods work
 * on copies of it.
 */
#include "brelm/tools/delegate/delegate.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/paths.hpp"
#include "base/strings.hpp"
#include "brelm/quality/quality.hpp"

namespace tovrani::brelm::tools::delegate {

namespace {

// A text argument; absent or not a text counts as empty.
std::string str(const Json& args, std::string_view key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  // get is reached only for a string, so a number such as 7 gives an empty text and no error.
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A list argument's texts; anything else counts as an empty list, non-texts are skipped.
std::vector<std::string> strList(const Json& args, std::string_view key) {
  std::vector<std::string> out;
  if (!args.is_object()) return out;
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    // Of `["ctx.txt", 7]` the text stays and the 7 drops out silently, so the caller cannot tell
    // that it was there.
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// An empty session adds no key, so an event without `session_id` comes from a call that named no
// session.
void withSession(Json& data, const std::string& session) {
  if (!session.empty()) data["session_id"] = session;
}

// stat follows links, so a link to a regular file counts, while a folder, a missing file or a
// failed stat gives false. An empty path, which is how jail reports a refusal, gives false as
// well.
bool regularFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The pointer is borrowed: it lives as long as the shared pointer behind g, or until the program
// ends when it is the static fallback. The fallback makes a handler without a gate ask for
// approval instead of writing.
const brelm::Gate* orBubble(const std::shared_ptr<const brelm::Gate>& g) {
  static const brelm::BubbleAll bubble;
  return g ? g.get() : &bubble;
}

}  // namespace

// n counts bytes and the mark comes on top: a 500-byte text clipped to 350 gives 350 bytes plus
// the three that the mark takes in UTF-8.
std::string clip(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n)) + "…";
}

// Adding 3 before the division rounds up: 0 bytes give 0, 1 to 4 give 1, and 5 give 2. It goes by
// length alone and asks no tokenizer.
int64_t estTokens(std::string_view s) { return static_cast<int64_t>((s.size() + 3) / 4); }

void delegateTextFields(Json& into, std::string_view answer) {
  std::string_view t = base::TrimSpace(answer);
  if (t.empty()) return;
  constexpr std::size_t kMax = 200000;
  // Holds the trimmed length in bytes before any cut, so an answer of 250000 bytes reports 250000
  // beside a text of 200000. Exactly 200000 bytes still go in whole, without the truncation flag.
  into["text_chars"] = t.size();
  if (t.size() > kMax) {
    into["text"] = std::string(t.substr(0, kMax));
    into["text_truncated"] = true;
  } else {
    into["text"] = std::string(t);
  }
}

// The prefix comes off before the test, so `x__delegate_batch` is dropped just like
// `delegate_batch`. This keeps a delegate from being handed tools that delegate further or put
// questions to the user. Duplicates stay: `brelm__file_read` and `file_read` give `file_read`
// twice.
std::vector<std::string> stripRecursive(const std::vector<std::string>& tools) {
  std::vector<std::string> out;
  for (const auto& name : tools) {
    std::string bare = name;
    // rfind takes the last `__`, so `a__b__file_read` becomes `file_read`, and a name without the
    // mark stays as it is.
    if (auto at = name.rfind("__"); at != std::string::npos) bare = name.substr(at + 2);
    if (bare == "delegate" || bare == "assemble" || bare == "invoke_agent" || bare == "ask_user" ||
        base::HasPrefix(bare, "delegate_") || base::HasPrefix(bare, "agent_")) {
      continue;
    }
    out.push_back(bare);
  }
  // Makes the result independent of the order in the call; the run, the start event and the answer
  // all carry this list.
  std::sort(out.begin(), out.end());
  return out;
}

// Returns a copy made under the shared lock. A reference would outlive the lock and could be read
// while SetModel replaces the string.
std::string Handler::CurrentModel() const {
  std::shared_lock lk(model_mu_);
  return Model;
}

// The exclusive lock waits for readers to finish. Names copied earlier do not change; the new one
// shows from the next CurrentModel call on.
void Handler::SetModel(std::string model) {
  std::unique_lock lk(model_mu_);
  Model = std::move(model);
}

// Without a Publish function the event is dropped, so callers need no test of their own. The
// function runs in the caller's thread, before this returns.
void Handler::publish(const std::string& topic, const Json& data) const {
  if (Publish) Publish(topic, data);
}

// Cleans the path as text, resolves links, then compares it with the root resolved the same way.
// With root `/work/app` and no links, `src/../a.txt` becomes `/work/app/a.txt` and passes, while
// `../x.txt` becomes `/work/x.txt` and gives an empty string. Callers must open the returned path,
// not the one they passed in, because the check was made on the former.
std::string Handler::jail(std::string_view path) const {
  if (path.empty()) return "";
  std::string r = root();
  // A root that is not absolute is resolved first, with `.` standing for an empty one. If that
  // fails there is nothing to compare with, and the path is refused.
  std::string abs_root = r.empty() || r.front() != '/' ? (brelm::ResolvePath(r.empty() ? "." : r).value_or("")) : r;
  if (abs_root.empty()) return "";
  abs_root = base::CleanPath(abs_root);
  std::string p = path.front() == '/' ? base::CleanPath(path) : base::CleanPath(abs_root + "/" + std::string(path));
  // Links are resolved on both sides, so a link in the project cannot lead out of it.
  auto rr = brelm::ResolvePath(abs_root);
  auto rp = brelm::ResolvePath(p);
  if (!rr || !rp) return "";
  if (*rp == *rr) return *rp;
  // With `/` as the root the test below would look for a leading `//` and turn down `/a.txt`, so
  // this case is settled first.
  if (*rr == "/") return *rp;
  // The added slash keeps out a sibling with a longer name: `/work/app2/x` begins with `/work/app`
  // but not with `/work/app/`.
  return base::HasPrefix(*rp, *rr + "/") ? *rp : "";
}

// Stops at the first file it cannot use. Texts read before that stay in out, so a caller must
// discard out on a refusal, as both kinds of run do by returning at once.
std::optional<Json> Handler::appendContextFiles(const std::vector<std::string>& files, std::string& out) const {
  for (const auto& f : files) {
    std::string p = jail(f);
    if (p.empty()) {
      return brelm::Err(
          fmt::format("context file {} must be inside the project root (use relative paths)", base::QuoteGo(f)));
    }
    auto text = base::ReadRegularFile(p, kMaxReadBytes);
    if (!text)
      return brelm::Err(fmt::format("cannot read context file {}: {}", base::QuoteGo(f), text.error().Message()));
    // The heading shows the path as the caller wrote it, so the model sees the name the brief uses
    // and not the resolved one.
    out += fmt::format("\n--- FILE: {} ---\n{}\n", f, *text);
  }
  return std::nullopt;
}

// Resolve wins when both it and Prov are set. The second value is the model name to send, which a
// resolver may choose to differ from the configured one; with Prov it is the configured name
// itself.
base::Result<std::pair<std::shared_ptr<provider::Provider>, std::string>> Handler::prov(
    const base::Context& ctx) const {
  const std::string model = CurrentModel();
  if (Resolve) {
    auto r = Resolve(ctx, model);
    if (!r) return base::Fail(r.error());
    // A success that carries a null provider becomes an error here, so callers may dereference the
    // pointer of a good result without testing it.
    if (!r->first) return base::Fail(fmt::format("delegate model {} resolved to no provider", base::QuoteGo(model)));
    return r;
  }
  if (Prov) return std::pair{Prov, model};
  return base::Fail("no delegate provider configured");
}

capability::Profile Handler::profile(const base::Context& ctx, provider::Provider& p) const {
  const std::string model = CurrentModel();
  auto list = p.ListModels(ctx);
  // A provider that cannot list its models does not stop the call; the profile is then taken from
  // the name with a size of 0.
  if (!list) return capability::ProfileFor(model, 0);
  std::vector<capability::ModelInfo> infos;
  for (const auto& m : *list) infos.push_back({m.Name, m.ParameterSize});
  return capability::Lookup(infos, model);
}

// Decides in a fixed order: a scope that covers the target clears the write, then sandbox mode
// refuses it, then the gate is asked. The scope is matched against resolved, where the bytes will
// go, while the label and the gate get the path as the caller named it.
std::optional<Json> Handler::gateWrite(std::string_view tool, const std::string& path, const std::string& resolved,
                                       const Json& args) const {
  const std::string mode = brelm::CallMode(args, Mode);
  const std::string label = "Write " + path;
  if (Scopes && Scopes(brelm::CallSession(args)).Clear(mode, scopes::kPath, resolved, true)) return std::nullopt;
  if (base::EqualFold(base::TrimSpace(mode), "sandbox")) {
    return Json{{"ok", false},
                {"error", "sandbox mode forbids this action"},
                {"approval", std::string(brelm::kDeny)},
                {"tool_label", label}};
  }
  // The delegation tools name their target `output_file`, in a batch even inside an item, so
  // `path` is set for the gate on a copy of the arguments.
  Json asked = args.is_object() ? args : Json::object();
  asked["path"] = path;
  brelm::Decision d = brelm::CheckTool(orBubble(Gate), label, tool, brelm::CallSession(args), asked, mode);
  // kApprove means that approval is still needed, not that it was given: the answer is a request
  // for it and the caller must not write.
  if (d == brelm::kApprove) return brelm::ApprovalBubble(label, "risky", Mode);
  if (brelm::Blocked(d)) {
    Json r = brelm::Refusal(d);
    r["tool_label"] = label;
    return r;
  }
  return std::nullopt;
}

Json Handler::Handle(const base::Context& ctx, std::string_view tool, const Json& args) {
  const std::string session = str(args, "session_id");
  if (tool == "delegate") {
    auto tools = strList(args, "tools");
    // One text in `tools` is enough for a scoped run. An absent or empty list, or one that holds
    // no texts, leads to the plain brief below.
    if (!tools.empty()) {
      return runDelegateWithTools(ctx, session, str(args, "task"), str(args, "context"), strList(args, "context_files"),
                                  str(args, "output_file"), tools);
    }
    // The whole arguments and the tool name go along for gateWrite, which reads the mode and the
    // session from them.
    return runDelegate(ctx, session, str(args, "task"), str(args, "context"), strList(args, "context_files"),
                       str(args, "output_file"), args, tool);
  }
  if (tool == "delegate_batch") return runBatch(ctx, session, args);
  if (tool == "assemble") return runAssemble(args);
  if (tool == "delegate_status") return status(ctx);
  return brelm::Err("Unknown delegate tool: " + std::string(tool));
}

// Refusals come first: brief, context files, output path, gate, provider and size are checked
// before an id is taken. After the start event the run closes with a done event whether the chat
// succeeds or returns an error, so a reader can pair the two by id.
Json Handler::runDelegate(const base::Context& ctx, const std::string& session, const std::string& task,
                          const std::string& context, const std::vector<std::string>& files, const std::string& output,
                          const Json& call_args, std::string_view tool) {
  const std::string model = CurrentModel();
  if (base::TrimSpace(task).empty()) return brelm::Err("task is required — a complete standalone brief");
  if (model.empty()) return brelm::Err("no delegate model configured (--delegate-model)");

  // Kept apart from the prompt because its size enters the estimate before the prompt is put
  // together.
  std::string block;
  if (auto refused = appendContextFiles(files, block)) return *refused;

  // The output file is checked and cleared before the model runs, so a refused write costs no
  // model call and nothing reaches a file the user did not allow.
  std::string out_path;
  if (!output.empty()) {
    out_path = jail(output);
    if (out_path.empty()) {
      return brelm::Err(
          fmt::format("output_file {} must be inside the project root (use relative paths)", base::QuoteGo(output)));
    }
    if (auto refused = gateWrite(tool, output, out_path, call_args)) return *refused;
  }

  auto pv = prov(ctx);
  if (!pv) {
    // Carries no id, since none has been taken at this point.
    publish("delegate.error", Json{{"model", model}, {"error", pv.error().Message()}});
    return brelm::Err("delegate model unavailable: " + pv.error().Message());
  }
  // Holds its own shared pointer, which keeps the provider alive through the call. The variable
  // hides the namespace of the same name, yet `provider::Message` below still compiles, because a
  // name before `::` is looked up among namespaces and types.
  auto [provider, send_model] = *pv;
  capability::Profile prof = profile(ctx, *provider);

  // The parts are rounded up one by one, so three parts of one byte count as 3 tokens. The fixed
  // system message is not counted.
  const int64_t est = estTokens(task) + estTokens(context) + estTokens(block);
  std::string size_warning;
  // With a budget of 4372, an estimate up to 4372 runs plainly, 4373 to 8744 runs with a warning,
  // and 8745 or more is refused without a chat.
  if (est > 2 * static_cast<int64_t>(prof.PromptBudget)) {
    return Json{{"ok", false},
                {"refused", true},
                {"error", fmt::format("task too big for the delegate's tier: ~{} prompt tokens, limit ~{} ({}). Split "
                                      "into smaller units ({}).",
                                      est, prof.PromptBudget, prof.Model, prof.Granularity)}};
  }
  if (est > prof.PromptBudget) {
    size_warning = fmt::format(
        "task is ~{} prompt tokens against a ~{} tier guideline — output may be truncated; verify, and split next "
        "time if it was",
        est, prof.PromptBudget);
  }

  std::string prompt = task;
  // Files alone also bring the context heading, which sets their blocks apart from the task.
  if (!base::TrimSpace(context).empty() || !files.empty()) prompt = task + "\n\n--- CONTEXT ---\n" + context + block;

  // Pads to at least three digits: 1 gives `nd001` and 1000 gives `nd1000`. The counter is atomic,
  // so concurrent calls get different numbers.
  const std::string id = fmt::format("nd{:03d}", ++seq_);
  Json start{{"id", id}, {"model", model}, {"task", clip(task, 400)}};
  withSession(start, session);
  publish("delegate.start", start);

  std::vector<provider::Message> msgs(2);
  msgs[0].Role = "system";
  msgs[0].Content = std::string(kSystemPrompt);
  msgs[1].Role = "user";
  msgs[1].Content = prompt;
  provider::ChatOptions opts;
  opts.Think = false;
  opts.Effort = "off";
  opts.MaxTokens = prof.OutputBudget;
  if (NumCtx) {
    // Zero or less leaves the option as ChatOptions sets it.
    if (int n = NumCtx(ctx, model); n > 0) opts.NumCtx = n;
  }
  int64_t chunk = 0;
  // Holds references to chunk, id, session and model, so it must not be called after this method
  // has returned. `tok_seq` starts at 1 and lets a reader order the pieces.
  opts.OnToken = [&](const std::string& text) {
    Json t{{"id", id}, {"kind", "content"}, {"text", text}, {"model", model}, {"tok_seq", ++chunk}};
    withSession(t, session);
    publish("delegate.token", t);
  };
  auto resp = provider->Chat(ctx, send_model, msgs, {}, std::move(opts));
  if (!resp) {
    Json e{{"id", id}, {"model", model}, {"error", resp.error().Message()}};
    withSession(e, session);
    publish("delegate.error", e);
    // Follows the error event so that a reader who waits for the end of this id gets one.
    Json d{{"id", id}, {"stats", Json{{"doneReason", "error"}}}};
    withSession(d, session);
    publish("delegate.done", d);
    return brelm::Err("delegate call failed: " + resp.error().Message());
  }

  // A failed check does not discard the answer: it turns `ok` to false, and the text or the file
  // is still handed over.
  quality::Report rep = quality::Check(task, resp->Content, resp->DoneReason);
  const std::string summary = rep.Summary();
  Json done{{"id", id},
            {"model", model},
            {"stats", Json{{"completionTokens", resp->CompletionTokens},
                           {"tokPerSec", 0.0},
                           {"durationMs", 0.0},
                           {"doneReason", resp->DoneReason}}}};
  delegateTextFields(done, resp->Content);
  withSession(done, session);
  publish("delegate.done", done);
  Json q{{"id", id}, {"summary", summary}};
  withSession(q, session);
  publish("quality", q);

  const std::string answer(base::TrimSpace(resp->Content));
  if (output.empty()) {
    Json r{{"ok", rep.OK},
           {"response", answer},
           {"tokens", resp->CompletionTokens},
           {"done_reason", resp->DoneReason},
           {"quality", summary}};
    if (!size_warning.empty()) r["size_warning"] = size_warning;
    return r;
  }
  // The file ends with one newline that `bytes` leaves out: 500 letters report 500 and take 501
  // bytes on disk. The done and quality events are already out by now, so a failed write shows in
  // the answer alone.
  if (auto st = base::WriteFileAtomic(out_path, answer + "\n"); !st) {
    return brelm::Err("cannot write output: " + st.error().Message());
  }
  Json r{{"ok", rep.OK},
         {"written", true},
         {"output_file", output},
         {"bytes", answer.size()},
         {"tokens", resp->CompletionTokens},
         {"quality", summary},
         {"excerpt", clip(answer, 350)},
         {"note", "content on disk — do NOT re-emit it; reference the file"}};
  if (!rep.OK) {
    r["warning"] =
        "quality gate FAILED — artifact written for inspection; verify before relying on it, or re-delegate smaller "
        "subtasks with the gaps as feedback";
  }
  if (!size_warning.empty()) r["size_warning"] = size_warning;
  return r;
}

// Hands the brief to the host's Scoped function. The output path becomes an instruction in the
// prompt; this method writes no file itself and looks for one after the run. A host without scoped
// runs, a tool list with nothing left, a blank task or an unusable context file ends the call
// before an id is taken.
Json Handler::runDelegateWithTools(const base::Context& ctx, const std::string& session, const std::string& task,
                                   const std::string& context, const std::vector<std::string>& files,
                                   const std::string& output, const std::vector<std::string>& tools) {
  if (!Scoped) {
    return brelm::Err(
        "this delegate cannot use tools in the current runtime — re-issue the task without `tools`, or do it "
        "yourself");
  }
  const std::vector<std::string> stripped = stripRecursive(tools);
  if (stripped.empty()) {
    return brelm::Err(
        "`tools` listed nothing the delegate is allowed to use (delegate/agent/ask_user tools are never delegable) — "
        "omit `tools` for a plain brief");
  }
  const std::string model = CurrentModel();
  if (base::TrimSpace(task).empty()) return brelm::Err("task is required — a complete standalone brief");
  if (model.empty()) return brelm::Err("no delegate model configured (--delegate-model)");

  std::string prompt = task;
  if (!base::TrimSpace(context).empty()) prompt += fmt::format("\n\nCONTEXT:\n{}", context);
  if (auto refused = appendContextFiles(files, prompt)) return *refused;
  if (!output.empty()) {
    prompt += fmt::format(
        "\n\nWrite your final artifact to {} using the file tools, then reply with a one-line summary of what you "
        "wrote.",
        base::QuoteGo(output));
  }

  const std::string id = fmt::format("delegate-{}", ++seq_);
  Json start{{"id", id}, {"chat_id", id}, {"model", model}, {"tools", stripped}, {"task", clip(task, 200)}};
  withSession(start, session);
  publish("delegate.start", start);

  const int rounds = scopedRounds();
  ScopedResult res = Scoped(ctx, id, std::string(kScopedSystemPrompt), prompt, model, stripped, rounds);
  // Evaluated when called, after the run. A path that jail refuses turns into an empty one and so
  // gives false.
  auto written = [&] { return regularFile(jail(output)); };
  Json tokens = Json::object();
  for (const auto& [k, v] : res.Tokens) tokens[k] = v;

  // A failed run puts its error into the done event and sends no separate error event, unlike the
  // plain run.
  if (res.Error) {
    Json d{{"id", id}, {"chat_id", id}, {"model", model}, {"error", *res.Error}};
    delegateTextFields(d, res.Answer);
    withSession(d, session);
    publish("delegate.done", d);
    // The cancelled context tells an interruption from a run that broke by itself.
    const std::string s = ctx.Done() ? "interrupted" : "failed";
    Json r{{"ok", false},    {"error", "delegate run failed: " + *res.Error},
           {"status", s},    {"exit_reason", s},
           {"model", model}, {"tools", stripped}};
    if (!base::TrimSpace(res.Answer).empty()) {
      r["partial_answer"] = res.Answer;
      r["note"] = "the delegate was " + s +
                  " but had already produced the partial result above — use it or redo only what is missing";
    }
    if (!output.empty()) {
      r["output_file"] = output;
      r["output_written"] = written();
    }
    return r;
  }

  Json d{{"id", id},
         {"chat_id", id},
         {"model", model},
         {"tokens", tokens},
         {"stats", Json{{"completionTokens", tokens}, {"doneReason", "stop"}}}};
  withSession(d, session);
  delegateTextFields(d, res.Answer);
  publish("delegate.done", d);
  Json r{{"ok", true},
         {"model", model},
         {"tools", stripped},
         {"status", "completed"},
         {"exit_reason", "completed"},
         {"rounds_max", rounds},
         {"answer", res.Answer}};
  // Without counts the answer has no `tokens` key, though the event above carries an empty object.
  if (!res.Tokens.empty()) r["tokens"] = tokens;
  if (!output.empty()) {
    r["output_file"] = output;
    // A missing file leaves `ok` true, because the run itself completed; the warning tells the
    // caller to check.
    if (written()) {
      r["output_written"] = true;
    } else {
      r["output_written"] = false;
      r["warning"] =
          "the delegate did not write " + output + " — treat its answer as unverified and check before relying on it";
    }
  }
  return r;
}

// Runs the items one after another through runDelegate. A bad item is recorded and the rest go on,
// so `items` in the answer matches the request by position.
Json Handler::runBatch(const base::Context& ctx, const std::string& session, const Json& args) {
  const Json* items = nullptr;
  if (args.is_object()) {
    auto it = args.find("items");
    if (it != args.end() && it->is_array()) items = &*it;
  }
  if (items == nullptr || items->empty()) {
    return brelm::Err("delegate_batch needs items: [{task, output_file, context?, context_files?}, …]");
  }
  Json results = Json::array();
  int failed = 0;
  int n = 0;
  for (const auto& item : *items) {
    ++n;
    // Checked before each item. A cancelled context answers with an error alone, in place of the
    // results gathered so far.
    if (ctx.Done()) {
      std::string why = ctx.Err() ? ctx.Err()->Message() : std::string("context canceled");
      return brelm::Err("delegate batch cancelled: " + why);
    }
    std::string out = item.is_object() ? str(item, "output_file") : "";
    if (out.empty()) {
      results.push_back(brelm::Err(fmt::format("item {}: output_file is required in batch mode", n)));
      ++failed;
      continue;
    }
    // The outer arguments go to the gate, so the approval mode and session of the batch call hold
    // for its items.
    Json r = runDelegate(ctx, session, str(item, "task"), str(item, "context"), strList(item, "context_files"), out,
                         args, "delegate_batch");
    auto ok = r.find("ok");
    // Refusals without an `ok` key and requests for approval count as failed, and so does an
    // answer that misses the quality check although its file was written.
    if (ok == r.end() || !ok->is_boolean() || !ok->get<bool>()) ++failed;
    results.push_back(std::move(r));
  }
  const int total = static_cast<int>(items->size());
  return Json{{"ok", failed == 0},
              {"succeeded", total - failed},
              {"total", total},
              {"items", std::move(results)},
              {"note", "re-delegate ONLY failed items, smaller, with the gaps quoted"}};
}

// Fills the template in memory and writes once at the end, so an unusable fragment or a missing
// placeholder leaves the output file untouched.
Json Handler::runAssemble(const Json& args) {
  const std::string tmpl_arg = str(args, "template_file"), out_arg = str(args, "output_file");
  const std::string tmpl = jail(tmpl_arg), out = jail(out_arg);
  const Json* repl = nullptr;
  if (args.is_object()) {
    auto it = args.find("replacements");
    if (it != args.end() && it->is_object()) repl = &*it;
  }
  if (tmpl.empty() || out.empty() || repl == nullptr || repl->empty()) {
    return brelm::Err(
        "assemble needs template_file, output_file and replacements {KEY: fragment_path} — paths relative to "
        "project root");
  }
  auto text = base::ReadRegularFile(tmpl, kMaxReadBytes);
  if (!text) return brelm::Err("cannot read template: " + text.error().Message());
  std::string doc = std::move(*text);
  // Keys are taken in sorted order; each works on the text the earlier ones produced.
  for (const auto& [key, value] : repl->items()) {
    // A value that is not a text becomes an empty path, which jail refuses.
    std::string frag_path = jail(value.is_string() ? value.get<std::string>() : std::string());
    if (frag_path.empty())
      return brelm::Err(fmt::format("fragment for {{{{{}}}}} must be inside the project root", key));
    auto frag = base::ReadRegularFile(frag_path, kMaxReadBytes);
    if (!frag) {
      return brelm::Err(
          fmt::format("cannot read fragment for {{{{{}}}}}: {} — nothing written", key, frag.error().Message()));
    }
    const std::string ph = "{{" + key + "}}";
    // Tested on the text as it stands now, so a placeholder that an earlier fragment brought in
    // counts as found.
    if (!base::Contains(doc, ph)) {
      return brelm::Err(fmt::format("placeholder {{{{{}}}}} not found in template — nothing written", key));
    }
    doc = base::ReplaceAll(std::move(doc), ph, base::TrimSpace(*frag));
  }
  // Asked last, so the user is not troubled about a write that could not have been put together.
  if (auto refused = gateWrite("assemble", out_arg, out, args)) return *refused;
  if (auto st = base::WriteFileAtomic(out, doc); !st) return brelm::Err("cannot write output: " + st.error().Message());
  Json r{{"ok", true},
         {"output_file", out_arg},
         {"bytes", doc.size()},
         {"fragments", repl->size()},
         {"note", "assembled engine-side, zero tokens — do not read it back"}};
  // Reports the first `{{` still in the result with up to 40 bytes from there. It is a hint: the
  // file is written and `ok` stays true.
  if (auto at = doc.find("{{"); at != std::string::npos) r["leftover_placeholder"] = doc.substr(at, 40);
  return r;
}

// Sends no chat. It fails when prov does, which makes it a way to learn why briefs cannot run.
Json Handler::status(const base::Context& ctx) {
  auto pv = prov(ctx);
  if (!pv) return brelm::Err("delegate model unavailable: " + pv.error().Message());
  capability::Profile prof = profile(ctx, *pv->first);
  return Json{{"ok", true},
              {"model", CurrentModel()},
              {"profile", prof.Describe()},
              {"surface", "brelm (native)"},
              {"root", root()}};
}

}  // namespace tovrani::brelm::tools::delegate

// The tool stage: one round's tool calls through the supervisor, each result capped or spilled
// into the message list, and the verdicts that make the next round the final one.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/crypto.hpp"
#include "base/strings.hpp"
#include "brainlog/brainlog.hpp"
#include "brelm/brelm.hpp"
#include "chat/context.hpp"
#include "chat/gates.hpp"
#include "chat/tools.hpp"
#include "chat/turn_run.hpp"

namespace tovrani::chat {

using namespace std::chrono_literals;

// A tool without an entry gets default hints, so callers need no check for unknown names.
brelm::ToolHints Engine::HintsOf(std::string_view tool) const {
  auto it = ToolHints.find(tool);
  return it == ToolHints.end() ? brelm::ToolHints{} : it->second;
}

bool ParallelTool(const Engine& e, std::string_view tool) {
  return e.HintsOf(tool).parallel || tool == "agent_list" || tool == "tovrani_models";
}

namespace {

// Starts with a blank line because it is appended to the text of a tool result, not sent as a
// message of its own.
constexpr std::string_view kBudgetNotice =
    "\n\n[Budget notice: this turn is close to its round/time budget. Bring the work to a safe close now \u2014 "
    "finish the current step, then give your final answer. Do not start new lines of work.]";

// Shared by three verdicts: stagnant rounds, one call repeated too often, and tools that report
// nothing left to do.
const std::string kRepetitionStop =
    "You have already performed that action and it succeeded \u2014 repeating it changes nothing, so no further tools "
    "are available this turn. Review what you have already accomplished and give the user your final answer now: "
    "state what was done, and anything that genuinely remains. Do not repeat the action and do not claim work you did "
    "not complete.";
const std::string kWindowStop =
    "The context window is nearly full \u2014 no further tools are available this turn. Answer the user's request now "
    "with the information already gathered: give the result if you have it, otherwise state plainly what you found, "
    "what remains unfinished, and the exact next step. Do not claim work you did not complete.";
const std::string kBudgetStop =
    "You have reached this turn's tool-round budget, so no further tools are available. Answer now using only what "
    "you have already gathered: give the user the result if you have it, otherwise state plainly what you found, what "
    "remains unfinished, and the exact next step. Do not claim work you did not complete.";

// The ephemeral prompts of the answer gates, removed again once the model answers productively.
const std::vector<std::string> kCorrectivePrompts = {std::string(kDroppedCallPrompt), std::string(kParsePrompt),
                                                     std::string(kIntentPrompt), std::string(kReasoningPrompt)};

provider::Message UserRow(std::string text) {
  provider::Message m;
  m.Role = "user";
  m.Content = std::move(text);
  return m;
}

// Uses the steady clock, so a change of the system time cannot distort a measured duration.
int64_t MillisSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

// ---------------------------------------------------------------- helpers

int64_t FinalRoundReserve(int64_t w) {
  if (w <= 0) return 3072;
  // A quarter of the window, kept between 768 and 3072: a window of 8192 reserves 2048, one of
  // 2000 reserves 768 instead of 500.
  return std::clamp<int64_t>(w / 4, 768, 3072);
}

// The order of the checks is the ranking, so the first condition that holds names the exit. A loop
// reason such as window_full is reported only when none of the conditions above it applies, and a
// review verdict other than fail_final has no effect.
std::string ResolveExit(const std::string& loop_reason, const std::string& error, bool stopped,
                        bool announced_unfinished, bool cut_off, bool empty_reply, const std::string& review_verdict) {
  if (!error.empty()) return "error";
  if (stopped) return "stopped";
  if (announced_unfinished) return "announced_unfinished";
  if (cut_off) return "cut_off";
  if (empty_reply) return "empty_reply";
  if (review_verdict == "fail_final") return "review_fail_final";
  if (!loop_reason.empty()) return loop_reason;
  return "answered";
}

// Builds the form in which tool names are compared. functions.FileRead loses its prefix, then each
// capital starts a new word, giving file_read. Runs of capitals are split letter by letter, so
// HTTPGet becomes h_t_t_p_get. Names must be normalised on both sides of a comparison.
std::string NormalizeToolName(std::string_view name) {
  std::string n(base::TrimSpace(name));
  // The lower-case copy serves only the prefix test. The name itself keeps its capitals, because
  // they mark the word starts further down.
  const std::string low = base::ToLower(n);
  for (const char* p : {"functions.", "function.", "tools.", "tool.", "mcp.", "default_api."}) {
    if (base::HasPrefix(low, p)) {
      n = n.substr(std::string_view(p).size());
      break;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < n.size();) {
    char32_t r = 0;
    std::size_t len = base::DecodeRune(n, i, r);
    // A position that yields no character still advances by one byte, otherwise the loop would not
    // end.
    if (len == 0) len = 1;
    char c = n[i];
    if (c == '-' || c == ' ' || c == '.') {
      out.push_back('_');
    } else if (len == 1 && c >= 'A' && c <= 'Z') {
      // Looks at the previous byte of the input so that a separator already there is not doubled:
      // file-Read gives file_read with one underscore.
      if (i > 0 && n[i - 1] != '_' && n[i - 1] != '-' && n[i - 1] != ' ') out.push_back('_');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (len > 1) {
      // Other upper-case letters: lower-cased through the string helper, same separator rule.
      std::string piece = n.substr(i, len);
      std::string lower = base::ToLower(piece);
      if (lower != piece && i > 0 && n[i - 1] != '_' && n[i - 1] != '-' && n[i - 1] != ' ') out.push_back('_');
      out += lower;
    } else {
      out.push_back(c);
    }
    i += len;
  }
  std::size_t b = out.find_first_not_of('_');
  // A name made only of underscores has nothing left. NearMissTool takes the empty text as no
  // match.
  if (b == std::string::npos) return "";
  std::size_t e = out.find_last_not_of('_');
  return out.substr(b, e - b + 1);
}

// Finds the offered name the model most likely meant, or an empty string when there is none or
// more than one. It matches spelling variants only, so a name with its words in another order is
// not found.
std::string NearMissTool(std::string_view name_in, const std::vector<std::string>& offered) {
  std::string name(name_in);
  if (base::HasPrefix(name, "mcp__")) {
    std::size_t last = name.rfind("__");
    // The first double underscore of mcp__ is at index 3, so an index above 5 proves there is a
    // server part to cut. With mcp__file_read the last one is at 3 and the name stays whole.
    if (last != std::string::npos && last > 5) name = name.substr(last + 2);
  }
  const std::string key = NormalizeToolName(name);
  if (key.empty()) return "";
  std::string match;
  for (const auto& o : offered) {
    if (o == name) return o;
    if (NormalizeToolName(o) == key) {
      // Two different offered names with the same normalised form make the choice ambiguous. The
      // same name listed twice does not.
      if (!match.empty() && match != o) return "";
      match = o;
    }
  }
  return match;
}

// Decides only which message a malformed call gets, so it does not validate the JSON. It follows
// strings and braces to the end, and an open string or a brace left open means the text stopped
// early. Other syntax errors, such as a trailing comma, return false.
bool ArgsLookCutOff(std::string_view raw, std::string_view done_reason) {
  if (done_reason == "length") return true;
  std::string_view t = base::TrimSpace(raw);
  if (t.empty() || t[0] != '{') return false;
  bool in_str = false;
  int depth = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (in_str) {
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_str = false;
      }
      continue;
    }
    if (c == '"') {
      in_str = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      --depth;
    }
  }
  return in_str || depth > 0;
}

bool ToolResultFlag(std::string_view result, std::string_view key) {
  auto o = base::json::ParseObject(result);
  if (!o) return false;
  const Json* v = base::json::Field(*o, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

bool ToolResultHas(std::string_view result, std::string_view key) {
  auto o = base::json::ParseObject(result);
  return o && base::json::Field(*o, key) != nullptr;
}

// An empty result is possible when the text is no JSON object or names no path. AllMarkdownPaths
// then answers false for the list it ends up in.
std::string ToolResultPath(std::string_view result) {
  auto o = base::json::ParseObject(result);
  if (!o) return "";
  if (std::string t = base::json::GetString(*o, "target_file"); !t.empty()) return t;
  return base::json::GetString(*o, "path");
}

// Only the text of the message tells this error apart, so the phrases are matched anywhere in it
// and must be written in lower case.
bool IsToolCallParseError(const base::Error* err) {
  if (err == nullptr) return false;
  const std::string low = base::ToLower(err->Message());
  for (const char* p :
       {"xml syntax error", "failed to parse tool call", "error parsing tool call", "invalid tool call"}) {
    if (low.find(p) != std::string::npos) return true;
  }
  return false;
}

std::pair<std::vector<provider::Message>, std::vector<std::size_t>> PopEphemeralRows(
    std::vector<provider::Message> rows, int from) {
  std::vector<std::size_t> removed;
  // A start outside the list leaves the rows untouched and reports nothing removed.
  if (from < 0 || static_cast<std::size_t>(from) >= rows.size()) return {std::move(rows), removed};
  std::vector<provider::Message> out(rows.begin(), rows.begin() + from);
  for (std::size_t i = static_cast<std::size_t>(from); i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (r.Role == "user" &&
        std::find(kCorrectivePrompts.begin(), kCorrectivePrompts.end(), r.Content) != kCorrectivePrompts.end()) {
      // Records the position in the shortened list, not in the input. If rows 2 and 3 both go, the
      // list holds 2 and 2, so erasing at these positions one after another keeps a parallel list
      // in step.
      removed.push_back(out.size());
      continue;
    }
    out.push_back(r);
  }
  return {std::move(out), removed};
}

bool AllMarkdownPaths(const std::vector<std::string>& paths) {
  // No paths is not the same as only Markdown paths, so an empty list answers false.
  if (paths.empty()) return false;
  for (const auto& p : paths) {
    std::string t(base::TrimSpace(p));
    std::size_t slash = t.rfind('/');
    std::size_t dot = t.rfind('.');
    // A dot before the last slash belongs to a folder name and is no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string ext = base::ToLower(t.substr(dot));
    if (ext != ".md" && ext != ".markdown") return false;
  }
  return true;
}

// Assembled by hand: the model has always been shown this text with a space after the colon,
// which the compact writer never writes.
std::string ErrorObject(std::string_view message) { return "{\"error\": " + base::json::Quote(message) + "}"; }

// Both hooks are optional, and with either one unset nothing is stored.
void Engine::rememberToolMode(const std::string& model, const std::string& mode) {
  // A mode the user or an earlier turn set is never overwritten.
  if (Prefs && SetToolMode && Prefs(model).ToolMode.empty()) SetToolMode(model, mode);
}

// ---------------------------------------------------------------- parallel batch

std::vector<PreExec> PreExecuteBatch(const base::Context& ctx, base::TaskGroup& group,
                                     const std::vector<provider::ToolCall>& calls,
                                     const std::function<bool(std::string_view tool)>& parallel,
                                     const std::function<Json(const provider::ToolCall&)>& completer,
                                     const ToolCaller& call, int limit,
                                     const std::function<std::function<void()>()>& beat,
                                     const std::function<void()>& touch) {
  // A single call gains nothing from a batch. The empty return tells the caller to run the calls
  // one at a time.
  if (calls.size() < 2) return {};
  for (const auto& c : calls) {
    // One unfit call disqualifies the whole batch. Running only the others ahead would change the
    // order in which the model asked for them.
    if (!c.ArgsError.empty() || c.Function.Name.empty() || !parallel(c.Function.Name)) return {};
  }
  // A limit below 1 means 4, and anything above 8 is held at 8.
  if (limit < 1) limit = 4;
  if (limit > 8) limit = 8;
  // Sized in full before a worker starts, so the workers write to separate elements without a lock
  // and the vector does not move under them.
  std::vector<PreExec> slots(calls.size());
  // min(calls, limit) workers take the calls in order; each call's slot is written by its worker alone.
  const std::size_t workers = std::min<std::size_t>(calls.size(), static_cast<std::size_t>(limit));
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::condition_variable cv;
  std::size_t finished = 0;
  // Holds references to this function's locals, so the function may return only after all workers
  // have finished. Each fetch of next hands out an index once, and a worker leaves when its index
  // is past the end.
  auto work = [&] {
    for (std::size_t i = next++; i < calls.size(); i = next++) {
      const auto start = std::chrono::steady_clock::now();
      // Runs on the worker's thread, possibly beside other completers, so the completer passed in
      // must tolerate concurrent calls.
      Json args = completer(calls[i]);
      auto r = call(ctx, calls[i].Function.Name, args);
      slots[i] = PreExec{std::move(r.Text), std::move(r.Images), std::move(r.Err), MillisSince(start)};
    }
    std::lock_guard lk(mu);  // notified under the lock: the waiter's frame outlives this worker's last touch
    ++finished;
    cv.notify_one();
  };
  std::function<void()> stop = beat ? beat() : nullptr;
  // When the share runs here because the group refused it, it may take all remaining calls.
  // Workers after it then find none left but still count themselves as finished, so the wait below
  // ends.
  for (std::size_t w = 0; w < workers; ++w) {
    // A group that is stopping takes no more: the call's own thread does that worker's share.
    if (!group.Go([&work](const base::Context&) { work(); })) work();
  }
  {
    std::unique_lock lk(mu);
    // Waits for workers, not calls, and has no timeout of its own. A call that hangs holds up the
    // round until it returns.
    cv.wait(lk, [&] { return finished == workers; });
  }
  if (touch) touch();
  if (stop) stop();
  return slots;
}

// ---------------------------------------------------------------- the stage

ToolStage::ToolStage(const TurnFacts& t)
    : t_(t), guard_(t.eng.RepeatWarnAt, t.eng.RepeatFinalAt, t.eng.StagnantFinalRounds) {}

Json ToolStage::withSid(Json d) const {
  t_.sid(d);
  return d;
}

void ToolStage::publish(const std::string& topic, const Json& data, bool record) const { t_.emit(topic, data, record); }

// A harness manages its own window: no headroom caps and no stagnation stop.
bool ToolStage::managed() const { return t_.settings.ManagedByHarness || t_.harness; }

// The values one tool round works with, from the model's reply to the verdicts.
struct ToolStage::RoundState {
  // These three belong to the caller of Round, so the state must not outlive that call.
  RoundLoop& loop;
  MidTurn& mid;
  provider::ChatResponse& resp;
  int round = 0;
  // Tells how calls and results are written into the messages: as structured tool rows, or as
  // plain text in assistant and user rows.
  bool native = true;
  std::vector<std::string> offered;
  int64_t headroom = -1;  // -1: unknown
  int64_t cap = 0;
  std::vector<provider::ToolCall> calls;
  // Empty when the calls still have to run, otherwise one outcome per entry of calls, at the same
  // index.
  std::vector<PreExec> pre;
  // all_terminate starts true and counts only together with any_terminate, so a round without a
  // single terminate result does not end the turn.
  bool repeat_final = false, any_terminate = false, all_terminate = true;
};

RoundVerdict ToolStage::Round(RoundLoop& loop, MidTurn& mid, provider::ChatResponse& resp,
                              const std::vector<provider::ToolDef>& tools, int round, bool native) {
  RoundState rs{loop, mid, resp, round, native};
  rs.offered.reserve(tools.size());
  for (const auto& t : tools) rs.offered.push_back(t.Function.Name);
  // The order matters. The cap is shared by the number of calls as sent, then duplicates go and
  // names are repaired, and only then is the assistant row written, so that it carries the calls
  // that really run. Their results must follow it in the messages.
  resultCap(rs);
  pickCalls(rs);
  assistantRow(rs);
  // oneCall appends to this list without checking it, so it has to exist before the first call.
  if (!loop.turn.ToolCalls) loop.turn.ToolCalls = std::vector<Json>{};
  auto touch = [&g = t_.guard] { g.Touch(); };
  auto beat = [this, touch] { return BeatWhileRunning(t_.ctx, t_.envs.StallTimeout, touch, t_.eng.timers()); };
  // A qualifying batch has finished before the loop below announces its first call. The loop then
  // publishes calls and results in the model's order, whichever finished first.
  rs.pre = PreExecuteBatch(
      t_.ctx, t_.eng.toolCalls_, rs.calls, [this](std::string_view tool) { return ParallelTool(t_.eng, tool); },
      [this](const provider::ToolCall& c) { return completeArgs(c); },
      [this](const base::Context& c, const std::string& name, const Json& args) { return callTool(c, name, args); },
      t_.eng.MaxParallelTools, beat, touch);
  for (std::size_t i = 0; i < rs.calls.size(); ++i) {
    // A stopped turn runs no further tool: the loop ends after this round.
    if (t_.ctx.Done()) break;
    oneCall(rs, i);
  }
  return verdicts(rs);
}

void ToolStage::note(const RoundState& rs, const std::string& text, const Json& extra) const {
  Json d{{"chat_id", t_.chat_id}, {"round", rs.round}};
  // Copied before the note text is set, so an extra key named note cannot replace it.
  for (const auto& [k, v] : extra.items()) d[k] = v;
  d["note"] = text;
  publish("chat.note", withSid(std::move(d)));
}

// The round's cap: the window's headroom shared among the calls as the model sent them.
void ToolStage::resultCap(RoundState& rs) const {
  const auto& resp = rs.resp;
  rs.cap = t_.result_budget;
  if (t_.settings.ContextWindow > 0 && resp.PromptTokens > 0 && !managed()) {
    // With a window of 8192, 5000 prompt tokens and 500 completion tokens the headroom is 1668,
    // and the cap is 3 * 1348 = 4044 unless the result budget is lower. Two calls then get 2022
    // each. When the window or the token count is unknown, headroom stays at -1 and the window
    // verdict is skipped.
    rs.headroom = std::max<int64_t>(t_.settings.ContextWindow - resp.PromptTokens - resp.CompletionTokens - 1024, 0);
    rs.cap = std::min<int64_t>(t_.result_budget, 3 * std::max<int64_t>(rs.headroom - 320, 0));
  }
  if (resp.ToolCalls.size() > 1) rs.cap /= static_cast<int64_t>(resp.ToolCalls.size());
  // The floor holds even with no headroom left, so a model still sees part of each result.
  rs.cap = std::max<int64_t>(rs.cap, 600);
}

// Duplicates dropped, names repaired.
void ToolStage::pickCalls(RoundState& rs) const {
  std::set<std::string> sigs;
  for (auto& c : rs.resp.ToolCalls) {
    // The first of several equal calls stays. This runs before the repair, so two spellings of one
    // tool name count as different calls here.
    if (rs.resp.ToolCalls.size() > 1 && !sigs.insert(CallSig(c.Function.Name, c.Function.Arguments)).second) continue;
    rs.calls.push_back(c);
  }
  for (auto& c : rs.calls) {
    // Needed before anything looks the tool up, because the parallel hints, the supervisor and the
    // repeat guard all go by name. A name without a clear match is left as it is.
    std::string repaired = NearMissTool(c.Function.Name, rs.offered);
    if (!repaired.empty() && repaired != c.Function.Name) {
      note(rs, fmt::format("tool name {} repaired to {}", base::QuoteGo(c.Function.Name), base::QuoteGo(repaired)),
           Json{{"from", c.Function.Name}, {"to", repaired}});
      c.Function.Name = repaired;
    }
  }
}

void ToolStage::assistantRow(RoundState& rs) const {
  const std::string stripped = StripTextToolCalls(rs.resp.Content);
  if (!base::TrimSpace(stripped).empty()) rs.loop.narration.push_back(stripped);
  provider::Message row;
  row.Role = "assistant";
  if (rs.native) {
    row.Content = stripped;
    // Uses the cleaned list, not the reply's own, so the row holds no dropped duplicate that would
    // stay without a result.
    row.ToolCalls = rs.calls;
  } else {
    // A reply that held nothing but calls would leave this row empty, so a placeholder stands in.
    row.Content = stripped.empty() ? "(requested tool calls \u2014 results follow)" : stripped;
  }
  rs.loop.messages.push_back(std::move(row));
}

// The engine's own keys; the profile's ToolArgs win over them and over the model's.
Json ToolStage::completeArgs(const provider::ToolCall& c) const {
  // Works on a copy: events, the repeat guard and the turn's record keep the arguments as the
  // model sent them. Anything that is not an object, such as the null of a call without arguments,
  // becomes an empty object.
  Json args = c.Function.Arguments.is_object() ? c.Function.Arguments : Json::object();
  args["session_id"] = t_.session_id;
  if (!t_.msg_id.empty()) args["current_message_id"] = t_.msg_id;
  args["approval_mode"] = t_.mode;
  if (t_.profile.ToolArgs && t_.profile.ToolArgs->is_object()) {
    for (const auto& [k, v] : t_.profile.ToolArgs->items()) args[k] = v;
  }
  return args;
}

mcpclient::CallResult ToolStage::callTool(const base::Context& c, const std::string& name, const Json& args) const {
  // Comes back as an ordinary failed call, so the model sees an error and the round goes on.
  if (!t_.eng.Sup) return mcpclient::CallResult{"", {}, base::Error("no tool supervisor")};
  return t_.eng.Sup->CallToolFor(c, name, args, t_.subject);
}

void ToolStage::appendResult(RoundState& rs, const provider::ToolCall& c, const std::string& text) const {
  provider::Message r;
  if (rs.native) {
    r.Role = "tool";
    r.Content = text;
    r.ToolName = c.Function.Name;
    // The id ties the result to its call in the assistant row. In the text form below, the tool
    // name in the first line does that job.
    r.ToolCallID = c.ID;
  } else {
    r.Role = "user";
    r.Content = "TOOL RESULT (" + c.Function.Name + "):\n" + text;
  }
  rs.loop.messages.push_back(std::move(r));
}

// Refused: the arguments did not arrive intact, or there is no name.
void ToolStage::refuseMalformed(RoundState& rs, const provider::ToolCall& c, const Json& call_data) const {
  const std::string& name = c.Function.Name;
  std::string message;
  // The missing name is tested first because the other two messages need one. Listing the offered
  // tools gives the model something to choose from on its next try.
  if (base::TrimSpace(name).empty()) {
    message = "the tool call had no tool name \u2014 call exactly one of: " + base::Join(rs.offered, ", ");
  } else if (ArgsLookCutOff(c.ArgsRaw, rs.resp.DoneReason)) {
    message = fmt::format(
        "the arguments for {} were cut off before the JSON closed \u2014 send the call again with shorter, "
        "complete JSON arguments",
        name);
  } else {
    message = fmt::format(
        "the arguments for {} were not a valid JSON object ({}) \u2014 send the call again with the arguments as "
        "one JSON object",
        name, c.ArgsError);
  }
  // The call is still announced, so listeners see a call and a result for it. The repeat guard and
  // the turn's list of tool calls are not told about it.
  publish("chat.tool_call", call_data);
  const std::string err = ErrorObject(message);
  publish("chat.tool_result", withSid(Json{{"chat_id", t_.chat_id},
                                           {"round", rs.round},
                                           {"tool", name},
                                           {"ms", 0},
                                           {"result", err},
                                           {"preview", err},
                                           {"refused", "malformed_call"},
                                           {"stream_seq", t_.live->Next()}}));
  appendResult(rs, c, err);
  // A refused call did no work, so the round cannot end as tools_done.
  rs.all_terminate = false;
}

// One call alone: the stall guard is touched while it runs, and a call that runs past one
// heartbeat says once what the turn is waiting for.
mcpclient::CallResult ToolStage::runAlone(const RoundState& rs, const provider::ToolCall& c) const {
  // Shared and atomic because the beat may run on another thread than the call.
  auto waited = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> beat = [this, waited, &rs, name = c.Function.Name] {
    t_.guard.Touch();
    // The first beat falls through to the note. Later ones only touch the guard.
    if (waited->exchange(true)) return;
    note(rs, "waiting for " + name, Json{{"waiting_for", name}});
  };
  auto stop = BeatWhileRunning(t_.ctx, t_.envs.StallTimeout, beat, t_.eng.timers());
  auto res = callTool(t_.ctx, c.Function.Name, completeArgs(c));
  // Has to come before the return, because the beat holds a reference to the round's state.
  stop();
  t_.guard.Touch();
  return res;
}

void ToolStage::oneCall(RoundState& rs, std::size_t i) {
  const auto& c = rs.calls[i];
  const std::string& name = c.Function.Name;
  // Built before the check for malformed calls, since a refusal publishes it too. Taking the
  // sequence number here places the call ahead of its images and its result.
  Json call_data = withSid(Json{{"chat_id", t_.chat_id},
                                {"round", rs.round},
                                {"tool", name},
                                {"args", c.Function.Arguments},
                                {"stream_seq", t_.live->Next()}});
  if (!c.ArgsError.empty() || base::TrimSpace(name).empty()) return refuseMalformed(rs, c, call_data);

  publish("chat.tool_call", call_data);
  auto start = std::chrono::steady_clock::now();
  auto [span_ok, span_err] = t_.tracer.Span("tool " + name, "brelm");
  mcpclient::CallResult res;
  // The batch ran exactly these calls, so index i fits both lists.
  if (!rs.pre.empty()) {
    res = mcpclient::CallResult{rs.pre[i].text, rs.pre[i].images, rs.pre[i].err};
    // Moves the start back by the time the call took in the batch. With 1200 ms the duration
    // published below is about 1200, not the instant needed to copy the outcome.
    start -= std::chrono::milliseconds(rs.pre[i].ms);
  } else {
    res = runAlone(rs, c);
  }
  // Images go to the artifacts, never to the model.
  for (const auto& img : res.Images) {
    auto bytes = base::Base64Decode(img.Data);
    // An image that does not decode or is empty is skipped, and the rest of the result is still
    // used.
    if (!bytes || bytes->empty()) continue;
    ArtifactOps::EmitNamed(t_.eng, t_.stored, t_.chat_id, t_.session_id, rs.round, t_.live->Next(), img.MimeType, "",
                           *bytes);
  }
  const bool failed = res.Err.has_value();
  std::string result;
  if (failed) {
    if (span_err) span_err(&*res.Err);
    result = ErrorObject(res.Err->Message());
  } else {
    if (span_ok) span_ok();
    result = res.Text;
  }
  // The guard and weighResult get the whole result, before any cut. A shortened JSON text would no
  // longer parse, and the path of a spill file would make equal results look different.
  auto obs = guard_.Observe(name, c.Function.Arguments, result, failed);
  rs.repeat_final = rs.repeat_final || obs.final;
  weighResult(rs, result, failed);
  if (!obs.warning.empty()) note(rs, "repeated tool call detected \u2014 " + name + " (guidance sent to the model)");
  Spilled sp;
  // Error texts are not spilled, only capped further down.
  if (!failed)
    sp = SpillToolResult(t_.eng.SpillDir, t_.session_id, t_.chat_id, name, rs.round, static_cast<int>(i), result,
                         rs.cap);
  publishResult(rs, name, result, MillisSince(start), obs.runs, sp);
  Json entry{{"round", rs.round},
             {"tool", name},
             {"args", c.Function.Arguments},
             {"result_preview", PreviewResult(result, 300)}};
  if (std::string blocked = brelm::BlockedReason(result); !blocked.empty()) entry["blocked"] = blocked;
  rs.loop.turn.ToolCalls->push_back(std::move(entry));

  std::string text = sp.spilled ? sp.text : CapToolResult(result, rs.cap);
  // Added after the cut so that the warning itself cannot be cut away.
  if (!obs.warning.empty()) text += "\n\n" + obs.warning;
  // Refunded rounds do not count toward the budget, and the notice is left out when the final
  // round has already been set.
  if (!budget_noticed_ && !rs.loop.final_round && NearBudget(t_.ctx, rs.round - rs.loop.refunded, t_.max_rounds)) {
    text += kBudgetNotice;
    t_.eng.Note("debug", "loop", t_.chat_id + ": near-budget wrap-up notice injected");
    budget_noticed_ = true;
  }
  appendResult(rs, c, text);
}

// What a result tells the turn: a change made, a verification run, nothing left to do.
void ToolStage::weighResult(RoundState& rs, const std::string& result, bool failed) {
  // Returning here keeps a failed call from counting as a change or a verification, and one
  // failure is enough to rule out tools_done.
  if (failed) {
    rs.all_terminate = false;
    return;
  }
  const bool terminate = ToolResultFlag(result, "terminate");
  // A diff marks a change unless the tool says no_change is true. The path is recorded even when
  // it is empty.
  if (ToolResultHas(result, "diff") && !ToolResultFlag(result, "no_change")) {
    found_.changed_paths.push_back(ToolResultPath(result));
    rs.loop.turn.Mutated = true;
  }
  // The presence of the key is enough: an exit_code of 1 also shows that a check was run. Whether
  // it succeeded is not judged here.
  if (ToolResultHas(result, "passed") || ToolResultHas(result, "tests_passed") || ToolResultHas(result, "exit_code")) {
    found_.verification_seen = true;
    rs.loop.turn.Verified = true;
  }
  rs.any_terminate = rs.any_terminate || terminate;
  // If one of two calls reports terminate and the other does not, any is true and all is false, so
  // the turn goes on.
  rs.all_terminate = rs.all_terminate && terminate;
}

// "chat.tool_result" on the bus (previews), in the run's log (the whole result), and the
// artifacts the call left behind.
void ToolStage::publishResult(const RoundState& rs, const std::string& name, const std::string& result, int64_t ms,
                              int runs, const Spilled& sp) const {
  Json d = withSid(Json{{"chat_id", t_.chat_id},
                        {"tool", name},
                        {"ms", ms},
                        {"preview", PreviewResult(result, 300)},
                        {"result", PreviewResult(result, 16000)},
                        {"repeat_n", runs},
                        {"stream_seq", t_.live->Next()}});
  if (sp.spilled) d["spill_path"] = sp.path;
  // Measured on the raw result: 20000 bytes give 4000 here.
  if (result.size() > 16000) d["elided_chars"] = static_cast<int64_t>(result.size()) - 16000;
  t_.eng.publish("chat.tool_result", d);
  ArtifactOps::EmitFileDiff(t_.eng, t_.chat_id, t_.session_id, rs.round, name, t_.stored, result);
  ArtifactOps::MidTurnImageSweep(
      t_.eng, t_.stored, t_.chat_id, t_.session_id, t_.turn_start, [this] { return t_.live->Next(); },
      base::HasPrefix(base::ToLower(base::TrimSpace(t_.model)), "codex-cli"));
  // A copy, so the whole result goes into the run's log while the tracer below gets the event with
  // the shortened texts.
  Json full = d;
  full["result_full"] = result;
  t_.eng.AppendRunEvent(t_.stored, t_.chat_id, "chat.tool_result", full);
  t_.tracer.AddWire(d);
}

// The verdicts, the first that makes the round final stopping the later ones.
RoundVerdict ToolStage::verdicts(RoundState& rs) {
  RoundVerdict v;
  // Ends the tool use: the prompt joins the messages as a user row, and the final flag makes the
  // checks below skip themselves.
  auto make_final = [&](const std::string& prompt, const std::string& key, const std::string& text) {
    rs.loop.messages.push_back(UserRow(prompt));
    v = RoundVerdict{true, key, text};
  };
  // Closes the round in the guard, so it has to run once in each round, also for a managed turn
  // that then ignores the answer.
  auto [message, final] = guard_.RoundEnd();
  if (final && !managed()) {
    rs.loop.messages.push_back(UserRow(kRepetitionStop));
    note(rs, "repeated rounds added no new information \u2014 answering with what has been done");
    v = RoundVerdict{true, "stagnant", "repeated rounds added no new information"};
  } else if (!final && !message.empty() && !managed()) {
    // The warning round is not final, so the model keeps its tools for another try.
    rs.loop.messages.push_back(UserRow(message));
    t_.eng.Note("debug", "loop",
                t_.chat_id + ": stagnant round \u2014 warned the model once before forcing the final answer");
  }
  if (!v.final && rs.repeat_final) {
    note(rs, "the same tool call kept repeating with no new result \u2014 answering with what has been done");
    make_final(kRepetitionStop, "repeat_tool", "the same tool call kept repeating with no new result");
  }
  if (!v.final && rs.any_terminate && rs.all_terminate) {
    note(rs, "the tool reported nothing left to change \u2014 answering with what has been done");
    make_final(kRepetitionStop, "tools_done", "the tools reported nothing left to change");
  }
  // With a window of 8192 the reserve is 2048, so the headroom of 1668 from the example above
  // would trigger this. PostResults comes last in the condition and therefore runs only when the
  // window is short. If it returns true, the fold takes the place of the verdict.
  if (!v.final && rs.headroom >= 0 && rs.headroom < FinalRoundReserve(t_.settings.ContextWindow) &&
      !rs.mid.PostResults(rs.round, rs.resp.PromptTokens, rs.resp.CompletionTokens, rs.loop.messages,
                          rs.loop.ledger_row, rs.loop.final_round)) {
    note(rs, fmt::format("context window nearly full ({} of {} tokens before this round's results) \u2014 answering "
                         "with what has been gathered",
                         rs.resp.PromptTokens + rs.resp.CompletionTokens, t_.settings.ContextWindow));
    make_final(kWindowStop, "window_full", "the context window was nearly full");
  }
  // Round 12 with 2 refunded counts as 10, so with a maximum of 10 the wall is reached here and
  // not two rounds earlier.
  if (!v.final && rs.round - rs.loop.refunded >= t_.max_rounds) {
    note(rs,
         fmt::format("tool-round budget reached ({} rounds) \u2014 answering with what has been gathered. Hitting "
                     "this wall means the model never signalled completion; if it recurs, the loop's done-detection "
                     "needs review.",
                     t_.max_rounds),
         Json{{"wall_hit", true}});
    make_final(kBudgetStop, "round_wall", fmt::format("the tool-round budget ({} rounds) ran out", t_.max_rounds));
  }
  return v;
}

}  // namespace tovrani::chat

// The tool stage: one round's tool calls through the supervisor, each result capped or spilled
// into the message list, and the verdicts that make the next round the final one.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/crypto.hpp"
#include "base/strings.hpp"
#include "brainlog/brainlog.hpp"
#include "brelm/brelm.hpp"
#include "chat/context.hpp"
#include "chat/gates.hpp"
#include "chat/tools.hpp"

namespace tovrani::chat {

using namespace std::chrono_literals;

const std::set<std::string, std::less<>> kReadOnlyTools = {
    "file_read",       "file_search",     "lumaweb_search",  "lumaweb_node",  "lumaweb_callers", "lumaweb_callees",
    "lumaweb_files",   "lumaweb_context", "lumaweb_explore", "lumaweb_impact", "lumaweb_status",  "web_fetch",
    "web_fetch_raw",   "web_search",      "web_extract",     "skill_list",    "skill_load",      "agent_list",
    "delegate_status", "session_recall",  "tovrani_models"};

namespace {

constexpr std::string_view kBudgetNotice =
    "\n\n[Budget notice: this turn is close to its round/time budget. Bring the work to a safe close now \u2014 "
    "finish the current step, then give your final answer. Do not start new lines of work.]";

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

int64_t MillisSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

// ---------------------------------------------------------------- helpers

int64_t FinalRoundReserve(int64_t w) {
  if (w <= 0) return 3072;
  return std::clamp<int64_t>(w / 4, 768, 3072);
}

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

std::string NormalizeToolName(std::string_view name) {
  std::string n(base::TrimSpace(name));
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
    if (len == 0) len = 1;
    char c = n[i];
    if (c == '-' || c == ' ' || c == '.') {
      out.push_back('_');
    } else if (len == 1 && c >= 'A' && c <= 'Z') {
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
  if (b == std::string::npos) return "";
  std::size_t e = out.find_last_not_of('_');
  return out.substr(b, e - b + 1);
}

std::string NearMissTool(std::string_view name_in, const std::vector<std::string>& offered) {
  std::string name(name_in);
  if (base::HasPrefix(name, "mcp__")) {
    std::size_t last = name.rfind("__");
    if (last != std::string::npos && last > 5) name = name.substr(last + 2);
  }
  const std::string key = NormalizeToolName(name);
  if (key.empty()) return "";
  std::string match;
  for (const auto& o : offered) {
    if (o == name) return o;
    if (NormalizeToolName(o) == key) {
      if (!match.empty() && match != o) return "";
      match = o;
    }
  }
  return match;
}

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

std::string ToolResultPath(std::string_view result) {
  auto o = base::json::ParseObject(result);
  if (!o) return "";
  if (std::string t = base::json::GetString(*o, "target_file"); !t.empty()) return t;
  return base::json::GetString(*o, "path");
}

bool IsToolCallParseError(const base::Error* err) {
  if (err == nullptr) return false;
  const std::string low = base::ToLower(err->Message());
  for (const char* p : {"xml syntax error", "failed to parse tool call", "error parsing tool call", "invalid tool call"}) {
    if (low.find(p) != std::string::npos) return true;
  }
  return false;
}

std::pair<std::vector<provider::Message>, std::vector<std::size_t>> PopEphemeralRows(std::vector<provider::Message> rows,
                                                                                     int from) {
  std::vector<std::size_t> removed;
  if (from < 0 || static_cast<std::size_t>(from) >= rows.size()) return {std::move(rows), removed};
  std::vector<provider::Message> out(rows.begin(), rows.begin() + from);
  for (std::size_t i = static_cast<std::size_t>(from); i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (r.Role == "user" &&
        std::find(kCorrectivePrompts.begin(), kCorrectivePrompts.end(), r.Content) != kCorrectivePrompts.end()) {
      removed.push_back(out.size());
      continue;
    }
    out.push_back(r);
  }
  return {std::move(out), removed};
}

bool AllMarkdownPaths(const std::vector<std::string>& paths) {
  if (paths.empty()) return false;
  for (const auto& p : paths) {
    std::string t(base::TrimSpace(p));
    std::size_t slash = t.rfind('/');
    std::size_t dot = t.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string ext = base::ToLower(t.substr(dot));
    if (ext != ".md" && ext != ".markdown") return false;
  }
  return true;
}

std::string ErrorObject(std::string_view message) { return "{\"error\": " + base::json::Quote(message) + "}"; }

void Engine::rememberToolMode(const std::string& model, const std::string& mode) {
  // A mode the user or an earlier turn set is never overwritten.
  if (ToolMode && SetToolMode && ToolMode(model).empty()) SetToolMode(model, mode);
}

// ---------------------------------------------------------------- parallel batch

std::vector<PreExec> PreExecuteBatch(const base::Context& ctx, const std::vector<provider::ToolCall>& calls,
                                     const std::function<Json(const provider::ToolCall&)>& completer,
                                     const ToolCaller& call, int limit,
                                     const std::function<std::function<void()>()>& beat,
                                     const std::function<void()>& touch) {
  if (calls.size() < 2) return {};
  for (const auto& c : calls) {
    if (!c.ArgsError.empty() || c.Function.Name.empty() || !kReadOnlyTools.count(c.Function.Name)) return {};
  }
  if (limit < 1) limit = 4;
  if (limit > 8) limit = 8;
  std::vector<PreExec> slots(calls.size());
  // A counting semaphore of min(calls, limit) places; each worker writes only its own slot.
  std::mutex mu;
  std::condition_variable cv;
  int places = static_cast<int>(std::min<std::size_t>(calls.size(), static_cast<std::size_t>(limit)));
  std::function<void()> stop = beat ? beat() : nullptr;
  std::vector<std::thread> workers;
  workers.reserve(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    workers.emplace_back([&, i] {
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return places > 0; });
        --places;
      }
      const auto start = std::chrono::steady_clock::now();
      Json args = completer(calls[i]);
      auto r = call(ctx, calls[i].Function.Name, args);
      slots[i] = PreExec{std::move(r.Text), std::move(r.Images), std::move(r.Err), MillisSince(start)};
      {
        std::lock_guard lk(mu);
        ++places;
      }
      cv.notify_one();
    });
  }
  for (auto& w : workers) w.join();
  if (touch) touch();
  if (stop) stop();
  return slots;
}

// ---------------------------------------------------------------- the stage

Json ToolStage::withSid(Json d) const {
  if (!session_id.empty()) d["session_id"] = session_id;
  return d;
}

void ToolStage::publish(const std::string& topic, const Json& data, bool record) {
  eng.publish(topic, data);
  if (record) eng.AppendRunEvent(stored, chat_id, topic, data);
}

RoundVerdict ToolStage::Round(provider::ChatResponse& resp, std::vector<provider::Message>& messages,
                              const std::vector<provider::ToolDef>& tools, int round, int refunded, int max_rounds,
                              bool native) {
  std::vector<std::string> offered;
  offered.reserve(tools.size());
  for (const auto& t : tools) offered.push_back(t.Function.Name);
  auto note = [&](const std::string& text, Json extra = Json::object()) {
    Json d{{"chat_id", chat_id}, {"round", round}};
    for (const auto& [k, v] : extra.items()) d[k] = v;
    d["note"] = text;
    publish("chat.note", withSid(std::move(d)));
  };

  // The round's cap: the window's headroom shared among the calls as the model sent them.
  int64_t headroom = -1;
  int64_t cap = result_budget;
  if (window > 0 && resp.PromptTokens > 0 && !managed) {
    headroom = std::max<int64_t>(window - resp.PromptTokens - resp.CompletionTokens - 1024, 0);
    cap = std::min<int64_t>(result_budget, 3 * std::max<int64_t>(headroom - 320, 0));
  }
  if (resp.ToolCalls.size() > 1) cap /= static_cast<int64_t>(resp.ToolCalls.size());
  cap = std::max<int64_t>(cap, 600);

  // Duplicates dropped, names repaired.
  std::vector<provider::ToolCall> calls;
  {
    std::set<std::string> sigs;
    for (auto& c : resp.ToolCalls) {
      if (resp.ToolCalls.size() > 1 && !sigs.insert(CallSig(c.Function.Name, c.Function.Arguments)).second) continue;
      calls.push_back(c);
    }
  }
  for (auto& c : calls) {
    std::string repaired = NearMissTool(c.Function.Name, offered);
    if (!repaired.empty() && repaired != c.Function.Name) {
      note(fmt::format("tool name {} repaired to {}", base::QuoteGo(c.Function.Name), base::QuoteGo(repaired)),
           Json{{"from", c.Function.Name}, {"to", repaired}});
      c.Function.Name = repaired;
    }
  }

  // The assistant row.
  const std::string stripped = StripTextToolCalls(resp.Content);
  if (!base::TrimSpace(stripped).empty()) narration.push_back(stripped);
  {
    provider::Message row;
    row.Role = "assistant";
    if (native) {
      row.Content = stripped;
      row.ToolCalls = calls;
    } else {
      row.Content = stripped.empty() ? "(requested tool calls \u2014 results follow)" : stripped;
    }
    messages.push_back(std::move(row));
  }
  if (!turn.ToolCalls) turn.ToolCalls = std::vector<Json>{};

  // The engine's own keys; the profile's ToolArgs win over them and over the model's.
  auto complete = [&](const provider::ToolCall& c) {
    Json args = c.Function.Arguments.is_object() ? c.Function.Arguments : Json::object();
    args["session_id"] = session_id;
    if (!msg_id.empty()) args["current_message_id"] = msg_id;
    args["approval_mode"] = approval_mode;
    if (profile.ToolArgs && profile.ToolArgs->is_object()) {
      for (const auto& [k, v] : profile.ToolArgs->items()) args[k] = v;
    }
    return args;
  };
  const ToolCaller caller = [this](const base::Context& c, const std::string& name,
                                   const Json& args) -> mcpclient::CallResult {
    if (!eng.Sup) return mcpclient::CallResult{"", {}, base::Error("no tool supervisor")};
    return eng.Sup->CallToolFor(c, name, args, subject);
  };
  auto beat = [this] { return BeatWhileRunning(ctx, stall_timeout, touch); };
  std::vector<PreExec> pre = PreExecuteBatch(ctx, calls, complete, caller, eng.MaxParallelTools, beat, touch);

  bool repeat_final = false, any_terminate = false, all_terminate = true;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    const std::string& name = c.Function.Name;
    auto append_result = [&](const std::string& text) {
      provider::Message r;
      if (native) {
        r.Role = "tool";
        r.Content = text;
        r.ToolName = name;
        r.ToolCallID = c.ID;
      } else {
        r.Role = "user";
        r.Content = "TOOL RESULT (" + name + "):\n" + text;
      }
      messages.push_back(std::move(r));
    };
    Json call_data = withSid(Json{{"chat_id", chat_id},
                                  {"round", round},
                                  {"tool", name},
                                  {"args", c.Function.Arguments},
                                  {"stream_seq", live->Next()}});

    // Refused: the arguments did not arrive intact, or there is no name.
    if (!c.ArgsError.empty() || base::TrimSpace(name).empty()) {
      std::string message;
      if (base::TrimSpace(name).empty()) {
        message = "the tool call had no tool name \u2014 call exactly one of: " + base::Join(offered, ", ");
      } else if (ArgsLookCutOff(c.ArgsRaw, resp.DoneReason)) {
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
      publish("chat.tool_call", call_data);
      const std::string err = ErrorObject(message);
      publish("chat.tool_result", withSid(Json{{"chat_id", chat_id},
                                               {"round", round},
                                               {"tool", name},
                                               {"ms", 0},
                                               {"result", err},
                                               {"preview", err},
                                               {"refused", "malformed_call"},
                                               {"stream_seq", live->Next()}}));
      append_result(err);
      all_terminate = false;
      continue;
    }

    publish("chat.tool_call", call_data);
    auto start = std::chrono::steady_clock::now();
    auto [span_ok, span_err] = tracer.Span("tool " + name, "brelm");
    mcpclient::CallResult res;
    if (!pre.empty()) {
      res = mcpclient::CallResult{pre[i].text, pre[i].images, pre[i].err};
      start -= std::chrono::milliseconds(pre[i].ms);
    } else {
      auto stop = BeatWhileRunning(ctx, stall_timeout, touch);
      res = caller(ctx, name, complete(c));
      stop();
      if (touch) touch();
    }

    // Images go to the artifacts, never to the model.
    for (const auto& img : res.Images) {
      auto bytes = base::Base64Decode(img.Data);
      if (!bytes || bytes->empty()) continue;
      ArtifactOps::EmitNamed(eng, stored, chat_id, session_id, round, live->Next(), img.MimeType, "", *bytes);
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

    auto obs = guard.Observe(name, c.Function.Arguments, result, failed);
    repeat_final = repeat_final || obs.final;

    if (failed) {
      all_terminate = false;
    } else {
      const bool terminate = ToolResultFlag(result, "terminate");
      if (ToolResultHas(result, "diff") && !ToolResultFlag(result, "no_change")) {
        changed_paths.push_back(ToolResultPath(result));
        turn.Mutated = true;
      }
      if (ToolResultHas(result, "passed") || ToolResultHas(result, "tests_passed") ||
          ToolResultHas(result, "exit_code")) {
        verification_seen = true;
        turn.Verified = true;
      }
      any_terminate = any_terminate || terminate;
      all_terminate = all_terminate && terminate;
    }
    if (!obs.warning.empty()) note("repeated tool call detected \u2014 " + name + " (guidance sent to the model)");

    Spilled sp;
    if (!failed) sp = SpillToolResult(eng.SpillDir, session_id, chat_id, name, round, static_cast<int>(i), result, cap);

    Json d = withSid(Json{{"chat_id", chat_id},
                          {"tool", name},
                          {"ms", MillisSince(start)},
                          {"preview", PreviewResult(result, 300)},
                          {"result", PreviewResult(result, 16000)},
                          {"repeat_n", obs.runs},
                          {"stream_seq", live->Next()}});
    if (sp.spilled) d["spill_path"] = sp.path;
    if (result.size() > 16000) d["elided_chars"] = static_cast<int64_t>(result.size()) - 16000;
    eng.publish("chat.tool_result", d);
    ArtifactOps::EmitFileDiff(eng, chat_id, session_id, round, name, stored, result);
    ArtifactOps::MidTurnImageSweep(eng, stored, chat_id, session_id, turn_start, [this] { return live->Next(); },
                                   base::HasPrefix(base::ToLower(base::TrimSpace(model)), "codex-cli"));
    {
      Json full = d;
      full["result_full"] = result;
      eng.AppendRunEvent(stored, chat_id, "chat.tool_result", full);
    }
    tracer.AddWire(d);

    Json entry{{"round", round},
               {"tool", name},
               {"args", c.Function.Arguments},
               {"result_preview", PreviewResult(result, 300)}};
    if (std::string blocked = brelm::BlockedReason(result); !blocked.empty()) entry["blocked"] = blocked;
    turn.ToolCalls->push_back(std::move(entry));

    std::string text = sp.spilled ? sp.text : CapToolResult(result, cap);
    if (!obs.warning.empty()) text += "\n\n" + obs.warning;
    if (!budget_noticed && !final_round && NearBudget(ctx, round - refunded, max_rounds)) {
      text += kBudgetNotice;
      brainlog::Append("debug", "loop", chat_id + ": near-budget wrap-up notice injected");
      budget_noticed = true;
    }
    append_result(text);
  }

  // The verdicts, the first that makes the round final stopping the later ones.
  RoundVerdict v;
  auto make_final = [&](const std::string& prompt, const std::string& key, const std::string& text) {
    messages.push_back(UserRow(prompt));
    v.final = true;
    v.key = key;
    v.text = text;
  };
  {
    auto [message, final] = guard.RoundEnd();
    if (final && !managed) {
      messages.push_back(UserRow(kRepetitionStop));
      note("repeated rounds added no new information \u2014 answering with what has been done");
      v = RoundVerdict{true, "stagnant", "repeated rounds added no new information"};
    } else if (!final && !message.empty() && !managed) {
      messages.push_back(UserRow(message));
      brainlog::Append("debug", "loop", chat_id + ": stagnant round \u2014 warned the model once before forcing the final answer");
    }
  }
  if (!v.final && repeat_final) {
    note("the same tool call kept repeating with no new result \u2014 answering with what has been done");
    make_final(kRepetitionStop, "repeat_tool", "the same tool call kept repeating with no new result");
  }
  if (!v.final && any_terminate && all_terminate) {
    note("the tool reported nothing left to change \u2014 answering with what has been done");
    make_final(kRepetitionStop, "tools_done", "the tools reported nothing left to change");
  }
  if (!v.final && headroom >= 0 && headroom < FinalRoundReserve(window) &&
      !(midTurnRequest && midTurnRequest(round, resp, messages))) {
    note(fmt::format("context window nearly full ({} of {} tokens before this round's results) \u2014 answering "
                     "with what has been gathered",
                     resp.PromptTokens + resp.CompletionTokens, window));
    make_final(kWindowStop, "window_full", "the context window was nearly full");
  }
  if (!v.final && round - refunded >= max_rounds) {
    note(fmt::format("tool-round budget reached ({} rounds) \u2014 answering with what has been gathered. Hitting "
                     "this wall means the model never signalled completion; if it recurs, the loop's done-detection "
                     "needs review.",
                     max_rounds),
         Json{{"wall_hit", true}});
    make_final(kBudgetStop, "round_wall", fmt::format("the tool-round budget ({} rounds) ran out", max_rounds));
  }
  return v;
}

}  // namespace tovrani::chat

// The bridges to the running engine: Claude Code's permission prompt and question tool, the
// agent tools and the outside tools. Every failure ends as the text of a tool result.
#include <filesystem>

#include "agents/agents.hpp"
#include "auth/auth.hpp"
#include "auth/guard.hpp"
#include "base/strings.hpp"
#include "brelm/tools/fileops/fileops.hpp"
#include "mcp/internal.hpp"
#include "mcp/mcp.hpp"
#include "net/http.hpp"
#include "net/http_client.hpp"
#include "vaulet/vaulet.hpp"

namespace tovrani::mcp {

namespace internal {

// Every call to the engine in these bridges goes through here. An error means that no complete
// reply was obtained; a reply with any HTTP status counts as a result, so callers have to check
// status and over_limit themselves. The wait can be bounded by ctx, by client_limit or by both.
base::Result<EngineReply> EngineDo(const base::Context& ctx, std::string_view method, const std::string& url,
                                   const std::string* json_body, std::chrono::milliseconds client_limit,
                                   std::size_t limit) {
  // Only a known engine gets the access code; an empty base leaves a bare path here.
  if (!base::HasPrefix(url, "http://") && !base::HasPrefix(url, "https://")) return base::Fail(std::string(kNoEngine));
  net::ClientRequest req;
  req.method = std::string(method);
  req.url = url;
  if (json_body) {
    req.body = *json_body;
    req.header.Set("Content-Type", "application/json");
  }
  auth::AttachEngineToken(req);
  net::Client client;
  client.timeout = client_limit;
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return base::Fail(resp.error());
  EngineReply out;
  out.status = resp->status;
  out.reason = std::string(net::StatusText(resp->status));
  // One byte more than the limit is requested, so a body of exactly the limit can be told from a
  // longer one. With 4 MiB, 4194304 bytes pass as they are, while 4194305 are cut back and
  // flagged.
  auto body = resp->ReadAll(limit + 1);
  // Closed before the read is judged, so the response is released on the error path too.
  resp->Close();
  if (!body) return base::Fail(body.error());
  out.body = std::move(*body);
  if (out.body.size() > limit) {
    out.body.resize(limit);
    out.over_limit = true;
  }
  return out;
}

}  // namespace internal

namespace {

using base::json::Object;
using internal::EngineDo;
using namespace std::chrono_literals;

constexpr std::size_t k4MiB = 4u << 20;
constexpr std::size_t k8MiB = 8u << 20;

std::string deny(std::string_view message) {
  return Object{{"behavior", "deny"}, {"message", std::string(message)}}.Marshal();
}

// updatedInput is the input the permitted call goes on with: unchanged for an ordinary tool,
// extended with the answers for a question.
std::string allow(const Json& input) { return Object{{"behavior", "allow"}, {"updatedInput", input}}.Marshal(); }

// A missing key, a value that is not a string and a parent that is not an object all give "", so
// callers only test for emptiness.
std::string textOf(const Json& obj, std::string_view key) {
  const Json* v = obj.is_object() ? base::json::Field(obj, key) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : "";
}

// The pointer leads into obj and is valid only as long as obj is. A member holding null is
// returned as present, so callers that treat null as missing have to test for it.
const Json* memberOf(const Json& obj, std::string_view key) {
  return obj.is_object() ? base::json::Field(obj, key) : nullptr;
}

std::string workingFolder() {
  // The error_code form does not throw; when the folder can't be determined the result is an empty
  // string.
  std::error_code ec;
  return std::filesystem::current_path(ec).string();
}

std::string failedText(std::string_view error) {
  return Object{{"ok", false}, {"error", std::string(error)}}.Marshal();
}

}  // namespace

// ---------------------------------------------------------------- approvals

base::Result<bool> requestApproval(const Env& env, std::string_view tool, const Json& input, const Json* changes) {
  // An error from this function means that no decision was obtained, while false means the engine
  // answered without allowing the call. approvalPrompt denies in both cases but words them
  // differently.
  if (env.ApprovalURL.empty()) return base::Fail("approval URL is not configured");
  std::string name(base::TrimSpace(tool));
  Json body = Json::object();
  body["label"] = LabelForTool(name, input);
  body["tool"] = name;
  body["args"] = input;
  body["origin"] = ApprovalOrigin(env);
  body["session"] = env.Session;
  // "auto" is sent as "ask"; every other mode goes out unchanged.
  body["mode"] = env.Approval == "auto" ? std::string("ask") : env.Approval;
  // Changes handed in by the caller win when they are a non-empty array. Otherwise a preview is
  // worked out from the tool and its input, and if that is empty as well the member is left out.
  if (changes && changes->is_array() && !changes->empty()) {
    body["changes"] = *changes;
  } else if (auto previews = brelm::tools::fileops::PreviewFileChanges(workingFolder(), name, input);
             !previews.empty()) {
    body["changes"] = previews;
  }
  std::string text = base::json::Marshal(body);
  // The deadline sits in the context, so the client limit below is passed as 0.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), ApprovalDeadline(env));
  auto reply = EngineDo(ctx, "POST", env.ApprovalURL, &text, 0ms, k4MiB);
  cancel();
  if (!reply) return base::Fail(reply.error());
  if (reply->status != 200) {
    // The engine's text is cut to its first 4096 bytes, so a long error page does not fill the
    // message.
    std::string first = reply->body.substr(0, 4096);
    return base::Fail(base::Errorf("HTTP {}: {}", reply->status, base::TrimSpace(first)));
  }
  auto doc = base::json::ParseRecord(reply->body);
  // A cut body is refused even if the part that is left happens to parse, because a decision must
  // not rest on half a reply.
  if (!doc || reply->over_limit) return base::Fail("invalid approval reply");
  return base::json::GetBool(*doc, "allow");
}

std::string approvalPrompt(const Env& env, const Json& args) {
  std::string tool(base::TrimSpace(textOf(args, "tool_name")));
  // Both spellings of the name are accepted. The second is read only when the first is missing or
  // blank.
  if (tool.empty()) tool = std::string(base::TrimSpace(textOf(args, "toolName")));
  Json input = Json::object();
  // "input" goes before "tool_input", and null counts as missing. With neither, the input stays an
  // empty object.
  if (const Json* v = memberOf(args, "input"); v && !v->is_null()) {
    input = *v;
  } else if (const Json* w = memberOf(args, "tool_input"); w && !w->is_null()) {
    input = *w;
  }
  // Questions branch off before the approval request: the user is asked the questions themselves,
  // and the answers travel back in the permission reply.
  if (tool == "AskUserQuestion") return askUserQuestionBridge(env, input);
  auto allowed = requestApproval(env, tool, input);
  // A broken bridge denies the call, so a tool never runs just because nobody could be asked.
  if (!allowed) return deny("Tovrani approval bridge failed: " + allowed.error().Message());
  if (*allowed) return allow(input);
  return deny("Denied in Tovrani");
}

// ---------------------------------------------------------------- Claude Code's questions

std::string askUserQuestionBridge(const Env& env, const Json& input) {
  namespace ask = brelm::tools::ask;
  std::vector<ask::Question> questions;
  const Json* list = memberOf(input, "questions");
  if (list && list->is_array()) {
    for (const auto& q : *list) {
      if (!q.is_object()) continue;
      ask::Question out;
      out.Question = textOf(q, "question");
      // An entry without question text is dropped, so this vector can be shorter than the incoming
      // list. Answers are matched to it by index: if the second of three entries is blank, answer
      // 1 belongs to the third.
      if (out.Question.empty()) continue;
      out.Header = textOf(q, "header");
      if (const Json* m = memberOf(q, "multiSelect"); m && m->is_boolean()) out.MultiSelect = m->get<bool>();
      if (const Json* opts = memberOf(q, "options"); opts && opts->is_array()) {
        for (const auto& o : *opts) {
          if (o.is_object()) out.Options.push_back({textOf(o, "label"), textOf(o, "description")});
        }
      }
      questions.push_back(std::move(out));
    }
  }
  if (questions.empty()) return deny("AskUserQuestion carried no answerable questions.");
  auto asker = newAsker(env);
  if (!asker) return deny("Tovrani's question bridge is not configured; the user could not be asked.");
  // The wait has no deadline of its own: the user answers when they answer.
  auto answers = asker->Ask(base::Context::Background(), env.Session, questions);
  if (!answers) return deny("The user did not answer the questions.");
  Json map = Json::object();
  // The bound is the shorter of the two vectors, so missing answers leave questions open and
  // surplus ones are ignored.
  for (std::size_t i = 0; i < answers->size() && i < questions.size(); ++i) {
    const auto& a = (*answers)[i];
    const auto& q = questions[i];
    // Typed text goes before any selection. Without it a multi-select question gets the whole
    // array and a single one just the first choice; a question with neither gets no entry.
    if (!a.Text.empty()) {
      map[q.Question] = a.Text;
    } else if (q.MultiSelect && !a.Selected.empty()) {
      map[q.Question] = a.Selected;
    } else if (!a.Selected.empty()) {
      map[q.Question] = a.Selected.front();
    }
  }
  if (map.empty()) return deny("The user did not answer the questions.");
  Json updated = Json::object();
  // The list goes back as it came, including the entries skipped above. Only the answers are keyed
  // by question text.
  updated["questions"] = list ? *list : Json();
  updated["answers"] = map;
  return allow(updated);
}

// ---------------------------------------------------------------- agents

std::vector<OfflineAgent> ReadOfflineAgents(const std::string& folder) {
  std::vector<OfflineAgent> out;
  for (const auto& def : vaulet::Load(folder).Agents) {
    // The model and the enabled state are looked up through the folder and the agent's name, so
    // they can differ from what the definition itself says.
    out.push_back({.Name = def.Name,
                   .Model = agents::ResolveModel(folder, def.Name, def.Model),
                   .Schedule = def.Schedule,
                   .System = def.System,
                   .Enabled = agents::IsEnabled(folder, def.Name)});
  }
  return out;
}

// The running engine is asked first, with 5 seconds to answer. A failed call, another status, an
// oversized body or an unexpected shape all lead to the definitions on disk, so the list also
// works while the engine is down.
std::string handleAgentList(const Env& env) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  auto reply = EngineDo(ctx, "GET", EngineBase(env) + "/api/agents", nullptr, 0ms, k8MiB);
  cancel();
  if (reply && reply->status == 200 && !reply->over_limit) {
    auto doc = base::json::ParseRecord(reply->body);
    const Json* agents = doc ? base::json::Field(*doc, "agents") : nullptr;
    // A null list is a valid answer that means no agents. It is reported as an empty list and does
    // not lead to the files on disk.
    if (agents && (agents->is_array() || agents->is_null())) {
      if (agents->is_array() && !agents->empty()) {
        return Object{{"ok", true}, {"count", agents->size()}, {"agents", *agents}}.Marshal();
      }
      return Object{{"ok", true},
                    {"agents", Json::array()},
                    {"note", "This Tovrani has no agents configured yet. Create one in the Tovrani UI (Agents)."}}
          .Marshal();
    }
  }
  std::string folder = env.DataDir;
  if (folder.empty()) {
    std::error_code ec;
    folder = std::filesystem::current_path(ec).string();
  }
  const std::vector<OfflineAgent> found = ReadOfflineAgents(folder);
  if (found.empty()) {
    return Object{{"ok", true},
                  {"agents", Json::array()},
                  {"note",
                   "This Tovrani has no agents configured yet. Create one in the Tovrani UI (Agents), or drop a "
                   "vaulet.json under <data>/vaulets/<name>/."}}
        .Marshal();
  }
  std::vector<Object> list;
  list.reserve(found.size());
  for (const auto& a : found) {
    Object e{{"name", a.Name}, {"model", a.Model}, {"enabled", a.Enabled}};
    // Schedule and purpose are left out when empty, so their presence alone tells that the agent
    // has one.
    if (!a.Schedule.empty()) e.Add("schedule", a.Schedule);
    if (std::string p = AgentPurpose(a.System); !p.empty()) e.Add("purpose", p);
    list.push_back(std::move(e));
  }
  return Object{{"ok", true}, {"count", found.size()}, {"agents", std::move(list)}}.Marshal();
}

CallOutcome handleInvokeAgent(const Env& env, const Json& args) {
  std::string name(base::TrimSpace(textOf(args, "name")));
  std::string task(base::TrimSpace(textOf(args, "task")));
  // The second member of the outcome marks it as an error; the text beside it is still a JSON
  // object.
  if (name.empty() || task.empty()) return {failedText("invoke_agent needs both name and task"), true};
  std::string body = Object{{"name", name}, {"task", task}}.Marshal();
  const std::string base = EngineBase(env);
  // An agent run can involve many steps, so the wait is bounded at two hours, not seconds.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::hours(2));
  auto reply = EngineDo(ctx, "POST", base + "/api/agents/invoke", &body, 0ms, k8MiB);
  cancel();
  if (!reply) {
    // With such a base EngineDo refused before sending anything, so its message stands alone;
    // saying that the engine did not answer at an address would mislead.
    if (!base::HasPrefix(base, "http://") && !base::HasPrefix(base, "https://")) {
      return {failedText(reply.error().Message()), true};
    }
    return {failedText("the Tovrani engine did not answer at " + base + ": " + reply.error().Message()), true};
  }
  // A cut body is not parsed at all. It ends in the same rejection as a bad status, so that
  // message can also name HTTP 200.
  auto doc = reply->over_limit ? std::nullopt : base::json::ParseObject(reply->body);
  if (!doc || reply->status != 200) {
    return {failedText("the Tovrani engine rejected the agent call (HTTP " + std::to_string(reply->status) + ")"),
            true};
  }
  // A 200 reply can still carry a failed run. A blank error counts as none, while a real one is
  // passed on untrimmed together with the agent's name.
  if (std::string err = textOf(*doc, "error"); !base::TrimSpace(err).empty()) {
    return {Object{{"ok", false}, {"agent", name}, {"error", err}}.Marshal(), true};
  }
  Object v{{"ok", true}, {"agent", name}, {"answer", textOf(*doc, "answer")}};
  if (std::string run = textOf(*doc, "run_session_id"); !run.empty()) v.Add("run_session_id", run);
  // Copied in whatever JSON form the engine sent, and left out when absent.
  if (const Json* r = memberOf(*doc, "rounds")) v.Add("rounds", *r);
  if (const Json* t = memberOf(*doc, "tool_calls")) v.Add("tool_calls", *t);
  return {v.Marshal(), false};
}

// ---------------------------------------------------------------- outside tools

std::vector<ExternalTool> externalTools(const Env& env) {
  // Every failure gives an empty list, so an unreachable engine looks the same as one without
  // outside tools.
  auto reply = EngineDo(base::Context::Background(), "GET", EngineBase(env) + "/api/tools", nullptr, 10s, k4MiB);
  if (!reply || reply->status != 200 || reply->over_limit) return {};
  auto doc = base::json::Parse(reply->body);
  if (!doc || !doc->is_array()) return {};
  std::vector<ExternalTool> out;
  for (const auto& row : *doc) {
    // One malformed row discards the whole list, including the tools gathered so far, as the reply
    // then does not have the expected form.
    if (!row.is_object()) return {};
    std::string name = textOf(row, "name"), service = textOf(row, "service");
    if (name.empty() || service == "brelm" || service == "agents") continue;
    const Json* enabled = memberOf(row, "enabled");
    // A tool has to be enabled by an explicit true; a missing or non-boolean flag keeps it out.
    if (!enabled || !enabled->is_boolean() || !enabled->get<bool>()) continue;
    // The opposite default from the flag above: only an explicit false removes the tool, so a row
    // that says nothing about its service stays in.
    if (const Json* live = memberOf(row, "service_live"); live && live->is_boolean() && !live->get<bool>()) continue;
    ExternalTool t;
    t.Service = service;
    t.Name = name;
    // callExternal turns this name back into the tool's own with ToolOfWireName, so the two
    // conversions have to stay in step.
    t.Wire = WireName(service, name);
    t.Description = textOf(row, "description");
    if (const Json* s = memberOf(row, "inputSchema"); s && !s->is_null()) t.InputSchema = base::json::Marshal(*s);
    out.push_back(std::move(t));
  }
  return out;
}

CallOutcome callExternal(const base::Context& ctx, const Env& env, std::string_view wire, const Json& args) {
  auto tool = ToolOfWireName(wire);
  if (!tool) return {"unknown external tool: " + std::string(wire), true};
  // A copy is edited, since the caller's arguments are const. Arguments that are not an object are
  // replaced by an empty one.
  Json a = args.is_object() ? args : Json::object();
  // The agent never speaks for the session or the approval mode: those come from the
  // environment the engine started this server with.
  a.erase("approval_mode");
  a.erase("session_id");
  a.erase("current_message_id");
  // Both values are put back only when the environment has them. current_message_id is removed and
  // not replaced.
  if (!env.Approval.empty()) a["approval_mode"] = env.Approval;
  if (env.HasSession()) a["session_id"] = env.Session;
  Json body = Json::object();
  body["tool"] = *tool;
  body["args"] = std::move(a);
  std::string text = base::json::Marshal(body);
  auto reply = EngineDo(ctx, "POST", EngineBase(env) + "/api/call", &text, 600s, k8MiB);
  if (!reply) return {"external tool call failed (is Tovrani running?): " + reply.error().Message(), true};
  if (reply->status != 200) {
    return {"engine returned HTTP " + std::to_string(reply->status) + " for " + *tool + ": " +
                std::string(base::TrimSpace(reply->body)),
            true};
  }
  auto doc = reply->over_limit ? std::nullopt : base::json::ParseRecord(reply->body);
  if (!doc) return {"engine returned an unreadable response for " + *tool, true};
  const Json* err = base::json::Field(*doc, "error");
  // The error is looked at before the result, so a reply with both counts as failed. Null or blank
  // text means no error.
  if (err && err->is_string() && !base::TrimSpace(err->get<std::string>()).empty()) {
    return {err->get<std::string>(), true};
  }
  // An error of another type, such as an object, can't be shown as plain text, and ignoring it
  // would report a failure as success.
  if (err && !err->is_string() && !err->is_null()) return {"engine returned an unreadable response for " + *tool, true};
  const Json* result = base::json::Field(*doc, "result");
  // A tool that returns nothing has still succeeded, so the text is empty and the error flag stays
  // off.
  if (!result || result->is_null()) return {"", false};
  // A string is returned bare; marshalling it would wrap it in quotes and escape its line breaks.
  if (result->is_string()) return {result->get<std::string>(), false};
  return {base::json::Marshal(*result), false};
}

}  // namespace tovrani::mcp

// Codex's own requests during a turn: approvals and MCP elicitations through the approval bridge,
// user-input questions through the engine's question endpoint.
#include <array>

#include <fmt/format.h>

#include "auth/guard.hpp"
#include "base/strings.hpp"
#include "net/http_client.hpp"
#include "runtime/cli/codex.hpp"
#include "runtime/cli/turn.hpp"

namespace tovrani::runtime::cli {
namespace {

constexpr auto kQuestionLimit = std::chrono::seconds(660);
constexpr std::size_t kQuestionReplyLimit = 1u << 20;
// Compared word for word with the bridge's reason, so these texts must stay equal to what the
// bridge sends; a reason that differs by one character is reported as a real denial.
constexpr std::array<std::string_view, 4> kNotAnswered = {"turn cancelled", "timed out waiting for approval",
                                                          "no surface could reach you to ask",
                                                          "no approval surface is attached to this run"};

// A value printed as plain text: a text as it is, a list as its items inside brackets, null as
// "<nil>", anything else as JSON.
std::string plain(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  if (v.is_array()) {
    std::vector<std::string> parts;
    // Nested lists recurse, so a command given as ["rm", "-rf", "x"] reads [rm -rf x].
    for (const auto& item : v) parts.push_back(plain(item));
    return "[" + base::Join(parts, " ") + "]";
  }
  return v.dump();
}

// Trimmed text of one field, for labels and names. A missing key, a null and a text that itself
// reads "<nil>" come back empty, so callers have one value to test for "nothing given".
std::string plainField(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  std::string out(base::TrimSpace(it == obj.end() ? std::string("<nil>") : plain(*it)));
  return out == "<nil>" ? "" : out;
}

bool notAnswered(std::string_view reason) {
  return std::find(kNotAnswered.begin(), kNotAnswered.end(), reason) != kNotAnswered.end();
}

// "timed out waiting for approval" becomes "not answered: timed out waiting for approval", "no"
// becomes "denied: no", and an empty reason gives plain "denied".
std::string denialText(std::string_view reason) {
  if (notAnswered(reason)) return fmt::format("not answered: {}", reason);
  return reason.empty() ? "denied" : fmt::format("denied: {}", reason);
}

void sendEvent(base::Chan<runtime::Event>& ch, const base::Context& ctx, std::string kind, std::string tool, Json args,
               std::string detail) {
  runtime::Event ev;
  ev.Kind = std::move(kind);
  ev.Tool = std::move(tool);
  ev.Args = std::move(args);
  ev.Detail = std::move(detail);
  ch.Send(std::move(ev), ctx);
}

// The bridge's answer, with a failure counted as a denial whose reason is its text.
ApprovalDecision ask(const base::Context& ctx, const std::string& tool, const std::string& label, const Json& args,
                     const Config& cfg) {
  auto d = askTovrani(ctx, tool, label, args, cfg);
  // Unless the error text equals an entry of kNotAnswered, callers report it as "denied: ...".
  if (!d) return {false, d.error().Message()};
  return *d;
}

// Each family of methods has its own reply shape, so the method that came with the request also
// picks the form of the answer.
Json approvalResult(const std::string& method, const ApprovalDecision& d, const Json& params) {
  const bool allow = d.allow;
  if (method == "execCommandApproval" || method == "applyPatchApproval") {
    // Codex 0.177's review decision takes a denial as an object with its reason.
    if (allow) return Json{{"decision", "approved"}};
    return Json{{"decision", {{"denied", {{"rejection", denialText(d.reason)}}}}}};
  }
  if (method == "item/permissions/requestApproval") {
    // There is no decision field here: a refusal is an empty grant. An approval hands back the
    // requested permissions object unchanged, and a request without one is granted nothing.
    Json perms = Json::object();
    if (allow && params.is_object()) {
      if (auto it = params.find("permissions"); it != params.end() && it->is_object()) perms = *it;
    }
    return Json{{"permissions", perms}, {"scope", "turn"}};
  }
  return Json{{"decision", allow ? "accept" : "decline"}};
}

}  // namespace

Json codexApprovalWithChanges(const std::string& method, const Json& params,
                              const std::map<std::string, Json>& streamed) {
  // Changes already in the request win, even an empty list, because the key's presence is tested
  // and not its content.
  if (!base::Contains(method, "fileChange") || !params.is_object() || params.contains("changes")) return params;
  auto it = streamed.find(base::json::GetString(params, "itemId"));
  if (it == streamed.end()) return params;
  Json out = params;
  out["changes"] = it->second;
  return out;
}

// Contains is case-sensitive, so "item/commandExecution/requestApproval" matches "command" but
// "execCommandApproval" does not and needs its own test. The branches run in order and the first
// match wins.
std::pair<std::string, std::string> codexApprovalLabel(const std::string& method, const Json& params) {
  if (base::Contains(method, "command") || method == "execCommandApproval") {
    // Trimming drops the space after "Run" when the request has no command.
    return {"codex.command", std::string(base::TrimSpace("Run " + plainField(params, "command")))};
  }
  if (base::Contains(method, "fileChange") || method == "applyPatchApproval") {
    if (auto root = plainField(params, "grantRoot"); !root.empty()) {
      return {"codex.fileChange", "Allow file changes under " + root};
    }
    return {"file_change", "Apply proposed file changes"};
  }
  if (base::Contains(method, "permissions")) return {"codex.permissions", "Grant additional Codex permissions"};
  return {"codex.approval", "Allow Codex action"};
}

// Waits for the bridge between a tool_call event and a tool_result event, so a listener on ch sees
// the pending approval while the user decides. Both events carry the same tool name, which pairs
// them.
Json handleCodexApproval(const base::Context& ctx, const std::string& method, const Json& params,
                         base::Chan<runtime::Event>& ch, const Config& cfg) {
  Json obj = params.is_object() ? params : Json::object();
  auto [tool, label] = codexApprovalLabel(method, obj);
  sendEvent(ch, ctx, "tool_call", tool, obj, "");
  auto d = ask(ctx, tool, label, obj, cfg);
  sendEvent(ch, ctx, "tool_result", tool, nullptr, d.allow ? "approved" : denialText(d.reason));
  return approvalResult(method, d, obj);
}

Json handleCodexElicitation(const base::Context& ctx, const Json& params, base::Chan<runtime::Event>& ch,
                            const Config& cfg) {
  Json obj = params.is_object() ? params : Json::object();
  std::string server = plainField(obj, "serverName");
  if (server.empty()) server = "an MCP server";
  const std::string tool = "codex.elicitation";
  sendEvent(ch, ctx, "tool_call", tool, obj, "");
  std::string detail, action;
  if (server == kServerName) {
    // The program's own server already asked the engine for this call: one approval, not two.
    detail = "auto-accepted: " + server + " is Tovrani's own gated server (single approval chokepoint)";
    action = "accept";
  } else {
    auto d = ask(ctx, tool, "MCP server " + server + " asks for confirmation", obj, cfg);
    if (d.allow) {
      detail = "approved", action = "accept";
    } else if (ctx.Done()) {
      // Tested before the reason, since a stopped turn can also surface as a denial. "cancel" says
      // that nobody decided, while "decline" below stands for a real refusal.
      detail = "cancelled: turn stopped", action = "cancel";
    } else if (notAnswered(d.reason)) {
      detail = "not answered: " + d.reason, action = "cancel";
    } else {
      detail = denialText(d.reason), action = "decline";
    }
  }
  sendEvent(ch, ctx, "tool_result", tool, nullptr, detail);
  return Json{{"content", nullptr}, {"_meta", nullptr}, {"action", action}};
}

// Every return before the last loop gives an empty object, so a failed or skipped question reaches
// Codex as "no answers" and not as an error.
Json askCodexUserInput(const base::Context& ctx, const Json& params, const Config& cfg) {
  Json answers = Json::object();
  if (!params.is_object()) return answers;
  auto qs = params.find("questions");
  if (qs == params.end() || !qs->is_array() || qs->empty()) return answers;
  std::string url;
  if (auto it = cfg.MCPEnv.find("TOVRANI_QUESTION_URL"); it != cfg.MCPEnv.end()) {
    url = std::string(base::TrimSpace(it->second));
  }
  if (url.empty()) return answers;

  Json wire = Json::array();
  // The ids stay here and are not sent: answers are matched back by position, so wire and ids must
  // grow together.
  std::vector<std::string> ids;
  for (const auto& q : *qs) {
    // One malformed question drops the whole set before anything is asked.
    if (!q.is_object()) return answers;
    Json w{{"header", base::json::GetString(q, "header")},
           {"question", base::json::GetString(q, "question")},
           {"options", Json::array()}};
    if (auto os = q.find("options"); os != q.end() && os->is_array()) {
      for (const auto& o : *os) {
        if (!o.is_object()) continue;
        Json opt{{"label", base::json::GetString(o, "label")}};
        if (auto d = base::json::GetString(o, "description"); !d.empty()) opt["description"] = d;
        w["options"].push_back(std::move(opt));
      }
    }
    wire.push_back(std::move(w));
    ids.push_back(base::json::GetString(q, "id"));
  }

  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = base::json::Marshal(Json{{"questions", wire}, {"origin", "codex-cli"}, {"session", cfg.SessionKey}});
  req.header.Set("Content-Type", "application/json");
  attachEngineCode(req, cfg);
  // Derived from ctx, so a cancelled turn ends the wait before the limit does.
  auto [call_ctx, cancel] = base::WithTimeout(ctx, kQuestionLimit);
  auto resp = net::Client{}.Do(call_ctx, std::move(req));
  if (!resp) return answers;
  if (resp->status != 200) {
    resp->Close();
    return answers;
  }
  auto raw = resp->ReadAll(kQuestionReplyLimit);
  resp->Close();
  if (!raw) return answers;
  auto doc = base::json::Parse(*raw);
  if (!doc || !doc->is_object() || !base::json::GetBool(*doc, "answered")) return answers;
  auto got = doc->find("answers");
  if (got == doc->end() || !got->is_array()) return answers;
  // Stops at the shorter list: surplus answers are ignored and questions without one are left out.
  for (std::size_t i = 0; i < ids.size() && i < got->size(); ++i) {
    const Json& a = (*got)[i];
    if (!a.is_object()) continue;
    std::vector<std::string> values;
    base::json::Get(a, "selected", values);
    if (auto t = base::TrimSpace(base::json::GetString(a, "text")); !t.empty()) values.emplace_back(t);
    // For q1 with selected ["yes"] and text " more " the entry is {"q1": {"answers": ["yes",
    // "more"]}}. An answer with neither, or a question without an id, adds no entry.
    if (!values.empty() && !ids[i].empty()) answers[ids[i]] = Json{{"answers", values}};
  }
  return answers;
}

}  // namespace tovrani::runtime::cli

// The approval bridge, the effort gate, file-change events, failure texts, MCP health and the
// freshness switch: what every CLI turn shares.
#include "runtime/cli/turn.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "auth/guard.hpp"
#include "base/env.hpp"
#include "base/gofmt.hpp"
#include "base/secret.hpp"
#include "base/strings.hpp"
#include "clicaps/clicaps.hpp"
#include "net/http_client.hpp"
#include "procgroup/process.hpp"

namespace tovrani::runtime::cli {
namespace {

using base::json::Json;

// Bounds the body read of a 200 reply: 1u << 20 is 1,048,576 bytes.
constexpr std::size_t kApprovalReplyLimit = 1u << 20;
constexpr std::size_t kApprovalErrorBody = 4096;

// Matched as substrings of lower-cased text, so a hint written with a capital would never match.
// The array size must follow the list: a count larger than the number of hints leaves empty ones
// at the end.
constexpr std::array<std::string_view, 14> kAuthHints = {
    "logged out",      "not logged in", "log in",     "login", "/login",        "unauthorized",    "authentication",
    "invalid api key", "api key",       "credential", "oauth", "token expired", "session expired", "401"};

// "rate_limit" reads "rate limit", while a kind without underscores, such as "serverOverloaded",
// stays as it is. An empty kind becomes "unknown", so the messages built from it never show a gap.
std::string blanksForUnderscores(std::string_view kind) {
  if (kind.empty()) return "unknown";
  return base::ReplaceAll(std::string(kind), "_", " ");
}

// The advice for an API error kind, or "" for a kind without one.
std::string apiAdvice(std::string_view harness, std::string_view kind) {
  // Built once, on the first call, and only read afterwards, so concurrent turns can share it
  // without a lock. The std::less<> comparator lets find take the string_view without making a
  // string. Keys match exactly, letter case included, which is why several spellings of one
  // problem are listed side by side.
  static const std::map<std::string, std::string, std::less<>> table = [] {
    std::map<std::string, std::string, std::less<>> t;
    auto set = [&t](std::initializer_list<const char*> kinds, const char* advice) {
      for (const char* k : kinds) t[k] = advice;
    };
    set({"badRequest", "model_not_found"},
        "the harness rejected the request as invalid — most often a model id or option it does not recognise; "
        "choose a model this CLI supports in the model picker.");
    set({"overloaded", "server_error", "serverOverloaded", "internalServerError"},
        "the provider is failing on its side; retrying shortly usually clears it.");
    set({"rate_limit", "usageLimitExceeded"},
        "this model's usage limit is reached; pick a different model in Tovrani's model picker, or wait for the "
        "limit to reset. Tovrani will NOT silently switch models for you.");
    set({"cyberPolicy"}, "the provider's safety policy refused this request; rephrase the task or split it.");
    set({"sandboxError"},
        "the harness's sandbox blocked the action; loosen the approval mode for this model if you intend to allow "
        "it.");
    set({"billing_error"},
        "the account's billing or credit balance blocked the call; resolve it with the provider, then retry.");
    set({"max_output_tokens"}, "the reply hit the harness's output cap; ask for a shorter answer or split the task.");
    set({"threadRollbackFailed"},
        "the harness could not roll its thread back; the next message will start a fresh one.");
    set({"sessionBudgetExceeded"},
        "this session's budget is spent; start a new chat, or raise the session budget in the harness's own config.");
    set({"contextWindowExceeded"},
        "the conversation no longer fits the model's context window; compact the chat or start a new one.");
    return t;
  }();
  // These kinds stay out of the table because their advice depends on the harness, not on the kind
  // alone.
  if (kind == "unauthorized" || kind == "authentication_failed" || kind == "oauth_org_not_allowed") {
    return signInAdvice(harness);
  }
  auto it = table.find(kind);
  return it == table.end() ? std::string() : it->second;
}

}  // namespace

// ---- approval bridge ----

std::chrono::seconds approvalBridgeTimeout(const base::env::Vars& vars) {
  // The margin keeps the bridge waiting longer than the configured time: a setting of 60 gives 90
  // s.
  if (auto n = positiveSeconds(vars, "TOVRANI_APPROVAL_TIMEOUT_S")) return std::chrono::seconds(*n + 30);
  return std::chrono::seconds(330);
}

// The settings are loaded anew for each request instead of the code being kept in the turn's
// config. Even when the turn names its data folder, the key path still comes from the variables.
void attachEngineCode(net::ClientRequest& req, const Config& cfg) {
  // serve --data keeps its folder out of the process environment: the turn names it.
  const auth::Store settings = cfg.DataDir.empty() ? auth::Store::FromVars(cfg.vars())
                                                   : auth::Store(cfg.DataDir, base::secret::KeyPath(cfg.vars()));
  auth::AttachEngineToken(req, settings.Load().api_token);
}

// Blocks the caller for one POST, without a retry. An error means that no usable answer came back;
// a refusal by the engine is a successful result with allow false and its reason.
base::Result<ApprovalDecision> askTovrani(const base::Context& ctx, const std::string& tool, const std::string& label,
                                          const Json& args, const Config& cfg) {
  std::string url;
  // The address comes from the MCP environment, not from cfg.vars(). It is trimmed first, so a
  // value of blanks counts as unset.
  if (auto it = cfg.MCPEnv.find("TOVRANI_APPROVAL_URL"); it != cfg.MCPEnv.end()) {
    url = std::string(base::TrimSpace(it->second));
  }
  if (url.empty()) return base::Fail("Tovrani approval URL is not configured");

  Json body{{"label", label},
            {"tool", tool},
            {"args", args},
            {"origin", cfg.Provider + "-cli"},
            {"session", cfg.SessionKey},
            {"mode", cfg.approvalRequestMode(tool)}};
  // The preview is optional, and "changes" is left out of the body rather than sent empty, so its
  // absence means there is nothing to show.
  if (const FileViews* views = cfg.files(); views && views->Preview) {
    auto changes = views->Preview(cfg.Root, tool, args);
    if (!changes.empty()) body["changes"] = Json(std::move(changes));
  }

  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = base::json::Marshal(body);
  req.header.Set("Content-Type", "application/json");
  attachEngineCode(req, cfg);
  // The wait ends with the turn's context or the bridge timeout, whichever comes first. The
  // request is moved into Do, so its headers and access code must be set before this point.
  auto [call_ctx, cancel] = base::WithTimeout(ctx, approvalBridgeTimeout(cfg.vars()));
  auto resp = net::Client{}.Do(call_ctx, std::move(req));
  if (!resp) return base::Fail(resp.error());
  // Any other status is a failure, even another 2xx. The start of the body is read before Close,
  // since it goes into the error text, as in "approval HTTP 403: denied".
  if (resp->status != 200) {
    std::string text(base::TrimSpace(resp->ReadUpTo(kApprovalErrorBody)));
    resp->Close();
    return base::Failf("approval HTTP {}: {}", resp->status, text);
  }
  auto raw = resp->ReadAll(kApprovalReplyLimit);
  // Closed before the read result is checked, so a failed read releases the response too.
  resp->Close();
  if (!raw) return base::Fail(raw.error());
  auto doc = base::json::Parse(*raw);
  if (!doc) return base::Fail(doc.error());
  // Valid JSON can still be an array or a bare value, which has no fields to look up.
  if (!doc->is_object()) return base::Fail("approval reply is not a JSON object");
  ApprovalDecision out;
  // The decision starts with allow false, so it takes the reply's own field to grant the call.
  base::json::Get(*doc, "allow", out.allow);
  base::json::Get(*doc, "reason", out.reason);
  return out;
}

// ---- effort gate ----

EffortCheckFunc installedEffortCheck(toolpath::Search& path, clicaps::Prober& prober) {
  return [&path, &prober](const base::Context& ctx, const std::string& harness, const std::string& model,
                          const std::string& effort) {
    auto [ok, note] = clicaps::Check(ctx, path, harness, model, effort, prober);
    return EffortVerdict{ok, note};
  };
}

std::string gateEffort(const base::Context& ctx, const std::string& harness, const std::string& model,
                       const std::string& effort, base::Chan<runtime::Event>* ch, const EffortCheckFunc& check) {
  // No effort chosen: nothing to check and no note to send.
  if (effort.empty()) return effort;
  // A default verdict is ok with an empty note, so without a check the effort passes silently.
  EffortVerdict v = check ? check(ctx, harness, model, effort) : EffortVerdict{};
  auto note = [&](std::string detail) {
    if (!ch) return;
    runtime::Event ev;
    ev.Kind = "status";
    ev.State = "note";
    ev.Detail = std::move(detail);
    ch->Send(std::move(ev), ctx);
  };
  if (!v.ok) {
    // A refused effort does not fail the turn: the user is told, and the empty result drops the
    // setting.
    note(harness + ": " + v.note + " — running at the harness's own default effort instead. " +
         "Pick a listed level in the model settings to change it.");
    return "";
  }
  // An accepted effort can carry a note as well; it is passed on unchanged.
  if (!v.note.empty()) note(harness + ": " + v.note);
  return effort;
}

// ---- file changes ----

std::vector<runtime::Event> fileChangeEvents(const Config& cfg, std::string_view tool, const std::string& tool_id,
                                             const Json& args) {
  // One tool call can change several files, so its events all carry the same tool_id. Without file
  // views, or without their Changes function, the list stays empty.
  std::vector<runtime::Event> out;
  const FileViews* views = cfg.files();
  if (!views || !views->Changes) return out;
  for (const auto& c : views->Changes(tool, args)) {
    if (base::TrimSpace(c.diff).empty()) continue;
    runtime::Event ev;
    ev.Kind = "file_change";
    ev.Tool = "file_change";
    ev.ToolID = tool_id;
    ev.Args = Json{{"path", c.path}, {"kind", c.kind}, {"diff", c.diff}};
    out.push_back(std::move(ev));
  }
  return out;
}

// ---- failure texts ----

std::string signInAdvice(std::string_view harness) {
  // classifyCLIError searches for this exact text to avoid adding it twice, so a harness must get
  // the same wording on each call.
  if (harness == "claude") return "run `claude` in a terminal and complete `/login`, then retry";
  if (harness == "codex") return "run `codex login` in a terminal, then retry";
  if (harness == "gemini") return "run `gemini` in a terminal and complete its sign-in, then retry";
  return "log the CLI back in from a terminal, then retry";
}

bool looksLikeAuthFailure(std::string_view text) {
  std::string lower = base::ToLower(text);
  for (auto hint : kAuthHints) {
    if (base::Contains(lower, hint)) return true;
  }
  return false;
}

// For "codex", " Not logged in " becomes "Not logged in — run `codex login` in a terminal, then
// retry". Blank text comes back empty, without advice.
std::string classifyCLIError(std::string_view harness, std::string_view text) {
  std::string out(base::TrimSpace(text));
  if (out.empty()) return out;
  std::string advice = signInAdvice(harness);
  // The advice can itself contain a hint ("login"), so without the second test a text classified
  // twice would gain it twice.
  if (looksLikeAuthFailure(out) && !base::Contains(out, advice)) out += " — " + advice;
  return out;
}

// With no output to search for hints, the sign-in advice is added unconditionally.
std::string emptyTurnFailure(std::string_view harness, std::string_view subtype, std::string_view stderr_tail) {
  std::string out = "turn failed with no output";
  if (!subtype.empty()) out += fmt::format(" ({})", subtype);
  out += fmt::format(" — this usually means the {} CLI is logged out or its credentials expired: {}", harness,
                     signInAdvice(harness));
  if (!stderr_tail.empty()) out += fmt::format("\nlast stderr from the sidecar:\n{}", stderr_tail);
  return out;
}

// The advice follows the kind, not the wording of text. With kind "rate_limit", no text and model
// "m1", the result starts "the API call failed (rate limit) [model: m1] — " and ends with the
// usage-limit advice.
std::string apiErrorReason(std::string_view harness, std::string_view kind, std::string_view text,
                           std::string_view model) {
  std::string out = text.empty() ? "the API call failed (" + blanksForUnderscores(kind) + ")" : std::string(text);
  if (!model.empty()) out += fmt::format(" [model: {}]", model);
  if (auto advice = apiAdvice(harness, kind); !advice.empty()) out += " — " + advice;
  return out;
}

// Unknown numbers, passed as zero or less, are left out. "overloaded", 2, 5 and 1500 give
// "overloaded — retrying (attempt 2 of 5) in 1.5s".
std::string apiRetryNotice(std::string_view kind, int64_t attempt, int64_t max_retries, int64_t delay_ms) {
  std::string out = blanksForUnderscores(kind) + " — retrying";
  if (attempt > 0 && max_retries > 0) out += fmt::format(" (attempt {} of {})", attempt, max_retries);
  if (delay_ms > 0) out += fmt::format(" in {:.1f}s", static_cast<double>(delay_ms) / 1000.0);
  return out;
}

// ---- MCP health ----

void MCPHealthBook::Record(const std::string& agent, MCPHealth h) {
  // An incomplete report is dropped, so it cannot replace the last complete one.
  if (agent.empty() || h.server.empty() || h.status.empty()) return;
  std::lock_guard lk(mu_);
  // The key is the agent alone: a report about a second server replaces the one about the first.
  last_[agent] = std::move(h);
}

// Returns a copy made under the lock, so a later Record does not change what the caller holds.
std::optional<MCPHealth> MCPHealthBook::Last(const std::string& agent) const {
  std::lock_guard lk(mu_);
  auto it = last_.find(agent);
  if (it == last_.end()) return std::nullopt;
  return it->second;
}

void recordMCPHealth(const std::shared_ptr<Agents>& agents, const std::string& harness, const std::string& server,
                     const std::string& status, const std::string& detail) {
  if (!agents) return;
  agents->health->Record(harness, MCPHealth{server, status, detail, std::chrono::system_clock::now()});
}

// ---- package switches ----

bool freshnessOff(const base::env::Vars& vars) {
  // Blanks around the value are ignored, so " OFF " counts; "0" or "false" does not.
  return base::EqualFold(base::TrimSpace(vars.GetOr("TOVRANI_CLI_FRESHNESS")), "off");
}

namespace {

class FdBody : public net::ResponseBody {
 public:
  explicit FdBody(int fd) : fd_(fd) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // The background context sets no deadline, so the read is not ended by a turn's cancellation.
    auto got = procgroup::ReadSome(base::Context::Background(), fd_, n);
    if (!got) return base::Fail(got.error());
    // Relies on ReadSome returning no more than the n bytes asked for, which is the room in buf.
    std::memcpy(buf, got->data(), got->size());
    return got->size();
  }
  // The descriptor is borrowed: whoever passed it in closes it.
  void Close() override {}

 private:
  int fd_;
};

}  // namespace

std::shared_ptr<net::ResponseBody> fdBody(int fd) { return std::make_shared<FdBody>(fd); }

runtime::Event event(std::string kind, std::string state, std::string detail) {
  runtime::Event ev;
  ev.Kind = std::move(kind);
  ev.State = std::move(state);
  ev.Detail = std::move(detail);
  return ev;
}

std::chrono::milliseconds codexIdleTTL(const base::env::Vars& vars) {
  auto d = base::ParseDuration(base::TrimSpace(vars.GetOr("TOVRANI_CODEX_IDLE_TTL")));
  if (d && d->count() > 0) {
    // The cast cuts fractions, so a positive duration below one millisecond would become 0; the
    // lower bound makes it 1 ms.
    return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(*d));
  }
  return std::chrono::minutes(30);
}

}  // namespace tovrani::runtime::cli

// Small pure helpers of the engine: environment settings, the Turn's JSON form, turn options,
// model classes, answer forming, digests and previews.
#include <cstdlib>

#include <openssl/evp.h>

#include "base/crypto.hpp"
#include "base/env.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "chat/chat.hpp"

namespace tovrani::chat {

// A variable that is unset, empty or unreadable leaves the default from EnvSettings in place;
// nothing is reported. An empty lookup function behaves as if no variable were set.
EnvSettings ReadEnv(const EnvLookup& lookup) {
  EnvSettings s;
  auto get = [&](std::string_view name) -> std::string {
    if (!lookup) return "";
    auto v = lookup(name);
    return v ? *v : "";
  };
  if (auto v = get("TOVRANI_STALL_TIMEOUT"); !v.empty()) {
    // Zero and negative durations are ignored here, whereas the think time budget below takes
    // whatever parses.
    if (auto d = base::ParseDuration(v); d && d->count() >= 1) s.StallTimeout = *d;
  }
  // The value itself is not looked at: "0" or "false" switches this on as well.
  s.StallDebug = !get("TOVRANI_STALL_DEBUG").empty();
  if (auto v = get("TOVRANI_THINK_BUDGET"); !v.empty()) {
    try {
      std::size_t used = 0;
      long long n = std::stoll(v, &used);
      // stoll stops at the first character that is not a digit, so "12k" gives 12 with used at 2
      // of 3 and is refused. Text without a number, or one out of range, throws and leaves the
      // default.
      if (used == v.size()) s.ThinkBudget = n;
    } catch (...) {
    }
  }
  if (auto v = get("TOVRANI_THINK_TIME_BUDGET"); !v.empty()) {
    if (auto d = base::ParseDuration(v)) s.ThinkTimeBudget = *d;
  }
  return s;
}

EnvSettings ReadEnv(const base::env::Vars& vars) {
  // The lambda refers to vars without copying it, which holds because the lookup is not kept after
  // the call.
  return ReadEnv([&vars](std::string_view name) { return vars.Get(name); });
}

std::string MarshalTurn(const Turn& t) {
  // The keys keep the record's order.
  base::json::Object out;
  auto put = [&](std::string key, Json v) { out.Add(std::move(key), std::move(v)); };
  // The answer, rounds, tool_calls and tokens keys are written for every Turn; the others appear
  // only when they hold something. A reader must take a missing key as empty, zero or false.
  put("answer", t.Answer);
  if (!t.Transport.empty()) put("cli_transport", t.Transport);
  if (!t.TransportReason.empty()) put("cli_transport_reason", t.TransportReason);
  put("rounds", t.Rounds);
  // Absent tool calls become null and an empty list becomes [], so the two stay distinct in the
  // JSON.
  if (t.ToolCalls) {
    Json arr = Json::array();
    for (const auto& c : *t.ToolCalls) arr.push_back(c);
    put("tool_calls", std::move(arr));
  } else {
    put("tool_calls", nullptr);
  }
  Json tokens = Json::object();
  for (const auto& [k, v] : t.Tokens) tokens[k] = v;
  put("tokens", std::move(tokens));
  if (!t.Error.empty()) put("error", t.Error);
  if (t.SentMsgs != 0) put("cli_sent_msgs", t.SentMsgs);
  if (t.SentChars != 0) put("cli_sent_chars", t.SentChars);
  if (!t.SentPrompt.empty()) put("cli_sent_prompt", t.SentPrompt);
  if (!t.NativeSessionID.empty()) put("native_session_id", t.NativeSessionID);
  if (!t.ReviewVerdict.empty()) put("review_verdict", t.ReviewVerdict);
  if (t.Verified) put("verified", true);
  if (t.Mutated) put("mutated", true);
  if (!t.ExitReason.empty()) put("exit_reason", t.ExitReason);
  if (t.RoundsRefunded != 0) put("rounds_refunded", t.RoundsRefunded);
  return out.Marshal();
}

TurnOption WithTurnSkill(std::string name) {
  return [n = std::string(base::TrimSpace(name))](TurnProfile& p) { p.Skill = n; };
}
TurnOption WithStoredMessage(std::string message_id, std::string model_ref) {
  // The captured strings are copied into the profile, not moved, so one option can be applied to
  // several profiles.
  return [id = std::move(message_id), m = std::move(model_ref)](TurnProfile& p) {
    p.StoredMessageID = id;
    p.StoredModelRef = m;
  };
}
TurnOption WithShownText(std::string text) {
  return [t = std::move(text)](TurnProfile& p) { p.ShownText = t; };
}
TurnOption WithSystemIdentity(std::string text) {
  return [t = std::string(base::TrimSpace(text))](TurnProfile& p) { p.SystemIdentity = t; };
}
TurnOption WithTrustedScopes(std::vector<std::string> scopes) {
  return [s = std::move(scopes)](TurnProfile& p) { p.TrustedScopes = s; };
}
TurnOption WithMemory(bool on) {
  return [on](TurnProfile& p) { p.Memory = on; };
}
TurnOption WithToolArgs(Json args) {
  return [a = std::move(args)](TurnProfile& p) {
    // Options add up: {"a":1} followed by {"a":2,"b":3} leaves {"a":2,"b":3}. Arguments that are
    // not an object add nothing, but the profile still ends up with an object.
    if (!p.ToolArgs || !p.ToolArgs->is_object()) p.ToolArgs = Json::object();
    if (!a.is_object()) return;
    for (const auto& [k, v] : a.items()) (*p.ToolArgs)[k] = v;
  };
}

Json ToJson(const LiveRunSnapshot& s) {
  return Json{{"chat_id", s.ChatID},
              {"session_id", s.SessionID},
              {"model", s.Model},
              {"seq", s.Seq},
              {"answer_so_far", s.AnswerSoFar},
              {"thinking_so_far", s.ThinkingSoFar},
              {"started_at_ms", s.StartedAtMS}};
}

// Matches by prefix, so "claude-cli" with anything after it is still {"cli", "claude"}. No prefix
// in the table begins another, so their order does not affect the result. An unmatched name is
// taken as "ollama", and an empty one gives two empty strings.
std::pair<std::string, std::string> ClassifyModel(std::string_view model) {
  static const std::pair<std::string_view, std::pair<const char*, const char*>> table[] = {
      {"claude-cli", {"cli", "claude"}}, {"codex-cli", {"cli", "codex"}}, {"gemini-cli", {"cli", "gemini"}},
      {"cloud:", {"cloud", ""}},         {"gguf:", {"gguf", ""}},
  };
  if (model.empty()) return {"", ""};
  for (const auto& [prefix, cls] : table) {
    if (base::HasPrefix(model, prefix)) return {cls.first, cls.second};
  }
  return {"ollama", ""};
}

std::string SystemIdentityWithRoot(std::string_view identity, std::string_view root) {
  std::string_view r = base::TrimSpace(root);
  if (r.empty()) return std::string(identity);
  return std::string(identity) + "\n[workspace-root] " + std::string(r);
}

// Blank parts are dropped before joining, so they leave no doubled gaps: {" a ", ""} with "b"
// gives "a" and "b" parted by one empty line.
std::string JoinNarration(const std::vector<std::string>& parts, std::string_view final_text) {
  std::vector<std::string> keep;
  for (const auto& p : parts) {
    auto t = base::TrimSpace(p);
    if (!t.empty()) keep.emplace_back(t);
  }
  auto f = base::TrimSpace(final_text);
  if (!f.empty()) keep.emplace_back(f);
  return base::Join(keep, "\n\n");
}

// Accepts a reply only if it is a JSON object with a blank string "name" and a non-blank string
// "answer": {"name":"","answer":"hi"} gives {"hi", true}. Anything else gives {"", false}. The
// answer is returned untrimmed.
std::pair<std::string, bool> ConstrainedAnswer(std::string_view reply) {
  auto t = base::TrimSpace(reply);
  if (!base::HasPrefix(t, "{")) return {"", false};
  auto obj = base::json::ParseObject(t);
  if (!obj) return {"", false};
  auto name = obj->find("name");
  auto answer = obj->find("answer");
  if (name == obj->end() || answer == obj->end() || !name->is_string() || !answer->is_string()) return {"", false};
  if (!base::TrimSpace(name->get<std::string>()).empty()) return {"", false};
  std::string a = answer->get<std::string>();
  if (base::TrimSpace(a).empty()) return {"", false};
  return {a, true};
}

std::string DigestBytes(const std::vector<std::string_view>& parts) {
  // Hashed piece by piece: a package of a long session is megabytes, not worth copying.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const char zero = '\0';
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  for (auto p : parts) {
    // The zero byte after each part keeps the boundaries in the hash, so {"ab", "c"} and {"a",
    // "bc"} differ. Once a call fails, ok stops the later ones, which also covers a null ctx.
    ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1 && EVP_DigestUpdate(ctx, &zero, 1) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  EVP_MD_CTX_free(ctx);
  // The fallback must join the parts with the same zero bytes, or the same input would give two
  // different digests.
  if (!ok) {
    std::string all;
    for (auto p : parts) {
      all.append(p);
      all.push_back('\0');
    }
    return "sha256:" + base::Sha256Hex(all);
  }
  // The prefix is seven characters long, and ContextManifestFields relies on that when it cuts the
  // manifest id from position 7.
  return "sha256:" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// The limit counts bytes, not characters. The ellipsis is added after the cut and takes three
// bytes in UTF-8, so a shortened preview can be longer than max.
std::string Preview(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  return base::TruncateUTF8(s, max) + "\u2026";
}

}  // namespace tovrani::chat

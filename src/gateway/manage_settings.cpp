// The compaction, code-graph embedder and shell settings cards. Every check of a request runs
// before its one settings write; the running engine's own copies (the code-graph store's
// endpoint, the shell configuration) are updated in the same request.
#include "gateway/manage_settings.hpp"

#include "auth/auth.hpp"
#include "base/strings.hpp"
#include "gateway/request_util.hpp"
#include "runtime/local/embedserver.hpp"
#include "runtime/local/servers.hpp"
#include "shellx/shellx.hpp"

namespace tovrani::gateway {

namespace {

// Serves the settings cards and the command that compacts a session at once. For a card, a POST is
// decoded, checked and saved, and then falls through to the code that answers a GET. That code
// reads the settings again, so the reply shows what was really stored. The hooks to the running
// engine are optional: without the compaction hooks the routes answer 503, while the embedder
// hooks are simply skipped. Failed saves answer 500, and nothing in the running engine is updated
// after one.
constexpr std::size_t kCompactionBodyMax = 16384;
constexpr std::size_t kCompactRunBodyMax = 4096;

// A key that must be an integer when present.
bool OptInt(const Json& o, const char* key, std::optional<int64_t>& out) {
  auto it = o.find(key);
  // Absent and null both count as not sent: the call succeeds and out stays empty.
  if (it == o.end() || it->is_null()) return true;
  // A number written with a fraction, such as 20.0, is refused as well as the text "20".
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

// Keeps "not sent" apart from "sent empty", which v alone cannot show. The difference matters
// because an empty string is a value to save, while an empty optional leaves the stored setting
// alone.
bool OptText(const Json& o, const char* key, std::optional<std::string>& out) {
  std::string v;
  if (!base::json::GetOptional(o, key, v)) return false;
  if (auto it = o.find(key); it != o.end() && !it->is_null()) out = v;
  return true;
}

// What a POST asked to change. An empty field was not sent, and StageCompaction leaves its stored
// setting as it is.
struct CompactionBody {
  std::optional<std::string> summary_model, handoff_author, handoff_author_model;
  std::optional<int64_t> threshold, min_messages, keep, budget;
  std::optional<bool> mid_turn;
};

// Gives nothing for a body that is too long, is not a JSON object or has a known key of the wrong
// type; the handler answers all of these with one text. Keys not listed here are ignored. Ranges
// are left to StageCompaction.
std::optional<CompactionBody> DecodeCompaction(net::Request& r) {
  auto raw = r.ReadAll(kCompactionBodyMax);
  if (!raw) return std::nullopt;
  auto o = base::json::ParseObject(*raw);
  if (!o) return std::nullopt;
  CompactionBody b;
  bool mid = false;
  if (!OptText(*o, "summary_model", b.summary_model) || !OptText(*o, "handoff_author", b.handoff_author) ||
      !OptText(*o, "handoff_author_model", b.handoff_author_model) || !OptInt(*o, "threshold_messages", b.threshold) ||
      !OptInt(*o, "min_messages", b.min_messages) || !OptInt(*o, "keep_verbatim_messages", b.keep) ||
      !OptInt(*o, "summary_budget_words", b.budget) || !base::json::GetOptional(*o, "mid_turn_compaction", mid)) {
    return std::nullopt;
  }
  // mid is false both when the key is missing and when false was sent, so the key is looked up
  // again to tell the two apart.
  if (auto it = o->find("mid_turn_compaction"); it != o->end() && !it->is_null()) b.mid_turn = mid;
  return b;
}

// The keys to save, or the refusal's text.
base::Result<std::map<std::string, Json>> StageCompaction(const CompactionBody& b, const auth::Creds& stored) {
  std::map<std::string, Json> staged;
  if (b.summary_model) {
    std::string m(base::TrimSpace(*b.summary_model));
    if (base::EqualFold(m, "extractive")) {
      return base::Fail("extractive summaries are not supported; configure a real summary model");
    }
    // "delegate", in any letter case, is stored as the empty string.
    staged["summary_model"] = base::EqualFold(m, "delegate") ? "" : m;
  }
  if (b.handoff_author) {
    std::string a(base::TrimSpace(*b.handoff_author));
    // "source" is stored as the empty string, and handleCompaction turns an empty value back into
    // "source" for the card.
    staged["handoff_author"] = base::EqualFold(a, "source") ? "" : a;
  }
  if (b.handoff_author_model) staged["handoff_author_model"] = std::string(base::TrimSpace(*b.handoff_author_model));
  if (b.mid_turn) staged["mid_turn_compaction"] = *b.mid_turn;
  // min_messages is a second name for the threshold and counts only when threshold_messages was
  // not sent.
  auto threshold = b.threshold ? b.threshold : b.min_messages;
  if (threshold) {
    // At least one message is kept and the threshold must be larger than that, so 2 is the
    // smallest value that can work.
    if (*threshold < 2) return base::Fail("threshold_messages must be at least 2");
    staged["compaction_threshold_messages"] = *threshold;
  }
  if (b.keep) {
    if (*b.keep <= 0) return base::Fail("keep_verbatim_messages must be at least 1");
    staged["compaction_keep_verbatim_messages"] = *b.keep;
  }
  if (b.budget) {
    if (*b.budget < 100 || *b.budget > 8000) return base::Fail("summary_budget_words must be between 100 and 8000");
    staged["compaction_summary_budget_words"] = *b.budget;
  }
  // The two limits are compared as they will stand after the save: the value sent, else the stored
  // one if positive, else 20 for the threshold and 2 for the messages kept. With nothing stored,
  // sending keep 20 alone is refused (20 >= 20) and 19 passes. A threshold of 2 needs keep 1 sent
  // along with it, since the default of 2 would not be smaller.
  int64_t eff_threshold =
      threshold ? *threshold : (stored.compaction_threshold_messages > 0 ? stored.compaction_threshold_messages : 20);
  int64_t eff_keep =
      b.keep ? *b.keep : (stored.compaction_keep_verbatim_messages > 0 ? stored.compaction_keep_verbatim_messages : 2);
  if (eff_keep >= eff_threshold) return base::Fail("keep_verbatim_messages must be smaller than threshold_messages");
  return staged;
}

}  // namespace

// The handlers do not refuse a method themselves: the run handler never looks at it, and the
// others treat whatever is not POST as a read. The method list of each row therefore has to be
// right.
std::vector<net::Route> SettingsFeature::Routes() {
  using F = SettingsFeature;
  return {
      Row("/api/compaction", {"GET", "POST"}, *this, &F::handleCompaction),
      Row("/api/compaction/run", {"POST"}, *this, &F::handleCompactionRun),
      Row("/api/lumaweb/embedder", {"GET", "POST"}, *this, &F::handleLumawebEmbedder),
      Row("/api/system/shell", {"GET", "POST"}, *this, &F::handleSystemShell),
  };
}

void SettingsFeature::handleCompaction(net::ResponseWriter& w, net::Request& r) {
  if (r.method == "POST") {
    auto body = DecodeCompaction(r);
    if (!body) return net::Error(w, "invalid compaction settings", net::kStatusBadRequest);
    auto staged = StageCompaction(*body, c_.settings());
    if (!staged) return net::Error(w, staged.error().Message(), net::kStatusBadRequest);
    if (auto st = c_.saveSettings(*staged); !st) {
      return net::Error(w, "could not save: " + st.error().Message(), net::kStatusInternalServerError);
    }
  }
  if (!CompactionStatus) return net::Error(w, "compaction status unavailable", net::kStatusServiceUnavailable);
  // The session comes from the query string, for a POST too, and may be blank here, unlike in
  // handleCompactionRun.
  const std::string session(base::TrimSpace(r.Query().Get("session_id")));
  Json view = chat::ToJson(CompactionStatus(session));
  const auto& policy = view["policy"];
  // Repeats the policy's limits under the names that a POST accepts, so the card can send back
  // what it read. A missing policy or field shows as 0.
  for (auto [out, field] : {std::pair{"threshold_messages", "ThresholdMessages"},
                            std::pair{"keep_verbatim_messages", "KeepVerbatimMessages"},
                            std::pair{"summary_budget_words", "SummaryBudgetWords"}}) {
    view[out] = policy.is_object() && policy.contains(field) ? policy[field] : Json(0);
  }
  // Read after the save, so that the reply to a POST carries the new values.
  auto creds = c_.settings();
  std::string author(base::TrimSpace(creds.handoff_author));
  view["handoff_author"] = author.empty() ? "source" : author;
  view["handoff_author_model"] = std::string(base::TrimSpace(creds.handoff_author_model));
  view["mid_turn_compaction"] = creds.mid_turn_compaction.value_or(false);
  net::WriteJSON(w, net::kStatusOK, view);
}

void SettingsFeature::handleCompactionRun(net::ResponseWriter& w, net::Request& r) {
  auto raw = r.ReadAll(kCompactRunBodyMax);
  std::optional<Json> body = raw ? base::json::ParseObject(*raw) : std::nullopt;
  std::string session;
  if (!body || !base::json::GetOptional(*body, "session_id", session) || base::TrimSpace(session).empty()) {
    return net::Error(w, "body must be {session_id}", net::kStatusBadRequest);
  }
  if (!CompactNow) return net::Error(w, "compaction unavailable", net::kStatusServiceUnavailable);
  auto st = CompactNow(r.ctx, std::string(base::TrimSpace(session)));
  // A compaction that fails is still answered with 200; the caller must look at "ok" and "error".
  // Error statuses are kept for a bad body (400) and a missing hook (503).
  if (!st) return net::WriteJSON(w, net::kStatusOK, base::json::Object{{"ok", false}, {"error", st.error().Message()}});
  net::WriteJSON(w, net::kStatusOK, base::json::Object{{"ok", true}});
}

namespace {

// Builds the card's view from the stored settings and the state of the local embed runtime. Any
// stored auto value but "off" reads as "on", which covers the empty default. "resolved" appears
// only when its hook is set.
Json EmbedderView(const auth::Creds& creds, runtime::local::Servers& servers, const runtime::local::EmbedHome& home,
                  const std::function<Json()>& resolved) {
  Json v{{"url", creds.lumaweb_embed_url},
         {"model", creds.lumaweb_embed_model},
         {"auto", creds.lumaweb_embed_auto == "off" ? "off" : "on"},
         {"runtime", servers.EmbedRuntimeStatus(home)}};
  if (resolved) v["resolved"] = resolved();
  return v;
}

}  // namespace

void SettingsFeature::handleLumawebEmbedder(net::ResponseWriter& w, net::Request& r) {
  if (r.method == "POST") {
    auto body = ReadObject(r);
    std::string url, model;
    std::optional<std::string> autoset;
    if (!body || !base::json::GetOptional(*body, "url", url) || !base::json::GetOptional(*body, "model", model) ||
        !OptText(*body, "auto", autoset)) {
      return net::Error(w, "bad request", net::kStatusBadRequest);
    }
    url = std::string(base::TrimSpace(url));
    model = std::string(base::TrimSpace(model));
    // url and model are written on every POST, so a body that leaves one out clears it; auto is
    // changed only when sent.
    std::map<std::string, Json> fields{{"lumaweb_embed_url", url}, {"lumaweb_embed_model", model}};
    // Only a trimmed, lower-case "off" switches it off; anything else is stored as the empty
    // string, which EmbedderView shows as "on".
    if (autoset) fields["lumaweb_embed_auto"] = base::TrimSpace(*autoset) == "off" ? "off" : "";
    if (auto st = c_.saveSettings(fields); !st) {
      return net::Error(w, "could not save: " + st.error().Message(), net::kStatusInternalServerError);
    }
    // Comes after the save, so the running store is not given an endpoint that failed to reach the
    // settings.
    if (LumawebEmbedderSet) LumawebEmbedderSet(url, model);
  }
  // Works on a copy: the data folder is filled in for this request and the member keeps its empty
  // value.
  runtime::local::EmbedHome home = Embedder;
  if (home.data_dir.empty()) home.data_dir = c_.dataDir();
  net::WriteJSON(w, net::kStatusOK, EmbedderView(c_.settings(), *c_.Servers, home, LumawebEmbedder));
}

namespace {

// Reads the settings at each call, so it has to be called after a save to carry the new bash path.
shellx::Options ShellOptions(const Common& c, const std::string& data_dir) {
  const auth::Creds creds = c.settings();
  return {.DataDir = data_dir,
          .BashPath = creds.windows_bash_path,
          .FetchURL = creds.windows_gitfetch_url,
          .FetchSHA256 = creds.windows_gitfetch_sha256,
          .Env = c.Env,
          .ToolPath = c.ToolPath};
}

}  // namespace

void SettingsFeature::handleSystemShell(net::ResponseWriter& w, net::Request& r) {
  const std::string data = c_.dataDir();
  // Comes before the request is even read, because the install and the status below both use the
  // shells.
  c_.Shells->EnsureConfigured(ShellOptions(c_, data));
  std::string install;
  if (r.method == "POST") {
    auto body = ReadObject(r);
    std::optional<std::string> bash_path;
    std::string action;
    if (!body || !OptText(*body, "bash_path", bash_path) || !base::json::GetOptional(*body, "action", action)) {
      return net::Error(w, "bad request", net::kStatusBadRequest);
    }
    if (bash_path) {
      if (auto st = c_.saveSettings({{"windows_bash_path", std::string(base::TrimSpace(*bash_path))}}); !st) {
        return net::Error(w, "could not save: " + st.error().Message(), net::kStatusInternalServerError);
      }
      // Builds the options anew, since those used above were read before the path was saved.
      c_.Shells->Configure(ShellOptions(c_, data));
    }
    // Runs after the path change, so one POST can do both. An action other than "install" is
    // ignored without an error.
    if (base::EqualFold(base::TrimSpace(action), "install")) install = c_.Shells->StartInstall(data);
  }
  Json view = c_.Shells->Status();
  // This build runs on Linux: the card shows the real system, not the Windows-only controls.
  view["os"] = "linux";
  view["configured_path"] = c_.settings().windows_bash_path;
  // Present only when an install was asked for and StartInstall returned some text.
  if (!install.empty()) view["install"] = install;
  net::WriteJSON(w, net::kStatusOK, view);
}

}  // namespace tovrani::gateway

// The chat engine as the engine host builds it: every field and hook from the engine's parts.
#include <filesystem>

#include "approvals/approvals.hpp"
#include "auth/auth.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "brelm/scopes/scopes.hpp"
#include "brelm/tools/skills/skills.hpp"
#include "brelm/tools/todo/todo.hpp"
#include "chat/scaffold/scaffold.hpp"
#include "engine/delegates.hpp"
#include "engine/host.hpp"
#include "inproc/inproc.hpp"
#include "questions/questions.hpp"
#include "runtimes/runtimes.hpp"
#include "system/storage/models.hpp"
#include "toolpath/toolpath.hpp"

namespace tovrani::engine {

namespace fs = std::filesystem;

namespace {

// A stored false counts as an answer: Tri(false, true) gives false, and def stands in just for a
// setting nobody has set.
bool Tri(const std::optional<bool>& v, bool def) { return v.value_or(def); }

// The limits, copied from the settings as they are at build time.
void CopyLimits(chat::Engine& e, const auth::Creds& c) {
  // These are plain values, so a limit changed in the settings later has no effect on an engine
  // already built, unlike the switches of SettingsHooks, which load the settings again when
  // called.
  e.MaxRounds = static_cast<int>(c.max_tool_rounds);
  e.RetryMaxAttempts = static_cast<int>(c.chat_retry_max_attempts);
  e.RetryBase = std::chrono::milliseconds(c.chat_retry_base_ms);
  e.ScaffoldFileCap = static_cast<int>(c.scaffold_context_file_max_chars);
  e.StagnantFinalRounds = static_cast<int>(c.loop_stagnant_final_rounds);
  e.ClaimMaxNudges = static_cast<int>(c.claim_check_max_nudges);
  e.ReviewMaxRetries = static_cast<int>(c.agent_review_max_retries);
  e.MaxParallelTools = static_cast<int>(c.max_parallel_tools);
  e.SteerNative = Tri(c.steer_native, true);
  e.VerifyMaxNudges = static_cast<int>(c.verify_on_stop_max_nudges);
  // Not tied to a setting: the gate is on for an engine built here, and the settings decide just
  // the number of nudges above.
  e.VerifyGate = true;
}

// The switches and texts read from the settings at every call.
void SettingsHooks(chat::Engine& e, const std::function<auth::Creds()>& settings) {
  // Takes a pointer to one settings field and its default, and returns a hook that loads the
  // settings when called and reads that field. The loader is captured by value because the hook
  // outlives the reference passed in here.
  auto flag = [settings](std::optional<bool> auth::Creds::*field, bool def) {
    return [settings, field, def] { return Tri(settings().*field, def); };
  };
  // The defaults differ on purpose of the table: an unset agent_scaffold or agent_review counts as
  // on, an unset agent_run_memory or mid_turn_compaction as off. Changing a default here changes
  // the behaviour of each installation that never stored the switch.
  e.ScaffoldOn = flag(&auth::Creds::native_scaffold, true);
  e.AgentScaffold = flag(&auth::Creds::agent_scaffold, true);
  e.AgentMemoryOn = flag(&auth::Creds::agent_run_memory, false);
  e.AwarenessOn = flag(&auth::Creds::awareness_stamps, true);
  e.ClaimCheckOn = flag(&auth::Creds::claim_check_links, true);
  e.ReviewOn = flag(&auth::Creds::agent_review, true);
  e.HarnessReviewOn = flag(&auth::Creds::agent_review_harness, false);
  e.AttendedReviewOn = flag(&auth::Creds::agent_review_attended, false);
  e.MidTurnCompactionOn = flag(&auth::Creds::mid_turn_compaction, false);
  e.ScaffoldStyle = [settings] { return settings().scaffold_style; };
  e.Handoff = [settings] { return chat::HandoffSettingsOf(settings()); };
  e.ReviewModel = [settings] { return settings().agent_review_model; };
  e.AgentMemoryMaxChars = [settings] { return static_cast<int>(settings().agent_memory_max_chars); };
  e.CompactionPolicy = [settings] {
    // One load serves the whole policy, so its seven values come from the same state of the
    // settings.
    auto c = settings();
    return Json{{"ThresholdMessages", c.compaction_threshold_messages},
                {"KeepVerbatimMessages", c.compaction_keep_verbatim_messages},
                {"EveryPairs", c.compaction_every_pairs},
                {"FillThreshold", c.compaction_fill_threshold},
                {"MinPairs", c.compaction_min_pairs},
                {"TailPairs", c.compaction_tail_pairs},
                {"SummaryBudgetWords", c.compaction_summary_budget_words}};
  };
}

// The per-model preferences over models.db: one read gives the whole record (the reasoning
// effort is left unset: no effort is sent).
void PrefHooks(chat::Engine& e, const ChatParts& p) {
  // The folder and the default mode are copied into the hook, since p need not live as long as the
  // engine. The default is fixed at build time; the stored record is read at each call.
  const fs::path dir = p.Data;
  const std::string def = DefaultApprovalMode(p.Approvals);
  ModelHooks mh = MakeModelHooks(p.Data, p.Approvals);
  e.Prefs = [dir, def](const std::string& m) {
    const auto c = system::storage::GetModelConfig(dir, m);
    // The approval mode is the one field not passed on as stored: an empty one becomes def and a
    // set one is normalized, so the engine gets a mode it can act on.
    return chat::ModelPrefs{.Thinking = c.Thinking,
                            .Streaming = c.Streaming,
                            .Role = c.Role,
                            .ApprovalMode = EffectiveApprovalMode(c.ApprovalMode, def),
                            .ToolMode = c.ToolMode,
                            .StructuredOutput = c.StructuredOutput};
  };
  // These writers compare before saving, so reporting the same finding about a model again costs a
  // read and no write.
  e.SetSchemaSupport = mh.SetSchemaSupport;
  e.SetToolMode = mh.SetToolMode;
}

// The installed skills, looked up afresh over the live root and the extra roots at every call.
void SkillHooks(chat::Engine& e, std::function<std::string()> live_root, std::vector<std::string> roots,
                brelm::tools::skills::Places places) {
  namespace skills = brelm::tools::skills;
  // A new handler is made per call because the root can move while the engine runs; a handler kept
  // from the build would go on searching the old one. A missing live_root gives an empty root.
  auto handler = [live_root, roots, places] {
    auto h = std::make_shared<skills::Handler>();
    h->Root = live_root ? live_root() : "";
    h->ExtraRoots = roots;
    h->Where = places;
    return h;
  };
  // The index is one line of text: visible skills "a" and "b" give "a, b", and no visible skill
  // gives an empty text.
  e.SkillsIndex = [live_root, roots, places] {
    std::vector<std::string> names;
    for (const auto& r : skills::Visible(skills::List(live_root ? live_root() : "", roots, places), "")) {
      names.push_back(r.Name);
    }
    return base::Join(names, ", ");
  };
  // Goes through the same "skill_load" call the tool answers. A reply without a text under
  // "content" turns into an empty string, so the caller sees no error detail.
  e.SkillContent = [handler](const std::string& name) {
    Json out = handler()->Handle("skill_load", Json{{"name", name}});
    // A reply that is no object starts at end(), so the single test below covers both that case
    // and a missing key.
    auto it = out.is_object() ? out.find("content") : out.end();
    return it != out.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  e.SkillContentFor = [handler](const std::string& name, const std::string& harness) {
    return handler()->LoadFor(name, harness).first;
  };
}

}  // namespace

// Sorts the entries into usable scopes, in their given order, and rejected texts with the reason
// in brackets, such as "x (reason)". Blank entries are dropped without a report, and one bad entry
// does not cost the session its good ones.
std::pair<std::vector<brelm::scopes::Scope>, std::vector<std::string>> ParseScopeEntries(
    const std::vector<std::string>& texts) {
  std::vector<brelm::scopes::Scope> scopes;
  std::vector<std::string> rejected;
  for (const auto& raw : texts) {
    std::string text(base::TrimSpace(raw));
    if (text.empty()) continue;
    auto s = brelm::scopes::Parse(text, "vaulet");
    if (!s) {
      rejected.push_back(text + " (" + s.error().Message() + ")");
      continue;
    }
    // A text can parse and still be refused as a set. Trying it alone pins the refusal on this
    // entry; otherwise it would surface when RegisterScopes builds the joint set, where a failure
    // leaves the session with no scopes.
    if (auto alone = brelm::scopes::New({*s}); !alone) {
      rejected.push_back(text + " (" + alone.error().Message() + ")");
      continue;
    }
    scopes.push_back(*s);
  }
  return {scopes, rejected};
}

std::shared_ptr<chat::Engine> BuildChatEngine(const ChatParts& p, std::shared_ptr<base::Timers> timers) {
  auto e = std::make_shared<chat::Engine>(inproc::Hints(), std::move(timers));
  e->ToolPath = p.ToolPath;
  e->Shell = p.Shell;
  e->Env = chat::ReadEnv(p.Env);
  e->Toolchain = [path = p.ToolPath](const std::string& program) {
    return chat::scaffold::ProgramOnPath(program, toolpath::OrProcess(path).PathValue());
  };
  e->Authz = p.Policy;
  e->Prov = p.Prov;
  e->Resolve = ResolveThrough(p.Resolver);
  e->Model = p.Model;
  e->Sup = p.Sup;
  e->Reg = p.Reg;
  e->Bus = p.Bus;
  CopyLimits(*e, p.Settings());
  SettingsHooks(*e, p.Settings);
  e->HoldSettings = p.HoldSettings;
  PrefHooks(*e, p);
  SkillHooks(*e, p.LiveRoot, p.SkillRoots, p.SkillPlaces);
  e->SpillDir = p.SpillDir;
  e->Traces = p.Traces;
  e->Sessions = p.Sessions;
  e->ModelSettings = [r = p.Resolver](const base::Context& ctx, const std::string& m) {
    return r->ModelSettings(ctx, m);
  };
  e->Offload = [r = p.Resolver](const base::Context& ctx, const std::string& m) { return r->Offload(ctx, m); };
  if (p.Todos) e->Ledger = [todos = p.Todos](const std::string& s) { return todos->Prompt(s); };
  // Both sources are read when a summary is due. A summary_model of "  " trims to nothing and the
  // delegate's current model is used; with no delegate getter the result is empty.
  e->SummaryModel = [settings = p.Settings, delegate = p.DelegateModel] {
    std::string m(base::TrimSpace(settings().summary_model));
    if (!m.empty() || !delegate) return m;
    return delegate();
  };
  // Both roots share one getter, so a change of root moves them together.
  e->ProjectRoot = p.LiveRoot;
  e->WorkspaceRoot = p.LiveRoot;
  e->RegisterApprovalMode = [broker = p.Broker](const std::string& s, const std::string& m) {
    broker->SetSessionMode(s, m);
  };
  e->RegisterScopes = [broker = p.Broker, bus = p.Bus](const std::string& s, const std::vector<std::string>& texts) {
    // Rejected entries are reported on the bus one by one, and the rest still go to the broker.
    auto [scopes, rejected] = ParseScopeEntries(texts);
    for (const auto& r : rejected) {
      if (bus)
        bus->Publish("agent.config_warning", "",
                     Json{{"session", s}, {"warning", "ignored an unusable trusted scope: " + r}});
    }
    // Entries that pass alone can still fail as a joint set; the session then gets an empty set,
    // not a part of the list.
    broker->SetSessionScopes(s, brelm::scopes::New(scopes).value_or(brelm::scopes::Set{}));
  };
  e->CancelPending = [broker = p.Broker, questions = p.Questions](const std::string& s) {
    broker->CancelSession(s);
    if (questions) questions->CancelSession(s);
  };
  // The hook exists just when there is a store to write to.
  if (p.Sessions) {
    e->Checkpoint = [store = p.Sessions](const std::string& session, const std::string& harness,
                                         const std::string& thread, const std::string& last_seen) {
      // A checkpoint belongs to one CLI thread of one session, so it needs all three names. The
      // Lookup of CLIHostHooks later uses it only if its thread still matches the stored binding.
      if (session.empty() || harness.empty() || thread.empty()) return;
      store->SaveCLICheckpoint(session, harness, thread, last_seen);
    };
  }
  e->SaveArtifact = p.SaveArtifact;
  e->ExtraImageDirs = [home = p.Home] {
    // Without this test an unknown home would give a relative path, looked up under the working
    // folder.
    if (home.empty()) return std::vector<std::string>{};
    return std::vector<std::string>{(fs::path(home) / ".codex" / "generated_images").string()};
  };
  return e;
}

}  // namespace tovrani::engine

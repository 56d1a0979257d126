/*
 * Connects the engine's parts through one object: it turns channel messages into chat turns, gates
 * tool calls, moves the project root, mounts vaulet agents and carries out their scheduled runs.
 * Many collaborators are optional, and when one is unset the method returns a fallback or an error
 * text instead of calling it. Agent work starts from freshly loaded vaulets and a skills handler
 * built for the current Root. For that reason ReRoot swaps Root first and remounts the agents
 * afterwards. Running turns are entered in the gateway's Runs, which is how the stop command finds
 * them.
 */
#include "engine/bridges.hpp"

#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "base/json_record.hpp"
#include "base/paths.hpp"
#include "base/strings.hpp"
#include "brainlog/brainlog.hpp"
#include "engine/agents.hpp"
#include "mcpauth/mcpauth.hpp"
#include "runtimes/catalogue.hpp"

namespace tovrani::engine {

namespace fs = std::filesystem;

namespace {

// Flushes after every line so that it appears at once even when the stream is buffered.
void Line(std::FILE* f, const std::string& text) {
  std::fprintf(f, "%s\n", text.c_str());
  std::fflush(f);
}

// Wall-clock time, used to give each channel turn its own chat id.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A text member of an event's payload, or "".
std::string Text(const bus::Event& ev, std::string_view key) {
  const Json* v = ev.Get(key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// A list as JSON, null when empty.
using base::json::StringsOrNull;

bool IsLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// ---------------------------------------------------------------- small helpers

std::string channelSessionTitle(const channels::Inbound& in) {
  std::string title = in.Target.Channel;
  bool start = true;
  for (char& c : title) {
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    start = !IsLetterOrDigit(c);
  }
  // A missing user name is replaced by the user id. Every chat type other than "direct" is titled
  // as a group.
  if (in.Target.ChatType == "direct") {
    return title + " · " + (in.From.UserName.empty() ? in.From.UserID : in.From.UserName);
  }
  return title + " · group " + in.Target.ChatID;
}

// Only the first kModelsShown names are listed; with five more than that, the last line says "+5
// more". A selected model beyond the cut is therefore not marked.
std::string ModelsReply(const std::vector<std::string>& models, const std::string& selected) {
  if (models.empty()) return "No models are available right now — check the Tovrani UI.";
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < models.size() && i < kModelsShown; ++i) {
    lines.push_back(models[i] == selected ? models[i] + "   ← this chat" : models[i]);
  }
  if (models.size() > kModelsShown) {
    lines.push_back(fmt::format("… +{} more (see the Tovrani UI)", models.size() - kModelsShown));
  }
  return "Available models (switch with /model NAME):\n- " + base::Join(lines, "\n- ");
}

// The cap is never shorter than the longest account retention, or the purge would remove records
// an account still wants kept. A setting of 30 with accounts at 14 and 120 gives 120; a setting of
// 0 or less starts from 90.
int64_t PurgeCapDays(int64_t cap_days, const std::vector<channels::AccountConfig>& accounts) {
  int64_t cap = cap_days > 0 ? cap_days : 90;
  for (const auto& a : accounts) cap = std::max(cap, a.RetentionDays);
  return cap;
}

// Zero means the default of 40 messages. A negative setting gives 0, which ScheduledRun takes as
// no pruning. Large values are clamped because the cast to int could not hold them.
int AgentJournalKeep(int64_t setting) {
  if (setting == 0) return 40;
  if (setting < 0) return 0;
  return static_cast<int>(std::min<int64_t>(setting, INT32_MAX));
}

// Decides by name alone: the "cloud:" prefix and the three CLI names are remote, and anything
// else, an empty name included, counts as local.
bool RunsLocally(const std::string& model) {
  if (base::HasPrefix(model, "cloud:")) return false;
  return model != "claude-cli" && model != "codex-cli" && model != "gemini-cli";
}

// Moves only services whose directory equals prev exactly; with prev "/a", one in "/a/sub" stays
// put. The new spec is registered before the restart so that the restarted service finds it. The
// returned ids include services that were not running, which are registered anew but not
// restarted.
std::vector<std::string> reRootServices(registry::Registry* reg, const std::string& prev, const std::string& next,
                                        const std::function<void(const std::string& id)>& restart) {
  std::vector<std::string> moved;
  if (reg == nullptr || prev.empty() || next.empty() || prev == next) return moved;
  for (const auto& st : reg->List()) {
    if (st.Spec.Dir != prev) continue;
    registry::ServiceSpec spec = st.Spec;
    spec.Dir = next;
    reg->Register(spec);
    if (st.Status == "running" && restart) restart(spec.ID);
    moved.push_back(spec.ID);
  }
  return moved;
}

supervisor::TokenSource MCPTokenSource(std::shared_ptr<mcpauth::Store> store) {
  return mcpauth::TokenFunc(std::move(store));
}

// Built anew on each call, so it carries the store in use at that moment.
AgentParts Bridges::Parts() const {
  AgentParts parts{Chat, Reg, Sup, Bus, Data, store(), AgentRuns, nullptr};
  // The settings are read each time the timeout is asked for, so a changed value applies without
  // remounting. The lambda keeps its own copy of Settings and does not depend on this object.
  parts.TurnTimeout = [s = Settings] { return agentTurnTimeoutFor(s ? s->Load() : auth::Creds{}); };
  return parts;
}

// Without a loader the result is empty, and callers simply see no agents.
vaulet::Loaded Bridges::load() const { return Agents.LoadVaulets ? Agents.LoadVaulets(Data) : vaulet::Loaded{}; }

// The handler keeps the root that was current when it was built, so a later change of Root needs a
// new handler.
SkillsPtr Bridges::skillsFor(const vaulet::Loaded& loaded) const {
  auto h = std::make_shared<brelm::tools::skills::Handler>();
  h->Where = SkillPlaces;
  h->Root = Root->Get();
  h->ExtraRoots = loaded.SkillRoots;
  return h;
}

// Without a lookup function the loaded agents are searched in order and the first one with that
// name is returned.
base::Result<vaulet::AgentDef> Bridges::findAgent(const std::string& name) const {
  if (Agents.FindAgentByName) return Agents.FindAgentByName(Data, name);
  for (const auto& d : load().Agents) {
    if (d.Name == name) return d;
  }
  return base::Fail(
      base::Errorf("no agent named {} in {}", base::QuoteGo(name), (fs::path(Data) / "vaulets").string()));
}

std::string Bridges::agentModel(const vaulet::AgentDef& def) const {
  return Agents.ResolveModel ? Agents.ResolveModel(Data, def.Name, def.Model) : def.Model;
}

// ---------------------------------------------------------------- chat channels

base::Result<channels::Outbound> Bridges::ChannelTurn(const base::Context& ctx, const channels::Inbound& in,
                                                      const std::string&, const channels::ProgressFunc& progress) {
  // An unset callback becomes one that does nothing, so no call below needs a check. Both this
  // thread and the watcher call it, so progress has to cope with calls from two threads.
  const channels::ProgressFunc say = progress ? progress : [](const std::string&) {};
  const std::string session_id = channels::SessionID(in.Target);
  auto st = store();
  // Runs for every message of the chat, not just the first; the result is ignored so that a
  // failure here does not stop the turn.
  if (st) (void)st->Create(session_id, channelSessionTitle(in), "");
  // Identifies this one turn, while session_id covers the whole conversation. The watcher filters
  // on it.
  const std::string chat_id = fmt::format("ch-{}-{}", in.Target.Channel, NowNanos());
  say("💭 thinking…");

  // The watcher turns this turn's events into progress and collects the assistant's artifacts.
  struct Collected {
    std::mutex mu;
    std::vector<std::string> ids;
  };
  auto collected = std::make_shared<Collected>();
  // Subscribed before the turn starts, so events from its first moments are queued rather than
  // missed.
  bus::Subscription sub = Bus ? Bus->Subscribe("") : bus::Subscription{};
  std::jthread watcher;
  if (sub.Ch) {
    watcher = std::jthread([ch = sub.Ch, collected, chat_id, say] {
      while (auto ev = ch->Recv()) {
        // The bus also carries other turns' events, which must not show up as progress in this
        // chat.
        if (Text(*ev, "chat_id") != chat_id) continue;
        if (ev->Topic == "chat.artifact") {
          std::string id = Text(*ev, "id");
          // Artifacts with another role are not sent back with the reply.
          if (Text(*ev, "role") == "assistant" && !id.empty()) {
            std::lock_guard lk(collected->mu);
            collected->ids.push_back(id);
          }
        } else if (ev->Topic == "chat.tool_call") {
          if (std::string tool = Text(*ev, "tool"); !tool.empty()) say("⚙ " + tool + "…");
        } else if (ev->Topic == "delegate.start") {
          say("🤝 delegating a lookup to the local model…");
        } else if (ev->Topic == "compaction.running" || ev->Topic == "chat.waiting_on_context") {
          say("⏳ organizing the conversation…");
        }
      }
    });
  }
  // On every return: the subscription ends, which closes the queue and ends the watcher.
  struct EndWatch {
    bus::Subscription& sub;
    std::jthread& watcher;
    // The watcher drains what was queued before the subscription ended, then stops.
    void End() {
      // Cancel has to come first: the watcher leaves its loop only when the queue closes, so
      // joining before that would block. The joinable check lets the destructor run again after
      // the explicit End below.
      if (sub.Cancel) sub.Cancel();
      if (watcher.joinable()) watcher.join();
    }
    // As end_watch is declared after sub and watcher, this runs before they are destroyed. The
    // jthread's own destructor would join without closing the queue first.
    ~EndWatch() { End(); }
  } end_watch{sub, watcher};

  // The choice made for this message wins over the model stored with the session. If neither
  // exists the name stays empty and is passed on that way.
  std::string model = in.Selection.Model;
  if (model.empty() && st) model = st->ModelRef(session_id);

  std::string message = in.Text;
  for (const auto& a : in.Attachments) {
    // An attachment without data is skipped silently. One that fails to be stored is logged, and
    // the turn goes on with the text and the remaining attachments.
    if (a.Data.empty()) continue;
    say("🖼 receiving " + a.Filename + "…");
    auto context = IngestInboundAttachment ? IngestInboundAttachment(a.Data, a.Filename, a.MIME)
                                           : base::Result<std::string>(base::Fail("no attachment store"));
    if (!context) {
      Line(stderr, "channel attachment ingest: " + context.error().Message());
      continue;
    }
    message += "\n\n" + *context;
  }

  // Tools and Think are on unless set to exactly "off", while Delegate is off unless set to
  // exactly "on". An empty selection thus means tools and thinking without delegation.
  const chat::TurnRequest req{.ChatID = chat_id,
                              .SessionID = session_id,
                              .Model = model,
                              .Message = message,
                              .Tools = in.Selection.Tools != "off",
                              .Think = in.Selection.Think != "off",
                              .Delegate = in.Selection.Delegate == "on"};

  // The turn is registered like the gateway's own, so "/stop" in the chat reaches it; the
  // entries are removed only while they are still this turn's.
  auto [turn_ctx, turn_cancel] = base::WithCancel(ctx);
  // The shared pointer gives the cancel function an identity, which CompareAndDelete needs to
  // recognise this turn's entry.
  auto cancel_ptr = std::make_shared<base::CancelFunc>(turn_cancel);
  if (Gw) {
    Gw->Runs.chatCancels.Store(chat_id, cancel_ptr);
    // One entry per session. If a second message overwrites it with its own chat id, the first
    // turn's comparison below no longer matches and the newer entry stays.
    Gw->Runs.sessionRuns.Store(session_id, chat_id);
  }
  chat::Turn turn;
  if (RunChannel) {
    turn = RunChannel(turn_ctx, req);
  } else {
    turn.Error = "chat is not available";
  }
  if (Gw) {
    Gw->Runs.chatCancels.CompareAndDelete(chat_id, cancel_ptr);
    Gw->Runs.sessionRuns.CompareAndDelete(session_id, chat_id);
  }
  // Called even when the turn ended normally, to release the derived context.
  turn_cancel();

  // A failed turn returns without the wait below; end_watch still stops the watcher, and artifacts
  // collected so far are dropped.
  if (!turn.Error.empty()) return base::Fail(turn.Error);
  channels::Outbound out;
  out.Text = turn.Answer;
  // Artifact events published as the turn ended may still be on their way; once the grace is
  // over, ending the subscription lets the watcher drain what was queued before it stops.
  if (ArtifactGrace) {
    // When set, this replaces the fixed sleep, so the caller decides how the wait for late
    // artifacts is done.
    ArtifactGrace();
  } else {
    std::this_thread::sleep_for(kArtifactWait);
  }
  // Must come before the ids are copied: once the watcher has been joined, nothing can be added to
  // the list.
  end_watch.End();
  std::vector<std::string> ids;
  {
    std::lock_guard lk(collected->mu);
    ids = collected->ids;
  }
  for (const auto& id : ids) {
    auto got =
        AttachmentBytes ? AttachmentBytes(id) : base::Result<StoredAttachment>(base::Fail("no attachment store"));
    // An artifact that cannot be read is logged and left out, and the answer still goes out with
    // the others.
    if (!got) {
      Line(stderr, "channel outbound attachment: " + got.error().Message());
      continue;
    }
    out.Attachments.push_back(channels::Attachment{id, got->Filename, got->MIME, std::move(got->Data)});
  }
  return out;
}

// The second value tells the caller whether the word was a known command; false comes with an
// empty text.
std::pair<std::string, bool> Bridges::Command(const std::string& word, const channels::Inbound& in) {
  if (word == "stop") {
    // Uses the same session id under which ChannelTurn registers its run, which is how a channel
    // turn is found.
    std::string stopped = Gw ? Gw->Runs.StopSession(channels::SessionID(in.Target)) : "";
    if (!stopped.empty()) return {"Stopped. The turn was cancelled and any queued follow-ups were dropped.", true};
    return {"Nothing is running in this chat right now.", true};
  }
  if (word == "models") {
    // No caller's context is available here, so the listing is not tied to any cancellation.
    auto ctx = base::Context::Background();
    auto models = Catalogue ? Catalogue(ctx) : runtimes::Catalogue(ctx, Data, OllamaURL, base::env::Vars{}, {});
    return {ModelsReply(models, in.Selection.Model), true};
  }
  if (word == "status") {
    // The chat's own choice comes first, then the engine's Model, then a plain phrase so the line
    // is never left blank.
    std::string model = in.Selection.Model;
    if (model.empty()) model = Model;
    if (model.empty()) model = "the owner's default";
    return {"Tovrani is up.\nModel for this chat: " + model + "\nProject root: " + Root->Get() +
                "\nEvery message runs a full Tovrani turn (tools + code index) on the owner's machine.",
            true};
  }
  return {"", false};
}

// Without a store the notice is dropped, and a failed write is ignored as well, so the caller gets
// no sign of either.
void Bridges::OwnerNotice(const channels::Notice& n) {
  auto inbox = ScheduleStore ? ScheduleStore() : nullptr;
  if (!inbox) return;
  schedule::Notification row;
  row.ID = n.ID;
  row.Title = n.Title;
  row.Preview = n.Preview;
  row.Status = "done";
  row.Kind = "channel";
  (void)inbox->Notify(row);
}

// The removal itself is left to purge; this picks the number of days and reports the outcome.
// Missing channel settings are parsed as empty text. A run that removed nothing prints nothing.
void Bridges::PurgeInboxOnce(const std::function<base::Result<int64_t>(int64_t days)>& purge) {
  const int64_t cap =
      PurgeCapDays(settings().channel_inbox_cap_days,
                   channels::ParseAccounts(Settings ? Settings->LoadRawField("channels").value_or("") : ""));
  auto n = purge(cap);
  if (!n) {
    Line(stderr, "[channels] inbox rotation failed: " + n.error().Message());
    return;
  }
  if (*n >= 1) {
    std::printf("[channels] inbox rotation: %lld record(s) past the %lld-day cap removed\n", static_cast<long long>(*n),
                static_cast<long long>(cap));
    std::fflush(stdout);
  }
}

// ---------------------------------------------------------------- tools and approvals

base::Status Bridges::ToolGate(const base::Context&, const std::string& service, const std::string& tool,
                               const std::string& session, const std::string& mode, const Json& args) {
  // Scopes already granted to the session are checked first. A match lets the tool run without a
  // question, and the event on the bus is then the visible trace of it.
  if (Approvals) {
    if (auto scope = Approvals->ScopesFor(session).Clear(mode, "mcp", service, false)) {
      if (Bus) {
        Bus->Publish("chat.scope_cleared", "",
                     Json{{"session", session},
                          {"tool", tool},
                          {"target", service},
                          {"scope", scope->String()},
                          {"source", scope->Source}});
      }
      return {};
    }
  }
  approvals::Gate gate(Approvals, DefaultMode, "mcp");
  // The label is what the request is called, for example "Use search (docs)" for the tool search
  // of the service docs.
  const brelm::Decision d = gate.CheckRequest("Use " + tool + " (" + service + ")", tool, session, mode, args);
  // Only kRun lets the call go ahead. Expired and unattended get their own wording, and every
  // other decision ends in the refusal on the last line.
  if (d == brelm::kRun) return {};
  if (d == brelm::kExpired) {
    return base::Fail(fmt::format("the approval for {} expired before it was answered", tool));
  }
  // The text tells the caller how to carry on, because nobody is there to answer a second attempt.
  if (d == brelm::kUnattended) {
    return base::Fail(
        fmt::format("this run is unattended, so {} could not be approved by anyone — do what you can "
                    "without it and say which step needs approval",
                    tool));
  }
  return base::Fail(fmt::format("{} was not approved", tool));
}

std::pair<std::string, bool> Bridges::AskPassword(const base::Context& ctx, const std::string& command,
                                                  const std::string& session) {
  // Without a broker nobody can be asked. The flag is returned beside the password so that an
  // empty string is not mistaken for an answer.
  if (!Approvals) return {"", false};
  approvals::Request req;
  req.Label = "sudo: " + command;
  req.Tool = "cli_exec";
  req.Args = Json{{"command", command}};
  req.Origin = "native";
  req.Session = session;
  auto out = Approvals->AskPassword(ctx, std::move(req));
  return {out.Password, out.Ok};
}

// ---------------------------------------------------------------- root, vaulets and agents

base::Result<base::json::Object> Bridges::ReRoot(const base::Context&, const std::string& path) {
  // All checks on the path come before the swap, so a bad directory returns an error and leaves
  // root, services and agents as they were.
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return base::Fail(base::Wrap("bad project directory", base::Error(ec.message())));
  // This cleaned text is what gets compared with the previous root and written into the service
  // specs, where reRootServices matches it character by character on the next move.
  const std::string root = base::CleanPath(abs.string());
  auto status = fs::status(root, ec);
  // A missing path can show up as an error code or as a not-found status, so both are tested.
  if (ec || !fs::exists(status)) {
    std::string why = ec ? ec.message() : "no such file or directory";
    return base::Fail(base::Wrap("project directory unavailable", base::Error("stat " + root + ": " + why)));
  }
  if (!fs::is_directory(status)) return base::Fail(root + " is not a directory");

  // Storing the new root and fetching the old one is a single call. If they are equal it returns
  // early, with no restarts, no remount and no event.
  const std::string prev = Root->Swap(root);
  if (prev == root) return base::json::Object{{"ok", true}, {"root", root}, {"unchanged", true}};

  const bool moved = SetToolsRoot ? SetToolsRoot(root) : false;
  if (StartSkills) StartSkills->SetRoot(root);
  auto sup = Sup;
  // The callback holds its own copy of the supervisor. Without one nothing is restarted, yet the
  // moved ids are still reported.
  auto ids = reRootServices(Reg.get(), prev, root, [sup](const std::string& id) {
    if (!sup) return;
    sup->Stop(id);
    sup->Start(id);
  });
  // Has to follow the swap, since the skills handler for the agents is built from Root.
  auto [agents, errors] = RemountAgents();
  if (Bus) {
    // Published last, so whoever reacts to it finds services and agents already moved.
    Bus->Publish("project.rerooted", "",
                 Json{{"root", root}, {"previous", prev}, {"services", StringsOrNull(ids)}, {"lumaweb_moved", moved}});
  }
  return base::json::Object{{"ok", true},
                            {"root", root},
                            {"previous", prev},
                            {"tools_rerooted", true},
                            {"lumaweb_moved", moved},
                            {"services_respawned", StringsOrNull(ids)},
                            {"agents_remounted", agents},
                            {"agent_errors", StringsOrNull(errors)}};
}

// Reloads the definitions, cancels the context of the agents mounted before, mounts the new ones
// under a fresh context and hands over their schedules. Problems are gathered and returned instead
// of ending the remount. The count is that of loaded definitions, whether or not a mount function
// is set.
std::pair<int, std::vector<std::string>> Bridges::RemountAgents() {
  vaulet::Loaded loaded = load();
  SkillsPtr skills = skillsFor(loaded);
  base::Context actx = base::Context::Background();
  {
    // Cancelling the old context and storing the new cancel function happen under one lock. Two
    // remounts at once would otherwise be able to cancel the same context and lose track of the
    // other.
    std::lock_guard lk(AgentsCancel->mu);
    AgentsCancel->cancel();
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    AgentsCancel->cancel = cancel;
    actx = c;
  }
  if (Agents.MountAgents) Agents.MountAgents(actx, Parts(), skills, loaded.Agents);
  std::vector<schedule::Job> jobs;
  for (const auto& d : loaded.Agents) jobs.push_back(schedule::Job{d.Name, d.Task, d.Schedule, d.ScheduleTZ});
  // The list comes only from the definitions just loaded, so it holds no job for an agent that is
  // gone.
  Jobs->Replace(jobs);
  std::vector<std::string> errors = loaded.Errors;
  if (SyncSchedules) {
    // A failed sync is added to the errors with a "schedule: " prefix; the agents stay mounted.
    if (auto st = SyncSchedules(jobs); !st) errors.push_back("schedule: " + st.error().Message());
  }
  return {static_cast<int>(loaded.Agents.size()), errors};
}

base::json::Object Bridges::ReloadVaulets() {
  auto [agents, errors] = RemountAgents();
  if (Bus) Bus->Publish("vaulet.reloaded", "", Json{{"agents", agents}, {"errors", StringsOrNull(errors)}});
  return base::json::Object{{"agents", agents}, {"errors", StringsOrNull(errors)}};
}

base::Result<std::vector<std::string>> Bridges::HarnessSkills(const base::Context& ctx, const std::string& harness,
                                                              bool refresh) {
  // The name is trimmed and lowercased first, so " Claude " is accepted. Any other harness yields
  // an empty list rather than an error.
  if (base::ToLower(base::TrimSpace(harness)) != "claude") return std::vector<std::string>{};
  if (!Agents.ProbeClaudeSkills || !CLIAgents) return base::Fail("Claude Code skills cannot be listed in this build");
  // Must come before the probe, which could otherwise answer from what was kept.
  if (refresh && Agents.InvalidateHarnessSkills) Agents.InvalidateHarnessSkills(*CLIAgents, "claude");
  // The harness settings count as switched on when the user has not set them.
  return Agents.ProbeClaudeSkills(ctx, *CLIAgents, Root->Get(), settings().cli_harness_settings.value_or(true));
}

base::Result<chat::Turn> Bridges::AgentChat(const base::Context& ctx, const std::string& agent,
                                            const std::string& message, const std::string& session_id,
                                            const std::string& model, const std::string& chat_id, bool model_choice,
                                            bool think, std::vector<chat::TurnOption> options) {
  if (!Agents.ChatWithAgent) return base::Fail("agents cannot chat in this build");
  return Agents.ChatWithAgent(ctx, Parts(), StartSkills, agent, message, session_id, model, chat_id, model_choice,
                              think, std::move(options));
}

Json Bridges::AgentInvoke(const base::Context& ctx, const std::string& agent, const std::string& task,
                          const std::string& origin_session, const std::string& chat_id) {
  vaulet::Loaded loaded = load();
  std::map<std::string, vaulet::AgentDef> by_name;
  for (const auto& d : loaded.Agents) by_name[d.Name] = d;  // a later definition replaces an earlier one
  // There is no error side to this return type, so failure is reported in an "error" member that
  // callers need to look for.
  if (!Agents.InvokeAgentRun) return Json{{"error", "agents cannot run in this build"}};
  return Agents.InvokeAgentRun(ctx, Parts(), skillsFor(loaded), by_name, agent, task, origin_session, chat_id);
}

base::Result<std::string> Bridges::DraftAgentPersona(const base::Context& ctx, const std::string& agent,
                                                     const std::string& purpose) {
  // Uses the delegate model; if none is configured, an empty name is passed to the resolver.
  const std::string model = Gw && Gw->Core.DelegateModelGet ? Gw->Core.DelegateModelGet() : "";
  if (!Resolve) return base::Fail("no model resolver");
  auto resolved = Resolve(ctx, model);
  if (!resolved) return base::Fail(resolved.error());
  std::vector<provider::Message> msgs(2);
  msgs[0].Role = "system";
  msgs[0].Content =
      "Draft a concise system-prompt persona for an AI agent. Return ONLY the persona text: second person (\"You "
      "are...\"), 2-4 sentences, no preamble, no markdown.";
  msgs[1].Role = "user";
  msgs[1].Content = "Agent name: " + agent + "\nPurpose: " + purpose;
  // The resolver returns the provider together with the model name to use on it. No tools are
  // offered, as only text is wanted back.
  auto resp = resolved->first->Chat(ctx, resolved->second, msgs, {}, provider::ChatOptions{});
  if (!resp) return base::Fail(resp.error());
  return std::string(base::TrimSpace(resp->Content));
}

// ---------------------------------------------------------------- schedules

schedule::Result Bridges::ScheduledRun(const base::Context& ctx, const std::string& agent, const std::string& task,
                                       const std::string& run_id) {
  // Failures are reported inside the result, so callers have to check Error and Skipped before
  // they use Answer.
  schedule::Result res;
  auto def = findAgent(agent);
  if (!def) {
    res.Error = def.error().Message();
    return res;
  }
  std::string session_id;
  if (auto st = store()) {
    // A session that cannot be prepared does not stop the run: it is reported on the bus and the
    // run goes on with an empty session id, which also skips the pruning below.
    if (auto sid = st->EnsureAgentRunSession(agent); sid) {
      session_id = *sid;
    } else if (Bus) {
      Bus->Publish("agent.schedule_error", "schedule",
                   Json{{"agent", agent}, {"error", "run session: " + sid.error().Message()}});
    }
  }
  vaulet::Loaded loaded = load();
  SkillsPtr skills = skillsFor(loaded);
  res.Model = agentModel(*def);
  // A disabled agent is skipped, not failed: Error stays empty and Answer explains why. The model
  // is already filled in by then.
  if (Agents.IsEnabled && !Agents.IsEnabled(Data, agent)) {
    res.Skipped = true;
    res.Answer = "occurrence skipped — this vaulet is disabled. Enable it to resume its schedule.";
    return res;
  }
  chat::Turn turn;
  if (Agents.RunAgent) {
    turn = Agents.RunAgent(ctx, Parts(), skills, false, *def, run_id, session_id, task, res.Model, true);
  } else {
    turn.Error = "agents cannot run in this build";
  }
  // Pruning comes after the run so that its new messages count towards the limit. A failure is
  // only logged, and the run's result stays as it was.
  const int keep = AgentJournalKeep(settings().agent_session_keep_messages);
  if (keep > 0 && !session_id.empty()) {
    if (auto st = store()) {
      if (auto pruned = st->PruneAgentRunSession(agent, keep); !pruned) {
        if (Activity) {
          Activity->Append("warn", "schedule", "journal prune failed for " + agent + ": " + pruned.error().Message());
        }
      }
    }
  }
  res.Answer = turn.Answer;
  res.Error = turn.Error;
  // Without a "total" entry the token count keeps its default.
  if (auto it = turn.Tokens.find("total"); it != turn.Tokens.end()) res.Tokens = it->second;
  // Only this verdict marks the review as failed; any other leaves the flag false.
  res.ReviewFailed = turn.ReviewVerdict == "fail_final";
  if (Agents.BlockedSteps) res.Blocked = Agents.BlockedSteps(turn.ToolCalls);
  return res;
}

// Resolves the model as ScheduledRun does, so the classification fits the model the run will use.
// An agent on "claude-cli" gives {"claude-cli", false}; an unknown agent gives an empty name and
// false.
std::pair<std::string, bool> Bridges::ClassifyRun(const std::string& agent) {
  auto def = findAgent(agent);
  if (!def) return {"", false};
  std::string model = agentModel(*def);
  return {model, RunsLocally(model)};
}

// Read from the settings on each call and passed on unchanged.
int64_t Bridges::LocalModelsLimit() const { return settings().schedule_local_models_in_flight; }

}  // namespace tovrani::engine

// The vaulet agents' management routes: list, settings, create, delete and reload. Settings edit
// the agent block of <data>/vaulets/<name>/vaulet.json and the agent's row in models.db.
#include "agents/agents.hpp"

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/json_record.hpp"
#include "base/strings.hpp"
#include "brelm/scopes/scopes.hpp"
#include "gateway/agents.hpp"
#include "gateway/body.hpp"
#include "gateway/request_util.hpp"
#include "schedule/cadence.hpp"
#include "vaulet/vaulet.hpp"

namespace tovrani::gateway {

namespace fs = std::filesystem;
using base::json::Object;

namespace {

// The limit is 1,048,576 bytes, passed to both manifest reads here: the zone lookup and the block
// editor.
constexpr std::size_t kMaxManifest = 1 << 20;
constexpr std::string_view kSettingsShape = "body must be {name, model?, enabled?, schedule?, system?, task?}";

// Compares against ASCII ranges instead of calling isalnum, so the answer does not depend on the
// locale and a byte outside ASCII is simply refused.
bool Alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// The names agent folders are made from: 1 to 64 of letters, digits, "-" and "_", the first a
// letter or a digit.
bool ValidAgentName(std::string_view name) {
  // The empty test has to come before name[0] is read. The name later becomes a path component,
  // and with dots and slashes refused it stays one folder directly under vaulets: "a-1" passes,
  // while "-a", "../x" and "a/b" fail.
  if (name.empty() || name.size() > 64 || !Alnum(name[0])) return false;
  for (char c : name) {
    if (!Alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

namespace {

// Joins the name without checking it, so callers run ValidAgentName first; an absolute name would
// otherwise replace the whole path under the rules of fs::path.
fs::path AgentDir(const std::string& data, const std::string& name) { return fs::path(data) / "vaulets" / name; }

// Looks at the entry itself and does not follow a link, so a dangling symlink still counts as
// existing. When the status cannot be read the answer is false.
bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

using base::json::StringsOrNull;

using Overrides = std::map<std::string, agents::Override, std::less<>>;

// The agent as listed; its stored override, when there is one, gives the model and the switch.
Object Summary(const vaulet::AgentDef& a, const Overrides& overrides) {
  // A stored row with an empty model falls back to the declared one, but its switch still counts:
  // a row of model "" and Enabled false lists the declared model with enabled false. With no row
  // the agent is listed as enabled.
  const auto o = overrides.find(a.Name);
  const bool stored = o != overrides.end();
  return Object{{"name", a.Name},
                {"model", stored && !o->second.Model.empty() ? o->second.Model : a.Model},
                {"enabled", !stored || o->second.Enabled},
                {"schedule", a.Schedule},
                {"system", a.System},
                {"task", a.Task},
                {"tools", StringsOrNull(a.Tools)},
                {"skills", StringsOrNull(a.Skills)},
                {"delegation_mode", a.Delegation ? a.Delegation->Mode : std::string()},
                {"approval_mode", a.ApprovalMode},
                {"trusted_scopes", StringsOrNull(a.TrustedScopes)},
                {"swarm", a.Swarm},
                {"memory", a.Memory ? Json(*a.Memory) : Json(nullptr)}};
}

// The member as a record when it holds an object, its members' order and bytes kept.
std::optional<Object> AsRecord(const Object::Member* m) {
  // A missing member and one that is not an object both come back as nullopt, so a caller that
  // must tell them apart tests the pointer beforehand. The result is parsed from the member's
  // marshalled text and is therefore a separate copy: changing it leaves the source record alone.
  if (m == nullptr) return std::nullopt;
  auto rec = Object::Parse(m->Marshal());
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

// Counts null, "", false and [] as empty. The number 0 and the object {} are not, so a key marked
// kEmpty that holds either of those is still written.
bool Empty(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         (v.is_boolean() && !v.get<bool>()) || (v.is_array() && v.empty());
}

// How a known key of a record is written: always (its default when absent), left out when
// absent, or left out when absent or empty.
enum class Omit { kNever, kAbsent, kEmpty };
// The def text goes into the output as raw JSON, so an empty string has to be given as two quote
// characters and not as an empty C string.
struct KnownKey {
  const char* key;
  Omit omit;
  const char* def = "";  // the JSON of the default, for keys always written
};

// Writes the known keys of src in record order, then every other key in its own order, so a key
// the record does not know survives the edit.
Object Ordered(const Object& src, const std::vector<KnownKey>& known,
               const std::map<std::string, Object>& records = {}) {
  Object out;
  for (const auto& k : known) {
    const Object::Member* m = src.Find(k.key);
    // A member holding an explicit null becomes the same null value as a missing member, so both
    // follow the absent rule from here on.
    const Json value = m ? m->Tree() : Json();
    if (k.omit == Omit::kAbsent && value.is_null()) continue;
    if (k.omit == Omit::kEmpty && Empty(value)) continue;
    // A replacement from records is used only once the omit tests have passed on the value in src.
    // The new agent block is therefore written only because the document already holds a non-null
    // agent, which editAgentBlock checks before it gets this far.
    if (auto rec = records.find(k.key); rec != records.end()) {
      out.Add(k.key, rec->second);
    } else {
      // Only a kNever key can reach this with a null value, and it gets its default. Otherwise m
      // is not null, because a non-null value can only have come from a member.
      out.AddEncoded(k.key, value.is_null() ? std::string(k.def) : m->Marshal());
    }
  }
  // The second pass adds the unknown keys after all the known ones. A source of {"x":1,"name":"a"}
  // with only name known comes out as name, then x.
  for (const auto& m : src.members()) {
    bool is_known = false;
    for (const auto& k : known) is_known = is_known || m.key == k.key;
    if (!is_known) out.AddEncoded(m.key, m.Marshal());
  }
  return out;
}

const std::vector<KnownKey>& ManifestKeys() {
  // The order of this table is the order of keys in the saved file. The two omit rules differ for
  // empty lists: "agents": [] is dropped on the next save, while "mcp": [] is kept.
  static const std::vector<KnownKey> keys = {
      {"name", Omit::kNever, "\"\""}, {"kind", Omit::kEmpty},   {"enabled", Omit::kAbsent}, {"mcp", Omit::kAbsent},
      {"skills", Omit::kAbsent},      {"agent", Omit::kAbsent}, {"agents", Omit::kEmpty}};
  return keys;
}

// memory, once set, is written as set (false included).
const std::vector<KnownKey>& AgentKeys() {
  // Keys marked kEmpty vanish from the file when set to an empty value, which is how a setter
  // clears them: swarm false, approval_mode "" or an empty trusted_scopes list leaves no key
  // behind. An absent tools or skills is written as null, and a stored [] stays [].
  static const std::vector<KnownKey> keys = {{"name", Omit::kNever, "\"\""},
                                             {"system", Omit::kNever, "\"\""},
                                             {"tools", Omit::kNever, "null"},
                                             {"use_vaulet_tools", Omit::kNever, "false"},
                                             {"swarm", Omit::kEmpty},
                                             {"skills", Omit::kNever, "null"},
                                             {"model", Omit::kNever, "\"\""},
                                             {"approval_mode", Omit::kEmpty},
                                             {"max_rounds", Omit::kNever, "0"},
                                             {"task", Omit::kNever, "\"\""},
                                             {"schedule", Omit::kNever, "\"\""},
                                             {"schedule_tz", Omit::kEmpty},
                                             {"memory", Omit::kAbsent},
                                             {"trusted_scopes", Omit::kEmpty},
                                             {"delegation", Omit::kAbsent}};
  return keys;
}

std::string ManifestText(const Object& doc, const Object& agent) {
  // The doc still holds the agent block as it was read. The edited block is ordered first and then
  // put in its place through the records argument, so the edit reaches the file without changing
  // doc.
  return Ordered(doc, ManifestKeys(), {{"agent", Ordered(agent, AgentKeys())}}).MarshalIndent("", "  ");
}

// The zone stored in the agent block; empty when it cannot be read.
std::string StoredText(const std::string& data, const std::string& name, const char* key) {
  // Each failure gives the same empty text as a key that is not set, so nothing is reported from
  // here. A bad name is reported afterwards, when the edit itself checks it.
  if (!ValidAgentName(name)) return "";
  auto text = base::ReadRegularFile(AgentDir(data, name) / "vaulet.json", kMaxManifest);
  if (!text) return "";
  auto doc = base::json::ParseObject(*text);
  if (!doc) return "";
  const Json* agent = base::json::Field(*doc, "agent");
  if (!agent || !agent->is_object()) return "";
  return base::json::GetString(*agent, key);
}

}  // namespace

// The manifest_mu_ mutex guards only the map and is released on return; the caller then locks the
// mutex it was handed, so work on one manifest does not hold up another. Callers share a lock only
// if they pass the same path text, which is why create and delete build it from AgentDir plus
// vaulet.json exactly as the editor does.
std::shared_ptr<std::mutex> AgentFeature::manifestLock(const std::string& path) {
  std::lock_guard lk(manifest_mu_);
  auto& m = manifest_locks_[path];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// Runs a read, change and write of one manifest under its lock, so two edits of the same agent
// cannot overwrite each other's result. The lock is a plain std::mutex and is held while change
// runs, so change must not call back into this method for the same name.
base::Status AgentFeature::editAgentBlock(const std::string& name,
                                          const std::function<base::Status(Object& agent)>& change) {
  if (!ValidAgentName(name)) return base::Fail("invalid agent name");
  const fs::path path = AgentDir(c_.DataDir, name) / "vaulet.json";
  auto lock = manifestLock(path.string());
  std::lock_guard lk(*lock);
  auto text = base::ReadRegularFile(path, kMaxManifest);
  if (!text) {
    return base::Fail(fmt::format("agent {} has no editable vaulet.json (built-in or unmanaged): {}",
                                  base::QuoteGo(name), text.error().Message()));
  }
  auto parse_error = [&](std::string_view why) { return base::Fail(fmt::format("parse {}: {}", path.string(), why)); };
  auto doc = Object::Parse(*text);
  if (!doc) {
    // This second parse only picks the message. A file holding [1] is valid JSON and is reported
    // as not being an object, while broken text passes on the parser's own error.
    auto plain = base::json::Parse(*text);  // read, but not as an object
    return parse_error(plain ? "vaulet.json is not a JSON object" : plain.error().Message());
  }
  const Object::Member* block = doc->Find("agent");
  // A missing block and a null one are refused alike: an edit changes an existing agent block and
  // does not create one.
  if (block == nullptr || block->Tree().is_null()) {
    return base::Fail(fmt::format("agent {} manifest has no agent block", base::QuoteGo(name)));
  }
  auto agent = AsRecord(block);
  if (!agent) return parse_error("the agent block is not a JSON object");
  // The change works on a copy, so when it fails after altering some keys, returning here leaves
  // the file as it was.
  if (auto st = change(*agent); !st) return st;
  return base::WriteFileAtomic(path, ManifestText(*doc, *agent), static_cast<fs::perms>(0644));
}

// The result is dropped on purpose: the manifest is already saved when this runs, and a failed
// reload does not turn the settings request into an error. ReloadVaulets may be unset, hence the
// test.
void AgentFeature::reloadQuietly(const base::Context& ctx) {
  if (ReloadVaulets) (void)ReloadVaulets(ctx);
}

std::vector<net::Route> AgentFeature::Routes() {
  using F = AgentFeature;
  return {
      Row("/api/agents", {}, *this, &F::handleAgentList),
      Row("/api/agents/settings", {"POST"}, *this, &F::handleAgentSettings),
      Row("/api/agents/create", {"POST"}, *this, &F::handleAgentCreate),
      Row("/api/agents/delete", {"POST"}, *this, &F::handleAgentDelete),
      Row("/api/vaulets/reload", {"POST"}, *this, &F::handleVauletReload),
  };
}

void AgentFeature::handleAgentList(net::ResponseWriter& w, net::Request&) {
  // One read of the overrides for the whole list; one that fails leaves every agent as declared.
  const Overrides overrides = agents::All(c_.DataDir).value_or(Overrides{});
  std::vector<Object> list;
  for (const auto& a : vaulet::Load(c_.DataDir).Agents) list.push_back(Summary(a, overrides));
  net::WriteJSON(w, net::kStatusOK, Object{{"agents", std::move(list)}});
}

namespace {

// An unset optional means the key asks for no change, which is different from an empty value:
// schedule "" clears the schedule, while no schedule key leaves it as stored.
struct SettingsBody {
  std::string name;
  std::optional<std::string> model, schedule, schedule_tz, system, task, approval_mode, delegation_mode;
  std::optional<bool> enabled, swarm, memory;
  std::optional<std::vector<std::string>> tools, skills, trusted_scopes;
};

bool DecodeSettings(net::Request& r, SettingsBody& b) {
  auto o = ReadObject(r);
  if (!o) return false;
  std::optional<std::string> name;
  // The chain stops at the first member that fails to decode, so b may be half filled when this
  // returns false; the caller answers 400 and does not use it.
  bool ok = body::Text(*o, "name", name) && body::Text(*o, "model", b.model) && body::Flag(*o, "enabled", b.enabled) &&
            body::Text(*o, "schedule", b.schedule) && body::Text(*o, "schedule_tz", b.schedule_tz) &&
            body::Text(*o, "system", b.system) && body::Text(*o, "task", b.task) && body::Texts(*o, "tools", b.tools) &&
            body::Texts(*o, "skills", b.skills) && body::Flag(*o, "swarm", b.swarm) &&
            body::Text(*o, "approval_mode", b.approval_mode) && body::Texts(*o, "trusted_scopes", b.trusted_scopes) &&
            body::Text(*o, "delegation_mode", b.delegation_mode) && body::Flag(*o, "memory", b.memory);
  if (!ok || !name || name->empty()) return false;
  b.name = *name;
  return true;
}

// A block that still allows agents keeps them when the mode is cleared.
base::Status SetDelegationMode(Object& agent, const std::string& mode) {
  std::optional<Object> block = AsRecord(agent.Find("delegation"));
  const Object::Member* allow = block ? block->Find("allow_agents") : nullptr;
  // The list is copied out here, before the block it came from is moved into next.
  const Json allowed = allow ? allow->Tree() : Json();
  // Clearing the mode removes the whole delegation block unless allow_agents is a list with
  // entries. With {"mode":"auto","allow_agents":["x"]} an empty mode keeps the block and stores
  // mode "". With no such list the key goes.
  if (mode.empty() && (!allowed.is_array() || allowed.empty())) {
    agent.Erase("delegation");
    return base::Ok();
  }
  // A delegation that is missing or not an object is replaced by a new record holding just the
  // mode; an existing one keeps its other members.
  Object next = block ? std::move(*block) : Object();
  next.Set("mode", mode);
  agent.Set("delegation", std::move(next));
  return base::Ok();
}

// The scopes in the parser's normalised form ("kind:value access").
base::Result<std::vector<std::string>> NormaliseScopes(const std::vector<std::string>& sent) {
  std::vector<std::string> out;
  for (const auto& raw : sent) {
    std::string entry(base::TrimSpace(raw));
    // Blank entries are skipped without an error, so a list of only blanks gives an empty list.
    // One invalid entry fails the whole call, and no scope is stored.
    if (entry.empty()) continue;
    auto s = brelm::scopes::Parse(entry, "agent");
    if (!s) {
      return base::Fail(fmt::format(
          "{} is not a valid scope: {} (write them as `path:/abs/dir rw`, `mcp:<server>`, or `host:<domain>`)",
          base::QuoteGo(entry), s.error().Message()));
    }
    // An entry parsed to kind path, value /abs/dir and access rw is stored as "path:/abs/dir rw".
    out.push_back(s->Kind + ":" + s->Value + " " + s->Access);
  }
  return out;
}

}  // namespace

namespace {

// Changes one agent block under its manifest's lock (AgentFeature::editAgentBlock for one name).
using Edit = std::function<base::Status(const std::function<base::Status(Object& agent)>&)>;

// The value is moved out inside the callback, so edit may run it once at most. Capturing by
// reference works because the edit finishes before this function returns.
base::Status SetField(const Edit& edit, const char* key, Json v) {
  return edit([&](Object& a) {
    a.Set(key, std::move(v));
    return base::Ok();
  });
}

base::Status SetPersonaAndTask(const Edit& edit, const SettingsBody& b) {
  // The persona is checked before the edit, so an empty one stops a task sent with it from being
  // saved. An empty task is accepted and stored.
  if (b.system && b.system->empty()) return base::Fail("system (persona) must not be empty");
  // Both values go through one edit, so they reach the file in a single write.
  return edit([&](Object& a) {
    if (b.system) a.Set("system", *b.system);
    if (b.task) a.Set("task", *b.task);
    return base::Ok();
  });
}

// The zone is the one sent, else the one stored; a schedule needs a stored task.
base::Status SetSchedule(const Edit& edit, const SettingsBody& b, const std::string& stored_tz) {
  // Call this only when b.schedule is set, as it is dereferenced without a test. A zone sent as ""
  // counts as sent and replaces the stored one.
  const std::string tz = b.schedule_tz ? *b.schedule_tz : stored_tz;
  // An empty schedule means clear it, so it is neither parsed nor held to the need for a task.
  if (!b.schedule->empty()) {
    if (auto spec = schedule::Parse(*b.schedule, tz); !spec) return base::Fail(spec.error());
  }
  return edit([&](Object& a) -> base::Status {
    // The task is read from the block inside the edit, not from the request. A task sent along
    // with the schedule still counts, because the persona and task step runs earlier and has saved
    // it by now.
    const Object::Member* task = a.Find("task");
    const Json stored = task ? task->Tree() : Json();
    const bool no_task = !stored.is_string() || stored.get_ref<const std::string&>().empty();
    if (!b.schedule->empty() && no_task) {
      return base::Fail("a schedule needs a task (the standing instruction each run performs) — set one first");
    }
    a.Set("schedule", *b.schedule);
    // The zone is written even when the schedule is cleared: with "UTC" stored, sending schedule
    // "" leaves schedule "" and schedule_tz "UTC". An empty zone is dropped from the file when it
    // is saved.
    a.Set("schedule_tz", tz);
    return base::Ok();
  });
}

base::Status SetDelegation(const Edit& edit, const std::string& sent) {
  std::string mode(base::TrimSpace(sent));
  // The empty mode passes this check and goes on to SetDelegationMode, which treats it as a
  // request to clear.
  if (!mode.empty() && mode != "off" && mode != "auto" && mode != "aggressive") {
    return base::Fail(
        fmt::format("delegation mode {} is not one of off, auto, aggressive, or empty (default)", base::QuoteGo(mode)));
  }
  return edit([&](Object& a) { return SetDelegationMode(a, mode); });
}

// The name rule is checked (by the editor) before the value.
base::Status SetApprovalMode(const Edit& edit, const std::string& sent) {
  // Text of only spaces trims to "", which is accepted and makes the key disappear from the saved
  // manifest, so the agent inherits again.
  std::string mode(base::TrimSpace(sent));
  return edit([&](Object& a) -> base::Status {
    if (!mode.empty() && mode != "ask" && mode != "sandbox" && mode != "auto" && mode != "full") {
      return base::Fail("approval_mode must be empty (inherit) or one of ask|sandbox|auto|full");
    }
    a.Set("approval_mode", mode);
    return base::Ok();
  });
}

base::Status SetScopes(const Edit& edit, const std::vector<std::string>& sent) {
  // The scopes are parsed before the manifest is locked or read, so a bad scope is reported ahead
  // of a bad agent name or a missing manifest.
  auto scopes = NormaliseScopes(sent);
  if (!scopes) return base::Fail(scopes.error());
  return SetField(edit, "trusted_scopes", *scopes);
}

// One possible change of a settings request: sent tells whether the request asks for it, and
// reload whether the vaulets are reloaded once it succeeds. The apply callback holds references to
// the handler's locals, so a step must not outlive the call that built it.
struct SettingsStep {
  bool sent;
  bool reload;
  std::function<base::Status()> apply;
};

// Model and enabled are the values just stored. The optional entries repeat what the request sent
// and appear only if it sent them; the scopes are shown as sent, not in their normalised form, and
// the approval mode is trimmed as it was for saving.
Json SettingsReply(const SettingsBody& b, const std::string& model, bool enabled) {
  Json out{{"name", b.name}, {"model", model}, {"enabled", enabled}};
  if (b.schedule) out["schedule"] = *b.schedule;
  if (b.system) out["system"] = *b.system;
  if (b.task) out["task"] = *b.task;
  if (b.tools) out["tools"] = *b.tools;
  if (b.skills) out["skills"] = *b.skills;
  if (b.trusted_scopes) out["trusted_scopes"] = *b.trusted_scopes;
  if (b.approval_mode) out["approval_mode"] = std::string(base::TrimSpace(*b.approval_mode));
  return out;
}

}  // namespace

// The changes run in a fixed order; the first failure ends the request (400) and the earlier
// changes stay. The models.db row is written last, always.
void AgentFeature::handleAgentSettings(net::ResponseWriter& w, net::Request& r) {
  SettingsBody b;
  if (!DecodeSettings(r, b)) return net::Error(w, kSettingsShape, net::kStatusBadRequest);
  const Edit edit = [this, &b](const std::function<base::Status(Object&)>& change) {
    return editAgentBlock(b.name, change);
  };
  // Order matters here: persona and task come before schedule, since the schedule step looks for a
  // task in the saved manifest. The stored zone is also read inside the callback, so only when a
  // schedule was sent.
  const std::vector<SettingsStep> steps = {
      {b.system || b.task, true, [&] { return SetPersonaAndTask(edit, b); }},
      {b.schedule.has_value(), true,
       [&] { return SetSchedule(edit, b, StoredText(c_.DataDir, b.name, "schedule_tz")); }},
      {b.swarm.has_value(), false, [&] { return SetField(edit, "swarm", *b.swarm); }},
      {b.tools.has_value(), true, [&] { return SetField(edit, "tools", *b.tools); }},
      {b.delegation_mode.has_value(), false, [&] { return SetDelegation(edit, *b.delegation_mode); }},
      {b.memory.has_value(), true, [&] { return SetField(edit, "memory", *b.memory); }},
      {b.approval_mode.has_value(), true, [&] { return SetApprovalMode(edit, *b.approval_mode); }},
      {b.trusted_scopes.has_value(), true, [&] { return SetScopes(edit, *b.trusted_scopes); }},
      {b.skills.has_value(), true, [&] { return SetField(edit, "skills", *b.skills); }},
  };
  for (const auto& step : steps) {
    if (!step.sent) continue;
    if (auto st = step.apply(); !st) return net::Error(w, st.error().Message(), net::kStatusBadRequest);
    // The reload follows each step that asks for it, not the whole loop. If tools is valid and
    // delegation_mode is not, the new tools are saved and reloaded before the 400, and the
    // models.db row is not touched. Sending only swarm or delegation_mode causes no reload.
    if (step.reload) reloadQuietly(r.ctx);
  }
  // The row is read first because Set takes both the model and the switch. A request with only
  // enabled false thus writes the stored model back beside the new switch.
  auto stored = agents::Get(c_.DataDir, b.name);
  if (!stored) return net::Error(w, stored.error().Message(), net::kStatusInternalServerError);
  const std::string model = b.model ? *b.model : stored->Model;
  const bool enabled = b.enabled ? *b.enabled : stored->Enabled;
  if (auto st = agents::Set(c_.DataDir, b.name, model, enabled); !st) {
    return net::Error(w, st.error().Message(), net::kStatusInternalServerError);
  }
  net::WriteJSON(w, net::kStatusOK, SettingsReply(b, model, enabled));
}

namespace {

// The text fields are plain strings because creation treats an absent value and an empty one
// alike. The lists stay optional so that the manifest can tell null from [].
struct CreateBody {
  std::string name, persona, model, schedule, schedule_tz, task;
  std::optional<std::vector<std::string>> tools, skills;
  std::optional<bool> swarm;
};

bool DecodeCreate(net::Request& r, CreateBody& b) {
  auto o = ReadObject(r);
  return o && body::Text(*o, "name", b.name) && body::Text(*o, "persona", b.persona) &&
         body::Text(*o, "model", b.model) && body::Texts(*o, "tools", b.tools) && body::Texts(*o, "skills", b.skills) &&
         body::Text(*o, "schedule", b.schedule) && body::Text(*o, "schedule_tz", b.schedule_tz) &&
         body::Text(*o, "task", b.task) && body::Flag(*o, "swarm", b.swarm);
}

// The keys are added in the order of AgentKeys and ManifestKeys, with swarm and schedule_tz left
// out when empty as those tables have it, so a later settings edit does not shuffle the file.
// Tools not sent are written as null, while an empty list sent is written as [].
std::string NewManifest(const CreateBody& b) {
  auto list = [](const std::optional<std::vector<std::string>>& v) { return v ? Json(*v) : Json(nullptr); };
  base::json::Object agent;
  agent.Add("name", b.name).Add("system", b.persona).Add("tools", list(b.tools)).Add("use_vaulet_tools", false);
  if (b.swarm.value_or(false)) agent.Add("swarm", true);
  agent.Add("skills", list(b.skills)).Add("model", b.model).Add("max_rounds", 0).Add("task", b.task);
  agent.Add("schedule", b.schedule);
  if (!b.schedule_tz.empty()) agent.Add("schedule_tz", b.schedule_tz);
  base::json::Object doc;
  doc.Add("name", b.name).Add("agent", std::move(agent));
  return doc.MarshalIndent("", "  ");
}

}  // namespace

void AgentFeature::handleAgentCreate(net::ResponseWriter& w, net::Request& r) {
  CreateBody b;
  if (!DecodeCreate(r, b)) return net::Error(w, "invalid request body", net::kStatusBadRequest);
  // This has to precede AgentDir, which would join any text into a path.
  if (!ValidAgentName(b.name)) {
    return net::Error(w, "name must be 1-64 chars, letters/digits/dash/underscore, starting with a letter or digit",
                      net::kStatusBadRequest);
  }
  if (b.persona.empty()) return net::Error(w, "persona must not be empty", net::kStatusBadRequest);
  if (!b.schedule.empty()) {
    if (auto spec = schedule::Parse(b.schedule, b.schedule_tz); !spec) {
      return net::Error(w, spec.error().Message(), net::kStatusBadRequest);
    }
    if (b.task.empty()) {
      return net::Error(w, "schedule requires task (the standing instruction each scheduled run performs)",
                        net::kStatusBadRequest);
    }
  }
  const fs::path dir = AgentDir(c_.DataDir, b.name);
  {
    // Two creates of one name: the second sees the first one's folder.
    auto lock = manifestLock((dir / "vaulet.json").string());
    std::lock_guard lk(*lock);
    // The test and the making of the folder share one lock. Anything already at that path is a
    // conflict, even a plain file or a dangling link.
    if (Exists(dir)) return net::Error(w, "an agent named " + b.name + " already exists", net::kStatusConflict);
    if (auto st = base::MakeDirs(dir, static_cast<fs::perms>(0755)); !st) {
      return net::Error(w, st.error().Message(), net::kStatusInternalServerError);
    }
    if (auto st = base::WriteFileAtomic(dir / "vaulet.json", NewManifest(b), static_cast<fs::perms>(0644)); !st) {
      return net::Error(w, st.error().Message(), net::kStatusInternalServerError);
    }
  }
  const std::string model = agents::ResolveModel(c_.DataDir, b.name, b.model);
  if (ReloadVaulets) {
    // The manifest is on disk by now and its lock released, so a failed reload is answered with
    // 200 and a warning: the agent was created and sending the request again would only give a
    // conflict.
    if (auto res = ReloadVaulets(r.ctx); !res) {
      net::WriteJSON(w, net::kStatusOK,
                     Json{{"name", b.name},
                          {"model", model},
                          {"enabled", true},
                          {"schedule", b.schedule},
                          {"warning", "created, but live reload failed: " + res.error().Message()}});
      return;
    }
  }
  vaulet::AgentDef made;
  made.Name = b.name;
  made.Model = b.model;
  made.Schedule = b.schedule;
  Overrides stored;
  // Only a row that was really found goes into the map, because Summary takes any entry as a
  // stored override and would use its switch; without an entry the new agent is shown as enabled.
  if (auto o = agents::Get(c_.DataDir, b.name); o && o->Found) stored.emplace(b.name, *o);
  net::WriteJSON(w, net::kStatusOK, Summary(made, stored));
}

void AgentFeature::handleAgentDelete(net::ResponseWriter& w, net::Request& r) {
  std::string name;
  auto o = ReadObject(r);
  // The name is validated before it forms a path, so the rename below can only move an entry
  // directly under vaulets.
  if (!o || !body::Text(*o, "name", name) || !ValidAgentName(name)) {
    return net::Error(w, "body must be {name} (plain agent name)", net::kStatusBadRequest);
  }
  const fs::path dir = AgentDir(c_.DataDir, name);
  fs::path moved;
  {
    auto lock = manifestLock((dir / "vaulet.json").string());
    std::lock_guard lk(*lock);
    if (!Exists(dir)) return net::Error(w, "no agent named " + name, net::kStatusNotFound);
    // The folder is moved, not erased, and agents_deleted sits beside vaulets rather than inside
    // it, so its contents are not among the agent folders.
    const fs::path bin = fs::path(c_.DataDir) / "agents_deleted";
    if (auto st = base::MakeDirs(bin, static_cast<fs::perms>(0755)); !st) {
      return net::Error(w, st.error().Message(), net::kStatusInternalServerError);
    }
    // The Unix time in seconds keeps deletions of a reused name apart: an agent "helper" deleted
    // at 1700000000 becomes helper-1700000000.
    moved = bin / fmt::format("{}-{}", name, base::NowUnixSec());
    std::error_code ec;
    // The rename runs under the manifest lock, so it cannot fall between an edit's read and write.
    // An edit that was waiting then finds no manifest and fails instead of bringing the folder
    // back. The error_code overload reports failure without throwing.
    fs::rename(dir, moved, ec);
    if (ec) return net::Error(w, ec.message(), net::kStatusInternalServerError);
  }
  Json out{{"deleted", name}, {"moved_to", moved.string()}};
  // The folder has already moved, so a failed reload is reported as reload_error in a 200 reply.
  // With no reload callback set, neither reload key appears.
  if (ReloadVaulets) {
    auto res = ReloadVaulets(r.ctx);
    if (res) {
      out["reload"] = base::json::ToJson(*res);
    } else {
      out["reload_error"] = res.error().Message();
    }
  }
  net::WriteJSON(w, net::kStatusOK, out);
}

void AgentFeature::handleVauletReload(net::ResponseWriter& w, net::Request& r) {
  // Here the reload is the request itself, so a missing callback gives 503 and a failure gives
  // 500, unlike in the other handlers, where it only follows a change already saved.
  if (!ReloadVaulets) return net::Error(w, "vaulet reload unavailable", net::kStatusServiceUnavailable);
  auto res = ReloadVaulets(r.ctx);
  if (!res) return net::Error(w, res.error().Message(), net::kStatusInternalServerError);
  net::WriteJSON(w, net::kStatusOK, *res);
}

}  // namespace tovrani::gateway

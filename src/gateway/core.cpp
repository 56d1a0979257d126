// The engine's own routes: the console, health and state, the tool services and their tools, a
// direct tool call, the models' warm-up, stop and states, the project root and the model settings.
#include "gateway/core.hpp"

#include <algorithm>
#include <map>

#include "base/strings.hpp"
#include "gateway/request_util.hpp"

namespace tovrani::gateway {

using base::json::Object;

namespace {

// One tool of a service: the peer's schema as it sent it, compacted (null when unreadable).
// Not mcpclient::ToolRecord, which relays the schema uncompacted and refuses one holding invalid
// UTF-8 (shown here with the replacement character).
Object ToolView(const mcpclient::ToolSchema& t) {
  // Name and description are written even when empty; the annotations key is left out when the
  // peer sent none.
  Object o{{"name", t.Name}, {"description", t.Description}};
  o.AddRaw("inputSchema", t.InputSchema);
  if (t.Annotations) o.Add("annotations", mcpclient::ToJson(*t.Annotations));
  return o;
}

// The order comes from std::map, which iterates its keys in ascending order, so no sort is needed.
// Only the key of each pair is copied, which is what keeps the values out of the views built from
// it.
std::vector<std::string> SortedKeys(const std::map<std::string, std::string>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// A service's spec with its secrets masked: the names of its variables and headers, never their
// values.
Object SpecView(const registry::ServiceSpec& spec) {
  // The id, kind and enabled keys are written in any case; the rest appear only when set, so a
  // client has to read a missing key as empty. A command line and a URL can carry credentials
  // inside their text, so these two go through a masking call instead of being copied as they are.
  Object o{{"id", spec.ID}, {"kind", spec.Kind}};
  if (!spec.Command.empty()) o.Add("command", MaskCommandSecrets(spec.Command));
  if (!spec.Dir.empty()) o.Add("dir", spec.Dir);
  if (!spec.Surface.empty()) o.Add("surface", spec.Surface);
  o.Add("enabled", spec.Enabled);
  if (!spec.URL.empty()) o.Add("url", MaskURLSecrets(spec.URL));
  if (!spec.Env.empty()) o.Add("env_keys", SortedKeys(spec.Env));
  if (!spec.Headers.empty()) o.Add("header_keys", SortedKeys(spec.Headers));
  if (spec.OAuth) o.Add("oauth", true);
  return o;
}

Object ServiceView(const registry::ServiceState& s) {
  // The console page reads spec.id, spec.enabled and status from this object, so renaming one of
  // them breaks its service list. A zero PID is left out, while restarts is written even at 0.
  Object o{{"spec", SpecView(s.Spec)}, {"status", s.Status}};
  if (s.PID != 0) o.Add("pid", s.PID);
  o.Add("restarts", s.Restarts);
  if (!s.Error.empty()) o.Add("error", s.Error);
  if (!s.ToolsView().empty()) {
    std::vector<Object> tools;
    for (const auto& t : s.ToolsView()) tools.push_back(ToolView(t));
    o.Add("tools", std::move(tools));
  }
  return o;
}

}  // namespace

// The console page; any other path under it is not found.
constexpr std::string_view kIndexPath = "/";

std::vector<net::Route> CoreFeature::Routes() {
  using F = CoreFeature;
  // An empty method list leaves the choice to the handler: /api/config is one row, and
  // handleConfig tells POST from the rest itself. The rows that change something or run a tool
  // name POST. Only /api/call passes kTurnBodyCap as well.
  return {
      Row(kIndexPath, {}, *this, &F::handleIndex),
      Row("/healthz", {}, *this, &F::handleHealthz),
      Row("/api/state", {}, *this, &F::handleState),
      Row("/api/services", {}, *this, &F::handleServices),
      Row("/api/services/stop", {"POST"}, *this, &F::handleServiceStop),
      Row("/api/surfaces", {}, *this, &F::handleSurfaces),
      Row("/api/tools", {}, *this, &F::handleTools),
      Row("/api/tools/toggle", {"POST"}, *this, &F::handleToolToggle),
      Row("/api/call", {"POST"}, *this, &F::handleCall, kTurnBodyCap),
      Row("/api/authz/tools", {"GET"}, *this, &F::handleAuthzTools),
      Row("/api/model/ready", {"POST"}, *this, &F::handleModelReady),
      Row("/api/model/stop", {"POST"}, *this, &F::handleModelStop),
      Row("/api/models/state", {}, *this, &F::handleModelStates),
      Row("/api/project/root", {"POST"}, *this, &F::handleProjectRoot),
      Row("/api/config", {}, *this, &F::handleConfig),
  };
}

void CoreFeature::handleHealthz(net::ResponseWriter& w, net::Request&) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Write("ok");
}

void CoreFeature::handleIndex(net::ResponseWriter& w, net::Request& r) {
  // A path such as /favicon.ico that arrives through this row gets the not-found answer instead of
  // the page.
  if (r.path != kIndexPath) {
    net::NotFound(w, r);
    return;
  }
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  (void)w.Write(kConsolePage);
}

void CoreFeature::handleState(net::ResponseWriter& w, net::Request&) {
  // Tools are counted for each listed service, whatever its status. With one running service of 3
  // tools and a stopped one that still lists 2, the answer is services 2, running 1, tools 5.
  int services = 0, running = 0, tools = 0;
  if (c_.Reg) {
    for (const auto& s : c_.Reg->List()) {
      ++services;
      if (s.Status == "running") ++running;
      tools += static_cast<int>(s.ToolsView().size());
    }
  }
  // An empty string means the store is fine. A store that is down still gives status 200 here, so
  // a client has to look at store.state, not at the HTTP status.
  const std::string store_error = c_.StoreState();
  Json store{{"state", store_error.empty() ? "ok" : "down"}};
  if (!store_error.empty()) store["error"] = store_error;
  net::WriteJSON(w, net::kStatusOK,
                 Json{{"app", "tovrani-engine"},
                      {"version", Version},
                      {"services", services},
                      {"running", running},
                      {"tools", tools},
                      {"dev", Dev},
                      {"store", std::move(store)}});
}

void CoreFeature::handleServices(net::ResponseWriter& w, net::Request&) {
  // With no registry the empty vector is written. The console calls map on this answer without a
  // null check, so it has to stay an array.
  std::vector<Object> out;
  if (c_.Reg) {
    for (const auto& s : c_.Reg->List()) out.push_back(ServiceView(s));
  }
  net::WriteJSON(w, net::kStatusOK, out);
}

void CoreFeature::handleSurfaces(net::ResponseWriter& w, net::Request&) {
  // Starting from an object rather than a null makes the answer {} when there are no services.
  Json out = Json::object();
  if (c_.Reg) {
    for (const auto& s : c_.Reg->List()) {
      Json names = Json::array();
      for (const auto& t : s.ToolsView()) names.push_back(t.Name);
      // A service that names no surface is grouped under "plugin". The first push_back for a
      // surface turns the null entry that operator[] creates into an array, so the groups need no
      // setup.
      std::string surface = s.Spec.Surface.empty() ? "plugin" : s.Spec.Surface;
      out[surface].push_back(Json{{"service", s.Spec.ID}, {"status", s.Status}, {"tools", std::move(names)}});
    }
  }
  net::WriteJSON(w, net::kStatusOK, out);
}

void CoreFeature::handleTools(net::ResponseWriter& w, net::Request&) {
  std::vector<Object> rows;
  if (c_.Reg) {
    for (const auto& s : c_.Reg->List()) {
      for (const auto& t : s.ToolsView()) {
        // Whether a tool is enabled is looked up by its name alone, so two services that list the
        // same tool name show the same value.
        Object row{{"service", s.Spec.ID},
                   {"name", t.Name},
                   {"description", t.Description},
                   {"enabled", c_.Reg->ToolEnabled(t.Name)}};
        // Raw text goes into the JSON as it stands, and an empty text would leave the key without
        // a value, so the key is dropped instead.
        if (!t.InputSchema.empty()) row.AddRaw("inputSchema", t.InputSchema);
        row.Add("service_status", s.Status).Add("service_live", s.Status == "running");
        rows.push_back(std::move(row));
      }
    }
  }
  // No tools at all is answered as null, not as an empty array; the console handles that by
  // falling back to [] before it maps over the rows.
  if (rows.empty()) {
    net::WriteJSON(w, net::kStatusOK, Json(nullptr));
    return;
  }
  net::WriteJSON(w, net::kStatusOK, rows);
}

void CoreFeature::handleToolToggle(net::ResponseWriter& w, net::Request& r) {
  auto body = ReadObject(r);
  std::string tool, service;
  bool enabled = false;
  // The checks run left to right, so the body is not dereferenced when it could not be read.
  // Either tool or service must be non-empty, and an absent registry is answered with the same
  // 400.
  if (!body || !base::json::GetOptional(*body, "tool", tool) || !base::json::GetOptional(*body, "service", service) ||
      !base::json::GetOptional(*body, "enabled", enabled) || (tool.empty() && service.empty()) || !c_.Reg) {
    net::Error(w, "body must be {tool, enabled} or {service, enabled}", net::kStatusBadRequest);
    return;
  }
  // When a body names both, the service wins and the tool is ignored.
  if (!service.empty()) {
    auto [count, found] = c_.Reg->SetServiceToolsEnabled(service, enabled);
    if (!found) {
      net::Error(w, "unknown service", net::kStatusNotFound);
      return;
    }
    Json data{{"service", service}, {"enabled", enabled}, {"count", count}};
    // The event goes out only after the registry took the change, and carries the same data as the
    // answer. Both branches use one topic, so a listener tells them apart by the key present,
    // service or tool.
    c_.publish("tool.toggled", data);
    net::WriteJSON(w, net::kStatusOK, data);
    return;
  }
  if (!c_.Reg->SetToolEnabled(tool, enabled)) {
    net::Error(w, "unknown tool", net::kStatusNotFound);
    return;
  }
  Json data{{"tool", tool}, {"enabled", enabled}};
  c_.publish("tool.toggled", data);
  net::WriteJSON(w, net::kStatusOK, data);
}

void CoreFeature::handleCall(net::ResponseWriter& w, net::Request& r) {
  auto body = ReadObject(r);
  std::string tool;
  if (!body || !base::json::GetOptional(*body, "tool", tool) || tool.empty()) {
    net::Error(w, "body must be {tool, args}", net::kStatusBadRequest);
    return;
  }
  Json args = Json::object();
  // Missing or null args count as an empty object; another type, such as an array or a string, is
  // refused, because the session is looked up by key below.
  if (auto it = body->find("args"); it != body->end() && !it->is_null()) {
    if (!it->is_object()) {
      net::Error(w, "body must be {tool, args}", net::kStatusBadRequest);
      return;
    }
    args = *it;
  }
  std::string session;
  // The session travels inside args, not beside tool in the body. A value that is not a string
  // counts as no session, and the argument stays in args when they are passed on.
  if (auto it = args.find(supervisor::kSessionArg); it != args.end() && it->is_string())
    session = it->get<std::string>();
  std::optional<authz::Subject> subject;
  if (!session.empty()) subject = c_.Subjects->Get(session);
  // No session, a session without a subject and an absent supervisor all end in the same 403,
  // before a tool is called.
  if (!subject || !c_.Sup) {
    net::WriteJSON(w, net::kStatusForbidden,
                   Object{{"tool", tool}, {"error", authz::NoSubject(tool).Message}, {"reason", authz::kNoSubject}});
    return;
  }
  // The origin is set on this local value just before the call, so the call is judged as coming
  // from the API whatever origin the subject held.
  subject->Origin = "api";
  // A steady clock keeps the measured time right when the wall clock is changed during the call.
  auto start = std::chrono::steady_clock::now();
  auto res = c_.Sup->CallToolFor(r.ctx, tool, args, *subject);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  Object out{{"tool", tool}, {"ms", ms}, {"result", res.Text}};
  // A failed or denied call is still answered 200: the caller has to check for the error key.
  // Reason is added only when the error is an authorization denial, which separates a refusal from
  // a tool that ran and failed.
  if (res.Err) {
    out.Add("error", res.Err->Message());
    if (const auto* d = authz::AsDenied(*res.Err)) out.Add("reason", d->Decision.Reason);
  }
  net::WriteJSON(w, net::kStatusOK, out);
}

void CoreFeature::handleAuthzTools(net::ResponseWriter& w, net::Request& r) {
  std::string session(base::TrimSpace(r.QueryValue("session")));
  std::optional<authz::Subject> found;
  if (!session.empty()) found = c_.Subjects->Get(session);
  authz::Subject subject;
  // An unknown or missing session is not an error here. The policy is asked about a default
  // subject that carries just the session text, and known is false in the answer.
  if (found) {
    subject = *found;
  } else {
    subject.Session = session;
  }
  subject.Origin = "mcp";
  std::shared_ptr<const authz::Policy> policy = Policy;
  // RegistryState is given a raw pointer to the registry, so the deleter captures the shared
  // pointer: the registry stays alive until the state has been deleted. Without the capture, the
  // empty registry made here when there is none would be gone once this block ends, while the
  // policy still uses it.
  if (!policy) {
    auto reg = c_.Reg ? c_.Reg : std::make_shared<registry::Registry>();
    policy = std::make_shared<authz::Policy>(std::shared_ptr<const authz::State>(
        new authz::RegistryState(reg.get()), [reg](const authz::State* s) { delete s; }));
  }
  auto offered = policy->Offer(subject);
  // Sorting by name gives both lists below a stable order, whatever order the policy offers the
  // tools in.
  std::sort(offered.begin(), offered.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  Json tools = Json::array(), pre = Json::array(), denied = Json::object();
  for (const auto& o : offered) {
    tools.push_back(o.Name);
    // Only a tool that is destructive and not marked read-only is kept out of pre_allow; one
    // marked both ways is let in by its read-only mark.
    if (o.ReadOnly || !o.Destructive) pre.push_back(o.Name);
  }
  for (const auto& [name, d] : policy->Explain(subject)) {
    if (!d.OK) denied[name] = d.Message;
  }
  // A granted count of 0 has two meanings, told apart by restricted: without an allow list it is 0
  // and false, with an empty allow list it is 0 and true.
  int granted = subject.Allow ? static_cast<int>(subject.Allow->size()) : 0;
  net::WriteJSON(w, net::kStatusOK,
                 Json{{"session", session},
                      {"known", found.has_value()},
                      {"approval_mode", found ? subject.ApprovalMode : ""},
                      {"tools", tools},
                      {"pre_allow", pre},
                      {"denied", denied},
                      {"origin", "mcp"},
                      {"granted", granted},
                      {"restricted", subject.Allow.has_value()}});
}

void CoreFeature::handleServiceStop(net::ResponseWriter& w, net::Request& r) {
  auto body = ReadObject(r);
  std::string id;
  if (!body || !base::json::GetOptional(*body, "id", id) || id.empty()) {
    net::Error(w, "body must be {id}", net::kStatusBadRequest);
    return;
  }
  // The answer says only that the request was accepted; it is the same for whichever id was sent,
  // and also when there is no supervisor.
  if (c_.Sup) c_.Sup->Stop(id);
  net::WriteJSON(w, net::kStatusOK, Json{{"status", "ok"}});
}

void CoreFeature::handleModelReady(net::ResponseWriter& w, net::Request& r) {
  if (!c_.Chat) {
    net::WriteJSON(w, net::kStatusOK, Json{{"status", "chat disabled"}});
    return;
  }
  std::string model;
  // The body is optional: when it cannot be read or model has the wrong type, the name stays empty
  // and is handed to Ready like that.
  if (auto body = ReadObject(r)) {
    if (!base::json::GetOptional(*body, "model", model)) model.clear();
  }
  // The task may still run after this handler has returned, so it captures its own copies of the
  // chat handle and the model name. It gets a background context for the same reason: the load
  // must not depend on the context of a request that is already answered.
  auto chat = c_.Chat;
  turns_.spawn([chat, model] { chat->Ready(base::Context::Background(), model); });
  net::WriteJSON(w, net::kStatusOK, Json{{"status", "loading"}, {"model", model}});
}

void CoreFeature::handleModelStop(net::ResponseWriter& w, net::Request& r) {
  if (!c_.Chat) {
    net::Error(w, "chat disabled", net::kStatusServiceUnavailable);
    return;
  }
  auto body = ReadObject(r);
  std::string model;
  if (!body || !base::json::GetOptional(*body, "model", model) || model.empty()) {
    net::Error(w, "body must be {model}", net::kStatusBadRequest);
    return;
  }
  // This has to be read before the stop, since afterwards the model's earlier state can no longer
  // be seen. It lets the caller tell a real stop from one that found nothing loaded.
  bool was = c_.Chat->ModelLoaded(model);
  if (auto st = c_.Chat->StopModel(r.ctx, model); !st) {
    net::Error(w, st.error().Message(), net::kStatusConflict);
    return;
  }
  net::WriteJSON(w, net::kStatusOK, Json{{"ok", true}, {"model", model}, {"status", "stopped"}, {"was_running", was}});
}

void CoreFeature::handleProjectRoot(net::ResponseWriter& w, net::Request& r) {
  auto body = ReadObject(r);
  std::string path;
  if (!body || !base::json::GetOptional(*body, "path", path) || base::TrimSpace(path).empty()) {
    net::Error(w, "body must be {path}", net::kStatusBadRequest);
    return;
  }
  // ReRoot is optional, and calling an empty std::function throws, so its absence is answered 503
  // first. The path is passed on trimmed: "  /work/app " arrives as "/work/app".
  if (!ReRoot) {
    net::Error(w,
               "live re-rooting is not wired in this build — tools pick up the new project on the engine's next start",
               net::kStatusServiceUnavailable);
    return;
  }
  auto res = ReRoot(r.ctx, std::string(base::TrimSpace(path)));
  if (!res) {
    net::Error(w, res.error().Message(), net::kStatusBadRequest);
    return;
  }
  net::WriteJSON(w, net::kStatusOK, *res);
}

void CoreFeature::handleModelStates(net::ResponseWriter& w, net::Request&) {
  // Without chat the states key is still there, holding an empty array, so the shape of the answer
  // does not change.
  net::WriteJSON(w, net::kStatusOK, Json{{"states", c_.Chat ? c_.Chat->ModelStates() : Json::array()}});
}

void CoreFeature::handleConfig(net::ResponseWriter& w, net::Request& r) {
  // A POST applies its changes and then falls through to the read at the end, so both uses get the
  // same answer. Other methods go straight to that read.
  if (r.method == "POST") {
    auto body = ReadObject(r);
    std::optional<std::string> delegate, vision_model, vision_thinking;
    std::optional<int64_t> max_tokens, thinking_max_tokens;
    bool ok = body.has_value();
    // A missing or null key leaves the optional unset, which means no change, while an empty
    // string is a value of its own. The helpers only ever lower ok, so one wrong type refuses the
    // whole request even if later keys are fine.
    auto text = [&](const char* key, std::optional<std::string>& out) {
      auto it = body->find(key);
      if (it == body->end() || it->is_null()) return;
      if (!it->is_string()) {
        ok = false;
        return;
      }
      out = it->get<std::string>();
    };
    auto integer = [&](const char* key, std::optional<int64_t>& out) {
      auto it = body->find(key);
      if (it == body->end() || it->is_null()) return;
      // Only JSON integers pass: 1.5, 100.0 and "300" are all refused.
      if (!it->is_number_integer()) {
        ok = false;
        return;
      }
      out = it->get<int64_t>();
    };
    // The helpers dereference body, so they may run only once it is known to hold a value.
    if (ok) {
      text("delegate_model", delegate);
      text("vision_model", vision_model);
      text("vision_thinking", vision_thinking);
      integer("vision_max_tokens", max_tokens);
      integer("vision_thinking_max_tokens", thinking_max_tokens);
    }
    if (!ok) {
      net::Error(w, "bad request", net::kStatusBadRequest);
      return;
    }
    // Every key is checked before anything changes, so a refused request changes nothing.
    std::map<std::string, Json> changes;
    if (vision_model) changes["vision_model"] = std::string(base::TrimSpace(*vision_model));
    if (vision_thinking) {
      std::string v = base::ToLower(base::TrimSpace(*vision_thinking));
      // The value is compared after trimming and lowercasing, so " ON " is stored as "on". An
      // empty value is accepted too and stored as empty.
      if (!v.empty() && v != "auto" && v != "off" && v != "on") {
        net::Error(w, "vision_thinking must be auto, off or on", net::kStatusBadRequest);
        return;
      }
      changes["vision_thinking"] = v;
    }
    if (max_tokens) {
      // Both ends are allowed: 0 and 4000 pass, -1 and 4001 are refused. The thinking limit below
      // works the same way up to 8000.
      if (*max_tokens < 0 || *max_tokens > 4000) {
        net::Error(w, "vision_max_tokens must be 0..4000", net::kStatusBadRequest);
        return;
      }
      changes["vision_max_tokens"] = *max_tokens;
    }
    if (thinking_max_tokens) {
      if (*thinking_max_tokens < 0 || *thinking_max_tokens > 8000) {
        net::Error(w, "vision_thinking_max_tokens must be 0..8000", net::kStatusBadRequest);
        return;
      }
      changes["vision_thinking_max_tokens"] = *thinking_max_tokens;
    }
    // The delegate model has its own setter and is not part of the saved map. An empty name is
    // ignored here, whereas an empty vision_model is saved as empty.
    if (delegate && !delegate->empty() && DelegateModelSet) DelegateModelSet(*delegate);
    if (!changes.empty()) {
      if (auto st = c_.saveSettings(changes); !st) {
        net::Error(w, "could not save: " + st.error().Message(), net::kStatusInternalServerError);
        return;
      }
    }
  }
  // The settings are read after the save, so a POST is answered with the values now in force, not
  // with an echo of its body.
  auth::Creds c = c_.settings();
  net::WriteJSON(w, net::kStatusOK,
                 Json{{"delegate_model", DelegateModelGet ? DelegateModelGet() : std::string()},
                      {"vision_model", c.vision_model},
                      {"vision_thinking", c.vision_thinking},
                      {"vision_max_tokens", c.vision_max_tokens},
                      {"vision_thinking_max_tokens", c.vision_thinking_max_tokens}});
}

}  // namespace tovrani::gateway

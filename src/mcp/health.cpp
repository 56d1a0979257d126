// The two self-checks: this very executable started as "mcp", spoken to as a client would.
#include <signal.h>

#include <map>

#include "base/env.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "mcp/mcp.hpp"
#include "procgroup/process.hpp"

namespace tovrani::mcp {

using namespace std::chrono_literals;

namespace {

// The child and its client; every way out closes the client, kills the child and waits.
struct Child {
  procgroup::Process proc;
  std::shared_ptr<mcpclient::Client> client;
  ~Child() {
    // The object exists before the process is started, so either member may still be unset. The
    // client is closed first, while the process it talks to is still there.
    if (client) client->Close();
    if (proc.Started()) {
      (void)proc.Kill();
      (void)proc.Wait();
    }
  }
};

procgroup::Command childCommand(const base::Context& ctx, const std::string& exe,
                                const std::vector<std::string>& extra_env) {
  procgroup::Command cmd;
  cmd.context = ctx;
  cmd.path = exe;
  cmd.args = {"mcp"};
  // The process's variables with the given entries in place of inherited ones of their names.
  std::map<std::string, std::string, std::less<>> given;
  for (const auto& entry : extra_env) {
    // The split is at the first equals sign, so "A=b=c" sets A to "b=c". An entry without one is
    // skipped, and a later entry replaces an earlier one of the same name.
    if (const auto eq = entry.find('='); eq != std::string::npos) given[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  cmd.env = base::env::Vars::Over(std::move(given)).Environ();
  // Input and output are pipes because the client talks to the child over them. The child's error
  // stream is inherited, which keeps its messages out of that exchange.
  cmd.in = procgroup::Stdio::Pipe();
  cmd.out = procgroup::Stdio::Pipe();
  cmd.err = procgroup::Stdio::Inherit();
  auto& attr = cmd.ensure_attr();
  attr.hide_window = true;
  attr.creation_flags |= procgroup::kCreateNoWindow;
  return cmd;
}

// The text form of a JSON value as a loosely typed reader prints it.
std::string textForm(const Json* v) {
  // A missing member and a null one look the same in this form. Smoke relies on the exact text
  // "<nil>" to detect a missing version.
  if (!v || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  return base::json::Marshal(*v);
}

// Works on the text alone: a reply that contains the quoted word "error" anywhere, even deep
// inside, counts as unusable.
bool usable(std::string_view text) {
  return !base::TrimSpace(text).empty() && text.find("\"error\"") == std::string_view::npos;
}

// serverInfo in a literal form that shows its type and members.
std::string literal(const Json* v) {
  if (!v) return "<nil>";
  if (v->is_object()) return "map[string]interface {}" + base::json::Marshal(*v);
  return base::json::Marshal(*v);
}

}  // namespace

std::string MarshalHealth(const HealthResult& r) {
  base::json::Object o;
  o.Add("ok", r.OK);
  o.Add("server", r.Server);
  o.Add("version", r.Version);
  o.Add("tool_count", r.ToolCount);
  o.Add("sample_tool", r.SampleTool);
  o.Add("sample_ok", r.SampleOK);
  // Null means the listing was never reached or failed, while an empty array means the server
  // listed no tools.
  o.Add("tools", r.Tools ? Json(*r.Tools) : Json());
  o.Add("detail", r.Detail);
  if (!r.Error.empty()) o.Add("error", r.Error);
  return o.MarshalIndent("", "  ");
}

HealthResult Health(const base::Context& ctx, const std::string& exe, const std::vector<std::string>& extra_env) {
  HealthResult r;
  // Writes into the shared result and returns a copy, so whatever was learned before the failure,
  // such as the version or the tool count, stays in the report.
  auto fail = [&r](std::string detail, const base::Error& err) {
    r.Detail = std::move(detail) + err.Message();
    r.Error = err.Message();
    return r;
  };
  // Declared before the start so that its destructor cleans up on every return below.
  Child c;
  std::vector<std::string> env = extra_env;
  // Added last on purpose: childCommand lets later entries win, so this value holds even if the
  // caller passed the same variable.
  env.emplace_back("TOVRANI_MCP_APPROVAL=allow");
  auto proc = procgroup::Start(childCommand(ctx, exe, env));
  if (!proc) return fail("could not start `tovrani mcp`: ", proc.error());
  c.proc = *proc;
  auto client = mcpclient::Attach(c.proc);
  if (!client) return fail("could not attach to tovrani mcp: ", client.error());
  c.client = *client;

  auto init = c.client->Initialize(ctx, 8s);
  if (!init) return fail("tovrani mcp did not answer initialize: ", init.error());
  if (const Json* info = base::json::Field(*init, "serverInfo"); info && info->is_object()) {
    if (const Json* n = base::json::Field(*info, "name"); n && n->is_string()) r.Server = n->get<std::string>();
    r.Version = std::string(base::TrimSpace(textForm(base::json::Field(*info, "version"))));
  }
  // The identity is settled before any tool is listed or called, so another server is reported as
  // such and not as a tool failure.
  if (r.Server != kServerName) {
    r.Detail = "wrong server identity: got " + base::QuoteGo(r.Server) + ", want " + base::QuoteGo(kServerName);
    return r;
  }
  auto tools = c.client->ListTools(ctx, 10s);
  if (!tools) return fail("tools/list failed: ", tools.error());
  r.ToolCount = static_cast<int>(tools->size());
  // Set to an empty list first, so that a server without tools reports [] and not null.
  r.Tools = std::vector<std::string>{};
  for (const auto& t : *tools) r.Tools->push_back(t.Name);
  if (tools->empty()) {
    r.Detail = "server is up but advertises NO tools";
    return r;
  }
  // SampleTool is not assigned in this function, so the tool called is the one HealthResult starts
  // out with.
  auto call = c.client->CallToolMedia(ctx, r.SampleTool, Json::object(), 15s);
  if (call.Err) {
    return fail("server up, " + std::to_string(r.ToolCount) + " tools, but a tool call FAILED: ", *call.Err);
  }
  // A call can succeed in the protocol and still bring back a blank or error text, hence this
  // second test.
  r.SampleOK = usable(call.Text);
  if (!r.SampleOK) {
    std::string text(base::TrimSpace(call.Text));
    // Only the first 160 bytes are shown, so a 200-byte reply loses 40 and gains an ellipsis.
    if (text.size() > 160) text = text.substr(0, 160) + "…";
    r.Detail = "server up but the tool call returned an empty/error result: " + text;
    return r;
  }
  r.OK = true;
  r.Detail = "tovrani-engine MCP healthy — " + std::to_string(r.ToolCount) + " tools, " + r.SampleTool +
             " returned a live result";
  return r;
}

// Stops at the first problem and returns it, where Health fills in a report. With delegate set a
// real task is run; without it only the tool's argument check is exercised.
base::Status Smoke(const base::Context& ctx, const std::string& exe, bool delegate) {
  Child c;
  auto proc = procgroup::Start(childCommand(ctx, exe, {"TOVRANI_MCP_SMOKE_CHILD=1"}));
  if (!proc) return base::Fail(base::Errorf("start {} mcp: {}", exe, proc.error().Message()));
  c.proc = *proc;
  auto client = mcpclient::Attach(c.proc);
  if (!client) return base::Fail(base::Wrap("attach", client.error()));
  c.client = *client;

  auto init = c.client->Initialize(ctx, 5s);
  if (!init) return base::Fail(base::Wrap("initialize", init.error()));
  const Json* info = base::json::Field(*init, "serverInfo");
  const Json* name = info && info->is_object() ? base::json::Field(*info, "name") : nullptr;
  const Json* version = info && info->is_object() ? base::json::Field(*info, "version") : nullptr;
  // A missing version becomes "<nil>", which is not blank, so it has to be ruled out separately.
  if (!name || !name->is_string() || name->get<std::string>() != kServerName ||
      base::TrimSpace(textForm(version)).empty() || textForm(version) == "<nil>") {
    return base::Fail("bad serverInfo: " + literal(info));
  }
  auto tools = c.client->ListTools(ctx, 10s);
  if (!tools) return base::Fail(base::Wrap("tools/list", tools.error()));
  if (tools->empty()) return base::Fail("tools/list returned no tools");
  bool has_delegate = false;
  for (const auto& t : *tools) {
    // An empty schema is parsed as null, so it fails the object test with the same kind of message
    // as any other wrong type.
    auto schema = base::json::Parse(t.InputSchema.empty() ? std::string_view("null") : std::string_view(t.InputSchema));
    if (!schema || !schema->is_object()) {
      std::string why = schema ? "json: cannot unmarshal " + std::string(schema->type_name()) + " into a JSON object"
                               : schema.error().Message();
      return base::Fail("tool " + t.Name + " has invalid inputSchema: " + why);
    }
    // "required" may be absent, but when present it has to be an array.
    if (auto it = schema->find("required"); it != schema->end() && !it->is_array()) {
      return base::Fail("tool " + t.Name + " inputSchema.required is not an array");
    }
    if (t.Name == "delegate") has_delegate = true;
  }
  if (!has_delegate) return base::Fail("delegate tool missing from tools/list");
  if (delegate) {
    auto call = c.client->CallToolMedia(ctx, "delegate", Json{{"task", "Reply with exactly OK."}}, 30s);
    if (call.Err) return base::Fail("delegate probe: " + call.Err->Message() + " (" + call.Text + ")");
    if (!usable(call.Text)) return base::Fail("delegate probe returned no usable reply: " + call.Text);
    return {};
  }
  // Here the call is meant to fail: without a task the tool has to refuse, and the probe passes
  // only if both the error and its text come back through the client. A call that succeeds is
  // therefore reported as a failure.
  auto call = c.client->CallToolMedia(ctx, "delegate", Json::object(), 5s);
  if (call.Err && call.Text.find("task is required") != std::string::npos) return {};
  return base::Fail("delegate validation did not propagate: text=" + base::QuoteGo(call.Text) +
                    " err=" + (call.Err ? call.Err->Message() : std::string("<nil>")));
}

}  // namespace tovrani::mcp

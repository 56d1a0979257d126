/*
 * Runs the Python model server as a child process and drives it over HTTP. Start spawns the child,
 * keeps its process handle, port and scheme, and may send a first script; after that the script,
 * the replies and the recorded requests all travel through Control. The scripts and records live
 * in the child, not in this object, and the destructor stops the child.
 */
#include "fakes/fake_model_server.hpp"

#include <string>
#include <vector>

namespace tovrani::fakes {

using Json = nlohmann::json;

std::string FakeModelServer::ScriptPath() { return FakeScriptPath("fake_model_server.py"); }

base::Result<std::unique_ptr<FakeModelServer>> FakeModelServer::Start(const Json& script,
                                                                      const std::vector<std::string>& extra_args) {
  bool tls = false;
  for (const auto& a : extra_args) tls = tls || a == "--tls-cert";
  auto proc = FakeProcess::Start(ScriptPath(), extra_args, "fake model server");
  if (!proc) return base::Fail(proc.error());
  std::unique_ptr<FakeModelServer> s(new FakeModelServer());
  s->proc_ = *proc;
  s->port_ = proc->port;
  s->tls_ = tls;
  // Control speaks plain HTTP, so a script is sent only when the server runs without TLS. If
  // sending fails, the unique_ptr destroys s on return and so stops the child.
  if (!script.empty() && !tls) {
    if (auto st = s->SetScript(script); !st) return base::Fail(st.error());
  }
  return s;
}

FakeModelServer::~FakeModelServer() { proc_.Stop(); }

std::string FakeModelServer::URL() const { return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_); }

base::Result<std::pair<int, std::string>> FakeModelServer::Control(std::string_view method, std::string_view path,
                                                                   std::string_view body) {
  return proc_.Control(method, path, body);
}

base::Status FakeModelServer::SetScript(const Json& script) {
  auto r = Control("POST", "/_script", script.dump());
  if (!r) return base::Fail(r.error());
  if (r->first != 200) return base::Fail("fake model server: /_script answered " + r->second);
  return {};
}

base::Status FakeModelServer::AddReplies(const Json& replies) {
  auto r = Control("POST", "/_replies", replies.dump());
  if (!r) return base::Fail(r.error());
  if (r->first != 200) return base::Fail("fake model server: /_replies answered " + r->second);
  return {};
}

base::Result<Json> FakeModelServer::Requests() {
  auto r = Control("GET", "/_requests", "");
  if (!r) return base::Fail(r.error());
  // With exceptions turned off, bad JSON gives a discarded value, which becomes an error result
  // instead of a throw.
  Json j = Json::parse(r->second, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return base::Fail("fake model server: bad /_requests reply");
  return j;
}

base::Result<Json> FakeModelServer::RequestsTo(std::string_view path) {
  auto all = Requests();
  if (!all) return all;
  Json out = Json::array();
  for (auto& r : *all) {
    // A record without a path compares as an empty one, and matches keep their recorded order.
    if (r.value("path", "") == path) out.push_back(r);
  }
  return out;
}

base::Status FakeModelServer::ResetRequests() {
  auto r = Control("POST", "/_reset", "");
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace tovrani::fakes

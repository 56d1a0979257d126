/*
 * Drives a fake chat server in a child process through HTTP control calls on its port. Start must
 * succeed first, since the other methods go through the process handle it stores. Scripting and
 * pushing post JSON, while reading back fetches the recorded events, which tests poll and then
 * narrow by type and kind.
 */
#include "fakes/fake_chat_apps.hpp"

#include <thread>

#include <fmt/format.h>

namespace tovrani::fakes {

using Json = nlohmann::json;

base::Result<std::unique_ptr<FakeChatApps>> FakeChatApps::Start() {
  auto p = FakeProcess::Start(FakeScriptPath("fake_chat_apps.py"), {}, "fake chat apps");
  if (!p) return base::Fail(p.error());
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<FakeChatApps> f(new FakeChatApps());
  f->proc_ = *p;
  return f;
}

std::string FakeChatApps::URL() const { return fmt::format("http://127.0.0.1:{}", proc_.port); }

namespace {
// Folds a failed call and a non-200 reply into one error status; the latter keeps the reply body
// in its message.
base::Status Expect200(const base::Result<std::pair<int, std::string>>& r, std::string_view what) {
  if (!r) return base::Fail(r.error());
  if (r->first != 200) return base::Failf("fake chat apps: {} answered {}: {}", what, r->first, r->second);
  return {};
}
}  // namespace

base::Status FakeChatApps::Script(const Json& patch) {
  return Expect200(proc_.Control("POST", "/_script", patch.dump()), "/_script");
}

base::Status FakeChatApps::Push(const std::string& kind, const Json& frame) {
  return Expect200(proc_.Control("POST", "/_push", Json{{"kind", kind}, {"frame", frame}}.dump()), "/_push");
}

base::Status FakeChatApps::PushRaw(const std::string& kind, const std::string& text) {
  return Expect200(proc_.Control("POST", "/_push", Json{{"kind", kind}, {"raw", text}}.dump()), "/_push");
}

base::Status FakeChatApps::PushClose(const std::string& kind, int code, const std::string& reason) {
  const Json req{{"kind", kind}, {"close", true}, {"code", code}, {"reason", reason}};
  return Expect200(proc_.Control("POST", "/_push", req.dump()), "/_push");
}

base::Result<Json> FakeChatApps::Events() {
  auto r = proc_.Control("GET", "/_events", "");
  if (auto st = Expect200(r, "/_events"); !st) return base::Fail(st.error());
  // With exceptions off, malformed JSON gives a discarded value, which the array check below also
  // rejects.
  Json j = Json::parse(r->second, nullptr, false);
  if (!j.is_array()) return base::Fail("fake chat apps: bad /_events reply");
  return j;
}

Json FakeChatApps::WaitFor(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  Json last = Json::array();
  for (;;) {
    // A failed fetch keeps the previous events, so pred may see an empty array at first.
    if (auto e = Events()) last = *e;
    // pred runs before the clock check, so even a zero limit tests once; after a timeout the
    // result may not satisfy pred.
    if (pred(last) || std::chrono::steady_clock::now() > end) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Json Filter(const Json& events, const std::string& type, const std::string& kind) {
  Json out = Json::array();
  for (const auto& e : events) {
    // A missing key reads as "", but an event that is not an object makes value() throw.
    if (e.value("type", "") == type && (kind.empty() || e.value("kind", "") == kind)) out.push_back(e);
  }
  return out;
}

}  // namespace tovrani::fakes

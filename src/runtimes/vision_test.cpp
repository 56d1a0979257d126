// The four vision lists over a mixed set of names, with a fake Ollama on 127.0.0.1.
#include "runtimes/vision.hpp"

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "net/server.hpp"
#include "runtimes/test_util.hpp"

namespace rt = tovrani::runtimes;
namespace net = tovrani::net;
namespace base = tovrani::base;

namespace {

// Answers /api/show like Ollama: 200 with the capabilities of known models, 404 otherwise.
class FakeOllama {
 public:
  // The lambda runs on the server's side while the test thread reads the counters, so both go
  // through mu_.
  FakeOllama() {
    server_.handler = [this](net::ResponseWriter& w, net::Request& r) {
      auto body = r.ReadAll(1 << 16);
      // The last argument turns exceptions off: a malformed body gives a discarded value, which is
      // no object, so the model becomes "".
      auto doc = nlohmann::json::parse(body.value_or(""), nullptr, false);
      std::string model = doc.is_object() ? doc.value("model", "") : "";
      std::lock_guard lk(mu_);
      // Counted before the path and method are checked, so a request to a wrong address shows up
      // in Asked as well.
      ++asked_[model];
      content_types_.push_back(r.header.Get("Content-Type"));
      if (r.path != "/api/show" || r.method != "POST") return net::NotFound(w, r);
      if (model == "garbled") return (void)w.Write("{not json");
      auto it = caps_.find(model);
      if (it == caps_.end()) return net::Error(w, R"({"error":"model not found"})", 404);
      (void)w.Write(nlohmann::json{{"capabilities", it->second}, {"license", "..."}}.dump());
    };
    (void)server_.Listen("127.0.0.1:0");
    (void)server_.Start();
  }
  std::string URL() const { return "http://" + server_.Addr() + "/"; }
  int Asked(const std::string& m) {
    std::lock_guard lk(mu_);
    // operator[] adds a zero entry for a model nobody asked about, so the result is 0 and not an
    // error.
    return asked_[m];
  }
  std::vector<std::string> ContentTypes() {
    std::lock_guard lk(mu_);
    return content_types_;
  }
  // Public so that a test can add models. The tests write it without mu_, so that has to happen
  // before the first request to this server.
  std::map<std::string, std::vector<std::string>> caps_ = {{"llava:7b", {"completion", "vision"}},
                                                           {"qwen3:8b", {"completion", "tools"}}};

 private:
  std::mutex mu_;
  std::map<std::string, int> asked_;
  std::vector<std::string> content_types_;
  // Declared last and so destroyed first: the handler uses the members above, which have to
  // outlive the server.
  net::Server server_;
};

class VisionTest : public rt::testing::RuntimesTest {
 protected:
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  // The lambda reads now_ on every call, so a test ages the kept answers by adding to now_ instead
  // of waiting.
  rt::VisionCache cache_{[this] { return now_; }};
};

rt::PeerCatalog Peer(std::string host, bool wire, bool reachable, std::vector<std::string> models) {
  rt::PeerCatalog c;
  c.Host = std::move(host);
  c.VisionWire = wire;
  c.Reachable = reachable;
  c.Models = std::move(models);
  return c;
}

// Of the 19 names 11 land in a list. The other 8 land in none: the silent, gone, stranger and bad
// nodes, the plain and missing files, and the two Ollama models without vision.
TEST_F(VisionTest, FourListsForMixedNames) {
  FakeOllama ollama;
  // The projector shares a directory with both models, yet only the llava file is expected in
  // vision, so lying beside a projector is not enough.
  std::ofstream(models() / "llava-v1.6-Q4_K_M.gguf") << "GGUF";
  std::ofstream(models() / "mmproj-llava-v1.6-f16.gguf") << "GGUF";
  std::ofstream(models() / "plain-Q8_0.gguf") << "GGUF";

  // Host and Vision entry differ in letter case from the names asked about, so this peer matches
  // only when case is ignored.
  rt::PeerCatalog modern = Peer("Box.Tail", true, true, {"node:box.tail/a", "node:box.tail/b"});
  modern.Vision = {"NODE:box.tail/seeing"};
  modern.VisionUnknown = {"node:box.tail/cloudy"};
  modern.VisionCLI = {"node:box.tail/claude-cli"};
  // The last three report no vision lists. One that is reachable, or whose models are still known,
  // makes its name stale; gone.tail is neither, so its name is dropped.
  const std::vector<rt::PeerCatalog> peers = {
      modern,
      Peer("http://old.tail/", false, true, {}),
      Peer("gone.tail", false, false, {}),
      Peer("known.tail", false, false, {"node:known.tail/m"}),
  };
  // The kinds are interleaved on purpose: the expected lists below show that each keeps this
  // order.
  const std::vector<std::string> names = {
      "claude-cli",
      "gguf:llava-v1.6-Q4_K_M.gguf",
      "cloud:gpt-x",
      "llava:7b",
      "node:box.tail/seeing",
      "node:box.tail/cloudy",
      "node:box.tail/claude-cli",
      "node:box.tail/silent",
      "node:old.tail/m",
      "node:gone.tail/m",
      "node:known.tail/m",
      "node:stranger/m",
      "node:bad",
      "gguf:plain-Q8_0.gguf",
      "gguf:missing.gguf",
      "qwen3:8b",
      "unknown:1b",
      "codex-cli",
      "cloud:other",
  };
  auto got = rt::VisionCapable(base::Context::Background(), cache_, ollama.URL(), names, peers, vars());
  EXPECT_EQ(got.vision, (std::vector<std::string>{"gguf:llava-v1.6-Q4_K_M.gguf", "llava:7b", "node:box.tail/seeing"}));
  EXPECT_EQ(got.unknown, (std::vector<std::string>{"cloud:gpt-x", "node:box.tail/cloudy", "cloud:other"}));
  EXPECT_EQ(got.cli, (std::vector<std::string>{"claude-cli", "node:box.tail/claude-cli", "codex-cli"}));
  EXPECT_EQ(got.stale, (std::vector<std::string>{"node:old.tail/m", "node:known.tail/m"}));
  for (const auto& ct : ollama.ContentTypes()) EXPECT_EQ(ct, "application/json");

  // Without an Ollama address nothing is asked, and a projector-paired file still counts.
  auto offline = rt::VisionCapable(base::Context::Background(), cache_, "", {"llava:7b", "gguf:llava-v1.6-Q4_K_M.gguf"},
                                   {}, vars());
  // The cache still holds a yes for llava:7b under the fake's address, but an empty address must
  // not borrow it.
  EXPECT_EQ(offline.vision, std::vector<std::string>{"gguf:llava-v1.6-Q4_K_M.gguf"});
}

TEST_F(VisionTest, OllamaAnswersAreKeptForTwoMinutes) {
  FakeOllama ollama;
  for (const char* m : {"llava:7b", "nope:1b", "garbled"}) {
    SCOPED_TRACE(m);
    // Only the first model has vision; the other two get a 404 and a body that is not JSON, and
    // both count as no.
    const bool want = std::string(m) == "llava:7b";
    EXPECT_EQ(cache_.Ask(base::Context::Background(), ollama.URL(), m), want);
    // 119 s is still within the 120 s an answer is kept; the 2 s added below make it 121 s and
    // force a second request.
    now_ += std::chrono::seconds(119);
    EXPECT_EQ(cache_.Ask(base::Context::Background(), ollama.URL(), m), want);
    EXPECT_EQ(ollama.Asked(m), 1);  // a 404 and a garbled reply are remembered too
    now_ += std::chrono::seconds(2);
    (void)cache_.Ask(base::Context::Background(), ollama.URL(), m);
    EXPECT_EQ(ollama.Asked(m), 2);
  }

  // An Ollama that is not running: no answer is remembered, so the next call asks again.
  tovrani::testing::RefusedPort refused;
  const std::string down = refused.URL();
  EXPECT_FALSE(cache_.Ask(base::Context::Background(), down, "llava:7b-down"));
  FakeOllama later;
  later.caps_["llava:7b-down"] = {"vision"};
  EXPECT_TRUE(cache_.Ask(base::Context::Background(), later.URL(), "llava:7b-down"));
}

// Scheme, trailing slash and letter case do not count when hosts are compared, but the catalog
// returned keeps its host as written. containsFold compares whole strings, so a mere prefix is no
// match.
TEST(VisionHelpers, PeerByHostAndContainsFold) {
  const std::vector<rt::PeerCatalog> peers = {Peer("a.tail", true, true, {}), Peer("https://B.Tail/", true, true, {})};
  EXPECT_TRUE(rt::peerByHost(peers, "http://b.tail").second);
  EXPECT_EQ(rt::peerByHost(peers, "B.TAIL").first.Host, "https://B.Tail/");
  EXPECT_FALSE(rt::peerByHost(peers, "c.tail").second);
  EXPECT_TRUE(rt::containsFold({"x", "Node:A/B"}, "node:a/b"));
  EXPECT_FALSE(rt::containsFold({"node:a/bc"}, "node:a/b"));
}

}  // namespace

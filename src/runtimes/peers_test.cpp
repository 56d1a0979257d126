/*
 * Checks the peer token file, the catalog cache and the published model cards, with loopback
 * servers playing the peers. The cache tests store a token first, because a host without one is
 * not listed, then call PeerModels and count the requests that reach the server to tell a cached
 * answer from a fetch. Time comes from a PeerClock that the test moves by hand, and WaitBackground
 * has to run before the result of a background refresh is checked. Peers objects over one data
 * folder share the token file but not their catalogs.
 */
#include "runtimes/peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "fakes/fake_peer_node.hpp"
#include "runtimes/runtimes.hpp"
#include "runtimes/test_util.hpp"

namespace tovrani::runtimes {
namespace {

using testing::RuntimesTest;

class PeersTest : public RuntimesTest {};

TEST_F(PeersTest, ThisMachineAndBlankTokensAreNoPeers) {
  ASSERT_TRUE(writePeerTokens(data(), {{"127.0.0.1", "t"},
                                       {"mybox.tail.ts.net", "t"},
                                       {"mybox.tail.ts.net:8810", "t"},
                                       {"HTTP://Other.tail.ts.net/", "t"},
                                       {"blank.example", "   "},
                                       {"localhost:9000", "t"}}));
  std::vector<std::string> self{"MyBox.tail.ts.net:8810", "100.64.0.1"};
  EXPECT_EQ(PeerHosts(data(), self),
            (std::vector<std::string>{"localhost:9000", "mybox.tail.ts.net:8810", "other.tail.ts.net"}));
  // Loopback counts as this machine even with no identities given, and the spaces around the host
  // are ignored.
  EXPECT_TRUE(IsSelfHost(" [::1] ", {}));
  EXPECT_TRUE(IsSelfHost("100.64.0.1", self));
  // An explicit port makes the host a possible peer even where the bare address is our own, which
  // is also why localhost:9000 stays in the list above.
  EXPECT_FALSE(IsSelfHost("100.64.0.1:8810", self));
  EXPECT_EQ(hostOnly("[fd7a::1]:8810"), "[fd7a::1]");
  // Only a numeric port is cut off, so this text comes back whole.
  EXPECT_EQ(hostOnly("box:http"), "box:http");
}

TEST_F(PeersTest, CatalogsAreCachedAndATokenChangeEmptiesTheCache) {
  auto node = fakes::FakePeerNode::Start();
  ASSERT_TRUE(node);
  auto& n = **node;
  // The peer sends b before a, so the sorted list expected below has to be the work of Peers.
  n.SetModels(nlohmann::json::parse(R"({"node": "box", "models": ["b", "a"], "vision_wire": true})"));
  ASSERT_TRUE(peers().AddPeerToken(data(), n.Host(), n.Token(), key_file()));
  // Nothing is expected to listen on port 1, so this fetch fails and gives the unreachable entry.
  ASSERT_TRUE(peers().AddPeerToken(data(), "127.0.0.1:1", "mulp_dead." + base::Base64UrlEncode(base::RandomBytes(32)),
                                   key_file()));
  auto ctx = base::Context::Background();

  auto first = peers().PeerModels(ctx, data(), "", {}, key_file());
  ASSERT_EQ(first.size(), 2u);
  // Sorted by host: the unreachable peer is listed with its error.
  const PeerCatalog& dead = first[0].Host == "127.0.0.1:1" ? first[0] : first[1];
  // The two are told apart by host and not by position, so the sort order gets a check of its own
  // on the next line.
  const PeerCatalog& live = first[0].Host == "127.0.0.1:1" ? first[1] : first[0];
  EXPECT_LT(first[0].Host, first[1].Host);
  EXPECT_FALSE(dead.Reachable);
  EXPECT_FALSE(dead.Error.empty());
  EXPECT_TRUE(live.Reachable) << live.Error;
  EXPECT_EQ(live.Name, "box");
  EXPECT_EQ(live.Models, (std::vector<std::string>{"node:" + n.Host() + "/a", "node:" + n.Host() + "/b"}));
  EXPECT_TRUE(live.VisionWire);

  // Both this listing and the lookup after it must come from the cache, so the request count stays
  // at 1. The lookup also shows that a host written with a capitalised scheme finds the same
  // entry.
  peers().PeerModels(ctx, data(), "", {}, key_file());
  auto [cat, found] = peers().PeerCatalogFor(ctx, data(), "", "HTTP://" + n.Host(), key_file());
  EXPECT_TRUE(found);
  EXPECT_EQ(cat.Name, "box");
  EXPECT_EQ(n.Count("/api/node/models"), 1);

  // Removing one peer's token empties the whole cache, not just that peer's entry, so the live
  // peer is asked again and its count goes from 1 to 2.
  ASSERT_TRUE(peers().RemovePeerToken(data(), "127.0.0.1:1"));
  EXPECT_EQ(peers().PeerModels(ctx, data(), "", {}, key_file()).size(), 1u);
  EXPECT_EQ(n.Count("/api/node/models"), 2);
}

// The id before the dot is the same in each token; only the 32 random bytes after it differ.
std::string NewToken() { return "mulp_dead." + base::Base64UrlEncode(base::RandomBytes(32)); }

// The writers go through two objects, as two commands' records over one data folder would.
TEST_F(PeersTest, ConcurrentTokenAddsAreAllKeptOwnerOnly) {
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> failures{0};
  Peers other;
  // Even threads write through the fixture's object and odd ones through the other, so a lock held
  // by one object alone could not keep their read-change-write rounds on the file apart.
  auto through = [&](int t) -> Peers& { return t % 2 ? other : peers(); };
  {
    // The threads are joined when this vector goes out of scope, so the checks after the block see
    // finished writes.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          if (!through(t).AddPeerToken(data(), fmt::format("peer-{}-{}.example", t, i), NewToken(), key_file()))
            failures++;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // Every host name is distinct, so 8 threads with 25 adds each must leave 200 entries; an update
  // overwritten by another writer would show as a smaller number.
  EXPECT_EQ(readPeerTokens(data()).size(), static_cast<std::size_t>(kThreads * kEach));
  struct stat st {};
  ASSERT_EQ(::stat((data() / "cluster-peers.json").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions: read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : std::filesystem::directory_iterator(data())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
  // Removals interleaved with adds lose nothing either.
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        // The steps 0, 5, 10, 15 and 20 give 5 removals and 5 adds per thread, so 40 entries go,
        // 40 come and the total is 200 again. Each thread removes through one object and adds
        // through the other.
        for (int i = 0; i < kEach; i += 5) {
          if (!through(t).RemovePeerToken(data(), fmt::format("peer-{}-{}.example", t, i))) failures++;
          if (!through(t + 1).AddPeerToken(data(), fmt::format("extra-{}-{}.example", t, i), NewToken(), key_file()))
            failures++;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(readPeerTokens(data()).size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(PeersTest, AFailedWriteReportsItsRealCause) {
  // The file's place is taken by a folder: the rename over it fails.
  std::filesystem::create_directories(data() / "cluster-peers.json" / "x");
  auto st = peers().AddPeerToken(data(), "peer.example", NewToken(), key_file());
  ASSERT_FALSE(st);
  // The message must hold the system's text for the failed rename. "Success" is the text for error
  // number 0 and would appear if the number were read after something had reset it.
  EXPECT_NE(st.error().Message().find("Is a directory"), std::string::npos) << st.error().Message();
  EXPECT_EQ(st.error().Message().find("Success"), std::string::npos) << st.error().Message();
}

// Each object keeps its own catalogs: emptying one leaves the other's cache and its background
// refresh alone.
TEST_F(PeersTest, TwoObjectsKeepSeparateCatalogs) {
  auto node = fakes::FakePeerNode::Start();
  ASSERT_TRUE(node);
  auto& n = **node;
  n.SetModels(nlohmann::json::parse(R"({"node": "box", "models": ["a"]})"));
  ASSERT_TRUE(peers().AddPeerToken(data(), n.Host(), n.Token(), key_file()));
  int64_t now = 1'000'000;
  // The clock reads now by reference, so changing the variable moves time for later calls. A
  // background refresh stamps its result from this clock too, so the tests move it only while no
  // refresh is running.
  const PeerClock clock = [&] { return now; };
  auto ctx = base::Context::Background();
  Peers other;
  ASSERT_EQ(peers().PeerModels(ctx, data(), "", {}, key_file(), clock).size(), 1u);
  ASSERT_EQ(other.PeerModels(ctx, data(), "", {}, key_file(), clock).size(), 1u);
  EXPECT_EQ(n.Count("/api/node/models"), 2);  // neither saw the other's fetch

  // Ten seconds is well inside the 60-second freshness, so only the emptied cache can cause the
  // fetch below, and the new stamp of 1'000'010 tells it from the first.
  now += 10;
  n.SetModels(nlohmann::json::parse(R"({"node": "box", "models": ["a", "b"]})"));
  peers().ForgetPeerCatalogs();
  auto refetched = peers().PeerModels(ctx, data(), "", {}, key_file(), clock);
  ASSERT_EQ(refetched.size(), 1u);
  EXPECT_EQ(refetched[0].CheckedAt, now);
  EXPECT_EQ(refetched[0].Models.size(), 2u);
  // The other object still serves its own entry, stamped 1'000'000 with one model, so the server
  // has seen 2 + 1 = 3 requests.
  auto kept = other.PeerModels(ctx, data(), "", {}, key_file(), clock);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].CheckedAt, 1'000'000);
  EXPECT_EQ(kept[0].Models.size(), 1u);
  EXPECT_EQ(n.Count("/api/node/models"), 3);

  // A token stored through one object empties that one's cache alone.
  ASSERT_TRUE(other.AddPeerToken(data(), n.Host(), n.Token(), key_file()));
  EXPECT_EQ(peers().PeerModels(ctx, data(), "", {}, key_file(), clock)[0].CheckedAt, now);
  EXPECT_EQ(n.Count("/api/node/models"), 3);
  // Storing the token emptied this object's cache, so it fetches now and picks up the second
  // model, which it had not seen before.
  EXPECT_EQ(other.PeerModels(ctx, data(), "", {}, key_file(), clock)[0].Models.size(), 2u);
  EXPECT_EQ(n.Count("/api/node/models"), 4);

  // A stale entry in one object is refreshed by that object's own tasks.
  now += kCatalogFresh.count();
  // Both objects hold entries stamped 1'000'010 and the clock reads 1'000'070, so each entry is
  // exactly old enough to count as stale.
  n.SetModels(nlohmann::json::parse(R"({"node": "box", "models": ["a", "b", "c"]})"));
  // A stale entry is still returned at once, hence two models here; the third shows only after the
  // background refresh has ended.
  EXPECT_EQ(other.PeerModels(ctx, data(), "", {}, key_file(), clock)[0].Models.size(), 2u);
  other.WaitBackground();
  EXPECT_EQ(n.Count("/api/node/models"), 5);
  EXPECT_EQ(other.PeerModels(ctx, data(), "", {}, key_file(), clock)[0].Models.size(), 3u);
  EXPECT_EQ(peers().PeerModels(ctx, data(), "", {}, key_file(), clock)[0].Models.size(), 2u);
}

TEST_F(PeersTest, CatalogFreshnessFollowsTheClock) {
  auto node = fakes::FakePeerNode::Start();
  ASSERT_TRUE(node);
  auto& n = **node;
  n.SetModels(nlohmann::json::parse(R"({"node": "box", "models": ["a"]})"));
  ASSERT_TRUE(peers().AddPeerToken(data(), n.Host(), n.Token(), key_file()));
  int64_t now = 1'000'000;
  const PeerClock clock = [&] { return now; };
  auto ctx = base::Context::Background();
  auto first = peers().PeerModels(ctx, data(), "", {}, key_file(), clock);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].CheckedAt, now);
  EXPECT_EQ(n.Count("/api/node/models"), 1);

  now += 59;  // still fresh: served from the cache, nothing fetched
  EXPECT_EQ(peers().PeerModels(ctx, data(), "", {}, key_file(), clock)[0].CheckedAt, 1'000'000);
  // Waiting first makes the count meaningful: a refresh started by mistake at 59 seconds would
  // have reached the server by now.
  peers().WaitBackground();
  EXPECT_EQ(n.Count("/api/node/models"), 1);

  now += 1;  // 60 seconds old: the cached list comes back at once and a refresh runs behind it
  n.SetModels(nlohmann::json::parse(R"({"node": "box", "models": ["a", "b"]})"));
  auto stale = peers().PeerModels(ctx, data(), "", {}, key_file(), clock);
  EXPECT_EQ(stale[0].Models.size(), 1u);
  peers().WaitBackground();
  EXPECT_EQ(n.Count("/api/node/models"), 2);
  auto refreshed = peers().PeerModels(ctx, data(), "", {}, key_file(), clock);
  EXPECT_EQ(refreshed[0].Models.size(), 2u);
  // The refresh stamps the entry with the time of its own fetch, 1'000'060, so the 60 seconds
  // start again from there.
  EXPECT_EQ(refreshed[0].CheckedAt, now);
}

// A loopback server that answers every request with a fixed model list, holding the first
// answer back until Release.
class HeldPeer {
 public:
  HeldPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is left at zero, so the system picks a free one and getsockname reads it back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread starts last, when the socket is listening and port_ is set.
    thread_ = std::jthread([this] { Serve(); });
  }
  // Release comes first because Serve may be waiting for it. Shutting the socket down then makes a
  // blocked accept fail, which ends the loop so that the thread can be joined.
  ~HeldPeer() {
    Release();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  int Requests() const { return requests_.load(); }
  // The flag stays set, so a second call, such as the destructor's, changes nothing.
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  // Connections are served one at a time, so while the first answer is held back no later request
  // is read.
  void Serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      // Reads up to the blank line that ends the request head; a connection closed before that
      // still counts as a request.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t r = ::read(c, buf, sizeof buf);
        if (r <= 0) break;
        head.append(buf, static_cast<std::size_t>(r));
      }
      // The count goes up before the wait, so a test can see that the request has arrived while
      // its answer is still held.
      if (++requests_ == 1) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return released_; });
      }
      std::string body = R"({"node":"held","models":["m"]})";
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  // Declared last so that it is joined before the mutex, condition variable and counter it uses
  // are destroyed.
  std::jthread thread_;
};

TEST_F(PeersTest, AFetchUnderWayWhenTheTokensChangeStoresNothing) {
  HeldPeer peer;
  ASSERT_TRUE(peers().AddPeerToken(data(), peer.Host(), NewToken(), key_file()));
  PeerCatalog probed;
  std::jthread probe(
      [&] { probed = peers().ProbePeer(base::Context::Background(), data(), peer.Host(), "", key_file()); });
  // The token may change only once the request has arrived; any earlier, and the fetch might begin
  // after the change and rightly be cached.
  ASSERT_TRUE(testing::Eventually([&] { return peer.Requests() == 1; }));
  ASSERT_TRUE(
      peers().AddPeerToken(data(), peer.Host(), NewToken(), key_file()));  // a new token while the old one's fetch runs
  peer.Release();
  probe.join();
  // The caller of the overtaken fetch still gets its answer; only storing it is skipped.
  EXPECT_TRUE(probed.Reachable) << probed.Error;
  // The old token's answer did not land in the cache: the next listing fetches again.
  auto listed = peers().PeerModels(base::Context::Background(), data(), "", {}, key_file());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(peer.Requests(), 2);
}

TEST(CardFrom, OwnerSettingsShapeThePublishedCard) {
  ctxwin::Settings s{.Model = "qwen3:8b",
                     .Runtime = "ollama",
                     .Source = "ollama_show",
                     .Advertised = 40960,
                     .ContextWindow = 8192,
                     .MaxOutput = 0,
                     .SupportsThinking = true};
  system::storage::PerModelConfig cfg{.NumCtx = 65536, .Thinking = "on", .ReasoningEffort = "low", .MaxOutput = 2048};
  // The configured 65536 is larger than the advertised 40960, so the window is published as 40960
  // while num_ctx keeps the owner's number. The output limit is 0 in the settings and comes from
  // the configuration.
  NodeModelCard c = cardFrom(s, cfg);
  EXPECT_EQ(c, (NodeModelCard{.context_window = 40960,
                              .advertised = 40960,
                              .source = "ollama_show+user_num_ctx",
                              .num_ctx = 65536,
                              .max_output = 2048,
                              .thinking = "on",
                              .reasoning_effort = "low",
                              .supports_thinking = true}));

  s.Source = "llama_server_props";
  // With this source the configured size does not replace the window, which stays at the 8192 of
  // the settings.
  EXPECT_EQ(cardFrom(s, cfg).context_window, 8192);
  s.Source = "ollama_show+user_num_ctx";
  // A source that already ends in the suffix does not get it twice.
  EXPECT_EQ(cardFrom(s, cfg).source, "ollama_show+user_num_ctx");
}

TEST_F(PeersTest, CardsThatDoNotFitTheTimeLimitAreResolvedInTheBackground) {
  auto r = New("http://127.0.0.1:1", "", "", std::make_shared<base::Timers>(), vars(), key_file());
  r->DataDir = data();
  r->PeerCatalogs = shared_peers();
  ctxwin::SaveSettings(data(),
                       {.Model = "claude-cli", .Runtime = "cli", .Source = "cli_managed", .ManagedByHarness = true});
  std::vector<std::string> names{"claude-cli", "codex-cli", "node:peer/x"};
  // A limit of zero leaves no time to resolve anything in the call itself, so only settings
  // already saved can give a card.
  auto cards = r->ModelCards(base::Context::Background(), data(), names, std::chrono::milliseconds(0));
  EXPECT_EQ(cards.size(), 1u);  // the saved one; codex-cli waits for the background
  EXPECT_EQ(cards.count("claude-cli"), 1u);
  // The background work saves what it resolves, which is why the same call with the same zero
  // limit then returns two cards. The node: name gets none in either call.
  r->WaitSettled();
  EXPECT_EQ(ctxwin::LoadAllSettings(data()).count("codex-cli"), 1u);
  cards = r->ModelCards(base::Context::Background(), data(), names, std::chrono::milliseconds(0));
  EXPECT_EQ(cards.size(), 2u);
  EXPECT_TRUE(cards["codex-cli"].managed_by_harness);
}

}  // namespace
}  // namespace tovrani::runtimes

#pragma once
// The compaction settings and a compaction run, the code graph's embedder, and the shell the
// tools run on Windows.
#include <functional>
#include <string>
#include <vector>

#include "gateway/common.hpp"
#include "runtime/local/embedserver.hpp"

namespace tovrani::gateway {

class SettingsFeature {
 public:
  explicit SettingsFeature(const Common& common) : c_(common) {}

  // The code graph's embedder: what it resolved to, and the user's endpoint (url, model).
  std::function<Json()> LumawebEmbedder;
  std::function<void(const std::string& url, const std::string& model)> LumawebEmbedderSet;
  // The managed embedder's surroundings, shown beside it; an empty data folder: the shared one.
  runtime::local::EmbedHome Embedder;
  // The chat engine's compaction, bound to it by the engine host; absent: the compaction routes
  // answer 503.
  std::function<chat::Status(const std::string& session)> CompactionStatus;
  std::function<base::Status(const base::Context&, const std::string& session)> CompactNow;

  std::vector<net::Route> Routes();

  void handleCompaction(net::ResponseWriter& w, net::Request& r);
  void handleCompactionRun(net::ResponseWriter& w, net::Request& r);
  void handleLumawebEmbedder(net::ResponseWriter& w, net::Request& r);
  void handleSystemShell(net::ResponseWriter& w, net::Request& r);

 private:
  const Common& c_;
};

}  // namespace tovrani::gateway

#pragma once
// The pinned llama.cpp release that the managed embedder falls back on: where it lives in the
// data directory, reading a llama-server's build number, the choice between the user's
// executable and the pinned one, and the fetch (lock file, download, checksum, extraction).
// The lock and the download are shared with the embedding-model download.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/env.hpp"
#include "base/error.hpp"

namespace tovrani::runtime::local {

inline constexpr std::string_view kPinnedLlamaTag = "b10106";
// Builds from this one on have the embedding flags the managed embedder passes.
inline constexpr int kMinEmbedBuild = 6000;

// data dir/runtimes/llama.cpp/<tag>
std::string PinnedLlamaDir(const std::string& data_dir);
// The pinned executable when it exists and is not a folder, else "".
std::string PinnedLlamaServer(const std::string& data_dir);
// The build number from `<exe> --version` ("version: N") run with vars, 10-second limit.
base::Result<int> LlamaBuildNumber(const std::string& exe, const base::env::Vars& vars);
// {path, "user"} for a user llama-server of a recent enough build (found as LlamaBinPath finds
// it, over vars and the configured path), else {pinned, "tovrani"}, else {"", ""}.
std::pair<std::string, std::string> ResolveLlamaServerForEmbedding(const std::string& data_dir,
                                                                   const base::env::Vars& vars,
                                                                   const std::string& configured_bin);

// Shared with the embedding-model download.
base::Result<std::function<void()>> acquireFetchLock(const std::string& lock_path);
base::Status downloadTo(const base::Context& ctx, const std::string& url, const std::string& dest);

// Where the pinned archives come from; tests give a local server and fixture digests.
struct LlamaAsset {
  std::string pattern;  // "%s" stands for the tag
  std::string sha256;   // expected digest of the archive (hex)
};
struct LlamaFetchSource {
  std::string base_url;                      // ends with "/"; the asset name follows
  std::map<std::string, LlamaAsset> assets;  // "<system>/<architecture>" → asset
  std::string platform;                      // the key this build looks up
};
LlamaFetchSource DefaultLlamaFetchSource();
// Fetches and unpacks the pinned build from src when it is absent; returns the executable's path.
base::Result<std::string> FetchPinnedLlama(const base::Context& ctx, const std::string& data_dir,
                                           const LlamaFetchSource& src = DefaultLlamaFetchSource());

}  // namespace tovrani::runtime::local

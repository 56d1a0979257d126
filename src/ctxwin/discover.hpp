#pragma once
// Context windows learned from model servers (Ollama /api/show, llama-server /props),
// remembered in context_length_cache.json in the data directory.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace tovrani::ctxwin {

inline constexpr std::string_view kCacheFileName = "context_length_cache.json";

// One HTTP exchange as this component needs it; the body is read whole.
struct HTTPRequest {
  std::string Method;
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};
struct HTTPResponse {
  int Status = 0;
  std::string Body;
};
using HTTPDo = std::function<base::Result<HTTPResponse>(const base::Context&, const HTTPRequest&)>;

// Total time allowed for one request to a model server.
inline constexpr std::chrono::seconds kRequestTimeout{4};

// The shared client: loopback-friendly, 4 s per request, the caller's context.
HTTPDo DefaultHTTP();

class Cache {
 public:
  // Loads the cache file of the data directory; a missing or invalid file gives an empty
  // table. Never fails.
  static std::shared_ptr<Cache> Open(const std::filesystem::path& data_dir);

  // The transport; DefaultHTTP() unless a caller replaces it before first use.
  HTTPDo Do;

  // (tokens, found): found only for a stored value above 0.
  std::pair<int64_t, bool> get(const std::string& key) const;
  // Ignores tokens < 1; else stores and rewrites the whole file.
  void set(const std::string& key, int64_t tokens);

  base::Result<int64_t> OllamaContextLength(const base::Context& ctx, const std::string& base_url,
                                            const std::string& model);
  base::Result<int64_t> LlamaServerContextLength(const base::Context& ctx, const std::string& base_url,
                                                 const std::string& model);
  base::Result<int64_t> LlamaServerContextLengthFresh(const base::Context& ctx, const std::string& base_url,
                                                      const std::string& model);
  bool LlamaServerServesModel(const base::Context& ctx, const std::string& base_url, const std::string& model);
  base::Result<int64_t> llamaProps(const base::Context& ctx, const std::string& base_url, const std::string& key);

  const std::filesystem::path& Path() const { return path_; }

  static std::string OllamaKey(std::string_view base_url, std::string_view model);
  static std::string LlamaServerKey(std::string_view base_url, std::string_view model);

 private:
  Cache() = default;
  base::Result<HTTPResponse> Send(const base::Context& ctx, HTTPRequest req);

  mutable std::mutex mu_;
  std::map<std::string, int64_t> data_;
  uint64_t version_ = 0;
  // Serialises file writes so an older table never replaces a newer one.
  std::mutex write_mu_;
  uint64_t written_ = 0;
  std::filesystem::path path_;
};

// A decoded JSON number of any kind as an integer (floats truncate toward zero); any
// other value gives 0.
int64_t toInt(const base::json::Json& v);

}  // namespace tovrani::ctxwin

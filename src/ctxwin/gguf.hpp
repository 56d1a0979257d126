#pragma once
// GGUF metadata header reader and the context size recommended for a local model.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace tovrani::ctxwin {

// What one GGUF file says about itself.
struct GGUFMeta {
  std::string Architecture;
  int64_t ContextLength = 0;
  int64_t EmbeddingLength = 0;
  int64_t HeadCount = 0;
  int64_t HeadCountKV = 0;
  int64_t BlockCount = 0;
  bool HasChatTemplate = false;
  std::string BuiltinTemplate;
  bool TemplateHasTools = false;

  int64_t HeadDim() const;
  int64_t KVBytesPerToken() const;

  bool operator==(const GGUFMeta&) const = default;
};

// Process-wide constants of context sizing.
struct SizingDefaults {
  int64_t MinCtx = 2048;
  int64_t MaxCtx = 131072;
  int64_t FallbackCtx = 8192;
  int64_t HeadroomBytes = 1610612736;  // 1.5 GiB
  double RAMFraction = 0.7;
  double WindowFraction = 0.5;
  int64_t OllamaCap = 8192;
};

// The defaults every caller uses.
const SizingDefaults& DefaultSizing();

// The metadata table of one file: key to value. Numbers, booleans and texts keep their
// JSON kind; an array is present as null (its elements are skipped, never kept).
using GGUFTable = std::map<std::string, base::json::Json, std::less<>>;

// Longest GGUF string accepted (16 MiB).
inline constexpr uint64_t kMaxGGUFString = 16u << 20;
// Arrays inside arrays deeper than this are refused; real files nest at most twice.
inline constexpr int kMaxGGUFArrayDepth = 64;

// Reads the header and key/value section of a GGUF file. On any error the record is empty.
// The file is untrusted: every count and length is checked against the bytes left.
base::Result<GGUFMeta> ReadGGUFMeta(const std::filesystem::path& path);

// The built-in chat template of llama-server for a file that has none of its own.
std::string pickBuiltinTemplate(const GGUFTable& table, std::string_view architecture);

// Low-level readers over a buffered file; exposed for tests and the fuzz target.
class GGUFReader {
 public:
  // size < 0: unknown (not a regular file); counts are then bounded only by reading.
  GGUFReader(std::FILE* f, int64_t size);
  GGUFReader(const GGUFReader&) = delete;
  GGUFReader& operator=(const GGUFReader&) = delete;

  base::Status ReadExact(void* dst, std::size_t n);
  base::Status Skip(uint64_t n);
  // Little-endian unsigned integers of 1, 2, 4 or 8 bytes.
  base::Result<uint64_t> ReadUint(std::size_t width);
  // Bytes left in the file, or -1 when unknown.
  int64_t Remaining() const;
  // Fails unless at least n more bytes can follow (always passes for unknown sizes).
  base::Status Need(uint64_t n) const;

 private:
  std::FILE* f_;
  int64_t size_;
  int64_t pos_ = 0;
  std::string buf_;
  std::size_t buf_pos_ = 0;
  std::size_t buf_len_ = 0;
};

// A GGUF string: length (32 bits in version 1, else 64) then the bytes.
base::Result<std::string> readGGUFString(GGUFReader& r, uint32_t version);
// A string or array length in the version's width.
base::Result<uint64_t> readGGUFStrLen(GGUFReader& r, uint32_t version);
// A value type, then the value.
base::Result<base::json::Json> readGGUFValue(GGUFReader& r, uint32_t version);
// A value of a known type; arrays are skipped and give null. depth counts enclosing arrays.
base::Result<base::json::Json> readGGUFTyped(GGUFReader& r, uint32_t type, uint32_t version, int depth = 0);

// Bytes of available memory from /proc/meminfo; 0 when unknown.
int64_t AvailableRAMBytes();
// The same from another report file (tests).
int64_t AvailableRAMBytesFrom(const std::filesystem::path& meminfo);
// Size of a file in bytes; 0 when it cannot be examined.
int64_t FileSize(const std::filesystem::path& path);

int64_t RoundDown256(int64_t n);
// The context size to start a server with for a model file.
int64_t RecommendCtxSize(int64_t model_bytes, int64_t avail_ram, int64_t requested, const SizingDefaults& d,
                         const GGUFMeta& m);

}  // namespace tovrani::ctxwin

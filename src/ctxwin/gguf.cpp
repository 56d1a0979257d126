/*
 * Reads the key/value header of a GGUF model file and condenses it into one GGUFMeta record.
 * ReadGGUFMeta checks the magic and walks the entries through a GGUFReader, which buffers the
 * input and tracks the position, while readGGUFTyped decodes each value by its type code. Entries
 * have no index, so even an unwanted value must be consumed to its last byte, or the next key
 * would be read from the wrong place. Wanted decides which keys enter the table, and the record is
 * filled from that table after the loop.
 */
#include "ctxwin/gguf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/strings.hpp"
#include "ctxwin/discover.hpp"

namespace tovrani::ctxwin {

namespace {

using base::json::Json;

constexpr uint32_t kGGUFMagic = 0x46554747;  // "GGUF"
constexpr std::size_t kBufSize = 1u << 20;

// These codes are stored in the file, so they cannot be renumbered.
enum : uint32_t {
  kU8 = 0,
  kI8 = 1,
  kU16 = 2,
  kI16 = 3,
  kU32 = 4,
  kI32 = 5,
  kF32 = 6,
  kBool = 7,
  kString = 8,
  kArray = 9,
  kU64 = 10,
  kI64 = 11,
  kF64 = 12,
};

// Width of a fixed-size value type, 0 for strings, arrays and unknown types.
std::size_t FixedWidth(uint32_t type) {
  switch (type) {
    case kU8:
    case kI8:
    case kBool: return 1;
    case kU16:
    case kI16: return 2;
    case kU32:
    case kI32:
    case kF32: return 4;
    case kU64:
    case kI64:
    case kF64: return 8;
    default: return 0;
  }
}

std::size_t LenWidth(uint32_t version) { return version == 1 ? 4 : 8; }

// "EOF" means that the input ended before the item began, "unexpected EOF" that it ended partway
// through.
base::Error EOFError(bool none_read) { return base::Error(none_read ? "EOF" : "unexpected EOF"); }

// Text values other than these are kept only as "a text is present": nothing reads them,
// and keeping them would let one file hold many 16 MiB strings in memory.
bool KeepText(std::string_view key) {
  return key == "general.architecture" || key == "tokenizer.chat_template" || key == "tokenizer.ggml.pre" ||
         key == "tokenizer.ggml.model";
}

// The per-architecture keys the record reads, as "<architecture><suffix>".
constexpr std::string_view kArchSuffixes[] = {".context_length", ".embedding_length", ".attention.head_count",
                                              ".attention.head_count_kv", ".block_count"};
// Keys of an architecture not yet named kept at most: real files name it first.
constexpr std::size_t kMaxPendingArchKeys = 256;

// Which keys the record needs; every other key is read past and dropped, so a file of a
// million keys costs no memory. arch is the architecture named so far (empty: none yet).
bool Wanted(std::string_view key, std::string_view arch, std::size_t* pending) {
  for (std::string_view k : {"general.architecture", "tokenizer.chat_template", "tokenizer.ggml.pre",
                             "tokenizer.ggml.model", "context_length"}) {
    if (key == k) return true;
  }
  for (std::string_view suffix : kArchSuffixes) {
    // A key must be longer than the suffix, so the prefix is never empty and ".block_count" alone
    // is not accepted.
    if (key.size() <= suffix.size() || !base::HasSuffix(key, suffix)) continue;
    std::string_view prefix = key.substr(0, key.size() - suffix.size());
    // The whole prefix has to match: with "llama" named, "llama.block_count" is kept and
    // "clip.block_count" is dropped.
    if (!arch.empty()) return prefix == arch;
    // Until an architecture is named, any prefix might turn out to be the right one, so such keys
    // are kept up to the limit and counted.
    if (*pending >= kMaxPendingArchKeys) return false;
    ++*pending;
    return true;
  }
  return false;
}

// The first present key decides: a number converts, anything else gives 0.
int64_t LookupInt(const GGUFTable& t, std::initializer_list<std::string> keys) {
  for (const auto& k : keys) {
    auto it = t.find(k);
    // If "llama.context_length" is present but holds text, the result is 0 and the generic
    // "context_length" is not consulted.
    if (it != t.end()) return toInt(it->second);
  }
  return 0;
}

// A missing key and a value that is not text both give "", so callers cannot tell them apart.
std::string TextOf(const GGUFTable& t, std::string_view key) {
  auto it = t.find(key);
  if (it == t.end() || !it->second.is_string()) return "";
  return it->second.get<std::string>();
}

base::Result<std::string> ReadString(GGUFReader& r, uint32_t version, bool keep) {
  auto n = readGGUFStrLen(r, version);
  if (!n) return std::unexpected(n.error());
  // The limit and the bytes left are both checked before the string is allocated, so a false
  // length costs no memory.
  if (*n > kMaxGGUFString) return base::Failf("gguf string too long: {}", *n);
  if (auto st = r.Need(*n); !st) return std::unexpected(st.error());
  // The empty string returned here only says that the bytes were passed over, not that the text
  // was empty.
  if (!keep) {
    if (auto st = r.Skip(*n); !st) return std::unexpected(st.error());
    return std::string();
  }
  std::string s(static_cast<std::size_t>(*n), '\0');
  if (auto st = r.ReadExact(s.data(), s.size()); !st) return std::unexpected(st.error());
  return s;
}

// Skips `count` elements of `type`, checking the count against the bytes left first.
base::Status SkipArray(GGUFReader& r, uint32_t type, uint64_t count, uint32_t version, int depth) {
  if (std::size_t w = FixedWidth(type); w > 0) {
    // The product could wrap: 2^61 elements of 8 bytes would come out as 0 and look like an empty
    // array. Raising it to UINT64_MAX makes Need refuse it when the file size is known.
    if (auto st = r.Need(count > UINT64_MAX / w ? UINT64_MAX : count * w); !st) return st;
    return r.Skip(count * w);
  }
  if (type == kString || type == kArray) {
    // Every element carries at least its length (and an array its element type).
    uint64_t min = LenWidth(version) + (type == kArray ? 4 : 0);
    // With 8-byte lengths a string takes at least 8 bytes and an array 12, so a claim of 1000
    // strings is refused here, before the loop, if fewer than 8000 bytes are left.
    if (auto st = r.Need(count > UINT64_MAX / min ? UINT64_MAX : count * min); !st) return st;
  } else if (count > 0) {
    // An unknown type has no known width, so its elements cannot be passed over; with a count of 0
    // there is nothing to skip and the array is accepted.
    return base::Fail(base::Errorf("gguf: unknown value type {}", type));
  }
  for (uint64_t i = 0; i < count; ++i) {
    if (type == kString) {
      auto s = ReadString(r, version, false);
      if (!s) return std::unexpected(s.error());
    } else {
      // A nested array comes back here through readGGUFTyped, which raises the depth on each round
      // and so bounds the recursion.
      auto v = readGGUFTyped(r, type, version, depth);
      if (!v) return std::unexpected(v.error());
    }
  }
  return {};
}

}  // namespace

// Integer division: 4096 over 32 heads gives 128. The test for a count of 0 or less prevents a
// division by zero, and the 0 returned means that no size is known.
int64_t GGUFMeta::HeadDim() const { return HeadCount <= 0 ? 0 : EmbeddingLength / HeadCount; }

int64_t GGUFMeta::KVBytesPerToken() const {
  int64_t hd = HeadDim();
  if (hd <= 0 || BlockCount <= 0 || HeadCountKV <= 0) return 0;
  // The factors come from the file: a product past 64 bits saturates (nothing fits) instead of
  // wrapping into a small or negative size.
  int64_t v = 2;
  // With 32 blocks, 8 KV heads and a head size of 128 this gives 2 * 32 * 8 * 128 * 2 = 131072.
  // All factors are positive by now, so an overflow can only be upward and INT64_MAX is the right
  // end to saturate to.
  for (int64_t f : {BlockCount, HeadCountKV, hd, int64_t{2}}) {
    if (__builtin_mul_overflow(v, f, &v)) return INT64_MAX;
  }
  return v;
}

const SizingDefaults& DefaultSizing() {
  // Built once on the first call, which C++ makes thread-safe, so the returned reference stays
  // valid while the program runs.
  static const SizingDefaults d;
  return d;
}

// ---- buffered reader ----

GGUFReader::GGUFReader(std::FILE* f, int64_t size) : f_(f), size_(size) {}

// pos_ counts the bytes handed to callers, not those fetched into the buffer, so buffered bytes
// still count as left.
int64_t GGUFReader::Remaining() const {
  if (size_ < 0) return -1;
  return size_ > pos_ ? size_ - pos_ : 0;
}

base::Status GGUFReader::Need(uint64_t n) const {
  int64_t left = Remaining();
  // The unknown size is tested first, because -1 cast to unsigned would become a huge number.
  if (left < 0 || n <= static_cast<uint64_t>(left)) return {};
  return base::Fail(EOFError(left == 0));
}

base::Status GGUFReader::ReadExact(void* dst, std::size_t n) {
  auto* out = static_cast<unsigned char*>(dst);
  std::size_t got = 0;
  while (got < n) {
    // Refills only when the buffer is used up, so a read longer than the buffer is copied in
    // several rounds. The buffer itself is allocated on the first refill.
    if (buf_pos_ == buf_len_) {
      if (buf_.size() != kBufSize) buf_.resize(kBufSize);
      buf_len_ = std::fread(buf_.data(), 1, kBufSize, f_);
      buf_pos_ = 0;
      // A short fread is normal and the loop goes on; only 0 bytes ends it, and ferror then tells
      // a failed read from the end of the file.
      if (buf_len_ == 0) {
        if (std::ferror(f_)) return base::Fail("read error");
        return base::Fail(EOFError(got == 0));
      }
    }
    std::size_t take = std::min(n - got, buf_len_ - buf_pos_);
    std::memcpy(out + got, buf_.data() + buf_pos_, take);
    buf_pos_ += take;
    got += take;
    pos_ += static_cast<int64_t>(take);
  }
  return {};
}

base::Status GGUFReader::Skip(uint64_t n) {
  uint64_t in_buf = buf_len_ - buf_pos_;
  if (n <= in_buf) {
    buf_pos_ += n;
    pos_ += static_cast<int64_t>(n);
    return {};
  }
  // Need has to come before the seek, because fseeko accepts a position past the end and the
  // shortage would show only at a later read.
  if (size_ >= 0) {
    // Regular file with a known size: seek past what the buffer does not hold.
    if (auto st = Need(n); !st) return st;
    // At position 100 with 50 bytes buffered, skipping 400 leaves a rest of 350: pos_ becomes 150,
    // the seek goes to 500, and the emptied buffer makes the next read start there.
    uint64_t rest = n - in_buf;
    pos_ += static_cast<int64_t>(in_buf);
    buf_pos_ = buf_len_ = 0;
    if (fseeko(f_, static_cast<off_t>(pos_ + static_cast<int64_t>(rest)), SEEK_SET) != 0)
      return base::Fail("seek error");
    pos_ += static_cast<int64_t>(rest);
    return {};
  }
  // Without a known size the bytes are read and thrown away in small pieces, so a skip past the
  // end fails when the input runs out.
  char scratch[4096];
  while (n > 0) {
    std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(n, sizeof scratch));
    if (auto st = ReadExact(scratch, take); !st) return st;
    n -= take;
  }
  return {};
}

// width must not exceed 8, the size of b. Shifting the bytes into place gives the same result on
// any host: 00 10 00 00 is 0x10 << 8 = 4096.
base::Result<uint64_t> GGUFReader::ReadUint(std::size_t width) {
  unsigned char b[8];
  if (auto st = ReadExact(b, width); !st) return std::unexpected(st.error());
  uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= uint64_t(b[i]) << (8 * i);
  return v;
}

// ---- typed readers ----

base::Result<uint64_t> readGGUFStrLen(GGUFReader& r, uint32_t version) { return r.ReadUint(LenWidth(version)); }

base::Result<std::string> readGGUFString(GGUFReader& r, uint32_t version) { return ReadString(r, version, true); }

base::Result<Json> readGGUFValue(GGUFReader& r, uint32_t version) {
  auto t = r.ReadUint(4);
  if (!t) return std::unexpected(t.error());
  return readGGUFTyped(r, static_cast<uint32_t>(*t), version, 0);
}

base::Result<Json> readGGUFTyped(GGUFReader& r, uint32_t type, uint32_t version, int depth) {
  std::size_t w = FixedWidth(type);
  if (w > 0) {
    auto u = r.ReadUint(w);
    if (!u) return std::unexpected(u.error());
    uint64_t v = *u;
    switch (type) {
      case kU8:
      case kU16:
      case kU32: return Json(v);
      case kU64: return Json(v);
      // The narrow cast restores the sign before widening: the byte 0xFF arrives as 255 and
      // becomes -1.
      case kI8: return Json(int64_t(int8_t(v)));
      case kI16: return Json(int64_t(int16_t(v)));
      case kI32: return Json(int64_t(int32_t(v)));
      case kI64: return Json(int64_t(v));
      case kBool: return Json(v != 0);
      case kF32: {
        uint32_t bits = static_cast<uint32_t>(v);
        float f;
        // Copies the bit pattern; a plain conversion would turn the bits into a number instead.
        std::memcpy(&f, &bits, 4);
        return Json(double(f));
      }
      case kF64: {
        double d;
        std::memcpy(&d, &v, 8);
        return Json(d);
      }
    }
  }
  if (type == kString) {
    auto s = readGGUFString(r, version);
    if (!s) return std::unexpected(s.error());
    return Json(std::move(*s));
  }
  if (type == kArray) {
    // One more level costs a file only 12 bytes or so, so without this limit a small file could
    // exhaust the stack.
    if (depth >= kMaxGGUFArrayDepth)
      return base::Failf("gguf: arrays nested deeper than {} levels", kMaxGGUFArrayDepth);
    auto et = r.ReadUint(4);
    if (!et) return std::unexpected(et.error());
    auto n = readGGUFStrLen(r, version);
    if (!n) return std::unexpected(n.error());
    // The elements are dropped, but the reader must still end up right behind them, where the next
    // key starts.
    if (auto st = SkipArray(r, static_cast<uint32_t>(*et), *n, version, depth + 1); !st)
      return std::unexpected(st.error());
    return Json(nullptr);
  }
  return base::Failf("gguf: unknown value type {}", type);
}

// ---- the file ----

base::Result<GGUFMeta> ReadGGUFMeta(const std::filesystem::path& path) {
  // Opened without blocking, so that a FIFO or device named like a model cannot hold the
  // reader; only a regular file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::SysError("open " + path.string(), errno));
  struct stat st {};
  // Checks the descriptor already open, not the path, so the file examined is the one that is
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Failf("{}: not a regular file", path.string());
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    ::close(fd);
    return base::Fail(base::SysError("open " + path.string(), errno));
  }
  // From here on the stream owns the descriptor and every return closes both; the error paths
  // above had to close the descriptor themselves.
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};

  GGUFReader r(f, static_cast<int64_t>(st.st_size));

  auto magic = r.ReadUint(4);
  if (!magic) return std::unexpected(magic.error());
  if (*magic != kGGUFMagic) return base::Failf("not a GGUF file: {}", path.string());
  auto ver = r.ReadUint(4);
  if (!ver) return std::unexpected(ver.error());
  uint32_t version = static_cast<uint32_t>(*ver);
  // The tensor count is read only to get past it.
  if (auto tensors = readGGUFStrLen(r, version); !tensors) return std::unexpected(tensors.error());
  auto kv_count = readGGUFStrLen(r, version);
  if (!kv_count) return std::unexpected(kv_count.error());
  // Each entry needs at least a key length, a value type and one byte of value.
  uint64_t min_entry = LenWidth(version) + 4 + 1;
  // With 8-byte lengths an entry takes at least 13 bytes, so a count of 1000 needs 13000 bytes
  // left.
  if (auto st = r.Need(*kv_count > UINT64_MAX / min_entry ? UINT64_MAX : *kv_count * min_entry); !st)
    return std::unexpected(st.error());

  GGUFTable table;
  std::size_t pending = 0;
  for (uint64_t i = 0; i < *kv_count; ++i) {
    auto key = readGGUFString(r, version);
    if (!key) return std::unexpected(key.error());
    auto type = r.ReadUint(4);
    if (!type) return std::unexpected(type.error());
    auto arch = table.find("general.architecture");
    std::string_view arch_name;
    // The view points into a string held by the table. It is taken anew for each entry and not
    // used after the table changes at the end of the round.
    if (arch != table.end() && arch->second.is_string()) arch_name = arch->second.get_ref<const std::string&>();
    if (!Wanted(*key, arch_name, &pending)) {
      // Read past the value; arrays are never kept anyway.
      if (*type == kString) {
        auto s = ReadString(r, version, false);
        if (!s) return std::unexpected(s.error());
      } else {
        auto v = readGGUFTyped(r, static_cast<uint32_t>(*type), version, 0);
        if (!v) return std::unexpected(v.error());
      }
      continue;
    }
    Json value;
    // A text under a key such as "context_length" is stored as an empty string, so that the key
    // still counts as present and LookupInt gives 0 for it.
    if (*type == kString && !KeepText(*key)) {
      auto s = ReadString(r, version, false);
      if (!s) return std::unexpected(s.error());
      value = Json(std::string());
    } else {
      auto v = readGGUFTyped(r, static_cast<uint32_t>(*type), version, 0);
      if (!v) return std::unexpected(v.error());
      value = std::move(*v);
    }
    // When a key is repeated, the last value wins.
    table[std::move(*key)] = std::move(value);
  }

  GGUFMeta m;
  m.Architecture = TextOf(table, "general.architecture");
  // Without an architecture the names below start with a dot. Wanted accepts no such key, so only
  // the generic "context_length" can then be found.
  const std::string& a = m.Architecture;
  m.ContextLength = LookupInt(table, {a + ".context_length", "context_length"});
  m.EmbeddingLength = LookupInt(table, {a + ".embedding_length"});
  m.HeadCount = LookupInt(table, {a + ".attention.head_count"});
  m.HeadCountKV = LookupInt(table, {a + ".attention.head_count_kv"});
  // Covers a missing KV head count, a stored 0 and an array, which the table holds as null and
  // which converts to 0.
  if (m.HeadCountKV == 0) m.HeadCountKV = m.HeadCount;
  m.BlockCount = LookupInt(table, {a + ".block_count"});

  std::string tmpl = TextOf(table, "tokenizer.chat_template");
  if (!tmpl.empty()) {
    m.HasChatTemplate = true;
    std::string low = base::ToLower(tmpl);
    m.TemplateHasTools =
        base::Contains(low, "tool_calls") || base::Contains(low, "tool_call") || base::Contains(low, "tools");
  } else {
    // An empty template text counts as none. A file with its own template leaves BuiltinTemplate
    // empty.
    m.BuiltinTemplate = pickBuiltinTemplate(table, a);
  }
  return m;
}

// Gemma, Qwen and Phi-3 match by prefix, so "qwen2" gives "chatml", but "llama" must match in
// full. Either tokenizer mark is enough for "llama3"; with neither, the answer is "llama2". An
// empty result means that no template is known for the architecture.
std::string pickBuiltinTemplate(const GGUFTable& table, std::string_view arch) {
  if (base::HasPrefix(arch, "gemma")) return "gemma";
  if (base::HasPrefix(arch, "qwen")) return "chatml";
  if (base::HasPrefix(arch, "phi3")) return "phi3";
  if (arch == "llama") {
    if (base::Contains(TextOf(table, "tokenizer.ggml.pre"), "llama-bpe") ||
        TextOf(table, "tokenizer.ggml.model") == "gpt2")
      return "llama3";
    return "llama2";
  }
  return "";
}

}  // namespace tovrani::ctxwin

/*
 * Collects metadata entries in memory and returns them as the bytes of a GGUF file. Each entry
 * goes to body_ in call order as key, type number and value, while count_ keeps the tally; Bytes
 * puts the header in front. The version given at construction sets the width of the lengths. The
 * Raw calls and Pad write entries whose announced sizes need not match what follows.
 */
#pragma once
// A small GGUF writer for tests: the header and metadata key/values, no tensors.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tovrani::ctxwin::testing {

class GGUFWriter {
 public:
  explicit GGUFWriter(uint32_t version) : version_(version) {}

  void U32(const std::string& key, uint32_t v) { Entry(key, 4), Put(v, 4); }
  void U64(const std::string& key, uint64_t v) { Entry(key, 10), Put(v, 8); }
  void I32(const std::string& key, int32_t v) { Entry(key, 5), Put(uint32_t(v), 4); }
  void F32(const std::string& key, float v) {
    uint32_t bits;
    // Copies the bit pattern; a cast would turn 1.5 into the integer 1.
    std::memcpy(&bits, &v, 4);
    Entry(key, 6), Put(bits, 4);
  }
  void F64(const std::string& key, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    Entry(key, 12), Put(bits, 8);
  }
  void Bool(const std::string& key, bool v) { Entry(key, 7), Put(v ? 1 : 0, 1); }
  void Str(const std::string& key, const std::string& v) { Entry(key, 8), String(v); }
  void StrArray(const std::string& key, const std::vector<std::string>& v) {
    // The element type is written once, ahead of the count, so the elements carry none.
    Entry(key, 9), Put(8, 4), Len(v.size());
    for (const auto& s : v) String(s);
  }
  void I32Array(const std::string& key, const std::vector<int32_t>& v) {
    Entry(key, 9), Put(5, 4), Len(v.size());
    for (int32_t x : v) Put(uint32_t(x), 4);
  }
  // `levels` arrays inside each other, the innermost an empty array of bytes.
  void NestedArray(const std::string& key, int levels) {
    Entry(key, 9);
    for (int i = 1; i < levels; ++i) Put(9, 4), Len(1);
    Put(0, 4), Len(0);
  }
  // Pieces of malformed entries.
  void RawArrayHeader(const std::string& key, uint32_t elem_type, uint64_t count) {
    Entry(key, 9), Put(elem_type, 4), Len(count);
  }
  void RawStringHeader(const std::string& key, uint64_t len) { Entry(key, 8), Len(len); }
  void RawValueType(const std::string& key, uint32_t type) { Entry(key, type), Put(0, 8); }
  void Pad(std::size_t n) { body_.append(n, '\0'); }

  // The file; kv_count overrides the number of entries written in the header.
  std::string Bytes(uint64_t kv_count = UINT64_MAX) const {
    // A second writer of the same version builds the header, so its lengths get the right width
    // and this one stays unchanged.
    GGUFWriter h(version_);
    h.body_ = "GGUF";
    h.Put(version_, 4);
    h.Len(0);  // tensors
    h.Len(kv_count == UINT64_MAX ? count_ : kv_count);
    return h.body_ + body_;
  }

 private:
  void Put(uint64_t v, int width) {
    // The lowest byte goes first whatever the host's order: 0x0102 in 4 bytes becomes 02 01 00 00.
    for (int i = 0; i < width; ++i) body_.push_back(char((v >> (8 * i)) & 0xff));
  }
  void Len(uint64_t n) { Put(n, version_ == 1 ? 4 : 8); }
  void String(const std::string& s) { Len(s.size()), body_ += s; }
  void Entry(const std::string& key, uint32_t type) {
    // Malformed entries count too, so the header sends the reader into them.
    ++count_;
    String(key);
    Put(type, 4);
  }

  uint32_t version_;
  uint64_t count_ = 0;
  std::string body_;
};

}  // namespace tovrani::ctxwin::testing

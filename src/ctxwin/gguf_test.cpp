/*
 * Checks the metadata reader, the context sizing and the memory and file size helpers against
 * small files made on the spot. A test fills a GGUFWriter, the fixture's Write puts its bytes in a
 * directory of that test's own, and ReadGGUFMeta gets the path, so the reader goes through real
 * files. Malformed input is checked by exact error text, which makes those messages part of what
 * the reader must keep. The sizing tests need no files: they fill GGUFMeta by hand and compare
 * RecommendCtxSize with fixed results.
 */
#include "ctxwin/gguf.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "ctxwin/gguf_writer_test_util.hpp"

namespace tovrani::ctxwin {
namespace {

namespace fs = std::filesystem;
using testing::GGUFWriter;

class GGUFTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run side by side out of each other's files.
    dir_ = fs::temp_directory_path() / ("ctxwin-gguf-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier run with the same process id would otherwise bring its old
    // files into this test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Write(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a caller opens the path. Writing a name again replaces the old content, which the loops
    // below rely on.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  fs::path dir_;
};

// A llama-style file as converters write it: vocabulary arrays before the template.
GGUFWriter LlamaFile(uint32_t version) {
  // The entries are the same for each version; the version changes only the header's number and
  // the width of the lengths.
  GGUFWriter w(version);
  w.Str("general.architecture", "llama");
  w.Str("general.name", "Test Model");
  w.U32("llama.context_length", 131072);
  w.U32("llama.embedding_length", 4096);
  w.U32("llama.attention.head_count", 32);
  w.U32("llama.attention.head_count_kv", 8);
  w.U32("llama.block_count", 32);
  w.F32("llama.rope.freq_base", 500000.0f);
  w.StrArray("tokenizer.ggml.tokens", {"<s>", "</s>", "hello", "world"});
  w.I32Array("tokenizer.ggml.token_type", {1, 3, 1, 1});
  // Nothing below expects a value from this entry. It is here so that the reader has to step over
  // arrays inside arrays and still find the entries after it.
  w.NestedArray("general.nested", 3);
  w.Bool("general.flag", true);
  w.Str("tokenizer.chat_template", "{% for m in messages %}{% if m.tool_calls %}..{% endif %}{% endfor %}");
  return w;
}

TEST_F(GGUFTest, ReadsMetadataFromWrittenFile) {
  auto m = ReadGGUFMeta(Write("m.gguf", LlamaFile(3).Bytes()));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Architecture, "llama");
  EXPECT_EQ(m->ContextLength, 131072);
  EXPECT_EQ(m->EmbeddingLength, 4096);
  EXPECT_EQ(m->HeadCount, 32);
  EXPECT_EQ(m->HeadCountKV, 8);
  EXPECT_EQ(m->BlockCount, 32);
  EXPECT_TRUE(m->HasChatTemplate);
  EXPECT_TRUE(m->TemplateHasTools);
  EXPECT_EQ(m->BuiltinTemplate, "");
  // The embedding length divided by the head count: 4096 / 32 = 128.
  EXPECT_EQ(m->HeadDim(), 128);
  // 32 blocks * 8 key/value heads * head dimension 128 = 32768, times 4 gives 131072 bytes. That
  // it equals the context length above is a coincidence of the numbers.
  EXPECT_EQ(m->KVBytesPerToken(), 131072);
}

TEST_F(GGUFTest, Version1And3GiveEqualRecords) {
  auto v1 = ReadGGUFMeta(Write("v1.gguf", LlamaFile(1).Bytes()));
  auto v3 = ReadGGUFMeta(Write("v3.gguf", LlamaFile(3).Bytes()));
  ASSERT_TRUE(v1) << v1.error().Message();
  ASSERT_TRUE(v3) << v3.error().Message();
  // Version 1 has 4-byte lengths and version 3 has 8-byte ones, so a width mixed up anywhere would
  // shift the later entries and break the equality.
  EXPECT_EQ(*v1, *v3);
}

TEST_F(GGUFTest, TemplateDetectionAndBuiltinFallback) {
  struct Case {
    std::string arch;
    std::string pre;    // tokenizer.ggml.pre, empty = absent
    std::string model;  // tokenizer.ggml.model, empty = absent
    std::string tmpl;   // tokenizer.chat_template, empty = absent
    bool has_template;
    bool has_tools;
    std::string builtin;
  };
  // A builtin name is expected only where the file has no template of its own. For llama, either a
  // gpt2 tokenizer model or the llama-bpe pre-tokenizer is enough for llama3, and otherwise the
  // result is llama2. The llama4 row has both marks and still expects no name, so the architecture
  // must match whole and not by prefix. The last three rows show that tools are detected from the
  // template's text, both as a variable and as a tag.
  const Case cases[] = {
      {"qwen2", "", "", "", false, false, "chatml"},
      {"gemma3", "", "", "", false, false, "gemma"},
      {"phi3", "", "", "", false, false, "phi3"},
      {"llama", "", "gpt2", "", false, false, "llama3"},
      {"llama", "llama-bpe", "llama", "", false, false, "llama3"},
      {"llama", "default", "llama", "", false, false, "llama2"},
      {"llama4", "llama-bpe", "gpt2", "", false, false, ""},
      {"mistral", "", "", "", false, false, ""},
      {"qwen2", "", "", "{{ tools }}", true, true, ""},
      {"qwen2", "", "", "<tool_call>{{ x }}</tool_call>", true, true, ""},
      {"qwen2", "", "", "{{ messages }}", true, false, ""},
  };
  for (const auto& c : cases) {
    GGUFWriter w(3);
    w.Str("general.architecture", c.arch);
    if (!c.pre.empty()) w.Str("tokenizer.ggml.pre", c.pre);
    if (!c.model.empty()) w.Str("tokenizer.ggml.model", c.model);
    if (!c.tmpl.empty()) w.Str("tokenizer.chat_template", c.tmpl);
    auto m = ReadGGUFMeta(Write("t.gguf", w.Bytes()));
    ASSERT_TRUE(m) << m.error().Message();
    SCOPED_TRACE(c.arch + "/" + c.pre + "/" + c.model + "/" + c.tmpl);
    EXPECT_EQ(m->HasChatTemplate, c.has_template);
    EXPECT_EQ(m->TemplateHasTools, c.has_tools);
    EXPECT_EQ(m->BuiltinTemplate, c.builtin);
  }
}

TEST_F(GGUFTest, NumberLookups) {
  // head_count_kv missing, zero or per-layer (an array) all fall back to head_count.
  for (int variant = 0; variant < 3; ++variant) {
    GGUFWriter w(3);
    w.Str("general.architecture", "qwen3");
    w.U32("qwen3.attention.head_count", 16);
    if (variant == 1) w.U32("qwen3.attention.head_count_kv", 0);
    if (variant == 2) w.I32Array("qwen3.attention.head_count_kv", {4, 4, 4});
    auto m = ReadGGUFMeta(Write("kv.gguf", w.Bytes()));
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->HeadCountKV, 16) << "variant " << variant;
  }
  // The bare key serves when the architecture's is absent; a text value gives 0 without
  // trying the next key; floats truncate; a repeated key keeps its last value.
  {
    GGUFWriter w(3);
    w.Str("general.architecture", "x");
    w.U64("context_length", 40960);
    // The fraction is .9 so that rounding to nearest, which would give 2049, cannot pass for
    // truncation.
    w.F64("x.embedding_length", 2048.9);
    w.U32("x.block_count", 1);
    w.U32("x.block_count", 24);
    auto m = ReadGGUFMeta(Write("n.gguf", w.Bytes()));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ContextLength, 40960);
    EXPECT_EQ(m->EmbeddingLength, 2048);
    EXPECT_EQ(m->BlockCount, 24);
  }
  {
    GGUFWriter w(3);
    w.Str("general.architecture", "x");
    w.Str("x.context_length", "4096");
    w.U64("context_length", 40960);
    auto m = ReadGGUFMeta(Write("t.gguf", w.Bytes()));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ContextLength, 0);
  }
}

TEST_F(GGUFTest, OnlyRegularFilesAreRead) {
  // A FIFO named like a model has no writer: opening it for reading must not wait for one.
  fs::path fifo = dir_ / "pipe.gguf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir_ / "folder.gguf");
  // The three paths cover a pipe, a directory and a character device. /dev/zero never ends, so a
  // reader that took it for a file could not rely on reaching its end.
  for (const fs::path& p : {fifo, dir_ / "folder.gguf", fs::path("/dev/zero")}) {
    auto m = ReadGGUFMeta(p);
    ASSERT_FALSE(m) << p;
    EXPECT_EQ(m.error().Message(), p.string() + ": not a regular file");
  }
  // A link to a regular file is read as that file (model caches link their blobs).
  fs::path real = Write("real.gguf", LlamaFile(3).Bytes());
  fs::create_symlink(real, dir_ / "link.gguf");
  auto m = ReadGGUFMeta(dir_ / "link.gguf");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->BlockCount, 32);
}

TEST_F(GGUFTest, KeysTheRecordDoesNotReadAreDropped) {
  // Many keys, some shaped like another architecture's, before and after the name.
  GGUFWriter w(3);
  // These keys have the shape of an architecture's block_count and come before the name is known,
  // so the reader cannot yet tell by the name which one counts.
  for (int i = 0; i < 100; ++i) w.U32("other" + std::to_string(i) + ".block_count", 7);
  w.U32("phi3.block_count", 40);  // named before the architecture: still found
  w.Str("general.architecture", "phi3");
  for (int i = 0; i < 20000; ++i) w.U32("junk." + std::to_string(i), 1);
  // A wrong architecture's key comes just before the right one; taking it would give 1 instead of
  // 3072.
  w.U32("other.embedding_length", 1);
  w.U32("phi3.embedding_length", 3072);
  w.U32("phi3.attention.head_count", 32);
  auto m = ReadGGUFMeta(Write("many.gguf", w.Bytes()));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->BlockCount, 40);
  EXPECT_EQ(m->EmbeddingLength, 3072);
  EXPECT_EQ(m->HeadCount, 32);
  EXPECT_EQ(m->BuiltinTemplate, "phi3");
}

TEST(KVBytes, ProductsPast64BitsSaturate) {
  // With one head and an embedding of 1, the product is blocks * 4. INT64_MAX / 4 is 2^61 - 1, and
  // four times that is 2^63 - 4, which still fits and must come out exact; INT64_MAX / 2 no longer
  // fits and gives INT64_MAX. The row of powers multiplies to 2^(40+20+10+2) = 2^72.
  struct Case {
    int64_t blocks, heads_kv, embedding, heads, want;
  } cases[] = {
      {32, 8, 4096, 32, 131072},           {0, 8, 4096, 32, 0},
      {INT64_MAX, 8, 4096, 32, INT64_MAX}, {1LL << 40, 1LL << 20, 1LL << 10, 1, INT64_MAX},
      {INT64_MAX / 2, 1, 1, 1, INT64_MAX}, {INT64_MAX / 4, 1, 1, 1, (INT64_MAX / 4) * 4},
  };
  for (const auto& c : cases) {
    GGUFMeta m;
    m.BlockCount = c.blocks;
    m.HeadCountKV = c.heads_kv;
    m.EmbeddingLength = c.embedding;
    m.HeadCount = c.heads;
    EXPECT_EQ(m.KVBytesPerToken(), c.want) << c.blocks << " " << c.heads_kv;
    // Sizing with such a model stays within its bounds.
    int64_t n = RecommendCtxSize(1 << 30, 64LL << 30, 0, DefaultSizing(), m);
    EXPECT_GE(n, DefaultSizing().MinCtx);
    EXPECT_LE(n, DefaultSizing().MaxCtx);
  }
}

TEST_F(GGUFTest, MalformedFilesFailWithTheirText) {
  const std::string valid = LlamaFile(3).Bytes();

  {  // wrong magic: stops after the magic
    // Only the four magic bytes differ; the rest of the file stays valid, so the error can come
    // from nothing else.
    fs::path p = Write("bad.gguf", "GGML" + valid.substr(4));
    auto m = ReadGGUFMeta(p);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "not a GGUF file: " + p.string());
  }
  {  // every truncation of a valid file fails cleanly
    // The prefixes run from the empty file to one byte short of the whole. Those under four bytes
    // must also report the end of the file and not a wrong magic.
    for (std::size_t n = 0; n < valid.size(); ++n) {
      auto m = ReadGGUFMeta(Write("cut.gguf", valid.substr(0, n)));
      ASSERT_FALSE(m) << "prefix " << n;
      const std::string& t = m.error().Message();
      // Either text is accepted, so the test does not fix which cut gives which.
      EXPECT_TRUE(t == "EOF" || t == "unexpected EOF") << "prefix " << n << ": " << t;
    }
  }
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  std::vector<Case> cases;
  {
    GGUFWriter w(3);
    // One real entry is followed by nothing, while the header promises 2^60. The reader must run
    // out of bytes, not set aside room for the promised count.
    w.Str("a", "b");
    cases.push_back({"huge kv count", w.Bytes(/*kv_count=*/uint64_t(1) << 60), "unexpected EOF"});
  }
  {
    GGUFWriter w(3);
    // Type 8 is a string. The 3 bytes that follow are too few even for the first string's 8-byte
    // length.
    w.RawArrayHeader("big", /*elem_type=*/8, /*count=*/uint64_t(1) << 62);
    w.Pad(3);
    cases.push_back({"huge string array", w.Bytes(), "unexpected EOF"});
  }
  {
    GGUFWriter w(3);
    // Type 10 takes 8 bytes an element, so the size is 2^64 + 8, which is just 8 in 64-bit
    // arithmetic.
    w.RawArrayHeader("big", /*elem_type=*/10, /*count=*/(uint64_t(1) << 61) + 1);  // count*8 wraps
    w.Pad(3);
    cases.push_back({"wrapping fixed array", w.Bytes(), "unexpected EOF"});
  }
  {
    GGUFWriter w(3);
    // No bytes follow the length, yet the expected error names the length: the limit has to be
    // checked before the content is read.
    w.RawStringHeader("k", (16u << 20) + 1);
    cases.push_back({"string over 16 MiB", w.Bytes(), "gguf string too long: 16777217"});
  }
  {
    GGUFWriter w(3);
    w.RawStringHeader("k", 16u << 20);  // accepted length, but the bytes are not there
    w.Pad(3);
    cases.push_back({"string of 16 MiB cut", w.Bytes(), "unexpected EOF"});
  }
  {
    GGUFWriter w(3);
    // The writer's highest value type is 12, so 13 is the first number past it.
    w.RawValueType("k", 13);
    cases.push_back({"unknown type", w.Bytes(), "gguf: unknown value type 13"});
  }
  {
    GGUFWriter w(3);
    w.RawArrayHeader("k", 99, 2);
    // Enough bytes follow that the end of the file cannot be the error; the element type itself
    // has to be refused.
    w.Pad(64);
    cases.push_back({"unknown element type", w.Bytes(), "gguf: unknown value type 99"});
  }
  {
    GGUFWriter w(3);
    // The arrays are well formed, only too many. The bound keeps the depth of a file from deciding
    // how deep the reader goes.
    w.NestedArray("deep", 10000);
    cases.push_back({"deep nesting", w.Bytes(), "gguf: arrays nested deeper than 64 levels"});
  }
  for (const auto& c : cases) {
    // Each case overwrites the same file, so the name in the message is what tells them apart.
    auto m = ReadGGUFMeta(Write("bad.gguf", c.bytes));
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().Message(), c.error) << c.name;
  }

  {  // nesting up to the bound is accepted
    GGUFWriter w(3);
    w.NestedArray("deep", kMaxGGUFArrayDepth);
    // The entry after the nested array proves that skipping it ends exactly where the next key
    // starts; the chatml result depends on this name.
    w.Str("general.architecture", "qwen2");
    auto m = ReadGGUFMeta(Write("ok.gguf", w.Bytes()));
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->BuiltinTemplate, "chatml");
  }
  {
    auto m = ReadGGUFMeta(dir_ / "missing.gguf");
    ASSERT_FALSE(m);
    // Only the file name is looked for, which leaves the rest of the message free.
    EXPECT_NE(m.error().Message().find("missing.gguf"), std::string::npos);
  }
}

TEST(Sizing, RecommendCtxSize) {
  const SizingDefaults& d = DefaultSizing();
  constexpr int64_t GiB = int64_t(1) << 30;
  GGUFMeta big;  // 32 blocks, 8 kv heads, head dim 128: 131072 bytes per token
  big.EmbeddingLength = 4096;
  big.HeadCount = 32;
  big.HeadCountKV = 8;
  big.BlockCount = 32;
  // The record is taken by value, so big keeps its own context length from row to row. Called with
  // {}, it gives a model with a trained length but no geometry.
  auto with_ctx = [](GGUFMeta m, int64_t ctx) {
    m.ContextLength = ctx;
    return m;
  };
  struct Case {
    const char* name;
    int64_t file;
    int64_t ram;
    int64_t requested;
    GGUFMeta meta;
    int64_t want;
  };
  // With default sizing the window is half the trained length: 32768 gives 16384. The trained
  // length also caps a request, so 50000 becomes 32768, and 10000 is rounded down to 39 * 256 =
  // 9984. In the memory row the file leaves 12 GiB of 16, and 60160 tokens at 131072 bytes take
  // about 7.3 GiB of that. Memory counts only when the file size, the memory figure and the
  // model's geometry are all known.
  const Case cases[] = {
      {"no memory figure, 32k trained", 4 * GiB, 0, 0, with_ctx({}, 32768), 16384},
      {"no memory figure, 128k trained", 4 * GiB, 0, 0, with_ctx({}, 131072), 65536},
      {"no memory figure, 256k trained", 4 * GiB, 0, 0, with_ctx({}, 262144), 131072},
      {"small trained length raised to minimum", 4 * GiB, 0, 0, with_ctx({}, 2048), 2048},
      {"no trained length", 4 * GiB, 0, 0, {}, 65536},
      {"memory bound applies", 4 * GiB, 16 * GiB, 0, with_ctx(big, 131072), 60160},
      {"plenty of memory keeps the target", 4 * GiB, 512 * GiB, 0, with_ctx(big, 131072), 65536},
      {"less memory than file plus headroom", 4 * GiB, 5 * GiB, 0, with_ctx(big, 131072), 8192},
      {"no geometry: memory ignored", 4 * GiB, 5 * GiB, 0, with_ctx({}, 131072), 65536},
      {"requested size above trained is capped", 1 * GiB, 0, 50000, with_ctx({}, 32768), 32768},
      {"requested size rounded down", 1 * GiB, 0, 10000, with_ctx({}, 32768), 9984},
      {"unknown file size ignores memory", 0, 5 * GiB, 0, with_ctx(big, 131072), 65536},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RecommendCtxSize(c.file, c.ram, c.requested, d, c.meta), c.want) << c.name;
  }
  // Zero gives one full step of 256 and not 0. 60211 lies between 235 * 256 = 60160 and the next
  // step, and an exact multiple stays as it is.
  EXPECT_EQ(RoundDown256(0), 256);
  EXPECT_EQ(RoundDown256(60211), 60160);
  EXPECT_EQ(RoundDown256(512), 512);

  // The defaults are reached through a const reference, so the test changes a copy.
  SizingDefaults odd = d;
  odd.WindowFraction = 0;  // out of range counts as the whole trained length
  EXPECT_EQ(RecommendCtxSize(0, 0, 0, odd, with_ctx({}, 32768)), 32768);
}

TEST_F(GGUFTest, AvailableRAMFromReport) {
  struct Case {
    std::string text;
    int64_t want;
  };
  // The figure is in kB and comes back in bytes. The last row has a good entry after a line of
  // 70000 characters, and expects 0 because the overlong line ends the scan before it.
  const Case cases[] = {
      {"MemTotal:       32000000 kB\nMemFree:  100 kB\nMemAvailable:   16000000 kB\n", 16000000LL * 1024},
      {"MemTotal: 1 kB\n", 0},
      {"MemAvailable:\n", 0},
      {"MemAvailable: lots kB\n", 0},
      {std::string(70000, 'x') + "\nMemAvailable: 5 kB\n", 0},
  };
  for (const auto& c : cases) {
    // The message shows only the first 40 characters, as one of the texts is 70000 long.
    EXPECT_EQ(AvailableRAMBytesFrom(Write("meminfo", c.text)), c.want) << c.text.substr(0, 40);
  }
  EXPECT_EQ(AvailableRAMBytesFrom(dir_ / "none"), 0);
  // This needs a system whose /proc/meminfo has a MemAvailable line.
  EXPECT_GT(AvailableRAMBytes(), 0);  // this machine reports it

  EXPECT_EQ(FileSize(Write("f", "12345")), 5);
  EXPECT_EQ(FileSize(dir_ / "none"), 0);
}

}  // namespace
}  // namespace tovrani::ctxwin

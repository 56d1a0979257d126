/*
 * Writes the engine record through RecordEngineAddress or by hand and checks what the lookup makes
 * of it. The test process's own pid stands in the usable records, so they pass the check for a
 * running process and may be forgotten by this one.
 */
#include "auth/engine_record.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::auth {
namespace {

namespace fs = std::filesystem;
using tovrani::testing::TempDir;

class EngineRecordTest : public ::testing::Test {
 protected:
  fs::path File() const { return tmp_.Path() / kEngineRecordFile; }

  TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(EngineRecordTest, WrittenBytesReadBackAndForgotten) {
  ASSERT_TRUE(RecordEngineAddress(dir_, "http://127.0.0.1:7/"));
  EXPECT_EQ(base::ReadFile(File()).value(),
            R"({"url":"http://127.0.0.1:7/","pid":)" + std::to_string(::getpid()) + "}");
  // The slash stays in the file and is trimmed by the lookup.
  EXPECT_EQ(RecordedEngineAddress(dir_), "http://127.0.0.1:7");
  ForgetEngineAddress(dir_);
  EXPECT_FALSE(fs::exists(File()));
}

// A record whose members are missing or of the wrong type names no engine.
TEST_F(EngineRecordTest, UnusableRecordsNameNoEngine) {
  // With a running pid in the record, a refused URL cannot be mistaken for a dead process.
  const std::string pid = std::to_string(::getpid());
  // In turn: a pid given as a string, a URL that is a number, a fractional pid, no pid at all, and
  // a scheme other than http or https.
  for (const std::string& text : {
           R"({"url":"http://a","pid":")" + pid + R"("})",
           R"({"url":5,"pid":)" + pid + "}",
           R"({"url":"http://a","pid":)" + pid + ".5}",
           std::string(R"({"url":"http://a"})"),
           R"({"url":"ftp://a","pid":)" + pid + "}",
       }) {
    std::ofstream(File()) << text;
    EXPECT_EQ(RecordedEngineAddress(dir_), "") << text;
  }
  std::ofstream(File()) << R"({"URL":"http://a","pid":)" + pid + "}";
  EXPECT_EQ(RecordedEngineAddress(dir_), "http://a") << "keys match ignoring case";
}

}  // namespace
}  // namespace tovrani::auth

#pragma once
// A scratch folder with a project root and a data root for the viruri tests.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "viruri/viruri.hpp"

namespace tovrani::viruri {

class ViruriTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/viruri-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Real paths throughout, so replies compare equal to what the tests build.
    top_ = fs::canonical(tmpl);
    project_ = top_ / "project";
    data_ = top_ / "data";
    fs::create_directories(project_);
    fs::create_directories(data_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(top_, ec);
  }
  RootResolver Resolver() const { return RootResolver(project_.string(), data_.string()); }
  void Put(const fs::path& p, std::string_view data) { ASSERT_TRUE(base::WriteFileAtomic(p, data)); }
  static std::string Slurp(const fs::path& p) {
    auto d = base::ReadFile(p);
    return d ? *d : std::string("<missing>");
  }

  fs::path top_, project_, data_;
};

}  // namespace tovrani::viruri

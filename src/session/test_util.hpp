#pragma once
// Test helpers: a temporary data folder holding a real sessions.db.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fakes/test_support.hpp"
#include "session/session.hpp"

namespace tovrani::session::testing {

using tovrani::testing::TempDir;

// A fresh store in its own folder for every test.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(dir_.Path() / "data");
    ASSERT_TRUE(s) << s.error().Message();
    store_ = *s;
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
  }
  // A second, independent connection to the same file, as another process would have.
  std::shared_ptr<Store> OpenAnother() {
    auto s = Store::Open(dir_.Path() / "data");
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }
  int64_t Count(const std::string& sql, const std::string& arg) {
    auto row = store_->DB()->QueryRow(sql, arg);
    EXPECT_TRUE(row && *row) << (row ? "no row" : row.error().Message());
    return row && *row ? (*row)->Int(std::size_t{0}) : -1;
  }

  TempDir dir_;
  std::shared_ptr<Store> store_;
};

}  // namespace tovrani::session::testing

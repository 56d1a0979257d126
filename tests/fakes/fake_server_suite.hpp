#pragma once
// A GoogleTest suite that shares one fake model server: started once for the suite, stopped
// after it. Tests reset its script and recorded requests in their own SetUp.
#include <gtest/gtest.h>

#include "fakes/fake_model_server.hpp"

namespace tovrani::fakes {

template <class Suite>
class FakeServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = FakeModelServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = s->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static inline FakeModelServer* server_ = nullptr;
};

}  // namespace tovrani::fakes

/*
 * Exercises the key file behind Protect and Unprotect: its creation, reuse, refusal when unusable,
 * and narrowing of its mode. Each test passes a key path inside its own temporary folder, so the
 * user's real key is not involved. The first Protect in a test makes the key that its later steps
 * reuse, damage or reopen.
 */
#include "base/secret.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/files.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::base {
namespace {

class SecretKeyFile : public ::testing::Test {
 protected:
  // This only names the path; the first Protect has to make the "cfg" folder as well as the key.
  void SetUp() override { key_ = dir_.path() + "/cfg/secret.key"; }
  // Uses lstat so that a symbolic link is reported as itself, which the link case relies on. If
  // the call fails, the zeroed struct gives mode 0.
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode;
  }

  testing::TempDir dir_;
  std::string key_;
};

TEST_F(SecretKeyFile, CreatedOnceAndKept) {
  auto sealed = secret::Protect("access-code", key_);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ(Mode(key_) & 0777, 0600u);
  auto key = ReadFile(key_);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  // Comparing the key's bytes after a second Protect shows that the existing key was reused.
  ASSERT_TRUE(secret::Protect("again", key_));
  EXPECT_EQ(*ReadFile(key_), *key);
  EXPECT_EQ(*secret::Unprotect(*sealed, key_), "access-code");
  // No temporary file is left beside the key.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path() + "/cfg")) entries += e.path() != key_;
  EXPECT_EQ(entries, 0);
}

// A key file that cannot be used is reported and left exactly as it is: replacing it would
// make every value sealed with it unrecoverable.
TEST_F(SecretKeyFile, UnusableKeyIsReportedAndLeftInPlace) {
  auto sealed = secret::Protect("access-code", key_);
  ASSERT_TRUE(sealed);
  // The original bytes are kept to build several of the cases and to restore the key at the end.
  const std::string good = *ReadFile(key_);
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::function<void()> check;
    const char* want;  // part of the error text
    bool needs_root = false;
  } cases[] = {
      {"short", [&] { ASSERT_TRUE(WriteFileSync(key_, "0123456789", static_cast<fs::perms>(0600))); },
       [&] { EXPECT_EQ(*ReadFile(key_), "0123456789"); }, "damaged"},
      {"long", [&] { ASSERT_TRUE(WriteFileSync(key_, good + "x", static_cast<fs::perms>(0600))); },
       [&] { EXPECT_EQ(*ReadFile(key_), good + "x"); }, "damaged"},
      {"empty", [&] { ASSERT_TRUE(WriteFileSync(key_, "", static_cast<fs::perms>(0600))); },
       [&] { EXPECT_EQ(*ReadFile(key_), ""); }, "damaged"},
      {"folder", [&] { std::filesystem::create_directory(key_); },
       [&] { EXPECT_TRUE(std::filesystem::is_directory(key_)); }, "not a regular file"},
      {"link",
       [&] {
         // The target holds the valid key, so the refusal can come only from the link and not from
         // the contents.
         std::string target = dir_.File("elsewhere.key", good);
         ASSERT_EQ(::symlink(target.c_str(), key_.c_str()), 0);
       },
       [&] { EXPECT_TRUE(S_ISLNK(Mode(key_))); }, "symbolic link"},
      {"other owner",
       [&] {
         ASSERT_TRUE(WriteFileSync(key_, good, static_cast<fs::perms>(0600)));
         // This case runs as root, so any owner other than user 0 differs from the effective user.
         ASSERT_EQ(::chown(key_.c_str(), 65534, 65534), 0);
       },
       [&] { EXPECT_EQ(*ReadFile(key_), good); }, "owned by another user", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // changing a file's owner needs root
    // Clears what the case before left, be it a file, folder or link; for a link, the target
    // stays.
    std::filesystem::remove_all(key_);
    c.damage();
    auto p = secret::Protect("new value", key_);
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().Message().find(c.want), std::string::npos) << p.error().Message();
    auto u = secret::Unprotect(*sealed, key_);
    EXPECT_FALSE(u);  // the sealed value stays sealed, never decrypted with a fresh key
    c.check();
  }
  // With the original key back, the old value opens again.
  std::filesystem::remove_all(key_);
  ASSERT_TRUE(WriteFileSync(key_, good, static_cast<fs::perms>(0600)));
  EXPECT_EQ(*secret::Unprotect(*sealed, key_), "access-code");
}

TEST_F(SecretKeyFile, KeyOpenToOthersIsNarrowed) {
  ASSERT_TRUE(secret::Protect("x", key_));
  // 0644 lets group and others read, which is enough to trigger the narrowing.
  ASSERT_EQ(::chmod(key_.c_str(), 0644), 0);
  ::testing::internal::CaptureStderr();
  auto sealed = secret::Protect("y", key_);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sealed);
  EXPECT_EQ(Mode(key_) & 0777, 0600u);
  // A result of 0 means the note begins with this prefix; the newline count then limits it to one
  // line.
  EXPECT_EQ(err.rfind("tovrani: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

}  // namespace
}  // namespace tovrani::base

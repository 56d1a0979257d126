#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::auth {
namespace {

namespace fs = std::filesystem;
using tovrani::testing::TempDir;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Every test gets its own home, config home and data directory, named in variables of its own.
// The settings calls below go through the store those variables name.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_ / "home";
    data_ = root_ / "data";
    fs::create_directories(home_);
    vars_ = base::env::Vars::Fixed({{"HOME", home_.string()},
                                    {"XDG_CONFIG_HOME", (root_ / "config").string()},
                                    {"TOVRANI_DATA_DIR", data_.string()}});
  }
  fs::path config() const { return data_ / "tovrani.json"; }

  Store store() const { return Store::FromVars(vars_); }
  Creds Load() const { return store().Load(); }
  std::optional<std::string> LoadRawField(std::string_view key) const { return store().LoadRawField(key); }
  base::Status SaveFields(const std::map<std::string, Json>& changes) const { return store().SaveFields(changes); }
  std::string DataDir() const { return auth::DataDir(vars_); }
  std::string ConfigPath() const { return store().ConfigPath(); }
  std::string ProjectRoot() const { return auth::ProjectRoot(store(), vars_); }
  // The command's PATH with the toolchain folders, written into the test's own variables.
  void ApplyToolchainPath() const { vars_.Set("PATH", auth::ToolchainPath(store(), vars_)); }
  void MigrateSetupMarker() const { auth::MigrateSetupMarker(store()); }
  std::string ToolchainPathValue(std::string_view current, const std::vector<std::string>& folders) const {
    return auth::ToolchainPathValue(current, folders, vars_);
  }

  TempDir tmp_;
  const fs::path root_ = tmp_.Path();
  fs::path home_, data_;
  base::env::Vars vars_;
};

TEST_F(SettingsTest, DataDirAndConfigPath) {
  vars_.Set("TOVRANI_DATA_DIR", "rel/dir/");
  EXPECT_EQ(DataDir(), "rel/dir/");  // as given: not trimmed, not made absolute
  EXPECT_EQ(ConfigPath(), "rel/dir/tovrani.json");
  vars_.Set("TOVRANI_DATA_DIR", "");
  EXPECT_EQ(DataDir(), (home_ / ".local" / "share" / "tovrani").string());
  vars_.Unset("TOVRANI_DATA_DIR");
  EXPECT_EQ(ConfigPath(), (home_ / ".local" / "share" / "tovrani" / "tovrani.json").string());
  EXPECT_FALSE(fs::exists(home_ / ".local"));  // nothing is created
}

TEST_F(SettingsTest, LoadWithoutFileGivesDefaults) {
  Creds c = Load();
  EXPECT_TRUE(c.api_token.empty());
  EXPECT_EQ(c.max_tool_rounds, 0);
  EXPECT_TRUE(c.EnforceTailnet());
  EXPECT_EQ(c.PreferredModel(), "");
  EXPECT_FALSE(LoadRawField("model_name"));
}

// Settings are read at each use: a settled file (or none) is served from memory, and every kind
// of change another process makes (a file made, in place with the old mtime, a replacement, a
// removal) is seen.
TEST_F(SettingsTest, LoadSeesEveryChangeOfASettledFile) {
  struct timespec old {};
  ::clock_gettime(CLOCK_REALTIME, &old);
  old.tv_sec -= 60;
  auto age = [&] {  // as if written a minute ago, so the cache may keep it
    const struct timespec times[2] = {old, old};
    EXPECT_EQ(::utimensat(AT_FDCWD, config().c_str(), times, 0), 0);
  };
  fs::create_directories(config().parent_path());
  EXPECT_EQ(Load().model_name, "");
  EXPECT_EQ(Load().model_name, "");
  WriteAll(config(), R"({"model_name": "aaaa"})");
  age();
  EXPECT_EQ(Load().model_name, "aaaa");
  EXPECT_EQ(Load().model_name, "aaaa");

  // Same size, written in place, mtime put back: the change time still moves.
  {
    std::fstream f(config(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(16);
    f << "bbbb";
  }
  age();
  EXPECT_EQ(Load().model_name, "bbbb");

  ASSERT_TRUE(SaveFields({{"model_name", "cccc"}}));
  EXPECT_EQ(Load().model_name, "cccc");
  age();
  EXPECT_EQ(Load().model_name, "cccc");

  // A secret decrypted once is not served from memory after its key file went.
  ASSERT_TRUE(SaveFields({{"api_token", "tv_cached"}}));
  age();
  EXPECT_EQ(Load().api_token, "tv_cached");
  fs::remove(root_ / "config" / "tovrani" / "secret.key");
  EXPECT_NE(Load().api_token, "tv_cached");

  fs::remove(config());
  EXPECT_EQ(Load().model_name, "");
}

// A command that reads the settings a few times and ends makes no watch on them (making one and
// closing it at exit cost it more than the stamps save); a process that reads them on does.
TEST_F(SettingsTest, TheSettingsAreWatchedOnceReadAgainAndAgain) {
  WriteAll(config(), R"({"model_name": "aaaa"})");
  struct stat st {};
  ASSERT_EQ(::stat(data_.c_str(), &st), 0);
  const std::string folder = fmt::format(" ino:{:x} ", st.st_ino);
  // Whether an inotify descriptor of this process watches the settings folder.
  auto watched = [&] {
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(fd.path(), ec).string() != "anon_inode:inotify") continue;
      std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
      for (std::string line; std::getline(info, line);) {
        if (line.starts_with("inotify ") && line.find(folder) != std::string::npos) return true;
      }
    }
    return false;
  };
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(Load().model_name, "aaaa");
    EXPECT_FALSE(watched()) << "load " << i;
  }
  EXPECT_EQ(Load().model_name, "aaaa");
  EXPECT_TRUE(watched());
}

TEST_F(SettingsTest, LoadDecodesLeniently) {
  struct Case {
    const char* name;
    std::string doc;
    std::function<void(const Creds&)> check;
  };
  std::vector<Case> cases = {
      {"wrong type reads as absent, the rest still decodes",
       R"({"max_tool_rounds": "12", "model_name": "llama3", "chat_retry_base_ms": 2.5, "agent_review_max_retries": 3})",
       [](const Creds& c) {
         EXPECT_EQ(c.max_tool_rounds, 0);
         EXPECT_EQ(c.model_name, "llama3");
         EXPECT_EQ(c.chat_retry_base_ms, 0);
         EXPECT_EQ(c.agent_review_max_retries, 3);
       }},
      {"byte-order mark makes the file unreadable", "\xEF\xBB\xBF{\"model_name\": \"llama3\"}",
       [](const Creds& c) { EXPECT_EQ(c.model_name, ""); }},
      {"malformed document decodes nothing", R"({"model_name": "llama3",})",
       [](const Creds& c) { EXPECT_EQ(c.model_name, ""); }},
      {"keys match ignoring case; last duplicate wins", R"({"MODEL_NAME": "a", "ollama_url": "x", "ollama_url": "y"})",
       [](const Creds& c) {
         EXPECT_EQ(c.model_name, "a");
         EXPECT_EQ(c.ollama_url, "y");
       }},
      {"of keys differing only in case the later one wins",
       R"({"MODEL_NAME": "a", "Model_Name": "b", "vision_model": "v1", "VISION_MODEL": "v2"})",
       [](const Creds& c) {
         EXPECT_EQ(c.model_name, "b");
         EXPECT_EQ(c.vision_model, "v2");
       }},
      {"a lone surrogate escape does not cost the other keys", R"({"model_name": "m\ud800", "ollama_url": "u"})",
       [](const Creds& c) {
         EXPECT_EQ(c.model_name, "m\xEF\xBF\xBD");
         EXPECT_EQ(c.ollama_url, "u");
       }},
      {"all value kinds",
       R"({"setup_completed_at": 9007199254740993, "compaction_fill_threshold": 0.75,
           "security_enforce_tailnet": false, "mid_turn_compaction": true, "agent_scaffold": null,
           "trust_forwarded_for": true, "toolchain_paths": ["/a", "/b"],
           "skill_harness_dirs": {"claude": ["/s1", "/s2"]}, "model_context_windows": {"m": 32768},
           "channels": [{"id": 1}], "unknown": 1})",
       [](const Creds& c) {
         EXPECT_EQ(c.setup_completed_at, 9007199254740993LL);
         EXPECT_DOUBLE_EQ(c.compaction_fill_threshold, 0.75);
         EXPECT_EQ(c.security_enforce_tailnet, std::optional<bool>(false));
         EXPECT_FALSE(c.EnforceTailnet());
         EXPECT_EQ(c.mid_turn_compaction, std::optional<bool>(true));
         EXPECT_FALSE(c.agent_scaffold.has_value());
         EXPECT_TRUE(c.trust_forwarded_for);
         EXPECT_EQ(c.toolchain_paths, (std::vector<std::string>{"/a", "/b"}));
         EXPECT_EQ(c.skill_harness_dirs.at("claude"), (std::vector<std::string>{"/s1", "/s2"}));
         EXPECT_EQ(c.model_context_windows.at("m"), 32768);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WriteAll(config(), tc.doc);
    tc.check(Load());
  }
}

TEST_F(SettingsTest, SaveFieldsMergesAndWritesExactBytes) {
  // Unknown keys, raw blocks, nested values, a float, integers beyond 2^53 and characters the
  // writer escapes must all survive a save of one key.
  WriteAll(config(), R"({"zeta_unknown": {"b": [1, 2.50, -3e-7], "a": null},
  "model_name": "old", "big": 9007199254740993, "neg": -9223372036854775808, "huge": 18446744073709551615,
  "ratio": 1e21, "tiny": 0.000001, "html": "<b>&amp;</b>\u2028", "channels": [], "storage_retention": {},
  "Mixed": true, "config_schema_version": 1})");
  ASSERT_TRUE(SaveFields({{"model_name", "new"}, {"added", nullptr}}));
  const std::string want = R"({
  "Mixed": true,
  "added": null,
  "big": 9007199254740993,
  "channels": [],
  "config_schema_version": 1,
  "html": "\u003cb\u003e\u0026amp;\u003c/b\u003e\u2028",
  "huge": 18446744073709551615,
  "model_name": "new",
  "neg": -9223372036854775808,
  "ratio": 1e+21,
  "storage_retention": {},
  "tiny": 0.000001,
  "zeta_unknown": {
    "a": null,
    "b": [
      1,
      2.5,
      -3e-7
    ]
  }
})";
  EXPECT_EQ(ReadAll(config()), want);
  EXPECT_EQ(ModeOf(config()), 0600u);
  EXPECT_EQ(ModeOf(data_), 0700u);
  for (const auto& e : fs::directory_iterator(data_))  // no temporary file is left behind
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// A file that is not a JSON object is replaced by the saved keys, but an undecodable one is
// first moved aside whole, so nothing in it is lost for good.
TEST_F(SettingsTest, SaveFieldsReplacesNonObjectFile) {
  struct Case {
    std::string doc;
    bool moved_aside;
  } cases[] = {
      {"[1, 2]", true}, {"null", false}, {"not json", true}, {"\xEF\xBB\xBF{\"a\": 1}", true}, {"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    fs::remove_all(data_);
    WriteAll(config(), c.doc);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(SaveFields({{"model_name", "m"}}));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadAll(config()), "{\n  \"model_name\": \"m\"\n}");
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(data_)) {
      if (e.path().filename().string().starts_with("tovrani.json.corrupt-")) aside.push_back(e.path());
    }
    if (!c.moved_aside) {
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(err, "");
      continue;
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadAll(aside[0]), c.doc);
    EXPECT_EQ(ModeOf(aside[0]), 0600u);
    // "tovrani.json.corrupt-20261214T121500Z": a UTC stamp.
    EXPECT_EQ(aside[0].filename().string().size(), std::string("tovrani.json.corrupt-20261214T121500Z").size());
    EXPECT_EQ(aside[0].filename().string().back(), 'Z');
    EXPECT_TRUE(err.starts_with("tovrani: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

// A settings path that is a link, a FIFO or an oversized file is answered at once: loading
// gives the defaults with a note, saving fails and leaves it as it is.
TEST_F(SettingsTest, SettingsFileOfTheWrongKindIsRefused) {
  const fs::path victim = root_ / "victim.json";
  WriteAll(victim, R"({"model_name": "through-link"})");
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", config()); }},
      {"link to a settings file", [&] { fs::create_symlink(victim, config()); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(config().c_str(), 0600), 0); }},
      {"folder", [&] { fs::create_directories(config()); }},
      {"oversized", [&] { WriteAll(config(), "{\"model_name\": \"" + std::string(kMaxSettingsBytes, 'x') + "\"}"); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case: the note is given once per problem and path.
    data_ = root_ / ("data" + std::to_string(++n));
    vars_.Set("TOVRANI_DATA_DIR", data_.string());
    fs::create_directories(data_);
    c.make();
    const auto type_before = fs::symlink_status(config()).type();
    ::testing::internal::CaptureStderr();
    Creds loaded = Load();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded.model_name, "");
    EXPECT_TRUE(err.starts_with("tovrani: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Load().model_name, "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // not repeated on every read
    EXPECT_FALSE(LoadRawField("model_name"));
    auto saved = SaveFields({{"model_name", "new"}});
    EXPECT_FALSE(saved);
    EXPECT_EQ(fs::symlink_status(config()).type(), type_before);
  }
  EXPECT_EQ(ReadAll(victim), R"({"model_name": "through-link"})");
}

// Once this process has read an access code, the file going missing or turning null is no "first
// run": loads and saves fail until the file is back, and then the same code stands.
TEST_F(SettingsTest, AFileThatHeldAnAccessCodeIsNeverReadAsNone) {
  const std::string settled = R"({"api_token": "zelvo_owner", "model_name": "m"})";
  struct Case {
    const char* name;
    std::function<void()> lose;
  } cases[] = {
      {"removed", [&] { fs::remove(config()); }},
      {"null", [&] { WriteAll(config(), "null"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(config(), settled);
    ASSERT_EQ(store().LoadChecked().value_or(Creds{}).api_token, "zelvo_owner");
    c.lose();
    auto lost = store().LoadChecked();
    ASSERT_FALSE(lost);
    EXPECT_TRUE(lost.error().Message().starts_with(kSettingsUnreadable)) << lost.error().Message();
    const bool existed = fs::exists(config());
    EXPECT_FALSE(SaveFields({{"model_name", "n"}}));
    EXPECT_EQ(fs::exists(config()), existed);
    WriteAll(config(), settled);
    EXPECT_EQ(store().LoadChecked().value_or(Creds{}).api_token, "zelvo_owner");
  }
  // A file that never held a code is still a first run when it goes.
  data_ = root_ / "fresh";
  vars_.Set("TOVRANI_DATA_DIR", data_.string());
  WriteAll(config(), R"({"model_name": "m"})");
  ASSERT_TRUE(store().LoadChecked());
  fs::remove(config());
  EXPECT_TRUE(store().LoadChecked());
  EXPECT_TRUE(SaveFields({{"model_name", "n"}}));
}

// The replacement is written under a fresh random name: a link planted at a predictable
// temporary name is never followed.
TEST_F(SettingsTest, PlantedTemporaryLinkIsNotFollowed) {
  const fs::path victim = root_ / "victim.txt";
  WriteAll(victim, "keep me");
  WriteAll(config(), R"({"a": 1})");
  fs::create_symlink(victim, config().string() + ".tmp");
  ASSERT_TRUE(SaveFields({{"model_name", "m"}}));
  EXPECT_EQ(ReadAll(victim), "keep me");
  EXPECT_EQ(ReadAll(config()), "{\n  \"a\": 1,\n  \"model_name\": \"m\"\n}");
  EXPECT_TRUE(fs::is_symlink(config().string() + ".tmp"));
}

TEST_F(SettingsTest, LoadRawFieldReturnsBytesAsInFile) {
  WriteAll(config(), "{\"channels\" : [ {\"a\":\"x,}]\\\"\"} , 2 ] ,\"n\":12.50, \"s\": \"\\u003c\", \"n\": 7}");
  EXPECT_EQ(LoadRawField("channels"), std::optional<std::string>("[ {\"a\":\"x,}]\\\"\"} , 2 ]"));
  EXPECT_EQ(LoadRawField("n"), std::optional<std::string>("7"));
  EXPECT_EQ(LoadRawField("s"), std::optional<std::string>("\"\\u003c\""));
  EXPECT_FALSE(LoadRawField("missing"));
  WriteAll(config(), "{\"channels\": [}");
  EXPECT_FALSE(LoadRawField("channels"));
}

TEST_F(SettingsTest, SecretsAreProtectedAtRestAndReadPlain) {
  // A plain value from an earlier version reads as it stands.
  WriteAll(config(), R"({"mfa_secret": "PLAINOLD", "model_name": "m"})");
  EXPECT_EQ(Load().mfa_secret, "PLAINOLD");

  ASSERT_TRUE(SaveFields({{"api_token", "tv_supersecret"}, {"device_private_key", "c2VlZA=="}}));
  const std::string file = ReadAll(config());
  for (const char* plain : {"tv_supersecret", "c2VlZA==", "PLAINOLD"}) {
    EXPECT_EQ(file.find(plain), std::string::npos) << plain << " readable in " << file;
  }
  EXPECT_NE(file.find("\"api_token\": \"tvsec1:"), std::string::npos);

  Creds c = Load();
  EXPECT_EQ(c.api_token, "tv_supersecret");
  EXPECT_EQ(c.device_private_key, "c2VlZA==");
  EXPECT_EQ(c.mfa_secret, "PLAINOLD");
  EXPECT_EQ(c.model_name, "m");
  EXPECT_EQ(LoadRawField("api_token"), std::optional<std::string>("\"tv_supersecret\""));

  // A value that cannot be decrypted any more (key file replaced) must not read as "no code".
  fs::remove(root_ / "config" / "tovrani" / "secret.key");
  EXPECT_NE(Load().api_token, "");
}

TEST_F(SettingsTest, ChannelCredentialsAreSealedAtRestAndReadPlain) {
  // The secret keys come from the adapters' manifests; these channels stand in for them.
  const Store store = Store::FromVars(
      vars_,
      {{"chat-a", {"token"}}, {"chat-b", {"app_token", "bot_token"}}, {"chat-c", {"token"}}, {"chat-d", {"account"}}});
  auto SaveFields = [&](const std::map<std::string, Json>& changes) { return store.SaveFields(changes); };
  Json accounts = Json::array({
      Json{{"channel", "chat-a"}, {"values", {{"token", "123:tg-secret"}, {"api_base", "https://tg.example"}}}},
      Json{{"channel", "chat-b"}, {"values", {{"app_token", "xapp-1"}, {"bot_token", "${CHAT_B_BOT}"}}}},
      Json{{"channel", "chat-c"}, {"values", {{"token", ""}}}},
  });
  ASSERT_TRUE(SaveFields({{"channels", accounts}}));
  const std::string file = ReadAll(config());
  for (const char* plain : {"123:tg-secret", "xapp-1", "${CHAT_B_BOT}"}) {
    EXPECT_EQ(file.find(plain), std::string::npos) << plain << " readable in " << file;
  }
  EXPECT_NE(file.find("https://tg.example"), std::string::npos);  // not a credential: as written
  auto raw = LoadRawField("channels");
  ASSERT_TRUE(raw);
  EXPECT_EQ(base::json::Parse(*raw).value(), accounts);

  // A hand-typed plain value reads as it stands and is sealed at the next save.
  WriteAll(config(), R"({"channels": [{"channel": "chat-d", "values": {"account": "+15550001"}}]})");
  EXPECT_NE(LoadRawField("channels")->find("+15550001"), std::string::npos);
  ASSERT_TRUE(SaveFields({{"model_name", "m"}}));
  EXPECT_EQ(ReadAll(config()).find("+15550001"), std::string::npos);
  EXPECT_NE(LoadRawField("channels")->find("+15550001"), std::string::npos);
}

// Several writers saving different keys at once: every key must survive.
TEST_F(SettingsTest, ConcurrentSavesInOneProcessLoseNothing) {
  ASSERT_TRUE(SaveFields({{"seed", 1}}));
  constexpr int kThreads = 8, kKeys = 25;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, t] {
        for (int k = 0; k < kKeys; ++k) {
          ASSERT_TRUE(SaveFields({{"t" + std::to_string(t) + "_" + std::to_string(k), k}}));
        }
      });
    }
  }
  auto obj = base::json::ParseObject(ReadAll(config()));
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->size(), 1u + kThreads * kKeys);
}

// Runs only as a child of the test below: saves its own keys into the shared data directory,
// which its environment names.
TEST(SettingsChild, Writer) {
  auto prefix = base::env::Get("TOVRANI_TEST_WRITER");
  if (!prefix) GTEST_SKIP() << "helper for ConcurrentSavesAcrossProcessesLoseNothing";
  const Store store = Store::FromVars(base::env::Vars{});
  for (int k = 0; k < 40; ++k) {
    ASSERT_TRUE(store.SaveFields({{*prefix + std::to_string(k), k}}));
  }
}

TEST_F(SettingsTest, ConcurrentSavesAcrossProcessesLoseNothing) {
  std::vector<pid_t> kids;
  for (const char* prefix : {"p1_", "p2_", "p3_"}) {
    std::string env_var = std::string("TOVRANI_TEST_WRITER=") + prefix;
    // The process's variables with the test's folders in place of its own.
    std::map<std::string, std::string, std::less<>> folders;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "TOVRANI_DATA_DIR"}) folders[name] = vars_.GetOr(name);
    std::vector<std::string> env_store = base::env::Vars::Over(std::move(folders)).Environ();
    env_store.push_back(env_var);
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=SettingsChild.Writer";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    kids.push_back(pid);
  }
  for (int k = 0; k < 40; ++k) ASSERT_TRUE(SaveFields({{"parent_" + std::to_string(k), k}}));
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto obj = base::json::ParseObject(ReadAll(config()));
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->size(), 4u * 40);
}

TEST_F(SettingsTest, ProjectRoot) {
  fs::create_directories(home_ / "src" / "app");
  ASSERT_TRUE(SaveFields({{"project_dir", "  ~/src/app  "}}));
  EXPECT_EQ(ProjectRoot(), (home_ / "src" / "app").string());

  // A file is no folder: warning and fall back to the launch directory.
  WriteAll(home_ / "afile", "x");
  ASSERT_TRUE(SaveFields({{"project_dir", "~/afile"}}));
  vars_.Set("TOVRANI_LAUNCH_CWD", " /launch/dir ");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ProjectRoot(), "/launch/dir");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[tovrani] configured project_dir \"" + (home_ / "afile").string() +
                "\" is not an existing directory — falling back to the launch directory\n");

  ASSERT_TRUE(SaveFields({{"project_dir", ""}}));
  vars_.Unset("TOVRANI_LAUNCH_CWD");
  EXPECT_EQ(ProjectRoot(), fs::current_path().string());
}

TEST_F(SettingsTest, ToolchainPathValue) {
  fs::create_directories(home_ / "bin");
  fs::create_directories(root_ / "tools");
  const std::string tools = (root_ / "tools").string();
  const std::vector<std::string> folders = {"${HOME}/bin", (root_ / "missing").string(), tools, tools + "/"};
  EXPECT_EQ(ToolchainPathValue(tools + ":/x", folders), (home_ / "bin").string() + ":" + tools + ":/x");
  // An empty search path stays free of an empty entry (which would mean the working directory).
  EXPECT_EQ(ToolchainPathValue("", folders), (home_ / "bin").string() + ":" + tools);
  EXPECT_EQ(ToolchainPathValue("/x", {"$NOPE_UNSET_VAR", ".", (root_ / "missing").string()}), "");

  vars_.Set("PATH", "/usr/bin:/bin");
  ApplyToolchainPath();  // no folders configured: the PATH as it was
  EXPECT_EQ(vars_.GetOr("PATH"), "/usr/bin:/bin");
  ASSERT_TRUE(SaveFields({{"toolchain_paths", Json::array({"$HOME/./bin"})}}));
  ApplyToolchainPath();
  EXPECT_EQ(vars_.GetOr("PATH"), (home_ / "bin").string() + ":/usr/bin:/bin");
  ApplyToolchainPath();  // already listed: unchanged
  EXPECT_EQ(vars_.GetOr("PATH"), (home_ / "bin").string() + ":/usr/bin:/bin");
}

TEST_F(SettingsTest, MigrateSetupMarker) {
  ASSERT_TRUE(SaveFields({{"api_token", "code"}}));
  MigrateSetupMarker();
  EXPECT_EQ(Load().setup_completed_at, 0);  // no project folder yet

  ASSERT_TRUE(SaveFields({{"project_dir", "/p"}}));
  MigrateSetupMarker();
  int64_t stamp = Load().setup_completed_at;
  EXPECT_GT(stamp, 1700000000);
  ASSERT_TRUE(SaveFields({{"setup_completed_at", 42}}));
  MigrateSetupMarker();
  EXPECT_EQ(Load().setup_completed_at, 42);
}

TEST(CredsTest, PreferredModel) {
  struct Case {
    std::string model_name, llama_model, want;
  };
  const std::vector<Case> cases = {
      {"", "D:\\m\\Qwen3-8B.Q4.gguf", "gguf:Qwen3-8B.Q4.gguf"},
      {"qwen3-8b.q4", "D:\\m\\Qwen3-8B.Q4.gguf", "gguf:Qwen3-8B.Q4.gguf"},
      {"QWEN3-8B.Q4.GGUF", "/m/Qwen3-8B.Q4.gguf", "gguf:QWEN3-8B.Q4.GGUF"},
      {"llama3", "D:\\m\\Qwen3-8B.Q4.gguf", "llama3"},
      {"GGUF:D:\\m\\x.gguf", "", "gguf:x.gguf"},
      {" gguf: /models/y.gguf ", "", "gguf:y.gguf"},
      {"/models/z.GGUF", "", "gguf:z.GGUF"},
      {"", "/m/readme.txt", ""},
      {"  llama3  ", "", "llama3"},
  };
  for (const auto& tc : cases) {
    Creds c;
    c.model_name = tc.model_name;
    c.llama_model = tc.llama_model;
    EXPECT_EQ(c.PreferredModel(), tc.want) << tc.model_name << " / " << tc.llama_model;
  }
}

TEST(CredsTest, MFAEnabledNeedsExactForceValue) {
  Creds c;
  c.mfa_secret = "JBSWY3DPEHPK3PXP";
  for (auto [value, want] : std::vector<std::pair<const char*, bool>>{
           {nullptr, false}, {"1", true}, {" 1", false}, {"true", false}, {"0", false}}) {
    const auto vars = value ? base::env::Vars::Fixed({{"TOVRANI_MFA_FORCE", value}}) : base::env::Vars::Fixed({});
    EXPECT_EQ(c.MFAEnabled(vars), want) << (value ? value : "(unset)");
  }
  c.mfa_secret.clear();
  EXPECT_FALSE(c.MFAEnabled(base::env::Vars::Fixed({{"TOVRANI_MFA_FORCE", "1"}})));
}

}  // namespace
// A pinned store reads one version on its thread while other threads and other stores see each
// change; a save by this process ends what the pin holds, and so does the pin's end.
TEST_F(SettingsTest, APinHoldsOneVersionOnItsThreadUntilThisProcessSaves) {
  fs::create_directories(config().parent_path());
  WriteAll(config(), R"({"model_name": "aaaa"})");
  const Store other(root_ / "other", (root_ / "ko" / "secret.key").string());
  ASSERT_TRUE(other.SaveFields({{"model_name", "o1"}}));
  {
    const Store::Pin pin(store());
    EXPECT_EQ(Load().model_name, "aaaa");
    WriteAll(config(), R"({"model_name": "bbbb"})");  // another process's edit
    EXPECT_EQ(Load().model_name, "aaaa") << "held on this thread";
    std::string elsewhere;
    std::thread([&] { elsewhere = Load().model_name; }).join();
    EXPECT_EQ(elsewhere, "bbbb") << "another thread reads the file";
    ASSERT_TRUE(other.SaveFields({{"model_name", "o2"}}));
    EXPECT_EQ(other.Load().model_name, "o2") << "another store is not held";
    ASSERT_TRUE(SaveFields({{"summary_model", "s"}}));
    EXPECT_EQ(Load().model_name, "bbbb") << "a save of this process ends the hold";
    EXPECT_EQ(Load().summary_model, "s");
    {
      const Store::Pin inner(store());
      WriteAll(config(), R"({"model_name": "cccc"})");
      EXPECT_EQ(Load().model_name, "bbbb");
    }
  }
  EXPECT_EQ(Load().model_name, "cccc");
}

// Two stores in one process: each reads and writes its own data folder, seals with its own key
// file, and neither touches what the process environment names.
TEST_F(SettingsTest, StoresKeepToTheirOwnFolderAndKey) {
  const Store a(root_ / "a", (root_ / "ka" / "secret.key").string());
  const Store b(root_ / "b", (root_ / "kb" / "secret.key").string());
  ASSERT_TRUE(a.SaveFields({{"api_token", "code-a"}, {"model_name", "m-a"}}));
  ASSERT_TRUE(b.SaveFields({{"api_token", "code-b"}}));
  EXPECT_EQ(a.Load().api_token, "code-a");
  EXPECT_EQ(b.Load().api_token, "code-b");
  EXPECT_EQ(b.Load().model_name, "");
  EXPECT_EQ(a.LoadRawField("api_token"), "\"code-a\"");
  EXPECT_TRUE(fs::exists(root_ / "ka" / "secret.key"));
  EXPECT_TRUE(fs::exists(root_ / "kb" / "secret.key"));
  EXPECT_EQ(ReadAll(root_ / "a" / "tovrani.json").find("code-a"), std::string::npos);  // sealed at rest
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_FALSE(fs::exists(root_ / "config"));

  // Another key file cannot open a's secret: it stays as stored, never reads as empty.
  const Store wrong_key(root_ / "a", (root_ / "kb" / "secret.key").string());
  EXPECT_NE(wrong_key.Load().api_token, "code-a");
  EXPECT_FALSE(wrong_key.Load().api_token.empty());

  const Store named = Store::FromVars(
      base::env::Vars::Fixed({{"HOME", (root_ / "h").string()}, {"TOVRANI_SECRET_KEY_FILE", (root_ / "k").string()}}));
  EXPECT_EQ(named.DataDir(), (root_ / "h" / ".local" / "share" / "tovrani").string());
  EXPECT_EQ(named.KeyFile(), root_ / "k");
}

}  // namespace tovrani::auth

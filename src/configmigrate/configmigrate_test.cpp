/*
 * Runs the settings migration end to end on real files in a throwaway data folder and checks both
 * the returned report and the bytes left on disk. The usual path is to write a tovrani.json, run
 * the migration through the fixture, then read back the settings, state, report and backup files.
 * Text comparisons are used where key order, escaping or exact integers matter, parsed JSON where
 * only values do. The last test needs no files and checks the report's JSON forms alone.
 */
#include "configmigrate/configmigrate.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "base/env.hpp"
#include "base/json.hpp"

namespace tovrani::configmigrate {
namespace {

namespace fs = std::filesystem;
using base::json::Json;

// Binary mode keeps the bytes as stored, which the exact comparisons rely on. A file that can't be
// opened reads as an empty string, so a missing file shows up as a failed expectation in the
// caller.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the whole file and creates its parent folder first, so a test can name a path such as
// backups/x without preparing it.
void WriteAll(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Unparsable or missing text becomes a default Json value instead of stopping the test; the
// caller's checks on the keys then fail.
Json ReadJSON(const fs::path& p) {
  auto v = base::json::Parse(ReadAll(p));
  return v ? *v : Json();
}

// The error_code overload turns a missing backups folder into an empty list, where the plain one
// would throw. The order of the paths is unspecified, so index into the result only when it holds
// one entry.
std::vector<fs::path> Backups(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir / "backups", ec)) out.push_back(e.path());
  return out;
}

// Gives each test its own data folder with an empty home folder inside it. Run is handed fixed
// variables, so the legacy files it looks for under HOME come from the test and not from the
// machine.
class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tovrani-migrate-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    vars_ = base::env::Vars::Fixed({{"HOME", (dir_ / "home").string()}});
    fs::create_directories(dir_ / "home");
  }
  // Removal errors go into ec and are dropped, so a failed cleanup neither throws nor fails the
  // test.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path config() const { return dir_ / "tovrani.json"; }
  // Runs the migration and fails the test on an error.
  Report RunOK() {
    auto [rep, err] = configmigrate::Run(dir_.string(), "R4_test", {{"telegram", {"token"}}}, vars_);
    // The message is built only when the expectation fails, so an empty err is never dereferenced.
    // EXPECT lets the test go on, and the report is returned even after an error.
    EXPECT_FALSE(err) << err->Message();
    return rep;
  }

  fs::path dir_;
  base::env::Vars vars_;  // the run's home folder and key file
};

// Covers the whole path from an unstamped file: each mapping, both warnings, the stamp, the
// backup, the report and the history, then a repeat run that must find nothing to do.
TEST_F(MigrateTest, LegacyFileFullMigrationThenNoChange) {
  // Several values are picked for their edge: 9007199254740993 is 2^53 + 1, which a double can't
  // hold and would turn into ...992, and api_token already carries the tvsec1: prefix, so it must
  // pass through unsealed a second time.
  const std::string legacy = R"({
  "llamacpp_bin": "C:\\llama\\llama-server.exe",
  "llama_bin": "/other/llama-server",
  "model_url": "http://127.0.0.1:11434/v1/chat/completions",
  "api_bind": ["127.0.0.1", "100.101.102.103"],
  "api_port": 9000,
  "tovrani_delegate_model": "qwen3:8b",
  "big_counter": 9007199254740993,
  "ratio": 0.5,
  "api_token": "tvsec1:opaque",
  "custom": {"keep": ["me"]}
})";
  WriteAll(config(), legacy);
  // This file lies outside the settings and is the source of the second warning.
  WriteAll(dir_ / "home" / ".tovrani_endpoint", "127.0.0.1:8811");

  Report rep = RunOK();
  EXPECT_TRUE(rep.Changed);
  EXPECT_EQ(rep.FromSchema, 0);
  EXPECT_EQ(rep.ToSchema, 1);
  EXPECT_EQ(rep.AppVersion, "R4_test");
  // The order is part of the check. llama_bin has no entry because llamacpp_bin is taken first and
  // fills llama_server_bin.
  EXPECT_EQ(rep.Transforms,
            (std::vector<std::string>{"tovrani_delegate_model → delegate_model", "llamacpp_bin → llama_server_bin",
                                      "Ollama model_url → ollama_url", "api_bind → network_mode"}));
  // Retained keys come sorted by name, not in file order, and include those that led to no
  // mapping, such as api_port and llama_bin.
  EXPECT_EQ(rep.LegacyRetained, (std::vector<std::string>{"api_bind", "api_port", "llama_bin", "llamacpp_bin",
                                                          "model_url", "tovrani_delegate_model"}));
  ASSERT_EQ(rep.Warnings.size(), 2u);  // api_port and the endpoint file
  EXPECT_NE(rep.Warnings[0].find("8810"), std::string::npos);
  EXPECT_NE(rep.Warnings[1].find(".tovrani_endpoint"), std::string::npos);
  // The form YYYY-MM-DDThh:mm:ssZ has 10 + 1 + 8 + 1 = 20 characters, so fractions of a second or
  // a numeric offset would fail here.
  EXPECT_EQ(rep.AppliedAt.size(), 20u);

  // The settings file: stamped, mapped, legacy keys kept, integers exact, final line break.
  const std::string text = ReadAll(config());
  EXPECT_EQ(text.back(), '\n');
  // Searches the raw text because a parsed comparison would not show how the number was written.
  EXPECT_NE(text.find("\"big_counter\": 9007199254740993,"), std::string::npos);
  Json m = ReadJSON(config());
  EXPECT_EQ(m["config_schema_version"], 1);
  EXPECT_EQ(m["config_migrated_at"], rep.AppliedAt);
  EXPECT_EQ(m["config_migrated_by"], "R4_test");
  EXPECT_EQ(m["delegate_model"], "qwen3:8b");
  EXPECT_EQ(m["llama_server_bin"], "C:\\llama\\llama-server.exe");
  // Scheme, host and port survive; the path /v1/chat/completions is cut off.
  EXPECT_EQ(m["ollama_url"], "http://127.0.0.1:11434");
  // The loopback entry in api_bind is accepted silently, and the 100.x address beside it decides
  // the mode and fills tailscale_ip.
  EXPECT_EQ(m["network_mode"], "tailscale");
  EXPECT_EQ(m["tailscale_ip"], "100.101.102.103");
  EXPECT_EQ(m["api_token"], "tvsec1:opaque");
  EXPECT_EQ(m["custom"]["keep"][0], "me");
  for (const char* k : {"llamacpp_bin", "llama_bin", "model_url", "api_bind", "api_port", "tovrani_delegate_model"}) {
    EXPECT_TRUE(m.contains(k)) << k;
  }
  struct stat st {};
  ::stat(config().c_str(), &st);
  // The mask drops the file type bits that st_mode also carries, leaving owner read and write
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The backup holds the old bytes exactly.
  auto backups = Backups(dir_);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].string(), rep.BackupPath);
  // Byte equality holds because this input has no plain secret; with one, the backup is sealed too
  // and differs from the source.
  EXPECT_EQ(ReadAll(backups[0]), legacy);
  EXPECT_TRUE(backups[0].filename().string().starts_with("tovrani.pre-schema-0-to-1."));
  // Only the length is compared, since the time stamp in the name changes with every run.
  EXPECT_EQ(backups[0].filename().string().size(),
            std::string("tovrani.pre-schema-0-to-1.20261213T124937Z.json").size());

  // The report file and one history entry in the report's field order.
  EXPECT_EQ(ReadAll(dir_ / "migration_report.json"), ReportJSONIndent(rep) + "\n");
  const std::string state_text = ReadAll(dir_ / "migration_state.json");
  Json state = ReadJSON(dir_ / "migration_state.json");
  EXPECT_EQ(state["config_schema_version"], 1);
  EXPECT_EQ(state["current_version"], "R4_test");
  ASSERT_EQ(state["history"].size(), 1u);
  EXPECT_EQ(state["history"][0]["backup_path"], rep.BackupPath);
  // Order has to be read from the text. Sorted keys would put app_version before changed, so this
  // tells report order from alphabetical order.
  EXPECT_LT(state_text.find("\"changed\""), state_text.find("\"app_version\""));
  EXPECT_NE(state_text.find("\n  \"history\": [\n    {\n      \"changed\": true,\n"), std::string::npos) << state_text;

  // A second run changes nothing and records nothing.
  const std::string migrated = ReadAll(config());
  // FromSchema is now 1 because the first run stamped the file. With nothing to change, the
  // settings bytes, the history length and the number of backups must all stay as they were.
  Report again = RunOK();
  EXPECT_FALSE(again.Changed);
  EXPECT_EQ(again.FromSchema, 1);
  EXPECT_TRUE(again.BackupPath.empty());
  // The empty fields, applied_at among them, are left out entirely.
  EXPECT_EQ(ReportJSON(again), R"({"changed":false,"from_schema":1,"to_schema":1,"app_version":"R4_test"})");
  EXPECT_EQ(ReadAll(config()), migrated);
  EXPECT_EQ(ReadJSON(dir_ / "migration_state.json")["history"].size(), 1u);
  EXPECT_EQ(Backups(dir_).size(), 1u);
}

// Each case is one small settings document and a check on the migrated file and report. None has a
// numeric schema stamp, so each one goes through the full migration.
TEST_F(MigrateTest, LegacyMappingCases) {
  struct Case {
    const char* name;
    std::string doc;
    std::function<void(const Json&, const Report&)> check;
  };
  const std::vector<Case> cases = {
      {"api_bind 0.0.0.0 is refused", R"({"api_bind": "0.0.0.0"})",
       [](const Json& m, const Report& r) {
         EXPECT_EQ(m["network_mode"], "localhost");
         // ASSERT returns from this lambda only, which is enough to keep Warnings[0] from being
         // read on an empty list; the loop goes on with the next case.
         ASSERT_EQ(r.Warnings.size(), 1u);
         EXPECT_EQ(r.Warnings[0],
                   "legacy api_bind contained unsupported/public values; migrated safely to localhost: 0.0.0.0");
       }},
      {"api_bind with a LAN address", R"({"api_bind": "localhost,192.168.1.5"})",
       [](const Json& m, const Report& r) {
         // A text value is split at the comma. localhost passes without remark, so the warning
         // names just the LAN address.
         EXPECT_EQ(m["network_mode"], "localhost");
         ASSERT_EQ(r.Warnings.size(), 1u);
         EXPECT_TRUE(r.Warnings[0].ends_with(": 192.168.1.5")) << r.Warnings[0];
         EXPECT_FALSE(m.contains("tailscale_ip"));
       }},
      {"api_bind absent", R"({"model_url": "http://10.0.0.2:8080/v1"})",
       [](const Json& m, const Report& r) {
         EXPECT_EQ(m["network_mode"], "localhost");
         EXPECT_TRUE(r.Warnings.empty());
         // This model_url is not taken for an Ollama address, so the default is added instead of a
         // mapped value. The old key is still listed as retained.
         EXPECT_EQ(m["ollama_url"], "http://127.0.0.1:11434");
         EXPECT_EQ(r.Transforms[0], "added ollama_url default");
         EXPECT_EQ(r.LegacyRetained, std::vector<std::string>{"model_url"});
       }},
      {"existing tailscale_ip is kept", R"({"api_bind": ["100.64.0.1"], "tailscale_ip": "100.99.0.9"})",
       [](const Json& m, const Report&) {
         EXPECT_EQ(m["network_mode"], "tailscale");
         // The legacy address still selects the mode, but it does not replace an address that is
         // already set.
         EXPECT_EQ(m["tailscale_ip"], "100.99.0.9");
       }},
      {"address outside the tailnet range", R"({"api_bind": "100.128.0.1"})",
       [](const Json& m, const Report& r) {
         EXPECT_EQ(m["network_mode"], "localhost");
         EXPECT_EQ(r.Warnings.size(), 1u);
       }},
      {"ollama path variants", R"({"model_url": "http://Ollama.lan//api/chat", "network_mode": "tailscale"})",
       [](const Json& m, const Report& r) {
         // Both the doubled slash and /api/chat are removed, the capital letter in the host is
         // kept, and no port is added.
         EXPECT_EQ(m["ollama_url"], "http://Ollama.lan");
         EXPECT_EQ(m["network_mode"], "tailscale");  // not empty: left alone
         EXPECT_EQ(r.Transforms, std::vector<std::string>{"Ollama model_url → ollama_url"});
       }},
      {"non-empty targets are not overwritten",
       R"({"delegate_model": 0, "tovrani_delegate_model": "x", "llama_bin": "/b", "llama_server_bin": "/a"})",
       [](const Json& m, const Report&) {
         // The number 0 counts as a set value, so the legacy "x" must not replace it.
         EXPECT_EQ(m["delegate_model"], 0);
         EXPECT_EQ(m["llama_server_bin"], "/a");
       }},
      {"<nil> texts count as empty and are removed",
       R"({"delegate_model": " <nil> ", "tovrani_delegate_model": "d", "llamacpp_bin": "<nil>", "llama_bin": "/b"})",
       [](const Json& m, const Report& r) {
         // The texts have to be scrubbed before the mapping: only then is delegate_model free to
         // take "d", and llamacpp_bin out of the way so that llama_bin supplies the server path.
         // Spaces around the text are ignored.
         EXPECT_EQ(m["delegate_model"], "d");
         EXPECT_EQ(m["llama_server_bin"], "/b");
         EXPECT_FALSE(m.contains("llamacpp_bin"));
         EXPECT_EQ(r.Transforms[0], "removed literal \"<nil>\" artifacts: delegate_model, llamacpp_bin");
       }},
      {"schema stored as text migrates again", R"({"config_schema_version": "1"})",
       [](const Json& m, const Report& r) {
         // Only a JSON number counts as a stamp. The text "1" reads as schema 0, and the run
         // replaces it with the number 1.
         EXPECT_EQ(r.FromSchema, 0);
         EXPECT_EQ(m["config_schema_version"], 1);
       }},
  };
  // The cases share one data folder. The settings file is replaced each time, while state and
  // backups from earlier cases stay, so the checks look only at the settings and the report.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WriteAll(config(), tc.doc);
    Report rep = RunOK();
    EXPECT_TRUE(rep.Changed);
    tc.check(ReadJSON(config()), rep);
  }
}

// A stamped file gets the scrub alone: no mapping, no new stamp, no backup and no report file, but
// still a history entry because the file changed.
TEST_F(MigrateTest, SchemaOneOnlyScrubs) {
  WriteAll(config(), R"({"config_schema_version": 1.7, "model_name": "  <nil>  ", "n": 12345678901234567})");
  Report rep = RunOK();
  EXPECT_TRUE(rep.Changed);
  EXPECT_EQ(rep.FromSchema, 1);
  EXPECT_TRUE(rep.BackupPath.empty());
  EXPECT_EQ(rep.Transforms, std::vector<std::string>{"removed literal \"<nil>\" artifacts: model_name"});
  // 1.7 is read as schema 1 yet written back untouched, and 12345678901234567, above 2^53, keeps
  // its last digit. The full comparison also proves that no other keys were added.
  EXPECT_EQ(ReadAll(config()), "{\n  \"config_schema_version\": 1.7,\n  \"n\": 12345678901234567\n}\n");
  EXPECT_FALSE(fs::exists(dir_ / "backups"));
  EXPECT_FALSE(fs::exists(dir_ / "migration_report.json"));
  EXPECT_EQ(ReadJSON(dir_ / "migration_state.json")["history"].size(), 1u);
}

TEST_F(MigrateTest, HistoryKeepsTheFiftyNewest) {
  Json history = Json::array();
  // Entries are numbered "0" to "49", which fills the history exactly to its limit.
  for (int i = 0; i < 50; ++i) history.push_back({{"applied_at", std::to_string(i)}, {"changed", true}});
  WriteAll(dir_ / "migration_state.json",
           base::json::Marshal(Json{{"history", history}, {"extra", "kept"}, {"current_version", "old"}}));
  // The "<nil>" value is what makes this run count as a change; without it nothing would be
  // recorded and the history would not move.
  WriteAll(config(), R"({"config_schema_version": 1, "x": "<nil>"})");
  RunOK();
  Json state = ReadJSON(dir_ / "migration_state.json");
  ASSERT_EQ(state["history"].size(), 50u);
  // The new entry makes 51, so "0" is dropped, "1" moves to the front and this run's entry lands
  // at index 49.
  EXPECT_EQ(state["history"][0]["applied_at"], "1");
  EXPECT_EQ(state["history"][49]["app_version"], "R4_test");
  EXPECT_EQ(state["extra"], "kept");
  EXPECT_EQ(state["current_version"], "R4_test");
}

TEST_F(MigrateTest, MissingOrMalformedFile) {
  // Missing: no error, nothing written.
  Report rep = RunOK();
  EXPECT_FALSE(rep.Changed);
  EXPECT_EQ(rep.ToSchema, 1);
  EXPECT_EQ(rep.AppVersion, "R4_test");
  EXPECT_TRUE(fs::is_empty(dir_ / "home") && !fs::exists(dir_ / "migration_state.json"));

  // Three ways to be rejected: valid JSON that is not an object, a truncated object, and an object
  // behind a UTF-8 byte order mark.
  for (const char* doc : {"[1,2]", "{\"a\": ", "\xEF\xBB\xBF{}"}) {
    SCOPED_TRACE(doc);
    WriteAll(config(), doc);
    // Called directly because RunOK would fail the test on the expected error.
    auto [r, err] = configmigrate::Run(dir_.string(), "R4_test", {}, vars_);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->Message().starts_with("parse " + config().string() + ": ")) << err->Message();
    EXPECT_TRUE(err->Message().ends_with(" (left untouched)")) << err->Message();
    EXPECT_NE(err->Cause(), nullptr);
    // The report is usable even on failure: the version is already filled in when the parse error
    // is returned.
    EXPECT_EQ(r.AppVersion, "R4_test");
    EXPECT_EQ(ReadAll(config()), doc);
    EXPECT_FALSE(fs::exists(dir_ / "backups"));
  }
}

// A secret that an earlier version kept in the clear is sealed in the migrated file and in the
// backup; the settings reader still hands it back plain.
TEST_F(MigrateTest, PlainSecretsAreSealedInFileAndBackup) {
  const fs::path key = dir_ / "key" / "secret.key";
  // Points the run at a key file inside the test folder; the Store further down must open the same
  // one to unseal the token.
  vars_.Set("TOVRANI_SECRET_KEY_FILE", key.string());
  // Mixes values that must be sealed with ones that must not: mfa_secret is empty, and api_base is
  // not among the telegram fields RunOK names as secret.
  WriteAll(config(), R"({"api_token": "tv_plain_code", "mfa_secret": "", "model_name": "m",)"
                     R"( "channels": [{"channel": "telegram", "values": {"token": "tg_plain", "api_base": "b"}}]})");
  Report rep = RunOK();
  ASSERT_TRUE(rep.Changed);
  const std::string file = ReadAll(config());
  const std::string backup = ReadAll(rep.BackupPath);
  // Both files must pass the same checks, since a plain secret left in the backup would undo the
  // sealing of the settings.
  for (const std::string* text : {&file, &backup}) {
    EXPECT_EQ(text->find("tv_plain_code"), std::string::npos) << *text;
    EXPECT_EQ(text->find("tg_plain"), std::string::npos) << *text;
    EXPECT_NE(text->find("\"api_base\": \"b\""), std::string::npos) << *text;
    EXPECT_NE(text->find("\"api_token\": \"tvsec1:"), std::string::npos) << *text;
    EXPECT_NE(text->find("\"mfa_secret\": \"\""), std::string::npos) << *text;
  }
  EXPECT_EQ(auth::Store(dir_.string(), key).Load().api_token, "tv_plain_code");
  EXPECT_EQ(ReadJSON(rep.BackupPath)["model_name"], "m");

  // Without plain secrets the backup is the file's bytes exactly.
  WriteAll(config(), R"({"model_name":   "n"})");
  // The three spaces after the colon would vanish if the backup were parsed and written again, so
  // equality shows a plain copy.
  Report again = RunOK();
  EXPECT_EQ(ReadAll(again.BackupPath), R"({"model_name":   "n"})");
}

// Every file the migration writes goes through a fresh temporary name: links planted at the
// old fixed names are never followed.
TEST_F(MigrateTest, PlantedTemporaryLinksAreNotFollowed) {
  // Stands in for a file outside the migration's own set; writing through one of the links below
  // would change its text.
  const fs::path victim = dir_ / "victim.txt";
  WriteAll(victim, "keep me");
  fs::create_directories(dir_ / "backups");
  for (const char* name : {"tovrani.json.tmp", "migration_report.json.tmp", "migration_state.json.tmp"})
    fs::create_symlink(victim, dir_ / name);
  WriteAll(config(), R"({"llama_bin": "/x/llama-server"})");
  Report rep = RunOK();
  ASSERT_TRUE(rep.Changed);
  EXPECT_EQ(ReadAll(victim), "keep me");
  // The links must not block the work either: all three target files have to hold this run's
  // results.
  EXPECT_EQ(ReadJSON(config())["llama_server_bin"], "/x/llama-server");
  EXPECT_EQ(ReadJSON(dir_ / "migration_report.json")["changed"], true);
  EXPECT_EQ(ReadJSON(dir_ / "migration_state.json")["history"].size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(rep.BackupPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The state file: its own keys sorted, older entries as they were read (keys sorted), the new
// entry in the report's field order.
TEST_F(MigrateTest, StateFileBytes) {
  // The older entries include a bare 5, which must survive although it is not an object, and one
  // with its keys out of order, which comes back sorted.
  WriteAll(dir_ / "migration_state.json", R"({"zz": 1, "history": [{"to_schema": 1, "changed": true}, 5]})");
  WriteAll(config(), R"({"config_schema_version": 1, "x": "<nil>"})");
  Report rep = RunOK();
  EXPECT_EQ(ReadAll(dir_ / "migration_state.json"),
            "{\n  \"config_schema_version\": 1,\n  \"current_version\": \"R4_test\",\n  \"history\": [\n"
            "    {\n      \"changed\": true,\n      \"to_schema\": 1\n    },\n    5,\n"
            "    {\n      \"changed\": true,\n      \"from_schema\": 1,\n      \"to_schema\": 1,\n"
            "      \"app_version\": \"R4_test\",\n      \"transforms\": [\n"
            "        \"removed literal \\\"\\u003cnil\\u003e\\\" artifacts: x\"\n      ],\n"
            "      \"applied_at\": \"" +
                rep.AppliedAt + "\"\n    }\n  ],\n  \"zz\": 1\n}\n");
}

// from_schema is written even when 0, whereas empty texts and lists disappear. The indented form
// ends without a line break, which is why the report file test appends one.
TEST(ReportTest, JSONEscapesAndOrder) {
  Report r;
  r.Changed = true;
  r.AppVersion = "v<1>&";
  r.Warnings = {"a", "b"};
  EXPECT_EQ(
      ReportJSON(r),
      R"({"changed":true,"from_schema":0,"to_schema":1,"app_version":"v\u003c1\u003e\u0026","warnings":["a","b"]})");
  EXPECT_EQ(ReportJSONIndent(r),
            "{\n  \"changed\": true,\n  \"from_schema\": 0,\n  \"to_schema\": 1,\n"
            "  \"app_version\": \"v\\u003c1\\u003e\\u0026\",\n  \"warnings\": [\n    \"a\",\n"
            "    \"b\"\n  ]\n}");
}

}  // namespace
}  // namespace tovrani::configmigrate

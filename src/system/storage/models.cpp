#include "system/storage/models.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/file_stamp.hpp"
#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/json_record.hpp"
#include "base/secret.hpp"
#include "base/strings.hpp"
#include "net/url_redact.hpp"
#include "system/storage/bootstrap.hpp"

namespace tovrani::system::storage {

namespace {

using base::json::Json;
namespace sq = base::sqlite;

constexpr std::string_view kCfgPrefix = "model.cfg.";
constexpr std::string_view kKeyPrefix = "cloud.key.";
// A base URL that carries a secret (a password, a key in its query) is kept here sealed; the
// model's row holds it masked.
constexpr std::string_view kURLPrefix = "cloud.url.";

std::string Now() { return base::FormatRFC3339(std::chrono::system_clock::now(), base::TimeZone::kUTC); }

// White space, "cloud:" once, then white space again: " cloud: x " is "x", " cloud: " is empty.
std::string NormalizeCloudID(std::string_view id) {
  id = base::TrimSpace(id);
  if (base::HasPrefix(id, "cloud:")) id.remove_prefix(6);
  return std::string(base::TrimSpace(id));
}

std::string KindName(const Json& v) {
  if (v.is_number()) return "number";
  return v.type_name();
}

struct Field {
  const char* name;
  int64_t PerModelConfig::*num = nullptr;
  std::string PerModelConfig::*text = nullptr;
};

const Field kCfgFields[] = {
    {"num_ctx", &PerModelConfig::NumCtx, nullptr},
    {"thinking", nullptr, &PerModelConfig::Thinking},
    {"streaming", nullptr, &PerModelConfig::Streaming},
    {"reasoning_effort", nullptr, &PerModelConfig::ReasoningEffort},
    {"role", nullptr, &PerModelConfig::Role},
    {"approval_mode", nullptr, &PerModelConfig::ApprovalMode},
    {"structured_output", nullptr, &PerModelConfig::StructuredOutput},
    {"tool_mode", nullptr, &PerModelConfig::ToolMode},
    {"active_model", nullptr, &PerModelConfig::ActiveModel},
    {"max_output", &PerModelConfig::MaxOutput, nullptr},
};

// A cloud model's JSON form, as stored and as the web pages show it. The key is input only: a
// read never fills it, so it is written only when set.
template <class T>
using CloudField = base::json::RecordField<CloudModel, T>;
constexpr auto kOmitEmpty = base::json::Omit::kEmpty;
const auto kCloudModelFields = std::tuple{
    CloudField<std::string>{"id", &CloudModel::ID},
    CloudField<std::string>{"label", &CloudModel::Label},
    CloudField<std::string>{"provider", &CloudModel::Provider},
    CloudField<std::string>{"base_url", &CloudModel::BaseURL},
    CloudField<std::string>{"api_key", &CloudModel::APIKey, kOmitEmpty},
    CloudField<bool>{"has_key", &CloudModel::HasKey},
    CloudField<std::string>{"tier", &CloudModel::Tier},
    CloudField<bool>{"supports_thinking", &CloudModel::SupportsThinking},
    CloudField<std::vector<std::string>>{"thinking_levels", &CloudModel::ThinkingLevels, kOmitEmpty},
    CloudField<bool>{"supports_vision", &CloudModel::SupportsVision},
    CloudField<bool>{"supports_prompt_cache", &CloudModel::SupportsPromptCache},
    CloudField<bool>{"supports_parallel_tools", &CloudModel::SupportsParallelTools},
    CloudField<bool>{"supports_json_mode", &CloudModel::SupportsJSONMode},
    CloudField<bool>{"supports_structured_output", &CloudModel::SupportsStructuredOutput},
    CloudField<bool>{"supports_prefill", &CloudModel::SupportsPrefill},
    CloudField<int64_t>{"context_window", &CloudModel::ContextWindow},
    CloudField<int64_t>{"max_output", &CloudModel::MaxOutput},
};

// The key file given, else the process's.
std::filesystem::path KeyFile(const std::filesystem::path& key_file) {
  return key_file.empty() ? base::secret::KeyPath() : key_file;
}

// The plain text of a stored key; protected values are decrypted. A value that cannot be
// decrypted (another user's key file, a damaged entry) reads as no key.
std::string PlainKey(std::string_view stored, const std::filesystem::path& key_file) {
  if (stored.empty()) return "";
  auto plain = base::secret::Unprotect(stored, KeyFile(key_file));
  if (!plain) return "";
  return std::string(base::TrimSpace(*plain));
}

base::Status PutSetting(sq::Querier& q, std::string_view key, std::string_view value, const std::string& now) {
  auto r = q.Exec(
      "INSERT INTO model_settings (key, value, updated_at) VALUES (?, ?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      key, value, now);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// ---- JSON of the records ----

base::json::Object ToRecord(const PerModelConfig& c) {
  base::json::Object w;
  for (const Field& f : kCfgFields) {
    if (f.num) {
      if (c.*f.num != 0) w.Add(f.name, c.*f.num);
    } else if (!(c.*f.text).empty()) {
      w.Add(f.name, c.*f.text);
    }
  }
  return w;
}

std::string ToJSON(const PerModelConfig& c) { return ToRecord(c).Marshal(); }

base::Status DecodePerModelConfig(const Json& obj, PerModelConfig& c) {
  if (!obj.is_object()) {
    if (obj.is_null()) return {};
    return base::Failf("json: cannot unmarshal {} into a model configuration", KindName(obj));
  }
  std::optional<base::Error> first;
  // Keys in the document's (sorted) order; an exact name wins over one that differs in case.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const Field* match = nullptr;
    for (const Field& f : kCfgFields) {
      if (it.key() == f.name) match = &f;
    }
    if (!match) {
      for (const Field& f : kCfgFields) {
        if (base::EqualFold(it.key(), f.name)) {
          match = &f;
          break;
        }
      }
    }
    if (!match || it->is_null()) continue;
    const Json& v = *it;
    if (match->num) {
      if (v.is_number_integer() && (!v.is_number_unsigned() || v.get<uint64_t>() <= uint64_t(INT64_MAX))) {
        c.*match->num = v.get<int64_t>();
        continue;
      }
      if (!first) first = base::Errorf("json: cannot unmarshal {} into field {} of type int", KindName(v), match->name);
    } else {
      if (v.is_string()) {
        c.*match->text = v.get<std::string>();
        continue;
      }
      if (!first)
        first = base::Errorf("json: cannot unmarshal {} into field {} of type string", KindName(v), match->name);
    }
  }
  if (first) return base::Fail(*first);
  return {};
}

base::json::Object ToRecord(const CloudModel& m) { return base::json::WriteFields(m, kCloudModelFields); }

std::string ToJSON(const CloudModel& m) { return ToRecord(m).Marshal(); }

void DecodeCloudModel(const Json& obj, CloudModel& m) {
  if (!obj.is_object()) return;
  base::json::ReadFields(obj, m, kCloudModelFields);
}

// ---- database ----

base::Result<std::shared_ptr<sq::Db>> openModelsDB(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return base::Fail(kInvalidArgument);
  // One handle per process, kept open (WAL, busy timeout 5000 ms); SQLite's own change counter
  // shows each read what other processes wrote. The folder's bootstrap runs when the file is
  // first opened here or was replaced, not on every call.
  sq::OpenOptions opts;
  opts.readers = 1;
  auto init = [&](sq::Db&) -> base::Status {
    if (auto m = Bootstrap(data_dir); !m) return std::unexpected(m.error());
    return {};
  };
  // The folder is made once per process; a handle already kept needs no look at it.
  static std::mutex made_mu;
  static std::set<std::string> made;
  {
    std::lock_guard lk(made_mu);
    if (!made.contains(data_dir.string())) {
      if (auto st = base::MakeDirs(data_dir, static_cast<std::filesystem::perms>(0755)); !st)
        return std::unexpected(st.error());
      made.insert(data_dir.string());
    }
  }
  // Named, so the folder's bootstrap also runs on a handle another owner of a table here opened.
  auto db = sq::OpenShared(data_dir / "models.db", opts, init, "storage bootstrap");
  if (!db) {
    // The folder may have gone since: made again at the next call.
    std::lock_guard lk(made_mu);
    made.erase(data_dir.string());
  }
  return db;
}

std::string readSetting(sq::Querier& db, std::string_view key) {
  auto row = db.QueryRow("SELECT value FROM model_settings WHERE key = ?", key);
  if (!row || !*row) return "";
  return std::string(base::TrimSpace((*row)->Text(std::size_t{0})));
}

// ---- per-model configuration ----

namespace {

// Each model's configuration as models.db last gave it, kept while the database's log is as it was
// when it was read: every commit, of any process, writes the -wal file, so a log unchanged in
// inode, size and times means the configurations are too. A database replaced or reset comes
// without the old log (SQLite would replay it into the new file otherwise), so the log's stamp
// also stands for the database file: a kept answer needs no look at models.db itself. Keyed by
// the data folder and model.
struct ConfigCache {
  std::mutex mu;
  std::map<std::string, std::pair<base::FileStamp, PerModelConfig>, std::less<>> kept;
};

ConfigCache& Configs() {
  static ConfigCache c;
  return c;
}

std::optional<base::FileStamp> LogStamp(const std::filesystem::path& data_dir) {
  return base::RegularFileStamp((data_dir / "models.db-wal").c_str());
}

}  // namespace

PerModelConfig GetModelConfig(const std::filesystem::path& data_dir, std::string_view model,
                              std::chrono::nanoseconds settle) {
  std::string name(base::TrimSpace(model));
  PerModelConfig c;
  if (name.empty()) return c;
  const std::string key = data_dir.string() + '\n' + name;
  const auto stamp = LogStamp(data_dir);
  ConfigCache& cache = Configs();
  if (stamp) {
    std::lock_guard lk(cache.mu);
    if (auto it = cache.kept.find(key); it != cache.kept.end() && it->second.first == *stamp) return it->second.second;
  }
  auto db = openModelsDB(data_dir);
  if (!db) {
    std::fprintf(stderr, "[storage] model config read failed for %s: %s (using defaults this call)\n", name.c_str(),
                 db.error().Message().c_str());
    return c;
  }
  std::string v = readSetting(**db, std::string(kCfgPrefix) + name);
  if (!v.empty()) {
    if (auto doc = base::json::Parse(v)) (void)DecodePerModelConfig(*doc, c);  // what decoded is kept
  }
  // Kept only from a log that has aged past the file system's time granularity: a commit within
  // it could leave the stamp as it was.
  if (stamp && base::SettledAt(*stamp, settle)) {
    constexpr std::size_t kModels = 1024;
    std::lock_guard lk(cache.mu);
    if (cache.kept.size() >= kModels) cache.kept.clear();
    cache.kept[key] = {*stamp, c};
  }
  return c;
}

base::Status SaveModelConfig(const std::filesystem::path& data_dir, std::string_view model, const PerModelConfig& c) {
  std::string name(base::TrimSpace(model));
  if (name.empty()) return base::Fail("model id is required");
  auto db = openModelsDB(data_dir);
  if (!db) return std::unexpected(db.error());
  std::string key = std::string(kCfgPrefix) + name;
  if (c.Empty()) {
    auto r = (*db)->Exec("DELETE FROM model_settings WHERE key = ?", key);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  return PutSetting(**db, key, ToJSON(c), Now());
}

std::pair<PerModelConfig, base::Status> PatchModelConfig(const std::filesystem::path& data_dir, std::string_view model,
                                                         const std::map<std::string, Json>& patch) {
  std::string name(base::TrimSpace(model));
  if (name.empty()) return {PerModelConfig{}, base::Fail("model id is required")};
  if (patch.empty()) return {PerModelConfig{}, SaveModelConfig(data_dir, name, PerModelConfig{})};

  PerModelConfig current = GetModelConfig(data_dir, name);
  Json fields = base::json::ToJson(ToRecord(current));
  for (const auto& [k, v] : patch) fields[k] = v;
  // The merged document as a decoder of its stored text sees it (an integral float is an integer).
  const Json merged = base::json::ToJson(base::json::Object::Value(std::move(fields)));
  PerModelConfig next;
  if (auto st = DecodePerModelConfig(merged, next); !st) return {current, st};
  if (auto st = SaveModelConfig(data_dir, name, next); !st) return {current, st};
  return {next, base::Status{}};
}

// ---- cloud registry ----

std::vector<std::string> splitModels(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : text) {
    if (ch == '\n' || ch == '\r' || ch == ',' || ch == '\t') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(ch);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::vector<std::string> cleanModels(const std::vector<std::string>& ids) {
  std::set<std::string> seen;
  for (const auto& id : ids) {
    std::string n = NormalizeCloudID(id);
    if (!n.empty()) seen.insert(std::move(n));
  }
  return {seen.begin(), seen.end()};
}

base::Result<CloudConfig> ReadCloudConfig(const std::filesystem::path& data_dir,
                                          const std::filesystem::path& key_file) {
  auto db = openModelsDB(data_dir);
  if (!db) return std::unexpected(db.error());
  auto rows = (*db)->Query(
      "SELECT key, value FROM model_settings WHERE key IN ('cloud.base_url', 'cloud.api_key', 'cloud.models')");
  if (!rows) return std::unexpected(rows.error());
  CloudConfig cfg;
  std::string models;
  for (const auto& r : *rows) {
    std::string k = r.Text(std::size_t{0});
    std::string v = r.Text(std::size_t{1});
    if (k == "cloud.base_url") cfg.BaseURL = std::string(base::TrimSpace(v));
    if (k == "cloud.api_key") cfg.APIKey = PlainKey(base::TrimSpace(v), key_file);
    if (k == "cloud.models") models = v;
  }
  cfg.Models = cleanModels(splitModels(models));
  return cfg;
}

base::Result<std::vector<CloudModel>> ListCloudModels(const std::filesystem::path& data_dir) {
  auto db = openModelsDB(data_dir);
  if (!db) return std::unexpected(db.error());
  auto rows = (*db)->Query("SELECT id, display_name, capabilities FROM models WHERE provider = 'cloud' ORDER BY id");
  if (!rows) return std::unexpected(rows.error());
  std::vector<CloudModel> out;
  for (const auto& r : *rows) {
    CloudModel m;
    if (auto doc = base::json::Parse(r.Text(std::size_t{2}))) DecodeCloudModel(*doc, m);
    m.ID = r.Text(std::size_t{0});
    m.Label = r.Text(std::size_t{1});
    m.APIKey.clear();
    m.HasKey = !readSetting(**db, std::string(kKeyPrefix) + m.ID).empty();
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<CloudModel> CloudModelCaps(const std::filesystem::path& data_dir, std::string_view name) {
  const std::string id = NormalizeCloudID(name);
  auto list = ListCloudModels(data_dir);
  if (!list) return std::nullopt;
  for (auto& m : *list) {
    if (m.ID == id) return std::move(m);
  }
  return std::nullopt;
}

namespace {
// What to do with the sealed copy of a base URL on save: the sealed text to store, "" to delete
// it, or nullopt to keep the stored one (its masked form came back unchanged from a reader).
base::Result<std::optional<std::string>> SealedURL(sq::Querier& db, const std::string& id, CloudModel& m,
                                                   const std::filesystem::path& key_file) {
  const std::string url(base::TrimSpace(m.BaseURL));
  const std::string masked = net::RedactURLSecrets(url);
  if (masked != url) {
    auto sealed = base::secret::Protect(url, KeyFile(key_file));
    if (!sealed) return std::unexpected(base::Wrap("protect cloud base_url", sealed.error()));
    m.BaseURL = masked;
    return std::optional<std::string>(std::move(*sealed));
  }
  const std::string stored = PlainKey(readSetting(db, std::string(kURLPrefix) + id), key_file);
  if (!stored.empty() && net::RedactURLSecrets(stored) == url) return std::optional<std::string>();
  return std::optional<std::string>(std::string());
}
}  // namespace

base::Status SaveCloudModel(const std::filesystem::path& data_dir, CloudModel m,
                            const std::filesystem::path& key_file) {
  m.ID = NormalizeCloudID(m.ID);
  if (m.ID.empty()) return base::Fail("cloud model id is required");
  if (base::TrimSpace(m.BaseURL).empty()) return base::Fail("cloud model base_url is required");
  if (base::TrimSpace(m.Label).empty()) m.Label = m.ID;
  std::string key(base::TrimSpace(m.APIKey));
  m.APIKey.clear();
  m.HasKey = false;

  // Protect before anything is written, so a failure stores neither row nor plain key.
  std::string stored_key;
  if (!key.empty()) {
    auto p = base::secret::Protect(key, KeyFile(key_file));
    if (!p) return std::unexpected(base::Wrap("protect cloud key", p.error()));
    stored_key = std::move(*p);
  }
  auto db = openModelsDB(data_dir);
  if (!db) return std::unexpected(db.error());
  auto sealed_url = SealedURL(**db, m.ID, m, key_file);
  if (!sealed_url) return std::unexpected(sealed_url.error());
  std::string now = Now();
  if (*sealed_url) {
    const std::string url_key = std::string(kURLPrefix) + m.ID;
    if ((*sealed_url)->empty()) {
      if (auto d = (*db)->Exec("DELETE FROM model_settings WHERE key = ?", url_key); !d)
        return std::unexpected(d.error());
    } else if (auto w = PutSetting(**db, url_key, **sealed_url, now); !w) {
      return w;
    }
  }
  auto r = (*db)->Exec(
      "INSERT INTO models (id, provider, display_name, capabilities, updated_at) VALUES (?, 'cloud', ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET provider = 'cloud', display_name = excluded.display_name, "
      "capabilities = excluded.capabilities, updated_at = excluded.updated_at",
      m.ID, m.Label, ToJSON(m), now);
  if (!r) return std::unexpected(r.error());
  if (!stored_key.empty()) return PutSetting(**db, std::string(kKeyPrefix) + m.ID, stored_key, now);
  return {};
}

base::Status DeleteCloudModel(const std::filesystem::path& data_dir, std::string_view id_in) {
  std::string id = NormalizeCloudID(id_in);
  if (id.empty()) return base::Fail("cloud model id is required");
  auto db = openModelsDB(data_dir);
  if (!db) return std::unexpected(db.error());
  if (auto r = (*db)->Exec("DELETE FROM models WHERE id = ? AND provider = 'cloud'", id); !r)
    return std::unexpected(r.error());
  for (auto prefix : {kKeyPrefix, kURLPrefix}) {
    if (auto r = (*db)->Exec("DELETE FROM model_settings WHERE key = ?", std::string(prefix) + id); !r)
      return std::unexpected(r.error());
  }
  return {};
}

base::Result<std::vector<std::string>> RotateCloudKeys(const std::filesystem::path& data_dir,
                                                       const std::map<std::string, std::string>& keys,
                                                       const std::filesystem::path& key_file) {
  if (keys.empty()) return base::Fail("no keys to update");
  auto db = openModelsDB(data_dir);
  if (!db) return std::unexpected(db.error());
  std::string now = Now();
  std::set<std::string> updated;
  auto st = (*db)->WithTx([&](base::sqlite::Tx& tx) -> base::Status {
    for (const auto& [raw_id, raw_key] : keys) {
      std::string id = NormalizeCloudID(raw_id);
      if (id.empty()) return base::Fail("cloud model id is required");
      std::string key(base::TrimSpace(raw_key));
      if (key.empty()) return base::Failf("empty key for {} \u2014 omit a model to keep its saved key", id);
      auto n = tx.QueryRow("SELECT COUNT(1) FROM models WHERE id = ? AND provider = 'cloud'", id);
      if (!n) return std::unexpected(n.error());
      if (!*n || (*n)->Int(std::size_t{0}) == 0)
        return base::Failf("no cloud model {} \u2014 keys can only be rotated for saved models", base::QuoteGo(id));
      auto p = base::secret::Protect(key, KeyFile(key_file));
      if (!p) return std::unexpected(base::Wrap("protect cloud key", p.error()));
      if (auto w = PutSetting(tx, std::string(kKeyPrefix) + id, *p, now); !w) return w;
      updated.insert(id);
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return std::vector<std::string>(updated.begin(), updated.end());
}

std::pair<std::string, std::string> CloudCreds(const std::filesystem::path& data_dir, std::string_view name,
                                               const std::filesystem::path& key_file) {
  std::string id = NormalizeCloudID(name);
  if (auto db = openModelsDB(data_dir)) {
    std::string base_url, key;
    auto row = (*db)->QueryRow("SELECT capabilities FROM models WHERE id = ? AND provider = 'cloud'", id);
    if (row && *row) {
      CloudModel m;
      if (auto doc = base::json::Parse((*row)->Text(std::size_t{0}))) DecodeCloudModel(*doc, m);
      base_url = std::string(base::TrimSpace(m.BaseURL));
      if (std::string sealed = PlainKey(readSetting(**db, std::string(kURLPrefix) + id), key_file); !sealed.empty()) {
        base_url = std::move(sealed);
      }
      key = PlainKey(readSetting(**db, std::string(kKeyPrefix) + id), key_file);
    }
    // A registered model uses its own key only, even when that is empty.
    if (!base_url.empty()) return {base_url, key};
  }
  auto legacy = ReadCloudConfig(data_dir, key_file);
  if (!legacy) return {"", ""};
  return {legacy->BaseURL, legacy->APIKey};
}

}  // namespace tovrani::system::storage

/*
 * Brings the settings file tovrani.json up to the current schema. Run reads and parses it, removes
 * "<nil>" leftovers, writes a backup, fills new keys from old ones where the new ones are empty,
 * seals plain secrets and replaces the file. Afterwards it writes a report and appends the same
 * record to a bounded history. Old keys stay in the file, so an earlier program can still read
 * them. The steps share one Report, which is returned with the error, if there is one, and holds
 * what was recorded up to that point.
 */
#include "configmigrate/configmigrate.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "base/strings.hpp"

namespace tovrani::configmigrate {

namespace fs = std::filesystem;
using base::json::Json;

namespace {

// Copied from or warned about, but not deleted; Run lists those it finds in the report.
constexpr const char* kLegacyKeys[] = {"api_bind",     "api_port",  "tovrani_delegate_model",
                                       "llamacpp_bin", "llama_bin", "model_url"};
constexpr const char* kDefaultOllamaURL = "http://127.0.0.1:11434";

// The pointer leads into m and is null when the key is absent. Do not use it after that member has
// been erased.
const Json* Member(const Json& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &*it;
}

// A value printed in its plain form and trimmed; null, absent and "<nil>" are empty.
std::string TextOf(const Json* v) {
  if (!v || v->is_null()) return "";
  std::string s;
  switch (v->type()) {
    case Json::value_t::string: s = v->get<std::string>(); break;
    case Json::value_t::number_integer: s = std::to_string(v->get<int64_t>()); break;
    case Json::value_t::number_unsigned: s = std::to_string(v->get<uint64_t>()); break;
    case Json::value_t::number_float: s = base::FormatFloatG(v->get<double>()); break;
    case Json::value_t::boolean: s = v->get<bool>() ? "true" : "false"; break;
    // Arrays and objects become JSON text, so an empty list yields "[]" and does not count as
    // empty.
    default: s = base::json::Marshal(*v); break;
  }
  // Trimmed before the comparison, so " <nil> " is empty too.
  s = std::string(base::TrimSpace(s));
  return s == "<nil>" ? std::string() : s;
}

// Goes by the printed text and not by presence: null and blank strings are empty, while 0 and
// false are values and keep a new key from being filled.
bool IsEmpty(const Json& m, const std::string& key) { return TextOf(Member(m, key)).empty(); }

// Only numbers count. A missing version or a string such as "3" gives 0, which sends the file
// through the full migration.
int64_t SchemaOf(const Json& m) {
  const Json* v = Member(m, "config_schema_version");
  if (!v) return 0;
  // is_number_integer is also true for unsigned values, hence the second test; those are handled
  // below.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    // Saturates instead of wrapping to a negative number, so a huge version still counts as newer
    // than the current one.
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v->is_number_float()) {
    // 2.9 counts as 2. The bounds lie just inside the int64_t range, because casting a double
    // outside it is undefined; such values give 0.
    double f = std::trunc(v->get<double>());
    if (!std::isfinite(f) || f >= 9.2e18 || f <= -9.2e18) return 0;
    return static_cast<int64_t>(f);
  }
  return 0;
}

// UTC with fixed-width fields, so stamps sort by time as text. tm_year counts from 1900 and tm_mon
// from 0: 124 and 2 give "202403".
std::string BackupStamp(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}


// Writes already encoded JSON whole through the atomic helper: a fresh temporary name made
// exclusively (never a link someone planted), synced, then renamed over the target.
base::Status WriteBytesAtomic(const std::string& path, const std::string& bytes, mode_t mode) {
  fs::path dir = fs::path(path).parent_path();
  if (auto st = base::MakeDirs(dir, static_cast<fs::perms>(0700)); !st) return st;
  return base::WriteFileAtomic(path, bytes, static_cast<fs::perms>(mode));
}

base::Status WriteJSONAtomic(const std::string& path, const Json& value, mode_t mode) {
  return WriteBytesAtomic(path, base::json::MarshalIndent(value) + "\n", mode);
}

// Seals plain values of the secret keys in place; reports whether any was plain.
base::Result<bool> SealSecrets(Json& m, const auth::ChannelSecrets& secrets, const fs::path& key_file) {
  bool any = false;
  for (auto key : auth::kSecretKeys) {
    auto it = m.find(key);
    if (it == m.end() || !it->is_string()) continue;
    const auto& v = it->get_ref<const std::string&>();
    // Skipping sealed values makes a second pass harmless: they are not wrapped twice and do not
    // count as plain.
    if (v.empty() || base::secret::IsProtected(v)) continue;
    auto sealed = base::secret::Protect(v, key_file);
    // Keys handled earlier in the loop are already sealed in m at this point. The callers give up
    // on an error and do not write the half-changed document.
    if (!sealed) return base::Fail(base::Wrap(fmt::format("protect {}", key), sealed.error()));
    *it = std::move(*sealed);
    any = true;
  }
  if (auto it = m.find("channels"); it != m.end()) {
    auto sealed = auth::SealChannelCredentials(*it, secrets, key_file);
    if (!sealed) return base::Fail(sealed.error());
    any = any || *sealed;
  }
  return any;
}

// True for an IPv4 address inside 100.64.0.0/10 (also written IPv4-mapped); canonical holds
// its dotted form.
bool TailnetAddress(const std::string& item, std::string& canonical) {
  unsigned char b[16];
  unsigned char v4[4];
  if (inet_pton(AF_INET, item.c_str(), v4) == 1) {
    // parsed as IPv4
  } else if (inet_pton(AF_INET6, item.c_str(), b) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // Of the IPv6 forms only the mapped one goes on, and its last four bytes are the IPv4 address.
    if (!std::equal(kMapped, kMapped + 12, b)) return false;
    std::copy(b + 12, b + 16, v4);
  } else {
    return false;
  }
  // A /10 fixes the first byte and the top two bits of the second, so 100.64 to 100.127 match: 101
  // & 0xC0 is 64, but 128 & 0xC0 is 128.
  if (v4[0] != 100 || (v4[1] & 0xC0) != 64) return false;
  canonical = fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
  return true;
}

// address is filled only with mode "tailscale", and warning only when unsupported values forced
// "localhost".
struct BindResult {
  std::string mode;
  std::string address;
  std::string warning;
};

BindResult DeriveNetworkMode(const Json* api_bind) {
  std::vector<std::string> items;
  if (api_bind && api_bind->is_array()) {
    for (const auto& e : *api_bind) items.push_back(TextOf(&e));
  } else if (api_bind && api_bind->is_string()) {
    items = base::Split(api_bind->get_ref<const std::string&>(), ",");
  } else {
    items.push_back("local");
  }
  std::vector<std::string> unsupported;
  std::string tailnet;
  for (const auto& raw : items) {
    std::string item = base::ToLower(base::TrimSpace(raw));
    if (item.empty() || item == "local" || item == "localhost" || item == "loopback" || item == "127.0.0.1" ||
        item == "::1") {
      continue;
    }
    std::string canonical;
    if (TailnetAddress(item, canonical)) {
      // With several such addresses the last one wins.
      tailnet = canonical;
      continue;
    }
    unsupported.push_back(raw);
  }
  if (!unsupported.empty()) {
    return {"localhost", "",
            "legacy api_bind contained unsupported/public values; migrated safely to localhost: " +
                base::Join(unsupported, ", ")};
  }
  if (!tailnet.empty()) return {"tailscale", tailnet, ""};
  return {"localhost", "", ""};
}

// Fields appear in the order they are added; empty optional ones are left out instead of being
// written as empty values.
base::json::Object ReportRecord(const Report& r) {
  base::json::Object o;
  o.Add("changed", r.Changed)
      .Add("from_schema", r.FromSchema)
      .Add("to_schema", r.ToSchema)
      .Add("app_version", r.AppVersion);
  if (!r.BackupPath.empty()) o.Add("backup_path", r.BackupPath);
  if (!r.Transforms.empty()) o.Add("transforms", Json(r.Transforms));
  if (!r.LegacyRetained.empty()) o.Add("legacy_keys_retained", Json(r.LegacyRetained));
  if (!r.Warnings.empty()) o.Add("warnings", Json(r.Warnings));
  if (!r.AppliedAt.empty()) o.Add("applied_at", r.AppliedAt);
  return o;
}

// Appends the report to migration_state.json. Older entries stay the generic objects they were
// read as; the new one keeps the report's field order.
base::Status AppendState(const std::string& data_dir, const Report& r) {
  const std::string path = (fs::path(data_dir) / "migration_state.json").string();
  Json state = Json::object();
  // A state file that is missing, unreadable or not an object does not stop the migration: the
  // history then starts again from this record.
  if (auto bytes = base::ReadRegularFile(path, 64u << 20)) {
    if (auto obj = base::json::ParseObject(*bytes)) state = std::move(*obj);
  }
  std::vector<base::json::Object> history;
  if (auto it = state.find("history"); it != state.end() && it->is_array()) {
    for (auto& entry : *it) history.push_back(base::json::Object::Value(std::move(entry)));
  }
  history.push_back(ReportRecord(r));
  // Drops the oldest entries from the front; with one entry over the limit exactly one goes, and
  // the new record stays.
  if (history.size() > kHistoryLimit) {
    history.erase(history.begin(), history.begin() + static_cast<long>(history.size() - kHistoryLimit));
  }
  state["current_version"] = r.AppVersion;
  state["config_schema_version"] = r.ToSchema;
  // The entries have been moved out above. Left in, the key would appear a second time in the loop
  // below.
  state.erase("history");
  // The state object's own keys stay sorted; the history list is placed in that order too.
  base::json::Object out;
  bool placed = false;
  for (auto it = state.begin(); it != state.end(); ++it) {
    // The first key that sorts after "history" marks the place, so the list goes in just before
    // it.
    if (!placed && it.key() > "history") {
      out.Add("history", std::move(history));
      placed = true;
    }
    out.Add(it.key(), it.value());
  }
  // The usual case when the object holds just the two version keys, as both sort before "history".
  if (!placed) out.Add("history", std::move(history));
  return WriteBytesAtomic(path, out.MarshalIndent() + "\n", 0600);
}

}  // namespace

std::string ReportJSON(const Report& r) { return ReportRecord(r).Marshal(); }
// Two spaces of prefix per level, so depth 2 gives four. depth must not be negative, because it is
// converted to an unsigned size.
std::string ReportJSONIndent(const Report& r, int depth) {
  return ReportRecord(r).MarshalIndent(std::string(static_cast<std::size_t>(depth) * 2, ' '));
}

// The second value is empty on success, including when there was nothing to do; Changed tells the
// two apart. An error does not prove that the settings are unchanged: the report and the history
// are written after the new settings are in place.
std::pair<Report, std::optional<base::Error>> Run(const std::string& data_dir, const std::string& app_version,
                                                  const auth::ChannelSecrets& channel_secrets,
                                                  const base::env::Vars& vars) {
  const fs::path key_file = base::secret::KeyPath(vars);
  Report rep;
  rep.ToSchema = kCurrentSchema;
  rep.AppVersion = app_version;
  // Both helpers copy rep when called, so the caller gets whatever has been recorded by then.
  auto fail = [&](base::Error e) { return std::pair<Report, std::optional<base::Error>>(rep, std::move(e)); };
  auto ok = [&]() { return std::pair<Report, std::optional<base::Error>>(rep, std::nullopt); };

  const std::string path = (fs::path(data_dir) / "tovrani.json").string();
  struct stat st {};
  // No settings file means nothing to migrate. Other stat errors are passed over here and surface
  // in the read below.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return ok();

  // Another process may be saving settings right now; share the writers' lock.
  auto lock = base::FileLock::Acquire(path + ".lock");
  auto bytes = base::ReadRegularFile(path, auth::kMaxSettingsBytes);
  if (!bytes) {
    // The file may have vanished since the first look; that counts as absent too.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return ok();
    return fail(bytes.error());
  }

  Json m;
  // A byte-order mark is not JSON; the settings reader refuses it too.
  auto parsed = base::HasPrefix(*bytes, "\xEF\xBB\xBF")
                    ? base::Result<Json>(base::Fail("invalid character at offset 0: byte-order mark"))
                    : base::json::Parse(*bytes);
  if (!parsed) {
    return fail(
        base::WrapWith(fmt::format("parse {}: {} (left untouched)", path, parsed.error().Message()), parsed.error()));
  }
  // A file holding just null is taken as empty settings and migrated from schema 0.
  if (parsed->is_null()) {
    m = Json::object();
  } else if (!parsed->is_object()) {
    base::Error cause(fmt::format("cannot decode a JSON {} into an object", parsed->type_name()));
    return fail(base::WrapWith(fmt::format("parse {}: {} (left untouched)", path, cause.Message()), cause));
  } else {
    m = std::move(*parsed);
  }

  rep.FromSchema = SchemaOf(m);
  // Copied before the clean-up, so the backup still shows the "<nil>" values.
  const Json as_read = m;

  std::vector<std::string> scrubbed;
  // Looks at top-level strings only. erase returns the next position, so the iterator moves on by
  // hand only when nothing was removed.
  for (auto it = m.begin(); it != m.end();) {
    if (it->is_string() && base::TrimSpace(it->get_ref<const std::string&>()) == "<nil>") {
      scrubbed.push_back(it.key());
      it = m.erase(it);
    } else {
      ++it;
    }
  }
  if (!scrubbed.empty()) {
    std::sort(scrubbed.begin(), scrubbed.end());
    rep.Transforms.push_back("removed literal \"<nil>\" artifacts: " + base::Join(scrubbed, ", "));
  }

  // Taken once, so the backup's name and applied_at show the same moment.
  const auto now = std::chrono::system_clock::now();
  // Current or newer settings are only cleaned: their schema number stays, so a newer file is not
  // marked down. Without "<nil>" values nothing is written; with them the file is rewritten
  // without a backup or a separate report.
  if (rep.FromSchema >= kCurrentSchema) {
    if (scrubbed.empty()) return ok();
    rep.Changed = true;
    rep.AppliedAt = base::FormatRFC3339(now, base::TimeZone::kUTC);
    if (auto s = SealSecrets(m, channel_secrets, key_file); !s) return fail(s.error());
    if (auto s = WriteJSONAtomic(path, m, 0600); !s) return fail(s.error());
    if (auto s = AppendState(data_dir, rep); !s) return fail(s.error());
    return ok();
  }

  // Full migration. The backup comes first: nothing changes unless it was written.
  const fs::path backups = fs::path(data_dir) / "backups";
  if (auto s = base::MakeDirs(backups, static_cast<fs::perms>(0700)); !s) return fail(s.error());
  const std::string backup_path =
      (backups / fmt::format("tovrani.pre-schema-{}-to-{}.{}.json", rep.FromSchema, rep.ToSchema, BackupStamp(now)))
          .string();
  // The backup holds the file as read, except that a secret an earlier version left in the
  // clear is sealed: a plain access code must not be copied into another file.
  Json backup_doc = as_read;
  auto had_plain = SealSecrets(backup_doc, channel_secrets, key_file);
  if (!had_plain) return fail(had_plain.error());
  // When nothing had to be sealed, the original bytes are kept, with their formatting and key
  // order; otherwise the document is encoded anew.
  const std::string backup_bytes = *had_plain ? base::json::MarshalIndent(backup_doc) + "\n" : *bytes;
  if (auto s = base::WriteFileAtomic(backup_path, backup_bytes, static_cast<base::fs::perms>(0600)); !s) {
    return fail(base::WrapWith("backup config: " + s.error().Message(), s.error()));
  }
  // Set after the write succeeded, so the report does not name a backup that could not be written.
  rep.BackupPath = backup_path;

  // The pattern for the new keys below: a value already present wins, and the old key is read but
  // left in place.
  if (IsEmpty(m, "delegate_model")) {
    std::string v = TextOf(Member(m, "tovrani_delegate_model"));
    if (!v.empty()) {
      m["delegate_model"] = v;
      rep.Transforms.push_back("tovrani_delegate_model → delegate_model");
    }
  }
  if (IsEmpty(m, "llama_server_bin")) {
    // The order is the priority: llamacpp_bin is used when both are set.
    for (const char* src : {"llamacpp_bin", "llama_bin"}) {
      std::string v = TextOf(Member(m, src));
      if (v.empty()) continue;
      m["llama_server_bin"] = v;
      rep.Transforms.push_back(std::string(src) + " → llama_server_bin");
      break;
    }
  }
  if (IsEmpty(m, "ollama_url")) {
    std::string url = TextOf(Member(m, "model_url"));
    std::string lower = base::ToLower(url);
    // The lowered copy serves the match alone; the stored address keeps its case. A URL ending in
    // ":11434/v1/chat/completions" is cut to ":11434".
    if (base::Contains(lower, "11434") || base::Contains(lower, "ollama")) {
      for (std::string_view suffix : {std::string_view("/v1/chat/completions"), std::string_view("/api/chat")}) {
        if (base::HasSuffix(url, suffix)) url.resize(url.size() - suffix.size());
      }
      while (!url.empty() && url.back() == '/') url.pop_back();
      m["ollama_url"] = url;
      rep.Transforms.push_back("Ollama model_url → ollama_url");
    } else {
      // A model_url that does not look like Ollama's is not carried over; it remains under its own
      // key.
      m["ollama_url"] = kDefaultOllamaURL;
      rep.Transforms.push_back("added ollama_url default");
    }
  }
  if (IsEmpty(m, "network_mode")) {
    BindResult b = DeriveNetworkMode(Member(m, "api_bind"));
    m["network_mode"] = b.mode;
    // An address the user has already set is not overwritten by the derived one.
    if (!b.address.empty() && IsEmpty(m, "tailscale_ip")) m["tailscale_ip"] = b.address;
    rep.Transforms.push_back("api_bind → network_mode");
    if (!b.warning.empty()) rep.Warnings.push_back(b.warning);
  }

  for (const char* key : kLegacyKeys) {
    if (m.contains(key)) rep.LegacyRetained.push_back(key);
  }
  if (m.contains("api_port")) {
    rep.Warnings.push_back(
        "legacy api_port is kept for rollback but ignored by this version; the default port is 8810 and "
        "TOVRANI_PORT overrides it");
  }
  const fs::path home = base::HomeDir(vars);
  // Without a home folder the check is skipped; an empty base would otherwise make the path
  // relative to the working directory.
  if (!home.empty()) {
    const fs::path endpoint = home / ".tovrani_endpoint";
    if (base::FileExists(endpoint)) {
      rep.Warnings.push_back("legacy file " + endpoint.string() +
                             " found; the mcp command ignores the engine port cached in it and resolves the "
                             "configured runtimes directly");
    }
  }
  std::sort(rep.LegacyRetained.begin(), rep.LegacyRetained.end());
  rep.Changed = true;
  rep.AppliedAt = base::FormatRFC3339(now, base::TimeZone::kUTC);

  // The new schema number travels in the same write as the migrated values, so the file cannot
  // show one without the other. The next run sees it and takes the short branch above.
  m["config_schema_version"] = kCurrentSchema;
  m["config_migrated_at"] = rep.AppliedAt;
  m["config_migrated_by"] = app_version;
  // m still holds plain values here, because the backup's sealing worked on a copy. Sealing comes
  // last, just before the write.
  if (auto s = SealSecrets(m, channel_secrets, key_file); !s) return fail(s.error());

  // Settings first, then the report and the history, so the two records describe a change that has
  // really been saved.
  if (auto s = WriteJSONAtomic(path, m, 0600); !s) return fail(s.error());
  const std::string report_path = (fs::path(data_dir) / "migration_report.json").string();
  if (auto s = WriteBytesAtomic(report_path, ReportJSONIndent(rep) + "\n", 0600); !s) return fail(s.error());
  if (auto s = AppendState(data_dir, rep); !s) return fail(s.error());
  return ok();
}

}  // namespace tovrani::configmigrate

/*
 * Keeps browser sessions in a JSON file that maps a hash of each cookie value to an expiry time
 * and an id of the access code. Create returns the plain token, which SetSessionCookie can send;
 * Valid and Delete hash the cookie that comes back to find its record. Store operations load the
 * file afresh under one process-wide lock, so no table stays in memory between calls.
 */
#include "auth/browser_session.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "auth/auth.hpp"
#include "auth/guard.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"

namespace tovrani::auth {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// Fixed, different labels for the two digests; records hashed under other labels simply
// never validate.
constexpr std::string_view kRecordKeyLabel = "tovrani browser session v1\n";
constexpr std::string_view kTokenIDLabel = "tovrani access code id v1\n";

// Load-change-save of the file by every session operation of the process.
std::mutex& SessionMutex() {
  // Not recursive: code that holds this lock must not call another store operation.
  static std::mutex mu;
  return mu;
}

struct Record {
  // Unix seconds at which the session stops being valid. An entry without it keeps 0 and so counts
  // as expired.
  int64_t exp = 0;
  std::string token_id;
};
using Table = std::map<std::string, Record>;

// A session's entry in the file, read back leniently.
const auto kRecordFields = std::tuple{
    json::RecordField{"exp", &Record::exp},
    json::RecordField{"token_id", &Record::token_id},
};

std::string RecordKey(std::string_view token) {
  return base::Sha256Hex(std::string(kRecordKeyLabel) + std::string(token));
}

// A missing, oversized or malformed file gives an empty table, so no cookie validates and the next
// Create starts a new one.
Table LoadTable(const std::string& path) {
  Table t;
  auto text = base::ReadRegularFile(path, 64u << 20);  // outside bytes: a regular file, bounded
  if (!text) return t;
  auto doc = json::ParseObject(*text);
  if (!doc) return t;
  const json::Json* sessions = json::Field(*doc, "sessions");
  if (!sessions || !sessions->is_object()) return t;
  for (const auto& [key, v] : sessions->items()) {
    Record rec;
    if (v.is_object()) json::ReadFields(v, rec, kRecordFields);
    t[key] = rec;
  }
  return t;
}

// Errors are dropped: a failed save leaves the previous file, and the caller's cookie then
// simply does not validate.
void SaveTable(const std::string& path, const Table& t) {
  fs::path p(path);
  fs::path dir = p.parent_path();
  if (!dir.empty()) {
    // The chmod also narrows a folder that already existed with a wider mode.
    if (!base::MakeDirs(dir, static_cast<fs::perms>(0700))) return;
    ::chmod(dir.c_str(), 0700);
  }
  json::Object sessions;  // the table's keys in sorted order, as the file has always had them
  for (const auto& [key, rec] : t) sessions.Add(key, json::WriteFields(rec, kRecordFields));
  json::Object doc{{"sessions", std::move(sessions)}};
  if (!base::WriteFileAtomic(p, doc.Marshal(), static_cast<fs::perms>(0600))) return;
  ::chmod(p.c_str(), 0600);
}

}  // namespace

std::string BrowserSessionsPath(const std::string& data_dir) {
  return (fs::path(data_dir) / "security" / "browser_sessions.json").string();
}

std::string AccessCodeTokenID(std::string_view code) {
  std::string norm = NormaliseAccessCode(code);
  // Without this check an empty code would get a real id, the hash of the label alone, and
  // sessions could match it.
  if (norm.empty()) return "";
  return base::Sha256Hex(std::string(kTokenIDLabel) + norm);
}

BrowserSessionStore::BrowserSessionStore(std::function<std::string()> path, std::function<int64_t()> now_unix)
    : path_(std::move(path)), now_(std::move(now_unix)) {}

std::string BrowserSessionStore::Create(std::string_view configured_code) {
  std::lock_guard lk(SessionMutex());
  std::string token = base::Base64UrlEncode(base::RandomBytes(32));
  std::string path = path_();
  int64_t now = now_();
  Table t = LoadTable(path);
  // Expired records are dropped here, so abandoned sessions do not pile up. With now = 1000 a new
  // session gets exp 1210600 and is last valid at 1210599.
  std::erase_if(t, [&](const auto& kv) { return kv.second.exp <= now; });
  t[RecordKey(token)] = Record{now + kBrowserSessionSeconds, AccessCodeTokenID(configured_code)};
  SaveTable(path, t);
  return token;
}

bool BrowserSessionStore::Valid(const net::Request& r, std::string_view configured_code) {
  auto cookie = r.CookieNamed(kSessionCookieName);
  if (!cookie || cookie->value.empty()) return false;
  std::string token_id;
  {
    // The lock covers only the file work; token_id is copied out because the table ends with this
    // block.
    std::lock_guard lk(SessionMutex());
    std::string path = path_();
    Table t = LoadTable(path);
    auto it = t.find(RecordKey(cookie->value));
    if (it == t.end()) return false;
    if (it->second.exp <= now_()) {
      t.erase(it);
      SaveTable(path, t);
      return false;
    }
    token_id = it->second.token_id;
  }
  std::string want = AccessCodeTokenID(configured_code);
  // A session created with no code stores an empty id, so two empty ids must not count as a match.
  return !want.empty() && base::ConstantTimeEqual(want, token_id);
}

void BrowserSessionStore::Delete(const net::Request& r) {
  auto cookie = r.CookieNamed(kSessionCookieName);
  if (!cookie || cookie->value.empty()) return;
  std::lock_guard lk(SessionMutex());
  std::string path = path_();
  Table t = LoadTable(path);
  // An unknown cookie changes nothing, so the file is not rewritten.
  if (t.erase(RecordKey(cookie->value)) > 0) SaveTable(path, t);
}

void SetSessionCookie(net::ResponseWriter& w, const net::Request& r, std::string_view token) {
  net::Cookie c;
  c.name = std::string(kSessionCookieName);
  c.value = std::string(token);
  c.path = "/";
  c.max_age = static_cast<int>(kBrowserSessionSeconds);
  c.http_only = true;
  // Set only over TLS, since browsers generally do not send a Secure cookie over plain HTTP.
  c.secure = r.tls;
  c.same_site = net::Cookie::SameSite::kStrict;
  net::SetCookie(w, c);
}

}  // namespace tovrani::auth

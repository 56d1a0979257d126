/*
 * Masks secrets in command lines and URLs, reads JSON request bodies, and gives route features
 * guarded access to the shared stores. The masking functions build a masked copy, keeping names
 * and structure so the result stays readable. The Common methods check the pointer or callback
 * they need at each call, so a store filled in late is picked up and an absent one yields a
 * fallback.
 */
#include "gateway/common.hpp"

#include "base/strings.hpp"
#include "gateway/request_util.hpp"

namespace tovrani::gateway {

namespace {

constexpr std::string_view kBullets = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";  // "•••"

}  // namespace

// The body as one JSON object; nullopt when it is empty, not JSON or not an object.
std::optional<Json> ReadObject(net::Request& r) {
  auto body = r.ReadAll();
  if (!body) return std::nullopt;
  return base::json::ParseObject(*body);
}

// Matches substrings, so "--keyboard" counts as secret through "key". Callers must lower the case
// first.
bool LooksSecretFlag(std::string_view lowered) {
  for (std::string_view word : {"key", "token", "secret", "password", "passwd", "auth", "credential"}) {
    if (lowered.find(word) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<std::string> MaskCommandSecrets(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool mask_next = false;
  for (const auto& a : args) {
    if (mask_next) {
      out.emplace_back(kBullets);
      mask_next = false;
      continue;
    }
    auto eq = a.find('=');
    // The name alone decides, with or without a dash: "API_TOKEN=abc" becomes "API_TOKEN=•••". An
    // argument starting with "=" has no name to judge.
    if (eq != std::string::npos && eq > 0 && LooksSecretFlag(base::ToLower(a.substr(0, eq)))) {
      out.push_back(a.substr(0, eq + 1) + std::string(kBullets));
      continue;
    }
    // For "--token abc" the value is the next argument, which is then masked whatever it looks
    // like.
    if (!a.empty() && a[0] == '-' && LooksSecretFlag(base::ToLower(a))) mask_next = true;
    out.push_back(a);
  }
  return out;
}

std::string MaskURLSecrets(std::string_view url) {
  std::string u(url);
  auto scheme = u.find("://");
  std::size_t auth_start = scheme == std::string::npos ? 0 : scheme + 3;
  std::size_t auth_end = u.find_first_of("/?#", auth_start);
  if (auth_end == std::string::npos) auth_end = u.size();
  if (auto at = u.rfind('@', auth_end); at != std::string::npos && at >= auth_start) {
    std::string userinfo = u.substr(auth_start, at - auth_start);
    auto colon = userinfo.find(':');
    // Without a colon the whole user part is masked, since it may itself be a token.
    std::string masked =
        colon == std::string::npos ? std::string(kBullets) : userinfo.substr(0, colon + 1) + std::string(kBullets);
    u = u.substr(0, auth_start) + masked + u.substr(at);
  }
  auto q = u.find('?');
  if (q == std::string::npos) return u;
  auto hash = u.find('#', q);
  std::string query = u.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
  std::string out = u.substr(0, q + 1);
  std::size_t pos = 0;
  bool first = true;
  // The "<=" lets a trailing "&" yield one last empty pair, so "a=1&" keeps its "&".
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (!first) out += "&";
    first = false;
    auto eq = pair.find('=');
    out += eq == std::string::npos ? pair : pair.substr(0, eq + 1) + std::string(kBullets);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  if (hash != std::string::npos) out += u.substr(hash);
  return out;
}

std::string Common::StoreState() const {
  if (!StoreError.empty()) return StoreError;
  return Sessions ? Sessions->WriteError() : std::string();
}

std::string Common::dataDir() const { return DataDir.empty() && Settings ? Settings->DataDir() : DataDir; }

auth::Creds Common::settings() const { return Settings ? Settings->Load() : auth::Creds{}; }

base::Status Common::saveSettings(const std::map<std::string, Json>& changes) const {
  if (!Settings) return base::Fail("no settings file");
  return Settings->SaveFields(changes);
}

std::string Common::liveRoot() const {
  // Calling an empty std::function would throw, hence the test first.
  if (ProjectRootLive) {
    if (std::string live = ProjectRootLive(); !live.empty()) return live;
  }
  return ProjectRoot;
}

void Common::publish(const std::string& topic, Json data) const {
  if (Bus) Bus->Publish(topic, "", std::move(data));
}

}  // namespace tovrani::gateway

/*
 * Copies a URL piece by piece into a new string, putting a fixed mask where a password or a secret
 * parameter value stood. RedactURLSecrets splits off the authority, then hands query and fragment
 * to RedactPairs, which asks SecretName about the names. There is no failure path, so malformed
 * text is copied through too. The error helper builds on the text helper, and that one on
 * RedactURLSecrets.
 */
#include "net/url_redact.hpp"

#include <array>

#include "base/strings.hpp"

namespace tovrani::net {
namespace {

// Lower-cased names that are secrets wherever they stand as a whole name.
constexpr std::array<std::string_view, 9> kSecretNames = {
    "key", "sig", "auth", "code", "pass", "pwd", "jwt", "session", "sessionid",
};
// Parts of a name that mark it as secret ("x-api-key", "client_secret", "id_token").
constexpr std::array<std::string_view, 11> kSecretParts = {
    "token",   "secret",    "password",   "passwd",        "apikey",  "api_key",
    "api-key", "signature", "credential", "authorization", "private",
};

// Percent escapes of letters, "-" and "_" decoded, so "%61pi_key" cannot slip through.
std::string NormalizedName(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A broken escape such as "%zz" is kept as text. "%61" gives 6 * 16 + 1 = 97, the letter "a".
    if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2])));
      i += 2;
    } else {
      out.push_back(raw[i]);
    }
  }
  return base::ToLower(out);
}

// The short names must match whole, because "key" as a mere part would also mask "monkey"; the
// longer ones may stand anywhere in the name.
bool SecretName(std::string_view raw) {
  const std::string name = NormalizedName(raw);
  for (auto n : kSecretNames) {
    if (name == n) return true;
  }
  for (auto p : kSecretParts) {
    if (base::Contains(name, p)) return true;
  }
  // "access_key", "subscription-key", "accesskey"
  return base::HasSuffix(name, "_key") || base::HasSuffix(name, "-key") || base::HasSuffix(name, "accesskey");
}

// "a=1&token=x;b" with the secret values masked; separators and order kept.
std::string RedactPairs(std::string_view q) {
  std::string out;
  out.reserve(q.size());
  std::size_t i = 0;
  while (i <= q.size()) {
    std::size_t end = q.find_first_of("&;", i);
    if (end == std::string_view::npos) end = q.size();
    std::string_view pair = q.substr(i, end - i);
    auto eq = pair.find('=');
    // A name without "=" or with nothing behind it has no value to mask. "token=x" becomes
    // "token=xxxxx", and the mask's fixed width hides the value's length as well.
    if (eq != std::string_view::npos && eq + 1 < pair.size() && SecretName(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1));
      out.append(kRedactedSecret);
    } else {
      out.append(pair);
    }
    // No separator follows the last pair, and q[end] would lie past the view.
    if (end == q.size()) break;
    out.push_back(q[end]);
    i = end + 1;
  }
  return out;
}

}  // namespace

std::string RedactURLSecrets(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  std::string_view rest = url;
  if (auto scheme = rest.find("://");
      scheme != std::string_view::npos && rest.substr(0, scheme).find_first_of("/?#") == std::string_view::npos) {
    out.append(rest.substr(0, scheme + 3));
    rest.remove_prefix(scheme + 3);
    std::size_t auth_end = rest.find_first_of("/?#");
    if (auth_end == std::string_view::npos) auth_end = rest.size();
    std::string_view authority = rest.substr(0, auth_end);
    // The last "@" counts, so a password with one inside is masked whole: "u:p@q@h" becomes
    // "u:xxxxx@h".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
        out.append(userinfo.substr(0, colon + 1));
        out.append(kRedactedSecret);
      } else {
        out.append(userinfo);
      }
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    rest.remove_prefix(auth_end);
  }
  // Path, then query, then fragment.
  std::size_t q = rest.find_first_of("?#");
  out.append(rest.substr(0, q));
  if (q == std::string_view::npos) return out;
  rest.remove_prefix(q);
  if (rest.front() == '?') {
    std::size_t hash = rest.find('#');
    out.push_back('?');
    // hash - 1 leaves out the "?": in "?a=1#f" hash is 4, and the three characters "a=1" are
    // passed on.
    out.append(RedactPairs(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1)));
    if (hash == std::string_view::npos) return out;
    rest.remove_prefix(hash);
  }
  // rest starts with "#" here, whether or not a query came before it.
  out.push_back('#');
  out.append(RedactPairs(rest.substr(1)));
  return out;
}

// Looks for url character by character, so it must be spelled the way text quotes it.
std::string RedactURLIn(std::string text, std::string_view url) {
  if (url.empty()) return text;
  std::string redacted = RedactURLSecrets(url);
  if (redacted == url) return text;
  return base::ReplaceAll(std::move(text), url, redacted);
}

base::Error RedactURLError(const base::Error& err, std::string_view url) {
  std::string text = RedactURLIn(err.Message(), url);
  // Nothing was masked: the same error goes back without another layer around it.
  if (text == err.Message()) return err;
  return base::WrapWith(std::move(text), err);
}

}  // namespace tovrani::net

/*
 * Percent-encodes and decodes URL text and keeps query parameters as a sorted map of value lists.
 * Both decoders share one loop that differs in its reading of "+", and both encoders write the
 * escapes that loop reads. ParseQuery cuts the raw text first and decodes afterwards, so an
 * escaped "&" or "=" stays inside its value; Encode goes the other way, in key order.
 */
#include "net/url.hpp"

namespace tovrani::net {
namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two digits must follow: in "%4" i + 2 equals the size, so it is refused, while "%41"
      // passes.
      if (i + 2 >= s.size()) {
        return base::Failf("invalid URL escape \"{}\"", s.substr(i));
      }
      int hi = HexVal(s[i + 1]);
      int lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return base::Failf("invalid URL escape \"{}\"", s.substr(i, 3));
      }
      // "%41" gives 4 * 16 + 1 = 65, the letter "A".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Takes an unsigned char so that the shift yields 0 to 15: byte 0xE9 becomes "%E9".
void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr const char* kHex = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

base::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
base::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // A literal "+" lands here and becomes "%2B", or it would be read back as a blank.
      AppendEscaped(out, c);
    }
  }
  return out;
}

// "%" is escaped too, so the input must be unescaped text: "a%20b" would become "a%2520b".
std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // The sub-delimiters and ":@" are legal in a path segment and read back unchanged.
    if (Unreserved(c) || c == '/' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' ||
        c == '*' || c == '+' || c == ',' || c == ';' || c == '=' || c == ':' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

// A missing key and an empty first value look alike here; Has tells them apart.
std::string Values::Get(std::string_view key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}

// The pointer leads into the map and dangles once Del removes the key.
const std::vector<std::string>* Values::All(std::string_view key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : &it->second;
}

bool Values::Has(std::string_view key) const { return m_.find(key) != m_.end(); }

void Values::Set(std::string key, std::string value) {
  m_[std::move(key)] = std::vector<std::string>{std::move(value)};
}

void Values::Add(std::string key, std::string value) { m_[std::move(key)].push_back(std::move(value)); }

void Values::Del(std::string_view key) {
  auto it = m_.find(key);
  if (it != m_.end()) m_.erase(it);
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    for (const auto& v : vs) {
      // Works for empty names as well, since each pair written leaves at least "=" in out.
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(k);
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

ParsedQuery ParseQuery(std::string_view raw) {
  ParsedQuery pq;
  while (!raw.empty()) {
    std::string_view pair = raw;
    auto amp = raw.find('&');
    if (amp == std::string_view::npos) {
      raw = {};
    } else {
      pair = raw.substr(0, amp);
      raw = raw.substr(amp + 1);
    }
    if (pair.empty()) continue;
    // Tests the raw text, so an escaped "%3B" passes.
    if (pair.find(';') != std::string_view::npos) {
      if (pq.error.empty()) pq.error = "invalid semicolon separator in query";
      continue;
    }
    // Without "=" the value is empty; with several the first one splits, so "a=b=c" gives "a" and
    // "b=c".
    std::string_view k = pair, v;
    auto eq = pair.find('=');
    if (eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    auto key = QueryUnescape(k);
    auto val = QueryUnescape(v);
    if (!key || !val) {
      if (pq.error.empty()) pq.error = !key ? key.error().Message() : val.error().Message();
      continue;
    }
    pq.values.Add(std::move(*key), std::move(*val));
  }
  return pq;
}

}  // namespace tovrani::net

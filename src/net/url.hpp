#pragma once
// URL pieces the HTTP server and its handlers share: percent-encoding in its path and query
// forms, and query values as an ordered multimap.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tovrani::net {

// Decodes %XX escapes; "+" stays "+". A malformed escape is an error.
base::Result<std::string> PathUnescape(std::string_view s);
// Decodes %XX escapes and turns "+" into a blank. A malformed escape is an error.
base::Result<std::string> QueryUnescape(std::string_view s);
// Escapes everything but unreserved characters; a blank becomes "+".
std::string QueryEscape(std::string_view s);
// Escapes a path so that it reads back unchanged; "/" stays as it is.
std::string PathEscape(std::string_view s);

// Query parameters: each key with its values in the order they came; keys sorted.
class Values {
 public:
  // The first value of key, or "" when there is none.
  std::string Get(std::string_view key) const;
  const std::vector<std::string>* All(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string key, std::string value);
  void Add(std::string key, std::string value);
  void Del(std::string_view key);
  bool empty() const { return m_.empty(); }
  const std::map<std::string, std::vector<std::string>, std::less<>>& Map() const { return m_; }
  // "a=1&a=2&b=x+y", keys sorted.
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> m_;
};

// Parses "a=1&b=2". Pairs that do not decode, and pairs holding ";", are skipped; the first
// such problem is returned alongside the values that did parse.
struct ParsedQuery {
  Values values;
  std::string error;  // empty when every pair parsed
};
ParsedQuery ParseQuery(std::string_view raw_query);

}  // namespace tovrani::net

/*
 * Runs a table of URLs through ParseURL and back through String: each row says whether it parses
 * and, if so, which host, path and query come out.
 */
#include "net/url_parts.hpp"

#include <gtest/gtest.h>

namespace tovrani::net {
namespace {

TEST(URLParts, RoundTripsAndRefusals) {
  struct Case {
    std::string in;
    bool ok;
    std::string host, path, query;
  } cases[] = {
      {"https://u:p@h.example:8443/a%20b/?x=1&y#frag", true, "h.example:8443", "/a%20b/", "x=1&y"},
      {"http://[::1]:80/mcp", true, "[::1]:80", "/mcp", ""},
      {"HTTPS://h", true, "h", "", ""},
      {"mailto:someone@example.com", true, "", "", ""},
      {"/relative/path?q", true, "", "/relative/path", "q"},
      {"https://h/p?", true, "h", "/p", ""},
      {"https://h/\x01", false, "", "", ""},
      {":nope", false, "", "", ""},
      {"a:b/c", true, "", "", ""},
      {"1a:b", false, "", "", ""},
      {"https://h/%zz", false, "", "", ""},
      {"https://h:port/", false, "", "", ""},
      {"https://u%@h/", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    // ASSERT ends the test at the first wrong verdict; refused rows stop at the next line, their
    // other columns unused.
    ASSERT_EQ(u.has_value(), c.ok) << c.in;
    if (!u) continue;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
    std::string want = c.in;
    if (want.starts_with("HTTPS")) want = "https" + want.substr(5);
    EXPECT_EQ(u->String(), want) << c.in;
  }
}

}  // namespace
}  // namespace tovrani::net

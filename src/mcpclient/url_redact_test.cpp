// Secrets in the URLs that error texts and events describe.
#include "net/url_redact.hpp"

#include <gtest/gtest.h>

namespace tovrani::net {
namespace {

TEST(URLRedact, PasswordsAndSecretLookingValuesAreMasked) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://u:pw@host/mcp", "https://u:xxxxx@host/mcp"},
      {"http://u:p%40ss:more@127.0.0.1:8080", "http://u:xxxxx@127.0.0.1:8080"},
      {"http://user@host/x", "http://user@host/x"},
      {"http://host/a@b?x=1", "http://host/a@b?x=1"},
      {"https://h/p?api_key=k1&x=1&TOKEN=t2&Signature=s3", "https://h/p?api_key=xxxxx&x=1&TOKEN=xxxxx&Signature=xxxxx"},
      {"https://h/?access_token=a;apikey=b&sig=c&X-Api-Key=d&client_secret=e&auth=f",
       "https://h/?access_token=xxxxx;apikey=xxxxx&sig=xxxxx&X-Api-Key=xxxxx&client_secret=xxxxx&auth=xxxxx"},
      {"https://h/p?%61pi_key=k&password=p&key=v&monkey=banana",
       "https://h/p?%61pi_key=xxxxx&password=xxxxx&key=xxxxx&monkey=banana"},
      {"https://h/cb#access_token=t&state=s", "https://h/cb#access_token=xxxxx&state=s"},
      {"https://h/p?token=&flag&token", "https://h/p?token=&flag&token"},
      {"https://a:b@h/p?secret=s#frag", "https://a:xxxxx@h/p?secret=xxxxx#frag"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURLSecrets(c.in), c.want) << c.in;

  const std::string url = "http://me:hunter2@127.0.0.1:1/mcp?api_key=k";
  EXPECT_EQ(RedactURLIn("Post \"" + url + "\": connection refused", url),
            "Post \"http://me:xxxxx@127.0.0.1:1/mcp?api_key=xxxxx\": connection refused");
}

}  // namespace
}  // namespace tovrani::net

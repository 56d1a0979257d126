/*
 * Checks contentDisposition against complete header values, covering plain names, accented
 * letters, quotes, control characters, emoji and a byte that is not valid UTF-8.
 */
#include <gtest/gtest.h>

#include "live/routes.hpp"

namespace tovrani::live {
namespace {

TEST(ContentDisposition, PlainNameAndEncodedName) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"report.pdf", "attachment; filename=\"report.pdf\"; filename*=UTF-8''report.pdf"},
      {"my é file.txt", "attachment; filename=\"my _ file.txt\"; filename*=UTF-8''my%20%C3%A9%20file.txt"},
      {"a\"b\\c\td.zip", "attachment; filename=\"a_b_c_d.zip\"; filename*=UTF-8''a%22b%5Cc%09d.zip"},
      {"\xF0\x9F\x93\x81 x$&+:=@~.zip",
       "attachment; filename=\"_ x$&+:=@~.zip\"; filename*=UTF-8''%F0%9F%93%81%20x$&+:=@~.zip"},
      {"bad\xFFname", "attachment; filename=\"bad_name\"; filename*=UTF-8''bad%FFname"},
  };
  // The name is added to a failed comparison, so the case at fault can be told from the others.
  for (const auto& c : cases) EXPECT_EQ(contentDisposition(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace tovrani::live

#include <gtest/gtest.h>

#include "net/http.hpp"
#include "net/recorder.hpp"

namespace tovrani::net {
namespace {

// Every JSON reply prints numbers in the base writer's form, whichever value type holds them,
// and says whether caches may keep it.
TEST(WriteJSON, OneFormForEveryValueAndTheCacheHeader) {
  const std::string want = R"({"a":100000000000000000000,"b":0.000001,"c":1.5e-7,"d":"\u003cx\u003e"})";
  ResponseRecorder plain;
  WriteJSON(plain, 201, base::json::Json{{"a", 1e20}, {"b", 1e-6}, {"c", 1.5e-7}, {"d", "<x>"}});
  EXPECT_EQ(plain.Status(), 201);
  EXPECT_EQ(plain.Body(), want + "\n");
  EXPECT_EQ(plain.SentHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(plain.SentHeader().Get("Cache-Control"), "");

  ResponseRecorder ordered;
  WriteJSON(ordered, 200, base::json::Object{{"a", 1e20}, {"b", 1e-6}, {"c", 1.5e-7}, {"d", "<x>"}}, Cache::kNoStore);
  EXPECT_EQ(ordered.Body(), want + "\n");
  EXPECT_EQ(ordered.SentHeader().Get("Cache-Control"), "no-store");

  ResponseRecorder text;
  WriteJSONText(text, 502, "null", Cache::kNoStore);
  EXPECT_EQ(text.Status(), 502);
  EXPECT_EQ(text.Body(), "null\n");
}

}  // namespace
}  // namespace tovrani::net

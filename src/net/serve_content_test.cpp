/*
 * Runs ServeContent in-process against a ResponseRecorder and compares status, body and headers.
 * Serve builds one request against a fixed 20-byte body with the tag "abc" and a fixed
 * modification time, and the table tests feed it request headers with the outcome expected. Type
 * selection needs other writers and bodies, so that test calls ServeContent directly. The date
 * functions are tested on their own at the end.
 */
#include "net/serve_content.hpp"

#include <gtest/gtest.h>

#include "net/recorder.hpp"

namespace tovrani::net {
namespace {

using Clock = std::chrono::system_clock;

// Digits sit at offsets 0 to 9 and letters at 10 to 19, so offset 15 is 'f' and a slice shows
// where it was cut.
const std::string kBody = "0123456789abcdefghij";  // 20 bytes
// The extra 250 ms make the same-second cases meaningful: they pass only if the modification time
// is cut to whole seconds before comparing.
const Clock::time_point kModified = Clock::from_time_t(784111777) + std::chrono::milliseconds(250);
const std::string kModifiedText = "Sun, 06 Nov 1994 08:49:37 GMT";

struct Reply {
  int status;
  std::string body;
  Header header;
};

// The ETag has to be on the writer before the call, since ServeContent takes its validator from
// there. The reply copies out of the recorder, which dies on return, and its headers are those
// captured when the status was written.
Reply Serve(const std::vector<std::pair<std::string, std::string>>& headers, std::string method = "GET") {
  ResponseRecorder w;
  w.Headers().Set("ETag", "\"abc\"");
  Request r;
  r.method = std::move(method);
  for (const auto& [k, v] : headers) r.header.Set(k, v);
  ServeContent(w, r, "notes.txt", kModified, kBody);
  return {w.Status(), w.Body(), w.SentHeader()};
}

TEST(ServeContent, ConditionalRequests) {
  // The cases pin the precedence as well as each header alone: a differing If-None-Match gives 200
  // although the date by itself would give 304. A weak tag satisfies If-None-Match but not
  // If-Match, and a matching If-None-Match on POST gives 412 in place of 304.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method;
    int status;
  } cases[] = {
      {"plain", {}, "GET", 200},
      {"if-none-match equal", {{"If-None-Match", "\"abc\""}}, "GET", 304},
      {"if-none-match weak equal", {{"If-None-Match", "W/\"abc\""}}, "GET", 304},
      {"if-none-match in a list", {{"If-None-Match", "\"x\", \"abc\""}}, "GET", 304},
      {"if-none-match star", {{"If-None-Match", "*"}}, "GET", 304},
      {"if-none-match other", {{"If-None-Match", "\"zzz\""}}, "GET", 200},
      {"if-none-match on a write", {{"If-None-Match", "\"abc\""}}, "POST", 412},
      {"if-none-match other wins over the date",
       {{"If-None-Match", "\"zzz\""}, {"If-Modified-Since", kModifiedText}},
       "GET",
       200},
      {"if-modified-since same second", {{"If-Modified-Since", kModifiedText}}, "GET", 304},
      {"if-modified-since earlier", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}, "GET", 200},
      {"if-modified-since in the old form", {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}}, "GET", 304},
      {"if-modified-since in asctime form", {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}, "GET", 304},
      {"if-modified-since not a date", {{"If-Modified-Since", "yesterday"}}, "GET", 200},
      {"if-match equal", {{"If-Match", "\"abc\""}}, "GET", 200},
      {"if-match weak never matches", {{"If-Match", "W/\"abc\""}}, "GET", 412},
      {"if-match other", {{"If-Match", "\"zzz\""}}, "GET", 412},
      {"if-unmodified-since earlier", {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}, "GET", 412},
      {"if-unmodified-since same", {{"If-Unmodified-Since", kModifiedText}}, "GET", 200},
  };
  for (const auto& c : cases) {
    auto got = Serve(c.headers, c.method);
    EXPECT_EQ(got.status, c.status) << c.name;
    // A 200 must bring the full body and both derived headers; for 412 the status alone is
    // compared.
    if (c.status == 200) {
      EXPECT_EQ(got.body, kBody) << c.name;
      EXPECT_EQ(got.header.Get("Last-Modified"), kModifiedText) << c.name;
      EXPECT_EQ(got.header.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
    // The ETag must survive, since the client revalidates with it, while the type of the unsent
    // body must be gone.
    if (c.status == 304) {
      EXPECT_EQ(got.body, "") << c.name;
      EXPECT_FALSE(got.header.Has("Content-Type")) << c.name;
      EXPECT_EQ(got.header.Get("ETag"), "\"abc\"") << c.name;
    }
  }
}

TEST(ServeContent, Ranges) {
  // An empty content_range expects no Content-Range header, as in the cases where the range is
  // ignored and the whole body comes back. In the overlapping case 16 + 15 bytes exceed the 20 of
  // the body.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"first bytes", {{"Range", "bytes=0-4"}}, 206, "01234", "bytes 0-4/20"},
      {"open end", {{"Range", "bytes=15-"}}, 206, "fghij", "bytes 15-19/20"},
      {"suffix", {{"Range", "bytes=-3"}}, 206, "hij", "bytes 17-19/20"},
      {"end past the body is cut", {{"Range", "bytes=18-100"}}, 206, "ij", "bytes 18-19/20"},
      {"suffix longer than the body", {{"Range", "bytes=-50"}}, 206, kBody, "bytes 0-19/20"},
      {"start past the end", {{"Range", "bytes=20-"}}, 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"another unit is ignored", {{"Range", "items=1-2"}}, 200, kBody, ""},
      {"malformed is ignored", {{"Range", "bytes=5-2"}}, 200, kBody, ""},
      {"if-range with our tag", {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}}, 206, "01", "bytes 0-1/20"},
      {"if-range with another tag", {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}, 200, kBody, ""},
      {"if-range with our date", {{"Range", "bytes=0-1"}, {"If-Range", kModifiedText}}, 206, "01", "bytes 0-1/20"},
      {"overlapping ranges send everything", {{"Range", "bytes=0-15,5-19"}}, 200, kBody, ""},
  };
  for (const auto& c : cases) {
    auto got = Serve(c.headers);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
    EXPECT_EQ(got.header.Get("Content-Range"), c.content_range) << c.name;
    // The 416 reply is written by Error, so its length is not checked here.
    if (c.status != 416) {
      EXPECT_EQ(got.header.Get("Content-Length"), std::to_string(got.body.size())) << c.name;
    }
  }
}

TEST(ServeContent, SeveralRangesComeAsMultipart) {
  // The space after the comma is deliberate input: specs are trimmed. "-2" resolves to bytes
  // 18-19, and the 4 bytes in total stay under the body's 20, so both ranges are kept.
  auto got = Serve({{"Range", "bytes=0-1, -2"}});
  ASSERT_EQ(got.status, 206);
  const std::string type = got.header.Get("Content-Type");
  // Fatal on mismatch, because the boundary is cut from this value next.
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  // The boundary is random for each reply, so the expected body is assembled around the one
  // received.
  const std::string b = type.substr(type.find('=') + 1);
  EXPECT_EQ(got.body, "--" + b +
                          "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-1/20\r\n\r\n01" +
                          "\r\n--" + b +
                          "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 18-19/20\r\n\r\nij" +
                          "\r\n--" + b + "--\r\n");
  // Confirms that the total computed before sending equals the bytes really written, delimiters
  // included.
  EXPECT_EQ(got.header.Get("Content-Length"), std::to_string(got.body.size()));
}

TEST(ServeContent, HeadSendsHeadersOnly) {
  auto got = Serve({{"Range", "bytes=0-4"}}, "HEAD");
  EXPECT_EQ(got.status, 206);
  EXPECT_EQ(got.body, "");
  // Five is the length a GET for 0-4 would send, announced here with an empty body.
  EXPECT_EQ(got.header.Get("Content-Length"), "5");
}

TEST(ServeContent, TypeFromTheWriterThenTheNameThenTheBytes) {
  ResponseRecorder given;
  given.Headers().Set("Content-Type", "image/png");
  Request r;
  r.method = "GET";
  // Name and bytes both suggest text, so image/png shows that the preset type wins. The {} is the
  // zero modification time, hence no Last-Modified.
  ServeContent(given, r, "x.txt", {}, "hello");
  EXPECT_EQ(given.SentHeader().Get("Content-Type"), "image/png");
  EXPECT_FALSE(given.SentHeader().Has("Last-Modified"));
  ResponseRecorder sniffed;
  // With no preset type and no extension, the leading bytes are what is left to decide from.
  ServeContent(sniffed, r, "noext", {}, "%PDF-1.4");
  EXPECT_EQ(sniffed.SentHeader().Get("Content-Type"), "application/pdf");
}

TEST(ParseHTTPDate, RoundTrips) {
  auto t = ParseHTTPDate(kModifiedText);
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatHTTPDate(*t), kModifiedText);
  // The date is valid up to the extra word; parsing must consume the whole string to succeed.
  EXPECT_FALSE(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"));
}

}  // namespace
}  // namespace tovrani::net

/*
 * Drives the web tools against a local HTTP server and checks their JSON replies, with table tests
 * for the plain text and address functions beside them. A fixture test calls the handler, the
 * injected lookup turns the test host names into fixed addresses, and the server picks its reply
 * by path and query. Every request target is logged under a mutex, so a test can also prove that a
 * request never arrived. The server has to be listening before the handler is set up, because the
 * base URLs and the address policy are built from the port it was given.
 */
#include "brelm/tools/webtools/webtools.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "net/server.hpp"

namespace tovrani::brelm::tools::webtools {
namespace {

// A file that cannot be opened gives an empty string, not an error, so a wrong WEBTOOLS_TESTDATA
// shows up as empty pages and failed expectations further on.
std::string testdata(const std::string& name) {
  std::ifstream f(std::string(WEBTOOLS_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Serves the stored search pages and test pages on 127.0.0.1; the handler reaches it through
// the name "fake.test", which the injected lookup resolves to loopback.
class Web : public ::testing::Test {
 protected:
  void SetUp() override {
    srv.handler = [this](net::ResponseWriter& w, net::Request& r) { Serve(w, r); };
    ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
    ASSERT_TRUE(srv.Start());
    // Port 0 lets the system pick a free port, so the real one is read from the text after the
    // last colon of the bound address.
    port = std::stoi(srv.Addr().substr(srv.Addr().rfind(':') + 1));
    base = "http://fake.test:" + std::to_string(port);
    // Both search services share one server; Serve tells them apart by path, /html/ for the
    // results page and / with format=json for the instant answer.
    h.SearchHTMLBase = base;
    h.SearchInstantBase = base;
    h.Lookup = [](const std::string& host) -> base::Result<std::vector<std::string>> {
      if (host == "fake.test" || host == "public.example") return std::vector<std::string>{"127.0.0.1"};
      // One public and one private address: a check that looked only at the first would let this
      // host through.
      if (host == "intranet.example") return std::vector<std::string>{"93.184.216.34", "10.1.2.3"};
      return base::Fail("Could not resolve host: " + host);
    };
    // Loopback is opened for the server's own port alone. The port is captured by value, so copies
    // of the handler do not depend on the fixture's field.
    int p = port;
    h.Allow = [p](const std::string& ip, int at) { return PublicAddress(ip) || (ip == "127.0.0.1" && at == p); };
  }
  // The server's handler uses mu and seen, which are destroyed before srv, so the server is
  // stopped while the fixture is still whole. GoogleTest runs this even when an assertion in SetUp
  // fails.
  void TearDown() override { srv.Stop(); }

  void Serve(net::ResponseWriter& w, net::Request& r) {
    {
      // Logged before routing, so even a path that ends in the 500 reply leaves a trace. The lock
      // ends with this block and is not held while the reply is written.
      std::lock_guard lk(mu);
      seen.push_back(r.target);
    }
    std::string q = r.Query().Get("q");
    auto send = [&](int status, const std::string& body) {
      w.WriteHeader(status);
      (void)w.Write(body);
    };
    if (r.path == "/html/") {
      if (q == "forbidden") return send(403, "no");
      if (q.starts_with("five")) return send(200, testdata("results.html"));
      // A page with no results sends the handler on to the instant answer, which is how the
      // queries "abstract" and "nothing" get there.
      return send(200, "<html>nothing</html>");
    }
    if (r.path == "/" && r.Query().Get("format") == "json") {
      if (q == "abstract") return send(200, testdata("instant.json"));
      return send(200, R"({"AbstractText":"","Heading":""})");
    }
    if (r.path == "/page") return send(200, testdata("page.html"));
    if (r.path == "/missing") return send(404, "<title>Gone</title><p>not here</p>");
    if (r.path == "/text") return send(200, std::string(std::stoul(r.Query().Get("n")), 'x'));
    if (r.path == "/links") {
      std::string b;
      // Thirty links, five more than web_extract returns, so that its cap of 25 shows.
      for (int i = 0; i < 30; ++i)
        b += "<a href=\"https://example.org/" + std::to_string(i) + "\">link " + std::to_string(i) + "</a>\n";
      return send(200, b);
    }
    if (r.path == "/hop") {
      // The target goes out as the decoded query value, so each hop removes one layer of percent
      // encoding.
      w.Headers().Set("Location", r.Query().Get("to"));
      return send(302, "");
    }
    send(500, "unexpected");
  }

  Json Call(const std::string& tool, Json args) { return h.Handle(tool, args); }
  std::string Fetchable(const std::string& path) { return base + path; }

  net::Server srv;
  int port = 0;
  std::string base;
  Handler h;
  std::mutex mu;
  std::vector<std::string> seen;
};

TEST_F(Web, SearchParsesStoredResultsPage) {
  Json r = Call("web_search", {{"query", "five results"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["engine"], "duckduckgo");
  EXPECT_EQ(r["query"], "five results");
  // Whole objects are compared, so an extra or missing key fails too. The title keeps "&lt;"
  // because entities are decoded in one pass, and a result without a snippet stays in the list
  // with an empty one.
  Json want = Json::array({
      {{"title", "Example A &lt;tag>"},
       {"url", "https://example.org/a?x=1&y=2"},
       {"snippet", "First snippet here"},
       {"source", "duckduckgo"}},
      {{"title", "Plain C"}, {"url", "https://example.com/c"}, {"snippet", "Fourth—snippet"}, {"source", "duckduckgo"}},
      {{"title", "Plain D"}, {"url", "https://example.com/d"}, {"snippet", ""}, {"source", "duckduckgo"}},
  });
  EXPECT_EQ(r["results"], want);
  EXPECT_EQ(r["count"], 3);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen.front(), "/html/?q=five+results");
  }
  struct Case {
    Json max;
    std::size_t want;
  };
  // The stored page has three results, so 3 means that nothing was cut. 2.9 is cut down to 2,
  // while the string "1" and the out-of-range 0 are not taken as limits of one.
  for (const Case& c : {Case{1, 1}, Case{2.9, 2}, Case{"1", 3}, Case{0, 3}, Case{21, 3}}) {
    EXPECT_EQ(Call("web_search", {{"query", "five"}, {"max_results", c.max}})["results"].size(), c.want) << c.max;
  }
}

TEST_F(Web, SearchFallbacksAndErrors) {
  struct Case {
    std::string query;
    Json want;
  };
  // A 403 from the results page ends the search with an error and does not fall back to the
  // instant answer. When both sources are empty the reply is still ok, with results null and not
  // an empty array. The snippet holds a backslash and an n, not a line break.
  const Case cases[] = {
      {"forbidden", {{"error", "search failed: duckduckgo http 403"}}},
      {"abstract",
       {{"ok", true},
        {"query", "abstract"},
        {"engine", "duckduckgo"},
        {"count", 1},
        {"results", Json::array({{{"title", "Tovrani"},
                                  {"url", "https://example.org/tovrani"},
                                  {"snippet", "Tovrani is a \"local\" agent.\\nSecond line"},
                                  {"source", "duckduckgo_abstract"}}})}}},
      {"nothing", {{"ok", true}, {"query", "nothing"}, {"engine", "duckduckgo"}, {"count", 0}, {"results", nullptr}}},
      {"  ", {{"error", "query is required"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Call("web_search", {{"query", c.query}}), c.want) << c.query;
  EXPECT_EQ(Call("web_search", {{"query", 7}}), Json({{"error", "query is required"}}));
  EXPECT_EQ(Call("web_crawl", Json::object()), Json({{"error", "Unknown web tool: web_crawl"}}));
}

TEST(CheckURL, Table) {
  struct Case {
    std::string url, err;
  };
  const std::string bad = "url must be a valid http(s) URL";
  const Case cases[] = {
      {"ftp://example.org/x", bad},
      {"http:///path", bad},
      {"example.org", bad},
      {"http://LOCALHOST:8080/x", "refusing to fetch private/loopback address \"localhost\""},
      {"http://[::1]:80/", "refusing to fetch private/loopback address \"::1\""},
      {"http://127.0.0.2/", "refusing to fetch private/loopback address \"127.0.0.2\""},
      {"https://10.0.0.1/", "refusing to fetch private/loopback address \"10.0.0.1\""},
      {"http://192.168.1.1/", "refusing to fetch private/loopback address \"192.168.1.1\""},
      {"http://169.254.169.254/", "refusing to fetch private/loopback address \"169.254.169.254\""},
      {"http://172.16.0.1/", "refusing to fetch private/loopback address \"172.16.0.1\""},
      {"http://172.31.9.9/", "refusing to fetch private/loopback address \"172.31.9.9\""},
      {"http://172.32.0.1/", ""},
      {"http://172.15.0.1/", ""},
      {" HTTPS://Example.org/a ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckURL(c.url), c.err) << c.url;
}

TEST(PublicAddress, Table) {
  for (std::string ip : {"127.0.0.1", "10.2.3.4", "172.20.0.1", "192.168.0.1", "169.254.1.1", "100.64.0.1",
                         "100.127.255.254", "0.0.0.0", "224.0.0.1", "255.255.255.255", "::", "::1", "::ffff:127.0.0.1",
                         "::ffff:10.0.0.1", "fe80::1", "fd00::1", "ff02::1", "not-an-ip"}) {
    EXPECT_FALSE(PublicAddress(ip)) << ip;
  }
  for (std::string ip : {"93.184.216.34", "100.128.0.1", "172.32.0.1", "2606:4700::1111", "::ffff:93.184.216.34"}) {
    EXPECT_TRUE(PublicAddress(ip)) << ip;
  }
}

TEST_F(Web, ResolvedAddressesAreChecked) {
  Handler strict = h;
  strict.Allow = nullptr;  // the default policy: public addresses only
  std::string p = std::to_string(port);
  struct Case {
    const Handler* with;
    std::string url, host;
  };
  const Case cases[] = {
      {&strict, "http://public.example:" + p + "/page", "public.example"},
      {&strict, "http://[::ffff:127.0.0.1]:" + p + "/page", "::ffff:127.0.0.1"},
      {&strict, "http://0.0.0.0:" + p + "/page", "0.0.0.0"},
      {&strict, "http://100.64.1.1:" + p + "/page", "100.64.1.1"},
      {&h, Fetchable("/hop?to=http://127.0.0.1:" + p + "/page"), "127.0.0.1"},
      {&h, Fetchable("/hop?to=http://intranet.example/x"), "intranet.example"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.with->Handle("web_fetch", {{"url", c.url}}),
              Json({{"error", "refusing to fetch private/loopback address \"" + c.host + "\""}}))
        << c.url;
  }
  std::lock_guard lk(mu);
  // Redirect requests are logged as /hop?..., so a target that starts with /page could only come
  // from a fetch that got past the checks.
  for (const auto& t : seen) EXPECT_FALSE(t.starts_with("/page")) << t;  // nothing reached the target
}

TEST_F(Web, RedirectsAreFollowedAndBounded) {
  std::string inner = Fetchable("/page");
  Json r = Call("web_fetch", {{"url", Fetchable("/hop?to=" + inner)}});
  EXPECT_EQ(r["status"], 200) << r.dump();
  EXPECT_EQ(r["title"], "The &lt; Page");
  h.MaxRedirects = 2;
  // Three nested redirects, one decoded per hop: /hop?to=/hop%3Fto%3D/page, then /hop?to=/page,
  // then /page. The limit of 2 is spent on reaching the third /hop, so its own redirect is not
  // followed.
  std::string loop = Fetchable("/hop?to=/hop%3Fto%3D/hop%253Fto%253D/page");
  EXPECT_EQ(Call("web_fetch", {{"url", loop}}), Json({{"error", "fetch failed: stopped after 2 redirects"}}));
}

TEST_F(Web, FetchAndExtract) {
  Json page = Call("web_fetch", {{"url", Fetchable("/page")}});
  EXPECT_EQ(page["ok"], true);
  EXPECT_EQ(page["url"], Fetchable("/page"));
  const std::string text = page["text"];
  EXPECT_NE(text.find("source=\"web\""), std::string::npos);
  EXPECT_NE(text.find("The &lt; Page\nHeading\nOne two's bold\nX link relative"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_FALSE(page.contains("truncated"));

  // An HTTP error status is not a fetch failure: ok turns false, but the status and the parsed
  // page are still returned.
  Json gone = Call("web_fetch", {{"url", Fetchable("/missing")}});
  EXPECT_EQ(gone["ok"], false);
  EXPECT_EQ(gone["status"], 404);
  EXPECT_EQ(gone["title"], "Gone");

  struct Cut {
    std::string tool;
    std::size_t n, keep;
    std::string note;
  };
  // Each cap is tested at its exact length, where no note may appear, and one character above it.
  for (const Cut& c : {Cut{"web_fetch", 12001, 12000, "text capped at 12000 chars"}, Cut{"web_fetch", 12000, 12000, ""},
                       Cut{"web_fetch_raw", 24001, 24000, "raw body capped"}, Cut{"web_fetch_raw", 24000, 24000, ""}}) {
    Json r = Call(c.tool, {{"url", Fetchable("/text?n=" + std::to_string(c.n))}});
    const std::string body = r[c.tool == "web_fetch" ? "text" : "body"];
    // The run of x must reach the cap and end at a line break, and the next check rules out a
    // longer run; together they fix the kept length exactly.
    EXPECT_NE(body.find(std::string(c.keep, 'x') + "\n"), std::string::npos) << c.tool << c.n;
    EXPECT_EQ(body.find(std::string(c.keep + 1, 'x')), std::string::npos) << c.tool << c.n;
    EXPECT_EQ(r.value("truncated", ""), c.note) << c.tool << c.n;
  }

  // The cut counts characters after decoding: "The &lt; " is nine, with the literal "&lt;" taking
  // four of them. Unlike web_fetch, web_extract adds no truncated key here.
  Json ex = Call("web_extract", {{"url", Fetchable("/page")}, {"max_chars", 9}});
  EXPECT_EQ(ex["title"], "The &lt; Page");
  EXPECT_EQ(ex["description"], "A page & more");
  EXPECT_EQ(ex["opengraph"], Json({{"title", "Second"}, {"type", "article"}}));
  EXPECT_EQ(ex["links"], Json::array({{{"url", "https://example.org/x"}, {"text", "X link"}}}));
  EXPECT_NE(ex["text"].get<std::string>().find("\nThe &lt; \n"), std::string::npos) << ex["text"];
  EXPECT_FALSE(ex.contains("truncated"));
  EXPECT_EQ(Call("web_extract", {{"url", Fetchable("/links")}})["links"].size(), 25u);
  // Neither 0 nor 50000 is used as given; both end at 12000 characters.
  for (Json m : {Json(0), Json(50000)}) {
    std::string t = Call("web_extract", {{"url", Fetchable("/text?n=12001")}, {"max_chars", m}})["text"];
    EXPECT_NE(t.find(std::string(12000, 'x') + "\n"), std::string::npos);
    EXPECT_EQ(t.find(std::string(12001, 'x')), std::string::npos);
  }
  EXPECT_EQ(Call("web_extract", {{"url", Fetchable("/missing")}})["links"], nullptr);
  EXPECT_EQ(Call("web_fetch", {{"url", "http://nowhere.test/"}}),
            Json({{"error", "fetch failed: Could not resolve host: nowhere.test"}}));
}

// An entity missing from the table, such as &copy;, stays as written. No-break and em spaces
// collapse like ordinary white space. Closing tags end a line in either letter case, while the
// <br/> between b and c leaves just a space.
TEST(Text, EntitiesAndWhiteSpace) {
  EXPECT_EQ(DecodeEntities("&amp;lt; &lt;b&gt; &quot;&#39;&#x27;&nbsp;&mdash;&ndash;&hellip; &copy;"),
            "&lt; <b> \"'' —–… &copy;");
  EXPECT_EQ(CleanHTML("  <b>a</b>\u00a0\u2003 b\n\tc "), "a b c");
  EXPECT_EQ(HTMLToText("<p>a</p><br>b<br/>c</BR><script>x</script><li>d</li>  \n\n e"), "a\nb c\nd\ne");
}

TEST_F(Web, HostConfinement) {
  auto set =
      scopes::New({scopes::Parse("host:example.org", "test").value(), scopes::Parse("path:/tmp", "test").value()});
  ASSERT_TRUE(set);
  std::string asked;
  // The lambda holds asked and set by reference, so both must outlive every call made through h in
  // this test.
  h.Scopes = [&](std::string_view s) {
    asked = s;
    return *set;
  };
  // The lookup error is the proof of passing: a subdomain of example.org in mixed case got through
  // confinement and failed only at name resolution. The session id is what the scope lookup is
  // asked for.
  EXPECT_EQ(Call("web_fetch", {{"url", "http://Docs.Example.ORG/x"}, {"session_id", "s9"}}),
            Json({{"error", "fetch failed: Could not resolve host: docs.example.org"}}));
  EXPECT_EQ(asked, "s9");
  const std::string other =
      "this vaulet is confined to example.org and evil.test is not one of them — add `host:evil.test` "
      "to its allowed list if it should be reachable";
  // evil.test is unknown to the injected lookup as well, so getting this error and not a resolve
  // error shows that confinement is checked first. The path scope does not appear among the
  // allowed hosts.
  EXPECT_EQ(Call("web_extract", {{"url", "https://evil.test/"}}), Json({{"error", other}}));
  EXPECT_EQ(Call("web_fetch", {{"url", "::nope"}}),
            Json({{"error",
                   "this vaulet is confined to a valid http(s) host and that URL is not one of them — add "
                   "`host:that URL` to its allowed list if it should be reachable"}}));
  // Searching still works under confinement, although the search host is not in the allowed list.
  EXPECT_EQ(Call("web_search", {{"query", "nothing"}})["ok"], true);
}

}  // namespace
}  // namespace tovrani::brelm::tools::webtools

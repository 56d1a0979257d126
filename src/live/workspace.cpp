// The workspace views: the Viruri explorer over the project and data folders, and the Zez Izi
// views of the project's code graph and recent turn traces.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/json_strict.hpp"
#include "base/strings.hpp"
#include "live/routes.hpp"
#include "net/serve_content.hpp"
#include "trace/trace.hpp"
#include "viruri/viruri.hpp"

namespace tovrani::live {

namespace {

namespace strict = base::json::strict;
using base::json::Json;

// Built anew for each request, so a route works with the project root the server reports at that
// moment. The launch folder comes from the injected dependency when that is set, and from the
// environment variable otherwise.
viruri::RootResolver Resolver(const ServerPtr& s) {
  return viruri::RootResolver(s->projectRoot(), s->deps.data_dir,
                              s->deps.launch_cwd.value_or(s->deps.env.GetOr("TOVRANI_LAUNCH_CWD")));
}

// A Viruri error as plain text with the status its kind and text call for.
void viruriError(net::ResponseWriter& w, const base::Error& err) {
  net::Error(w, err.Message(), viruri::StatusFor(err));
}

// Everything sent through here is marked no-store, because files, databases and traces can change
// between two requests and a stored copy would show old state.
void Reply(net::ResponseWriter& w, const base::json::Object& o) {
  net::WriteJSONText(w, net::kStatusOK, o.Marshal(), net::Cache::kNoStore);
}

// T needs a ToObject() method. The error branch sends its own status and returns, so exactly one
// reply is written.
template <class T>
void ReplyResult(net::ResponseWriter& w, const base::Result<T>& r) {
  if (!r) return viruriError(w, r.error());
  Reply(w, r->ToObject());
}

// A decimal query parameter; absent or malformed is 0.
int64_t IntParam(const net::Request& r, std::string_view key) {
  std::string v = r.QueryValue(key);
  std::string_view t = v;
  // std::from_chars takes a leading minus but rejects a plus, so one plus is dropped by hand: "+5"
  // is read as 5.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  int64_t out = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // The whole text has to be consumed: "12x" stops at the x and gives 0, as does a number too
  // large for 64 bits. Callers therefore can't tell a bad value from a real 0.
  return ec == std::errc() && p == t.data() + t.size() && !t.empty() ? out : 0;
}

// The request's JSON object body; nullopt when it is none.
std::optional<Json> BodyObject(net::Request& r) {
  auto body = r.ReadAll();
  if (!body) return std::nullopt;
  // A failed read, invalid JSON and valid JSON of another kind, such as an array, all end as
  // nullopt, so the routes need only one check before answering 400.
  auto doc = strict::Parse(*body);
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

void BadRequest(net::ResponseWriter& w) { net::Error(w, "bad request", net::kStatusBadRequest); }

net::Handler Roots(const ServerPtr& s) {
  return [s](net::ResponseWriter& w, net::Request&) {
    std::vector<base::json::Object> roots;
    for (const auto& root : Resolver(s).Roots()) roots.push_back(root.ToObject());
    base::json::Object o;
    o.Add("roots", std::move(roots));
    Reply(w, o);
  };
}

net::Handler ListRoute(const ServerPtr& s) {
  return [s](net::ResponseWriter& w, net::Request& r) {
    ReplyResult(w, viruri::List(Resolver(s), r.QueryValue("root"), r.QueryValue("path")));
  };
}

void WriteFileRoute(const ServerPtr& s, net::ResponseWriter& w, net::Request& r) {
  auto body = BodyObject(r);
  std::string content;
  bool force = false;
  // This pointer leads into *body, so body has to stay alive and unmodified until the time has
  // been read from it.
  const Json* mtime = body ? strict::Member(*body, "mtime_ns") : nullptr;
  // The test of body comes first because the calls after it dereference it; the short circuit
  // keeps them from running on an empty optional.
  if (!body || !strict::GetStr(*body, "content", content) || !strict::GetBool(*body, "force", force))
    return BadRequest(w);
  // An empty optional means the caller stated no expected modification time, which is the case for
  // a missing or null mtime_ns. A value that can't be read as a time is answered with 400 instead
  // of being treated as missing, so a garbled expectation never turns into none.
  std::optional<viruri::NanoTime> expected;
  if (mtime && !mtime->is_null()) {
    auto t = viruri::NanoTimeFromJson(*mtime);
    if (!t) return BadRequest(w);
    expected = *t;
  }
  ReplyResult(w, viruri::WriteFile(Resolver(s), r.QueryValue("root"), r.QueryValue("path"), expected, content, force));
}

net::Handler FileRoute(const ServerPtr& s) {
  return [s](net::ResponseWriter& w, net::Request& r) {
    // The route table names GET and POST for this handler, so whatever is not a GET is handled as
    // a write.
    if (r.method == "GET")
      return ReplyResult(w, viruri::ReadFile(Resolver(s), r.QueryValue("root"), r.QueryValue("path")));
    WriteFileRoute(s, w, r);
  };
}

net::Handler EntryRoute(const ServerPtr& s) {
  return [s](net::ResponseWriter& w, net::Request& r) {
    // Root and path come from the JSON body here, not from the query as in the other explorer
    // routes.
    auto body = BodyObject(r);
    std::string op, root, path, to;
    if (!body || !strict::GetStr(*body, "op", op) || !strict::GetStr(*body, "root", root) ||
        !strict::GetStr(*body, "path", path) || !strict::GetStr(*body, "to", to)) {
      return BadRequest(w);
    }
    ReplyResult(w, viruri::EntryOp(Resolver(s), op, root, path, to));
  };
}

net::Handler SearchRoute(const ServerPtr& s) {
  return [s](net::ResponseWriter& w, net::Request& r) {
    // The request's context goes along with the search. tool_path is dereferenced without a check,
    // so it has to be set before this route is called.
    auto hits = viruri::Search(r.ctx, Resolver(s), r.QueryValue("root"), r.QueryValue("path"), r.QueryValue("q"),
                               *s->deps.tool_path);
    if (!hits) return viruriError(w, hits.error());
    std::vector<base::json::Object> list;
    for (const auto& h : *hits) list.push_back(h.ToObject());
    base::json::Object o;
    o.Add("ok", true);
    // No hits is written as an explicit empty array, so a client can loop over hits without
    // testing for another type.
    if (list.empty())
      o.Add("hits", Json::array());
    else
      o.Add("hits", std::move(list));
    // True means there may be more: a search that finds exactly kMaxHits entries reports it as
    // well, since the size alone can't tell a full list from a cut one.
    o.Add("capped", hits->size() >= viruri::kMaxHits);
    Reply(w, o);
  };
}

// The comparison is exact and the list is lower case, so the extension has to be lowered first, as
// MediaRoute does with LowerExt; ".PNG" itself would not match.
bool MediaExt(const std::string& ext) {
  for (std::string_view e : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg", ".bmp", ".ico", ".avif"}) {
    if (ext == e) return true;
  }
  return false;
}

net::Handler MediaRoute(const ServerPtr& s) {
  return [s](net::ResponseWriter& w, net::Request& r) {
    auto t = Resolver(s).Resolve(r.QueryValue("root"), r.QueryValue("path"));
    if (!t) return viruriError(w, t.error());
    const std::string ext = viruri::LowerExt(t->abs.string());
    // The extension is judged before the file is looked at, so an unsupported type gets 415 even
    // when no such file exists.
    if (!MediaExt(ext)) {
      return net::Error(w, "Viruri media preview supports PNG, JPEG, GIF, WebP, AVIF, BMP, ICO, and SVG", 415);
    }
    struct stat st {};
    // stat follows symbolic links, so a link to a folder is refused like the folder itself. A
    // failed stat and a folder share one message.
    if (::stat(t->abs.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
      return viruriError(w, base::Error("media file not found"));
    // Checking the size first gives a clear message without loading the file. The same cap is
    // passed to the read below, because the file can grow between the two calls.
    if (st.st_size > viruri::kMaxImageBytes) return viruriError(w, base::Error("image is too large for preview"));
    auto data = base::ReadRegularFile(t->resolved, viruri::kMaxImageBytes);
    if (!data) return viruriError(w, data.error());
    std::string type = net::TypeByExtension(ext);
    // The bytes are examined only when the extension yields no type.
    if (type.empty()) type = net::DetectContentType(*data);
    base::json::Object o;
    o.Add("ok", true).Add("mime_type", type).Add("data_base64", base::Base64Encode(*data));
    // This is the length of the file's own bytes, not of the encoded text: a 3-byte file reports 3
    // while its base64 form has 4 characters.
    o.Add("size", static_cast<int64_t>(data->size()));
    Reply(w, o);
  };
}

// A file served with ranges and validators from an open descriptor.
void ServeFile(net::ResponseWriter& w, net::Request& r, const viruri::DownloadTarget& t) {
  auto opened = viruri::OpenDownload(t.abs, t.name);
  if (!opened) return viruriError(w, opened.error());
  // From here on this function owns the descriptor, and each way out has to close it.
  const int fd = *opened;
  struct stat st {};
  // The open descriptor is examined, not the path, so the type, size and time belong to the very
  // file that is read below even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return viruriError(w, base::Errorf("{} is not a regular file or folder", base::QuoteGo(t.name)));
  }
  // Seconds and nanoseconds are added first and then converted to the system clock's own tick,
  // which may be coarser than a nanosecond.
  auto modtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // The callback holds the plain descriptor number, so it must not be called after ServeContent
  // has returned and the descriptor is closed.
  net::ServeContent(w, r, t.name, modtime, static_cast<int64_t>(st.st_size),
                    [fd](char* buf, std::size_t n, int64_t off) -> base::Result<std::size_t> {
                      // pread takes the offset with each call and leaves the file position alone,
                      // so ranges can be read in any order. It may deliver fewer than n bytes, and
                      // 0 at the end of the file; the count is passed on as it is.
                      ssize_t got = ::pread(fd, buf, n, off);
                      if (got < 0) return base::Fail(base::SysError("read", errno));
                      return static_cast<std::size_t>(got);
                    });
  ::close(fd);
}

void ServeFolder(net::ResponseWriter& w, net::Request& r, const viruri::DownloadTarget& t) {
  // The folder is surveyed before anything is sent: the totals go into headers, and a failure at
  // this stage can still be answered with an error status.
  auto plan = viruri::PlanArchive(r.ctx, t.abs);
  if (!plan) {
    // A finished context means nobody is waiting for the answer, so none is written.
    if (r.ctx.Done()) return;
    return viruriError(w, plan.error());
  }
  w.Headers().Set("X-Tovrani-Archive-Files", std::to_string(plan->files));
  w.Headers().Set("X-Tovrani-Archive-Bytes", std::to_string(plan->bytes));
  w.Headers().Set("X-Tovrani-Archive-Symlinks", std::to_string(plan->symlinks));
  w.WriteHeader(net::kStatusOK);
  // A HEAD request gets the totals from the headers without the cost of building the archive.
  if (r.method == "HEAD") return;
  // For "photos.zip" the length is 10, so the first 6 characters, "photos", become the prefix. The
  // name must end in a four-character suffix for this to hold.
  std::string prefix = t.name.substr(0, t.name.size() - 4);  // without ".zip"
  auto st = viruri::WriteArchive(r.ctx, t.abs, prefix, [&](std::string_view b) { return w.Write(b); });
  // The 200 status is already out, so a failure halfway can't become an error reply and is only
  // logged. A cancelled request is not logged.
  if (!st && !r.ctx.Done()) StdLog(fmt::format("viruri: archive {}: {}", t.abs.string(), st.error().Message()));
}

net::Handler DownloadRoute(const ServerPtr& s) {
  return [s](net::ResponseWriter& w, net::Request& r) {
    auto t = viruri::ResolveDownload(Resolver(s), r.QueryValue("root"), r.QueryValue("path"));
    if (!t) return viruriError(w, t.error());
    // Set before the branch so that files and folders share them. Together they have a browser
    // save the bytes as a download and not guess a type to display.
    w.Headers().Set("Content-Type", "application/octet-stream");
    w.Headers().Set("X-Content-Type-Options", "nosniff");
    w.Headers().Set("Content-Disposition", contentDisposition(t->name));
    if (t->is_dir) return ServeFolder(w, r, *t);
    ServeFile(w, r, *t);
  };
}

net::Handler PreviewRoute(const ServerPtr& s) {
  return [s](net::ResponseWriter& w, net::Request& r) {
    ReplyResult(w, viruri::PreviewHTML(Resolver(s), r.QueryValue("root"), r.QueryValue("path")));
  };
}

net::Handler DatabaseRoute(const ServerPtr& s) {
  return [s](net::ResponseWriter& w, net::Request& r) {
    ReplyResult(w, viruri::Metadata(Resolver(s), r.QueryValue("root"), r.QueryValue("path")));
  };
}

net::Handler RowsRoute(const ServerPtr& s) {
  return [s](net::ResponseWriter& w, net::Request& r) {
    // A missing or malformed offset or limit arrives as 0; what 0 means is left to ObjectRows.
    ReplyResult(w, viruri::ObjectRows(Resolver(s), r.QueryValue("root"), r.QueryValue("path"), IntParam(r, "offset"),
                                      r.QueryValue("object"), IntParam(r, "limit")));
  };
}

net::Handler QueryRoute(const ServerPtr& s) {
  return [s](net::ResponseWriter& w, net::Request& r) {
    auto body = BodyObject(r);
    std::string sql;
    int64_t offset = 0, limit = 0;
    // The statement and its paging come from the body, while root and path, which pick the
    // database, stay in the query.
    if (!body || !strict::GetStr(*body, "sql", sql) || !strict::GetInt(*body, "offset", offset) ||
        !strict::GetInt(*body, "limit", limit)) {
      return BadRequest(w);
    }
    ReplyResult(w, viruri::Query(Resolver(s), r.QueryValue("root"), r.QueryValue("path"), offset, sql, limit));
  };
}

net::Handler TracesRoute(const ServerPtr& s) {
  // Only the trace store is captured, as nothing else of the server is needed to answer.
  return [traces = s->deps.traces](net::ResponseWriter& w, net::Request& r) {
    int64_t n = IntParam(r, "n");
    // A count outside 1 to 500 is replaced by 50, not moved to the nearer bound: a missing n is
    // read as 0 and gives 50, and so does 501.
    if (n < 1 || n > 500) n = 50;
    const std::string session = r.QueryValue("session_id");
    auto records = traces->RecentLines(session, static_cast<int>(n));
    std::string list = "[";
    // The records are JSON text already, so they are joined by hand and added raw below, without
    // being parsed again. Each one has to be a complete JSON value, or the whole reply becomes
    // invalid. No records gives "[]".
    for (std::size_t i = 0; i < records.size(); ++i) list += (i ? "," : "") + *records[i];
    list += "]";
    base::json::Object o;
    o.AddRaw("traces", list).Add("count", static_cast<int64_t>(records.size())).Add("session_id", session);
    Reply(w, o);
  };
}

// A Zez Izi route: one tool of the web server's code-graph store, its result as the reply.
net::Handler ZezIzi(const ServerPtr& s, std::function<std::pair<std::string, Json>(const net::Request&)> call) {
  // The callback turns a request into a tool name and its arguments. The store is fetched per
  // request, not when the routes are built, and the status is 200 whatever Handle returns, so a
  // client has to look for a failure in the body.
  return [s, call = std::move(call)](net::ResponseWriter& w, net::Request& r) {
    auto [tool, args] = call(r);
    net::WriteJSON(w, net::kStatusOK, s->zezIziStore()->Handle(tool, args), net::Cache::kNoStore);
  };
}

std::string Trimmed(const net::Request& r, std::string_view key) {
  return std::string(base::TrimSpace(r.QueryValue(key)));
}

}  // namespace

// Builds both forms of the file name: a plain ASCII one in quotes, and a percent-encoded UTF-8 one
// that keeps the exact name for clients that understand filename*.
std::string contentDisposition(std::string_view name) {
  std::string plain;
  for (std::size_t i = 0; i < name.size();) {
    char32_t rune = 0;
    std::size_t n = base::DecodeRune(name, i, rune);
    // A length of 0 is taken as a byte that can't be decoded. It becomes one underscore, and the
    // step of one byte keeps the loop moving.
    if (n == 0) {
      plain += '_';
      ++i;
      continue;
    }
    // One underscore stands for one character, not one byte, so the two bytes of "é" give a single
    // "_". Quotes and backslashes are replaced because they would end or escape the quoted string,
    // and control characters because they don't belong in a header.
    plain += (rune < 32 || rune > 126 || rune == '"' || rune == '\\') ? '_' : static_cast<char>(rune);
    i += n;
  }
  static constexpr const char* hex = "0123456789ABCDEF";
  std::string escaped;
  // This loop works on bytes, so even undecodable ones survive. The unsigned type keeps the shift
  // below within 0 to 15 and the argument of isalnum in its allowed range; 0xC3 becomes "%C3".
  for (unsigned char c : name) {
    if (std::isalnum(c) || std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      escaped += static_cast<char>(c);
    } else {
      escaped += '%';
      escaped += hex[c >> 4];
      escaped += hex[c & 15];
    }
  }
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + escaped;
}

std::vector<Route> WorkspaceRoutes(const ServerPtr& s) {
  using L = LimiterKind;
  using G = Gate;
  // Each row gives the path, the limiter, the gate, the allowed methods and the handler. The file
  // route adds a body cap of its own, since it receives whole file contents.
  return {
      {"/api/viruri/roots", L::kGeneral, G::kGuard, Only({"GET"}), Roots(s)},
      {"/api/viruri/list", L::kGeneral, G::kGuard, Only({"GET"}), ListRoute(s)},
      {"/api/viruri/file", L::kGeneral, G::kGuard, Only({"GET", "POST"}, "GET or POST only"), FileRoute(s),
       kViruriFileBodyCap},
      {"/api/viruri/entry", L::kGeneral, G::kGuard, Only({"POST"}), EntryRoute(s)},
      {"/api/viruri/search", L::kGeneral, G::kGuard, Only({"GET"}), SearchRoute(s)},
      {"/api/viruri/media", L::kGeneral, G::kGuard, Only({"GET"}), MediaRoute(s)},
      {"/api/viruri/download", L::kGeneral, G::kGuard, Only({"GET", "HEAD"}, "method not allowed"), DownloadRoute(s)},
      {"/api/viruri/html-preview", L::kGeneral, G::kGuard, Only({"GET"}), PreviewRoute(s)},
      {"/api/viruri/database", L::kGeneral, G::kGuard, Only({"GET"}), DatabaseRoute(s)},
      {"/api/viruri/database/rows", L::kGeneral, G::kGuard, Only({"GET"}), RowsRoute(s)},
      {"/api/viruri/database/query", L::kGeneral, G::kGuard, Only({"POST"}), QueryRoute(s)},
      {"/api/zez-izi/traces", L::kGeneral, G::kGuard, Only({"GET"}), TracesRoute(s)},
      {"/api/zez-izi/status", L::kGeneral, G::kGuard, Only({"GET"}),
       ZezIzi(s,
              [](const net::Request&) {
                return std::pair{std::string("lumaweb_status"), Json::object()};
              })},
      {"/api/zez-izi/index", L::kGeneral, G::kGuard, Only({"POST"}),
       ZezIzi(s,
              [](const net::Request&) {
                // confirm is set here and not taken from the request, so the client has nothing to
                // send along.
                return std::pair{std::string("lumaweb_index"), Json{{"confirm", true}}};
              })},
      {"/api/zez-izi/files", L::kGeneral, G::kGuard, Only({"GET"}),
       ZezIzi(s,
              [](const net::Request& r) {
                return std::pair{std::string("lumaweb_files"), Json{{"limit", IntParam(r, "limit")}}};
              })},
      {"/api/zez-izi/search", L::kGeneral, G::kGuard, Only({"GET"}),
       ZezIzi(s,
              [](const net::Request& r) {
                return std::pair{
                    std::string("lumaweb_search"),
                    Json{{"query", Trimmed(r, "q")}, {"kind", Trimmed(r, "kind")}, {"limit", IntParam(r, "limit")}}};
              })},
      {"/api/zez-izi/node", L::kGeneral, G::kGuard, Only({"GET"}),
       ZezIzi(s,
              [](const net::Request& r) {
                // Only the exact text "0" turns the code off; a missing parameter or "false"
                // leaves it on.
                return std::pair{std::string("lumaweb_node"),
                                 Json{{"symbol", Trimmed(r, "symbol")}, {"code", r.QueryValue("code") != "0"}}};
              })},
      {"/api/zez-izi/neighbors", L::kGeneral, G::kGuard, Only({"GET"}),
       ZezIzi(s,
              [](const net::Request& r) {
                // Only "callers" selects the callers; a missing or different direction falls back
                // to the callees.
                std::string tool = r.QueryValue("dir") == "callers" ? "lumaweb_callers" : "lumaweb_callees";
                return std::pair{tool, Json{{"symbol", Trimmed(r, "symbol")}, {"limit", IntParam(r, "limit")}}};
              })},
      {"/api/zez-izi/impact", L::kGeneral, G::kGuard, Only({"GET"}),
       ZezIzi(s,
              [](const net::Request& r) {
                return std::pair{std::string("lumaweb_impact"),
                                 Json{{"symbol", Trimmed(r, "symbol")}, {"depth", IntParam(r, "depth")}}};
              })},
  };
}

}  // namespace tovrani::live

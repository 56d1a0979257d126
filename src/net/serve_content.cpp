/*
 * Answers a request for one body by settling the status and headers first and copying bytes last.
 * ServeContent stamps Last-Modified, reads the reply's own ETag once and runs the Check functions,
 * whose Cond results lead to 412, to 304 or on to the range step. ParseRange turns the Range
 * header into clipped start and length pairs, and what remains of them selects 200, 206 or 416.
 * The writer's header map is the shared state: it supplies the ETag and any preset type, and
 * changes to it must come before WriteHeader. The in-memory overload wraps its bytes in a
 * ReadAtFunc and takes the same path.
 */
#include "net/serve_content.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/strings.hpp"

namespace tovrani::net {

namespace {

using Clock = std::chrono::system_clock;

struct ETag {
  std::string opaque;  // with its quotes
  bool weak = false;
};

// The entity tags of an If-Match / If-None-Match value; "*" is reported through any. A value
// that does not parse gives the tags read before the fault.
std::vector<ETag> ParseETags(std::string_view v, bool& any) {
  std::vector<ETag> out;
  any = false;
  std::size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ',')) ++i;
    if (i >= v.size()) break;
    if (v[i] == '*') {
      any = true;
      ++i;
      continue;
    }
    ETag t;
    if (v.substr(i, 2) == "W/") {
      t.weak = true;
      i += 2;
    }
    // Anything but a quoted string ends the parse: "a", b, "c" yields just "a".
    if (i >= v.size() || v[i] != '"') break;
    const auto close = v.find('"', i + 1);
    if (close == std::string_view::npos) break;
    // The quotes stay in and the W/ prefix stays out, so W/"abc" and "abc" hold the same opaque
    // text and differ in weak alone.
    t.opaque = std::string(v.substr(i, close - i + 1));
    out.push_back(std::move(t));
    i = close + 1;
  }
  return out;
}

// A missing or unquoted ETag, or a list of several, counts as having no tag. If-Match then fails
// even for "*", and a tag listed in If-None-Match matches nothing.
std::optional<ETag> OwnETag(ResponseWriter& w) {
  const std::string v = w.Headers().Get("ETag");
  if (v.empty()) return std::nullopt;
  bool any = false;
  auto tags = ParseETags(v, any);
  if (tags.size() != 1) return std::nullopt;
  return tags.front();
}

// Whether a listed tag matches ours: strong comparison for If-Match, weak for If-None-Match.
bool AnyMatches(std::string_view header, const std::optional<ETag>& own, bool strong) {
  bool any = false;
  auto tags = ParseETags(header, any);
  if (!own) return false;
  for (const auto& t : tags) {
    if (t.opaque != own->opaque) continue;
    if (strong && (t.weak || own->weak)) continue;
    return true;
  }
  return false;
}

// HTTP dates carry whole seconds. Without the floor, a body modified at 37.25 s would look newer
// than the :37 its own Last-Modified announced, and date checks would never settle.
Clock::time_point Seconds(Clock::time_point t) { return std::chrono::floor<std::chrono::seconds>(t); }

// kNone means the header is absent or unusable, which lets the next check decide; kTrue means it
// was evaluated and passed.
enum class Cond { kNone, kTrue, kFalse };

// If-Match, then If-Unmodified-Since when If-Match is absent.
Cond CheckIfMatch(const Request& r, const std::optional<ETag>& own) {
  const std::string v = r.header.Get("If-Match");
  if (v.empty()) return Cond::kNone;
  bool any = false;
  auto tags = ParseETags(v, any);
  if (any) return own ? Cond::kTrue : Cond::kFalse;
  return AnyMatches(v, own, true) ? Cond::kTrue : Cond::kFalse;
}

// An unparsable date is ignored, not failed. The bound is inclusive: a modification in the named
// second still passes.
Cond CheckIfUnmodifiedSince(const Request& r, Clock::time_point modtime) {
  const std::string v = r.header.Get("If-Unmodified-Since");
  if (v.empty() || modtime == Clock::time_point{}) return Cond::kNone;
  auto t = ParseHTTPDate(v);
  if (!t) return Cond::kNone;
  return Seconds(modtime) <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfNoneMatch(const Request& r, const std::optional<ETag>& own) {
  const std::string v = r.header.Get("If-None-Match");
  if (v.empty()) return Cond::kNone;
  bool any = false;
  ParseETags(v, any);
  // "*" fails the condition whether or not the reply has a tag, unlike in If-Match, where it needs
  // one.
  if (any) return Cond::kFalse;
  return AnyMatches(v, own, false) ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfModifiedSince(const Request& r, Clock::time_point modtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  const std::string v = r.header.Get("If-Modified-Since");
  if (v.empty() || modtime == Clock::time_point{}) return Cond::kNone;
  auto t = ParseHTTPDate(v);
  if (!t) return Cond::kNone;
  return Seconds(modtime) <= *t ? Cond::kFalse : Cond::kTrue;
}

// If-Range: a strong tag equal to ours, or a date equal to the modification time.
bool IfRangeHolds(const Request& r, const std::optional<ETag>& own, Clock::time_point modtime) {
  const std::string v = std::string(base::TrimSpace(r.header.Get("If-Range")));
  // Without If-Range nothing restricts the Range header, so it applies.
  if (v.empty()) return true;
  if (v.front() == '"' || base::HasPrefix(v, "W/")) {
    bool any = false;
    auto tags = ParseETags(v, any);
    return tags.size() == 1 && own && !tags[0].weak && !own->weak && tags[0].opaque == own->opaque;
  }
  if (modtime == Clock::time_point{}) return false;
  auto t = ParseHTTPDate(v);
  // Equality is required here, not the <= of the other date checks: an older or newer date makes
  // the caller ignore the range and send the whole body.
  return t && *t == Seconds(modtime);
}

// Must run before the status is written. The fields describing a body go because a 304 has none,
// and Last-Modified goes when an ETag is there to validate with.
void NotModified(ResponseWriter& w) {
  Header& h = w.Headers();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (h.Has("ETag")) h.Del("Last-Modified");
  w.WriteHeader(kStatusNotModified);
}

// Copies length bytes from off; false when the client went away or the source failed.
bool Copy(ResponseWriter& w, const ReadAtFunc& read_at, int64_t off, int64_t length) {
  std::string buf(64 * 1024, '\0');
  while (length > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
    auto n = read_at(buf.data(), want, off);
    // Short reads are fine, since off and length advance by what arrived. A read of 0 has to stop
    // the loop, or a source shorter than the promised length would spin here forever.
    if (!n || *n == 0) return false;
    if (!w.Write(std::string_view(buf.data(), *n))) return false;
    off += static_cast<int64_t>(*n);
    length -= static_cast<int64_t>(*n);
  }
  return true;
}

// More ranges than this are served as the whole body: each costs a part header.
constexpr std::size_t kMaxRanges = 64;

}  // namespace

std::optional<std::vector<ByteRange>> ParseRange(std::string_view header, int64_t size) {
  std::string_view v = base::TrimSpace(header);
  if (!base::HasPrefix(v, "bytes=")) return std::nullopt;
  v.remove_prefix(6);
  auto num = [](std::string_view s, int64_t& out) {
    // Eighteen digits stay below 10^18, so the multiplication below cannot overflow int64_t. A
    // longer number makes the whole header invalid.
    if (s.empty() || s.size() > 18) return false;
    int64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    out = n;
    return true;
  };
  std::vector<ByteRange> out;
  bool any_spec = false;
  for (const auto& part : base::Split(v, ",")) {
    std::string_view spec = base::TrimSpace(part);
    if (spec.empty()) continue;
    any_spec = true;
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = base::TrimSpace(spec.substr(0, dash));
    std::string_view b = base::TrimSpace(spec.substr(dash + 1));
    if (a.empty()) {
      int64_t n = 0;
      if (!num(b, n)) return std::nullopt;
      if (n == 0 || size == 0) continue;  // an empty suffix overlaps nothing
      // Clipping first keeps the start from going negative: with size 20, "-3" gives {17, 3} and
      // "-50" gives {0, 20}.
      n = std::min(n, size);
      out.push_back({size - n, n});
      continue;
    }
    int64_t start = 0;
    if (!num(a, start)) return std::nullopt;
    int64_t end = size - 1;
    if (!b.empty()) {
      // Checked before clipping, so "5-2" voids the entire header, while a range merely starting
      // past the end is skipped below and leaves its neighbours standing.
      if (!num(b, end) || end < start) return std::nullopt;
    }
    if (start >= size) continue;
    // With size 20, "18-100" ends at 19 and becomes {18, 2}.
    end = std::min(end, size - 1);
    out.push_back({start, end - start + 1});
  }
  // "bytes=" or "bytes=," names no range at all. Returning the empty list here would turn it into
  // a 416.
  if (!any_spec) return std::nullopt;
  return out;
}

std::optional<Clock::time_point> ParseHTTPDate(std::string_view text) {
  const std::string s(base::TrimSpace(text));
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  for (const char* form : kForms) {
    // Cleared for each form, so fields filled in by a failed attempt do not leak into the next.
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), form, &tm);
    if (end == nullptr || *end != '\0') continue;
    // timegm reads the fields as UTC; mktime would shift them by the local time zone.
    const time_t t = ::timegm(&tm);
    if (t == static_cast<time_t>(-1)) continue;
    return Clock::from_time_t(t);
  }
  return std::nullopt;
}

std::string FormatHTTPDate(Clock::time_point t) {
  const time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, Clock::time_point modtime, int64_t size,
                  const ReadAtFunc& read_at) {
  Header& h = w.Headers();
  // Set ahead of the checks so that early replies can carry it too.
  if (modtime != Clock::time_point{}) h.Set("Last-Modified", FormatHTTPDate(modtime));
  const auto own = OwnETag(w);

  // Preconditions in the order RFC 9110 gives them.
  Cond c = CheckIfMatch(r, own);
  if (c == Cond::kNone) c = CheckIfUnmodifiedSince(r, modtime);
  if (c == Cond::kFalse) {
    w.WriteHeader(412);
    return;
  }
  // If-Modified-Since is consulted just when If-None-Match is absent. A tag that differs (kTrue)
  // goes on to send the body even if the date says nothing changed.
  switch (CheckIfNoneMatch(r, own)) {
    case Cond::kFalse:
      if (r.method == "GET" || r.method == "HEAD") {
        NotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return;
    case Cond::kNone:
      if (CheckIfModifiedSince(r, modtime) == Cond::kFalse) {
        NotModified(w);
        return;
      }
      break;
    case Cond::kTrue: break;
  }

  std::string type = h.Get("Content-Type");
  if (type.empty()) {
    type = TypeByExtension(name);
    if (type.empty()) {
      std::string head(static_cast<std::size_t>(std::min<int64_t>(size, 512)), '\0');
      std::size_t got = 0;
      // The source may return fewer bytes than asked, so reading repeats until the sample is full.
      // A failed or empty read ends it, and the type is judged from what was obtained.
      while (got < head.size()) {
        auto n = read_at(head.data() + got, head.size() - got, static_cast<int64_t>(got));
        if (!n || *n == 0) break;
        got += *n;
      }
      head.resize(got);
      type = DetectContentType(head);
    }
    h.Set("Content-Type", type);
  }
  h.Set("Accept-Ranges", "bytes");

  std::vector<ByteRange> ranges;
  const std::string range_header = r.header.Get("Range");
  if (!range_header.empty() && (r.method == "GET" || r.method == "HEAD") && IfRangeHolds(r, own, modtime)) {
    if (auto parsed = ParseRange(range_header, size)) {
      if (parsed->empty()) {
        h.Set("Content-Range", fmt::format("bytes */{}", size));
        Error(w, "invalid range: failed to overlap", 416);
        return;
      }
      // For size 20, "0-15,5-19" sums to 16 + 15 = 31, which exceeds 20, so ranges stays empty and
      // the reply is a plain 200.
      int64_t sum = 0;
      for (const auto& rg : *parsed) sum += rg.length;
      // Overlapping or very many ranges would send more than the body: send it whole.
      if (sum <= size && parsed->size() <= kMaxRanges) ranges = std::move(*parsed);
    }
  }
  // HEAD runs through the same branches and gets the same status and lengths as GET, leaving out
  // just the bytes.
  const bool body = r.method != "HEAD";

  if (ranges.empty()) {
    h.Set("Content-Length", std::to_string(size));
    w.WriteHeader(kStatusOK);
    if (body) (void)Copy(w, read_at, 0, size);
    return;
  }
  if (ranges.size() == 1) {
    const auto& rg = ranges.front();
    // Content-Range names the last byte inclusively: {15, 5} of 20 becomes "bytes 15-19/20".
    h.Set("Content-Range", fmt::format("bytes {}-{}/{}", rg.start, rg.start + rg.length - 1, size));
    h.Set("Content-Length", std::to_string(rg.length));
    w.WriteHeader(206);
    if (body) (void)Copy(w, read_at, rg.start, rg.length);
    return;
  }
  const std::string boundary = base::RandomHex(15);
  // Part headers are built before anything is sent because Content-Length must count them, the
  // data and the closing delimiter. They keep the body's own type, while the reply's Content-Type
  // becomes the multipart one.
  std::vector<std::string> heads;
  int64_t total = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto& rg = ranges[i];
    heads.push_back(fmt::format("{}--{}\r\nContent-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n",
                                i == 0 ? "" : "\r\n", boundary, type, rg.start, rg.start + rg.length - 1, size));
    total += static_cast<int64_t>(heads.back().size()) + rg.length;
  }
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  total += static_cast<int64_t>(tail.size());
  h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.Set("Content-Length", std::to_string(total));
  w.WriteHeader(206);
  if (!body) return;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // The status and length are already out, so a failure can no longer be reported as an error;
    // sending just stops.
    if (!w.Write(heads[i])) return;
    if (!Copy(w, read_at, ranges[i].start, ranges[i].length)) return;
  }
  (void)w.Write(tail);
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, Clock::time_point modtime,
                  std::string_view data) {
  // The lambda holds a view, not a copy: the caller's bytes must stay alive until ServeContent
  // returns.
  ReadAtFunc read_at = [data](char* buf, std::size_t n, int64_t off) -> base::Result<std::size_t> {
    if (off < 0 || static_cast<std::size_t>(off) >= data.size()) return std::size_t{0};
    const std::size_t k = std::min(n, data.size() - static_cast<std::size_t>(off));
    std::copy_n(data.data() + off, k, buf);
    return k;
  };
  ServeContent(w, r, name, modtime, static_cast<int64_t>(data.size()), read_at);
}

}  // namespace tovrani::net

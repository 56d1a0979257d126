/*
 * Turns durations, strings, floats and times into fixed text forms, and reads durations and times
 * back. Fractions are worked out from integer nanoseconds when formatting, so no digits are lost
 * to rounding. The three RFC 3339 writers share Format, which takes its calendar fields from Split
 * and differs only in how it prints the fraction. Both parsers quote the rejected input with
 * QuoteGo, so control characters in it cannot garble the error message. The Unix helpers at the
 * end convert between clock time and plain numbers.
 */
#include "base/gofmt.hpp"

#include <charconv>
#include <cmath>
#include <ctime>

#include "base/strings.hpp"

namespace tovrani::base {

namespace {

// Appends v/10^prec with trailing fraction zeros trimmed ("1.5", "4").
std::string FracText(uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  uint64_t whole = v / pow, frac = v % pow;
  std::string out = std::to_string(whole);
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Restores the leading zeros to_string drops: 1005 with prec 3 has frac 5, padded to "005",
    // giving "1.005" and not "1.5".
    f.insert(0, prec - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating the lowest int64_t would overflow, so one is added before the sign change and given
  // back as unsigned.
  uint64_t u = neg ? uint64_t(-(n + 1)) + 1 : uint64_t(n);
  std::string out;
  // Below one second a single unit is used, the largest that leaves a whole part of at least 1:
  // 1500 ns gives "1.5\xC2\xB5s".
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = FracText(u, 3) + "\xC2\xB5s";
    } else {
      out = FracText(u, 6) + "ms";
    }
  } else {
    // 93784005000000 ns leaves 4005000000 ns of seconds ("4.005s") and 1563 minutes, which split
    // into 26h and 3m: "26h3m4.005s". Hours are not turned into days.
    uint64_t secs_ns = u % 60000000000ULL;
    uint64_t mins_total = u / 60000000000ULL;
    out = FracText(secs_ns, 9) + "s";
    // Once a larger unit is present the smaller ones are printed even when zero, as in "1h0m0s".
    if (mins_total > 0) {
      uint64_t mins = mins_total % 60, hours = mins_total / 60;
      out = std::to_string(mins) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// Adds up number and unit pairs until the text is used up: "1h30m" is 3600e9 + 30 * 60e9 = 5400e9
// ns. The pairs may come in any order, and one leading sign covers the whole sum.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  std::string orig(s);
  if (s.empty()) return Fail("time: invalid duration " + QuoteGo(orig));
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one value accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail("time: invalid duration " + QuoteGo(orig));
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == 0) return Fail("time: invalid duration " + QuoteGo(orig));
    std::string num(s.substr(0, i));
    if (num == ".") return Fail("time: invalid duration " + QuoteGo(orig));
    s.remove_prefix(i);
    // The unit runs up to the next digit or dot, so in "1h30m" it stops before the 3.
    std::size_t j = 0;
    while (j < s.size() && !(std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
    std::string unit(s.substr(0, j));
    s.remove_prefix(j);
    long double mult;
    // Microseconds have three spellings: "us", the micro sign (U+00B5) and the Greek mu (U+03BC).
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1e3;
    else if (unit == "ms")
      mult = 1e6;
    else if (unit == "s")
      mult = 1e9;
    else if (unit == "m")
      mult = 60e9;
    else if (unit == "h")
      mult = 3600e9;
    else if (unit.empty())
      return Fail("time: missing unit in duration " + QuoteGo(orig));
    else
      return Fail("time: unknown unit " + QuoteGo(unit) + " in duration " + QuoteGo(orig));
    total += std::stold(num) * mult;
  }
  // The limit lies just under the int64_t maximum of about 9.22e18, so the conversion below cannot
  // overflow.
  if (total > 9.2e18L) return Fail("time: invalid duration " + QuoteGo(orig));
  auto ns = static_cast<int64_t>(std::llround(static_cast<double>(total)));
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

std::string QuoteGo(std::string_view s) {
  static constexpr const char* hex = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    std::size_t n = DecodeRune(s, i, r);
    // A byte that is not valid UTF-8 is written as two hex digits and skipped alone, so decoding
    // resumes at the very next byte.
    if (n == 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0xF]);
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintRune(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          out.push_back(hex[r >> 4]);
          out.push_back(hex[r & 0xF]);
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    i += n;
  }
  out += "\"";
  return out;
}

std::string FormatFloatG(double f) {
  // NaN and the infinities must leave here: their text has no exponent for the code below to read.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. The
  // exponent then picks the form: 123456 is "1.23456e+05", so 5 selects plain digits, while 1e6
  // stays "1e+06".
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto epos = sci.find('e');
  int exp = std::stoi(sci.substr(epos + 1));
  if (exp < -4 || exp >= 6) return sci;  // shortest %g switches to exponent form at 1e+06
  r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace {

struct Parts {
  std::tm tm{};
  long offset = 0;  // seconds east of UTC
  int64_t nanos = 0;
};

Parts Split(SysTime t, TimeZone tz) {
  Parts p;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division rounds toward zero, so times before 1970 need a borrow: -1 ns becomes second -1 with
  // 999999999 ns, keeping the fraction within 0 to 999999999.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  if (tz == TimeZone::kUTC) {
    gmtime_r(&tt, &p.tm);
  } else {
    localtime_r(&tt, &p.tm);
    p.offset = p.tm.tm_gmtoff;
  }
  p.nanos = frac;
  return p;
}

std::string Format(SysTime t, TimeZone tz, int frac_mode /* 0 none, -1 trimmed nano, 3 milli */) {
  Parts p = Split(t, tz);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                                p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  if (frac_mode == 3) {
    // Cut, not rounded: 999999999 ns prints as ".999", so the second never has to change.
    out += fmt::format(".{:03d}", p.nanos / 1000000);
  } else if (frac_mode == -1 && p.nanos != 0) {
    // Padded to nine digits before trimming, so 5000000 ns gives ".005".
    std::string f = fmt::format("{:09d}", p.nanos);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  // Local time with a zero offset prints "Z" as well.
  if (p.offset == 0) {
    out += "Z";
  } else {
    long off = p.offset;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first, so that division and remainder work on a positive number:
    // -12600 gives "-03:30".
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

}  // namespace

std::string FormatRFC3339(SysTime t, TimeZone tz) { return Format(t, tz, 0); }
std::string FormatRFC3339Nano(SysTime t, TimeZone tz) { return Format(t, tz, -1); }
std::string FormatRFC3339Milli(SysTime t, TimeZone tz) { return Format(t, tz, 3); }

Result<SysTime> ParseRFC3339(std::string_view s) {
  std::string orig(s);
  auto bad = [&] { return Fail("parsing time " + QuoteGo(orig) + ": not RFC 3339"); };
  // Succeeds only if the field lies inside s and all len characters are used, so "1x" is no
  // number.
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > s.size()) return false;
    auto r = std::from_chars(s.data() + pos, s.data() + pos + len, out);
    return r.ec == std::errc() && r.ptr == s.data() + pos + len;
  };
  int Y, M, D, h, m, sec;
  // Twenty characters are 19 for date and time plus at least one for the zone; checking this first
  // keeps the fixed positions below in range.
  if (s.size() < 20 || !num(0, 4, Y) || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) ||
      s[16] != ':' || !num(17, 2, sec))
    return bad();
  // Second 60 is accepted for leap seconds; timegm carries it into the next minute.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return bad();
  std::size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      // Digits after the ninth are read but dropped, which also keeps nanos from overflowing.
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return bad();
    // Scales to nanoseconds: ".5" gives 5, then eight more places make 500000000.
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om)) return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    // Steps over the sign, two digits, the colon and two digits.
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC whatever the local zone. Subtracting the offset gives the real
  // instant: 23:13:20 at +01:00 is 22:13:20 UTC.
  int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  return SysTime(
      std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

// A double near 1.7e9 seconds steps by about 0.24 microseconds, so use NowUnixNano where single
// nanoseconds matter, as NanoID does.
double UnixSeconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::duration<double>>(t.time_since_epoch()).count();
}
double NowUnix() { return UnixSeconds(std::chrono::system_clock::now()); }
int64_t NowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
int64_t NowUnixSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
SysTime FromUnix(double seconds) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::duration<double>(seconds)));
}

}  // namespace tovrani::base

/*
 * Builds the error of a failed model call and reads two facts out of such failures: how long to
 * wait and whether the prompt was too long. NewAPIError fills the record from a response, with the
 * endpoint redacted and the retry header parsed. ToError attaches that record to a base::Error
 * beside its rendered text, and OverflowFrom later gets it back from there. The overflow check
 * therefore works on the stored body, not on the user-facing text.
 */
#include "provider/api_error.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <optional>

#include <re2/re2.h>

#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "net/url_redact.hpp"
#include "provider/decode.hpp"

namespace tovrani::provider {

namespace strict = base::json::strict;

namespace {

// Entries must be in lower case: the text is lowered before the search, so a phrase with a capital
// would never match.
constexpr std::array<std::string_view, 7> kOverflowPhrases = {
    "exceed_context_size_error",
    "exceeds the available context size",
    "is larger than the max context size",
    "maximum context length",
    "context_length_exceeded",
    "reduce the length of the messages",
    "too many tokens",
};

// The host of a URL with its port, or "" when the text is no URL with a host.
std::string URLHost(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return "";
  // A scheme starts with a letter; digits, '+', '-' and '.' count only after it.
  for (std::size_t i = 0; i < sep; ++i) {
    char c = url[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
  }
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Cuts user info up to the last '@'; a port stays in the result.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  for (char c : authority) {
    if (std::isspace(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) < 0x20) return "";
  }
  return std::string(authority);
}

// from_chars leaves v untouched when it fails, so a number beyond int64 gives 0.
int64_t Atoi64(std::string_view s) {
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

bool ContainsOverflowPhrase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto p : kOverflowPhrases) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

std::string APIErrorMessage(int status, std::string_view endpoint, std::string_view model, std::string_view body,
                            bool has_key) {
  const std::string shown = net::RedactURLSecrets(endpoint);  // never a password or key in the text
  std::string label = URLHost(shown);
  // An endpoint without a recognisable host is shown whole, in its redacted form.
  if (label.empty()) label = shown;
  std::string q = base::QuoteGo(model);
  std::string text;
  if (status == 401 || status == 403) {
    if (has_key) {
      text = fmt::format(
          "{} rejected the API key for model {} (HTTP {}). Re-enter the key for this model — a saved key is never "
          "shown again, but saving a new one overwrites it.",
          label, q, status);
    } else {
      text = fmt::format(
          "{} requires an API key for model {} (HTTP {}), and none is configured for it. Add the key in the model's "
          "settings.",
          label, q, status);
    }
  } else if (status == 404) {
    text = fmt::format(
        "{} has nothing at this endpoint for model {} (HTTP 404). Either the model id does not exist on this provider, "
        "or the base URL is wrong — check both against the provider's docs.",
        label, q);
  } else if (status == 429) {
    text = fmt::format(
        "{} is rate-limiting or out of quota for model {} (HTTP 429). Wait and retry, or check the account's usage "
        "limits and billing.",
        label, q);
  } else if (status < 500) {
    // Takes the statuses below 500 that are left, such as 400, so 401, 403, 404 and 429 have to be
    // tested before it.
    text = fmt::format("{} returned HTTP {} for model {}.", label, status, q);
  } else {
    text = fmt::format(
        "{} had a server error for model {} (HTTP {}) — the provider is having trouble, not Tovrani. Retry shortly.",
        label, q, status);
  }
  text += "\nEndpoint: ";
  text += shown;
  std::string_view trimmed = base::TrimSpace(body);
  if (!trimmed.empty()) {
    text += "\nProvider said: ";
    text += trimmed;
  }
  return text;
}

std::string APIError::Error() const { return APIErrorMessage(Status, Endpoint, Model, Body, HasKey); }

bool APIError::Transient() const { return Status == 408 || Status == 429 || Status >= 500; }

base::Error APIError::ToError() const { return base::Error(Error()).WithDetail(*this); }

APIError NewAPIError(const net::ClientResponse& resp, std::string endpoint, std::string model, std::string_view body,
                     bool has_key) {
  APIError e;
  e.Status = resp.status;
  // Redacted before it is stored, so code that takes the record out of an error gets the redacted
  // form too. APIErrorMessage redacts for itself because it can be called with any endpoint.
  e.Endpoint = net::RedactURLSecrets(endpoint);
  e.Model = std::move(model);
  e.Body = std::string(base::TrimSpace(body));
  e.HasKey = has_key;
  e.RetryAfter = ParseRetryAfter(resp.header.Get("Retry-After"));
  return e;
}

namespace {

// Case-sensitive; an unknown name gives 0, which is no valid month, so MakeTime then rejects the
// date.
int MonthIndex(std::string_view m) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (kMonths[i] == m) return i + 1;
  }
  return 0;
}

// Seconds since the Unix epoch (whole seconds, so far dates do not overflow).
std::optional<std::chrono::sys_seconds> MakeTime(int year, int month, int day, int hh, int mm, int ss) {
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses days the calendar lacks, such as 30 February. The patterns capture digits only,
  // so the time fields need just an upper bound.
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  return sys_seconds(sys_days(ymd)) + hours(hh) + minutes(mm) + seconds(ss);
}

// The three date forms HTTP allows, tried in order.
std::optional<std::chrono::sys_seconds> ParseHTTPDate(std::string_view v) {
  // The patterns are static so that each is compiled once. The weekday must be a known name but is
  // not compared with the date.
  static const RE2 kIMF(
      R"(^(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\d{2}) ([A-Z][a-z]{2}) (\d{4}) (\d{2}):(\d{2}):(\d{2}) GMT$)");
  static const RE2 kRFC850(
      R"(^(?:Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Sunday), (\d{2})-([A-Z][a-z]{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) [A-Z]{3,5}$)");
  static const RE2 kAsctime(
      R"(^(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun) ([A-Z][a-z]{2}) {1,2}(\d{1,2}) (\d{2}):(\d{2}):(\d{2}) (\d{4})$)");
  re2::StringPiece in(v.data(), v.size());
  int day, year, hh, mm, ss;
  std::string mon;
  if (RE2::FullMatch(in, kIMF, &day, &mon, &year, &hh, &mm, &ss)) {
    return MakeTime(year, MonthIndex(mon), day, hh, mm, ss);
  }
  if (RE2::FullMatch(in, kRFC850, &day, &mon, &year, &hh, &mm, &ss)) {
    // Two-digit years pivot at 69: 94 becomes 1994 and 30 becomes 2030.
    year += year >= 69 ? 1900 : 2000;
    return MakeTime(year, MonthIndex(mon), day, hh, mm, ss);
  }
  if (RE2::FullMatch(in, kAsctime, &mon, &day, &hh, &mm, &ss, &year)) {
    return MakeTime(year, MonthIndex(mon), day, hh, mm, ss);
  }
  return std::nullopt;
}

}  // namespace

std::chrono::nanoseconds ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  std::string_view v = base::TrimSpace(value);
  if (v.empty()) return std::chrono::nanoseconds(0);
  {
    std::string_view digits = v;
    // from_chars accepts a minus but no plus, so the sign is taken off here and the minus is
    // looked up in v afterwards.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    int64_t secs = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
    if (!digits.empty() && ec == std::errc() && ptr == digits.data() + digits.size()) {
      // A value that is a whole number is settled here and not tried as a date: "120" gives 120
      // seconds, while "0" and "-5" give 0. The upper bound also keeps the conversion to
      // nanoseconds in range, since 2^32 seconds is about 4.3e18 ns and int64 ends near 9.2e18.
      if (v.front() != '-' && secs > 0 && secs < int64_t{1} << 32) return std::chrono::seconds(secs);
      return std::chrono::nanoseconds(0);
    }
  }
  auto when = ParseHTTPDate(v);
  if (!when) return std::chrono::nanoseconds(0);
  // The comparison is made in whole seconds because a far date, such as one in the year 9999,
  // would overflow a count of nanoseconds.
  auto now_s = std::chrono::floor<std::chrono::seconds>(now);
  if (*when < now_s) return std::chrono::nanoseconds(0);
  auto ahead = *when - now_s;  // whole seconds
  constexpr auto kMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max());
  // Nanoseconds reach only about 292 years, so a longer wait saturates instead of wrapping.
  if (ahead >= kMaxSeconds) return std::chrono::nanoseconds::max();
  // Takes back the fraction that floor removed: at 10.4 s, a date at 12 s is 2 s ahead of the
  // floored time, and the wait is 1.6 s. A date within the current second would come out negative
  // and gives 0.
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(ahead) - (now - now_s);
  return wait.count() > 0 ? wait : std::chrono::nanoseconds(0);
}

// Tries the body as JSON first, for exact counts, then as plain text. Only a 4xx record is
// considered; the result is otherwise the default, with IsOverflow false.
Overflow OverflowFrom(const base::Error& err) {
  const APIError* ae = base::As<APIError>(err);
  if (ae == nullptr || ae->Status < 400 || ae->Status > 499) return {};
  if (auto doc = strict::Parse(ae->Body); doc && doc->is_object()) {
    const nlohmann::json* e = strict::Member(*doc, "error");
    std::string type, message;
    int64_t n_prompt = 0, n_ctx = 0;
    if (e == nullptr || e->is_null() ||
        (e->is_object() && strict::GetStr(*e, "type", type) && strict::GetStr(*e, "message", message) &&
         strict::GetInt(*e, "n_prompt_tokens", n_prompt) && strict::GetInt(*e, "n_ctx", n_ctx))) {
      // The counts are used only when a phrase matches and both are above 0. Otherwise control
      // falls through to the search of the raw body, which can still report an overflow.
      if ((ContainsOverflowPhrase(type) || ContainsOverflowPhrase(message)) && n_prompt > 0 && n_ctx > 0) {
        return {n_prompt, n_ctx, true};
      }
    }
  }
  if (!ContainsOverflowPhrase(ae->Body)) return {};
  static const RE2 kPatternA(R"(\((\d+)\s+tokens?\)[^()]*?\((\d+)\s+tokens?\))");
  static const RE2 kPatternB(R"(context length is (\d+) tokens.*?requested (\d+))");
  re2::StringPiece body(ae->Body.data(), ae->Body.size());
  std::string a, b;
  // The first bracketed count is taken as the prompt and the second as the limit: "(9000 tokens) …
  // (8192 tokens)" gives {9000, 8192}.
  if (RE2::PartialMatch(body, kPatternA, &a, &b)) return {Atoi64(a), Atoi64(b), true};
  // This wording names the limit first, so the captures are swapped: "context length is 8192
  // tokens … requested 9000" also gives {9000, 8192}.
  if (RE2::PartialMatch(body, kPatternB, &a, &b)) return {Atoi64(b), Atoi64(a), true};
  // The phrase alone proves the overflow; zero counts mean that the sizes are unknown, so callers
  // must test IsOverflow and not the numbers.
  return {0, 0, true};
}

}  // namespace tovrani::provider

/*
 * Writes JSON trees and ordered records as text with its own escapes and number forms, and parses
 * text under limits on depth and value count. Parsing goes through ParseWith, which checks the
 * bounds, repairs bad UTF-8 and lone surrogates, then calls nlohmann::json. Compact validates with
 * that parser but rewrites the original bytes, which Object::Parse cuts into members that keep
 * their own text. Writing appends to one string: Write handles trees, WriteRecord handles Objects,
 * and AppendRaw lays out text already encoded. The Get functions read typed fields and leave the
 * output alone when nothing fits.
 */
#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "base/strings.hpp"

namespace tovrani::base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHexEscape(std::string& out, unsigned char c) {
  out += "\\u00";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// A rune past ASCII: as its bytes, but the line and paragraph separators escaped (they end a
// line in a script).
void AppendWide(std::string& out, std::string_view bytes, char32_t cp) {
  if (cp == 0x2028 || cp == 0x2029) {
    out += cp == 0x2028 ? "\\u2028" : "\\u2029";
  } else {
    out += bytes;
  }
}

// Legal in a JSON string, but escaped so that text placed inside an HTML page cannot form a tag or
// an entity there.
bool HtmlSensitive(char32_t c) { return c == '<' || c == '>' || c == '&'; }

// Printable ASCII that goes out as it is.
bool Plain(char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && !HtmlSensitive(c); }

// A stretch with no plain byte in it: escapes, runes past ASCII and invalid bytes.
void AppendEscaped(std::string& out, std::string_view s) {
  // The first callback gets a decoded rune's offset, length and code point; the second stands
  // U+FFFD in for bytes that do not decode, so the output is valid UTF-8 whatever s holds.
  ForEachRune(
      s,
      [&](std::size_t i, std::size_t n, char32_t cp) {
        if (n > 1) return AppendWide(out, s.substr(i, n), cp);
        switch (cp) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          case '\b': out += "\\b"; break;
          case '\f': out += "\\f"; break;
          default:
            if (cp < 0x20 || HtmlSensitive(cp)) {
              AppendHexEscape(out, static_cast<unsigned char>(cp));
            } else {
              out.push_back(static_cast<char>(cp));
            }
        }
      },
      [&](std::size_t) { out += "\\ufffd"; });
}

// Plain stretches are copied whole; a rune's bytes are never plain, so cutting the text at them
// decodes every rune as the whole text would.
void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Two scans take turns: j first passes the plain bytes, then everything up to the next plain
    // byte. The text a<b goes out as "a", the escape for '<', then "b".
    std::size_t j = i;
    while (j < s.size() && Plain(s[j])) ++j;
    out.append(s.substr(i, j - i));
    i = j;
    while (j < s.size() && !Plain(s[j])) ++j;
    if (j > i) AppendEscaped(out, s.substr(i, j - i));
    i = j;
  }
  out.push_back('"');
}

// The inside of a string of valid JSON text, its own escapes kept: only the writer's HTML-safe
// escapes and its repair of invalid UTF-8 applied.
void AppendStringInside(std::string& out, std::string_view inside) {
  ForEachRune(
      inside,
      [&](std::size_t i, std::size_t n, char32_t cp) {
        if (n > 1) return AppendWide(out, inside.substr(i, n), cp);
        // A quote or backslash in here is already part of an escape, so unlike in AppendEscaped it
        // must not be escaped again. The new escape reads back as the same character.
        if (HtmlSensitive(cp)) return AppendHexEscape(out, static_cast<unsigned char>(cp));
        out.push_back(static_cast<char>(cp));
      },
      [&](std::size_t) { out += "\\ufffd"; });
}

// Plain decimal text from the shortest digits that read back as f, padded with zeros: large
// values keep their shortest digits (98765432109876543210 → 98765432109876540000) rather
// than the exact binary expansion.
std::string FixedFromShortest(double f) {
  char buf[64];
  // Scientific form keeps the digits apart from the exponent, so they can be laid out by hand
  // below. The shortest form of a double takes at most 24 characters, so the buffer cannot run
  // out.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a '+' after the 'e' is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int point = exp + 1;  // digits before the decimal point
  auto n = static_cast<int>(digits.size());
  // Below one: 1.25e-03 has digits "125" and point -2, which gives "0.", then "00", then "125".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    // The decimal point falls at or after the last digit: 1.5e+03 has two digits and point 4, so
    // two zeros follow and the text is 1500.
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

void AppendFloat(std::string& out, double f) {
  if (std::isnan(f) || std::isinf(f)) {
    out += "null";  // not representable in JSON
    return;
  }
  double a = std::fabs(f);
  // Zero is kept out of the exponent form, or it would print as "0e+00". 1e20 is still written out
  // in full, while 1e21 gets an exponent.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" → "1e-7", as the reference encoding writes small exponents.
    auto n = s.size();
    // to_chars writes at least two exponent digits. Only negative exponents can need the trim, as
    // large values here start at e+21; "1e-10" has no leading zero and stays.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    out += s;
    return;
  }
  out += FixedFromShortest(f);
}

// The depth counts indents after the prefix: with prefix ">" and a two-space indent, depth 2
// starts the line with ">" and four spaces. A document's first line does not pass through here, so
// it carries no prefix.
void Newline(std::string& out, std::string_view prefix, std::string_view indent, int depth) {
  out.push_back('\n');
  out += prefix;
  for (int k = 0; k < depth; ++k) out += indent;
}

// Writes compacted raw JSON, re-indented for the pretty form: a line per member and element,
// "{}" and "[]" kept whole, every other byte as it is.
void AppendRaw(std::string& out, std::string_view raw, std::string_view prefix, std::string_view indent, int depth,
               bool pretty) {
  if (!pretty) {
    out += raw;
    return;
  }
  auto newline = [&](int d) { Newline(out, prefix, indent, d); };
  // Brackets, commas and colons inside a string are data, not layout, so the scan has to know when
  // it is in one; escaped keeps the quote of \" from ending the string.
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        // Compact text has nothing between the brackets of an empty container. Both are taken at
        // once, because the closing case would lower a depth that was not raised.
        if (i + 1 < raw.size() && (raw[i + 1] == '}' || raw[i + 1] == ']')) {
          out.push_back(raw[++i]);
        } else {
          newline(++depth);
        }
        break;
      case '}':
      case ']':
        // The depth drops before the line break, so the closing bracket lines up with the line
        // that opened it.
        newline(--depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':': out += ": "; break;
      default: out.push_back(c);
    }
  }
}

// Recurses once per level of nesting. Object keys come out in the tree's own order, which
// nlohmann::json keeps sorted. Without pretty, the prefix, indent and depth have no effect.
template <class J>
void Write(std::string& out, const J& v, std::string_view prefix, std::string_view indent, int depth, bool pretty) {
  auto newline = [&](int d) {
    out.push_back('\n');
    out += prefix;
    for (int k = 0; k < d; ++k) out += indent;
  };
  switch (v.type()) {
    case J::value_t::null:
    // Neither a discarded value nor a binary one, further down, has a JSON form; null keeps the
    // text around it valid.
    case J::value_t::discarded: out += "null"; break;
    case J::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    // Integers do not pass through a double, so 9007199254740993 keeps its last digit.
    case J::value_t::number_integer: out += std::to_string(v.template get<int64_t>()); break;
    case J::value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); break;
    case J::value_t::number_float: AppendFloat(out, v.template get<double>()); break;
    case J::value_t::string: AppendString(out, v.template get_ref<const std::string&>()); break;
    case J::value_t::binary: out += "null"; break;
    case J::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(depth + 1);
        Write(out, e, prefix, indent, depth + 1, pretty);
      }
      if (pretty) newline(depth);
      out.push_back(']');
      break;
    }
    case J::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(depth + 1);
        AppendString(out, it.key());
        out.push_back(':');
        if (pretty) out.push_back(' ');
        Write(out, it.value(), prefix, indent, depth + 1, pretty);
      }
      if (pretty) newline(depth);
      out.push_back('}');
      break;
    }
  }
}

// WriteRecords calls WriteRecord, which comes back to it through WriteValue, so one of them has to
// be declared ahead.
void WriteRecord(std::string& out, const Object& o, std::string_view prefix, std::string_view indent, int depth,
                 bool pretty);

void WriteRecords(std::string& out, const std::vector<Object>& list, std::string_view prefix, std::string_view indent,
                  int depth, bool pretty) {
  if (list.empty()) {
    out += "[]";
    return;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    if (pretty) Newline(out, prefix, indent, depth + 1);
    WriteRecord(out, list[i], prefix, indent, depth + 1, pretty);
  }
  if (pretty) Newline(out, prefix, indent, depth);
  out.push_back(']');
}

// One member's value, by the kind of value it holds.
void WriteValue(std::string& out, const Object::Member& m, std::string_view prefix, std::string_view indent, int depth,
                bool pretty) {
  switch (m.kind) {
    case Object::Member::Kind::kJson: Write(out, m.json, prefix, indent, depth, pretty); break;
    // Fill puts one element in records for this kind, so front() is valid; code that sets kRecord
    // by hand must do the same.
    case Object::Member::Kind::kRecord: WriteRecord(out, m.records.front(), prefix, indent, depth, pretty); break;
    case Object::Member::Kind::kRecords: WriteRecords(out, m.records, prefix, indent, depth, pretty); break;
    case Object::Member::Kind::kRaw: AppendRaw(out, m.raw, prefix, indent, depth, pretty); break;
  }
}

void WriteRecord(std::string& out, const Object& o, std::string_view prefix, std::string_view indent, int depth,
                 bool pretty) {
  // An Object made by Value or EncodedValue stands for that one value, and members added to it
  // would not be written.
  if (o.value()) {
    Write(out, *o.value(), prefix, indent, depth, pretty);
    return;
  }
  if (o.encoded()) {
    AppendRaw(out, *o.encoded(), prefix, indent, depth, pretty);
    return;
  }
  // Asked only after the two checks above: empty() looks at the members alone, so a wrapped value
  // would otherwise come out as "{}".
  if (o.empty()) {
    out += "{}";
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& m : o.members()) {
    if (!first) out.push_back(',');
    first = false;
    if (pretty) Newline(out, prefix, indent, depth + 1);
    AppendString(out, m.key);
    out.push_back(':');
    if (pretty) out.push_back(' ');
    WriteValue(out, m, prefix, indent, depth + 1, pretty);
  }
  if (pretty) Newline(out, prefix, indent, depth);
  out.push_back('}');
}

// Replaces every escape of a lone UTF-16 surrogate ("\ud800" without its partner) with
// "\ufffd", as a tolerant reader decodes it; the parser itself would refuse the document.
// Returns nothing when the text holds none.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view t) {
  // Reads four hex digits, or gives -1 when the text ends first or a character is no hex digit; a
  // valid result lies between 0 and 0xFFFF.
  auto hex4 = [&](std::size_t at) -> int {
    if (at + 4 > t.size()) return -1;
    int v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      char c = t[k];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  std::string out;
  // Everything before this offset has been dealt with in out. Text is copied only around a
  // replacement, so a document without lone surrogates costs a scan and no copy.
  std::size_t copied = 0;
  bool changed = false, in_string = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\' || i + 1 >= t.size()) continue;
    if (t[i + 1] != 'u') {
      ++i;  // a two-character escape
      continue;
    }
    int u = hex4(i + 2);
    if (u < 0) continue;  // malformed: the parser reports it
    if (u >= 0xD800 && u <= 0xDBFF && i + 7 < t.size() && t[i + 6] == '\\' && t[i + 7] == 'u') {
      int low = hex4(i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;  // a valid pair
        continue;
      }
    }
    // Either a low surrogate with no high one before it, or a high one without its partner. Only
    // its own six characters are replaced, so an escape that follows is judged afresh.
    if (u >= 0xD800 && u <= 0xDFFF) {
      out.append(t.substr(copied, i - copied));
      out += "\\ufffd";
      copied = i + 6;
      changed = true;
    }
    i += 5;
  }
  if (!changed) return std::nullopt;
  out.append(t.substr(copied));
  return out;
}

// Nesting and a count of values (an upper bound: every value but the first follows a ',' or
// opens a container) in one scan outside strings.
struct Shape {
  bool too_deep = false;
  std::size_t nodes = 1;
  bool nul = false;  // a raw zero byte, which the parser takes for the end of the text
};

// Does not match brackets against each other, which is the parser's work. [1,2,3] counts 4: the
// starting one, one for '[' and one for each comma, which equals the array plus its three numbers.
// An empty array counts 2, so the figure can be too high.
Shape Scan(std::string_view text) {
  Shape out;
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (c == '\0') out.nul = true;
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++out.nodes;
      // Level 512 still passes and level 513 does not. The flag stays set when the depth falls
      // again.
      if (++depth > kMaxDepth) out.too_deep = true;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',') {
      ++out.nodes;
    }
  }
  return out;
}

// Both Parse and ParseRecord end up here. The bounds are checked before any tree is built, so an
// oversized document costs one scan. The parser reports errors by throwing; the catch turns them
// into a failed Result. cb may be null, and otherwise sees the parser's events.
template <class J>
Result<J> ParseWith(std::string_view text, const typename J::parser_callback_t& cb) {
  const Shape shape = Scan(text);
  if (shape.too_deep) return Fail("invalid JSON: exceeded max depth");
  if (shape.nodes > kMaxNodes) return Fail("invalid JSON: too many values");
  if (shape.nul) return Fail("invalid JSON: a NUL byte");
  try {
    // Invalid UTF-8 inside strings reads as U+FFFD rather than failing the whole document, so
    // one stray byte in a hand-edited file does not make every other value read as its default.
    std::string fixed;
    if (!ValidUTF8(text)) {
      // From here text views fixed, which is declared outside the branches because it has to live
      // until the parse is done.
      fixed = ToValidUTF8(text);
      text = fixed;
    }
    // The repaired text is a string of its own, so fixed can be overwritten even though text was
    // viewing it; text is then set again.
    if (auto repaired = ReplaceLoneSurrogates(text)) {
      fixed = std::move(*repaired);
      text = fixed;
    }
    return J::parse(text.begin(), text.end(), cb);
  } catch (const std::exception& e) {
    return Fail(fmt::format("invalid JSON: {}", e.what()));
  }
}

}  // namespace

std::string Marshal(const Json& v) {
  std::string out;
  Write(out, v, "", "", 0, false);
  return out;
}

std::string MarshalIndent(const Json& v, std::string_view prefix, std::string_view indent) {
  std::string out;
  Write(out, v, prefix, indent, 0, true);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

// NaN and the infinities give "null" here as well.
std::string FormatFloat(double f) {
  std::string out;
  AppendFloat(out, f);
  return out;
}

// A raw NUL fails the bounds too: every reader checks them first, and none may take the text
// before a NUL for the whole document.
bool WithinBounds(std::string_view text) {
  const Shape shape = Scan(text);
  return !shape.too_deep && shape.nodes <= kMaxNodes && !shape.nul;
}

Result<Json> Parse(std::string_view text) { return ParseWith<Json>(text, nullptr); }

std::optional<Json> ParseObject(std::string_view text) {
  auto r = Parse(text);
  // The reason is dropped: malformed text and a valid document of another type both give nullopt.
  if (!r || !r->is_object()) return std::nullopt;
  return std::move(*r);
}

std::optional<Json> ParseRecord(std::string_view text) {
  std::vector<std::string> order;  // top-level keys in document order
  // The tree sorts its keys and so loses the document's order, which is why the keys are noted
  // during the parse. Depth 1 is the outermost object, so nested keys are passed over. Returning
  // true keeps every value.
  auto r = ParseWith<Json>(text, [&order](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 1 && event == Json::parse_event_t::key) order.push_back(parsed.get<std::string>());
    return true;
  });
  if (!r || !r->is_object()) return std::nullopt;
  // Walking backwards, a key equal ignoring case to a later one loses to it (the same key
  // repeated is one member, whose last value the parser already kept).
  std::unordered_set<std::string> later_exact, later_folded;
  // For {"Name":1,"name":2,"Name":3} the last Name is kept, name folds to the same text and is
  // erased, and the first Name is skipped as a key already kept, leaving Name with 3. The exact
  // test has to come first, or that first Name would erase the member just kept.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (later_exact.contains(*it)) continue;
    std::string folded = ToLower(*it);
    if (later_folded.contains(folded)) {
      r->erase(*it);
      continue;
    }
    later_exact.insert(*it);
    later_folded.insert(std::move(folded));
  }
  return std::move(*r);
}

Result<std::string> Compact(std::string_view raw) {
  // The tree serves only as proof that raw is valid. The output is built from raw itself, since
  // the tree has sorted keys, merged repeats and lost the spelling of numbers.
  auto doc = Parse(raw);
  if (!doc) return std::unexpected(doc.error());
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i++];
    // Only white space between tokens gets here, because each string is consumed whole further
    // down.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    out.push_back(c);
    if (c != '"') continue;
    // The string's end: the first quote no backslash escapes (raw parsed, so there is one).
    std::size_t end = i;
    while (end < raw.size() && raw[end] != '"') end += raw[end] == '\\' ? 2 : 1;
    // A step of two over a backslash could pass the end, so the bound is clamped before substr
    // uses it.
    end = std::min(end, raw.size());
    AppendStringInside(out, raw.substr(i, end - i));
    out.push_back('"');
    i = end + 1;
  }
  return out;
}

// Does not look for an equal key, so Add can put the same key in twice. The reference holds only
// until the next member is added or erased, as the vector may move its elements.
Object::Member& Object::push(std::string key) {
  // Most records have a handful of fields: one allocation instead of one per doubling.
  if (members_.empty()) members_.reserve(4);
  Member& m = members_.emplace_back();
  m.key = std::move(key);
  return m;
}

// Assigning a new Member resets kind and clears json, records and raw together, so nothing of the
// old value stays behind when the new one is of another kind.
Object::Member& Object::slot(std::string key) {
  for (auto& m : members_) {
    if (m.key != key) continue;
    m = Member{};
    m.key = std::move(key);
    return m;
  }
  return push(std::move(key));
}

namespace {

// A member's value, of each kind a member holds.
void Fill(Object::Member& m, Json value) { m.json = std::move(value); }
// The Json overload above leaves kind alone and relies on a fresh Member, whose kind starts as
// kJson; push, slot and the Field constructors each provide one.
void Fill(Object::Member& m, Object record) {
  m.kind = Object::Member::Kind::kRecord;
  m.records.push_back(std::move(record));
}
void Fill(Object::Member& m, std::vector<Object> records) {
  m.kind = Object::Member::Kind::kRecords;
  m.records = std::move(records);
}

}  // namespace

Object::Field::Field(std::string key, Json value) {
  member.key = std::move(key);
  Fill(member, std::move(value));
}

Object::Field::Field(std::string key, Object record) {
  member.key = std::move(key);
  Fill(member, std::move(record));
}

Object::Field::Field(std::string key, std::vector<Object> records) {
  member.key = std::move(key);
  Fill(member, std::move(records));
}

// Elements of an initializer_list are const, so every member is copied, even one the caller moved
// into its Field. Equal keys are not merged.
Object::Object(std::initializer_list<Field> fields) {
  members_.reserve(fields.size());
  for (const auto& f : fields) members_.push_back(f.member);
}

namespace {

// The end of the value that starts at i in compact, valid JSON: the first ',', '}' or ']'
// outside strings that closes no bracket the value opened.
std::size_t ValueEnd(std::string_view c, std::size_t i) {
  int depth = 0;
  for (; i < c.size(); ++i) {
    const char ch = c[i];
    if (ch == '"') {
      // Stops on the closing quote, which the outer loop's ++i then passes. Stepping two over a
      // backslash keeps an escaped quote from ending the string early.
      for (++i; i < c.size() && c[i] != '"'; i += c[i] == '\\' ? 2 : 1) {
      }
    } else if (ch == '{' || ch == '[') {
      ++depth;
    } else if (ch == '}' || ch == ']') {
      // At depth 0 a closing bracket belongs to the container around the value. In [1,2],"b":3 the
      // first comma is met at depth 1 and passed; the one after ']' ends the value.
      if (depth == 0) return i;
      --depth;
    } else if (ch == ',' && depth == 0) {
      return i;
    }
  }
  return c.size();
}

}  // namespace

Result<Object> Object::Parse(std::string_view text) {
  // Compacting validates the text and removes the spaces between tokens, so the offsets below need
  // no white space handling. c views this string, and each member copies its part out.
  auto compact = Compact(text);
  if (!compact) return std::unexpected(compact.error());
  const std::string_view c = *compact;
  if (c.empty() || c.front() != '{') return Fail("not a JSON object");
  Object out;
  std::size_t i = 1;
  while (i < c.size() && c[i] == '"') {
    // In {"a":[1,2],"b":3} the key's quotes are at 1 and 3, the value starts at 5, ValueEnd gives
    // 10, and the next key starts at 11.
    std::size_t close = i + 1;  // the key's closing quote
    while (close < c.size() && c[close] != '"') close += c[close] == '\\' ? 2 : 1;
    auto key = json::Parse(c.substr(i, close + 1 - i));
    if (!key || !key->is_string()) return Fail("invalid JSON: unreadable key");
    const std::size_t start = close + 2;  // past the ':'
    const std::size_t end = ValueEnd(c, start);
    Member& m = out.slot(key->get<std::string>());
    m.kind = Member::Kind::kRaw;
    m.raw = std::string(c.substr(start, end - start));
    // Without a comma the value was followed by the closing brace, so the object is done.
    if (end >= c.size() || c[end] != ',') break;
    i = end + 1;
  }
  return out;
}

// The Set overloads go through slot and search the members first, while the Add overloads go
// through push and do not. Both return the object so that calls can be chained.
Object& Object::Set(std::string key, Json value) {
  Fill(slot(std::move(key)), std::move(value));
  return *this;
}

Object& Object::Set(std::string key, Object record) {
  Fill(slot(std::move(key)), std::move(record));
  return *this;
}

Object& Object::Set(std::string key, std::vector<Object> records) {
  Fill(slot(std::move(key)), std::move(records));
  return *this;
}

// A linear search for the first match, byte for byte with no case folding. The pointer leads into
// the member vector, so adding or erasing members can invalidate it.
const Object::Member* Object::Find(std::string_view key) const {
  for (const auto& m : members_) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

// as_const selects the const overload, since a plain call would come back to this one. Casting the
// const away is valid because this object is not const here.
Object::Member* Object::Find(std::string_view key) { return const_cast<Member*>(std::as_const(*this).Find(key)); }

bool Object::Erase(std::string_view key) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->key != key) continue;
    // The iterator is no longer valid after this, hence the immediate return. The other members
    // keep their order, and if Add repeated the key, only its first member goes.
    members_.erase(it);
    return true;
  }
  return false;
}

Object& Object::Add(std::string key, Json value) {
  Fill(push(std::move(key)), std::move(value));
  return *this;
}

Object& Object::Add(std::string key, Object record) {
  Fill(push(std::move(key)), std::move(record));
  return *this;
}

Object& Object::Add(std::string key, std::vector<Object> records) {
  Fill(push(std::move(key)), std::move(records));
  return *this;
}

// The result has no members, so empty() is true for it although it writes a value.
Object Object::Value(Json v) {
  Object o;
  o.value_ = std::move(v);
  return o;
}

Object Object::EncodedValue(std::string encoded) {
  Object o;
  o.encoded_ = std::move(encoded);
  return o;
}

Object& Object::AddRaw(std::string key, std::string_view raw) {
  auto compact = Compact(raw);
  Member& m = push(std::move(key));
  m.kind = Member::Kind::kRaw;
  // The member is added whether or not raw is valid, so the key stays visible in the record; the
  // error itself is dropped.
  m.raw = compact ? std::move(*compact) : std::string("null");
  return *this;
}

// The caller answers for the text: anything that is not one valid JSON value would spoil the whole
// document it is written into.
Object& Object::AddEncoded(std::string key, std::string encoded) {
  Member& m = push(std::move(key));
  m.kind = Member::Kind::kRaw;
  m.raw = std::move(encoded);
  return *this;
}

std::string Object::Marshal() const {
  std::string out;
  AppendTo(out);
  return out;
}

void Object::AppendTo(std::string& out) const { WriteRecord(out, *this, "", "", 0, false); }

std::string Object::Member::Marshal() const {
  std::string out;
  WriteValue(out, *this, "", "", 0, false);
  return out;
}

std::string Object::MarshalIndent(std::string_view prefix, std::string_view indent) const {
  std::string out;
  WriteRecord(out, *this, prefix, indent, 0, true);
  return out;
}

std::string Marshal(const Object& record) { return record.Marshal(); }

std::string MarshalIndent(const Object& record, std::string_view prefix, std::string_view indent) {
  return record.MarshalIndent(prefix, indent);
}

std::string Marshal(const std::vector<Object>& records) {
  std::string out;
  WriteRecords(out, records, "", "", 0, false);
  return out;
}

std::string MarshalIndent(const std::vector<Object>& records, std::string_view prefix, std::string_view indent) {
  std::string out;
  WriteRecords(out, records, prefix, indent, 0, true);
  return out;
}

const Json* Field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  // Keys are visited in sorted order, so with "NAME" and "Name" present a search for "name" finds
  // "NAME". The pointer belongs to obj and is good only while that member exists.
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFold(i.key(), key)) return &*i;
  }
  return nullptr;
}

bool Get(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Field(obj, key);
  if (!v || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool Get(const Json& obj, std::string_view key, bool& out) {
  const Json* v = Field(obj, key);
  if (!v || !v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

namespace {
// nlohmann::json parses a non-negative integer as unsigned and a negative one as signed, so each
// is checked against I's range in its own type. For int, 3000000000 is refused rather than cut
// short, and 1.0 is refused because it is stored as a float.
template <class I>
bool GetInteger(const Json& obj, std::string_view key, I& out) {
  const Json* v = Field(obj, key);
  if (!v) return false;
  // is_number_integer is true for unsigned values too, so they have to be ruled out here; read as
  // int64_t, the largest would turn negative.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    int64_t x = v->get<int64_t>();
    if (x < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
        x > static_cast<int64_t>(std::numeric_limits<I>::max()))
      return false;
    out = static_cast<I>(x);
    return true;
  }
  if (v->is_number_unsigned()) {
    uint64_t x = v->get<uint64_t>();
    if (x > static_cast<uint64_t>(std::numeric_limits<I>::max())) return false;
    out = static_cast<I>(x);
    return true;
  }
  return false;
}
}  // namespace

bool Get(const Json& obj, std::string_view key, int& out) { return GetInteger(obj, key, out); }
bool Get(const Json& obj, std::string_view key, int64_t& out) { return GetInteger(obj, key, out); }

bool Get(const Json& obj, std::string_view key, double& out) {
  const Json* v = Field(obj, key);
  if (!v || !v->is_number()) return false;
  out = v->get<double>();
  return true;
}

bool Get(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = Field(obj, key);
  if (!v) return false;
  // A null counts as found and empties the list, whereas the map reader below refuses it.
  if (v->is_null()) {
    out.clear();
    return true;
  }
  if (!v->is_array()) return false;
  // Collected aside, so an element of the wrong type leaves out as it was instead of half
  // replaced.
  std::vector<std::string> tmp;
  for (const auto& e : *v) {
    if (!e.is_string()) return false;
    tmp.push_back(e.get<std::string>());
  }
  out = std::move(tmp);
  return true;
}

bool Get(const Json& obj, std::string_view key, std::map<std::string, std::string>& out) {
  const Json* v = Field(obj, key);
  if (!v || !v->is_object()) return false;
  std::map<std::string, std::string> tmp;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) return false;
    tmp[it.key()] = it.value().get<std::string>();
  }
  out = std::move(tmp);
  return true;
}

// Accepts a value of any type, null included, and copies it, so out does not depend on obj
// afterwards.
bool Get(const Json& obj, std::string_view key, Json& out) {
  const Json* v = Field(obj, key);
  if (!v) return false;
  out = *v;
  return true;
}

bool Get(const Json& obj, std::string_view key, std::optional<bool>& out) {
  // Left unset because it is read only after Get has succeeded and filled it.
  bool b;
  if (!Get(obj, key, b)) return false;
  out = b;
  return true;
}

bool Get(const Json& obj, std::string_view key, std::optional<int>& out) {
  int i;
  if (!Get(obj, key, i)) return false;
  out = i;
  return true;
}

namespace {
// An obj that is not an object counts as one without the key. Using find rather than Field keeps
// the match exact. False therefore means one thing: the key is present with a non-null value of
// the wrong type.
template <class T>
bool GetOptionalOf(const Json& obj, std::string_view key, T& out) {
  if (!obj.is_object()) return true;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!it->is_string()) return false;
  }
  out = it->template get<T>();
  return true;
}
}  // namespace

bool GetOptional(const Json& obj, std::string_view key, std::string& out) { return GetOptionalOf(obj, key, out); }
bool GetOptional(const Json& obj, std::string_view key, bool& out) { return GetOptionalOf(obj, key, out); }

// def is this function's own copy: Get overwrites it on success and leaves it on failure, so Get's
// result can be ignored. The three readers below work the same way.
std::string GetString(const Json& obj, std::string_view key, std::string def) {
  Get(obj, key, def);
  return def;
}
int64_t GetInt(const Json& obj, std::string_view key, int64_t def) {
  Get(obj, key, def);
  return def;
}
double GetFloat(const Json& obj, std::string_view key, double def) {
  Get(obj, key, def);
  return def;
}
bool GetBool(const Json& obj, std::string_view key, bool def) {
  Get(obj, key, def);
  return def;
}

}  // namespace tovrani::base::json

// The text tool protocol: what a model without native tool calls is shown, and the reading of
// the calls it writes as text (also calls that a natively offered model wrote as text).
#include <algorithm>
#include <charconv>
#include <set>

#include <re2/re2.h>

#include "base/strings.hpp"
#include "chat/tools.hpp"

namespace tovrani::chat {

// Tool definitions become prompt text, and a model's reply text is turned back into calls that
// carry an offered name. Reading goes from strict forms to loose ones: block bodies come first,
// then the whole text is tried form by form until one form yields a call. The small parsers return
// a raw name with JSON arguments, and Accept decides whether that name becomes a call or is
// dropped. Separate helpers remove call blocks from a reply and shorten long tool results without
// splitting a UTF-8 character. The only shared state is the constant pattern set.
const std::string kToolProtocolHead =
    "\n\nTOOLS \u2014 you have real tools, callable ONLY in this exact format. To call one, reply with just this "
    "fenced block (one call per block):\n"
    "```tool_call\n"
    "{\"name\":\"<tool_name>\",\"arguments\":{<args>}}\n"
    "```\n"
    "The result will arrive in the next message; then continue or answer. Never invent results, never describe a "
    "call in prose instead of the block.\n"
    "\n"
    "Available tools:\n";

namespace {

struct Patterns {
  // The alternation tries tool_call before tool, so the longer label is consumed whole. The body
  // ends at the first closing fence.
  RE2 fenced{"(?s)```(?:tool_code|tool_call|tool|json)\\s*\\n?(.*?)```"};
  RE2 tagged{"(?s)<tool_call>\\s*(.*?)\\s*</tool_call>"};
  RE2 py_call{"(?s)^\\s*([A-Za-z_][A-Za-z0-9_]*)\\s*\\((.*)\\)\\s*$"};
  // The quoted alternatives come before the plain one, so a comma inside quotes stays in the
  // value: a="x, y", b=2 gives two pairs, not three.
  RE2 kwarg{"([A-Za-z_][A-Za-z0-9_]*)\\s*=\\s*(\"(?:[^\"\\\\]|\\\\.)*\"|'(?:[^'\\\\]|\\\\.)*'|[^,]+)"};
  RE2 function_tag{"(?s)<function=([A-Za-z_][A-Za-z0-9_-]*)>\\s*(.*?)\\s*</function>"};
  RE2 parameter_tag{"(?s)<parameter=([A-Za-z_][A-Za-z0-9_]*)>\\s*(.*?)\\s*</parameter>"};
  // RE2 has no backreferences, so the closing name is captured as a third group and
  // ParseTagPairCall compares it with the opening one.
  RE2 tag_pair{"(?s)<([A-Za-z_][A-Za-z0-9_]*)>\\s*(.*?)\\s*</([A-Za-z_][A-Za-z0-9_]*)>"};
  RE2 name_before_tag{"(?s)^\\s*([A-Za-z_][A-Za-z0-9_.-]*)\\s*<"};
  RE2 call_list{"(?s)\\[TOOL_CALLS\\]\\s*(\\[.*?\\])"};
  // The object group is lazy but must be followed by the end marker, so nested braces do not cut
  // it short.
  RE2 marker{
      "(?s)<\uff5ctool\u2581call\u2581begin\uff5c>.*?<\uff5ctool\u2581sep\uff5c>([A-Za-z_][A-Za-z0-9_-]*)\\s*(?:```"
      "json\\s*)?(\\{.*?\\})\\s*(?:```\\s*)?<\uff5ctool\u2581call\u2581end\uff5c>"};
};
const Patterns& P() {
  // Built on the first call and then reused, so the patterns are compiled once; C++ makes this
  // initialization thread-safe.
  static const Patterns p;
  return p;
}

// Every match of a pattern: the groups, as texts.
std::vector<std::vector<std::string>> AllMatches(const RE2& re, std::string_view text) {
  // Group 0, the whole match, is left out of the result, so index 0 in a returned row is the
  // pattern's first capture.
  std::vector<std::vector<std::string>> out;
  const int n = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(n + 1));
  std::size_t pos = 0;
  re2::StringPiece in(text.data(), text.size());
  while (pos <= text.size() && re.Match(in, pos, text.size(), RE2::UNANCHORED, groups.data(), n + 1)) {
    std::vector<std::string> g;
    // A group that took no part in the match has a null data pointer and becomes an empty string,
    // which keeps row indexes fixed.
    for (int i = 1; i <= n; ++i)
      g.emplace_back(groups[static_cast<std::size_t>(i)].data() ? std::string(groups[static_cast<std::size_t>(i)])
                                                                : "");
    out.push_back(std::move(g));
    std::size_t end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    // An empty match would leave the position unchanged and loop forever, so the scan then moves
    // on by one byte.
    pos = end > pos ? end : pos + 1;
  }
  return out;
}

std::string ReplaceAllMatches(const RE2& re, std::string text) {
  RE2::GlobalReplace(&text, re, "");
  return text;
}

bool ParseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be consumed and fit in 64 bits. "12.5" stops at the dot and fails, as does
  // an overflowing number.
  return ec == std::errc() && p == s.data() + s.size();
}

// A JSON number: the text parses as JSON and is a number.
std::optional<Json> JsonNumber(std::string_view s) {
  auto j = base::json::Parse(s);
  if (!j || !j->is_number()) return std::nullopt;
  return *j;
}

// Gives tag and bare-call values a JSON type. Quotes are dropped only for the number test: "42" in
// quotes becomes the integer 42, while "abc" in quotes remains text with its quotes.
Json CoerceScalar(std::string_view value) {
  std::string v(base::TrimSpace(value));
  std::string num = v;
  if (num.size() >= 2 && num.front() == '"' && num.back() == '"') num = num.substr(1, num.size() - 2);
  if (JsonNumber(num)) {
    int64_t i = 0;
    // Integers are tried first to keep them exact; 2.5, 1e3 or a value beyond 64 bits falls
    // through to a double.
    if (ParseInt64(num, i)) return i;
    return JsonNumber(num)->get<double>();
  }
  if (v == "true") return true;
  if (v == "false") return false;
  return v;
}

// Reads a value from a Python-style call. Unlike in CoerceScalar, a quoted number stays text and
// each plain number becomes a double, so 3 turns into 3.0. Only escaped quotes are unescaped;
// other backslash sequences are kept as written.
Json UnquotePy(std::string_view value) {
  std::string v(value);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    std::string inner = v.substr(1, v.size() - 2);
    inner = base::ReplaceAll(inner, "\\\"", "\"");
    inner = base::ReplaceAll(inner, "\\'", "'");
    return inner;
  }
  if (auto n = JsonNumber(v)) return n->get<double>();
  if (v == "True" || v == "true") return true;
  if (v == "False" || v == "false") return false;
  return v;
}

provider::ToolCall MakeCall(std::string name, Json args) {
  provider::ToolCall c;
  c.Function.Name = std::move(name);
  c.Function.Arguments = std::move(args);
  return c;
}

// The accepted name for a found name, or empty.
std::string Accept(const std::string& name, const std::vector<std::string>& offered) {
  // An exact match wins, so the near-miss lookup runs only for names that were not offered.
  if (std::find(offered.begin(), offered.end(), name) != offered.end()) return name;
  return NearMissTool(name, offered);
}

// The text must already be trimmed, since its first byte has to be the opening brace. A named
// object without usable arguments still counts as a call, with an empty argument object.
std::optional<std::pair<std::string, Json>> ParseJSONCall(std::string_view text) {
  if (!base::HasPrefix(text, "{")) return std::nullopt;
  auto obj = base::json::ParseObject(text);
  if (!obj) return std::nullopt;
  std::string name = base::json::GetString(*obj, "name");
  if (name.empty()) name = base::json::GetString(*obj, "tool");
  if (name.empty()) return std::nullopt;
  Json args = Json::object();
  // The first key that yields an object wins; a key holding something else is passed over and the
  // next is tried.
  for (const char* key : {"arguments", "args", "parameters", "input"}) {
    const Json* v = base::json::Field(*obj, key);
    if (v == nullptr) continue;
    if (v->is_object()) {
      args = *v;
      break;
    }
    // Arguments may arrive as JSON encoded in a string, so "{\"a\":1}" is parsed once more into an
    // object.
    if (v->is_string()) {
      std::string t(base::TrimSpace(v->get<std::string>()));
      if (base::HasPrefix(t, "{")) {
        if (auto o = base::json::ParseObject(t)) {
          args = *o;
          break;
        }
      }
    }
  }
  return std::pair{name, args};
}

// Function tags: every tag a call (names accepted or dropped); matched reports any tag.
std::vector<provider::ToolCall> ParseFunctionTagCalls(std::string_view text, const std::vector<std::string>& offered,
                                                      bool& matched) {
  std::vector<provider::ToolCall> out;
  auto tags = AllMatches(P().function_tag, text);
  // Set apart from the result, so the caller can tell a body with tags but no accepted name from a
  // body with no tags.
  matched = !tags.empty();
  for (const auto& t : tags) {
    Json args = Json::object();
    for (const auto& p : AllMatches(P().parameter_tag, t[1])) args[p[0]] = CoerceScalar(p[1]);
    std::string name = Accept(t[0], offered);
    if (!name.empty()) out.push_back(MakeCall(name, args));
  }
  return out;
}

// Reads a name followed by alternating key and value tags. For example file_read, then a k tag
// holding path and a v tag holding a.txt, gives file_read with path set to a.txt. One pair that
// breaks the pattern rejects the whole text.
std::optional<std::pair<std::string, Json>> ParseTagPairCall(std::string_view text) {
  std::string lead;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), P().name_before_tag, &lead)) return std::nullopt;
  auto pairs = AllMatches(P().tag_pair, text);
  if (pairs.size() < 2 || pairs.size() % 2 != 0) return std::nullopt;
  const std::string key_tag = pairs[0][0];
  const std::string value_tag = pairs[1][0];
  // With one tag name for both roles, keys could not be told from values.
  if (key_tag == value_tag) return std::nullopt;
  Json args = Json::object();
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    const auto& k = pairs[i];
    const auto& v = pairs[i + 1];
    if (k[0] != k[2] || v[0] != v[2] || k[0] != key_tag || v[0] != value_tag) return std::nullopt;
    std::string key(base::TrimSpace(k[1]));
    if (key.empty()) return std::nullopt;
    args[key] = CoerceScalar(v[1]);
  }
  return std::pair{lead, args};
}

std::optional<std::pair<std::string, Json>> ParsePyCall(std::string_view text) {
  std::string name, inner;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), P().py_call, &name, &inner)) return std::nullopt;
  // Empty parentheses are a valid call and give null arguments; text without any key=value pair,
  // as in f(5), is no call at all.
  if (base::TrimSpace(inner).empty()) return std::pair{name, Json(nullptr)};
  Json args = Json::object();
  for (const auto& kv : AllMatches(P().kwarg, inner)) args[kv[0]] = UnquotePy(base::TrimSpace(kv[1]));
  if (args.empty()) return std::nullopt;
  return std::pair{name, args};
}

// The text between a balanced pair of parentheses at the start of text.
std::optional<std::string_view> BalancedParens(std::string_view text) {
  if (text.empty() || text[0] != '(') return std::nullopt;
  int depth = 0;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Parentheses inside quotes do not count, and a backslash skips the next byte so an escaped
    // quote does not end the string. From (a="x)", b=f(1)) the result is a="x)", b=f(1).
    if (quote != 0) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 1) return text.substr(1, i - 1);
      --depth;
    }
  }
  return std::nullopt;
}

bool WordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Searches prose for each offered name followed by parentheses. Calls come out grouped in the
// order of the offered names, not in the order they stand in the text.
std::vector<provider::ToolCall> ParseBareCalls(std::string_view text, const std::vector<std::string>& offered) {
  std::vector<provider::ToolCall> out;
  for (const auto& name : offered) {
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t at = text.find(name + "(", pos);
      std::size_t open = at == std::string_view::npos ? 0 : at + name.size();
      if (at == std::string_view::npos) {
        at = text.find(name + " (", pos);
        if (at == std::string_view::npos) break;
        open = at + name.size() + 1;
      }
      // Rejects a name that is the tail of a longer word: an offered read must not match inside
      // file_read(.
      if (at > 0 && WordByte(text[at - 1])) {
        pos = at + name.size();
        continue;
      }
      auto inner = BalancedParens(text.substr(open));
      if (!inner) {
        pos = at + name.size();
        continue;
      }
      std::string trimmed(base::TrimSpace(*inner));
      Json args = Json::object();
      for (const auto& kv : AllMatches(P().kwarg, trimmed)) {
        std::string v(base::TrimSpace(kv[1]));
        // Quotes are stripped from both ends before coercion, so a quoted 5 becomes a number here.
        // A value made only of quotes has no first other character and becomes empty.
        std::size_t b = v.find_first_not_of("\"'");
        std::size_t e = v.find_last_not_of("\"'");
        v = b == std::string::npos ? "" : v.substr(b, e - b + 1);
        args[kv[0]] = CoerceScalar(v);
      }
      // Parentheses holding text but no key=value pair are taken as prose and dropped; empty ones
      // are a call without arguments.
      if (!args.empty() || trimmed.empty()) out.push_back(MakeCall(name, args));
      // The 2 covers both parentheses: open at 4 with 5 bytes inside resumes at 11, so a call
      // nested in these arguments is not read again.
      pos = open + inner->size() + 2;
    }
  }
  return out;
}

}  // namespace

// Condenses a JSON schema into one line, such as "limit:integer, path:string* (*=required)". A
// malformed part gives an empty string for the whole schema rather than a partial list, while a
// property with no type is listed with nothing after the colon.
std::string SchemaPropNames(std::string_view schema) {
  auto obj = base::json::ParseObject(schema);
  if (!obj) return "";
  const Json* props = base::json::Field(*obj, "properties");
  if (props == nullptr || !props->is_object() || props->empty()) return "";
  std::set<std::string> required;
  if (const Json* r = base::json::Field(*obj, "required"); r != nullptr) {
    if (!r->is_array()) return "";
    for (const auto& v : *r) {
      if (!v.is_string()) return "";
      required.insert(v.get<std::string>());
    }
  }
  std::vector<std::string> parts;
  for (const auto& [name, p] : props->items()) {  // sorted map: ascending byte order
    if (!p.is_object()) return "";
    std::string type;
    if (const Json* t = base::json::Field(p, "type"); t != nullptr) {
      if (!t->is_string()) return "";
      type = t->get<std::string>();
    }
    parts.push_back(name + ":" + type + (required.count(name) ? "*" : ""));
  }
  return base::Join(parts, ", ") + " (*=required)";
}

// Writes one line per definition, in the given order. The args part is left out when
// SchemaPropNames returns nothing.
std::string TextToolProtocol(const std::vector<provider::ToolDef>& defs) {
  std::string out = kToolProtocolHead;
  for (const auto& d : defs) {
    out += "- " + d.Function.Name + ": " + d.Function.Description;
    if (std::string props = SchemaPropNames(d.Function.Parameters); !props.empty()) out += " args: " + props;
    out += "\n";
  }
  return out;
}

std::vector<provider::ToolCall> ParseTextToolCalls(std::string_view text, const std::vector<std::string>& offered) {
  std::vector<provider::ToolCall> calls;
  if (base::TrimSpace(text).empty() || offered.empty()) return calls;

  // Blocks first.
  std::vector<std::string> bodies;
  for (const RE2* re : {&P().fenced, &P().tagged}) {
    for (const auto& m : AllMatches(*re, text)) {
      std::string body(base::TrimSpace(m[0]));
      // A body already seen is skipped, so a block repeated word for word yields its call once.
      // Fenced bodies precede tagged ones whatever their order in the text.
      if (body.empty() || std::find(bodies.begin(), bodies.end(), body) != bodies.end()) continue;
      bodies.push_back(body);
    }
  }
  // Returns true once the form is recognized, even if the name is not accepted. The body is then
  // settled and no looser form is tried on it.
  auto take = [&](const std::optional<std::pair<std::string, Json>>& found) {
    if (!found) return false;
    std::string name = Accept(found->first, offered);
    if (!name.empty()) calls.push_back(MakeCall(name, found->second));
    return true;
  };
  for (const auto& body : bodies) {
    if (take(ParseJSONCall(body))) continue;
    bool matched = false;
    auto tagged = ParseFunctionTagCalls(body, offered, matched);
    if (matched) {
      for (auto& c : tagged) calls.push_back(std::move(c));
      continue;
    }
    if (take(ParseTagPairCall(body))) continue;
    take(ParsePyCall(body));
  }
  // One accepted call from a block ends the search, so the same call is not read a second time
  // from the whole text.
  if (!calls.empty()) return calls;

  // Then the whole text, form by form.
  bool matched = false;
  // From here on an unaccepted name does not settle anything: each step checks for actual calls,
  // and the next form is tried if there are none.
  calls = ParseFunctionTagCalls(text, offered, matched);
  if (!calls.empty()) return calls;
  for (const auto& m : AllMatches(P().call_list, text)) {
    auto list = base::json::Parse(m[0]);
    if (!list || !list->is_array()) continue;
    for (const auto& o : *list) {
      if (!o.is_object()) continue;
      std::string name = base::json::GetString(o, "name");
      if (name.empty()) continue;
      name = Accept(name, offered);
      if (name.empty()) continue;
      const Json* a = base::json::Field(o, "arguments");
      // Arguments that are missing or not an object become null; the call itself is kept.
      calls.push_back(MakeCall(name, a != nullptr && a->is_object() ? *a : Json(nullptr)));
    }
  }
  if (!calls.empty()) return calls;
  for (const auto& m : AllMatches(P().marker, text)) {
    auto obj = base::json::ParseObject(m[1]);
    if (!obj) continue;
    std::string name = Accept(m[0], offered);
    if (!name.empty()) calls.push_back(MakeCall(name, *obj));
  }
  if (!calls.empty()) return calls;
  // ParseJSONCall checks the very first byte, so surrounding whitespace has to go; the tag-pair
  // pattern skips leading whitespace itself.
  std::string trimmed(base::TrimSpace(text));
  take(ParseJSONCall(trimmed));
  if (!calls.empty()) return calls;
  take(ParseTagPairCall(text));
  if (!calls.empty()) return calls;
  // Comes last because it is the loosest form and can match a call mentioned in the middle of a
  // sentence.
  return ParseBareCalls(text, offered);
}

// Removal goes by form, not by accepted name, so a json fence disappears even if it gave no call.
// Tag-pair, bare and unfenced JSON calls are left in the text.
std::string StripTextToolCalls(std::string_view text) {
  std::string out(text);
  for (const RE2* re : {&P().fenced, &P().tagged, &P().function_tag, &P().call_list, &P().marker}) {
    out = ReplaceAllMatches(*re, std::move(out));
  }
  return std::string(base::TrimSpace(out));
}

// Returns at most n bytes from the start. The loop finds the last character's lead byte, whose
// high bits give its length; if it reaches past the cut, it is dropped whole. With "aé" (3 bytes)
// and n = 2, the é would end at 3, so only "a" remains.
std::string CutHead(std::string_view s, std::size_t n) {
  if (n >= s.size()) return std::string(s);
  std::size_t end = n;
  // Back off over a character whose bytes run past the cut.
  std::size_t i = end;
  while (i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i;
  if (i > 0) {
    unsigned char lead = static_cast<unsigned char>(s[i - 1]);
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (i - 1 + len > end) end = i - 1;
  }
  return std::string(s.substr(0, end));
}

// Returns at most n bytes from the end, moving the start forward past continuation bytes: "éa"
// with n = 2 gives "a".
std::string CutTail(std::string_view s, std::size_t n) {
  if (n >= s.size()) return std::string(s);
  std::size_t start = s.size() - n;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return std::string(s.substr(start));
}

std::string PreviewResult(std::string_view text, std::size_t limit) {
  std::string s(text);
  // Text that parses as JSON is serialized again before measuring, so the limit applies to that
  // form. The ellipsis is added on top of the limit.
  if (auto j = base::json::Parse(text)) s = base::json::Marshal(*j);
  if (s.size() <= limit) return s;
  return CutHead(s, limit) + "\u2026";
}

std::string CapToolResult(std::string_view text, int64_t cap) {
  // A cap of zero or less means no limit.
  if (cap <= 0 || static_cast<int64_t>(text.size()) <= cap) return std::string(text);
  const int64_t tail = cap / 4;
  // Taking the head as the remainder makes both parts add up to the cap despite integer division:
  // a cap of 10 gives 2 and 8. With a cap of 1000 and 5000 bytes of text, 750 and 250 are kept and
  // 4000 reported; the notice itself comes on top of the cap.
  const int64_t head = cap - tail;
  return CutHead(text, static_cast<std::size_t>(head)) +
         fmt::format(
             "\n\u2026[{} chars elided \u2014 result exceeded this turn's context budget. Re-read the "
             "specific region you need (e.g. file_read with an offset) rather than assuming the omitted "
             "text.]\u2026\n",
             static_cast<int64_t>(text.size()) - cap) +
         CutTail(text, static_cast<std::size_t>(tail));
}

}  // namespace tovrani::chat

#pragma once
// JSON: nlohmann::json in memory; our own writer for bytes that must match exactly
// (sorted keys, HTML-safe escapes, shortest floats, exact integers), and a lenient
// reader for decoding documents into records.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace tovrani::base::json {

using Json = nlohmann::json;  // objects keep keys sorted, as the writer needs

// Compact form: {"a":1,"b":[true,null]}. Strings escape ", \, control characters,
// < > & and U+2028/U+2029 as \u003c …; invalid UTF-8 bytes become \ufffd.
std::string Marshal(const Json& v);
// Indented form; no trailing line break. Empty objects and arrays stay "{}" / "[]".
std::string MarshalIndent(const Json& v, std::string_view prefix = "", std::string_view indent = "  ");
// One JSON string literal with the writer's escapes.
std::string Quote(std::string_view s);
// The shortest float text the writer uses ("0.1", "1e+21", "1e-7").
std::string FormatFloat(double f);

// The deepest nesting of arrays and objects accepted from outside: copying, destroying or
// writing a value recurses once per level, and this depth stays far inside the 2 MB stack of
// a worker thread.
inline constexpr int kMaxDepth = 512;

// The most values one document may hold: a tree costs tens of bytes per value, so a small
// hostile body of "[0,0,0,…]" would otherwise take far more memory than its size.
inline constexpr std::size_t kMaxNodes = 1u << 20;
// Whether text nests arrays and objects no deeper than kMaxDepth and may hold no more than
// kMaxNodes values: one scan outside strings, no parse.
bool WithinBounds(std::string_view text);

// Parses a whole document. Trailing white space is allowed, anything else after it is not;
// a document nested deeper than kMaxDepth or with more than kMaxNodes values is refused. Invalid UTF-8 and a lone surrogate
// escape ("\ud800") read as U+FFFD instead of failing the document.
Result<Json> Parse(std::string_view text);
// Parses and returns the value only when it is an object.
std::optional<Json> ParseObject(std::string_view text);
// Parses a document that is decoded into a record: of top-level keys equal ignoring case,
// only the last one in the document is kept, as a record decoder assigns them in order.
// Nested objects keep every key (they may be maps, where case matters).
std::optional<Json> ParseRecord(std::string_view text);

// The member for key: the exact key first, else the first key equal ignoring ASCII case.
const Json* Field(const Json& obj, std::string_view key);

// Valid JSON bytes without white space outside strings. Inside strings < > & U+2028 U+2029
// get the writer's escapes and invalid UTF-8 becomes \ufffd; every other byte (key order,
// number text, the peer's own escapes) stays as it is. Fails when raw is not one valid
// document within kMaxDepth.
Result<std::string> Compact(std::string_view raw);

// A record for the writer whose keys keep the order they were added in (a record's field
// order); maps inside plain Json values are still written with sorted keys.
class Object {
 public:
  struct Member;
  struct Field;

  Object() = default;
  // A record written in the order given: Object{{"ok", true}, {"items", std::move(list)}}.
  Object(std::initializer_list<Field> fields);

  // An object document with its members in document order, each kept as its own compacted
  // bytes (a kRaw member), so an edit rewrites only what it changes. A key given twice keeps
  // its first place and its last value, as the document reads. Fails for invalid JSON, a
  // document beyond Parse's bounds, or one that is not an object.
  static Result<Object> Parse(std::string_view text);

  Object& Add(std::string key, Json value);
  Object& Add(std::string key, Object record);
  Object& Add(std::string key, std::vector<Object> records);
  // Already-encoded JSON (a peer's bytes kept as they came): written compacted, or re-indented
  // by MarshalIndent, with every string and number byte unchanged. Bytes that are not one
  // valid document within kMaxDepth are written as null.
  Object& AddRaw(std::string key, std::string_view raw);
  // JSON text this process encoded itself (a writer's output, a value it stored earlier) or has
  // checked already: written exactly as it is, without the check AddRaw makes of a peer's
  // bytes. Its pretty form assumes compact text.
  Object& AddEncoded(std::string key, std::string encoded);
  // Add, except that a key already present keeps its place and takes the new value.
  Object& Set(std::string key, Json value);
  Object& Set(std::string key, Object record);
  Object& Set(std::string key, std::vector<Object> records);
  // The member for exactly key, or null.
  const Member* Find(std::string_view key) const;
  Member* Find(std::string_view key);
  // Removes the member for key; whether there was one.
  bool Erase(std::string_view key);
  bool empty() const { return members_.empty(); }
  // A list element that is a plain value rather than a record (an entry kept as it was read).
  static Object Value(Json v);
  // A list element encoded by this process already (see AddEncoded).
  static Object EncodedValue(std::string encoded);

  std::string Marshal() const;
  // Marshal's bytes appended to out: a long list written without a copy per element.
  void AppendTo(std::string& out) const;
  std::string MarshalIndent(std::string_view prefix = "", std::string_view indent = "  ") const;

  const std::vector<Member>& members() const { return members_; }
  const std::optional<Json>& value() const { return value_; }
  const std::optional<std::string>& encoded() const { return encoded_; }

 private:
  Member& push(std::string key);  // a new member, the record's room reserved first
  Member& slot(std::string key);  // the member for key, reset, or a new one
  std::vector<Member> members_;
  std::optional<Json> value_;
  std::optional<std::string> encoded_;
};

struct Object::Member {
  enum class Kind { kJson, kRecord, kRecords, kRaw };
  std::string key;
  Kind kind = Kind::kJson;
  Json json;
  std::vector<Object> records;  // one element for kRecord
  std::string raw;              // compacted bytes for kRaw

  // The value as the reader's tree (what its written text reads back as).
  Json Tree() const;
  // The value as compact JSON text, as the record's Marshal writes it: a member read from a
  // document keeps its own bytes.
  std::string Marshal() const;
};

struct Object::Field {
  Field(std::string key, Json value);
  Field(std::string key, Object record);
  Field(std::string key, std::vector<Object> records);
  Member member;
};

std::string Marshal(const Object& record);
std::string MarshalIndent(const Object& record, std::string_view prefix = "", std::string_view indent = "  ");
// A list of records, in order.
std::string Marshal(const std::vector<Object>& records);
std::string MarshalIndent(const std::vector<Object>& records, std::string_view prefix = "",
                          std::string_view indent = "  ");

// Lenient field reads: out keeps its value when the key is absent or of the wrong type.
// Integers accept only integral JSON numbers; floats accept any number.
bool Get(const Json& obj, std::string_view key, std::string& out);
bool Get(const Json& obj, std::string_view key, bool& out);
bool Get(const Json& obj, std::string_view key, int& out);
bool Get(const Json& obj, std::string_view key, int64_t& out);
bool Get(const Json& obj, std::string_view key, double& out);
bool Get(const Json& obj, std::string_view key, std::vector<std::string>& out);
bool Get(const Json& obj, std::string_view key, std::map<std::string, std::string>& out);
bool Get(const Json& obj, std::string_view key, Json& out);
// Three-state switches: absent or wrong type leaves nullopt.
bool Get(const Json& obj, std::string_view key, std::optional<bool>& out);
bool Get(const Json& obj, std::string_view key, std::optional<int>& out);

// A key that must be of out's type when present: the exact key only, absent or null leaves out
// as it is and succeeds, any other type fails (a request member that is optional but typed).
bool GetOptional(const Json& obj, std::string_view key, std::string& out);
bool GetOptional(const Json& obj, std::string_view key, bool& out);

// Convenience readers returning a default.
std::string GetString(const Json& obj, std::string_view key, std::string def = "");
int64_t GetInt(const Json& obj, std::string_view key, int64_t def = 0);
double GetFloat(const Json& obj, std::string_view key, double def = 0);
bool GetBool(const Json& obj, std::string_view key, bool def = false);

}  // namespace tovrani::base::json

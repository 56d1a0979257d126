/*
 * Converts tool descriptions between a server's JSON and ToolSchema, and builds the error that
 * carries a refused sign-in. Reading has two entrances, one for raw text and one for an in-memory
 * value; they apply the same type rules, share the annotation decoder and stop at the first member
 * of a wrong type. Writing also has two forms: a Json value, for which the schema is decoded, and
 * a record that keeps the schema's bytes. The functions share no state, so they can be called in
 * any order.
 */
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "mcpclient/mcpclient.hpp"
#include "mcpclient/raw_json.hpp"

namespace tovrani::mcpclient {
namespace {

base::Error TypeError(std::string_view member, std::string_view want) {
  return base::Errorf("decode tool: member {} is not {}", member, want);
}

// A text member: absent or null leaves out unchanged.
base::Status TextMember(std::string_view object, std::string_view key, std::string& out) {
  // The view is still encoded JSON, quotes and escapes included, so it has to be parsed before it
  // can be stored as text.
  auto v = raw::Member(object, key);
  if (!v || raw::IsNull(*v)) return base::Ok();
  auto j = base::json::Parse(*v);
  if (!j || !j->is_string()) return base::Fail(TypeError(key, "a string"));
  out = j->get<std::string>();
  return base::Ok();
}

// Absent and null both leave out untouched, so an optional that starts empty stays distinct from
// an explicit false.
base::Status BoolMember(const Json& obj, std::string_view key, std::optional<bool>& out) {
  const Json* v = base::json::Field(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_boolean()) return base::Fail(TypeError(key, "a boolean"));
  out = v->get<bool>();
  return base::Ok();
}

base::Result<ToolAnnotations> AnnotationsFromJson(const Json& obj) {
  ToolAnnotations a;
  // ReadOnlyHint is a plain bool, so it is read through a temporary optional; absent and null both
  // become false.
  std::optional<bool> ro;
  if (auto s = BoolMember(obj, "readOnlyHint", ro); !s) return base::Fail(s.error());
  a.ReadOnlyHint = ro.value_or(false);
  if (auto s = BoolMember(obj, "destructiveHint", a.DestructiveHint); !s) return base::Fail(s.error());
  if (auto s = BoolMember(obj, "idempotentHint", a.IdempotentHint); !s) return base::Fail(s.error());
  if (auto s = BoolMember(obj, "openWorldHint", a.OpenWorldHint); !s) return base::Fail(s.error());
  return a;
}

}  // namespace

// Written by hand: the hints are optional flags, absent when unset.
Json ToJson(const ToolAnnotations& a) {
  Json j = Json::object();
  // A false ReadOnlyHint is left out because it reads back as false anyway. The other hints are
  // written even when false: with only DestructiveHint set, to false, the result is
  // {"destructiveHint":false}.
  if (a.ReadOnlyHint) j["readOnlyHint"] = true;
  if (a.DestructiveHint) j["destructiveHint"] = *a.DestructiveHint;
  if (a.IdempotentHint) j["idempotentHint"] = *a.IdempotentHint;
  if (a.OpenWorldHint) j["openWorldHint"] = *a.OpenWorldHint;
  return j;
}

Json ToJson(const ToolSchema& t) {
  Json j = Json::object();
  j["name"] = t.Name;
  j["description"] = t.Description;
  // Set first, so the member is present even when the schema is empty or does not parse.
  j["inputSchema"] = nullptr;
  if (!t.InputSchema.empty()) {
    if (auto schema = base::json::Parse(t.InputSchema)) j["inputSchema"] = std::move(*schema);
  }
  if (t.Annotations) j["annotations"] = ToJson(*t.Annotations);
  return j;
}

// Written by hand: the peer's schema bytes and the annotations follow the plain members, and the
// readers' errors ("decode tool: member …") are their own.
base::json::Object ToolRecord(const ToolSchema& t) {
  base::json::Object o;
  o.Add("name", t.Name).Add("description", t.Description);
  // The peer's schema bytes as they came (checked when read), else null.
  const bool raw_ok = !t.InputSchema.empty() && raw::IsValid(t.InputSchema);
  // AddEncoded takes text that is already JSON, so a broken schema such as {"type": would spoil
  // the whole record; the check turns it into null.
  o.AddEncoded("inputSchema", raw_ok ? t.InputSchema : std::string("null"));
  if (t.Annotations) o.Add("annotations", ToJson(*t.Annotations));
  return o;
}

std::string MarshalTool(const ToolSchema& t) { return ToolRecord(t).Marshal(); }

// raw_tool must already have passed raw::IsValid, as the raw views require.
base::Result<ToolSchema> ParseTool(std::string_view raw_tool) {
  ToolSchema t;
  // A null tool is no error: it gives a ToolSchema with an empty name, as does an object without
  // one.
  if (raw::IsNull(raw_tool)) return t;
  if (!raw::IsObject(raw_tool)) return base::Fail("decode tool: not an object");
  if (auto s = TextMember(raw_tool, "name", t.Name); !s) return base::Fail(s.error());
  if (auto s = TextMember(raw_tool, "description", t.Description); !s) return base::Fail(s.error());
  // Copied, since the view points into raw_tool. Any JSON type is accepted, and an explicit null
  // is stored as the text "null", not as an empty string.
  if (auto v = raw::Member(raw_tool, "inputSchema")) t.InputSchema = std::string(*v);
  if (auto v = raw::Member(raw_tool, "annotations"); v && !raw::IsNull(*v)) {
    if (!raw::IsObject(*v)) return base::Fail(TypeError("annotations", "an object"));
    auto obj = base::json::Parse(*v);
    if (!obj) return base::Fail(TypeError("annotations", "an object"));
    auto a = AnnotationsFromJson(*obj);
    if (!a) return base::Fail(a.error());
    t.Annotations = *a;
  }
  return t;
}

base::Result<ToolSchema> ToolFromJson(const Json& v) {
  ToolSchema t;
  if (v.is_null()) return t;
  if (!v.is_object()) return base::Fail("decode tool: not an object");
  auto text = [&](std::string_view key, std::string& out) -> base::Status {
    const Json* m = base::json::Field(v, key);
    if (m == nullptr || m->is_null()) return base::Ok();
    if (!m->is_string()) return base::Fail(TypeError(key, "a string"));
    out = m->get<std::string>();
    return base::Ok();
  };
  if (auto s = text("name", t.Name); !s) return base::Fail(s.error());
  if (auto s = text("description", t.Description); !s) return base::Fail(s.error());
  // There are no original bytes here, so the schema is written anew from the decoded value and its
  // spacing may differ from what a server sent.
  if (const Json* m = base::json::Field(v, "inputSchema")) t.InputSchema = base::json::Marshal(*m);
  if (const Json* m = base::json::Field(v, "annotations"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) return base::Fail(TypeError("annotations", "an object"));
    auto a = AnnotationsFromJson(*m);
    if (!a) return base::Fail(a.error());
    t.Annotations = *a;
  }
  return t;
}

// Status 401 with body "expired" gives "authorization required (HTTP 401): expired". The
// WWW-Authenticate value is not part of the text and has to be read from the struct.
std::string AuthChallengeError::Message() const {
  std::string m = fmt::format("authorization required (HTTP {})", Status);
  if (!Body.empty()) {
    m += ": ";
    m += Body;
  }
  return m;
}

base::Error MakeAuthChallenge(int status, std::string www_authenticate, std::string body) {
  AuthChallengeError a{status, std::move(www_authenticate), std::move(body)};
  // The text is built before a is moved into the error as its detail; afterwards Body could be
  // empty.
  std::string msg = a.Message();
  return base::Error(std::move(msg)).WithDetail(std::move(a));
}

const AuthChallengeError* AsAuthChallenge(const base::Error& err) { return base::As<AuthChallengeError>(err); }

}  // namespace tovrani::mcpclient

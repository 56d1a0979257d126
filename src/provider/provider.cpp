/*
 * Turns tool calls, messages and tool definitions into ordered JSON objects and reads them back
 * from parsed JSON. Encoding nests: a message encodes its calls through the ToolCall overload, and
 * the list overloads encode element by element in order. Only tool definitions can fail to encode,
 * because their schema is held as raw text that must parse. Decoding runs the other way, building
 * a local record and returning it only once the checks pass, so a caller gets a full record or an
 * error.
 */
#include "provider/provider.hpp"

#include "provider/decode.hpp"

namespace tovrani::provider {

namespace strict = base::json::strict;

using base::json::Json;
using base::json::Object;

Object ToJSON(const ToolCall& tc) {
  Object j;
  if (!tc.ID.empty()) j.Add("id", tc.ID);
  // The arguments are null when the call has no map.
  j.Add("function", Object{{"name", tc.Function.Name}, {"arguments", tc.Function.Arguments}});
  return j;
}

Object ToJSON(const Message& m) {
  // Role and content are written even when empty, so an assistant message that only calls tools
  // still carries "content": "". The fields below appear only when they hold something.
  Object j{{"role", m.Role}, {"content", m.Content}};
  if (!m.ToolCalls.empty()) {
    std::vector<Object> calls;
    calls.reserve(m.ToolCalls.size());
    for (const auto& tc : m.ToolCalls) calls.push_back(ToJSON(tc));
    j.Add("tool_calls", std::move(calls));
  }
  if (!m.ToolName.empty()) j.Add("tool_name", m.ToolName);
  if (!m.ToolCallID.empty()) j.Add("tool_call_id", m.ToolCallID);
  if (!m.Images.empty()) j.Add("images", m.Images);
  if (!m.ImageMIMEs.empty()) j.Add("image_mimes", m.ImageMIMEs);
  return j;
}

std::vector<Object> ToJSON(const std::vector<Message>& messages) {
  std::vector<Object> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(ToJSON(m));
  return out;
}

base::Result<Object> ToJSON(const ToolDef& td) {
  Object fn{{"name", td.Function.Name}, {"description", td.Function.Description}};
  // No schema is written as null, which ToolDefFromJSON reads back as empty Parameters.
  if (td.Function.Parameters.empty()) {
    fn.Add("parameters", Json(nullptr));
  } else {
    // Sent in its author's key order, which is the order the model reads it in.
    auto params = base::json::Compact(td.Function.Parameters);
    if (!params) return base::Failf("tool {} parameters are not valid JSON", td.Function.Name);
    fn.AddEncoded("parameters", std::move(*params));
  }
  return Object{{"type", td.Type}, {"function", std::move(fn)}};
}

base::Result<std::vector<Object>> ToJSON(const std::vector<ToolDef>& tools) {
  std::vector<Object> out;
  out.reserve(tools.size());
  for (const auto& t : tools) {
    auto j = ToJSON(t);
    if (!j) return base::Fail(j.error());
    out.push_back(std::move(*j));
  }
  return out;
}

base::Result<ToolDef> ToolDefFromJSON(const nlohmann::json& j) {
  ToolDef td;
  const nlohmann::json* fn = nullptr;
  // A definition must have its function object, hence the null test after GetObject;
  // ToolCallFromJSON accepts a call without one.
  if (!j.is_object() || !strict::GetStr(j, "type", td.Type) || !strict::GetObject(j, "function", fn) || fn == nullptr ||
      !strict::GetStr(*fn, "name", td.Function.Name) || !strict::GetStr(*fn, "description", td.Function.Description)) {
    return base::Fail("tool: not a tool object");
  }
  if (auto p = fn->find("parameters"); p != fn->end() && !p->is_null())
    td.Function.Parameters = base::json::Marshal(*p);
  return td;
}

base::Result<ToolCall> ToolCallFromJSON(const nlohmann::json& j) {
  ToolCall tc;
  const nlohmann::json* fn = nullptr;
  if (!j.is_object() || !strict::GetStr(j, "id", tc.ID) || !strict::GetObject(j, "function", fn)) {
    return base::Fail("tool call: not a tool-call object");
  }
  // Without a function object the call keeps an empty name and null arguments.
  if (fn != nullptr) {
    if (!strict::GetStr(*fn, "name", tc.Function.Name)) return base::Fail("tool call: name is not a string");
    if (const auto* args = strict::Member(*fn, "arguments"); args != nullptr && !args->is_null()) {
      // Arguments sent as a string of JSON text are refused here, not parsed.
      if (!args->is_object()) return base::Fail("tool call: arguments are not an object");
      tc.Function.Arguments = *args;
    }
  }
  return tc;
}

namespace {

// Reads a list of strings. An absent list succeeds and leaves out as it was; a failure may leave
// it partly filled.
bool GetStrings(const nlohmann::json& obj, std::string_view key, std::vector<std::string>& out) {
  const nlohmann::json* arr = nullptr;
  if (!strict::GetArray(obj, key, arr)) return false;
  if (arr == nullptr) return true;
  out.clear();
  for (const auto& v : *arr) {
    if (v.is_null()) {
      // A null entry keeps its place as an empty string, since MIME types pair with images by
      // position: [null, "image/jpeg"] still gives the second image its JPEG type.
      out.emplace_back();
    } else if (v.is_string()) {
      out.push_back(v.get<std::string>());
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

base::Result<Message> MessageFromJSON(const nlohmann::json& j) {
  Message m;
  if (!j.is_object() || !strict::GetStr(j, "role", m.Role) || !strict::GetStr(j, "content", m.Content) ||
      !strict::GetStr(j, "tool_name", m.ToolName) || !strict::GetStr(j, "tool_call_id", m.ToolCallID) ||
      !GetStrings(j, "images", m.Images) || !GetStrings(j, "image_mimes", m.ImageMIMEs)) {
    return base::Fail("message: not a message object");
  }
  const nlohmann::json* calls = nullptr;
  if (!strict::GetArray(j, "tool_calls", calls)) return base::Fail("message: tool_calls is not a list");
  if (calls != nullptr) {
    // One bad call fails the whole message.
    for (const auto& c : *calls) {
      auto tc = ToolCallFromJSON(c);
      if (!tc) return base::Fail(tc.error());
      m.ToolCalls.push_back(std::move(*tc));
    }
  }
  return m;
}

}  // namespace tovrani::provider

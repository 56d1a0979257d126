#pragma once
// A built-in tool as its package declares it, once: its name, approval class, schema, hints and
// handler. The in-process service lists the declarations in the order the models see them and
// binds each to its package's handler; nothing else spells a built-in tool's name.
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/context.hpp"
#include "base/json.hpp"

namespace tovrani::brelm {

// What the tool list tells a client a call may do.
enum class Approval {
  kMayChange,  // no annotation: the call may change things (gated where it does)
  kReadOnly,   // readOnlyHint true, destructiveHint false
  kAdditive,   // readOnlyHint false, destructiveHint false: adds, never destroys
};

// What the engine may assume of a tool's calls.
struct ToolHints {
  bool parallel = false;   // only reads: several such calls of one round run side by side
  bool file_diff = false;  // a result's "diff" is a change to a project file, shown as one
  bool hands_off = false;  // hands work on or asks the user: never held by a card it proposes
};

struct ToolInfo {
  std::string_view name;
  Approval approval = Approval::kMayChange;
  std::string_view description;
  std::string_view properties;               // JSON object of the parameters
  std::array<std::string_view, 4> required;  // the required parameters, then empty views
  ToolHints hints;
  std::string_view cmd_description;  // the wording while the only shell is cmd.exe; empty: description
};

// One call of a bound tool: the result map; a failure is {"error": text}.
using ToolFn =
    std::function<base::json::Json(const base::Context& ctx, const std::string& tool, const base::json::Json& args)>;

// A declaration of a tool whose calls the package's handler H answers.
template <class H>
struct ToolDecl {
  ToolInfo info;
  base::json::Json (*handle)(H& h, const base::Context& ctx, const std::string& tool, const base::json::Json& args);
};

// The handle of a package whose handler answers Handle(ctx, tool, args) or Handle(tool, args),
// or is itself a call.
template <class H>
base::json::Json Handle(H& h, const base::Context& ctx, const std::string& tool, const base::json::Json& args) {
  if constexpr (std::is_invocable_v<H&, const base::Context&, const std::string&, const base::json::Json&>) {
    return h(ctx, tool, args);
  } else if constexpr (requires { h.Handle(ctx, tool, args); }) {
    return h.Handle(ctx, tool, args);
  } else {
    return h.Handle(tool, args);
  }
}

// A declaration bound to a handler. call is empty where the handler is absent from this build.
struct Tool {
  const ToolInfo* info = nullptr;
  ToolFn call;
};

template <class H>
Tool Bind(const ToolDecl<H>& d, std::shared_ptr<H> h) {
  if (!h) return Tool{&d.info, nullptr};
  return Tool{&d.info,
              [h = std::move(h), fn = d.handle](const base::Context& ctx, const std::string& tool,
                                                const base::json::Json& args) { return fn(*h, ctx, tool, args); }};
}

}  // namespace tovrani::brelm

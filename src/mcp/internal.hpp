#pragma once
// Requests to the running engine, shared by the bridges, the policy fetch and the asker.
#include <chrono>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tovrani::mcp::internal {

struct EngineReply {
  int status = 0;
  std::string reason;  // the status line's reason phrase
  std::string body;    // at most limit bytes
  bool over_limit = false;
};

// One request with the engine's bearer code. client_limit bounds the whole exchange (0: none
// beyond ctx); at most limit bytes of the body are kept.
base::Result<EngineReply> EngineDo(const base::Context& ctx, std::string_view method, const std::string& url,
                                   const std::string* json_body, std::chrono::milliseconds client_limit,
                                   std::size_t limit);

}  // namespace tovrani::mcp::internal

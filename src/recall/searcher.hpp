#pragma once
// The seam between the conversation-recall tool and whatever can search past messages
// (the session store provides one).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tovrani::recall {

// One message found by a recall search.
struct Hit {
  std::string Role;
  std::string Content;
  std::string Model;
  int64_t Seq = 0;  // the message's sequence number in its session
};

class Searcher {
 public:
  virtual ~Searcher() = default;
  virtual base::Result<std::vector<Hit>> Search(std::string_view session_id, std::string_view query, int limit,
                                                std::string_view current_message_id) = 0;
};

}  // namespace tovrani::recall

#pragma once
// The conversation-recall tool's searcher over the session store's keyword search.
#include <memory>

#include "recall/searcher.hpp"
#include "session/session.hpp"

namespace tovrani::session {

class RecallAdapter : public recall::Searcher {
 public:
  explicit RecallAdapter(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  base::Result<std::vector<recall::Hit>> Search(std::string_view session_id, std::string_view query, int limit,
                                                std::string_view current_message_id) override;

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace tovrani::session

#pragma once
// The web server's card API over the durnel card store: the web server does not link the
// store, so it is handed this adapter through its card-store opener.
#include <memory>
#include <string>

#include "base/error.hpp"
#include "durnels/durnels.hpp"
#include "live/product.hpp"

namespace tovrani::cmd {

class CardStoreAdapter final : public live::CardStore {
 public:
  explicit CardStoreAdapter(std::shared_ptr<durnels::Store> s) : store(std::move(s)) {}
  base::Result<std::vector<base::json::Json>> LibraryList(const std::string& ns, int limit) override;
  base::Status DeleteLibraryAgent(const std::string& id) override;
  base::Result<std::vector<base::json::Json>> BoardCards(const std::string& session) override;
  base::Result<int64_t> DeleteBoard(const std::string& session) override;
  base::Result<std::vector<base::json::Json>> RecentBoards(int limit) override;
  base::Result<std::vector<base::json::Json>> Propose(const std::string& session, const std::string& ns,
                                                      const std::vector<std::string>& allowed_tools,
                                                      const std::vector<live::CardSpec>& cards) override;
  base::Status Complete(const std::string& card_id, bool success, const std::string& result,
                        const std::string& evidence) override;

  std::shared_ptr<durnels::Store> store;
};

// Opens the card store in the given data directory (the web server's, which is the engine's);
// its changes are told to changes (the engine's dispatcher listens), when given.
base::Result<std::shared_ptr<live::CardStore>> OpenCardStore(const std::string& data_dir,
                                                             std::shared_ptr<durnels::ChangeSignal> changes = nullptr);

}  // namespace tovrani::cmd

#pragma once
// The web server's product routes: the feature map, state, storage, activity log, usage,
// version check and self-update, and the vaulet card API over the card store.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "net/http.hpp"
#include "selfupdate/selfupdate.hpp"

namespace tovrani::live {

// One card of a proposed batch; parents and verifies index into the same batch.
struct CardSpec {
  std::string title, body, role, persona;
  std::vector<std::string> tools;
  std::string tovrani_agent, model;
  std::vector<int> parents;
  std::optional<int> verifies;
};

// The card store's operations the vaulet API calls. Records pass through as the store
// shapes them.
class CardStore {
 public:
  virtual ~CardStore() = default;
  virtual base::Result<std::vector<base::json::Json>> LibraryList(const std::string& ns, int limit) = 0;
  virtual base::Status DeleteLibraryAgent(const std::string& id) = 0;
  virtual base::Result<std::vector<base::json::Json>> BoardCards(const std::string& session) = 0;
  virtual base::Result<int64_t> DeleteBoard(const std::string& session) = 0;
  virtual base::Result<std::vector<base::json::Json>> RecentBoards(int limit) = 0;
  virtual base::Result<std::vector<base::json::Json>> Propose(const std::string& session, const std::string& ns,
                                                              const std::vector<std::string>& allowed_tools,
                                                              const std::vector<CardSpec>& cards) = 0;
  virtual base::Status Complete(const std::string& card_id, bool success, const std::string& result,
                                const std::string& evidence) = 0;
};

// Opens the card store in a data directory. The default reports that none is in this build.
using CardStoreOpener = std::function<base::Result<std::shared_ptr<CardStore>>(const std::string& data_dir)>;

// The self-update the version and update routes call; the defaults are those of selfupdate.
struct SelfUpdater {
  std::function<selfupdate::Status(const base::Context&, std::string_view current)> check;
  std::function<base::Status(const base::Context&, std::string_view current, bool force, selfupdate::Result&)> apply;
};

// The self-update job of one web server: one runs at a time.
struct UpdateState {
  std::mutex mu;
  bool running = false;
  int64_t started_at = 0;
  int64_t finished_at = 0;
  std::optional<selfupdate::Result> last;
  std::string last_error;
};

// "/api/vaulets/…" over an opened store, or 503 with the opening error.
net::Handler VauletsAPI(base::Result<std::shared_ptr<CardStore>> store);

}  // namespace tovrani::live

/*
 * Puts the durnels store behind the live::CardStore interface. Calls go straight to the store, and
 * record lists come back through AsJSON as JSON values. Propose also converts its input, and
 * OpenCardStore builds the store and the adapter around it.
 */
#include "cmd/card_store.hpp"

#include "auth/auth.hpp"

namespace tovrani::cmd {

namespace {

// Takes the whole Result so that a store call can be nested in it. An error passes through
// unchanged, and an empty list stays a success with no elements.
template <class T>
base::Result<std::vector<base::json::Json>> AsJSON(base::Result<std::vector<T>> items) {
  if (!items) return base::Fail(items.error());
  std::vector<base::json::Json> out;
  for (const auto& i : *items) out.push_back(durnels::ToJSON(i));
  return out;
}

}  // namespace

base::Result<std::vector<base::json::Json>> CardStoreAdapter::LibraryList(const std::string& ns, int limit) {
  return AsJSON(store->LibraryList(ns, limit));
}

base::Status CardStoreAdapter::DeleteLibraryAgent(const std::string& id) { return store->DeleteLibraryAgent(id); }

base::Result<std::vector<base::json::Json>> CardStoreAdapter::BoardCards(const std::string& session) {
  return AsJSON(store->BoardCards(session));
}

base::Result<int64_t> CardStoreAdapter::DeleteBoard(const std::string& session) { return store->DeleteBoard(session); }

base::Result<std::vector<base::json::Json>> CardStoreAdapter::RecentBoards(int limit) {
  return AsJSON(store->RecentBoards(limit));
}

base::Result<std::vector<base::json::Json>> CardStoreAdapter::Propose(const std::string& session, const std::string& ns,
                                                                      const std::vector<std::string>& allowed_tools,
                                                                      const std::vector<live::CardSpec>& cards) {
  std::vector<durnels::CardSpec> specs;
  // Order matters: parents refer to cards by position, so {0} means the first spec. Fields are
  // copied one by one, and one added to live::CardSpec is lost unless it is added here too.
  for (const auto& c : cards) {
    specs.push_back(durnels::CardSpec{c.title, c.body, c.role, c.persona, c.tools, c.tovrani_agent, c.model, c.parents,
                                      c.verifies});
  }
  return AsJSON(store->Propose(session, ns, allowed_tools, specs));
}

base::Status CardStoreAdapter::Complete(const std::string& card_id, bool success, const std::string& result,
                                        const std::string& evidence) {
  return store->Complete(card_id, success, result, evidence);
}

base::Result<std::shared_ptr<live::CardStore>> OpenCardStore(const std::string& data_dir,
                                                             std::shared_ptr<durnels::ChangeSignal> changes) {
  auto s = durnels::Store::Open(data_dir);
  if (!s) return base::Fail(s.error());
  (*s)->Changes = std::move(changes);
  // The change signal is attached before the adapter is handed out, so no call through it can run
  // earlier. The adapter shares ownership and keeps the store open.
  return std::shared_ptr<live::CardStore>(std::make_shared<CardStoreAdapter>(*s));
}

}  // namespace tovrani::cmd

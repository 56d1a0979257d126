#pragma once
// The todo tool: a per-session progress ledger that a model writes while it works through a
// multi-step task. The chat engine renders the open items into the model's prompt every turn.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "brelm/tier.hpp"
#include "brelm/tool.hpp"

namespace tovrani::brelm::tools::todo {

using Json = base::json::Json;


struct Item {
  std::string ID;      // "id"
  std::string Title;   // "title"
  std::string Status;  // "status": pending, in_progress, completed or cancelled
  bool operator==(const Item&) const = default;
};

// Lives in memory for the life of the process; shared by every turn, so every access locks.
class Store {
 public:
  // A copy of the session's list.
  std::vector<Item> List(const std::string& session) const;
  // The pending and in-progress items, in ledger order.
  std::vector<Item> Open(const std::string& session) const;
  // The open items rendered for the model's prompt; empty when nothing is open.
  std::string Prompt(const std::string& session) const;
  // Reads the list, hands it to fn and stores what fn returns, all under the lock, so no other
  // call changes the session between the read and the write. An empty result removes the session.
  void Update(const std::string& session, const std::function<std::vector<Item>(std::vector<Item>)>& fn);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Item>> lists_;
};

std::shared_ptr<Store> NewStore();

struct Handler {
  std::shared_ptr<todo::Store> Store;
  Json Handle(const std::string& tool, const Json& args) const;
};

// The package's tools (decl.cpp).
extern const brelm::ToolDecl<Handler> kTodo;
// The package's handler, made from the tool tier's record.
std::shared_ptr<Handler> Make(const brelm::Deps& d);

}  // namespace tovrani::brelm::tools::todo

#include "brelm/tools/todo/todo.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/strings.hpp"

namespace tovrani::brelm::tools::todo {

namespace {

bool isOpen(const Item& it) { return it.Status == "pending" || it.Status == "in_progress"; }

// A missing key and a value that is not a string both give "", so callers treat them alike: a
// status of 5 counts as no status and becomes pending.
std::string trimmedStr(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? std::string(base::TrimSpace(it->get<std::string>())) : "";
}

base::Result<std::vector<Item>> parse(const Json& v) {
  if (!v.is_array()) return base::Fail("todos must be a list of {id, title, status}");
  std::vector<Item> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const Json& e = v[i];
    if (!e.is_object()) return base::Fail(fmt::format("todos[{}] must be an object", i));
    Item it{trimmedStr(e, "id"), trimmedStr(e, "title"), trimmedStr(e, "status")};
    if (it.Title.empty()) return base::Fail(fmt::format("todos[{}].title is required", i));
    if (it.ID.empty()) it.ID = fmt::format("t{}", i + 1);
    if (it.Status.empty()) it.Status = "pending";
    if (it.Status != "pending" && it.Status != "in_progress" && it.Status != "completed" && it.Status != "cancelled") {
      return base::Fail(fmt::format("todos[{}].status must be pending, in_progress, completed or cancelled", i));
    }
    out.push_back(std::move(it));
  }
  return out;
}

// Entries keep their place and new ids go to the end; entries not named in the input stay as they
// are. The index holds positions, not pointers, so it survives the growth of cur.
std::vector<Item> mergeByID(std::vector<Item> cur, const std::vector<Item>& in) {
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < cur.size(); ++i) index[cur[i].ID] = i;
  for (const auto& it : in) {
    auto f = index.find(it.ID);
    if (f != index.end()) {
      cur[f->second].Title = it.Title;
      cur[f->second].Status = it.Status;
    } else {
      cur.push_back(it);
    }
  }
  return cur;
}

Json snapshot(const Store& store, const std::string& session, const char* action) {
  auto list = store.List(session);
  Json todos = Json::array();
  Json counts = Json::object();
  bool open = false;
  for (const auto& it : list) {
    todos.push_back({{"id", it.ID}, {"title", it.Title}, {"status", it.Status}});
    // Only statuses that occur get a key: two pending items and one completed give {"pending": 2,
    // "completed": 1}.
    counts[it.Status] = counts.value(it.Status, 0) + 1;
    open = open || isOpen(it);
  }
  Json out = {{"ok", true}, {"action", action}, {"todos", todos}, {"total", list.size()}, {"counts", counts}};
  // An empty ledger is not reported as all_done; that flag needs at least one item, with none of
  // them open.
  if (list.empty()) {
    out["hint"] =
        "The ledger is empty. For a multi-step task, write the steps first, then mark each completed as you finish it.";
  } else if (!open) {
    out["all_done"] = true;
    out["hint"] = "Nothing is outstanding — give your final answer.";
  }
  return out;
}

}  // namespace

std::shared_ptr<Store> NewStore() { return std::make_shared<Store>(); }

// Uses find, so asking about an unknown session does not create an entry for it.
std::vector<Item> Store::List(const std::string& session) const {
  std::lock_guard lk(mu_);
  auto it = lists_.find(session);
  return it == lists_.end() ? std::vector<Item>{} : it->second;
}

std::vector<Item> Store::Open(const std::string& session) const {
  std::vector<Item> out;
  // List returned a copy, so moving items out of it leaves the ledger intact.
  for (auto& it : List(session)) {
    if (isOpen(it)) out.push_back(std::move(it));
  }
  return out;
}

std::string Store::Prompt(const std::string& session) const {
  auto open = Open(session);
  if (open.empty()) return "";
  std::string s = "--- YOUR REMAINING WORK (ledger; completed items are not shown) ---\n";
  for (const auto& it : open) {
    s += fmt::format("{} {} (id: {})\n", it.Status == "in_progress" ? "[~]" : "[ ]", it.Title, it.ID);
  }
  s += "Update this with the todo tool as you finish items. When nothing remains, give your final answer.";
  return s;
}

// fn works on a copy while mu_ is held. It must not call any method of this Store, and if it
// throws, the stored list is unchanged.
void Store::Update(const std::string& session, const std::function<std::vector<Item>(std::vector<Item>)>& fn) {
  std::lock_guard lk(mu_);
  auto it = lists_.find(session);
  auto next = fn(it == lists_.end() ? std::vector<Item>{} : it->second);
  if (next.empty()) {
    lists_.erase(session);
  } else {
    lists_[session] = std::move(next);
  }
}

Json Handler::Handle(const std::string& tool, const Json& args) const {
  if (tool != "todo") return Json{{"error", "unknown tool " + tool}};
  if (!Store) return Json{{"error", "todo has no ledger in this run"}};
  std::string session;
  const Json* todos = nullptr;
  bool merge = false;
  if (args.is_object()) {
    session = trimmedStr(args, "session_id");
    auto t = args.find("todos");
    if (t != args.end()) todos = &*t;
    auto m = args.find("merge");
    merge = m != args.end() && m->is_boolean() && m->get<bool>();
  }
  // A null pointer means the key is absent. An explicit JSON null is present, so it goes to parse
  // and is refused as not a list.
  if (todos == nullptr) return snapshot(*Store, session, "read");
  auto parsed = parse(*todos);
  if (!parsed) return Json{{"error", parsed.error().Message()}};
  Store->Update(session, [&](std::vector<Item> cur) {
    auto list = merge ? mergeByID(std::move(cur), *parsed) : std::move(*parsed);
    // Keeps at most one item in progress: the first in list order stays and later ones fall back
    // to pending. This runs after the merge so that old and new entries are judged together.
    bool seen = false;
    for (auto& it : list) {
      if (it.Status != "in_progress") continue;
      if (seen) it.Status = "pending";
      seen = true;
    }
    return list;
  });
  // Runs after Update has returned, because List takes the same lock.
  return snapshot(*Store, session, merge ? "merged" : "replaced");
}

}  // namespace tovrani::brelm::tools::todo

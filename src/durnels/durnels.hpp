#pragma once
// Durnel cards and the persona library: the swarm boards (cards sharing a session id) and the
// personas learned from verified successes, in vaulets.db. Several stores may be open on the
// one file, in this process and in others; SQLite serialises them. A proposal is one IMMEDIATE
// transaction, every other change one statement, and Claim is the only gate between
// competing dispatchers.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "brelm/tools/durnelstool/durnelstool.hpp"

namespace tovrani::durnels {

using Json = base::json::Json;

inline constexpr int kLibraryCap = 64;

struct Card {
  std::string id, session_id, namespace_, title, body, role;
  std::string signature;  // never serialised
  std::string assignee_kind, assignee, persona;
  std::vector<std::string> tools;
  std::string model;
  std::vector<std::string> parents;
  std::string status, result, evidence;
  bool reused = false;
};
Json ToJSON(const Card& c);

struct CardSpec {
  std::string title, body, role, persona;
  std::vector<std::string> tools;
  std::string tovrani_agent, model;
  std::vector<int> parents;
  std::optional<int> verifies;
};

struct LibraryAgent {
  std::string id, namespace_, signature, role, persona;
  std::vector<std::string> tools;
  std::string task_template;
  int64_t success_count = 0;
  std::chrono::system_clock::time_point last_used_at;
  std::string evidence, origin;
};
Json ToJSON(const LibraryAgent& a);

struct ParentResult {
  std::string title, role, result;
};

struct Digest {
  std::vector<std::string> lines;
  int total = 0;
  int omitted = 0;
};

struct BoardSummary {
  std::string session_id, namespace_;
  int total = 0, done = 0, failed = 0, running = 0;
  std::string lead;
  double updated_at = 0;
};
Json ToJSON(const BoardSummary& b);

// role in lower case with runs outside a-z0-9 as one "-" ("worker" when empty), "|", the tools
// sorted and joined with "+".
std::string Signature(std::string_view role, std::vector<std::string> tools);
// Newlines as spaces, trimmed; past n bytes cut at the last space beyond n/2 (else at n) + "…".
std::string clipWords(std::string_view text, std::size_t n);

// Wakes the dispatcher after a change that can make a card ready. One engine's card stores
// share one (its tools', its dispatcher's, and in serve the web server's card API), so a change
// through any of them is heard. The listener is replaced atomically; it runs on the changing
// thread, must not block, and a failure of it never undoes the change.
class ChangeSignal {
 public:
  void Listen(std::function<void()> fn);
  void Notify() const;

 private:
  std::atomic<std::shared_ptr<const std::function<void()>>> fn_;
};

class Store {
 public:
  // Opens (and migrates) vaulets.db in dir.
  static base::Result<std::shared_ptr<Store>> Open(const std::string& dir);
  base::Status Close();

  base::Result<std::vector<Card>> Propose(const std::string& session, const std::string& ns,
                                          const std::vector<std::string>& caller_tools,
                                          const std::vector<CardSpec>& specs);
  base::Status Complete(const std::string& card_id, bool success, const std::string& result,
                        const std::string& evidence);
  base::Result<std::vector<Card>> Ready(const std::string& session);
  base::Result<bool> Claim(const std::string& card_id);
  base::Status Requeue(const std::string& card_id);
  base::Result<int64_t> RequeueStranded();
  base::Result<std::vector<ParentResult>> ParentResults(const std::string& card_id);
  base::Result<Digest> BoardDigest(const std::string& session, int n);
  base::Result<std::vector<std::string>> RunnableBoards();
  base::Result<std::string> CardStatus(const std::string& card_id);
  base::Result<std::vector<Card>> BoardCards(const std::string& session);
  base::Result<std::vector<BoardSummary>> RecentBoards(int limit);
  base::Result<int64_t> DeleteBoard(const std::string& session);
  base::Result<std::vector<LibraryAgent>> LibraryList(const std::string& ns, int limit);
  base::Status DeleteLibraryAgent(const std::string& id);

  // The clock of every time the store writes; tests set their own.
  std::function<std::chrono::system_clock::time_point()> Now = [] { return std::chrono::system_clock::now(); };
  // Told after a change that can make a card ready; null: nobody is.
  std::shared_ptr<ChangeSignal> Changes;
  int LibraryCap = kLibraryCap;

 private:
  explicit Store(std::shared_ptr<base::sqlite::Db> db) : db_(std::move(db)) {}
  double nowSeconds() const;
  base::Status learn(const std::string& card_id, const std::string& evidence);
  base::Status completeOnce(const std::string& card_id, bool success, const std::string& result,
                            const std::string& evidence);
  void settlePeer(const std::string& card_id);
  std::shared_ptr<base::sqlite::Db> db_;
};

// The store as the agent_cards tool sees it: maps of JSON values, and a refusal to complete a
// card that a worker is running.
class ToolAdapter final : public brelm::tools::durnelstool::Store {
 public:
  explicit ToolAdapter(std::shared_ptr<durnels::Store> s) : store(std::move(s)) {}
  base::Status Complete(const std::string& card_id, bool success, const std::string& result,
                        const std::string& evidence) override;
  base::Status DeleteLibraryAgent(const std::string& id) override;
  base::Result<std::vector<Json>> LibraryList(const std::string& ns, int limit) override;
  base::Result<std::vector<Json>> Propose(const std::string& session, const std::string& ns,
                                          const std::vector<std::string>& caller_tools,
                                          const std::vector<brelm::tools::durnelstool::CardSpecJSON>& specs) override;
  base::Result<std::vector<Json>> Ready(const std::string& session) override;

  std::shared_ptr<durnels::Store> store;
};

// The map of one card as the tool replies it.
Json ToolCard(const Card& c);

// The card store of dir as the agent_cards tool sees it, telling changes to changes (may be
// null); null, with the reason on standard error, when it cannot be opened.
std::shared_ptr<brelm::tools::durnelstool::Store> OpenForTool(const std::string& dir,
                                                              std::shared_ptr<ChangeSignal> changes);

}  // namespace tovrani::durnels

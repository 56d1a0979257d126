#pragma once
// The swarm dispatcher: waves that find ready cards, admit each through the local-model pool,
// claim it in the card store and run it on a worker task; the outcome is recorded and every
// step announced. It knows nothing of models or agents: the engine host gives it the functions
// that run a card, classify a model and publish an event. Beside it, the worker prompt and the
// checks that turn a worker's turn into an outcome.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/taskgroup.hpp"
#include "durnels/durnels.hpp"

namespace tovrani::swarm {

using Json = base::json::Json;

inline constexpr std::chrono::seconds kDefaultPoll{15};
inline constexpr std::size_t kResultCut = 240;
inline constexpr std::size_t kEvidenceCut = 120;

// What the dispatcher needs of the card store.
class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<durnels::Digest> BoardDigest(const std::string& session, int n) = 0;
  virtual base::Result<bool> Claim(const std::string& card_id) = 0;
  virtual base::Status Complete(const std::string& card_id, bool success, const std::string& result,
                                const std::string& evidence) = 0;
  virtual base::Result<std::vector<durnels::ParentResult>> ParentResults(const std::string& card_id) = 0;
  virtual base::Result<std::vector<durnels::Card>> Ready(const std::string& session) = 0;
  virtual base::Status Requeue(const std::string& card_id) = 0;
  virtual base::Result<std::vector<std::string>> RunnableBoards() = 0;
};

// The durnels store as the dispatcher's store.
class DurnelsStore final : public Store {
 public:
  explicit DurnelsStore(std::shared_ptr<durnels::Store> s) : s_(std::move(s)) {}
  base::Result<durnels::Digest> BoardDigest(const std::string& session, int n) override {
    return s_->BoardDigest(session, n);
  }
  base::Result<bool> Claim(const std::string& id) override { return s_->Claim(id); }
  base::Status Complete(const std::string& id, bool ok, const std::string& result, const std::string& ev) override {
    return s_->Complete(id, ok, result, ev);
  }
  base::Result<std::vector<durnels::ParentResult>> ParentResults(const std::string& id) override {
    return s_->ParentResults(id);
  }
  base::Result<std::vector<durnels::Card>> Ready(const std::string& session) override { return s_->Ready(session); }
  base::Status Requeue(const std::string& id) override { return s_->Requeue(id); }
  base::Result<std::vector<std::string>> RunnableBoards() override { return s_->RunnableBoards(); }

 private:
  std::shared_ptr<durnels::Store> s_;
};

// The local-model budget the dispatcher admits cards through: (release, admitted); the
// release runs once the card's run ends.
class Pool {
 public:
  virtual ~Pool() = default;
  virtual std::pair<std::function<void()>, bool> Admit(const std::string& model, bool local) = 0;
};

struct Job {
  durnels::Card Card;
  std::vector<durnels::ParentResult> Parents;
  durnels::Digest Board;
};

struct Outcome {
  std::string Result;
  std::string Evidence;
  std::optional<base::Error> Err;  // set: the card failed
};

class Dispatcher {
 public:
  std::shared_ptr<swarm::Store> Store;
  std::shared_ptr<swarm::Pool> Pool;
  std::function<Outcome(const base::Context& ctx, const Job& job)> Exec;
  std::function<std::pair<std::string, bool>(const std::string& model)> Classify;
  std::function<void(const std::string& topic, const Json& data)> Publish;
  std::chrono::milliseconds Poll{0};

  Dispatcher() = default;
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Starts the loop task; returns at once. The token ends the loop and the workers' turns.
  void Start(const base::Context& ctx);
  // Asks for a wave without blocking; a signal already pending absorbs this one.
  void Wake();
  // Ends the loop and joins it and every worker.
  void Stop();
  // One wave, on the caller's thread (the loop calls it; tests may too).
  void Wave(const base::Context& ctx);

 private:
  void loop(const base::Context& ctx);
  void offer(const base::Context& ctx, const std::string& session, const durnels::Card& card);
  void run(const base::Context& ctx, const std::string& session, const durnels::Card& card, const std::string& model);
  void finish(const std::string& session, const Outcome& out, const durnels::Card& card);
  void publish(const std::string& topic, const Json& data) const;

  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool ended_ = false;
  std::unique_ptr<base::TaskGroup> workers_;
  std::jthread loop_;
  base::CancelFunc cancel_;
};

// The worker's system prompt for a job.
std::string WorkerSystem(const Job& job);
// The worker's brief: the body (the title when empty), headed by the title when it differs.
std::string WorkerTask(const durnels::Card& card);
// "review:pass" and/or "verify:ok"; mutated plays no part.
std::string Evidence(const std::string& review_verdict, bool verified, bool mutated);
// The first tool of tools that the answer wrote as text instead of calling it.
std::optional<std::string> TextToolCall(const std::string& answer, const std::vector<std::string>& tools);
bool isErrorEnvelope(std::string_view text);
// (number of calls, every one returned an error envelope).
std::pair<int, bool> AllToolCallsFailed(const std::optional<std::vector<Json>>& calls);
// "<tool>: <preview>" of the last call whose preview is an error envelope; empty when none.
std::string LastToolError(const std::optional<std::vector<Json>>& calls);
// The first n bytes and "…" when longer.
std::string Cut(std::string_view text, std::size_t n);

}  // namespace tovrani::swarm

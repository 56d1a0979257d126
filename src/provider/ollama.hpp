#pragma once
// The Ollama backend: its native API with chat streamed as JSON lines, capability probes,
// preloading and unloading, and one request at a time per model.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.hpp"
#include "base/env.hpp"
#include "base/timers.hpp"
#include "net/http_client.hpp"
#include "provider/provider.hpp"

namespace tovrani::provider {

class Ollama final : public Provider, public SchemaConstrainer, public RuntimeControl {
 public:
  std::string BaseURL;  // every request URL is BaseURL + the API path
  int NumCtx = 0;       // 0 means 16384
  net::Client HTTP;
  // Grace before reclaiming a model a stopped turn left busy; 0 or less: 180 seconds. The engine
  // sets the configured one on its clients.
  std::chrono::nanoseconds ReclaimGrace{0};
  // How often a turn waiting for the model's lock hears how long it has waited.
  std::chrono::nanoseconds QueueTick{std::chrono::seconds(2)};
  // Turns that may wait for one model; one more is refused at once with a clear error.
  std::size_t MaxQueue = 16;
  // The variables it reads (TOVRANI_DUMP_REQUEST: a file that takes each request's body); the
  // default is the process's environment.
  base::env::Vars Env;
  // timers: the thread that runs the reclaim timers, shared with the client's owner; null only
  // for a client that lists models and never chats (a chat on it reclaims nothing).
  explicit Ollama(std::shared_ptr<base::Timers> timers) : timers_(std::move(timers)) {}
  // Waits for reclaim requests still on their way (each has a 10-second limit).
  ~Ollama() override;
  Ollama(const Ollama&) = delete;
  Ollama& operator=(const Ollama&) = delete;

  base::Result<ChatResponse> Chat(const base::Context& ctx, const std::string& model,
                                  const std::vector<Message>& messages, const std::vector<ToolDef>& tools,
                                  ChatOptions opts) override;
  base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx) override;
  base::Status Load(const base::Context& ctx, const std::string& model, int window) override;
  base::Status Unload(const base::Context& ctx, const std::string& model);
  bool SupportsTools(const base::Context& ctx, const std::string& model) override;
  bool SupportsResponseSchema() const override { return true; }

 private:
  using Release = std::function<void()>;
  // Takes the model's operation lock; on_wait hears every QueueTick how long the wait has been
  // and the place in the queue. Fails at once when MaxQueue turns already wait.
  base::Result<Release> LockModel(const base::Context& ctx, const std::string& model,
                                  const std::function<void(std::chrono::nanoseconds, int)>& on_wait);
  // The place of a waiting ticket in its model's queue (1: next).
  int QueuePosition(const std::string& model, uint64_t ticket);
  bool Probe(const base::Context& ctx, const std::string& model, const std::string& capability, bool tools);
  // Forces the model out of memory on a task of its own, without its lock.
  void ForceUnload(const std::string& model);
  base::Status Generate(const base::Context& ctx, const std::string& model, const std::string& body, const char* what);

  std::mutex cap_mu_;                                                  // guards the two capability caches
  std::map<std::string, bool> cap_cache_;                              // "thinking"
  std::map<std::string, bool> tools_cache_;                            // "tools"
  std::mutex op_mu_;                                                   // guards op_locks_
  std::map<std::string, std::shared_ptr<base::Chan<char>>> op_locks_;  // full channel = held
  std::map<std::string, std::set<uint64_t>> waiting_;                  // tickets of the turns waiting, by model
  uint64_t next_ticket_ = 0;
  std::mutex stop_mu_;  // guards abandoned_
  std::map<std::string, std::chrono::steady_clock::time_point> abandoned_;

  // Reclaim requests run on threads of their own; joined when the client goes away.
  std::mutex reclaim_mu_;
  struct Reclaimer {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Reclaimer> reclaimers_;
  const std::shared_ptr<base::Timers> timers_;
};

// A client for base_url whose HTTP client has a 30-minute limit and carries the identity
// headers. A given client is used as it is, made identifying. timers runs its reclaim timers.
std::shared_ptr<Ollama> NewOllama(std::string base_url, std::shared_ptr<base::Timers> timers);
std::shared_ptr<Ollama> NewOllama(std::string base_url, net::Client http, std::shared_ptr<base::Timers> timers);

}  // namespace tovrani::provider

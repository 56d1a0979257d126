/*
 * Talks to an Ollama server over HTTP and turns the streamed JSON lines of a chat into one
 * ChatResponse. A chat takes the model's lock, asks (or recalls) whether the model thinks, posts
 * the conversation and feeds each line to an AnswerStream; Load and Unload take the same lock
 * through Generate. ForceUnload goes around that lock, because its holder may be the very turn
 * that needs the model freed. A chat that ends canceled leaves a mark in abandoned_, and the next
 * chat on that model takes the mark and arms a timer that unloads the model if no response comes
 * in time. The mutexes are held for bookkeeping, not across an HTTP request.
 */
#include "provider/ollama.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>

#include "base/defer.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "net/line_reader.hpp"
#include "net/url_redact.hpp"
#include "provider/answer_stream.hpp"
#include "provider/api_error.hpp"
#include "provider/decode.hpp"
#include "provider/endpoints.hpp"

namespace tovrani::provider {

namespace strict = base::json::strict;

using base::json::Object;
using namespace std::chrono_literals;

namespace {

// The last fallback for num_ctx: the options of the turn come first, then the client's NumCtx,
// then this.
constexpr int kDefaultWindow = 16384;
constexpr std::chrono::seconds kDefaultReclaimGrace{180};
constexpr std::size_t kLineStart = 64 * 1024;
constexpr std::size_t kLineMax = 16 * 1024 * 1024;
constexpr std::size_t kErrorBodyMax = 4096;

// A chat that never reached Ollama names the server it asked and what to do about it; the
// transport failure stays in the chain, so the retry policy still reads its kind.
base::Error Unreachable(const base::Error& err, const std::string& base_url) {
  using K = net::TransportFailure::Kind;
  // A failure of another kind keeps the transport's own message as the reason.
  std::string why = err.Message();
  if (const auto* f = base::As<net::TransportFailure>(err)) {
    if (f->kind == K::kResetOrRefused) why = "nothing accepts connections there";
    if (f->kind == K::kTimeout) why = "it did not answer in time";
    if (f->kind == K::kNameResolution) why = "its host name does not resolve";
  }
  return base::WrapWith(
      fmt::format("cannot reach the model server (Ollama) at {}: {}. Start Ollama (`ollama serve`, or "
                  "Settings → Runtimes → Ollama Runtime → Start), then send the message again.",
                  net::RedactURLSecrets(base_url), why),
      err);
}

// One line of the chat stream, decoded; false when a field has the wrong type.
struct StreamLine {
  std::string content, thinking, error, done_reason;
  std::vector<ToolCall> tool_calls;
  bool done = false;
  int64_t prompt_eval_count = 0, eval_count = 0;
  int64_t load_duration = 0, prompt_eval_duration = 0, eval_duration = 0, total_duration = 0;
};

// The fields are written as they are read, so out may be partly filled when this returns false;
// the caller must then drop the whole line. A line without a message is accepted, which lets an
// error or a closing line through.
bool DecodeLine(const nlohmann::json& j, StreamLine& out) {
  if (!j.is_object()) return false;
  const nlohmann::json* msg = nullptr;
  if (!strict::GetObject(j, "message", msg)) return false;
  if (msg != nullptr) {
    const nlohmann::json* calls = nullptr;
    if (!strict::GetStr(*msg, "content", out.content) || !strict::GetStr(*msg, "thinking", out.thinking) ||
        !strict::GetArray(*msg, "tool_calls", calls)) {
      return false;
    }
    if (calls != nullptr) {
      for (const auto& c : *calls) {
        auto tc = ToolCallFromJSON(c);
        // One malformed call rejects the line, so a turn does not go on with part of its calls.
        if (!tc) return false;
        out.tool_calls.push_back(std::move(*tc));
      }
    }
  }
  return strict::GetStr(j, "error", out.error) && strict::GetBool(j, "done", out.done) &&
         strict::GetStr(j, "done_reason", out.done_reason) &&
         strict::GetInt(j, "prompt_eval_count", out.prompt_eval_count) &&
         strict::GetInt(j, "eval_count", out.eval_count) && strict::GetInt(j, "load_duration", out.load_duration) &&
         strict::GetInt(j, "prompt_eval_duration", out.prompt_eval_duration) &&
         strict::GetInt(j, "eval_duration", out.eval_duration) &&
         strict::GetInt(j, "total_duration", out.total_duration);
}

}  // namespace


std::shared_ptr<Ollama> NewOllama(std::string base_url, std::shared_ptr<base::Timers> timers) {
  net::Client http;
  http.timeout = 30min;
  return NewOllama(std::move(base_url), std::move(http), std::move(timers));
}

std::shared_ptr<Ollama> NewOllama(std::string base_url, net::Client http, std::shared_ptr<base::Timers> timers) {
  auto o = std::make_shared<Ollama>(std::move(timers));
  o->BaseURL = std::move(base_url);
  o->HTTP = Identifying(std::move(http));
  return o;
}

// The reclaim threads use this client's BaseURL and HTTP, so they must end before the members do.
// The list is swapped out under the lock and joined after it is released.
Ollama::~Ollama() {
  std::vector<Reclaimer> pending;
  {
    std::lock_guard lk(reclaim_mu_);
    pending.swap(reclaimers_);
  }
  pending.clear();  // joins
}

// Tickets grow with each arrival and the set keeps them sorted, so the place is one more than the
// number of smaller tickets. With 4, 7 and 9 waiting, ticket 7 gets 1 + 1 = 2.
int Ollama::QueuePosition(const std::string& model, uint64_t ticket) {
  std::lock_guard lk(op_mu_);
  const auto& q = waiting_[model];
  return 1 + static_cast<int>(std::distance(q.begin(), q.lower_bound(ticket)));
}

// The lock is a channel with room for one value: whoever puts the value in holds the model, and
// the returned Release takes it out again. Call Release exactly once, since a second call could
// take out the value of the next holder. The closure shares ownership of the channel, so it needs
// neither the map nor op_mu_.
base::Result<Ollama::Release> Ollama::LockModel(const base::Context& ctx, const std::string& model,
                                                const std::function<void(std::chrono::nanoseconds, int)>& on_wait) {
  std::shared_ptr<base::Chan<char>> ch;
  {
    std::lock_guard lk(op_mu_);
    auto& slot = op_locks_[model];
    // Created at the model's first use and kept in the map afterwards, so all turns for one name
    // meet at the same channel.
    if (!slot) slot = std::make_shared<base::Chan<char>>(1);
    ch = slot;
  }
  Release release = [ch] { ch->TryRecv(); };
  if (ch->TrySend(1)) return release;
  // Each waiting turn holds threads of its own: the queue is bounded.
  uint64_t ticket = 0;
  {
    // The size check and the insert share one hold of op_mu_; apart, two arrivals could both take
    // the last free place.
    std::lock_guard lk(op_mu_);
    auto& q = waiting_[model];
    if (q.size() >= MaxQueue) {
      return base::Failf("ollama: {} is busy and {} requests already wait for it — try again when one finishes", model,
                         q.size());
    }
    ticket = ++next_ticket_;
    q.insert(ticket);
  }
  // Runs on success, on giving up and on an exception alike. The last one to leave also drops the
  // empty set, so waiting_ has no entry for a model nobody waits for.
  base::Defer leave{[&] {
    std::lock_guard lk(op_mu_);
    auto it = waiting_.find(model);
    it->second.erase(ticket);
    if (it->second.empty()) waiting_.erase(it);
  }};
  auto start = base::Clock::now();
  for (int tick = 1;; ++tick) {
    // The deadline counts from the start, not from the last wake-up, so late ticks do not add up:
    // with a 2-second tick the third one ends at 6 seconds even if the second woke late. It
    // derives from ctx, so the caller's own end cuts the tick short.
    auto [tick_ctx, cancel] = base::WithDeadline(ctx, start + tick * QueueTick);
    bool got = ch->Send(1, tick_ctx);
    cancel();
    if (got) return release;
    // A failed Send means either that the tick ran out or that the caller's context ended; only
    // the second ends the wait.
    if (ctx.Done()) {
      base::Error cause = ctx.Err().value_or(base::kCanceled);
      return base::Fail(base::WrapWith(
          fmt::format("ollama: gave up waiting for {} — another request holds it: {}", model, cause.Message()), cause));
    }
    // Called on the waiting thread with op_mu_ free, so a slow listener delays its own turn and
    // not the other queues.
    if (on_wait) {
      on_wait(std::chrono::duration_cast<std::chrono::nanoseconds>(base::Clock::now() - start),
              QueuePosition(model, ticket));
    }
  }
}

// The tools flag picks the cache and capability the word looked for, so the two must agree: the
// caches are keyed by model name alone, and a mismatch would store one answer as the other. The
// lock is dropped during the request, so two first callers may both ask. An answer without a
// readable capabilities list counts as no.
bool Ollama::Probe(const base::Context& ctx, const std::string& model, const std::string& capability, bool tools) {
  {
    std::lock_guard lk(cap_mu_);
    auto& cache = tools ? tools_cache_ : cap_cache_;
    if (auto it = cache.find(model); it != cache.end()) return it->second;
  }
  bool has = false;
  auto resp = HTTP.Post(ctx, BaseURL + "/api/show", "application/json", Object{{"model", model}}.Marshal());
  if (resp) {
    auto text = ReadCapped(*resp, "ollama: model details");
    resp->Close();
    if (text) {
      if (auto doc = strict::Parse(*text); doc && doc->is_object()) {
        const nlohmann::json* caps = nullptr;
        if (strict::GetArray(*doc, "capabilities", caps) && caps != nullptr) {
          for (const auto& c : *caps) {
            if (c.is_string() && c.get_ref<const std::string&>() == capability) has = true;
          }
        }
      }
    }
  }
  // A probe cut short by its caller learned nothing: the next one asks again.
  if (ctx.Done()) return has;
  std::lock_guard lk(cap_mu_);
  (tools ? tools_cache_ : cap_cache_)[model] = has;
  return has;
}

bool Ollama::SupportsTools(const base::Context& ctx, const std::string& model) {
  return Probe(ctx, model, "tools", true);
}

// Asks the server to drop the model with keep_alive 0 and returns without waiting for the answer,
// which is ignored. Each call also clears out earlier reclaim threads that have finished, so the
// list does not grow with every reclaim.
void Ollama::ForceUnload(const std::string& model) {
  if (model.empty()) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Takes model and done by value because the caller's frame may be gone by the time it runs; this
  // stays valid because the destructor joins the thread.
  std::jthread th([this, model, done] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    net::ClientRequest req;
    req.method = "POST";
    req.url = BaseURL + "/api/generate";
    req.body = Object{{"model", model}, {"keep_alive", 0}}.Marshal();
    if (auto resp = HTTP.Do(ctx, std::move(req))) resp->Close();
    cancel();
    // Must stay the last step: a set flag tells a later call that joining this thread will not
    // block on the network.
    done->store(true);
  });
  // Declared before the lock guard, so it is destroyed after it: the joins happen with reclaim_mu_
  // already released.
  std::vector<Reclaimer> finished;
  std::lock_guard lk(reclaim_mu_);
  for (auto it = reclaimers_.begin(); it != reclaimers_.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(*it));
      it = reclaimers_.erase(it);
    } else {
      ++it;
    }
  }
  reclaimers_.push_back(Reclaimer{done, std::move(th)});
  // Finished threads are joined as `finished` goes out of scope; they have already returned.
}

base::Result<ChatResponse> Ollama::Chat(const base::Context& ctx, const std::string& model,
                                        const std::vector<Message>& messages, const std::vector<ToolDef>& tools,
                                        ChatOptions opts) {
  // Taken before anything else, the probe included, so a turn that is refused or gives up sends no
  // request.
  auto release = LockModel(ctx, model, opts.OnQueueWait);
  if (!release) return base::Fail(release.error());

  std::shared_ptr<net::ResponseBody> body;
  base::Timers::Handle timer = 0;
  // Runs at each exit from here on, and its order matters. The body is closed first, then the
  // timer is stopped so that its callback cannot run after Chat returned, then the stop is
  // recorded, and the lock goes last: the next turn must find the mark in abandoned_ when it gets
  // the model.
  base::Defer cleanup{[&] {
    if (body) body->Close();
    if (timer != 0) timers_->CancelAndWait(timer);
    if (ctx.Done()) {
      auto err = ctx.Err();
      // Out of time unloads the model at once. A cancel just leaves a mark, so the model stays
      // loaded unless the next turn finds it stuck.
      if (err && base::Is(*err, base::kDeadlineExceeded)) {
        ForceUnload(model);
      } else {
        std::lock_guard lk(stop_mu_);
        abandoned_[model] = std::chrono::steady_clock::now();
      }
    }
    (*release)();
  }};

  // With opts.NumCtx 4096 and NumCtx 8192 the window is 4096; with 0 and 8192 it is 8192; with
  // both 0 it is 16384.
  int window = opts.NumCtx > 0 ? opts.NumCtx : (NumCtx > 0 ? NumCtx : kDefaultWindow);
  bool thinks = Probe(ctx, model, "thinking", false);

  Object req_body{{"model", model}, {"messages", ToJSON(messages)}};
  if (!tools.empty()) {
    auto list = ToJSON(tools);
    if (!list) return base::Fail(list.error());
    req_body.Add("tools", std::move(*list));
  }
  req_body.Add("stream", true);
  // For a thinking model the key goes out even when false, so that a turn can switch thinking off;
  // other models get no key at all.
  if (thinks) req_body.Add("think", opts.Think);
  req_body.Add("keep_alive", "30m");
  Object options{{"num_ctx", window}};
  if (opts.MaxTokens > 0) options.Add("num_predict", opts.MaxTokens);
  req_body.Add("options", std::move(options));
  if (!opts.ResponseSchema.empty()) {
    // The server holds the answer to the schema as written, its key order included.
    auto schema = base::json::Compact(opts.ResponseSchema);
    if (!schema) return base::Fail("ollama: response schema is not valid JSON");
    req_body.AddEncoded("format", std::move(*schema));
  }
  // Encoded once, so the dump holds the same bytes as the request.
  std::string encoded = req_body.Marshal();

  if (auto dump = Env.Get("TOVRANI_DUMP_REQUEST"); dump && !dump->empty()) {
    // Whole conversations: readable by the owner only.
    (void)base::WriteFileAtomic(*dump, encoded, static_cast<base::fs::perms>(0600));
  }

  net::ClientRequest req;
  req.method = "POST";
  req.url = BaseURL + "/api/chat";
  req.header.Set("Content-Type", "application/json");
  req.body = std::move(encoded);

  bool was_abandoned = false;
  {
    std::lock_guard lk(stop_mu_);
    // Looks and takes in one step, so a single stop arms a single timer.
    was_abandoned = abandoned_.erase(model) > 0;
  }
  // Shared with the timer callback, which keeps its own reference and looks at it when the grace
  // ends.
  auto arrived = std::make_shared<std::atomic<bool>>(false);
  if (was_abandoned && timers_) {
    std::chrono::nanoseconds grace = ReclaimGrace;
    if (grace.count() <= 0) grace = kDefaultReclaimGrace;
    auto on_note = opts.OnRuntimeNote;
    // Runs on the timers' thread; ForceUnload hands the request to a thread of its own, so the
    // timers are not held up by the network.
    timer = timers_->After(grace, [this, grace, arrived, on_note, model] {
      if (arrived->load()) return;
      if (on_note) {
        on_note(fmt::format(
            "nothing arrived in {}: a turn you stopped earlier is still running on {} and Ollama cannot cancel it, so "
            "this model is being reloaded to free it up — the answer follows after a cold start",
            base::FormatDuration(std::chrono::round<std::chrono::seconds>(grace)), model));
      }
      ForceUnload(model);
    });
  }

  auto resp = HTTP.Do(ctx, std::move(req));
  if (!resp) return base::Fail(Unreachable(net::RedactURLError(resp.error(), BaseURL + "/api/chat"), BaseURL));
  // Set as soon as the response is there, before any token, so a model that is slow to write is
  // not mistaken for a stuck one.
  arrived->store(true);
  // From here the cleanup closes the body on every path, the early returns in the loop included.
  body = resp->body;

  if (resp->status != 200) {
    std::string text = resp->ReadUpTo(kErrorBodyMax);
    return base::Fail(NewAPIError(*resp, BaseURL + "/api/chat", model, text, false).ToError());
  }

  ChatResponse out;
  AnswerStream answer(opts);
  bool seen_reasoning = false;
  bool first_content = true;
  std::size_t calls_bytes = 0;

  net::LineReader lines(body, kLineStart, kLineMax);
  for (;;) {
    auto next = lines.Next();
    // An error is a broken or canceled read, while an empty optional is the plain end of the
    // stream.
    if (!next) return base::Fail(StreamReadError(next.error()));
    if (!*next) break;
    std::string_view line = base::TrimSpace(**next);
    if (line.empty()) continue;
    auto doc = strict::Parse(line);
    // A line that does not parse or decode is skipped and the turn goes on.
    if (!doc) continue;
    StreamLine sl;
    if (!DecodeLine(*doc, sl)) continue;
    // The server can fail after it has sent status 200. Tokens already passed to the callbacks
    // stay with the caller, but the turn returns the error alone.
    if (!sl.error.empty()) return base::Fail("ollama: " + sl.error);
    if (!sl.thinking.empty()) {
      if (opts.Think) answer.Reasoning(sl.thinking);
      // Noted even when the turn does not want the thinking: it records that the server separates
      // it.
      seen_reasoning = true;
    }
    if (!sl.content.empty()) {
      // Decided once, at the first piece of content: if no separate thinking came before it, the
      // text may be reasoning that ends with a tag, and it is held until that is known.
      if (first_content) {
        first_content = false;
        // The model writes its reasoning into the content and the server did not separate it.
        if (thinks && opts.Think && !seen_reasoning) answer.HoldThinking();
      }
      if (auto st = answer.Content(sl.content); !st) return base::Fail(st.error());
    }
    if (!sl.tool_calls.empty()) {
      // Calls come whole, one line each; their lines together stay under the stream cap.
      calls_bytes += line.size();
      // Counts whole lines, not just arguments. The shift by 20 turns bytes into MiB for the
      // message.
      if (calls_bytes > kMaxStreamText) {
        return base::Failf("stream: the tool calls are longer than {} MiB", kMaxStreamText >> 20);
      }
    }
    for (auto& tc : sl.tool_calls) out.ToolCalls.push_back(std::move(tc));
    if (sl.done) {
      out.DoneReason = sl.done_reason;
      out.PromptTokens = ClampCount(sl.prompt_eval_count);
      out.CompletionTokens = ClampCount(sl.eval_count);
      out.LoadDurationNs = ClampNanos(sl.load_duration);
      out.PromptEvalDurationNs = ClampNanos(sl.prompt_eval_duration);
      out.EvalDurationNs = ClampNanos(sl.eval_duration);
      out.TotalDurationNs = ClampNanos(sl.total_duration);
    }
  }
  // Text still held when the stream ends, because no tag came, is given out here as answer.
  auto text = answer.Finish();
  if (!text) return base::Fail(text.error());
  out.Content = std::move(*text);
  return out;
}

// Takes no model lock, so it works while chats run. A missing models key gives an empty list, but
// one malformed entry fails the whole call, unlike a bad line in a chat.
base::Result<std::vector<ModelInfo>> Ollama::ListModels(const base::Context& ctx) {
  auto resp = HTTP.Get(ctx, BaseURL + "/api/tags");
  if (!resp) return base::Fail(net::RedactURLError(resp.error(), BaseURL + "/api/tags"));
  auto text = ReadCapped(*resp, "ollama: model list");
  resp->Close();
  if (!text) return base::Fail(text.error());
  auto doc = base::json::Parse(*text);
  if (!doc) return base::Fail(doc.error());
  std::vector<ModelInfo> out;
  const nlohmann::json* models = nullptr;
  if (!doc->is_object() || !strict::GetArray(*doc, "models", models)) {
    return base::Fail("json: cannot decode the model list");
  }
  if (models == nullptr) return out;
  for (const auto& m : *models) {
    ModelInfo info;
    const nlohmann::json* details = nullptr;
    if (!m.is_object() || !strict::GetStr(m, "name", info.Name) || !strict::GetObject(m, "details", details) ||
        (details != nullptr && !strict::GetStr(*details, "parameter_size", info.ParameterSize))) {
      return base::Fail("json: cannot decode the model list");
    }
    out.push_back(std::move(info));
  }
  return out;
}

// Shared by Load and Unload; what is the word used in the error texts. It waits its turn like a
// chat, but without progress reports.
base::Status Ollama::Generate(const base::Context& ctx, const std::string& model, const std::string& body,
                              const char* what) {
  auto release = LockModel(ctx, model, nullptr);
  if (!release) return base::Fail(release.error());
  base::Defer unlock{[&] { (*release)(); }};
  auto resp = HTTP.Post(ctx, BaseURL + "/api/generate", "application/json", body);
  if (!resp) return base::Fail(net::RedactURLError(resp.error(), BaseURL + "/api/generate"));
  auto text = ReadCapped(*resp, fmt::format("ollama {}", what));
  resp->Close();
  // Checked before the read result, so a bad status is reported even when its body could not be
  // read.
  if (resp->status != 200) return base::Failf("ollama {} http {}", what, resp->status);
  if (!text) return base::Fail(text.error());
  return {};
}

// A request without a prompt loads the model and generates nothing. A window of 0 or less leaves
// num_ctx out, and the server chooses.
base::Status Ollama::Load(const base::Context& ctx, const std::string& model, int window) {
  Object body{{"model", model}, {"keep_alive", "30m"}};
  if (window > 0) body.Add("options", Object{{"num_ctx", window}});
  return Generate(ctx, model, body.Marshal(), "load");
}

// Waits for the running turn to finish, unlike ForceUnload, which cuts in.
base::Status Ollama::Unload(const base::Context& ctx, const std::string& model) {
  return Generate(ctx, model, Object{{"model", model}, {"keep_alive", 0}}.Marshal(), "unload");
}

}  // namespace tovrani::provider

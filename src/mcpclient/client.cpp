/*
 * Runs the client side of MCP's JSON-RPC over a Transport that carries the bytes. A call registers
 * a Slot in pending_ under a fresh id, sends its request and sleeps on the slot; Dispatch takes
 * incoming messages and hands each reply to the slot with its id. Requests from the server go to a
 * queue that a separate thread answers. Initialize opens the session, and Call renews it once if
 * the server reports it expired. Close stops sends in flight, while Finish wakes every waiting
 * call and keeps the reason they report.
 */
#include <fmt/format.h>

#include "base/gofmt.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "mcpclient/mcpclient.hpp"
#include "mcpclient/raw_json.hpp"

namespace tovrani::mcpclient {
namespace {

constexpr std::size_t kMaxToolErrorBytes = 2000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The raw id as a 64-bit integer; a text, a fraction or an exponent is not one.
std::optional<int64_t> ParseID(std::string_view raw_id) {
  // JSON whitespace around the id is trimmed first, since the raw text may carry it.
  std::size_t b = 0, e = raw_id.size();
  while (b < e && (raw_id[b] == ' ' || raw_id[b] == '\t' || raw_id[b] == '\n' || raw_id[b] == '\r')) ++b;
  while (e > b && (raw_id[e - 1] == ' ' || raw_id[e - 1] == '\t' || raw_id[e - 1] == '\n' || raw_id[e - 1] == '\r'))
    --e;
  std::string_view s = raw_id.substr(b, e - b);
  bool neg = !s.empty() && s[0] == '-';
  std::string_view digits = neg ? s.substr(1) : s;
  // INT64_MAX has 19 digits, and even 9999999999999999999 fits in 64 unsigned bits, so the sum
  // below cannot wrap. Leading zeros count towards the 19.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  for (char c : digits) {
    if (!IsDigit(c)) return std::nullopt;
  }
  unsigned long long v = 0;
  for (char c : digits) v = v * 10 + static_cast<unsigned>(c - '0');
  if (!neg && v > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
  // The negative range reaches one further than the positive: -9223372036854775808 passes,
  // 9223372036854775808 does not.
  if (neg && v > static_cast<unsigned long long>(INT64_MAX) + 1) return std::nullopt;
  // Negating while unsigned avoids signed overflow for the lowest value. For "-5", v is 5, 0 - v
  // wraps to 2^64 - 5, and the cast gives -5.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Cuts s to max bytes; a character split by the cut becomes U+FFFD.
std::string CutBytes(std::string_view s, std::size_t max) {
  // The result can be longer than max, because the replacement takes three bytes. With max 4,
  // "abcé" (five bytes) is cut inside the é, keeps "abc" and ends up six bytes long.
  if (s.size() <= max) return std::string(s);
  std::string cut(s.substr(0, max));
  std::size_t kept = base::TruncateUTF8(cut, max).size();
  if (kept < cut.size()) {
    cut.resize(kept);
    cut += "\xEF\xBF\xBD";
  }
  return cut;
}

// Gives decoding failures one shape, such as "decode tools/list result: no result".
base::Error DecodeError(std::string_view what, std::string_view detail) {
  return base::Errorf("decode {}: {}", what, detail);
}

// The most pages of one tool list: a server that keeps handing out new cursors is not
// followed for ever.
constexpr int kMaxToolPages = 1000;
// How long the notice of a cancelled call may take to send.
constexpr std::chrono::seconds kCancelNoticeLimit{5};

// Keeps the id as the server wrote it, so a text id keeps its quotes when it is echoed.
std::string TrimmedRaw(std::string_view raw) { return std::string(base::TrimSpace(raw)); }

// The answers to a server's own requests: ping has an empty result, anything else is a method
// this client does not offer.
std::string AnswerTo(std::string_view raw_id, std::string_view method) {
  // Joined as text rather than built as Json, so the id goes back without being parsed and printed
  // again. The caller must pass an id that is valid JSON; Dispatch has checked the whole message
  // by then.
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += TrimmedRaw(raw_id);
  if (method == "ping") {
    out += R"(,"result":{}})";
  } else {
    out += R"(,"error":{"code":-32601,"message":"Method not found"}})";
  }
  return out;
}

}  // namespace

// Call looks for this value with base::Is to decide whether a handshake and a second try are
// worthwhile.
const base::Error kSessionExpired = base::Error::Sentinel("the MCP session has expired");

// life_ lasts as long as the client is open. SendBounded ties its sends to it and AnswerLoop sends
// under it, so ending it in Close reaches both.
Client::Client(bool has_process) : has_process_(has_process) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  life_ = ctx;
  end_life_ = cancel;
}

// Built in two steps because the factory needs the client as the receiver of messages before there
// is a transport to store. If the factory fails, the client is destroyed with transport_ still
// null, which is why Close tests it.
base::Result<std::shared_ptr<Client>> Client::New(bool has_process, const TransportFactory& make) {
  std::shared_ptr<Client> c(new Client(has_process));
  auto t = make(*c);
  if (!t) return base::Fail(t.error());
  c->transport_ = std::move(*t);
  return c;
}

// Close comes first so that the answering thread sees closed_ and its current send is ended;
// otherwise the join below could wait on a slow server.
Client::~Client() {
  Close();
  std::jthread answerer;
  {
    // The thread is moved out under the lock but joined after it is released, as AnswerLoop needs
    // answer_mu_ to wake and leave.
    std::lock_guard lk(answer_mu_);
    answerer = std::move(answerer_);
  }
  if (answerer.joinable()) {
    answerer.request_stop();
    answerer.join();
  }
  transport_.reset();  // joins a transport's reader before the rest of the client goes
}

bool Client::Done() const {
  std::lock_guard lk(mu_);
  return done_;
}

void Client::Close() {
  // Only the first caller goes on, so the destructor may follow an explicit Close. The flag is set
  // before sends are cancelled, so that CallOnce, seeing its send fail, can tell a close from a
  // transport error.
  if (closed_.exchange(true)) return;
  end_life_();  // sends in flight (a handshake's POST included) end now
  {
    // closed_ changes outside this lock. Taking it before the notify means AnswerLoop is either
    // already waiting or has yet to test closed_, so the wake-up cannot fall between its test and
    // its wait.
    std::lock_guard lk(answer_mu_);
    answer_cv_.notify_all();
  }
  if (transport_) (void)transport_->Close();
  // A client without a process is finished here, with no reason to report. With a process, waiting
  // calls are not woken at this point.
  if (!has_process_) Finish("");
}

// Only the first call has an effect, so the first reason is the one that stays.
void Client::Finish(std::string reason) {
  std::vector<std::shared_ptr<Slot>> waiting;
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    done_reason_ = std::move(reason);
    waiting.reserve(pending_.size());
    // The slots are copied out so that mu_ is released before any slot's lock is taken; Dispatch
    // keeps to the same rule. The entries stay in pending_ and each CallOnce removes its own.
    for (auto& [id, slot] : pending_) waiting.push_back(slot);
  }
  for (auto& slot : waiting) {
    std::lock_guard lk(slot->mu);
    slot->done = true;
    slot->cv.notify_all();
  }
}

void Client::Dispatch(std::string_view message) {
  // Declared out here because message becomes a view of it and is used until the method ends.
  std::string fixed;
  if (!base::ValidUTF8(message)) {
    fixed = base::ToValidUTF8(message);
    message = fixed;
  }
  if (!raw::IsValid(message) || !raw::IsObject(message)) return;
  auto raw_id = raw::Member(message, "id");
  // A message with a method is the server's own request or notification, never a reply,
  // whatever its id: the server counts its ids apart from ours.
  if (auto raw_method = raw::Member(message, "method")) {
    if (!raw_id || raw::IsNull(*raw_id)) return;  // a notification: nothing to answer
    std::string method;
    // A method that is not a string leaves the name empty, which AnswerTo treats as a method not
    // found.
    if (auto m = base::json::Parse(*raw_method); m && m->is_string()) method = m->get<std::string>();
    // Queued rather than sent here, so a slow Send does not hold up the delivery of replies.
    Answer(AnswerTo(*raw_id, method));
    return;
  }
  if (!raw_id) return;
  auto id = ParseID(*raw_id);
  if (!id) return;

  Reply reply;
  // The result stays raw text, which lets ListTools pass on parts of it without reformatting them.
  if (auto r = raw::Member(message, "result")) reply.result = std::string(*r);
  if (auto e = raw::Member(message, "error"); e && !raw::IsNull(*e)) {
    // A malformed error member makes the whole message undecodable: drop it.
    if (!raw::IsObject(*e)) return;
    auto parsed = base::json::Parse(*e);
    if (!parsed) return;
    const Json& err = *parsed;
    // A missing or null code or message keeps the Reply's default. One of the wrong type, such as
    // a code of 1.5, drops the reply, and the call goes on waiting.
    if (const Json* code = base::json::Field(err, "code"); code != nullptr && !code->is_null()) {
      if (!code->is_number_integer()) return;
      reply.code = code->get<int64_t>();
    }
    if (const Json* msg = base::json::Field(err, "message"); msg != nullptr && !msg->is_null()) {
      if (!msg->is_string()) return;
      reply.message = msg->get<std::string>();
    }
    reply.has_error = true;
  }

  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(*id);
    // No entry means the call has already timed out, been cancelled or been answered. Erasing on
    // the first match is also what makes a second reply with the same id go unheeded.
    if (it == pending_.end()) return;
    slot = std::move(it->second);
    pending_.erase(it);
  }
  // The caller may give up just now; the shared slot then outlives it and the reply is simply
  // discarded.
  std::lock_guard lk(slot->mu);
  slot->reply = std::move(reply);
  slot->cv.notify_all();
}

// time_point::max() stands for no deadline, so this send is bounded only by Close and by the
// transport itself.
base::Status Client::Notify(std::string_view method, const Json* params) {
  return NotifyWithin(base::Context::Background(), base::Clock::time_point::max(), method, params);
}

base::Status Client::NotifyWithin(const base::Context& ctx, base::Clock::time_point deadline, std::string_view method,
                                  const Json* params) {
  // No id member is set, which is what makes the message a notification in JSON-RPC.
  Json msg = Json::object();
  msg["jsonrpc"] = "2.0";
  msg["method"] = std::string(method);
  if (params != nullptr) msg["params"] = *params;
  return SendBounded(ctx, deadline, base::json::Marshal(msg));
}

base::Status Client::SendBounded(const base::Context& ctx, base::Clock::time_point deadline, std::string_view bytes) {
  // Bounded by the deadline and by Close, not only by ctx: a server that never answers a
  // POST must not hold a handshake or a shutdown.
  auto [send_ctx, cancel_send] =
      deadline == base::Clock::time_point::max() ? base::WithCancel(ctx) : base::WithDeadline(ctx, deadline);
  auto on_close = life_.OnDone([cancel = cancel_send] { cancel(); });
  auto sent = transport_->Send(send_ctx, bytes);
  // Removed after each send, or life_ would gather one callback per message for as long as the
  // client lives.
  life_.RemoveOnDone(on_close);
  cancel_send();
  return sent;
}

// The thread is started by the first server request. Because closed_ is tested under the lock,
// none can be started after the destructor has taken answerer_ away.
void Client::Answer(std::string message) {
  std::lock_guard lk(answer_mu_);
  if (closed_) return;
  answers_.push_back(std::move(message));
  if (!answerer_.joinable()) answerer_ = std::jthread([this](std::stop_token st) { AnswerLoop(st); });
  answer_cv_.notify_all();
}

void Client::AnswerLoop(std::stop_token st) {
  std::unique_lock lk(answer_mu_);
  while (true) {
    answer_cv_.wait(lk, st, [&] { return !answers_.empty() || closed_; });
    if (st.stop_requested() || closed_) return;
    std::vector<std::string> batch;
    // The queue is emptied in one swap and sent without the lock, so Answer can add more while a
    // send is slow. Order is kept, as a single thread sends the batches.
    batch.swap(answers_);
    lk.unlock();
    for (const auto& m : batch) (void)transport_->Send(life_, m);
    lk.lock();
  }
}

// Both tries and the renewal share one deadline: with a 30s timeout, an expiry reported after 10s
// leaves 20s for the rest. An expiry on the second try is returned as it is.
base::Result<std::string> Client::Call(const base::Context& ctx, std::string_view method, const Json* params,
                                       Duration timeout) {
  const auto deadline = base::Clock::now() + timeout;
  uint64_t gen;
  {
    std::lock_guard lk(session_mu_);
    // Noted before the send, so that a later difference proves the session was renewed after this
    // call began.
    gen = session_gen_;
  }
  auto res = CallOnce(ctx, method, params, deadline, timeout);
  if (res || !base::Is(res.error(), kSessionExpired)) return res;
  {
    // Held through the handshake. Other calls that hit the same expiry wait here, then find the
    // generation moved on and go straight to their second try.
    std::lock_guard lk(session_mu_);
    // Without a completed Initialize there is no session to renew, so the error goes to the
    // caller.
    if (!initialized_) return res;
    if (session_gen_ == gen) {  // no other call has renewed it meanwhile
      const auto left = deadline - base::Clock::now();
      if (left <= Duration::zero()) return res;
      auto renewed = Handshake(ctx, std::chrono::duration_cast<Duration>(left));
      if (!renewed) return base::Fail(base::Wrap("renew the expired MCP session", renewed.error()));
      ++session_gen_;
    }
  }
  return CallOnce(ctx, method, params, deadline, timeout);
}

// Runs one request to its end: reply, end of connection, cancellation or time-out. Every way out
// removes the id from pending_.
base::Result<std::string> Client::CallOnce(const base::Context& ctx, std::string_view method, const Json* params,
                                           base::Clock::time_point deadline, Duration timeout) {
  const int64_t id = ++next_id_;
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lk(mu_);
    // Registered before the send, because the reply can arrive while Send is still running.
    pending_[id] = slot;
    // Finish wakes only the slots it finds in pending_. A call that registers later must mark
    // itself done, or it would wait until its deadline; sharing mu_ with Finish leaves no gap
    // between the two.
    if (done_) slot->done = true;
  }
  auto forget = [&] {
    std::lock_guard lk(mu_);
    pending_.erase(id);
  };

  Json req = Json::object();
  req["jsonrpc"] = "2.0";
  req["id"] = id;
  req["method"] = std::string(method);
  if (params != nullptr) req["params"] = *params;
  std::string bytes;
  try {
    bytes = base::json::Marshal(req);
  } catch (const std::exception& e) {
    forget();
    return base::Fail(std::string(e.what()));
  }
  base::Status sent = SendBounded(ctx, deadline, bytes);
  if (!sent) {
    forget();
    // Checked first, since Close cancels the send and the bare cancellation would hide why.
    if (closed_) return base::Fail("plugin exited mid-call");
    // A time-out only when the deadline ended the send: a send that failed for a reason of its
    // own (a refusal, a reply over the cap) keeps that reason, however late it came.
    if (!ctx.Done() && base::Is(sent.error(), base::kDeadlineExceeded) && base::Clock::now() >= deadline) {
      return base::Failf("plugin call {} timed out after {}", method, base::FormatDuration(timeout));
    }
    return base::Fail(base::Wrap("send to MCP server", sent.error()));
  }

  // The callback holds the slot by value, so it stays valid even if it runs as this method
  // returns.
  auto cb = ctx.OnDone([slot] {
    std::lock_guard lk(slot->mu);
    slot->cancelled = true;
    slot->cv.notify_all();
  });

  enum class Outcome { kReply, kDone, kCancelled, kTimeout } outcome;
  std::optional<Reply> reply;
  {
    std::unique_lock lk(slot->mu);
    while (true) {
      // The order sets who wins when several things happen together: a reply that has arrived is
      // used even if the connection ended or the caller cancelled meanwhile.
      if (slot->reply) {
        outcome = Outcome::kReply;
        reply = std::move(slot->reply);
        break;
      }
      if (slot->done) {
        outcome = Outcome::kDone;
        break;
      }
      if (slot->cancelled) {
        outcome = Outcome::kCancelled;
        break;
      }
      // The clock alone does not decide. If a reply or a flag came in as the wait ran out, the
      // loop goes round again and takes that instead; spurious wake-ups go round too.
      if (slot->cv.wait_until(lk, deadline) == std::cv_status::timeout && !slot->reply && !slot->done &&
          !slot->cancelled) {
        outcome = Outcome::kTimeout;
        break;
      }
    }
  }
  ctx.RemoveOnDone(cb);
  // After a reply the entry is already gone and this does nothing; the other outcomes need it, so
  // that a late reply finds no slot.
  forget();

  switch (outcome) {
    case Outcome::kReply:
      if (reply->has_error) return base::Failf("plugin rpc error {}: {}", reply->code, reply->message);
      return std::move(reply->result);
    case Outcome::kDone: {
      std::string reason;
      {
        std::lock_guard lk(mu_);
        reason = done_reason_;
      }
      if (reason.empty()) return base::Fail("plugin exited mid-call");
      return base::Fail("plugin exited mid-call: " + reason);
    }
    case Outcome::kCancelled: {
      base::Error cause = ctx.Err().value_or(base::kCanceled);
      // The notice goes out under a fresh context, because ctx has already ended and would end the
      // send with it.
      Json p = Json::object();
      p["requestId"] = id;
      p["reason"] = cause.Message();
      // Told briefly: a server that does not take the notice must not hold the caller.
      (void)NotifyWithin(base::Context::Background(), base::Clock::now() + kCancelNoticeLimit,
                         "notifications/cancelled", &p);
      // Returned unwrapped, so its message is just the cause.
      return base::Fail(cause);
    }
    case Outcome::kTimeout: break;
  }
  return base::Failf("plugin call {} timed out after {}", method, base::FormatDuration(timeout));
}

// Finds the latest date of the form dddd-dd-dd in free text, or returns an empty string.
// Fixed-width, zero-padded dates sort as text in date order, so from "2024-11-05, 2025-03-26" the
// second is kept.
std::string SupportedVersionFrom(std::string_view text) {
  std::string best;
  std::size_t i = 0;
  while (i + 10 <= text.size()) {
    std::string_view c = text.substr(i, 10);
    bool match = IsDigit(c[0]) && IsDigit(c[1]) && IsDigit(c[2]) && IsDigit(c[3]) && c[4] == '-' && IsDigit(c[5]) &&
                 IsDigit(c[6]) && c[7] == '-' && IsDigit(c[8]) && IsDigit(c[9]);
    if (match) {
      if (std::string(c) > best) best = std::string(c);
      i += 10;
    } else {
      ++i;
    }
  }
  return best;
}

base::Result<Json> Client::InitializeWith(const base::Context& ctx, std::string_view version, Duration timeout) {
  transport_->ResetSession();  // an initialize always opens a new session
  // Only some transports carry the version; for the others the cast gives null and nothing is set.
  if (auto* v = dynamic_cast<VersionedTransport*>(transport_.get())) v->SetProtocolVersion(std::string(version));
  Json params = Json::object();
  params["protocolVersion"] = std::string(version);
  params["capabilities"] = Json::object();
  params["clientInfo"] = Json{{"name", "tovrani-engine"}, {"version", "0.1.0"}};
  // CallOnce and not Call: the handshake runs with session_mu_ held, and Call would lock it again.
  auto raw_result = CallOnce(ctx, "initialize", &params, base::Clock::now() + timeout, timeout);
  if (!raw_result) return base::Fail(raw_result.error());
  if (auto j = base::json::Parse(*raw_result); j && j->is_object()) return std::move(*j);
  // A result that is not a JSON object counts as an empty one, so the handshake still succeeds.
  return Json::object();
}

// session_mu_ is held throughout, so a Call that starts meanwhile waits for the handshake before
// it notes its generation.
base::Result<Json> Client::Initialize(const base::Context& ctx, Duration timeout) {
  std::lock_guard lk(session_mu_);
  auto res = Handshake(ctx, timeout);
  if (res) {
    initialized_ = true;
    ++session_gen_;
  }
  return res;
}

// Offers our own version, then at most one other, taken from the text of the server's error.
// Callers must hold session_mu_ and raise session_gen_ themselves.
base::Result<Json> Client::Handshake(const base::Context& ctx, Duration timeout) {
  auto res = InitializeWith(ctx, kProtocolVersion, timeout);
  if (!res) {
    if (closed_ || ctx.Done()) return res;
    std::string v = SupportedVersionFrom(res.error().Message());
    // Offering the same version again would only be refused again, so the first error is returned.
    if (v.empty() || v == kProtocolVersion) return res;
    res = InitializeWith(ctx, v, timeout);
    if (!res) return res;
  }
  // The server may settle on another version than the one offered; the transport then switches to
  // it before the next message. Without one, the offered version stays set.
  if (const Json* pv = base::json::Field(*res, "protocolVersion"); pv != nullptr && pv->is_string()) {
    std::string negotiated = pv->get<std::string>();
    if (!negotiated.empty()) {
      if (auto* v = dynamic_cast<VersionedTransport*>(transport_.get())) v->SetProtocolVersion(negotiated);
    }
  }
  (void)NotifyWithin(ctx, base::Clock::now() + timeout, "notifications/initialized", nullptr);
  return res;
}

// Each page gets the full timeout. A failure on a later page fails the whole list, and the tools
// already read are dropped.
base::Result<std::vector<ToolSchema>> Client::ListTools(const base::Context& ctx, Duration timeout) {
  std::vector<ToolSchema> tools;
  std::string cursor;
  for (int page = 0;; ++page) {
    // Pages count from 0, so 1000 are read in full and only a cursor on the last of them leads
    // here.
    if (page == kMaxToolPages) {
      return base::Fail(DecodeError("tools/list result", fmt::format("more than {} pages", kMaxToolPages)));
    }
    Json params = Json::object();
    if (page > 0) params["cursor"] = cursor;
    auto raw_result = Call(ctx, "tools/list", &params, timeout);
    if (!raw_result) return base::Fail(raw_result.error());
    const std::string& r = *raw_result;
    if (base::TrimSpace(r).empty()) return base::Fail(DecodeError("tools/list result", "no result"));
    if (raw::IsNull(r)) return tools;
    if (!raw::IsObject(r)) return base::Fail(DecodeError("tools/list result", "not an object"));
    auto list = raw::Member(r, "tools");
    if (list && !raw::IsNull(*list)) {
      if (!raw::IsArray(*list)) return base::Fail(DecodeError("tools/list result", "tools is not a list"));
      for (std::string_view el : raw::Elements(*list)) {
        auto t = ParseTool(el);
        if (!t) return base::Fail(t.error());
        tools.push_back(std::move(*t));
      }
    }
    // The next page, while the server hands out a cursor; one it already gave ends a loop.
    auto next = raw::Member(r, "nextCursor");
    if (!next || raw::IsNull(*next)) return tools;
    auto c = base::json::Parse(*next);
    if (!c || !c->is_string()) return base::Fail(DecodeError("tools/list result", "nextCursor is not a string"));
    std::string next_cursor = c->get<std::string>();
    if (next_cursor.empty()) return tools;
    // This catches only a cursor repeated at once; a longer cycle such as a, b, a runs until the
    // page limit. On the first page cursor is empty, and an empty next_cursor has already
    // returned.
    if (next_cursor == cursor) return base::Fail(DecodeError("tools/list result", "the server repeated its cursor"));
    cursor = std::move(next_cursor);
  }
}

// Failures are reported in out.Err rather than thrown or returned apart. Text and images gathered
// before a bad part stay in the result.
CallResult Client::CallToolMedia(const base::Context& ctx, std::string_view tool, const Json& arguments,
                                 Duration timeout) {
  CallResult out;
  Json params = Json::object();
  params["name"] = std::string(tool);
  params["arguments"] = arguments;
  auto raw_result = Call(ctx, "tools/call", &params, timeout);
  if (!raw_result) {
    out.Err = raw_result.error();
    return out;
  }
  auto parsed = base::json::Parse(*raw_result);
  if (!parsed) {
    out.Err = DecodeError("tools/call result", "not JSON");
    return out;
  }
  Json res = std::move(*parsed);
  // A null result is accepted and gives an empty answer without an error.
  if (!res.is_null() && !res.is_object()) {
    out.Err = DecodeError("tools/call result", "not an object");
    return out;
  }
  bool is_error = false;
  if (res.is_object()) {
    if (const Json* e = base::json::Field(res, "isError"); e != nullptr && !e->is_null()) {
      if (!e->is_boolean()) {
        out.Err = DecodeError("tools/call result", "isError is not a boolean");
        return out;
      }
      is_error = e->get<bool>();
    }
    const Json* content = base::json::Field(res, "content");
    if (content != nullptr && !content->is_null()) {
      if (!content->is_array()) {
        out.Err = DecodeError("tools/call result", "content is not a list");
        return out;
      }
      for (const Json& part : *content) {
        if (part.is_null()) continue;
        if (!part.is_object()) {
          out.Err = DecodeError("tools/call result", "a content part is not an object");
          return out;
        }
        // The two arrays run in step: 0 is the type, 1 the text, 2 the data and 3 the MIME type. A
        // missing or null member leaves its string empty, and a part whose type matches no branch
        // below is skipped.
        std::string fields[4];
        const char* names[4] = {"type", "text", "data", "mimeType"};
        for (int i = 0; i < 4; ++i) {
          const Json* f = base::json::Field(part, names[i]);
          if (f == nullptr || f->is_null()) continue;
          if (!f->is_string()) {
            out.Err = DecodeError("tools/call result", fmt::format("{} is not a string", names[i]));
            return out;
          }
          fields[i] = f->get<std::string>();
        }
        if (fields[0] == "text") {
          out.Text += fields[1];
        } else if (fields[0] == "image" && !fields[2].empty()) {
          out.Images.push_back(ImageContent{std::move(fields[2]), std::move(fields[3])});
        } else if (fields[0] == "resource") {
          // An embedded resource: its text goes on as text (a binary one has none to give).
          const Json* res = base::json::Field(part, "resource");
          if (res != nullptr && res->is_object()) {
            const Json* t = base::json::Field(*res, "text");
            if (t != nullptr && t->is_string()) out.Text += t->get<std::string>();
          }
        } else if (fields[0] == "resource_link") {
          // A link is kept as its name and address, so the tool's answer is not lost.
          std::string name, uri;
          if (const Json* n = base::json::Field(part, "name"); n != nullptr && n->is_string())
            name = n->get<std::string>();
          if (const Json* u = base::json::Field(part, "uri"); u != nullptr && u->is_string())
            uri = u->get<std::string>();
          if (!uri.empty()) {
            // Puts the link on a line of its own: after "ab" the text becomes "ab", a newline,
            // then the link. A link without a name shows its address twice.
            if (!out.Text.empty() && out.Text.back() != '\n') out.Text += '\n';
            out.Text += fmt::format("[resource link: {} <{}>]\n", name.empty() ? uri : name, uri);
          }
        }
      }
    }
  }
  // The tool ran but reported a failure: its text becomes the error, trimmed and cut, while
  // out.Text keeps all of it.
  if (is_error) {
    std::string_view t = base::TrimSpace(out.Text);
    if (t.empty()) {
      out.Err = base::Error("tool returned an error with no detail");
    } else if (t.size() > kMaxToolErrorBytes) {
      out.Err = base::Error(CutBytes(t, kMaxToolErrorBytes) + "…");
    } else {
      out.Err = base::Error(std::string(t));
    }
  }
  return out;
}

}  // namespace tovrani::mcpclient

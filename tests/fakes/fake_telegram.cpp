/*
 * Imitates the Telegram Bot API over loopback HTTP, recording bot calls and answering them from
 * queued updates, stored files and scripted failures. Serve sorts requests into test controls,
 * file downloads and bot methods; Method decodes a call, records it, settles whether it fails,
 * waits out a hold and then replies. Tests change the same state through the setters or the
 * control paths. That state is guarded by mu_, and cv_ wakes waiters when calls, updates or
 * releases arrive.
 */
#include "fakes/fake_telegram.hpp"

#include <cstdlib>
#include <regex>
#include <set>

#include "base/strings.hpp"
#include "net/multipart.hpp"

namespace tovrani::fakes {

using Json = nlohmann::json;

namespace {

void Reply(net::ResponseWriter& w, int status, const Json& body) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body.dump());
}

void Ok(net::ResponseWriter& w, const Json& result) { Reply(w, 200, {{"ok", true}, {"result", result}}); }

void Refuse(net::ResponseWriter& w, int status, const std::string& description) {
  Reply(w, status, {{"ok", false}, {"error_code", status}, {"description", description}});
}

constexpr std::size_t kMaxText = 4096;  // characters of a message after entity parsing

std::string Cant(const std::string& why) { return "Bad Request: can't parse entities: " + why; }

// Walks the text once with a stack of open tags and returns the first error, or an empty string
// when the markup is good. Tags must close in reverse order: with b and then i open, an end tag
// for b fails because i is on top.
std::string HTMLError(const std::string& text) {
  static const std::set<std::string> kTags = {"b",    "strong", "i",          "em",   "u",
                                              "ins",  "s",      "strike",     "del",  "a",
                                              "code", "pre",    "tg-spoiler", "span", "blockquote"};
  std::vector<std::string> open;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      auto semi = text.find(';', i);
      // An ampersand with no later semicolon leaves ent empty and is refused, so "a & b" fails at
      // offset 2. Numeric references are checked by their prefix only.
      std::string ent = semi == std::string::npos ? "" : text.substr(i, semi - i + 1);
      if (ent != "&lt;" && ent != "&gt;" && ent != "&amp;" && ent != "&quot;" && !base::HasPrefix(ent, "&#")) {
        return Cant("Unsupported entity at byte offset " + std::to_string(i));
      }
      continue;
    }
    if (text[i] != '<') continue;
    auto close = text.find('>', i);
    if (close == std::string::npos) return Cant("Unclosed start tag at byte offset " + std::to_string(i));
    std::string tag = text.substr(i + 1, close - i - 1);
    const bool ending = !tag.empty() && tag[0] == '/';
    if (ending) tag = tag.substr(1);
    // The name ends at the first space, so a link's attribute is cut off here and checked
    // separately from the full tag.
    std::string name = tag.substr(0, tag.find(' '));
    if (!kTags.contains(name)) {
      return Cant("Unsupported start tag \"" + name + "\" at byte offset " + std::to_string(i));
    }
    // A link takes exactly one attribute, href, its value quoted and free of the quote.
    static const std::regex kLink(R"(a href=("[^"]*"|'[^']*'))");
    if (!ending && name == "a" && !std::regex_match(tag, kLink)) {
      return Cant("Tag \"a\" must have exactly one attribute, a well-formed href, at byte offset " + std::to_string(i));
    }
    if (ending) {
      if (open.empty() || open.back() != name) {
        return Cant("Can't find end tag corresponding to start tag at byte offset " + std::to_string(i));
      }
      open.pop_back();
    } else {
      open.push_back(name);
    }
    // Jumps to the closing bracket, so the attribute text is not scanned for entities.
    i = close;
  }
  if (!open.empty()) return Cant("Can't find end tag corresponding to start tag \"" + open.back() + "\"");
  return "";
}

// The legacy Markdown: *bold*, _italic_, `code`, ```pre```, [text](url); every entity must end.
std::string MarkdownError(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    std::string end;
    // The triple fence is tested first; otherwise its first backtick would open a code entity that
    // the second one closes.
    if (base::HasPrefix(std::string_view(text).substr(i), "```")) {
      end = "```";
    } else if (c == '*' || c == '_' || c == '`') {
      end = std::string(1, c);
    } else if (c == '[') {
      end = "]";
    } else {
      continue;
    }
    auto at = text.find(end, i + end.size());
    if (at == std::string::npos) {
      return Cant("Can't find end of the entity starting at byte offset " + std::to_string(i));
    }
    // Skips to the end of the closing marker, so markers inside an entity open nothing: in "*a_b*"
    // i goes from 0 to 4 and the underscore is passed over. In plain "a_b" it opens an entity that
    // has no end.
    i = at + end.size() - 1;
  }
  return "";
}

// The length of a text as the Bot API counts it after entity parsing: tags dropped, each entity
// one character, in UTF-16 code units.
std::size_t ParsedLength(const std::string& text, const std::string& mode) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (mode == "HTML" && c == '<') {
      i = text.find('>', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (mode == "HTML" && c == '&') {
      const auto semi = text.find(';', i);
      if (semi != std::string::npos) {
        const std::string ent = text.substr(i, semi - i + 1);
        // An x after the "&#" selects base 16. "&#128512;" is at or above 0x10000 and counts as
        // two units, while "&#65;" counts as one. ent includes the semicolon, so ent[2] exists
        // once the prefix matches.
        const bool wide = base::HasPrefix(ent, "&#") && std::strtoul(ent.c_str() + (ent[2] == 'x' ? 3 : 2), nullptr,
                                                                     ent[2] == 'x' ? 16 : 10) >= 0x10000;
        n += wide ? 2 : 1;
        i = semi;
        continue;
      }
    }
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: counted with its lead
    // A lead byte of 0xF0 or more starts a four-byte UTF-8 character, which takes a surrogate pair
    // in UTF-16; shorter characters take one unit.
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

}  // namespace

// Mode names must match exactly. Text in another mode, or in none, is accepted unchecked.
std::string EntityError(const std::string& text, const std::string& mode) {
  if (mode == "HTML") return HTMLError(text);
  if (mode == "Markdown") return MarkdownError(text);
  return "";
}

Json FakeTelegram::Call::ToJSON() const {
  // Only the size of the file is reported, since JSON text cannot carry arbitrary bytes: dump
  // throws on invalid UTF-8.
  return {{"method", method},       {"content_type", content_type},  {"params", params},
          {"fields", fields},       {"file_field", file_field},      {"file_name", file_name},
          {"file_type", file_type}, {"file_size", file_bytes.size()}};
}

base::Result<std::unique_ptr<FakeTelegram>> FakeTelegram::Start(std::string token, std::string username) {
  std::unique_ptr<FakeTelegram> f(new FakeTelegram());
  f->token_ = std::move(token);
  f->username_ = std::move(username);
  // The handler keeps a raw pointer, which stays valid because the object does not move when its
  // unique_ptr does.
  f->server_.handler = [t = f.get()](net::ResponseWriter& w, net::Request& r) { t->Serve(w, r); };
  if (auto st = f->server_.Listen("127.0.0.1:0"); !st) return base::Fail(st.error());
  if (auto st = f->server_.Start(); !st) return base::Fail(st.error());
  return f;
}

FakeTelegram::~FakeTelegram() {
  {
    std::lock_guard lk(mu_);
    // A getUpdates call that arrives during shutdown now returns without waiting. The lock is
    // released before Stop so that handlers still running can take it.
    hold_ = std::chrono::milliseconds(0);
  }
  cv_.notify_all();
  server_.Stop();
}

int FakeTelegram::Port() const {
  const std::string addr = server_.Addr();
  return std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
}

std::string FakeTelegram::Base() const { return "http://" + server_.Addr() + "/bot" + token_ + "/"; }

void FakeTelegram::PushUpdates(const Json& list) {
  {
    std::lock_guard lk(mu_);
    // Updates are objects; anything else is no update and is never handed out.
    for (const auto& u : list) {
      if (u.is_object()) updates_.push_back(u);
    }
  }
  // Wakes a waiting getUpdates after the lock is released, so it can take the lock at once.
  cv_.notify_all();
}

void FakeTelegram::Fail(const std::string& method, int status, const std::string& description, int times,
                        int retry_after) {
  std::lock_guard lk(mu_);
  // Replaces an earlier failure set for the method. times is the number of calls to refuse, and
  // zero or less refuses none.
  failures_[method] = {status, description, times, retry_after};
}

void FakeTelegram::SetFile(const std::string& file_id, const std::string& path, std::string data) {
  std::lock_guard lk(mu_);
  // getFile looks up the id and returns the path; the download route then finds the data by that
  // path.
  files_[file_id] = {path, std::move(data)};
}

void FakeTelegram::SetHold(std::chrono::milliseconds hold) {
  std::lock_guard lk(mu_);
  // Caps how long getUpdates waits, whatever timeout the bot asks for. A poll already waiting
  // keeps the limit it started with.
  hold_ = hold;
}

void FakeTelegram::HoldReplies(const std::string& method) {
  std::lock_guard lk(mu_);
  // Calls to the method are still recorded at once; only their answers wait for Release.
  held_.insert(method);
}

void FakeTelegram::Release(const std::string& method) {
  {
    std::lock_guard lk(mu_);
    held_.erase(method);
  }
  cv_.notify_all();
}

std::vector<FakeTelegram::Call> FakeTelegram::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<FakeTelegram::Call> FakeTelegram::CallsTo(const std::string& method) const {
  std::vector<Call> out;
  // Filters the copy that Calls returns, so mu_ is not held during the loop.
  for (auto& c : Calls()) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

// Counts all recorded calls to the method, including those made before the wait began. After two
// calls, n must be 3 to wait for the next one. Returns false when the time runs out first.
bool FakeTelegram::WaitFor(const std::string& method, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    std::size_t k = 0;
    for (const auto& c : calls_) k += c.method == method ? 1 : 0;
    return k >= n;
  });
}

void FakeTelegram::Serve(net::ResponseWriter& w, net::Request& r) {
  // Control paths come first and need no token.
  if (base::HasPrefix(r.path, "/_")) return Control(w, r);
  // Downloads: the public form, and the form under a replacement base (base + "file/" + path).
  std::string file_prefix = "/file/bot" + token_ + "/";
  if (!base::HasPrefix(r.path, file_prefix)) file_prefix = "/bot" + token_ + "/file/";
  if (r.method == "GET" && base::HasPrefix(r.path, file_prefix)) {
    const std::string path = r.path.substr(file_prefix.size());
    // The lock is held through the write because the data is sent straight from the table.
    std::lock_guard lk(mu_);
    for (const auto& [id, f] : files_) {
      if (f.first == path) {
        (void)w.Write(f.second);
        return;
      }
    }
    return Refuse(w, 404, "Not Found");
  }
  if (!base::HasPrefix(r.path, "/bot")) return Refuse(w, 404, "Not Found");
  // The search starts just past "/bot". In "/bot123/getMe" the slash is at 7, which gives token
  // "123" and method "getMe".
  const auto slash = r.path.find('/', 4);
  if (slash == std::string::npos) return Refuse(w, 404, "Not Found");
  if (r.path.substr(4, slash - 4) != token_) {
    // A call with the wrong token is recorded too, with its method and body only, so WaitFor and
    // Calls see it before the 401 goes out.
    Call c;
    c.method = r.path.substr(slash + 1);
    c.body = r.ReadAll().value_or("");
    {
      std::lock_guard lk(mu_);
      calls_.push_back(std::move(c));
    }
    cv_.notify_all();
    return Refuse(w, 401, "Unauthorized");
  }
  if (r.method != "POST" && r.method != "GET") return Refuse(w, 405, "Method Not Allowed");
  Method(w, r, r.path.substr(slash + 1));
}

void FakeTelegram::Control(net::ResponseWriter& w, net::Request& r) {
  auto body = r.ReadAll().value_or("");
  // An empty body becomes null, so /_calls needs none. Bad JSON gives a discarded value, which is
  // neither array nor object and ends in the 400 below.
  Json j = Json::parse(body.empty() ? "null" : body, nullptr, false);
  if (r.path == "/_calls") {
    Json out = Json::array();
    for (const auto& c : Calls()) out.push_back(c.ToJSON());
    return Reply(w, 200, out);
  }
  if (r.path == "/_updates" && j.is_array()) {
    PushUpdates(j);
  } else if (r.path == "/_fail" && j.is_object()) {
    // Left-out fields take defaults: a body naming only the method makes its next call fail once
    // with 400 and no retry wait.
    Fail(j.value("method", ""), j.value("status", 400), j.value("description", ""), j.value("times", 1),
         j.value("retry_after", 0));
  } else if (r.path == "/_file" && j.is_object()) {
    SetFile(j.value("file_id", ""), j.value("path", ""), j.value("data", ""));
  } else {
    return Refuse(w, 400, "bad control request");
  }
  Reply(w, 200, {{"ok", true}});
}

Json FakeTelegram::Updates(net::Request& r, const Json& params) {
  const int64_t offset = params.is_object() ? params.value("offset", int64_t{0}) : 0;
  const int64_t timeout = params.is_object() ? params.value("timeout", int64_t{0}) : 0;
  std::unique_lock lk(mu_);
  // An offset confirms every update below it: the Bot API forgets them.
  // Updates marked "redeliver" are handed out once more whatever the offset, as after an
  // acknowledgement the Bot API lost.
  std::erase_if(updates_, [&](const Json& u) {
    // An offset of 5 drops updates 3 and 4 and keeps 5; an offset of 0 confirms nothing.
    return !u.value("redeliver", false) && offset > 0 && u.value("update_id", int64_t{0}) < offset;
  });
  // The shorter limit wins: a timeout of 30 seconds under a hold of 200 ms waits at most 200 ms.
  const auto until =
      std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(std::chrono::seconds(timeout), hold_);
  while (updates_.empty() && !r.ctx.Done() && std::chrono::steady_clock::now() < until) {
    // The wait gives up the lock so PushUpdates can add to the queue, and wakes at least every 50
    // ms to check whether the request was cancelled.
    cv_.wait_for(lk, std::chrono::milliseconds(50));
  }
  Json out = Json::array();
  // Ordinary updates stay queued after being handed out and come again until an offset confirms
  // them. Those marked "redeliver" are dropped after this one delivery, and the mark itself is not
  // shown to the bot.
  for (const auto& u : updates_) {
    Json copy = u;
    copy.erase("redeliver");
    out.push_back(std::move(copy));
  }
  std::erase_if(updates_, [](const Json& u) { return u.value("redeliver", false); });
  return out;
}

void FakeTelegram::Method(net::ResponseWriter& w, net::Request& r, const std::string& method) {
  Call c;
  c.method = method;
  c.content_type = r.header.Get("Content-Type");
  c.body = r.ReadAll().value_or("");
  // Without a multipart boundary, a non-empty body must be a JSON object, whatever its content
  // type. A body refused while decoding is not recorded.
  if (net::FormBoundary(c.content_type).empty()) {
    if (!c.body.empty()) {
      c.params = Json::parse(c.body, nullptr, false);
      if (c.params.is_discarded() || !c.params.is_object()) return Refuse(w, 400, "Bad Request: invalid JSON");
    }
  } else {
    // The body of r has already been read, so the form parser gets a second request with the same
    // headers and the saved bytes.
    net::Request copy;
    copy.method = "POST";
    copy.header = r.header;
    copy.body = std::make_shared<net::StringBody>(c.body);
    auto form = net::ReadMultipartForm(copy, 64 << 20, 64 << 20);
    if (!form) return Refuse(w, 400, "Bad Request: bad multipart body");
    // A repeated field keeps its first value, and only the first file of the form is kept.
    for (const auto& [k, v] : (*form)->values) c.fields[k] = v.empty() ? "" : v.front();
    if (!(*form)->files.empty()) {
      const auto& f = (*form)->files.front();
      c.file_field = f.field;
      c.file_name = f.filename;
      c.file_type = f.header.Get("Content-Type");
      c.file_bytes = f.Read(64 << 20).value_or("");
    }
  }
  Failure fail;
  int64_t limited = 0;  // seconds left of a rate limit's window
  {
    std::lock_guard lk(mu_);
    // Recording comes before any hold or refusal, so a test can wait for a call whose answer is
    // still held back.
    calls_.push_back(c);
    const auto now = std::chrono::steady_clock::now();
    // A running rate limit is checked before the scripted failures, so calls it refuses do not use
    // up their count.
    if (auto it = limitedUntil_.find(method); it != limitedUntil_.end() && it->second > now) {
      // Rounds up, so 1.2 seconds left is reported as 2 and a bot that waits that long does not
      // come back early.
      limited = std::chrono::ceil<std::chrono::seconds>(it->second - now).count();
    } else if (auto f = failures_.find(method); f != failures_.end() && f->second.times > 0) {
      // Copied before the count drops, because the last use erases the entry.
      fail = f->second;
      if (--f->second.times == 0) failures_.erase(f);
      // A rate limit refuses every call of the method until its wait is over, as the Bot API does.
      if (fail.retry_after > 0) limitedUntil_[method] = now + std::chrono::seconds(fail.retry_after);
    }
  }
  cv_.notify_all();
  {
    std::unique_lock lk(mu_);
    // The outcome was settled above, so changes made during the hold do not affect it. After 30
    // seconds the call is answered even without a Release.
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return !held_.contains(method); });
  }
  if (limited > 0) {
    // Builds the refusal in the shape of a scripted one: with 7 seconds left, both the description
    // and the retry_after parameter say 7.
    fail = {429, "Too Many Requests: retry after " + std::to_string(limited), 1, static_cast<int>(limited)};
  }
  if (fail.status != 0 && fail.retry_after > 0) {
    return Reply(w, fail.status,
                 {{"ok", false},
                  {"error_code", fail.status},
                  {"description", fail.description},
                  {"parameters", {{"retry_after", fail.retry_after}}}});
  }
  if (fail.status != 0) return Refuse(w, fail.status, fail.description);
  const Json& p = c.params;
  // Gives an empty string for a parameter that is missing or not a string, so a numeric chat_id
  // counts as missing.
  auto str = [&](const char* k) {
    return p.is_object() && p.contains(k) && p[k].is_string() ? p[k].get<std::string>() : "";
  };
  if (method == "getMe") {
    return Ok(w, {{"id", 424242}, {"is_bot", true}, {"first_name", "Test bot"}, {"username", username_}});
  }
  if (method == "getUpdates") return Ok(w, Updates(r, p));
  if (method == "sendMessage" || method == "editMessageText") {
    if (str("chat_id").empty() || !p.contains("text"))
      return Refuse(w, 400, "Bad Request: chat_id and text are required");
    // Markup is checked before length, and the length is that of the parsed text, so tags do not
    // count towards the limit.
    if (auto err = EntityError(str("text"), str("parse_mode")); !err.empty()) return Refuse(w, 400, err);
    if (ParsedLength(str("text"), str("parse_mode")) > kMaxText)
      return Refuse(w, 400, "Bad Request: message is too long");
    if (method == "editMessageText") return Ok(w, true);
    // The lock makes the message number unique among concurrent sends.
    std::lock_guard lk(mu_);
    return Ok(w, {{"message_id", next_message_++}, {"chat", {{"id", str("chat_id")}}}, {"text", str("text")}});
  }
  if (method == "sendPhoto" || method == "sendDocument") {
    // Uploads are read from the multipart fields, so a JSON body is refused here. c is separate
    // from the recorded copy, so this lookup does not alter the record.
    if (c.fields["chat_id"].empty() || c.file_field.empty()) return Refuse(w, 400, "Bad Request: file is required");
    std::lock_guard lk(mu_);
    return Ok(w, {{"message_id", next_message_++}});
  }
  if (method == "getFile") {
    std::lock_guard lk(mu_);
    auto it = files_.find(str("file_id"));
    if (it == files_.end()) return Refuse(w, 400, "Bad Request: invalid file_id");
    return Ok(w, {{"file_id", it->first}, {"file_path", it->second.first}});
  }
  static const std::set<std::string> kPlain = {"setMyCommands", "deleteMessage", "sendChatAction",
                                               "answerCallbackQuery", "editMessageReplyMarkup"};
  // These methods succeed without a look at their parameters; tests check them through the
  // recorded calls. A method not handled above gets 404.
  if (kPlain.contains(method)) return Ok(w, true);
  Refuse(w, 404, "Not Found");
}

}  // namespace tovrani::fakes

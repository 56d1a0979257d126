// The Bot API over HTTP: addresses, one JSON method call, the client's transport, the token
// kept out of every error, the per-family reachability probe, and Markdown as Telegram HTML.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <re2/re2.h>

#include "base/strings.hpp"
#include "channels/telegram/telegram.hpp"

namespace tovrani::channels::telegram {

namespace {

constexpr std::size_t kMaxReply = 4u << 20;

// Compiled once, on first use: a start that never talks to Telegram (`tovrani version`, say)
// does not pay for them.
const RE2& TokenRE() {
  static const RE2 re("/bot[0-9]+:[A-Za-z0-9_-]+");
  return re;
}

struct Patterns {
  RE2 fence{R"((?s)```(?:[A-Za-z0-9_+\-]*\n)?(.*?)```)"};
  RE2 inline_code{"`([^`\n]+)`"};
  RE2 bold{R"(\*\*([^*\n][^*]*?)\*\*)"};
  RE2 italic{R"((^|[^\w*])\*([^*\n]+)\*)"};
  RE2 link{R"(\[([^\]\n]+)\]\((https?://[^)\s]+)\))"};
  RE2 heading{R"((?m)^#{1,6}\s+(.+)$)"};
  RE2 bullet{R"((?m)^(\s*)[-*]\s+)"};
};
const Patterns& P() {
  static const Patterns p;
  return p;
}

std::string Placeholder(std::size_t i) { return std::string(1, '\0') + "TOVSLOT" + std::to_string(i) + '\0'; }

// Replaces every match of re in text by the placeholder of wrap(match group 1).
void Protect(std::string& text, const RE2& re, std::vector<std::string>& slots,
             const std::function<std::string(const std::string&)>& wrap) {
  std::string out;
  re2::StringPiece m[2];
  std::size_t pos = 0;
  while (pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, m, 2)) {
    const auto start = static_cast<std::size_t>(m[0].data() - text.data());
    out.append(text, pos, start - pos);
    slots.push_back(wrap(std::string(m[1])));
    out += Placeholder(slots.size() - 1);
    pos = start + m[0].size();
  }
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// [label](address) as an <a> tag. The address sits between double quotes, so a quote in it is
// escaped: it must not end the attribute and open another.
void Links(std::string& text, const RE2& re) {
  std::string out;
  re2::StringPiece m[3];
  std::size_t pos = 0;
  while (pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, m, 3)) {
    const auto start = static_cast<std::size_t>(m[0].data() - text.data());
    out.append(text, pos, start - pos);
    out += "<a href=\"" + base::ReplaceAll(std::string(m[2]), "\"", "&quot;") + "\">" + std::string(m[1]) + "</a>";
    pos = start + m[0].size();
  }
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  text = std::move(out);
}

}  // namespace

// ---------------------------------------------------------------- rendering

std::string mdToTelegramHTML(std::string_view md) {
  const Patterns& p = P();
  std::string text(md);
  std::vector<std::string> slots;
  Protect(text, p.fence, slots, [](const std::string& body) {
    std::string b = body;
    while (!b.empty() && b.back() == '\n') b.pop_back();
    return "<pre>" + EscapeEntities(b) + "</pre>";
  });
  Protect(text, p.inline_code, slots, [](const std::string& c) { return "<code>" + EscapeEntities(c) + "</code>"; });
  text = EscapeEntities(text);
  RE2::GlobalReplace(&text, p.bold, "<b>\\1</b>");
  RE2::GlobalReplace(&text, p.italic, "\\1<i>\\2</i>");
  Links(text, p.link);
  RE2::GlobalReplace(&text, p.heading, "<b>\\1</b>");
  RE2::GlobalReplace(&text, p.bullet, "\\1• ");
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const std::string ph = Placeholder(i);
    if (auto at = text.find(ph); at != std::string::npos) text.replace(at, ph.size(), slots[i]);
  }
  return text;
}

// ---------------------------------------------------------------- redaction

std::string redactText(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, TokenRE(), "/bot<redacted>");
  return out;
}

base::Error scrub(const base::Error& err) {
  // The whole chain is read, so a cause that names the address cannot carry the token out.
  std::string full;
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) full += e->Message();
  if (!RE2::PartialMatch(full, TokenRE())) return err;
  return base::Error(redactText(err.Message()));
}

// Errors of this client name the request address in their text, so redacting the text covers
// the address, the operation and the cause alike.
base::Error redactToken(const base::Error& err) { return scrub(err); }

// ---------------------------------------------------------------- reachability

namespace {

bool DialOne(const base::Context& ctx, const std::string& host, int port, int family,
             std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ok = false;
  for (addrinfo* ai = res; ai != nullptr && !ok && !ctx.Done(); ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      // Short slices, so a cancelled context ends the wait at once.
      while (!ctx.Done() && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{fd, POLLOUT, 0};
        if (::poll(&pfd, 1, 100) > 0) {
          int soerr = 0;
          socklen_t len = sizeof soerr;
          ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
          break;
        }
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return ok;
}

}  // namespace

std::pair<bool, bool> dialProbe(const base::Context& ctx, const std::string& host, int port,
                                std::chrono::milliseconds timeout) {
  const bool v4 = DialOne(ctx, host, port, AF_INET, timeout);
  const bool v6 = DialOne(ctx, host, port, AF_INET6, timeout);
  return {v4, v6};
}

// ---------------------------------------------------------------- the client

namespace {

// Transport errors name the request address, token included; they leave here without it.
class redactingTransport final : public net::Transport {
 public:
  explicit redactingTransport(std::shared_ptr<net::Transport> inner) : next(std::move(inner)) {}
  base::Result<net::ClientResponse> RoundTrip(const base::Context& ctx, const net::ClientRequest& req) override {
    auto r = next->RoundTrip(ctx, req);
    if (!r) return base::Fail(redactToken(r.error()));
    return r;
  }

 private:
  std::shared_ptr<net::Transport> next;
};

net::Client NewClient() {
  net::Client c;
  c.timeout = std::chrono::seconds(65);
  c.transport = resilientTransport();
  return c;
}

}  // namespace

std::shared_ptr<net::Transport> resilientTransport() {
  net::CurlOptions o;                            // proxies come from the environment
  o.connect_timeout = std::chrono::seconds(10);  // the TLS handshake runs inside it
  o.keepalive = std::chrono::seconds(15);
  o.happy_eyeballs = std::chrono::milliseconds(300);
  o.max_idle = std::chrono::seconds(60);
  o.expect_100 = std::chrono::seconds(1);
  return std::make_shared<redactingTransport>(net::NewCurlTransport(std::move(o)));
}

void adapter::configure(const std::string& tok, const std::string& api_base) {
  token = std::string(base::TrimSpace(tok));
  std::string b(base::TrimSpace(api_base));
  while (!b.empty() && b.back() == '/') b.pop_back();
  base = b.empty() ? "" : b + "/";
  http = NewClient();
  ready.store(true);
}

base::Status adapter::connected() const {
  if (!ready.load()) return base::Fail("telegram: not connected yet");
  return base::Ok();
}

std::string adapter::endpoint(std::string_view method) const {
  if (!base.empty()) return base + std::string(method);
  return "https://" + std::string(kPublicHost) + "/bot" + token + "/" + std::string(method);
}

std::string adapter::fileURL(std::string_view path) const {
  if (!base.empty()) return base + "file/" + std::string(path);
  return "https://" + std::string(kPublicHost) + "/file/bot" + token + "/" + std::string(path);
}

base::Status adapter::call(const base::Context& ctx, std::string_view method, const Json* params, Json* reply) {
  return callTo(ctx, endpoint(method), params, reply);
}

base::Status adapter::callTo(const base::Context& ctx, const std::string& url, const Json* params, Json* reply) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  if (params != nullptr) {
    req.body = base::json::Marshal(*params);
    req.header.Set("Content-Type", "application/json");
  }
  auto resp = http.Do(ctx, std::move(req));
  if (!resp) return base::Fail(redactToken(resp.error()));
  auto body = resp->ReadAll(kMaxReply);
  resp->Close();
  if (!body) return base::Fail(redactToken(body.error()));
  if (resp->status < 400) {
    if (reply == nullptr) return base::Ok();
    auto doc = base::json::Parse(*body);
    if (!doc) return base::Fail(redactToken(doc.error()));
    *reply = std::move(*doc);
    return base::Ok();
  }
  std::string desc;
  RetryAfter after;
  if (auto doc = base::json::Parse(*body); doc && doc->is_object()) {
    if (auto it = doc->find("description"); it != doc->end() && it->is_string()) desc = it->get<std::string>();
    // A rate limit names the seconds to wait before the next try.
    if (const Json* params = base::json::Field(*doc, "parameters"); params != nullptr && params->is_object()) {
      if (auto it = params->find("retry_after"); it != params->end() && it->is_number_integer()) {
        const int64_t secs = it->get<int64_t>();
        if (secs > 0 && secs <= 86400) after.wait = std::chrono::seconds(secs);
      }
    }
  }
  if (desc.empty()) desc = base::TrimSpace(*body);
  base::Error err = redactToken(base::Errorf("telegram HTTP {}: {}", resp->status, desc));
  if (after.wait > std::chrono::nanoseconds::zero()) err = std::move(err).WithDetail(after);
  return base::Fail(std::move(err));
}

}  // namespace tovrani::channels::telegram

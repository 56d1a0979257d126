/*
 * Sends HTTP requests through libcurl, which is loaded at run time, and hands each reply body back
 * as a stream. Client::Do fills in defaults and the overall time limit, then a transport makes one
 * Exchange per request. Start prepares the curl handles, AwaitHeaders runs the transfer up to the
 * final headers, and later Reads run the rest. No thread works in the background: curl moves only
 * inside those calls, and its callbacks fill the fields they then look at. Close and cancellation
 * from other threads wake a waiting call. Finished multi handles go back to a pool for connection
 * reuse.
 */
#include "net/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <curl/curl.h>

#include "base/dynlib.hpp"
#include "base/env.hpp"
#include "base/strings.hpp"
#include "net/http_internal.hpp"

namespace tovrani::net {

// Also what a Read on another thread gets when Close interrupts it.
const base::Error kBodyClosed = base::Error::Sentinel("http: read on closed response body");

std::string DescribeRequest(std::string_view method, std::string_view url) {
  std::string m = base::ToLower(method);
  if (!m.empty()) m[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
  return fmt::format("{} \"{}\"", m, url);
}

// ---- Response helpers ----

base::Result<std::string> ClientResponse::ReadAll(std::size_t limit) const {
  // A limit cuts the result short without an error, unlike Request::ReadAll; 0 means no limit.
  std::string out;
  if (!body) return out;
  char buf[32 * 1024];
  for (;;) {
    std::size_t want = sizeof buf;
    if (limit > 0) {
      if (out.size() >= limit) break;
      // Never asks for more than may be kept: with limit 40000, a full first read of 32768 leaves
      // 7232 to ask for.
      want = std::min(want, limit - out.size());
    }
    auto n = body->Read(buf, want);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

std::string ClientResponse::ReadUpTo(std::size_t limit) const {
  std::string out;
  if (!body) return out;
  char buf[16 * 1024];
  while (out.size() < limit) {
    auto n = body->Read(buf, std::min(sizeof buf, limit - out.size()));
    // A read error is dropped and the bytes received before it are returned, so the caller cannot
    // tell a failure from the end.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

base::Status ClientResponse::Stream(const std::function<bool(std::string_view)>& fn) const {
  if (!body) return {};
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = body->Read(buf.data(), buf.size());
    if (!n) return base::Fail(n.error());
    if (*n == 0) return {};
    // Returning false from fn stops early and still counts as success. The body is not closed
    // here, and the rest stays unread.
    if (!fn(std::string_view(buf.data(), *n))) return {};
  }
}

// ---- libcurl transport ----

namespace {

using Clock = base::Clock;

// libcurl, and the TLS, LDAP, Kerberos, SSH … libraries it brings, are loaded with the first
// HTTP client, not at start: commands that make no request (version, help) start without them.
struct CurlApi {
  // decltype takes each signature from curl's header without evaluating the function, so the
  // pointers match the API and no link to the library is needed.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

using base::dynlib::Sym;

// The loaded library, or null (with the loader's message in why) when it cannot be loaded.
const CurlApi* LoadCurl(std::string* why = nullptr) {
  static std::string error;
  // The static initialiser runs once, even when several threads arrive together. A failure is
  // remembered too: later calls return null with the same error and do not try again.
  static const CurlApi* api = []() -> const CurlApi* {
    void* h = base::dynlib::Open("libcurl.so.4", error);
    if (h == nullptr) return nullptr;
    auto* a = new CurlApi();  // lives as long as the process, as the library does
    bool ok = true;
    // Sym stands before && so that every name is looked up even after an earlier one was not
    // found.
    ok = Sym(h, "curl_global_init", a->global_init) && ok;
    ok = Sym(h, "curl_easy_cleanup", a->easy_cleanup) && ok;
    ok = Sym(h, "curl_easy_getinfo", a->easy_getinfo) && ok;
    ok = Sym(h, "curl_easy_init", a->easy_init) && ok;
    ok = Sym(h, "curl_easy_pause", a->easy_pause) && ok;
    ok = Sym(h, "curl_easy_setopt", a->easy_setopt) && ok;
    ok = Sym(h, "curl_easy_strerror", a->easy_strerror) && ok;
    ok = Sym(h, "curl_multi_add_handle", a->multi_add_handle) && ok;
    ok = Sym(h, "curl_multi_cleanup", a->multi_cleanup) && ok;
    ok = Sym(h, "curl_multi_info_read", a->multi_info_read) && ok;
    ok = Sym(h, "curl_multi_init", a->multi_init) && ok;
    ok = Sym(h, "curl_multi_perform", a->multi_perform) && ok;
    ok = Sym(h, "curl_multi_poll", a->multi_poll) && ok;
    ok = Sym(h, "curl_multi_remove_handle", a->multi_remove_handle) && ok;
    ok = Sym(h, "curl_multi_strerror", a->multi_strerror) && ok;
    ok = Sym(h, "curl_multi_wakeup", a->multi_wakeup) && ok;
    ok = Sym(h, "curl_slist_append", a->slist_append) && ok;
    ok = Sym(h, "curl_slist_free_all", a->slist_free_all) && ok;
    if (!ok) {
      error = "libcurl.so.4 lacks a function this program uses";
      return nullptr;
    }
    // Must come before other curl calls. Being inside the static initialiser, it runs once, and
    // other callers wait for it.
    a->global_init(CURL_GLOBAL_DEFAULT);
    return a;
  }();
  if (!api && why) *why = error;
  return api;
}

// Only called once LoadCurl succeeded (a transport exists only then).
const CurlApi& Curl() { return *LoadCurl(); }

// Attaches the kind as a detail, so callers can decide by kind and need not parse the message.
base::Error Failure(base::Error err, TransportFailure::Kind kind) {
  return std::move(err).WithDetail(TransportFailure{kind});
}

TransportFailure::Kind KindOf(CURLcode rc, long os_errno) {
  using K = TransportFailure::Kind;
  switch (rc) {
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_FAIL_REWIND:  // the connection died after the request went out; not resent
      return K::kNoResponse;
    case CURLE_PARTIAL_FILE: return K::kEarlyEnd;
    case CURLE_COULDNT_CONNECT: return K::kResetOrRefused;
    // curl reports many receive faults under one code; the system's errno picks out the reset.
    case CURLE_RECV_ERROR: return os_errno == ECONNRESET ? K::kResetOrRefused : K::kOther;
    case CURLE_SEND_ERROR:
      // A reset that arrives while we send is still a reset; only a closed pipe is "broken pipe".
      return os_errno == ECONNRESET ? K::kResetOrRefused : K::kBrokenPipe;
    case CURLE_OPERATION_TIMEDOUT: return K::kTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return K::kNameResolution;
    default: return K::kOther;
  }
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case to lower: "A" (0x41) becomes 0x61. Neighbours such as "@"
  // and "[" land just outside a to z, and bytes from 0x80 up stay above it.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}


// Multi handles keep their connection cache, so a finished exchange hands its handle back
// for the next request to the same server to reuse the connection.
class MultiPool {
 public:
  // Takes no lock: every Exchange shares ownership of the pool, so none can still be using it
  // here.
  ~MultiPool() {
    for (CURLM* m : free_) Curl().multi_cleanup(m);
  }
  CURLM* Take() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        // The handle returned last goes out first. With none idle a new one is made, which may be
        // null; Start checks for that.
        CURLM* m = free_.back();
        free_.pop_back();
        return m;
      }
    }
    return Curl().multi_init();
  }
  void Give(CURLM* m) {
    {
      std::lock_guard lk(mu_);
      if (free_.size() < kMaxIdle) {
        free_.push_back(m);
        return;
      }
    }
    // Outside the lock, so that closing a handle's connections does not hold up other requests.
    // With 16 idle handles kept, the next one returned is closed here.
    Curl().multi_cleanup(m);
  }

 private:
  static constexpr std::size_t kMaxIdle = 16;
  std::mutex mu_;
  std::vector<CURLM*> free_;
};

// Data buffered ahead of the reader before the transfer is paused.
constexpr std::size_t kMaxBuffered = 1 << 20;

std::string NoProxyList() {
  std::string list;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    // The lower-case name wins. One that is set but empty does not count, and the upper-case name
    // is tried.
    if (auto v = base::env::Get(name); v && !v->empty()) {
      list = *v;
      break;
    }
  }
  // Loopback never goes through a proxy (a model server on this machine must stay reachable
  // when a proxy is configured for the outside world).
  if (!list.empty()) list += ",";
  list += "localhost,127.0.0.0/8,::1";
  return list;
}

// One request and its reply, which also serves as the response's body. It owns its curl handles
// and lists until Close or the destructor releases them. Callbacks receive its plain address, so
// it must stay in place while a transfer is attached; RoundTrip holds it in a shared_ptr.
class Exchange final : public ResponseBody {
 public:
  // Takes its own copy of the request body, since OnRead draws on it during the transfer and may
  // have to start again from its first byte.
  Exchange(std::shared_ptr<MultiPool> pool, const base::Context& ctx, const ClientRequest& req)
      : pool_(std::move(pool)),
        ctx_(ctx),
        method_(base::ToUpper(req.method)),
        url_(req.url),
        body_(req.body),
        stream_(req.body_stream),
        idle_timeout_(req.idle_timeout),
        now_(req.clock ? req.clock : [] { return Clock::now(); }) {}

  ~Exchange() override {
    // Cleanup clears what it releases, so running it again after Close does nothing.
    std::lock_guard lk(io_mu_);
    Cleanup();
  }

  // Configures the transfer and registers it; data first moves when Drive runs. On an early error
  // return, whatever was created so far is released by the destructor.
  base::Status Start(const ClientRequest& req, const CurlOptions& opts) {
    // Has to come first: Curl() dereferences the loaded table and must not be reached when loading
    // failed.
    if (std::string why; !LoadCurl(&why)) return base::Fail(Described("cannot load libcurl: " + why));
    multi_ = pool_->Take();
    easy_ = Curl().easy_init();
    if (!multi_ || !easy_) return base::Fail(Described("cannot create a transfer"));
    // An empty buffer tells CurlError that curl left no text of its own.
    err_buf_[0] = '\0';
    CURL* e = easy_;
    Curl().easy_setopt(e, CURLOPT_URL, url_.c_str());
    Curl().easy_setopt(e, CURLOPT_ERRORBUFFER, err_buf_);
    // Keeps curl from using signals, which would affect the whole process and its other threads.
    Curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    Curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Set for redirects as well, so a reply cannot send the transfer on to another scheme such as
    // file.
    Curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    Curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, opts.follow_redirects ? 1L : 0L);
    Curl().easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // Without this a proxy's own reply to CONNECT would reach OnHeader, and its 200 would be taken
    // for the server's final answer.
    Curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    Curl().easy_setopt(e, CURLOPT_NOPROXY, no_proxy_.c_str());
    // The request's value wins over the transport's. When neither is positive, curl's default
    // stays.
    auto connect = req.connect_timeout.count() > 0 ? req.connect_timeout : opts.connect_timeout;
    if (connect.count() > 0) Curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    if (!opts.ca_file.empty()) Curl().easy_setopt(e, CURLOPT_CAINFO, opts.ca_file.c_str());
    if (!opts.unix_socket.empty()) Curl().easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, opts.unix_socket.c_str());
    for (const auto& r : opts.resolve) resolve_ = Curl().slist_append(resolve_, r.c_str());
    if (resolve_) Curl().easy_setopt(e, CURLOPT_RESOLVE, resolve_);
    if (opts.allow_connect) {
      allow_connect_ = opts.allow_connect;
      // Replaces the list set above and turns proxies off altogether. Through a proxy the socket
      // would go to the proxy's address, and allow_connect would judge that instead of the
      // server's.
      Curl().easy_setopt(e, CURLOPT_NOPROXY, "*");
      Curl().easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Exchange::OnOpenSocket);
      Curl().easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    }
    Curl().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    if (opts.keepalive.count() > 0) {
      Curl().easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts.keepalive.count()));
      Curl().easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opts.keepalive.count()));
    }
    if (opts.happy_eyeballs.count() > 0) {
      Curl().easy_setopt(e, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, static_cast<long>(opts.happy_eyeballs.count()));
    }
    if (opts.max_idle.count() > 0) Curl().easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(opts.max_idle.count()));
    if (opts.expect_100.count() > 0) {
      Curl().easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(opts.expect_100.count()));
    }
    if (!req.header.Has("Accept-Encoding")) Curl().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");

    if (method_ == "GET") {
      Curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method_ == "HEAD") {
      // HEAD needs its own option: curl then expects no body, even when the reply declares a
      // length.
      Curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      // Other methods with a body use curl's POST machinery under their own name, so a PUT sends
      // its body through OnRead. A DELETE without a body only changes the name.
      if (method_ != "POST") Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
      if (method_ == "POST" || !body_.empty() || stream_) {
        // The body goes through a read callback, not a buffer curl may resend on its own:
        // curl retries a request on a fresh connection when a reused one dies before the
        // reply, and a POST that already reached the server would then run twice.
        Curl().easy_setopt(e, CURLOPT_POST, 1L);
        Curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(stream_ ? req.body_length : static_cast<int64_t>(body_.size())));
        Curl().easy_setopt(e, CURLOPT_READFUNCTION, &Exchange::OnRead);
        Curl().easy_setopt(e, CURLOPT_READDATA, this);
        Curl().easy_setopt(e, CURLOPT_SEEKFUNCTION, &Exchange::OnSeek);
        Curl().easy_setopt(e, CURLOPT_SEEKDATA, this);
      }
    }

    for (const auto& [k, v] : req.header.Fields()) {
      // curl reads "Name:" with nothing after it as an order to leave the header out; "Name;"
      // makes it send the header with an empty value.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      headers_ = Curl().slist_append(headers_, line.c_str());
    }
    // curl would label a body as a form; a request without a Content-Type sends none.
    if ((method_ == "POST" || !body_.empty() || stream_) && !req.header.Has("Content-Type")) {
      headers_ = Curl().slist_append(headers_, "Content-Type:");
    }
    // Waiting for "100 Continue" only adds a round trip with servers that ignore it.
    if (!req.header.Has("Expect")) headers_ = Curl().slist_append(headers_, "Expect:");
    // curl keeps the pointer and does not copy the list, so it has to live as long as the easy
    // handle.
    Curl().easy_setopt(e, CURLOPT_HTTPHEADER, headers_);

    Curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
    Curl().easy_setopt(e, CURLOPT_HEADERDATA, this);
    Curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::OnWrite);
    Curl().easy_setopt(e, CURLOPT_WRITEDATA, this);
    follow_ = opts.follow_redirects;

    if (Curl().multi_add_handle(multi_, easy_) != CURLM_OK) return base::Fail(Described("cannot start the transfer"));
    added_ = true;
    last_activity_ = now_();
    // The callback only interrupts the poll; Drive then sees the ended context and returns its
    // error. Registered last, so that multi_ is already in place.
    cb_id_ = ctx_.OnDone([this] { Wake(); });
    return {};
  }

  // Drives the transfer until the final response's headers are in.
  base::Result<ClientResponse> AwaitHeaders(const std::shared_ptr<Exchange>& self) {
    std::lock_guard lk(io_mu_);
    // Success means either that the headers are in or that the transfer has ended, so
    // headers_done_ is tested again below.
    auto st = Drive([this] { return headers_done_; }, true);
    if (!st) return base::Fail(st.error());
    if (!headers_done_) {
      // The transfer ended before any response: that is its error, or the streamed body's.
      if (stream_err_) return base::Fail(*stream_err_);
      if (result_ != CURLE_OK) return base::Fail(CurlError(true));
      // The transfer ended well but no header block was completed. It counts as answered, and the
      // status is asked of curl below.
      headers_done_ = true;
    }
    ClientResponse r;
    r.status = status_;
    if (r.status == 0) {
      long code = 0;
      Curl().easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
      r.status = static_cast<int>(code);
    }
    r.header = header_;
    r.body = self;
    return r;
  }

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::lock_guard lk(io_mu_);
    if (closed_.load()) return base::Fail(kBodyClosed);
    if (n == 0) return std::size_t{0};
    for (;;) {
      // Buffered bytes come before the checks for end and error, so data received ahead of a
      // failure still reaches the caller; the error follows on a later Read.
      if (buf_off_ < buf_.size()) {
        std::size_t k = std::min(n, buf_.size() - buf_off_);
        std::memcpy(buf, buf_.data() + buf_off_, k);
        buf_off_ += k;
        if (buf_off_ == buf_.size()) {
          buf_.clear();
          buf_off_ = 0;
        }
        return k;
      }
      if (finished_) {
        // When the request body's stream failed, curl knows only that a callback aborted; the
        // stored error gives the cause.
        if (result_ != CURLE_OK) return base::Fail(stream_err_ ? *stream_err_ : CurlError(false));
        return std::size_t{0};
      }
      if (!easy_) return base::Fail(kBodyClosed);
      if (paused_) {
        // Cleared before the call, because OnWrite may run inside it and set the flag again.
        paused_ = false;
        // Unpausing may hand the held data to OnWrite at once.
        Curl().easy_pause(easy_, CURLPAUSE_CONT);
        if (buf_off_ < buf_.size()) continue;
      }
      auto st = Drive([this] { return buf_off_ < buf_.size(); }, false);
      if (!st) return base::Fail(st.error());
    }
  }

  void Close() override {
    // The order matters. A Read on another thread holds io_mu_ while it polls; setting the flag
    // and waking it makes it return soon, where otherwise the lock could wait for the poll to time
    // out.
    closed_.store(true);
    Wake();
    std::lock_guard lk(io_mu_);
    Cleanup();
  }

 private:
  // Runs the transfer on the calling thread until ready() holds or curl reports the end, and
  // succeeds in both cases, so callers must check which it was. Closing, cancellation, silence and
  // a failed multi handle are errors. The caller holds io_mu_.
  template <class Pred>
  base::Status Drive(Pred ready, bool awaiting_headers) {
    // Silence counts only while someone waits: bytes that arrived while the reader was busy
    // elsewhere are not read off the socket until now.
    const auto wait_start = now_();
    for (;;) {
      if (closed_.load()) return base::Fail(kBodyClosed);
      if (ctx_.Done()) {
        base::Error cause = ctx_.Err().value_or(base::kCanceled);
        if (awaiting_headers) return base::Fail(base::WrapWith(Described(cause.Message()).Message(), cause));
        return base::Fail(cause);
      }
      auto now = now_();
      // With a limit of 30 s, a last byte at 10 s and a Read that begins at 60 s, the timeout
      // falls at 90 s, not at once.
      auto quiet_since = std::max(last_activity_, wait_start);
      if (idle_timeout_.count() > 0 && now - quiet_since >= idle_timeout_) {
        auto text = fmt::format("no data from the server for {} ms", idle_timeout_.count());
        return base::Fail(Failure(awaiting_headers ? Described(text) : base::Error("http: " + text),
                                  TransportFailure::Kind::kTimeout));
      }
      int running = 0;
      // Does what can be done without blocking; OnHeader, OnRead and OnWrite run inside this call.
      CURLMcode mc = Curl().multi_perform(multi_, &running);
      if (mc != CURLM_OK) return base::Fail(Described(Curl().multi_strerror(mc)));
      int left = 0;
      while (CURLMsg* msg = Curl().multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
          finished_ = true;
          result_ = msg->data.result;
        }
      }
      // Tested after the messages are drained, so a reply that arrived complete in one step is
      // seen as finished without another poll.
      if (ready() || finished_) return {};
      long wait_ms = 1000;
      if (idle_timeout_.count() > 0) {
        auto left_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(idle_timeout_ - (now - quiet_since)).count();
        // The cast rounds down, so one millisecond is added to avoid waking just before the limit:
        // 250 ms left gives a wait of 251. The cap of one second has the clock read again
        // regularly.
        wait_ms = std::clamp<long>(left_ms + 1, 1, wait_ms);
      }
      Curl().multi_poll(multi_, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
  }

  base::Error Described(std::string_view text) const {
    return base::Error(fmt::format("{}: {}", DescribeRequest(method_, url_), text));
  }

  base::Error CurlError(bool awaiting_headers) const {
    std::string text = err_buf_[0] ? std::string(err_buf_) : Curl().easy_strerror(result_);
    // OnSeek refused to send the body twice. curl's text would speak of a failed rewind, so the
    // real cause is named instead.
    if (result_ == CURLE_SEND_FAIL_REWIND && resend_refused_) {
      text = "the server closed the connection without a reply after the request was sent (not sent again)";
    }
    long os_errno = 0;
    // The errno lives in the easy handle and has to be read before Cleanup releases it.
    if (easy_) Curl().easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
    auto kind = KindOf(result_, os_errno);
    if (awaiting_headers) return Failure(Described(text), kind);
    return Failure(base::Error(text), kind);
  }

  void Wake() {
    // A separate lock, because the driving thread holds io_mu_ during its poll. multi_ is null
    // before Start and after Cleanup.
    std::lock_guard lk(wake_mu_);
    if (multi_) Curl().multi_wakeup(multi_);
  }

  // Caller holds io_mu_.
  void Cleanup() {
    // The callback goes first, so that a later cancellation does not call into an object being
    // torn down.
    if (cb_id_ != 0) {
      ctx_.RemoveOnDone(cb_id_);
      cb_id_ = 0;
    }
    if (easy_) {
      // The easy handle must leave the multi handle before it is destroyed. The lists are freed
      // after that, since curl refers to them until then.
      if (added_) Curl().multi_remove_handle(multi_, easy_);
      Curl().easy_cleanup(easy_);
      easy_ = nullptr;
      added_ = false;
    }
    if (headers_) {
      Curl().slist_free_all(headers_);
      headers_ = nullptr;
    }
    if (resolve_) {
      Curl().slist_free_all(resolve_);
      resolve_ = nullptr;
    }
    CURLM* m = nullptr;
    {
      std::lock_guard lk(wake_mu_);
      // Taken out under wake_mu_, so Wake can never touch a handle that already serves another
      // request from the pool.
      std::swap(m, multi_);
    }
    if (m) pool_->Give(m);
  }

  // Opens a socket only for an address the caller allows.
  static curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* a) {
    // Sees the numeric address curl is about to connect to, so a host name is judged by what it
    // resolved to, and so is the target of a redirect that needs a new connection.
    auto* self = static_cast<Exchange*>(user);
    char ip[INET6_ADDRSTRLEN] = {0};
    int port = 0;
    if (a->family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&a->addr);
      ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
      port = ntohs(in->sin_port);
    } else if (a->family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a->addr);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
      port = ntohs(in6->sin6_port);
    } else {
      // Other address families cannot be shown to allow_connect as an address and port, so they
      // are refused.
      return CURL_SOCKET_BAD;
    }
    if (!self->allow_connect_(ip, port)) return CURL_SOCKET_BAD;
    return ::socket(a->family, a->socktype, a->protocol);
  }

  static size_t OnHeader(char* data, size_t size, size_t nitems, void* user) {
    // curl calls this once for each header line, including those of interim replies and redirects.
    // Each status line starts the collection again, so a 301 followed by a 200 leaves only the
    // headers of the 200.
    auto* self = static_cast<Exchange*>(user);
    std::size_t len = size * nitems;
    self->last_activity_ = self->now_();
    if (self->headers_done_) return len;  // trailers
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (base::HasPrefix(line, "HTTP/")) {
      self->header_ = Header();
      self->status_ = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        int code = 0;
        for (char c : rest.substr(0, 3)) {
          if (c < '0' || c > '9') break;
          // For "HTTP/1.1 200 OK" the code grows 2, 20, 200. Without a space after the version it
          // stays 0, and the blank line then does not end the headers.
          code = code * 10 + (c - '0');
        }
        self->status_ = code;
        // Redirects count as answers too, but an interim 100 does not: it says nothing about the
        // request having been handled.
        if (code >= 200) self->answered_since_send_ = true;
      }
      return len;
    }
    // A blank line ends one block. Interim replies and redirects that curl will follow are passed
    // over; a redirect without Location is itself the final answer.
    if (line.empty()) {
      int s = self->status_;
      bool interim = s >= 100 && s < 200;
      bool redirect =
          self->follow_ && (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && self->header_.Has("Location");
      if (s != 0 && !interim && !redirect) self->headers_done_ = true;
      return len;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      self->header_.Add(base::TrimSpace(line.substr(0, colon)), std::string(base::TrimSpace(line.substr(colon + 1))));
    }
    return len;
  }

  static size_t OnRead(char* out, size_t size, size_t nitems, void* user) {
    auto* self = static_cast<Exchange*>(user);
    // The body starts from its first byte, so an answer to an earlier sending must no longer vouch
    // for this one.
    if (self->body_pos_ == 0) self->answered_since_send_ = false;
    if (self->stream_) {
      auto n = self->stream_->Read(out, size * nitems);
      if (!n) {
        // Kept because curl's own result would say only that the callback aborted.
        self->stream_err_ = n.error();
        return CURL_READFUNC_ABORT;
      }
      self->body_pos_ += *n;
      return *n;
    }
    std::size_t n = std::min(size * nitems, self->body_.size() - self->body_pos_);
    std::memcpy(out, self->body_.data() + self->body_pos_, n);
    self->body_pos_ += n;
    // A return of 0 tells curl that the body is complete.
    return n;
  }

  // curl rewinds the body to send it again: after a redirect or an authentication challenge
  // (the server answered), and when a reused connection died (it may not have). Only the
  // first is safe.
  static int OnSeek(void* user, curl_off_t offset, int origin) {
    auto* self = static_cast<Exchange*>(user);
    // A streamed body goes once: only a rewind to where it still stands is possible.
    if (self->stream_)
      return origin == SEEK_SET && offset == 0 && self->body_pos_ == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
    // The upper bound also protects the subtraction in OnRead, which would wrap round if body_pos_
    // passed the size.
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > self->body_.size()) {
      return CURL_SEEKFUNC_FAIL;
    }
    // Part of the body went out and no final status came back, so the server may already have
    // acted on it. Failing here ends the transfer with CURLE_SEND_FAIL_REWIND, which KindOf maps
    // to kNoResponse. At position 0 nothing was handed over, and a rewind does no harm.
    if (self->body_pos_ > 0 && !self->answered_since_send_) {
      self->resend_refused_ = true;
      return CURL_SEEKFUNC_FAIL;
    }
    self->body_pos_ = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  static size_t OnWrite(char* data, size_t size, size_t nmemb, void* user) {
    auto* self = static_cast<Exchange*>(user);
    std::size_t len = size * nmemb;
    self->last_activity_ = self->now_();
    // Body bytes prove that the headers are over.
    self->headers_done_ = true;
    // The size is checked before appending, so the buffer may pass the mark by one chunk. On a
    // pause curl keeps this chunk and delivers it again later; appending it here as well would
    // duplicate it.
    if (self->buf_.size() - self->buf_off_ >= kMaxBuffered) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (self->buf_off_ > 0 && self->buf_off_ == self->buf_.size()) {
      self->buf_.clear();
      self->buf_off_ = 0;
    }
    self->buf_.append(data, len);
    return len;
  }

  // Shared, so the pool outlives its transport while a response body is still being read.
  std::shared_ptr<MultiPool> pool_;
  base::Context ctx_;
  std::string method_, url_, body_;
  std::shared_ptr<Body> stream_;           // the streamed body, when the request has one
  std::optional<base::Error> stream_err_;  // the error its Read ended the transfer with
  std::chrono::milliseconds idle_timeout_;
  std::function<Clock::time_point()> now_;  // what the idle limit is counted on
  std::string no_proxy_ = NoProxyList();

  std::mutex io_mu_;    // held while the transfer is driven or torn down
  std::mutex wake_mu_;  // guards multi_ for wake-ups from other threads
  // Atomic because Close sets it before it holds io_mu_, while Drive may be reading it.
  std::atomic<bool> closed_{false};
  base::Context::CallbackId cb_id_ = 0;

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  curl_slist* resolve_ = nullptr;
  std::function<bool(const std::string&, int)> allow_connect_;
  bool added_ = false;
  bool follow_ = true;
  std::size_t body_pos_ = 0;          // next body byte to hand to curl
  bool answered_since_send_ = false;  // a final status arrived since the body was last sent
  bool resend_refused_ = false;
  char err_buf_[CURL_ERROR_SIZE] = {};

  int status_ = 0;
  Header header_;
  bool headers_done_ = false;
  // The unread bytes are those from buf_off_ to the end; Read advances the offset instead of
  // moving the data each time.
  std::string buf_;
  std::size_t buf_off_ = 0;
  bool paused_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  Clock::time_point last_activity_;
};

class CurlTransport final : public Transport {
 public:
  // Loads the library early but ignores the outcome; if loading failed, the first Start reports it
  // with the loader's message.
  explicit CurlTransport(CurlOptions opts) : opts_(std::move(opts)), pool_(std::make_shared<MultiPool>()) {
    (void)LoadCurl();
  }

  base::Result<ClientResponse> RoundTrip(const base::Context& ctx, const ClientRequest& req) override {
    if (req.url.empty())
      return base::Fail(base::Error(DescribeRequest(req.method, req.url) + ": unsupported protocol scheme \"\""));
    // Checked here as well as in Client::Do, since a transport can also be called directly.
    if (auto st = CheckOutgoing(req); !st)
      return base::Fail(base::Wrap(DescribeRequest(req.method, req.url), st.error()));
    auto ex = std::make_shared<Exchange>(pool_, ctx, req);
    if (auto st = ex->Start(req, opts_); !st) return base::Fail(st.error());
    // ex is passed to itself so that the response can share its ownership as the body.
    return ex->AwaitHeaders(ex);
  }

 private:
  CurlOptions opts_;
  std::shared_ptr<MultiPool> pool_;
};

// Ends the client's time limit with the body, and names it in the errors it causes.
class LimitedBody final : public ResponseBody {
 public:
  LimitedBody(std::shared_ptr<ResponseBody> inner, base::Context parent, base::Context limited, base::CancelFunc cancel)
      : inner_(std::move(inner)),
        parent_(std::move(parent)),
        limited_(std::move(limited)),
        cancel_(std::move(cancel)) {}
  // Stops the timer when the body is dropped without Close. After a Close this is a second call,
  // which cancel_ has to tolerate.
  ~LimitedBody() override { cancel_(); }

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    auto r = inner_->Read(buf, n);
    // Only errors are reworded; bytes that arrived are returned even if the limit has passed
    // meanwhile.
    if (!r && TimedOut()) {
      return base::Fail(Failure(
          base::WrapWith("context deadline exceeded (Client.Timeout or context cancellation while reading body)",
                         base::kDeadlineExceeded),
          TransportFailure::Kind::kTimeout));
    }
    return r;
  }
  void Close() override {
    inner_->Close();
    cancel_();
  }

 private:
  bool TimedOut() const {
    auto e = limited_.Err();
    // If the caller's own context has ended as well, the error is left as it is and not blamed on
    // the client's limit.
    return e && base::Is(*e, base::kDeadlineExceeded) && !parent_.Done();
  }
  std::shared_ptr<ResponseBody> inner_;
  base::Context parent_, limited_;
  base::CancelFunc cancel_;
};

}  // namespace

base::Status CheckOutgoing(const ClientRequest& req) {
  // An empty method fails, and so does one with a space, which would otherwise change the request
  // line.
  if (!IsToken(req.method)) {
    return base::Fail(base::Errorf("net/http: invalid method \"{}\"", base::ToUpper(req.method)));
  }
  for (const auto& [k, v] : req.header.Fields()) {
    if (!IsToken(k)) return base::Fail(base::Errorf("net/http: invalid header field name \"{}\"", k));
    // A line break in a value would start a header of its own. The length is given because the set
    // contains a zero byte, where a plain literal would end.
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return base::Fail(base::Errorf("net/http: invalid header field value for \"{}\"", k));
    }
  }
  return {};
}

std::shared_ptr<Transport> NewCurlTransport(CurlOptions opts) {
  return std::make_shared<CurlTransport>(std::move(opts));
}

std::shared_ptr<Transport> DefaultTransport() {
  // Created on first use and shared by every Client without a transport, so they share whatever
  // connections it keeps.
  static std::shared_ptr<Transport> t = NewTransport();
  return t;
}

base::Result<ClientResponse> Client::Do(const base::Context& ctx, ClientRequest req) const {
  std::shared_ptr<Transport> t = transport ? transport : DefaultTransport();
  if (auto st = CheckOutgoing(req); !st)
    return base::Fail(base::Wrap(DescribeRequest(req.method, req.url), st.error()));
  // Values in the request win; the client's fill in only what is unset. req is a private copy, so
  // the caller's object does not change.
  if (req.connect_timeout.count() <= 0) req.connect_timeout = connect_timeout;
  if (req.idle_timeout.count() <= 0) req.idle_timeout = idle_timeout;
  if (!req.clock) req.clock = clock;
  if (timeout.count() <= 0) return t->RoundTrip(ctx, req);

  auto [limited, cancel] = base::WithTimeout(ctx, timeout);
  auto r = t->RoundTrip(limited, req);
  if (!r) {
    // Read before cancel(), which would itself end the context and hide whether the deadline was
    // the cause.
    auto e = limited.Err();
    cancel();
    if (e && base::Is(*e, base::kDeadlineExceeded) && !ctx.Done()) {
      return base::Fail(
          Failure(base::WrapWith(DescribeRequest(req.method, req.url) +
                                     ": context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                                 base::kDeadlineExceeded),
                  TransportFailure::Kind::kTimeout));
    }
    return r;
  }
  // The limit goes on through the body, so cancel is handed over with it and not called here.
  r->body = std::make_shared<LimitedBody>(r->body, ctx, limited, cancel);
  return r;
}

base::Result<ClientResponse> Client::Get(const base::Context& ctx, std::string url) const {
  ClientRequest req;
  req.url = std::move(url);
  return Do(ctx, std::move(req));
}

base::Result<ClientResponse> Client::Post(const base::Context& ctx, std::string url, std::string_view content_type,
                                          std::string body) const {
  ClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  // Set even when content_type is empty: the field then goes out with an empty value, since Start
  // omits Content-Type only when the header lacks it.
  req.header.Set("Content-Type", std::string(content_type));
  req.body = std::move(body);
  return Do(ctx, std::move(req));
}

}  // namespace tovrani::net

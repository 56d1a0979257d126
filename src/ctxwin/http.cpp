#include "ctxwin/discover.hpp"
#include "net/http_client.hpp"

namespace tovrani::ctxwin {

namespace {
// Replies of a model server are small JSON documents; anything far larger is not one.
constexpr std::size_t kMaxReplyBytes = 32u << 20;
}  // namespace

HTTPDo DefaultHTTP() {
  return [](const base::Context& ctx, const HTTPRequest& req) -> base::Result<HTTPResponse> {
    net::Client client;
    client.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout);
    net::ClientRequest cr;
    cr.method = req.Method;
    cr.url = req.URL;
    for (const auto& [k, v] : req.Headers) cr.header.Set(k, v);
    cr.body = req.Body;
    auto res = client.Do(ctx, std::move(cr));
    if (!res) return std::unexpected(res.error());
    auto body = res->ReadAll(kMaxReplyBytes);
    res->Close();
    if (!body) return std::unexpected(body.error());
    return HTTPResponse{res->status, std::move(*body)};
  };
}

}  // namespace tovrani::ctxwin

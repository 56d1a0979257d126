#pragma once
// Endpoint URLs of OpenAI-style APIs, and the identity headers of the product's requests.
#include <memory>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace tovrani::provider {

// The base-URL rule: a bare server address gains "/v1/<leaf>", a base that names its API
// version ("v1", "v1beta") gains "/<leaf>", a full endpoint URL is kept.
std::string APIPath(std::string_view base, std::string_view leaf);
std::string ModelsURL(std::string_view base);
std::string CompletionsURL(std::string_view base);

// The build's version string (base's).
std::string Version();

// The address of the product's web page, named in the User-Agent and attribution headers.
inline constexpr std::string_view kWebPage = "https://tovrani.dev";

// "Tovrani/<version> (<os>/<arch>; +<web page>)".
std::string UserAgent();
// Puts the identity headers on one outgoing request (nothing for a null request).
void Identify(net::ClientRequest* req);
// A transport that sends a copy of every request with the identity headers through inner
// (the default transport when inner is null). Wrapping an identifying transport returns it.
std::shared_ptr<net::Transport> IdentifyingTransport(std::shared_ptr<net::Transport> inner);
// The client with its transport made identifying.
net::Client Identifying(net::Client client = {});

}  // namespace tovrani::provider

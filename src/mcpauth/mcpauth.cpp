/*
 * Signs the program in to MCP servers with OAuth and keeps the resulting tokens in a JSON file
 * whose secrets are sealed. A sign-in goes from the protected-resource metadata to the
 * authorization server's metadata, then through client registration, a PKCE pair and the authorize
 * URL to the code exchange. The token it yields carries the client data, endpoint and resource, so
 * a later refresh needs no new discovery. The function returned by TokenFunc ties this together
 * for requests: it reads the store, checks the resource binding, and refreshes under a lock per
 * server.
 */
#include "mcpauth/mcpauth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "base/strings.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "net/url_parts.hpp"

namespace tovrani::mcpauth {

namespace {

namespace json = base::json;
using Json = json::Json;

// 1 << 20 is 1,048,576 bytes, the limit passed when reading each HTTP reply here.
constexpr std::size_t kMaxBody = 1 << 20;
// 4 << 20 is 4,194,304 bytes, the limit for reading the token file.
constexpr std::size_t kMaxStoreBytes = 4 << 20;

// One client for every request of the sign-in: 20 s per exchange, body included.
const net::Client& HTTP() {
  // A function-local static is built on first use, and C++ guarantees that this happens once even
  // with several threads.
  static const net::Client c = [] {
    net::Client c;
    c.timeout = std::chrono::seconds(20);
    return c;
  }();
  return c;
}

// ---- the store file ----

base::Result<std::optional<std::string>> ReadStoreFile(const std::filesystem::path& path) {
  // A missing file is a normal first run and gives an empty optional. Any other read error is
  // passed on, because a caller that took it for an empty store would overwrite the tokens already
  // there.
  auto text = base::ReadRegularFile(path, kMaxStoreBytes);
  if (!text) {
    if (base::IsNotExist(text.error())) return std::optional<std::string>();
    return base::Fail(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

// An absent or null field succeeds and leaves out as it was; only a value of another type is an
// error.
base::Status Str(const Json& obj, std::string_view key, std::string& out) {
  const Json* f = json::Field(obj, key);
  if (!f || f->is_null()) return base::Ok();
  if (!f->is_string()) return base::Failf("json: cannot unmarshal into field {} of type string", key);
  out = f->get<std::string>();
  return base::Ok();
}

// Reads the field as text first and then opens it in place, so out holds the sealed form only
// between the two steps. The error names the field that could not be opened.
base::Status Secret(const Json& obj, std::string_view key, std::string& out, const std::filesystem::path& key_file) {
  if (auto st = Str(obj, key, out); !st) return st;
  auto plain = base::secret::Unprotect(out, key_file);
  if (!plain) return base::Fail(base::Wrap(key, plain.error()));
  out = std::move(*plain);
  return base::Ok();
}

base::Result<Token> TokenFromJson(const Json& v, const std::filesystem::path& key_file) {
  Token t;
  if (v.is_null()) return t;
  if (!v.is_object()) return base::Fail("json: cannot unmarshal into a token object");
  // The braced list is evaluated in full, left to right, before the loop starts. Every field is
  // therefore read, and the error returned is that of the first failing one in this order.
  for (auto st :
       {Secret(v, "access_token", t.access_token, key_file), Secret(v, "refresh_token", t.refresh_token, key_file),
        Str(v, "token_type", t.token_type), Str(v, "scope", t.scope), Str(v, "client_id", t.client_id),
        Secret(v, "client_secret", t.client_secret, key_file),
        Str(v, "token_endpoint_auth_method", t.token_endpoint_auth_method), Str(v, "token_url", t.token_url),
        Str(v, "resource", t.resource)}) {
    if (!st) return base::Fail(st.error());
  }
  if (const Json* f = json::Field(v, "expires_at"); f && !f->is_null()) {
    // Only a JSON integer is accepted: 1700000000 passes, while 1.5 or "1700000000" fails the
    // token.
    if (!f->is_number_integer()) return base::Fail("json: cannot unmarshal into field expires_at of type int64");
    t.expires_at = f->get<int64_t>();
  }
  return t;
}

using Tokens = std::map<std::string, Token>;

// No file and a file holding null both mean an empty store. One entry that cannot be read fails
// the whole read, so Put and Delete never rewrite the file without that entry.
base::Result<Tokens> ReadTokens(const std::filesystem::path& path, const std::filesystem::path& key_file) {
  auto data = ReadStoreFile(path);
  if (!data) return base::Fail(data.error());
  Tokens out;
  if (!*data) return out;
  auto fail = [&](const base::Error& e) { return base::Fail(base::Wrap("parse " + path.string(), e)); };
  auto parsed = json::Parse(**data);
  if (!parsed) return fail(parsed.error());
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return fail(base::Error("json: cannot unmarshal into a map of tokens"));
  for (const auto& [name, v] : parsed->items()) {
    auto t = TokenFromJson(v, key_file);
    if (!t) return fail(t.error());
    out[name] = std::move(*t);
  }
  return out;
}

// Written by hand: the secrets are sealed on the way out (and opened by TokenFromJson, whose
// errors are its own), and the entry is indented within the file.
base::Result<std::string> MarshalToken(const Token& t, std::string_view prefix, const std::filesystem::path& key_file) {
  // The caller's prefix is the indentation of the entry itself, and fields sit two spaces deeper:
  // with "  " as prefix they start at column four, while the closing brace goes back to two.
  std::string inner = std::string(prefix) + "  ";
  std::vector<std::pair<std::string, std::string>> m;
  // Seals a secret before it is queued for output. An empty one is left out unless always is set,
  // which holds only for the access token, so that field is present in each entry.
  auto sealed = [&](std::string_view key, const std::string& value, bool always) -> base::Status {
    if (value.empty() && !always) return base::Ok();
    auto p = base::secret::Protect(value, key_file);
    if (!p) return base::Fail(base::Error("seal " + std::string(key) + ": " + p.error().Message()));
    m.emplace_back(key, json::Quote(*p));
    return base::Ok();
  };
  auto plain = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) m.emplace_back(key, json::Quote(value));
  };
  if (auto st = sealed("access_token", t.access_token, true); !st) return base::Fail(st.error());
  if (auto st = sealed("refresh_token", t.refresh_token, false); !st) return base::Fail(st.error());
  plain("token_type", t.token_type);
  // Zero stands for an unknown expiry, as in Token::Expired, and is left out of the file.
  if (t.expires_at != 0) m.emplace_back("expires_at", std::to_string(t.expires_at));
  plain("scope", t.scope);
  plain("client_id", t.client_id);
  if (auto st = sealed("client_secret", t.client_secret, false); !st) return base::Fail(st.error());
  plain("token_url", t.token_url);
  plain("resource", t.resource);
  plain("token_endpoint_auth_method", t.token_endpoint_auth_method);
  std::string out = "{";
  for (std::size_t i = 0; i < m.size(); ++i) {
    // The separator comes before each field except the first, so no comma trails the last one.
    out += (i == 0 ? "\n" : ",\n") + inner + json::Quote(m[i].first) + ": " + m[i].second;
  }
  return out + "\n" + std::string(prefix) + "}";
}

// Builds the whole text in memory first. If sealing one token fails, the function returns before
// the file is touched and the old contents remain. The mode 0600 limits the file to its owner.
base::Status WriteTokens(const std::filesystem::path& path, const Tokens& tokens,
                         const std::filesystem::path& key_file) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, t] : tokens) {
    auto body = MarshalToken(t, "  ", key_file);
    if (!body) return base::Fail(body.error());
    out += (first ? "\n  " : ",\n  ") + json::Quote(name) + ": " + *body;
    first = false;
  }
  // With no tokens the result is "{}" on one line; otherwise the closing brace goes on its own
  // line.
  out += first ? "}" : "\n}";
  return base::WriteFileAtomic(path, out, static_cast<std::filesystem::perms>(0600));
}

// ---- HTTP ----

base::Status getJSON(const base::Context& ctx, const std::string& url, Json& out) {
  net::ClientRequest req;
  req.url = url;
  req.header.Set("Accept", "application/json");
  req.header.Set("MCP-Protocol-Version", "2025-06-18");
  auto resp = HTTP().Do(ctx, std::move(req));
  if (!resp) return base::Fail(resp.error());
  // The body is read and the response closed before any check, so no early return below leaves the
  // response open.
  auto body = resp->ReadAll(kMaxBody);
  resp->Close();
  if (!body) return base::Fail(body.error());
  // Only 200 counts as success; out is assigned at the very end, so a failed call leaves the
  // caller's document alone.
  if (resp->status != 200) return base::Failf("{}: HTTP {}", url, resp->status);
  auto parsed = json::Parse(*body);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail("json: cannot unmarshal a non-object metadata document");
  out = std::move(*parsed);
  return base::Ok();
}

std::vector<std::string> StrList(const Json& obj, std::string_view key) {
  std::vector<std::string> out;
  json::Get(obj, key, out);
  return out;
}

std::optional<net::URLParts> Parse(const std::string& url) {
  auto u = net::ParseURL(url);
  if (!u) return std::nullopt;
  return *u;
}

// Removes at most one slash: "/mcp/" becomes "/mcp", "/" becomes empty, and "/a//" becomes "/a/".
std::string TrimOneSlash(std::string path) {
  if (base::HasSuffix(path, "/")) path.pop_back();
  return path;
}

// Shared by the code exchange and the refresh, which differ only in the form they pass in. It adds
// client authentication, sends the request, and turns the reply into a Token.
base::Result<Token> postToken(const base::Context& ctx, const std::string& token_endpoint, const Registration& client,
                              net::Values form, const std::string& resource) {
  if (token_endpoint.empty()) return base::Fail("no token endpoint known");
  const std::string& client_id = client.client_id;
  const std::string& client_secret = client.client_secret;
  // A secret goes into the form only for client_secret_post; any other method name, an empty one
  // included, sends it with HTTP Basic. Without a secret neither happens, and the client is
  // identified by the client_id its caller put in the form.
  const bool in_form = client.token_endpoint_auth_method == "client_secret_post";
  if (!client_secret.empty() && in_form) form.Set("client_secret", client_secret);
  net::ClientRequest req;
  req.method = "POST";
  req.url = token_endpoint;
  req.body = form.Encode();
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.header.Set("Accept", "application/json");
  if (!client_secret.empty() && !in_form) {
    // Both halves are escaped before they are joined, so that a colon inside the ID can't be taken
    // for the separator: the ID "a:b" is sent as "a%3Ab".
    req.header.Set("Authorization",
                   "Basic " + base::Base64Encode(net::QueryEscape(client_id) + ":" + net::QueryEscape(client_secret)));
  }
  auto resp = HTTP().Do(ctx, std::move(req));
  if (!resp) return base::Fail(resp.error());
  auto body = resp->ReadAll(kMaxBody);
  resp->Close();
  if (!body) return base::Fail(body.error());
  int status = resp->status;
  auto parsed = json::Parse(*body);
  // The body is parsed before the status is judged, because OAuth errors arrive as JSON in replies
  // such as HTTP 400, and their error text says more than the number does.
  if (!parsed || !parsed->is_object()) return base::Failf("token endpoint returned unreadable body (HTTP {})", status);
  const Json& r = *parsed;
  std::string error = json::GetString(r, "error"), description = json::GetString(r, "error_description");
  if (!error.empty()) return base::Fail(description.empty() ? error : error + ": " + description);
  Token t;
  t.access_token = json::GetString(r, "access_token");
  // Reached only when the reply names no error. A 200 without an access token is still a failure.
  if (status != 200 || t.access_token.empty()) return base::Failf("token request failed: HTTP {}", status);
  t.refresh_token = json::GetString(r, "refresh_token");
  t.token_type = json::GetString(r, "token_type");
  t.scope = json::GetString(r, "scope");
  // The client data, endpoint and resource come from the request, not the reply. Refresh later
  // reads them from the stored token, so leaving one out here would break renewal.
  t.client_id = client_id;
  t.client_secret = client_secret;
  t.token_endpoint_auth_method = client.token_endpoint_auth_method;
  t.token_url = token_endpoint;
  t.resource = resource;
  int64_t expires_in = json::GetInt(r, "expires_in");
  // Turns the lifetime into a point in time: 3600 received at 1,000,000 gives 1,003,600. A
  // lifetime that is zero or negative gives 0, which Expired treats as no known end.
  t.expires_at = expires_in > 0 ? NowUnix() + expires_in : 0;
  return t;
}

}  // namespace

// Uses the system clock rather than a steady one, since the expiry is written to disk and must
// still mean the same after a restart.
int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Counts a token as expired 60 seconds early, so it does not run out on its way to the server.
// With expires_at 1000 the answer turns true at 940. An expires_at of 0 never expires.
bool Token::Expired(int64_t now_unix) const { return expires_at != 0 && now_unix >= expires_at - 60; }
bool Token::Expired() const { return Expired(NowUnix()); }

// An empty type or any casing of "bearer" is written as "Bearer"; another type is passed on as the
// server spelled it.
std::string Token::Header() const {
  std::string type = token_type.empty() || base::EqualFold(token_type, "bearer") ? "Bearer" : token_type;
  return type + " " + access_token;
}

// Returns a copy, and false both for an unknown name and for a store that can't be read, so
// callers can't tell these two apart.
std::pair<Token, bool> Store::Get(const std::string& name) {
  std::lock_guard lock(mu_);
  auto tokens = ReadTokens(path_, key_file_);
  if (!tokens) return {Token{}, false};
  auto it = tokens->find(name);
  if (it == tokens->end()) return {Token{}, false};
  return {it->second, true};
}

// The lock is held over reading, changing and writing. Otherwise two threads storing different
// names could each write back the old map and lose the other's token. A failed read stops here and
// leaves the file unchanged.
base::Status Store::Put(const std::string& name, const Token& token) {
  std::lock_guard lock(mu_);
  auto tokens = ReadTokens(path_, key_file_);
  if (!tokens) return base::Fail(tokens.error());
  (*tokens)[name] = token;
  return WriteTokens(path_, *tokens, key_file_);
}

base::Status Store::Delete(const std::string& name) {
  std::lock_guard lock(mu_);
  auto tokens = ReadTokens(path_, key_file_);
  if (!tokens) return base::Fail(tokens.error());
  // Deleting a name that is not stored succeeds without rewriting the file.
  if (tokens->erase(name) == 0) return base::Ok();
  return WriteTokens(path_, *tokens, key_file_);
}

// Looks through the comma-separated pieces of the header and returns the first resource_metadata
// value. From Bearer error="x", resource_metadata="U" it returns U, and without such a parameter
// an empty string.
std::string ResourceMetadataURL(std::string_view www_authenticate) {
  for (const auto& raw : base::Split(www_authenticate, ",")) {
    std::string_view piece = base::TrimSpace(raw);
    std::string lower = base::ToLower(piece);
    // The lowercase copy serves only to find the key in any casing. The value is cut from the
    // original piece, because the path of a URL is case-sensitive.
    auto key = lower.find("resource_metadata");
    if (key == std::string::npos) continue;
    auto eq = piece.find('=', key);
    if (eq == std::string_view::npos) continue;
    std::string_view v = base::TrimSpace(piece.substr(eq + 1));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
  }
  return "";
}

// The server's path goes after the well-known part, not before it: a server at /mcp/ is looked up
// at /.well-known/oauth-protected-resource/mcp. The query is dropped, and an unreadable URL gives
// an empty string.
std::string wellKnownPRM(const std::string& server_url) {
  auto u = Parse(server_url);
  if (!u) return "";
  return u->scheme + "://" + u->host + "/.well-known/oauth-protected-resource" + TrimOneSlash(u->path);
}

// Gives one spelling for comparing resources. The fragment goes, and so does a final slash, so
// /mcp/ and /mcp are equal; the single slash of a root path stays. A URL that can't be parsed is
// returned unchanged.
std::string canonicalResource(const std::string& server_url) {
  auto u = Parse(server_url);
  if (!u) return server_url;
  u->fragment.reset();
  std::string s = u->String();
  if (base::HasSuffix(s, "/") && u->path.size() > 1) s.pop_back();
  return s;
}

// Tries the location the server announced in its header first, then the derived one. Only a failed
// fetch moves on to the next; the first document that loads decides the outcome.
base::Result<ProtectedResourceMetadata> FetchProtectedResourceMetadata(const base::Context& ctx,
                                                                       const std::string& server_url,
                                                                       const std::string& www_authenticate) {
  std::vector<std::string> candidates;
  if (std::string u = ResourceMetadataURL(www_authenticate); !u.empty()) candidates.push_back(u);
  if (std::string u = wellKnownPRM(server_url); !u.empty()) candidates.push_back(u);
  if (candidates.empty()) return base::Fail("no protected-resource metadata location could be derived");
  // Keeps the error of the latest failed attempt. The list is not empty at this point, so it is
  // set whenever the loop runs out.
  base::Error last;
  for (const auto& c : candidates) {
    Json doc;
    if (auto st = getJSON(ctx, c, doc); !st) {
      last = st.error();
      continue;
    }
    ProtectedResourceMetadata md;
    md.resource = json::GetString(doc, "resource");
    md.authorization_servers = StrList(doc, "authorization_servers");
    md.scopes_supported = StrList(doc, "scopes_supported");
    const std::string own = canonicalResource(server_url);
    // A document that names no resource is taken to describe this server, so it passes the
    // comparison below.
    if (md.resource.empty()) md.resource = own;
    // Both sides are compared in canonical form, so a trailing slash after a path makes no
    // difference. A document for another resource ends the search, because a token requested for
    // it would not be bound to this server.
    if (canonicalResource(md.resource) != own) {
      return base::Fail(base::Errorf("the server's resource metadata names the resource {}, not this server's {}",
                                     base::QuoteGo(md.resource), base::QuoteGo(own)));
    }
    return md;
  }
  return base::Fail(last);
}

// Looks for the metadata at four well-known places in turn. For an issuer with the path /t1 these
// are the OAuth name before /t1, the OAuth name after it, the OpenID name after it and the OpenID
// name before it. The issuer comparison afterwards ignores one trailing slash on either side.
base::Result<AuthServerMetadata> FetchAuthServerMetadata(const base::Context& ctx, const std::string& as_url) {
  auto u = net::ParseURL(as_url);
  if (!u) return base::Fail(u.error());
  std::string base = u->scheme + "://" + u->host;
  std::string path = TrimOneSlash(u->path);
  const std::string candidates[] = {
      base + "/.well-known/oauth-authorization-server" + path,
      base + path + "/.well-known/oauth-authorization-server",
      base + path + "/.well-known/openid-configuration",
      base + "/.well-known/openid-configuration" + path,
  };
  base::Error last;
  for (const auto& c : candidates) {
    Json doc;
    if (auto st = getJSON(ctx, c, doc); !st) {
      last = st.error();
      continue;
    }
    AuthServerMetadata md;
    md.issuer = json::GetString(doc, "issuer");
    md.authorization_endpoint = json::GetString(doc, "authorization_endpoint");
    md.token_endpoint = json::GetString(doc, "token_endpoint");
    md.registration_endpoint = json::GetString(doc, "registration_endpoint");
    md.scopes_supported = StrList(doc, "scopes_supported");
    md.code_challenge_methods_supported = StrList(doc, "code_challenge_methods_supported");
    md.token_endpoint_auth_methods_supported = StrList(doc, "token_endpoint_auth_methods_supported");
    // An incomplete document counts as a miss and the next place is tried, since another location
    // may serve the full one.
    if (md.authorization_endpoint.empty() || md.token_endpoint.empty()) {
      last = base::Errorf("{}: metadata is missing authorization_endpoint or token_endpoint", c);
      continue;
    }
    // A document for another issuer, or one without S256, ends the discovery: it must not be
    // used, and trying further locations would only hide why.
    if (TrimOneSlash(md.issuer) != TrimOneSlash(as_url)) {
      return base::Fail(base::Errorf("{}: metadata names the issuer {}, not {}", c, base::QuoteGo(md.issuer),
                                     base::QuoteGo(TrimOneSlash(as_url))));
    }
    if (std::find(md.code_challenge_methods_supported.begin(), md.code_challenge_methods_supported.end(), "S256") ==
        md.code_challenge_methods_supported.end()) {
      return base::Fail(base::Errorf("{}: the authorization server does not offer PKCE with S256", c));
    }
    return md;
  }
  return base::Fail(last);
}

// Without a registration endpoint this succeeds with an empty Registration, so callers must check
// client_id before using it.
base::Result<Registration> RegisterClient(const base::Context& ctx, const AuthServerMetadata& md,
                                          const std::string& redirect_uri, const std::string& client_name) {
  if (md.registration_endpoint.empty()) return Registration{};
  // Asks for a public client, hence the method "none": a native program can't keep a shared
  // secret, and PKCE protects the code instead.
  Json body = {{"application_type", "native"},
               {"client_name", client_name},
               {"grant_types", {"authorization_code", "refresh_token"}},
               {"redirect_uris", {redirect_uri}},
               {"response_types", {"code"}},
               {"token_endpoint_auth_method", "none"}};
  auto resp = HTTP().Post(ctx, md.registration_endpoint, "application/json", json::Marshal(body));
  if (!resp) return base::Fail(resp.error());
  auto text = resp->ReadAll(kMaxBody);
  resp->Close();
  if (!text) return base::Fail(text.error());
  // 201 Created is the standard reply to a registration, and 200 is accepted as well.
  if (resp->status != 200 && resp->status != 201) {
    return base::Failf("client registration failed: HTTP {}: {}", resp->status, base::TrimSpace(*text));
  }
  auto parsed = json::Parse(*text);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail("json: cannot unmarshal a non-object registration reply");
  Registration r;
  r.client_id = json::GetString(*parsed, "client_id");
  r.client_secret = json::GetString(*parsed, "client_secret");
  r.token_endpoint_auth_method = json::GetString(*parsed, "token_endpoint_auth_method");
  if (r.client_id.empty()) return base::Fail("client registration returned no client_id");
  // A server may register a confidential client although a public one was asked for; without
  // a method named, a secret is sent with HTTP Basic (the registration default).
  if (!r.client_secret.empty() && r.token_endpoint_auth_method.empty())
    r.token_endpoint_auth_method = "client_secret_basic";
  return r;
}

// The verifier stays with the caller until the code exchange, while the state and the challenge go
// into the authorize URL. 64 random bytes encode to at least 86 characters, within the 43 to 128
// that PKCE allows, and the 24 bytes of state to 32.
base::Result<PKCE> NewPKCE() {
  PKCE p;
  std::string verifier = base::RandomBytes(64), state = base::RandomBytes(24);
  // A short result means the random source failed. Going on would produce a verifier that is
  // easier to guess.
  if (verifier.size() != 64 || state.size() != 24) return base::Fail("draw random bytes for PKCE");
  p.Verifier = base::Base64UrlEncode(verifier);
  p.State = base::Base64UrlEncode(state);
  // The hash covers the encoded verifier, not the raw bytes, because the server hashes the text it
  // receives as code_verifier.
  p.Challenge = base::Base64UrlEncode(base::Sha256(p.Verifier));
  return p;
}

// Only the challenge and the state are put in the URL; the verifier must not appear there, or
// whoever sees the URL could redeem the code. The caller has to compare the state that comes back
// with pkce.State.
std::string AuthorizeURL(const AuthServerMetadata& md, const std::string& client_id, const std::string& redirect_uri,
                         const std::string& resource, const std::vector<std::string>& scopes, const PKCE& pkce) {
  net::Values q;
  q.Set("response_type", "code");
  q.Set("client_id", client_id);
  q.Set("redirect_uri", redirect_uri);
  q.Set("code_challenge", pkce.Challenge);
  q.Set("code_challenge_method", "S256");
  q.Set("state", pkce.State);
  q.Set("resource", resource);
  if (!scopes.empty()) q.Set("scope", base::Join(scopes, " "));
  const std::string& ep = md.authorization_endpoint;
  // An endpoint may already carry a query, in which case the parameters are appended with "&" so
  // that there is no second "?".
  return ep + (ep.find('?') == std::string::npos ? "?" : "&") + q.Encode();
}

// The redirect URI must be the one used in the authorize URL, and the verifier must come from the
// same PKCE pair; the server checks both against the code.
base::Result<Token> ExchangeCode(const base::Context& ctx, const std::string& token_endpoint,
                                 const Registration& client, const std::string& redirect_uri,
                                 const std::string& resource, const std::string& code, const std::string& verifier) {
  net::Values form;
  form.Set("grant_type", "authorization_code");
  form.Set("code", code);
  form.Set("redirect_uri", redirect_uri);
  form.Set("client_id", client.client_id);
  form.Set("code_verifier", verifier);
  form.Set("resource", resource);
  return postToken(ctx, token_endpoint, client, std::move(form), resource);
}

base::Result<Token> Refresh(const base::Context& ctx, const Token& token) {
  // Checked first, so that no request is made that could not succeed.
  if (token.refresh_token.empty()) return base::Fail("no refresh token stored");
  net::Values form;
  form.Set("grant_type", "refresh_token");
  form.Set("refresh_token", token.refresh_token);
  form.Set("client_id", token.client_id);
  form.Set("resource", token.resource);
  // Rebuilds the registration from the fields postToken stored in the token, so the client
  // authenticates the same way as at sign-in.
  auto t = postToken(ctx, token.token_url,
                     Registration{token.client_id, token.client_secret, token.token_endpoint_auth_method},
                     std::move(form), token.resource);
  // A server may leave out the refresh token when the old one stays valid. The old one is carried
  // over, or the next refresh would stop with "no refresh token stored".
  if (t && t->refresh_token.empty()) t->refresh_token = token.refresh_token;
  return t;
}

// Hands out one mutex per name, created on first request. The map holds it through a unique_ptr,
// so the returned reference stays valid when other names are added. refresh_mu_ guards only this
// lookup and is released before the caller locks the result.
std::mutex& Store::RefreshLock(const std::string& name) {
  std::lock_guard lk(refresh_mu_);
  auto& m = refreshing_[name];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

namespace {

// The stored token of the server when it was issued for this resource.
std::optional<Token> boundToken(Store& store, const std::string& name, const std::string& resource) {
  // The resource argument must already be canonical, since only the stored side is converted here.
  // A token stored without a resource is turned away as well, because nothing shows which server
  // it belongs to.
  auto [token, found] = store.Get(name);
  if (!found || token.resource.empty() || canonicalResource(token.resource) != resource) return std::nullopt;
  return token;
}

// Usable as it is: not about to expire, and not the value the server has just refused.
bool usable(const Token& t, std::string_view rejected) {
  // The rejected value is compared with the complete header, so it has to be in the form "Bearer
  // abc" and not the bare token.
  return !t.Expired() && (rejected.empty() || t.Header() != rejected);
}

}  // namespace

// The returned function shares ownership of the store and gives a header value, or an empty string
// when there is no usable token. The usual path is one read of the store; the lock and the network
// come in only when the token is near expiry or was refused.
TokenSourceFunc TokenFunc(std::shared_ptr<Store> store) {
  return [store = std::move(store)](const std::string& service, const std::string& url,
                                    std::string_view rejected) -> std::string {
    // Maps the service name to the name in the store: "mcp-files" becomes "files", and a name
    // without the prefix is used as it is.
    const std::string name = base::HasPrefix(service, "mcp-") ? service.substr(4) : service;
    const std::string resource = canonicalResource(url);
    auto token = boundToken(*store, name, resource);
    if (!token) return "";
    if (usable(*token, rejected)) return token->Header();
    // One refresh per server: whoever waited here finds the token the first one stored.
    std::lock_guard lk(store->RefreshLock(name));
    // Reads again under the lock, because the token may have been renewed or deleted while this
    // thread waited. Without this, each waiter would refresh in turn, and a server that replaces
    // refresh tokens would refuse the old one.
    token = boundToken(*store, name, resource);
    if (!token) return "";
    if (usable(*token, rejected)) return token->Header();
    // The background context keeps the refresh independent of the request that asked for it. If it
    // fails, the stored token is left in place and a later call can try again.
    auto fresh = Refresh(base::Context::Background(), *token);
    if (!fresh) return "";
    (void)store->Put(name, *fresh);  // a failed store only means the next request refreshes again
    return fresh->Header();
  };
}

}  // namespace tovrani::mcpauth

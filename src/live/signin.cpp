// Browser sign-in and logout, and the local two-factor routes. The access code and the one-time
// codes are compared in constant time and never logged.
#include <optional>

#include "auth/browser_session.hpp"
#include "auth/guard.hpp"
#include "base/json.hpp"
#include "live/live.hpp"
#include "live/routes.hpp"
#include "security/mfa/mfa.hpp"

namespace tovrani::live {

namespace {

using Json = base::json::Json;

// Sign-in and two-factor bodies are a few short fields.
constexpr std::size_t kMaxBody = 64 * 1024;

// Both refusals go out with status 401, so a client has to read the error field to tell a wrong
// access code from a missing or wrong one-time code.
constexpr std::string_view kInvalidTokenBody = R"({"error":"unauthorized","message":"Invalid token"})";
constexpr std::string_view kMFARequiredBody =
    R"({"error":"mfa_required","message":"Enter the 6-digit code from your authenticator app."})";

void Bare(net::ResponseWriter& w, int status) { w.WriteHeader(status); }

// The request's body as an object whose listed fields are text when present; nullopt when it is
// not such an object.
std::optional<std::map<std::string, std::string>> DecodeFields(net::Request& r,
                                                               std::initializer_list<const char*> keys) {
  auto raw = r.ReadAll(kMaxBody);
  if (!raw) return std::nullopt;
  auto parsed = base::json::ParseObject(*raw);
  if (!parsed) return std::nullopt;
  const Json& j = *parsed;
  std::map<std::string, std::string> out;
  for (const char* k : keys) {
    auto it = j.find(k);
    // A missing or null field becomes empty text, so callers can look up each key they listed.
    // Other kinds refuse the whole body: {"code":"123456"} is accepted, {"code":123456} is not.
    if (it == j.end() || it->is_null()) {
      out[k] = "";
    } else if (it->is_string()) {
      out[k] = it->get<std::string>();
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// A browser replaces a cookie only if name, domain and path agree, so the path here has to stay
// the one the session cookie was set with.
void ClearSessionCookie(net::ResponseWriter& w) {
  net::Cookie c;
  c.name = std::string(auth::kSessionCookieName);
  c.path = "/";
  c.max_age = -1;  // Max-Age=0: expire at once
  c.http_only = true;
  c.same_site = net::Cookie::SameSite::kStrict;
  net::SetCookie(w, c);
}

// Checks the body, the settings, the access code and then the one-time code, in that order. The
// request for a one-time code is therefore seen only by a caller whose access code matched. On
// success the reply itself is written by the state handler passed in.
net::Handler BrowserSessionCreate(const ServerPtr& s, net::Handler state) {
  return [s, load = s->deps.load_settings, state = std::move(state)](net::ResponseWriter& w, net::Request& r) {
    auto body = DecodeFields(r, {"token", "code"});
    if (!body) return Bare(w, net::kStatusBadRequest);
    // Settings are loaded for each request, so a changed access code counts at once. A failed load
    // has its own reply and is not reported as a wrong token.
    const auto checked = load();
    if (!checked) return auth::WriteSettingsUnreadable(w);
    const auth::Creds& creds = *checked;
    if (!auth::Matches((*body)["token"], creds.api_token)) return net::WriteJSONExact(w, 401, kInvalidTokenBody);
    if (creds.MFAEnabled(s->deps.env) && !security::mfa::Verify(creds.mfa_secret, (*body)["code"])) {
      return net::WriteJSONExact(w, 401, kMFARequiredBody);
    }
    // The cookie is a response header, so it must be set before state writes the reply.
    auth::SetSessionCookie(w, r, s->sessions->Create(creds.api_token));
    state(w, r);
  };
}

// Ends the session on the server as well as in the browser; clearing the cookie alone would leave
// a copied cookie value usable. The reply is the same whether or not the request carried a
// session.
void BrowserSessionLogout(Server& s, net::ResponseWriter& w, net::Request& r) {
  s.sessions->Delete(r);
  ClearSessionCookie(w);
  net::WriteJSON(w, 200, Json{{"ok", true}}, net::Cache::kNoStore);
}

// The two flags are independent: enrolling again while two-factor is on leaves the active secret
// in place, so both can be true.
net::Handler MFAStatus(const ServerPtr& s) {
  return [s](net::ResponseWriter& w, net::Request&) {
    const auth::Creds creds = s->settings();
    net::WriteJSON(w, 200,
                   Json{{"enabled", creds.MFAEnabled(s->deps.env)}, {"pending", !creds.mfa_secret_pending.empty()}},
                   net::Cache::kNoStore);
  };
}

// Stores the new secret as pending only, so sign-in keeps its present rules until MFAConfirm
// succeeds. A second call replaces the pending secret, and codes made from the earlier one no
// longer confirm.
void MFAEnroll(Server& s, net::ResponseWriter& w, net::Request& r) {
  auto secret = security::mfa::GenerateSecret();
  if (!secret) return Bare(w, net::kStatusInternalServerError);
  // The secret is saved before it is shown, so the caller never receives one that a later confirm
  // could not find.
  if (!s.store.SaveFields({{"mfa_secret_pending", *secret}})) return Bare(w, net::kStatusInternalServerError);
  net::WriteJSON(
      w, 200,
      Json{{"secret", *secret}, {"otpauth_uri", security::mfa::ProvisioningURI(*secret, "this device", "Tovrani")}},
      net::Cache::kNoStore);
}

// Makes the pending secret the active one after a code proves that the authenticator holds it. A
// missing enrollment and a wrong code are both answered with status 200 and ok false, so clients
// must read the body. A wrong code leaves the pending secret in place for another try.
net::Handler MFAConfirm(const ServerPtr& s) {
  return [s](net::ResponseWriter& w, net::Request& r) {
    auto body = DecodeFields(r, {"code"});
    if (!body) return Bare(w, net::kStatusBadRequest);
    const auth::Creds creds = s->settings();
    if (creds.mfa_secret_pending.empty()) {
      return net::WriteJSON(w, 200, Json{{"ok", false}, {"message", "No pending MFA enrollment — call enroll first."}},
                            net::Cache::kNoStore);
    }
    if (!security::mfa::Verify(creds.mfa_secret_pending, (*body)["code"])) {
      return net::WriteJSON(
          w, 200,
          Json{{"ok", false}, {"message", "That code didn't match — check your authenticator app and try again."}},
          net::Cache::kNoStore);
    }
    // Activating the secret and clearing the pending one go into one save, so a finished
    // enrollment does not still show as pending.
    if (!s->store.SaveFields({{"mfa_secret", creds.mfa_secret_pending}, {"mfa_secret_pending", ""}})) {
      return Bare(w, net::kStatusInternalServerError);
    }
    net::WriteJSON(w, 200, Json{{"ok", true}}, net::Cache::kNoStore);
  };
}

// Needs a valid code for the active secret, so a signed-in browser alone cannot turn two-factor
// off. When it is off already, the answer is ok with "already" set, and the code is not checked.
net::Handler MFADisable(const ServerPtr& s) {
  return [s](net::ResponseWriter& w, net::Request& r) {
    auto body = DecodeFields(r, {"code"});
    if (!body) return Bare(w, net::kStatusBadRequest);
    const auth::Creds creds = s->settings();
    if (!creds.MFAEnabled(s->deps.env))
      return net::WriteJSON(w, 200, Json{{"ok", true}, {"already", true}}, net::Cache::kNoStore);
    if (!security::mfa::Verify(creds.mfa_secret, (*body)["code"])) {
      return net::WriteJSON(w, 200, Json{{"ok", false}, {"message", "That code didn't match."}}, net::Cache::kNoStore);
    }
    // A half-finished enrollment is dropped too; otherwise it could still be confirmed after the
    // switch-off.
    if (!s->store.SaveFields({{"mfa_secret", ""}, {"mfa_secret_pending", ""}}))
      return Bare(w, net::kStatusInternalServerError);
    net::WriteJSON(w, 200, Json{{"ok", true}}, net::Cache::kNoStore);
  };
}

// Asks for no code because only the pending secret is dropped; an active one stays in force.
// Calling it with nothing pending just saves the empty value again.
void MFACancel(Server& s, net::ResponseWriter& w, net::Request& r) {
  if (!s.store.SaveFields({{"mfa_secret_pending", ""}})) return Bare(w, net::kStatusInternalServerError);
  net::WriteJSON(w, 200, Json{{"ok", true}}, net::Cache::kNoStore);
}

}  // namespace

// The two session routes have no gate, since a browser that is signing in has no session yet, and
// they use the limiter for authentication. The two-factor routes sit behind the guard.
std::vector<Route> SignInRoutes(const ServerPtr& s) {
  using L = LimiterKind;
  using G = Gate;
  // Turns a plain function into a handler that holds its own copy of s, so the server reference
  // passed on stays valid for the call.
  auto with = [s](void (*h)(Server&, net::ResponseWriter&, net::Request&)) -> net::Handler {
    return [s, h](net::ResponseWriter& w, net::Request& r) { h(*s, w, r); };
  };
  return {
      {"/api/browser-session", L::kAuth, G::kNone, OnlyBare({"POST"}), BrowserSessionCreate(s, StateHandler(s))},
      {"/api/browser-session/logout", L::kAuth, G::kNone, OnlyBare({"POST"}), with(BrowserSessionLogout)},
      {"/api/mfa/local/status", L::kGeneral, G::kGuard, OnlyBare({"GET"}), MFAStatus(s)},
      {"/api/mfa/local/enroll", L::kGeneral, G::kGuard, OnlyBare({"POST"}), with(MFAEnroll)},
      {"/api/mfa/local/confirm", L::kGeneral, G::kGuard, OnlyBare({"POST"}), MFAConfirm(s)},
      {"/api/mfa/local/disable", L::kGeneral, G::kGuard, OnlyBare({"POST"}), MFADisable(s)},
      {"/api/mfa/local/cancel", L::kGeneral, G::kGuard, OnlyBare({"POST"}), with(MFACancel)},
  };
}

}  // namespace tovrani::live

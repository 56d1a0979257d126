/*
 * Serves the vaulet routes as one handler over a CardStore. VauletsAPI decides once whether
 * requests reach Serve or get a fixed refusal. Serve chooses a route by path ending and method,
 * checks the input, makes one store call and writes the result or an error as the reply. Decode
 * checks the kinds of the top-level fields and Specs turns the cards of a proposal into records,
 * so malformed input is refused before the store is touched.
 */
#include <string>

#include "base/json_strict.hpp"
#include "base/strings.hpp"
#include "live/live.hpp"
#include "live/product.hpp"

namespace tovrani::live {

using base::json::Json;
using base::json::Object;

namespace {

namespace strict = base::json::strict;

// 4u << 20 is 4,194,304 bytes, or 4 MiB.
constexpr std::size_t kBodyLimit = 4u << 20;

// The body as an object whose named members have the expected kinds, as a strict decoder
// reads it into a record; nullopt when it does not decode.
std::optional<Json> Decode(net::Request& r, std::initializer_list<std::pair<const char*, Json::value_t>> kinds) {
  auto body = r.ReadAll(kBodyLimit);
  if (!body) return std::nullopt;
  auto obj = base::json::ParseObject(*body);
  if (!obj) return std::nullopt;
  for (const auto& [key, kind] : kinds) {
    const Json* v = base::json::Field(*obj, key);
    // Absent and null members pass, so a caller must still check the fields it cannot do without.
    if (!v || v->is_null()) continue;
    // The JSON library stores a parsed 5 as an unsigned number, whose type() differs from
    // number_integer. is_number_integer() accepts both forms, where a plain comparison would
    // refuse it.
    const bool ok = kind == Json::value_t::number_integer ? v->is_number_integer()
                    : kind == Json::value_t::array        ? v->is_array()
                                                          : v->type() == kind;
    if (!ok) return std::nullopt;
  }
  return obj;
}

// The size check comes first because the unsigned subtraction would wrap for a text shorter than
// the suffix.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Converts the cards in order, all or nothing: one card of the wrong shape refuses the whole list.
// Absent or null parents and verifies leave the defaults of CardSpec.
std::optional<std::vector<CardSpec>> Specs(const Json& cards) {
  std::vector<CardSpec> out;
  for (const auto& c : cards) {
    if (!c.is_object()) return std::nullopt;
    CardSpec s;
    // Pairs each key with the member it fills. The first entry spells out std::pair so that the
    // type of the list can be deduced; the others follow it.
    for (auto [key, field] : {std::pair{"title", &s.title},
                              {"body", &s.body},
                              {"role", &s.role},
                              {"persona", &s.persona},
                              {"tovrani_agent", &s.tovrani_agent},
                              {"model", &s.model}}) {
      if (!strict::GetStr(c, key, *field)) return std::nullopt;
    }
    if (!strict::GetStrings(c, "tools", s.tools)) return std::nullopt;
    if (const Json* v = base::json::Field(c, "parents"); v && !v->is_null()) {
      if (!v->is_array()) return std::nullopt;
      for (const auto& p : *v) {
        if (!p.is_number_integer()) return std::nullopt;
        s.parents.push_back(p.get<int>());
      }
    }
    if (const Json* v = base::json::Field(c, "verifies"); v && !v->is_null()) {
      if (!v->is_number_integer()) return std::nullopt;
      s.verifies = v->get<int>();
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Only the end of the path is compared, so the routes work under whatever prefix they are mounted.
// The leading slash and the exact ending keep "/board", "/boards" and "/board/delete" apart. A
// known path with another method matches no branch and gets the 404 at the end.
void Serve(CardStore& store, net::ResponseWriter& w, net::Request& r) {
  const std::string_view path = r.path;
  const bool get = r.method == "GET";
  const bool post = r.method == "POST";
  using K = Json::value_t;
  if (EndsWith(path, "/library") && get) {
    std::string ns(base::TrimSpace(r.QueryValue("ns")));
    if (ns.empty()) ns = "session";
    auto agents = store.LibraryList(ns, 100);
    if (!agents) return net::Error(w, agents.error().Message(), net::kStatusInternalServerError);
    return net::WriteJSON(w, net::kStatusOK, Object{{"namespace", ns}, {"agents", Json(*agents)}},
                          net::Cache::kNoStore);
  }
  if (EndsWith(path, "/library/delete") && post) {
    auto body = Decode(r, {{"id", K::string}});
    const std::string id = body ? base::json::GetString(*body, "id") : "";
    // Unreadable JSON, an id of the wrong kind and a missing or empty id all end here with the
    // same message.
    if (id.empty()) return net::Error(w, R"(body must be {"id":"..."})", net::kStatusBadRequest);
    if (auto st = store.DeleteLibraryAgent(id); !st) return net::Error(w, st.error().Message(), net::kStatusNotFound);
    return net::WriteJSON(w, net::kStatusOK, Object{{"ok", true}}, net::Cache::kNoStore);
  }
  if (EndsWith(path, "/board") && get) {
    std::string session(base::TrimSpace(r.QueryValue("session")));
    if (session.empty()) return net::Error(w, "session is required", net::kStatusBadRequest);
    auto cards = store.BoardCards(session);
    if (!cards) return net::Error(w, cards.error().Message(), net::kStatusInternalServerError);
    return net::WriteJSON(w, net::kStatusOK, Object{{"session", session}, {"cards", Json(*cards)}},
                          net::Cache::kNoStore);
  }
  if (EndsWith(path, "/board/delete") && post) {
    auto body = Decode(r, {{"session_id", K::string}});
    const std::string session = body ? base::json::GetString(*body, "session_id") : "";
    if (base::TrimSpace(session).empty()) {
      return net::Error(w, R"(body must be {"session_id":"..."})", net::kStatusBadRequest);
    }
    auto n = store.DeleteBoard(session);
    if (!n) return net::Error(w, n.error().Message(), net::kStatusInternalServerError);
    return net::WriteJSON(w, net::kStatusOK, Object{{"ok", true}, {"deleted", *n}}, net::Cache::kNoStore);
  }
  if (EndsWith(path, "/boards") && get) {
    auto boards = store.RecentBoards(30);
    if (!boards) return net::Error(w, boards.error().Message(), net::kStatusInternalServerError);
    return net::WriteJSON(w, net::kStatusOK, Object{{"boards", Json(*boards)}}, net::Cache::kNoStore);
  }
  if (EndsWith(path, "/propose") && post) {
    constexpr std::string_view kShape = "body must be {session_id, namespace, cards:[...]}";
    auto body = Decode(r, {{"session_id", K::string}, {"namespace", K::string}, {"cards", K::array}});
    std::optional<std::vector<CardSpec>> specs;
    // Decode lets a missing or null cards member through, so it is checked again here; specs then
    // stays unset and the request is refused below.
    if (body) {
      const Json* cards = base::json::Field(*body, "cards");
      if (cards && cards->is_array()) specs = Specs(*cards);
    }
    // Past this line body is known to be set, because specs is filled only from it. An empty list
    // of cards is refused as well.
    if (!specs || specs->empty()) return net::Error(w, kShape, net::kStatusBadRequest);
    std::string ns = base::json::GetString(*body, "namespace");
    if (ns.empty()) ns = "session";
    // The caller holds the access code, so every tool its cards name is allowed.
    std::vector<std::string> allowed;
    // Repeats are kept: cards with tools [a, b] and [b] give [a, b, b].
    for (const auto& s : *specs) allowed.insert(allowed.end(), s.tools.begin(), s.tools.end());
    auto created = store.Propose(base::json::GetString(*body, "session_id"), ns, allowed, *specs);
    if (!created) {
      const std::string msg = created.error().Message();
      // A busy database is recognised only by the text of the error. If the store words it
      // differently, the client gets a 400 in place of the 503 that invites a retry after one
      // second.
      if (msg.find("SQLITE_BUSY") != std::string::npos || msg.find("database is locked") != std::string::npos) {
        w.Headers().Set("Retry-After", "1");
        return net::Error(w, "the vaulet store is busy — retry in a moment: " + msg, net::kStatusServiceUnavailable);
      }
      return net::Error(w, msg, net::kStatusBadRequest);
    }
    return net::WriteJSON(w, net::kStatusOK, Object{{"ok", true}, {"cards", Json(*created)}}, net::Cache::kNoStore);
  }
  if (EndsWith(path, "/complete") && post) {
    auto body =
        Decode(r, {{"card_id", K::string}, {"success", K::boolean}, {"result", K::string}, {"evidence", K::string}});
    const std::string id = body ? base::json::GetString(*body, "card_id") : "";
    if (id.empty()) return net::Error(w, "body must be {card_id, success, result?, evidence?}", net::kStatusBadRequest);
    const bool success = base::json::GetBool(*body, "success");
    const std::string evidence = base::json::GetString(*body, "evidence");
    // Evidence of blanks alone counts as none. A card reported as failed may come without
    // evidence.
    if (success && base::TrimSpace(evidence).empty()) {
      return net::Error(w, "success requires evidence — unverified success is refused (FRD-TOV-VAULETS-001 §6)",
                        net::kStatusBadRequest);
    }
    if (auto st = store.Complete(id, success, base::json::GetString(*body, "result"), evidence); !st) {
      return net::Error(w, st.error().Message(), net::kStatusNotFound);
    }
    return net::WriteJSON(w, net::kStatusOK, Object{{"ok", true}}, net::Cache::kNoStore);
  }
  net::Error(w, "unknown vaulets route", net::kStatusNotFound);
}

}  // namespace

// The store is examined once, when the handler is built. An error and a null pointer both lead to
// a handler that answers 503 with the reason, so the other routes of the server can still run.
// Otherwise the handler shares ownership of the store and keeps it alive.
net::Handler VauletsAPI(base::Result<std::shared_ptr<CardStore>> store) {
  if (!store || !*store) {
    const std::string msg =
        "vaulets kernel unavailable: " + (store ? std::string("no card store") : store.error().Message());
    return [msg](net::ResponseWriter& w, net::Request&) { net::Error(w, msg, net::kStatusServiceUnavailable); };
  }
  return [s = *store](net::ResponseWriter& w, net::Request& r) { Serve(*s, w, r); };
}

}  // namespace tovrani::live

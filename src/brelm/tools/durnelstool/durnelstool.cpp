/*
 * Turns one agent_cards call, given as loosely typed JSON, into a call on the card store and the
 * answer back into JSON. Handle checks the tool name and the store, reads the session and
 * namespace, and then branches on the action. Both ways of adding cards end in the local Propose,
 * which asks the assign check before the store sees anything. Failures come back as an object with
 * an "error" text rather than as exceptions, so that the model can read them and try again. Single
 * arguments are read leniently, with a wrong type counting as absent, while a propose batch is
 * decoded strictly and as a whole. Nothing is kept here between calls; lasting state belongs to
 * the store.
 */
#include "brelm/tools/durnelstool/durnelstool.hpp"

#include <cmath>

#include "base/gofmt.hpp"
#include "base/strings.hpp"

namespace tovrani::brelm::tools::durnelstool {

namespace {

// Also the answer to a missing action, which reads as an empty string. Handle accepts "add" and
// "card" as well as add_card, though this text does not list them.
constexpr std::string_view kActions =
    "action must be one of: add_card (one card, flat fields — easiest) | propose (several cards at once) | ready | "
    "complete | library | library_delete";

constexpr std::string_view kAddHelp =
    "add_card needs at least \"title\" and \"body\". Example of a correct call:\n"
    "{\"action\":\"add_card\",\"title\":\"write the digest\",\"body\":\"Write a 5-item digest from the research "
    "notes.\",\"role\":\"Writer\",\"persona\":\"You write tight digests.\",\"tools\":\"file_write\"}\n"
    "\"tools\" may be a comma list, a space list, a JSON array, or omitted for none. Add \"after\" with an earlier "
    "card's title to make this card wait for it.";

// Sent for a cards value that is missing, empty or does not decode. It does not say which of these
// happened, so the example has to show the right shape by itself. The test holds a copy of the
// text.
constexpr std::string_view kProposeHelp =
    "propose needs a \"cards\" array. Example of a correct call:\n"
    "{\"action\":\"propose\",\"cards\":[\n"
    "  {\"title\":\"research the market\",\"body\":\"Find today's three biggest moves and name the "
    "sources.\",\"role\":\"Researcher\",\"persona\":\"You research carefully and cite "
    "sources.\",\"tools\":[\"web_search\"]},\n"
    "  {\"title\":\"write the digest\",\"body\":\"Write a 5-item digest from the research.\",\"role\":\"Writer\","
    "\"persona\":\"You write tight digests.\",\"tools\":[\"file_write\"],\"parents\":[0]}\n"
    "]}\n"
    "Every card needs title, body, role and tools (use [] for none). \"parents\" holds indices of cards in THIS "
    "call that must finish first.";

Json Fail(std::string_view text) { return Json{{"error", std::string(text)}}; }

// A text argument counts only when it is a string.
std::string Text(const Json& args, std::string_view key) {
  // The object check comes first so that Field is asked only about objects; arguments of another
  // kind read as if no key were there.
  const Json* v = args.is_object() ? base::json::Field(args, key) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : "";
}
std::string Trimmed(const Json& args, std::string_view key) { return std::string(base::TrimSpace(Text(args, key))); }
// Only a JSON true counts. The string "true" or the number 1 gives false, so a loosely typed
// success is recorded as a failure and not as an unproven success.
bool Flag(const Json& args, std::string_view key) {
  const Json* v = args.is_object() ? base::json::Field(args, key) : nullptr;
  return v && v->is_boolean() && v->get<bool>();
}

// Anything that is not a number falls back to the default of 50, so the string "7" gives 50. Zero
// and negative numbers are passed on; their meaning is left to the store.
int Limit(const Json& args) {
  const Json* v = args.is_object() ? base::json::Field(args, "limit") : nullptr;
  if (!v) return 50;
  if (v->is_number_integer() || v->is_number_unsigned()) return static_cast<int>(v->get<int64_t>());
  if (v->is_number_float()) {
    // Fractions are cut toward zero: 7.9 gives 7 and -3.5 gives -3. The range check must come
    // before the cast, because converting NaN, infinity or a double too large for int is undefined
    // behaviour.
    const double d = std::trunc(v->get<double>());
    return std::isfinite(d) && std::fabs(d) < 1e9 ? static_cast<int>(d) : 50;
  }
  return 50;
}

// Trims outside the quotes, then strips them, then trims inside them, so " 'file_read ' " becomes
// file_read. Quotes in the middle of the item stay.
std::string TrimItem(std::string_view s) {
  s = base::TrimSpace(s);
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return std::string(base::TrimSpace(s));
}

// Starting from an explicit array makes an empty result come out as [] rather than null.
Json Cards(const std::vector<Json>& cards) {
  Json out = Json::array();
  for (const auto& c : cards) out.push_back(c);
  return out;
}

// Returns the first refusal text, or nothing when every named agent may be used. Cards that name
// no agent skip the check.
std::optional<std::string> Refusal(const Handler& h, const base::Context& ctx, const std::vector<CardSpecJSON>& specs) {
  if (!h.MayAssign) return std::nullopt;
  for (const auto& s : specs) {
    if (s.tovrani_agent.empty()) continue;
    if (auto refused = h.MayAssign(ctx, s.tovrani_agent)) return refused;
  }
  return std::nullopt;
}

Json Propose(const Handler& h, const base::Context& ctx, const std::string& session, const std::string& ns,
             const std::vector<CardSpecJSON>& specs, std::string_view note) {
  // All specs are checked before the store is called, so one refused agent stops the whole batch
  // and no card of it is created.
  if (auto refused = Refusal(h, ctx, specs)) return Fail(*refused);
  // Asked anew for each proposal, so the store gets the tools the caller holds at this moment.
  const std::vector<std::string> tools = h.ParentTools ? h.ParentTools() : std::vector<std::string>{};
  auto created = h.Store->Propose(session, ns, tools, specs);
  if (!created) return Fail(created.error().Message());
  return Json{{"ok", true}, {"cards", Cards(*created)}, {"note", std::string(note)}};
}

Json AddCard(const Handler& h, const base::Context& ctx, const std::string& session, const std::string& ns,
             const Json& args) {
  CardSpecJSON s;
  s.title = Trimmed(args, "title");
  s.body = Trimmed(args, "body");
  // Checked after trimming, so a title or body of blanks counts as missing.
  if (s.title.empty() || s.body.empty()) return Fail(kAddHelp);
  s.role = Trimmed(args, "role");
  // The role defaults to the trimmed title: title " write " without a role gives the role "write".
  // The propose action has no such default.
  if (s.role.empty()) s.role = s.title;
  s.persona = Trimmed(args, "persona");
  // An absent argument reaches ToolList as null and gives an empty list. Parents and verifies are
  // never set on this path, since their indices would refer to other cards of the same call.
  s.tools = ToolList(args.is_object() ? base::json::Field(args, "tools") : nullptr);
  s.tovrani_agent = Trimmed(args, "tovrani_agent");
  s.model = Trimmed(args, "model");
  return Propose(h, ctx, session, ns, {s},
                 "the card is queued — an agent will pick it up and run it. You do not need to do its work.");
}

Json Complete(const Handler& h, const Json& args) {
  const std::string id = Text(args, "card_id");
  if (id.empty()) return Fail("complete needs card_id");
  const bool success = Flag(args, "success");
  const std::string evidence = Text(args, "evidence");
  // Only a claimed success needs evidence; a failure may be reported without it. Trimming is for
  // this test alone, and the store receives the evidence as it was written.
  if (success && base::TrimSpace(evidence).empty()) {
    return Fail(
        "success requires evidence (what VERIFIED it: the check that ran, the review verdict) — unverified success "
        "promotes nothing and is refused");
  }
  if (auto st = h.Store->Complete(id, success, Text(args, "result"), evidence); !st) return Fail(st.error().Message());
  // Echoes the success value as it was understood, so a model that sent the string "true" can see
  // that false was recorded.
  return Json{{"ok", true}, {"card_id", id}, {"recorded", Json{{"success", success}}}};
}

}  // namespace

const std::set<std::string, std::less<>>& ToolNames() {
  // Built on the first call from the declaration, so the name accepted by Handle cannot drift from
  // the one shown to models. The constexpr declaration is ready before any dynamic initialisation,
  // which makes an early call work too.
  static const std::set<std::string, std::less<>> names = {std::string(kAgentCards.info.name)};
  return names;
}

// Models send this argument in several shapes, so both arrays and strings are taken and anything
// else, such as 42, gives an empty list. Order and duplicates are kept, and names are not checked
// against known tools.
std::vector<std::string> ToolList(const Json* v) {
  std::vector<std::string> raw;
  if (v && v->is_array()) {
    for (const auto& item : *v) {
      if (item.is_string()) raw.push_back(item.get<std::string>());
    }
  } else if (v && v->is_string()) {
    // A JSON array sent as a string is not parsed but peeled. For ["web_search","file_read"] the
    // brackets go here, the split at the comma leaves two quoted pieces, and TrimItem removes
    // their quotes.
    std::string_view s = base::TrimSpace(v->get_ref<const std::string&>());
    while (!s.empty() && s.front() == '[') s.remove_prefix(1);
    while (!s.empty() && s.back() == ']') s.remove_suffix(1);
    const std::string text(s);
    const std::string lower = base::ToLower(base::TrimSpace(text));
    // These words mean "no tools" only when they are the whole string, in any case. In "none,
    // file_read" the first word stays in the list as a name.
    if (lower.empty() || lower == "none" || lower == "null") return {};
    std::string cur;
    for (char c : text) {
      if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        // Neighbouring separators push empty pieces: "a, b" gives "a", "" and "b". The loop at the
        // end drops the empty ones.
        raw.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    // The last piece has no separator after it, so it must be added once the loop is done.
    raw.push_back(cur);
  }
  std::vector<std::string> out;
  for (const auto& r : raw) {
    if (auto t = TrimItem(r); !t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// All or nothing: one badly typed field in one card rejects the whole batch, so parent indices
// never shift because a card was dropped. Unknown keys are ignored, text is not trimmed, and
// missing fields keep their defaults. An empty array decodes to an empty list, which Handle then
// answers like a failure.
std::optional<std::vector<CardSpecJSON>> DecodeSpecs(const Json* v) {
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<CardSpecJSON> out;
  // Returns false only for a value of the wrong type; a missing or null field is accepted and
  // leaves the target untouched.
  auto text = [](const Json& c, std::string_view key, std::string& into) {
    const Json* f = base::json::Field(c, key);
    if (!f || f->is_null()) return true;
    if (!f->is_string()) return false;
    into = f->get<std::string>();
    return true;
  };
  // Tests the stored JSON type and not the value, so 1.0 is refused just like 1.5.
  auto integer = [](const Json& f) { return f.is_number_integer() || f.is_number_unsigned(); };
  for (const auto& c : *v) {
    if (!c.is_object()) return std::nullopt;
    CardSpecJSON s;
    // The first entry fixes the pair type for the whole list, which lets the others be plain
    // braces. The pointers aim into s, so this must run before s is moved into the result.
    for (auto [key, field] : {std::pair{"title", &s.title},
                              {"body", &s.body},
                              {"role", &s.role},
                              {"persona", &s.persona},
                              {"tovrani_agent", &s.tovrani_agent},
                              {"model", &s.model}}) {
      if (!text(c, key, *field)) return std::nullopt;
    }
    if (const Json* f = base::json::Field(c, "tools"); f && !f->is_null()) {
      // Stricter than add_card: a string such as "web_search" is not split here but fails the
      // decode.
      if (!f->is_array()) return std::nullopt;
      for (const auto& t : *f) {
        if (!t.is_string()) return std::nullopt;
        s.tools.push_back(t.get<std::string>());
      }
    }
    if (const Json* f = base::json::Field(c, "parents"); f && !f->is_null()) {
      if (!f->is_array()) return std::nullopt;
      for (const auto& p : *f) {
        if (!integer(p)) return std::nullopt;
        // Whether an index lies inside the batch is not checked here; it goes to the store as
        // given.
        s.parents.push_back(p.get<int>());
      }
    }
    if (const Json* f = base::json::Field(c, "verifies"); f && !f->is_null()) {
      if (!integer(*f)) return std::nullopt;
      s.verifies = f->get<int>();
    }
    out.push_back(std::move(s));
  }
  return out;
}

Json Handler::Handle(const base::Context& ctx, const std::string& tool, const Json& args) const {
  if (!ToolNames().contains(tool)) return Fail("unknown durnels tool " + base::QuoteGo(tool));
  // Tested before the action is read, so every action may use the store without checking it again.
  if (!Store) return Fail("agent_cards is unavailable in this runtime");
  // Taken untrimmed and without a default; an empty session is passed on for the store to judge.
  const std::string session = Text(args, "session_id");
  std::string ns = Trimmed(args, "namespace");
  if (ns.empty()) ns = "session";
  // Blanks around the action are forgiven but letter case is not, so "Ready" ends at the list of
  // actions.
  const std::string action = Trimmed(args, "action");
  if (action == "add_card" || action == "add" || action == "card") return AddCard(*this, ctx, session, ns, args);
  if (action == "propose") {
    auto specs = DecodeSpecs(args.is_object() ? base::json::Field(args, "cards") : nullptr);
    if (!specs || specs->empty()) return Fail(kProposeHelp);
    return Propose(*this, ctx, session, ns, *specs,
                   "reused cards carry the library's proven persona and its FROZEN toolbelt; run ready cards, then "
                   "report each with action=complete (evidence required for success)");
  }
  if (action == "ready") {
    auto cards = Store->Ready(session);
    if (!cards) return Fail(cards.error().Message());
    return Json{{"ok", true}, {"cards", Cards(*cards)}};
  }
  if (action == "complete") return Complete(*this, args);
  if (action == "library") {
    auto agents = Store->LibraryList(ns, Limit(args));
    if (!agents) return Fail(agents.error().Message());
    return Json{{"ok", true}, {"agents", Cards(*agents)}};
  }
  if (action == "library_delete") {
    if (auto st = Store->DeleteLibraryAgent(Text(args, "id")); !st) return Fail(st.error().Message());
    return Json{{"ok", true}};
  }
  return Fail(kActions);
}

}  // namespace tovrani::brelm::tools::durnelstool

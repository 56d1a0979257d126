/*
 * Drives Handler::Handle with JSON as a model would send it and checks both the reply and what
 * reached the store. FakeStore stands in for the card database: it records its arguments and gives
 * fixed answers or refusals. The Tool fixture joins the two and fills in a session, so each test
 * spells out only the arguments it is about. Texts addressed to models are compared word for word,
 * so rewording one in the tool means changing it here too.
 */
#include "brelm/tools/durnelstool/durnelstool.hpp"

#include <gtest/gtest.h>

namespace tovrani::brelm::tools::durnelstool {
namespace {

// Records what reaches the store and answers with what a test scripts.
struct FakeStore final : Store {
  base::Status Complete(const std::string& id, bool success, const std::string& result,
                        const std::string& evidence) override {
    // Keeps only the latest report, as one object, so a test can look at single fields.
    completed = Json{{"id", id}, {"success", success}, {"result", result}, {"evidence", evidence}};
    return base::Ok();
  }
  base::Status DeleteLibraryAgent(const std::string& id) override {
    // Knows a single id, which gives the tests one delete that works and one whose error text must
    // reach the reply.
    if (id != "lib-1") return base::Fail("unknown library agent \"" + id + "\"");
    return base::Ok();
  }
  base::Result<std::vector<Json>> LibraryList(const std::string& ns, int limit) override {
    list_ns = ns;
    list_limit = limit;
    return std::vector<Json>{};
  }
  base::Result<std::vector<Json>> Propose(const std::string& session, const std::string& ns,
                                          const std::vector<std::string>& caller,
                                          const std::vector<CardSpecJSON>& s) override {
    // A refusal leaves the recorded values of an earlier call untouched, because it returns before
    // they are set.
    if (session.empty()) return base::Fail("session and namespace are required");
    proposed_ns = ns;
    caller_tools = caller;
    specs = s;
    // The same single card is returned however many specs came in, so tests count the recorded
    // specs and not the reply.
    return std::vector<Json>{Json{{"id", "c0"}}};
  }
  base::Result<std::vector<Json>> Ready(const std::string& session) override {
    // Sends the session back as the card id, which lets a test see in the reply which session was
    // asked for.
    return std::vector<Json>{Json{{"id", session}}};
  }
  Json completed;
  std::string list_ns, proposed_ns;
  // No limit in these tests yields -1, so a call that never reached LibraryList cannot pass for
  // one using the default of 50.
  int list_limit = -1;
  std::vector<std::string> caller_tools;
  std::vector<CardSpecJSON> specs;
};

class Tool : public ::testing::Test {
 protected:
  Json Call(Json args) {
    // Added only when absent, so a test can still pass an empty session on purpose to provoke the
    // store's refusal.
    if (!args.contains("session_id")) args["session_id"] = "s1";
    return h.Handle(base::Context::Background(), "agent_cards", args);
  }
  // Must stay above h: members are initialised in the order of declaration, and h takes its copy
  // of this pointer.
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  // The values follow the field order of Handler: store, parent tools, assign check. The nullptr
  // leaves the last one empty, so any agent may be named until a test sets it.
  Handler h{store, [] { return std::vector<std::string>{"web_search", "file_read"}; }, nullptr};
};

// Covers the trimming, the defaults for role and namespace, the two short names of the action, and
// the shapes that the tools argument may take.
TEST_F(Tool, AddCardFormsOfTools) {
  Json r = Call({{"action", "add_card"}, {"title", " write "}, {"body", " do it "}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["note"], "the card is queued — an agent will pick it up and run it. You do not need to do its work.");
  ASSERT_EQ(store->specs.size(), 1u);
  EXPECT_EQ(store->specs[0].role, "write");
  EXPECT_EQ(store->specs[0].body, "do it");
  EXPECT_EQ(store->proposed_ns, "session");
  EXPECT_EQ(store->caller_tools, (std::vector<std::string>{"web_search", "file_read"}));

  const std::vector<std::string> both = {"web_search", "file_read"};
  // Each pair holds a tools value and the list it must become. The strings cover commas, blanks, a
  // JSON array as text and single quotes; the arrays show that the 3 is skipped while its
  // neighbours stay. The last five mean no tools at all.
  const std::pair<Json, std::vector<std::string>> forms[] = {
      {"web_search, file_read", both},
      {"web_search file_read", both},
      {R"(["web_search","file_read"])", both},
      {"[web_search, 'file_read']", both},
      {Json::array({"web_search", "file_read"}), both},
      {Json::array({"web_search", 3, "file_read"}), both},
      {"NONE", {}},
      {"Null", {}},
      {"[]", {}},
      {"", {}},
      {42, {}},
  };
  for (const auto& [tools, want] : forms) {
    // Each round overwrites the recorded specs, so specs[0] belongs to this form. The padded
    // namespace must arrive trimmed as "crew".
    Call({{"action", "add"}, {"title", "t"}, {"body", "b"}, {"tools", tools}, {"namespace", " crew "}});
    EXPECT_EQ(store->specs[0].tools, want) << tools.dump();
    EXPECT_EQ(store->proposed_ns, "crew");
  }
  // A title alone is not enough, so the whole help text comes back.
  const std::string help = Call({{"action", "card"}, {"title", "only"}})["error"];
  EXPECT_EQ(help,
            "add_card needs at least \"title\" and \"body\". Example of a correct call:\n"
            "{\"action\":\"add_card\",\"title\":\"write the digest\",\"body\":\"Write a 5-item digest from the "
            "research notes.\",\"role\":\"Writer\",\"persona\":\"You write tight digests.\",\"tools\":\"file_write\"}\n"
            "\"tools\" may be a comma list, a space list, a JSON array, or omitted for none. Add \"after\" with an "
            "earlier card's title to make this card wait for it.");
}

TEST_F(Tool, ProposeDecodesCardsOrGivesItsHelp) {
  // The second card points at index 0, the first card of the same call, both as its parent and as
  // the card it verifies.
  Json ok = Call({{"action", "propose"},
                  {"cards", Json::array({{{"title", " a "}, {"body", "b"}, {"tools", {"web_search"}}},
                                         {{"title", "c"}, {"body", "d"}, {"parents", {0}}, {"verifies", 0}}})}});
  EXPECT_EQ(ok["ok"], true);
  ASSERT_EQ(store->specs.size(), 2u);
  EXPECT_EQ(store->specs[0].title, " a ");  // not trimmed
  EXPECT_EQ(store->specs[0].role, "");      // no default
  EXPECT_EQ(store->specs[1].parents, std::vector<int>{0});
  EXPECT_EQ(store->specs[1].verifies, 0);
  const std::string help =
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
  // Each value fails for its own reason: an array sent as text is not parsed, an empty array has
  // no card, null is no array, a title must be a string, 1.5 is no index, and tools must be an
  // array here.
  for (const Json& cards :
       {Json(R"([{"title":"a","body":"b"}])"), Json::array(), Json(nullptr), Json::array({{{"title", 1}}}),
        Json::array({{{"parents", {1.5}}}}), Json::array({{{"tools", "web_search"}}})}) {
    EXPECT_EQ(Call({{"action", "propose"}, {"cards", cards}})["error"], help) << cards.dump();
  }
  EXPECT_EQ(Call({{"action", "propose"}})["error"], help);
  // The store's own refusals reach the model.
  EXPECT_EQ(Call({{"action", "propose"}, {"session_id", ""}, {"cards", Json::array({{{"body", "b"}}})}})["error"],
            "session and namespace are required");
}

TEST_F(Tool, CompleteLibraryReadyAndRefusals) {
  EXPECT_EQ(Call({{"action", "complete"}})["error"], "complete needs card_id");
  EXPECT_EQ(Call({{"action", "complete"}, {"card_id", "c"}, {"success", true}, {"evidence", " "}})["error"],
            "success requires evidence (what VERIFIED it: the check that ran, the review verdict) — unverified "
            "success promotes nothing and is refused");
  // The string "true" is not a boolean, so this counts as a failure report and passes without
  // evidence.
  Json r = Call({{"action", "complete"}, {"card_id", "c"}, {"success", "true"}, {"result", "x"}});
  EXPECT_EQ(r, (Json{{"ok", true}, {"card_id", "c"}, {"recorded", {{"success", false}}}}));
  EXPECT_EQ(store->completed["success"], false);

  // 7.9 is cut to 7, and the string "7" falls back to 50. The null entry is a marker for leaving
  // the limit out altogether, which the loop does below.
  const std::pair<Json, int> limits[] = {{7.9, 7}, {"7", 50}, {nullptr, 50}, {12, 12}};
  for (const auto& [limit, want] : limits) {
    Json args{{"action", "library"}};
    if (!limit.is_null()) args["limit"] = limit;
    EXPECT_EQ(Call(args)["ok"], true);
    EXPECT_EQ(store->list_limit, want) << limit.dump();
  }
  EXPECT_EQ(Call({{"action", "ready"}, {"session_id", "board"}})["cards"][0]["id"], "board");
  EXPECT_EQ(Call({{"action", "library_delete"}, {"id", "lib-1"}}), (Json{{"ok", true}}));
  EXPECT_EQ(Call({{"action", "library_delete"}, {"id", "x"}})["error"], "unknown library agent \"x\"");
  const std::string actions =
      "action must be one of: add_card (one card, flat fields — easiest) | propose (several cards at once) | ready | "
      "complete | library | library_delete";
  // Action names are case-sensitive, so a capital letter is enough to get the list of actions.
  EXPECT_EQ(Call({{"action", "Ready"}})["error"], actions);
  // Calls the handler directly, because Call always passes the right tool name.
  EXPECT_EQ(h.Handle(base::Context::Background(), "cards", Json::object())["error"], "unknown durnels tool \"cards\"");
  // A handler built without a store must answer with an error and not touch the null pointer, even
  // for a valid action.
  Handler bare;
  EXPECT_EQ(bare.Handle(base::Context::Background(), "agent_cards", {{"action", "ready"}})["error"],
            "agent_cards is unavailable in this runtime");
}

TEST_F(Tool, NamingAnAgentPassesTheAssignCheck) {
  // Refuses one agent and allows the others, so both outcomes go through the same check.
  h.MayAssign = [](const base::Context&, const std::string& agent) -> std::optional<std::string> {
    if (agent == "boss") return "agent \"me\" is not permitted to invoke \"boss\"";
    return std::nullopt;
  };
  store->specs.clear();
  EXPECT_EQ(Call({{"action", "add_card"}, {"title", "t"}, {"body", "b"}, {"tovrani_agent", "boss"}})["error"],
            "agent \"me\" is not permitted to invoke \"boss\"");
  // The refusal has to come before the store is called; a recorded spec here would mean the card
  // was queued anyway.
  EXPECT_TRUE(store->specs.empty());
  EXPECT_EQ(Call({{"action", "add_card"}, {"title", "t"}, {"body", "b"}, {"tovrani_agent", "helper"}})["ok"], true);
}

}  // namespace
}  // namespace tovrani::brelm::tools::durnelstool

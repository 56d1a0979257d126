/*
 * Checks the question tool from both ends: how loosely shaped arguments become a list of
 * questions, and how a reply or a refusal becomes the JSON handed back. The parsing half is a
 * table in which a non-empty error text marks a case that must fail. The handler half plugs in an
 * asker that replays a preset reply and records what it was given, so no user is needed.
 */
#include "brelm/tools/ask/ask.hpp"

#include <gtest/gtest.h>

namespace tovrani::brelm::tools::ask {
namespace {

Json J(std::string_view text) { return Json::parse(text); }

TEST(ParseQuestions, Shapes) {
  struct Case {
    std::string name;
    Json args;
    std::vector<Question> want;
    std::string error;
  };
  // The cases fix precedence as well as shape: an empty "questions" list falls through to
  // "question", and "multi_select" wins over "multiSelect". Labels in an option map are trimmed ("
  // no " gives "no"), while a plain string option keeps its spaces (" a ").
  const std::vector<Case> cases = {
      {"two strings",
       J(R"({"questions": [" Which? ", "Why?"]})"),
       {{"", "Which?", {}, false}, {"", "Why?", {}, false}},
       ""},
      {"only prompt at the top level",
       J(R"({"prompt": " Go on? ", "header": " H ", "options": ["yes", {"label": " no ", "description": " d "}]})"),
       {{"H", "Go on?", {{"yes", ""}, {"no", "d"}}, false}},
       ""},
      {"question and options at the top level",
       J(R"({"question": "Pick", "options": ["a", "b"], "multiSelect": true})"),
       {{"", "Pick", {{"a", ""}, {"b", ""}}, true}},
       ""},
      {"a map under question",
       J(R"({"question": {"text": "T", "multi_select": true, "multiSelect": false}})"),
       {{"", "T", {}, true}},
       ""},
      {"empty list moves on to question",
       J(R"({"questions": [], "question": {"q": "Q"}})"),
       {{"", "Q", {}, false}},
       ""},
      {"unusable items and options skipped",
       J(R"({"questions": [1, {"header": "x"}, {"title": "T", "options": [" a ", 3, null]}]})"),
       {{"", "T", {{" a ", ""}}, false}},
       ""},
      {"first non-blank text key wins",
       J(R"({"questions": [{"question": "  ", "message": "M", "ask": "A"}]})"),
       {{"", "A", {}, false}},
       ""},
      {"nothing to ask",
       J(R"({"questions": 5})"),
       {},
       "ask_user needs `questions`: a list of {header, question, options:[{label, description}]}"},
      {"no usable item",
       J(R"({"questions": [" ", {"header": "h"}]})"),
       {},
       "ask_user: no usable question found — each item needs a non-empty question (under `question`, or plain "
       "text)"},
  };
  for (const auto& c : cases) {
    auto got = ParseQuestions(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
      // A failed result holds no value, so the comparison with want must not be reached.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

struct ScriptedAsker : Asker {
  base::Result<std::vector<Answer>> reply;
  std::string session;
  std::vector<Question> asked;
  base::Result<std::vector<Answer>> Ask(const base::Context&, std::string_view s,
                                        const std::vector<Question>& qs) override {
    // Copied, since the view need not outlive this call.
    session = std::string(s);
    asked = qs;
    return reply;
  }
};

TEST(Handle, RendersAnswersAndRefusals) {
  auto asker = std::make_shared<ScriptedAsker>();
  Handler h{asker};
  const Json args = J(R"({"questions": ["A?", "B?", "C?", "D?"], "session_id": "s1"})");
  // Answers pair with questions by position. Three answers to four questions cover chosen labels,
  // free text kept with its spaces, blank text counted as skipped, and a missing fourth answer,
  // skipped too.
  asker->reply = std::vector<Answer>{{{"x", "y"}, ""}, {{}, " free "}, {{}, "  "}};
  Json got = h.Handle(base::Context::Background(), "ask_user", args);
  EXPECT_EQ(asker->session, "s1");
  EXPECT_EQ(got, J(R"({"ok": true, "answered": true, "answers": [
      {"question": "A?", "selected": ["x", "y"]}, {"question": "B?", "text": " free "},
      {"question": "C?", "skipped": true}, {"question": "D?", "skipped": true}]})"));

  // The handler shares this asker, so changing the reply here is enough to make its next call
  // fail.
  asker->reply = base::Fail("no answer from user");
  EXPECT_EQ(h.Handle(base::Context::Background(), "ask_user", args),
            (Json{{"ok", false}, {"answered", false}, {"reason", "no answer from user"}, {"guidance", kGuidance}}));

  EXPECT_EQ(h.Handle(base::Context::Background(), "ask", args), (Json{{"error", "unknown ask tool \"ask\""}}));
  EXPECT_EQ(h.Handle(base::Context::Background(), "ask_user", J(R"({"questions": 1})"))["error"],
            "ask_user needs `questions`: a list of {header, question, options:[{label, description}]}");
  EXPECT_EQ(Handler{}.Handle(base::Context::Background(), "ask_user", args), (Json{{"error", kUnavailable}}));
  EXPECT_TRUE(Handles("ask_user"));
  EXPECT_EQ(ToolNames(), std::vector<std::string>{"ask_user"});
}

}  // namespace
}  // namespace tovrani::brelm::tools::ask

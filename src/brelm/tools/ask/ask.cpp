/*
 * Turns the loosely shaped arguments of a call into questions, puts them to the asker and renders
 * the answers as a JSON map. Handle runs the steps in order: ParseQuestions gathers the items,
 * ReadItem reads each one or rejects it, and the asker's answers are then paired with the
 * questions by position. A failure at any of these steps ends the call with a map the model can
 * read.
 */
#include "brelm/tools/ask/ask.hpp"

#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "brelm/brelm.hpp"

namespace tovrani::brelm::tools::ask {

namespace {

// The order is the precedence: an item with both "title" and "question" is read from "question".
constexpr std::string_view kTextKeys[] = {"question", "text", "prompt", "q", "content", "ask", "message", "title"};

std::string StringAt(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// The question text of a map item: the first of the known keys holding non-blank text.
std::string QuestionText(const Json& item) {
  for (auto key : kTextKeys) {
    auto it = item.find(key);
    if (it == item.end() || !it->is_string()) continue;
    std::string_view t = base::TrimSpace(it->get_ref<const std::string&>());
    if (!t.empty()) return std::string(t);
  }
  return "";
}

std::optional<Question> ReadItem(const Json& item) {
  Question q;
  if (item.is_string()) {
    q.Question = std::string(base::TrimSpace(item.get_ref<const std::string&>()));
  } else if (item.is_object()) {
    q.Question = QuestionText(item);
    q.Header = std::string(base::TrimSpace(StringAt(item, "header")));
    // Only a true multi_select settles it here. A false one falls through to the other spelling,
    // so multi_select false with multiSelect true gives true.
    if (auto it = item.find("multi_select"); it != item.end() && it->is_boolean() && it->get<bool>()) {
      q.MultiSelect = true;
    } else if (auto m = item.find("multiSelect"); m != item.end() && m->is_boolean()) {
      q.MultiSelect = m->get<bool>();
    }
    if (auto it = item.find("options"); it != item.end() && it->is_array()) {
      for (const auto& o : *it) {
        if (o.is_object()) {
          q.Options.push_back({std::string(base::TrimSpace(StringAt(o, "label"))),
                               std::string(base::TrimSpace(StringAt(o, "description")))});
        } else if (o.is_string()) {
          // A plain string option is kept as written, untrimmed, unlike the fields of an object
          // option.
          q.Options.push_back({o.get<std::string>(), ""});
        }
      }
    }
  } else {
    return std::nullopt;
  }
  if (q.Question.empty()) return std::nullopt;
  return q;
}

}  // namespace

const std::vector<std::string>& ToolNames() {
  static const std::vector<std::string> names{std::string(kToolName)};
  return names;
}

bool Handles(std::string_view tool) { return tool == kToolName; }

base::Result<std::vector<Question>> ParseQuestions(const Json& args) {
  std::vector<Json> items;
  if (args.is_object()) {
    // The first key with a usable shape wins. An empty "questions" list is passed over, so
    // {"questions": [], "question": "Go?"} still yields one question.
    for (std::string_view key : {"questions", "question"}) {
      auto it = args.find(key);
      if (it == args.end()) continue;
      if (it->is_array() && !it->empty()) {
        items.assign(it->begin(), it->end());
      } else if (key == "question" && it->is_string()) {
        // One question written at the top level: read the whole map, so its header and
        // options come with it.
        items.push_back(args);
      } else if (it->is_string() || it->is_object()) {
        items.push_back(*it);
      } else {
        continue;
      }
      break;
    }
    // Catches a question given under another known key, such as {"prompt": "Go?"}.
    if (items.empty() && !QuestionText(args).empty()) items.push_back(args);
  }
  if (items.empty()) {
    return base::Fail("ask_user needs `questions`: a list of {header, question, options:[{label, description}]}");
  }
  std::vector<Question> out;
  // Unusable items are dropped without an error while at least one remains, so positions in out
  // can differ from those in the arguments. The asker and the rendering both work from out.
  for (const auto& item : items) {
    if (auto q = ReadItem(item)) out.push_back(std::move(*q));
  }
  if (out.empty()) {
    return base::Fail(
        "ask_user: no usable question found — each item needs a non-empty question (under `question`, or "
        "plain text)");
  }
  return out;
}

Json Handler::Handle(const base::Context& ctx, std::string_view tool, const Json& args) const {
  if (!Handles(tool)) return Err(fmt::format("unknown ask tool {}", base::QuoteGo(tool)));
  if (!asker) return Err(kUnavailable);
  auto questions = ParseQuestions(args);
  if (!questions) return Err(questions.error().Message());
  std::string session = CallSession(args);

  auto answers = asker->Ask(ctx, session, *questions);
  // An unanswered call returns guidance instead of a bare error, so the model carries on without
  // asking again.
  if (!answers) {
    return Json{{"ok", false}, {"answered", false}, {"reason", answers.error().Message()}, {"guidance", kGuidance}};
  }
  Json rendered = Json::array();
  for (size_t i = 0; i < questions->size(); ++i) {
    Json a{{"question", (*questions)[i].Question}};
    bool any = false;
    // A list shorter than the questions is accepted: with three questions and two answers, the
    // third is marked skipped.
    if (i < answers->size()) {
      const Answer& ans = (*answers)[i];
      if (!ans.Selected.empty()) {
        a["selected"] = ans.Selected;
        any = true;
      }
      // Trimming only decides whether there is text; the answer itself is passed on unchanged.
      if (!base::TrimSpace(ans.Text).empty()) {
        a["text"] = ans.Text;
        any = true;
      }
    }
    if (!any) a["skipped"] = true;
    rendered.push_back(std::move(a));
  }
  return Json{{"ok", true}, {"answered", true}, {"answers", std::move(rendered)}};
}

}  // namespace tovrani::brelm::tools::ask

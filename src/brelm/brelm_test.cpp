/*
 * Checks the helpers that the tools share: gate decisions, result shapes, reserved arguments,
 * blocked-result wording, the run-time root, path containment and tool registration. Small
 * recording gates return answers no real gate gives, so a test can tell which virtual method was
 * reached. The path test builds real directories and links on disk, because the answer depends on
 * resolving them. The registration test binds two tools against one handler store and uses a call
 * counter to show that they share a handler.
 */
#include "brelm/brelm.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brelm/tier.hpp"
#include "brelm/tool.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::brelm {
namespace {

// A gate that knows only Check, and records what it was given.
struct PlainGate : Gate {
  // Mutable because Check is const: the gate has to note its arguments without changing the
  // interface.
  mutable std::string label, session, mode;
  Decision Check(std::string_view l, std::string_view s, std::string_view m) const override {
    label = l, session = s, mode = m;
    return "plain";
  }
};

// Check and CheckRequest return different words, so the decision alone shows which path CheckTool
// took.
struct RecordingDetailedGate : DetailedGate {
  mutable std::string tool;
  mutable Json args;
  Decision Check(std::string_view, std::string_view, std::string_view) const override { return "check"; }
  Decision CheckRequest(std::string_view, std::string_view t, std::string_view, std::string_view,
                        const Json& a) const override {
    tool = t, args = a;
    return "detailed";
  }
};

// The same call goes through both kinds of gate. The plain one must receive label, session and
// mode in their own slots; the detailed one must also see the tool name and the arguments
// unchanged.
TEST(CheckTool, UsesCheckRequestOnlyOnDetailedGates) {
  PlainGate plain;
  EXPECT_EQ(CheckTool(&plain, "Edit a.txt", "file_edit", "s1", Json{{"x", 1}}, "ask"), "plain");
  EXPECT_EQ(plain.label, "Edit a.txt");
  EXPECT_EQ(plain.session, "s1");
  EXPECT_EQ(plain.mode, "ask");

  RecordingDetailedGate detailed;
  EXPECT_EQ(CheckTool(&detailed, "Edit a.txt", "file_edit", "s1", Json{{"x", 1}}, "ask"), "detailed");
  EXPECT_EQ(detailed.tool, "file_edit");
  EXPECT_EQ(detailed.args, (Json{{"x", 1}}));

  // With no gate the answer is "approve", not "run", so a tool wired without a gate does not act
  // on its own.
  EXPECT_EQ(CheckTool(nullptr, "l", "t", "s", Json::object(), ""), kApprove);
  AllowAll allow;
  DenyAll deny;
  EXPECT_EQ(CheckTool(&allow, "l", "t", "s", Json::object(), ""), kRun);
  EXPECT_EQ(CheckTool(&deny, "l", "t", "s", Json::object(), ""), kDeny);
}

TEST(Decisions, BlockedAndRefusalReasons) {
  for (std::string_view d : {kDeny, kExpired, kUnattended}) EXPECT_TRUE(Blocked(d)) << d;
  // "approve" is not blocked: it still waits for an answer. An unknown word such as "other" is not
  // blocked either.
  for (std::string_view d : {kRun, kApprove, std::string_view("other")}) EXPECT_FALSE(Blocked(d)) << d;
  EXPECT_TRUE(RefusalReason(kExpired).starts_with("No one approved this in time"));
  EXPECT_TRUE(RefusalReason(kUnattended).starts_with("This run is unattended"));
  EXPECT_EQ(RefusalReason(kDeny), "User denied the operation");
  // The denial text is also the fallback, so callers should test Blocked first: even "run" yields
  // a refusal sentence here.
  EXPECT_EQ(RefusalReason(kRun), "User denied the operation");
  EXPECT_EQ(RefusalReason("whatever"), "User denied the operation");
  EXPECT_EQ(Refusal(kExpired), (Json{{"ok", false}, {"error", RefusalReason(kExpired)}, {"approval", "expired"}}));
}

// Compares whole objects, so an added, missing or renamed key fails the test. The label appears
// twice, under "tool_label" and "command", and also begins the error text.
TEST(ResultShapes, ErrAndApprovalBubble) {
  EXPECT_EQ(Err("boom"), (Json{{"error", "boom"}}));
  Json b = ApprovalBubble("Edit a.txt", "risky", "ask");
  EXPECT_EQ(b, (Json{{"ok", false},
                     {"needs_approval", true},
                     {"risk", "risky"},
                     {"tool_label", "Edit a.txt"},
                     {"command", "Edit a.txt"},
                     {"mode", "ask"},
                     {"error", "Edit a.txt requires user approval"}}));
  EXPECT_EQ(b.size(), 7u);
}

// A reserved argument of the wrong type, or arguments that are not an object, must fall back
// quietly: mode 3 gives the configured "ask", and session 1 gives an empty string.
TEST(ReservedArguments, ModeAndSession) {
  EXPECT_EQ(CallMode(Json{{"approval_mode", "full"}}, "ask"), "full");
  EXPECT_EQ(CallMode(Json{{"approval_mode", ""}}, "ask"), "ask");
  EXPECT_EQ(CallMode(Json{{"approval_mode", 3}}, "ask"), "ask");
  EXPECT_EQ(CallMode(Json::array(), "ask"), "ask");
  EXPECT_EQ(CallSession(Json{{"session_id", "s-1"}}), "s-1");
  EXPECT_EQ(CallSession(Json{{"session_id", 1}}), "");
}

// Each row pairs a raw result text with the reason expected from it. Text that is not a JSON
// object gives an empty reason rather than an error.
TEST(BlockedReason, Table) {
  struct Case {
    std::string text, want;
  };
  // A recognised "approval" word wins over the error text: " deny " is trimmed and reported as
  // declined although the error mentions "expired" and "unattended". With "approve", null or no
  // approval value the error wording decides, while a number such as 5 gives no reason at all.
  const Case cases[] = {
      {R"(   {"approval":"expired","error":"x"})", "the approval request expired unanswered"},
      {R"({"approval":" deny ","error":"anything expired unattended"})", "the user declined it"},
      {R"({"approval":"unattended"})", "nobody was available to approve it"},
      {R"({"approval":"approve","error":"Edit requires user approval"})", ""},
      {R"({"approval":"approve","error":"User denied the operation"})", "it was not approved"},
      {R"({"error":"User denied the operation"})", "it was not approved"},
      {R"({"error":"this run is UNATTENDED, so x could not be approved"})", "nobody was available to approve it"},
      {R"({"error":"the approval for t expired before it was answered"})", "the approval request expired unanswered"},
      {R"({"error":"Approval has expired"})", "the approval request expired unanswered"},
      {R"({"error":"t was not approved"})", "it was not approved"},
      {R"({"error":"not approved: policy"})", "it was not approved"},
      {R"({"error":"file not found"})", ""},
      {R"({"ok":true})", ""},
      {R"({"approval":5,"error":"user denied"})", ""},
      {R"({"approval":null,"error":"user denied"})", "it was not approved"},
      {"not json", ""},
      {"[1,2]", ""},
      {"{broken", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BlockedReason(c.text), c.want) << c.text;
}

// Setting an empty path must leave the root unset, so the fallback still shows through. Once
// "/project" is stored it wins over every fallback tried here, including an empty one.
TEST(RootRef, ResolveAndSet) {
  RootRef r;
  EXPECT_EQ(r.Resolve("/fallback"), "/fallback");
  r.Set("");
  EXPECT_EQ(r.Resolve("/fallback"), "/fallback");
  r.Set("/project");
  EXPECT_EQ(r.Resolve("/fallback"), "/project");
  EXPECT_EQ(r.Resolve(""), "/project");
}

// Containment is judged on where a path really lands, not on its spelling, so the links are
// created before the table is checked.
TEST(Within, LinksAndNewFiles) {
  testing::TempDir tmp;
  namespace fs = std::filesystem;
  const std::string root = tmp.path() + "/root";
  const std::string out = tmp.path() + "/outside";
  fs::create_directories(root + "/sub");
  fs::create_directories(out);
  // Shares the leading text "root" with the real root, so a bare string-prefix comparison would
  // accept it by mistake.
  fs::create_directories(tmp.path() + "/rootsibling");
  fs::create_directory_symlink(out, root + "/escape");
  fs::create_directory_symlink(root + "/sub", tmp.path() + "/alias");
  // The target is never created, so the link exists while the file it names does not. Writing
  // through it would still land outside.
  fs::create_symlink(out + "/not-yet", root + "/dangling");

  struct Case {
    std::string path;
    bool want;
  };
  // The ".." rows need cleaning before comparison: "/root/../rootsibling/a" begins with the root's
  // text but ends up beside it.
  const Case cases[] = {
      {root, true},
      {root + "/sub/new/file.txt", true},
      {root + "/sub/../sub/a", true},
      {root + "/../rootsibling/a", false},
      {tmp.path() + "/rootsibling", false},
      {root + "/escape/file.txt", false},        // an existing link pointing out
      {root + "/escape/new/deeper.txt", false},  // a new file under it
      {root + "/dangling", false},               // a link to a file not created yet
      {tmp.path() + "/alias/x", true},           // a link from outside pointing in
  };
  for (const auto& c : cases) EXPECT_EQ(Within(root, c.path), c.want) << c.path;
  // The root "/" already ends in a slash, so it needs to work without a second separator being
  // looked for.
  EXPECT_TRUE(Within("/", "/etc"));
}

// A package of two tools over one handler that follows the root.
struct Counter {
  std::string root;
  int calls = 0;
  // Returns the handler's state with each call, which lets a test read the root and the running
  // count from the result alone.
  Json Handle(const std::string& tool, const Json&) {
    ++calls;
    return Json{{"tool", tool}, {"root", root}, {"calls", calls}};
  }
  // Returns nothing, so a root change reaches this handler without being reported as a move.
  void SetRoot(std::string_view r) { root = r; }
};
// Takes the starting root from the dependency record, which is how "/r" ends up in the second
// tool's result.
std::shared_ptr<Counter> makeCounter(const Deps& d) {
  auto c = std::make_shared<Counter>();
  c->root = d.root;
  return c;
}
std::shared_ptr<Counter> makeNone(const Deps&) { return nullptr; }
constexpr ToolDecl<Counter> kFirst = {{"first"}, Handle};
constexpr ToolDecl<Counter> kSecond = {{"second"}, Handle};

// Both tools name the same maker and bind against the same store, so the first bind creates the
// handler and the second reuses it. The counts 1 and then 2 would both be 1 with separate
// handlers.
TEST(Registration, OneHandlerPerPackageMadeFromTheRecord) {
  const Deps d{.root = "/r"};
  Made handlers;
  Tool first = Register(kFirst, makeCounter).bind(d, handlers);
  Tool second = Register(kSecond, makeCounter).bind(d, handlers);
  EXPECT_EQ(first.info->name, "first");
  EXPECT_EQ(first.call(base::Context::Background(), "first", Json::object())["calls"], 1);
  EXPECT_EQ(second.call(base::Context::Background(), "second", Json::object()),
            (Json{{"tool", "second"}, {"root", "/r"}, {"calls", 2}}));
  EXPECT_EQ(handlers.Get<Counter>()->calls, 2);  // both tools counted on the one handler

  EXPECT_FALSE(handlers.SetRoot("/moved"));  // only a handler that reports a move counts
  EXPECT_EQ(handlers.Get<Counter>()->root, "/moved");

  // A maker that gives no handler leaves the tool declared and without a call.
  Made none;
  // A null handler must not produce a callable that would fail later; the declaration stays
  // readable through info, and the empty call tells the caller that the tool cannot run.
  Tool absent = Register(kFirst, makeNone).bind(d, none);
  EXPECT_EQ(absent.info, &kFirst.info);
  EXPECT_FALSE(absent.call);
  EXPECT_EQ(none.Get<Counter>(), nullptr);
}

}  // namespace
}  // namespace tovrani::brelm

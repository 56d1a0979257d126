/*
 * Tests the policy against a real Registry filled by hand, and the session table against a clock
 * the test moves. The policy tests set service statuses and tool lists directly, then compare
 * reasons, messages and owners across Decide, Offer, PreAllow and Explain. Exact message texts are
 * compared, so rewording a refusal in the policy means changing the tables here too.
 */
#include "authz/authz.hpp"

#include <gtest/gtest.h>

#include "base/strings.hpp"

namespace tovrani::authz {
namespace {

using mcpclient::ToolAnnotations;
using mcpclient::ToolSchema;
using registry::Registry;
using registry::ServiceSpec;
using registry::ServiceState;

// Owns the registry that the policy reads through a raw pointer. reg must stay declared before
// policy, since members are initialised in that order and policy's initialiser uses reg.
struct Fixture {
  std::shared_ptr<Registry> reg = std::make_shared<Registry>();
  Policy policy{std::make_shared<RegistryState>(reg.get())};

  // Registers an enabled service, then overwrites its status and tools, so a test can put it in
  // any state without running anything. The order of calls matters when two services share a tool
  // name.
  void Add(const std::string& id, const std::string& status, std::vector<ToolSchema> tools) {
    ServiceSpec s;
    s.ID = id;
    s.Enabled = true;
    reg->Register(s);
    reg->Update(id, [&](ServiceState& st) {
      st.Status = status;
      st.Tools = registry::MakeToolList(tools);
    });
  }
};

// Without a second argument the tool has no annotations at all, which differs from passing an
// empty ToolAnnotations.
ToolSchema T(std::string name, std::optional<ToolAnnotations> a = std::nullopt) {
  return ToolSchema{std::move(name), "desc", R"({"type":"object"})", a};
}

// Walks through the reasons Decide can give, with near-miss names such as "agentx" and "delegates"
// that the hide flags must leave alone.
TEST(Policy, DecideReasonsAndMessages) {
  Fixture f;
  f.Add("brelm", "running",
        {T("read"), T("agent_list"), T("agent_bob"), T("agentx"), T("delegate"), T("delegate_batch"), T("assemble"),
         T("delegates"), T("off_tool")});
  // agent_zed would be hidden if its service ran; here it must report service_down, which pins the
  // status test ahead of the hide flags.
  f.Add("mcp-down", "crashed", {T("agent_zed"), T("down_tool")});
  f.Add("mcp-auth", "needs_auth", {T("search")});
  f.reg->SetToolEnabled("off_tool", false);

  Subject hide;
  hide.HideAgentTools = true;
  hide.HideDelegateTools = true;
  Subject empty_allow;
  empty_allow.Allow = std::map<std::string, bool>{};
  // One entry is granted against the user's switch and the other is mapped to false, so this
  // subject covers both the override and the refusal of a listed name.
  Subject grants_off;
  grants_off.Allow = std::map<std::string, bool>{{"off_tool", true}, {"read", false}};
  // A chat turn with tools off: even a tool the user switched on, and one the switch would allow.
  const Subject tools_off = ToolsOffSubject({});

  // The reason also gives the expected verdict: "ok" means allowed, and anything else means
  // refused.
  struct Case {
    std::string tool;
    Subject subject;
    std::string reason, service, message;
  } cases[] = {
      {"  read ", {}, "ok", "brelm", ""},
      {"nope", {}, "unknown_tool", "", "no tool named \"nope\" exists"},
      {"read", empty_allow, "not_granted", "brelm", "tool \"read\" is not in this vaulet's allowlist"},
      {"read", grants_off, "not_granted", "brelm", "tool \"read\" is not in this vaulet's allowlist"},
      {"read", tools_off, "not_granted", "brelm", "tools are off for this chat, so \"read\" cannot run"},
      {"agent_list", tools_off, "not_granted", "brelm", "tools are off for this chat, so \"agent_list\" cannot run"},
      {"off_tool", {}, "tool_off", "brelm", "tool \"off_tool\" is turned off on the Brelm page"},
      {"off_tool", grants_off, "ok", "brelm", ""},
      {"agent_bob", hide, "agent_tools_hidden", "brelm",
       "agent-to-agent tool \"agent_bob\" is not available to this run (delegation is off)"},
      {"agent_list", hide, "ok", "brelm", ""},
      {"agentx", hide, "ok", "brelm", ""},
      {"delegate", hide, "delegate_tools_hidden", "brelm", "\"delegate\" is only offered when Delegate is on"},
      {"delegate_batch", hide, "delegate_tools_hidden", "brelm",
       "\"delegate_batch\" is only offered when Delegate is on"},
      {"assemble", hide, "delegate_tools_hidden", "brelm", "\"assemble\" is only offered when Delegate is on"},
      {"delegates", hide, "ok", "brelm", ""},
      {"agent_zed", hide, "service_down", "mcp-down", "\"mcp-down\" is not running, so \"agent_zed\" is unavailable"},
      {"search",
       {},
       "service_needs_auth",
       "mcp-auth",
       "search needs authorization: open Settings → MCP and sign in to mcp-auth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    Decision d = f.policy.Decide(c.tool, c.subject);
    EXPECT_EQ(d.Reason, c.reason);
    EXPECT_EQ(d.OK, c.reason == "ok");
    EXPECT_EQ(d.Service, c.service);
    EXPECT_EQ(d.Message, c.message);
    // Padding must not leak into the decision: "  read " comes back as "read".
    EXPECT_EQ(d.Tool, std::string(base::TrimSpace(c.tool)));
    if (d.OK) {
      EXPECT_FALSE(d.Err());
    } else {
      auto err = d.Err();
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Message(), c.message);
      // The extra layer checks that the refusal can still be recovered once a caller has added
      // context to the error.
      auto wrapped = base::Wrap("call", *err);
      ASSERT_NE(AsDenied(wrapped), nullptr);
      EXPECT_EQ(AsDenied(wrapped)->Decision.Reason, c.reason);
    }
  }
  EXPECT_EQ(NoSubject("x").Message, "this call carries no Tovrani session, so \"x\" cannot run here");
  EXPECT_EQ(NoSubject("x").Reason, "no_subject");
}

// The MCP server's own tools are in no service: the subject alone refuses them, by name.
TEST(Policy, ServerToolsAreJudgedByTheSubjectAlone) {
  // The one registered service offers only "read", so none of the server's own names is found in
  // the registry at first.
  Fixture f;
  f.Add("brelm", "running", {T("read")});
  Subject hide;
  hide.HideAgentTools = true;
  // Grants a single server tool, so the remaining ones must be refused by name.
  Subject allow;
  allow.Allow = std::map<std::string, bool>{{"tovrani_models", true}};
  struct Case {
    std::string name;
    Subject subject;
    std::map<std::string, std::string> refused;  // tool -> message
  } cases[] = {
      {"no subject", {}, {}},
      {"tools off",
       ToolsOffSubject({}),
       {{"tovrani_models", "tools are off for this chat, so \"tovrani_models\" cannot run"},
        {"tovrani_chat", "tools are off for this chat, so \"tovrani_chat\" cannot run"},
        {"agent_list", "tools are off for this chat, so \"agent_list\" cannot run"},
        {"invoke_agent", "tools are off for this chat, so \"invoke_agent\" cannot run"}}},
      {"allowlist",
       allow,
       {{"tovrani_chat", "tool \"tovrani_chat\" is not in this vaulet's allowlist"},
        {"agent_list", "tool \"agent_list\" is not in this vaulet's allowlist"},
        {"invoke_agent", "tool \"invoke_agent\" is not in this vaulet's allowlist"}}},
      {"agents hidden",
       hide,
       {{"invoke_agent", "agent-to-agent tool \"invoke_agent\" is not available to this run (delegation is off)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> refused;
    // Explain also reports refused service tools, such as "read" when tools are off, so those are
    // filtered out before comparing.
    for (const auto& [name, d] : f.policy.Explain(c.subject)) {
      if (IsServerTool(name)) refused[name] = d.Message;
    }
    EXPECT_EQ(refused, c.refused);
    // Asks the direct path as well: it must refuse exactly the names that Explain reported.
    for (auto name : kServerTools) {
      EXPECT_EQ(JudgeServerTool(name, c.subject).OK, !c.refused.contains(std::string(name))) << name;
    }
  }
  EXPECT_TRUE(JudgeServerTool("read", ToolsOffSubject({})).OK);  // not one of them
  // A service's tool of the same name is judged as that service's.
  f.Add("other", "crashed", {T("tovrani_chat")});
  // With no allow-set or flags the server path would allow this name, so service_down shows that
  // the crashed service's tool was judged instead.
  EXPECT_EQ(f.policy.Explain({}).at("tovrani_chat").Reason, "service_down");
}

// Two services list the same tool name, once with the first one stopped and once with the second
// one stopped.
TEST(Policy, SharedNamesFollowTheFirstOwner) {
  {
    Fixture f;
    f.Add("first", "stopped", {T("x")});
    f.Add("second", "running", {T("x"), T("y")});
    auto offered = f.policy.Offer({});
    // Only "y" is left: the stopped first service claims "x", and the running second one does not
    // take it over.
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].Name, "y");
    EXPECT_EQ(f.policy.Decide("x", {}).Reason, "service_down");
    EXPECT_EQ(f.policy.Decide("x", {}).Service, "first");
    EXPECT_EQ(f.policy.Explain({}).at("x").Service, "first");
  }
  {
    Fixture f;
    f.Add("first", "running", {T("x")});
    f.Add("second", "stopped", {T("x")});
    auto offered = f.policy.Offer({});
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].Service, "first");
    auto explained = f.policy.Explain({});
    // The running first owner leaves no entry because Explain keeps only refusals, so the stopped
    // second owner's refusal is the one recorded for "x".
    EXPECT_EQ(explained.at("x").Service, "second");
    EXPECT_EQ(explained.at("x").Reason, "service_down");
  }
}

// Checks how annotations become the read-only and destructive flags, and which tools PreAllow
// picks from them.
TEST(Policy, OfferHintsAndPreAllow) {
  Fixture f;
  ToolAnnotations ro;
  ro.ReadOnlyHint = true;
  ToolAnnotations safe;
  safe.DestructiveHint = false;
  // The names are added out of order to exercise the sort. c_empty has annotations but no hints,
  // so it must count as destructive.
  f.Add("svc", "running", {T("zz_plain"), T("b_readonly", ro), T("a_safe", safe), T("c_empty", ToolAnnotations{})});
  auto offered = f.policy.Offer({});
  ASSERT_EQ(offered.size(), 4u);
  EXPECT_EQ(offered[0].Name, "a_safe");
  EXPECT_EQ(offered[3].Name, "zz_plain");
  EXPECT_FALSE(offered[3].ReadOnly);
  EXPECT_TRUE(offered[3].Destructive);
  EXPECT_EQ(offered[3].InputSchema, R"({"type":"object"})");
  // a_safe qualifies by its destructive hint and b_readonly by its read-only hint alone; c_empty
  // and zz_plain have neither.
  EXPECT_EQ(f.policy.PreAllow({}), (std::vector<std::string>{"a_safe", "b_readonly"}));
  // A coding agent's turn with tools off is offered nothing and may run nothing unasked.
  EXPECT_TRUE(f.policy.Offer(ToolsOffSubject({})).empty());
  EXPECT_TRUE(f.policy.PreAllow(ToolsOffSubject({})).empty());
}

TEST(SessionTable, SubjectsExpireAfterTheirTimeToLive) {
  using namespace std::chrono;
  system_clock::time_point now{hours(1000)};
  // The clock captures now by reference, so each change to the variable moves the table's time
  // without waiting.
  SessionTable table(hours(24), [&] { return now; });
  Subject s;
  s.ApprovalMode = "ask";
  // A blank id trims to nothing, so this Set must store no entry.
  table.Set("   ", s);
  EXPECT_FALSE(table.Get("").has_value());

  table.Set(" s1 ", s);
  auto got = table.Get("s1");
  ASSERT_TRUE(got);
  // s has no Session of its own; the table fills it in from the trimmed id.
  EXPECT_EQ(got->Session, "s1");
  EXPECT_EQ(got->ApprovalMode, "ask");

  // At exactly 24 hours the entry is still valid, and one nanosecond later it is not.
  now += hours(24);
  EXPECT_TRUE(table.Get("s1"));
  now += nanoseconds(1);
  EXPECT_FALSE(table.Get("s1"));

  table.Set("s2", s);
  // The padded id must reach the same entry as the plain one.
  table.Clear(" s2");
  EXPECT_FALSE(table.Get("s2"));

  // A Set deletes the entries past their time-to-live, by their latest time: with the clock set
  // back afterwards, the deleted entry stays gone and the refreshed one is still there.
  const auto start = now;
  table.Set("a", s);
  now = start + hours(1);
  table.Set("b", s);
  now = start + hours(2);
  // Moves a's time from start to start plus 2 hours. Its first time must be forgotten, or the Set
  // of c would delete it.
  table.Set("a", s);
  // b is now 24 hours and 1 nanosecond old and is deleted by the next Set, while a is only 23
  // hours and 1 nanosecond old and stays.
  now = start + hours(25) + nanoseconds(1);
  table.Set("c", s);
  // At this time b would be 2 hours old and valid again if it were still stored, so its absence
  // proves that it was deleted and not merely expired.
  now = start + hours(3);
  EXPECT_FALSE(table.Get("b")) << "deleted when its day was up";
  EXPECT_TRUE(table.Get("a")) << "kept by its latest Set";
  EXPECT_TRUE(table.Get("c"));
}

}  // namespace
}  // namespace tovrani::authz

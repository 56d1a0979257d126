/*
 * Runs the peer code against a fake node that listens for real requests, records each one and says
 * whether it admitted it. The fixture stores the node's token under the node's own host, so a
 * provider built for that host finds a token to sign with. A test then scripts the node's next
 * reply, makes a call and compares both ends: what the caller got back, and what the node
 * received. The script has to be in place before the call, since the node answers from whatever
 * was set last.
 */
#include "runtimes/node.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/secret.hpp"
#include "fakes/fake_peer_node.hpp"
#include "runtimes/runtimes.hpp"
#include "runtimes/test_util.hpp"

namespace tovrani::runtimes {
namespace {

using nlohmann::json;
using testing::RuntimesTest;

// The first slash after "node:" ends the host and later ones belong to the model, so
// "node:box/hf.co/org/model:Q4 " gives "box" and "hf.co/org/model:Q4". A name that is not valid
// leaves both parts empty, so a caller cannot pick up half a reference.
TEST(NodeRefs, ParseAndNormalise) {
  struct Ref {
    std::string name, host, model;
    bool valid;
  } refs[] = {
      {"node: Box.Tail.ts.net /qwen3:8b", "box.tail.ts.net", "qwen3:8b", true},
      {"node:box/hf.co/org/model:Q4 ", "box", "hf.co/org/model:Q4", true},
      {"node:box/", "", "", false},
      {"node:/model", "", "", false},
      {"node:box", "", "", false},
      {"gguf:x", "", "", false},
  };
  for (const auto& c : refs) {
    NodeRef r = ParseNodeRef(c.name);
    EXPECT_EQ(r.valid, c.valid) << c.name;
    EXPECT_EQ(r.host, c.host) << c.name;
    EXPECT_EQ(r.model, c.model) << c.name;
  }
  EXPECT_EQ(NormalisePeerHost("  HTTP://Box.Example:8810/ "), "box.example:8810");
  EXPECT_EQ(NormalisePeerHost("https://box/"), "box");
  EXPECT_EQ(NormalisePeerHost("http://https://box//"), "box/");
}

class NodeTest : public RuntimesTest {
 protected:
  // The node has to be running before its host and token can be stored. The assertions are fatal,
  // so a failure here keeps the test body from running with a null node_.
  void SetUp() override {
    RuntimesTest::SetUp();
    auto n = fakes::FakePeerNode::Start();
    ASSERT_TRUE(n) << n.error().Message();
    node_ = std::move(*n);
    ASSERT_TRUE(peers().AddPeerToken(data(), node_->Host(), node_->Token(), key_file()));
  }
  // Uses EXPECT because the fatal assertions need a function that returns void. A failure
  // therefore comes back as nullptr, and callers check the pointer before they use it.
  std::shared_ptr<nodeProvider> Provider() {
    auto p = newNodeProvider(data(), node_->Host(), "", key_file());
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : nullptr;
  }
  std::unique_ptr<fakes::FakePeerNode> node_;
};

TEST_F(NodeTest, TokensAreProtectedAtRestAndFoundUnderTheNormalForm) {
  auto text = base::ReadFile(data() / kPeerTokensFile);
  ASSERT_TRUE(text);
  // The raw token must not occur anywhere in the file's text, whatever the layout of the JSON
  // around it.
  EXPECT_EQ(text->find(node_->Token()), std::string::npos);
  auto stored = readPeerTokens(data());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(base::secret::IsProtected(stored.begin()->second));
  struct stat st {};
  ASSERT_EQ(::stat((data() / kPeerTokensFile).c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, so that only the permissions are
  // compared.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // The lookup normalises its argument, so spaces, an upper-case scheme and a closing slash still
  // lead to the entry that was stored under the plain host.
  EXPECT_EQ(loadPeerToken(data(), " HTTP://" + node_->Host() + "/ ", key_file()), node_->Token());
  // A plain value written by an earlier version is read as it stands.
  ASSERT_TRUE(writePeerTokens(data(), {{"old.example", "  mulp_plain.value "}}));
  // Both sides are tidied: "OLD.example" is lower-cased to match the key, and the spaces around
  // the stored value are trimmed off.
  EXPECT_EQ(loadPeerToken(data(), "OLD.example", key_file()), "mulp_plain.value");
}

TEST_F(NodeTest, BaseURLAddsTheDefaultPortOnlyWhereNoneIsGiven) {
  std::string token = node_->Token();
  // Each host needs an entry of its own, because a provider cannot be built without a token and
  // "box" and "box:9000" are different keys.
  ASSERT_TRUE(writePeerTokens(data(), {{"box", token}, {"box:9000", token}, {"[fd7a::1]:8810", token}}));
  // A port in the host wins over the default: "box:9000" with "7000" stays at 9000. An empty
  // default gives 8810, " 7000 " is trimmed, and the colons inside the brackets of an IPv6 address
  // are not taken for a port.
  struct Case {
    std::string host, port, base;
  } cases[] = {
      {"box", "", "http://box:8810"},
      {"box", " 7000 ", "http://box:7000"},
      {"box:9000", "7000", "http://box:9000"},
      {"[fd7a::1]:8810", "", "http://[fd7a::1]:8810"},
  };
  for (const auto& c : cases) {
    auto p = newNodeProvider(data(), c.host, c.port, key_file());
    ASSERT_TRUE(p) << c.host;
    EXPECT_EQ((*p)->base, c.base);
  }
}

TEST_F(NodeTest, StreamedTurnCarriesAProofTheNodeVerifies) {
  // The "mystery" frame stands between known ones to show that an unknown kind is skipped without
  // ending the turn or reaching a callback.
  node_->SetInferLines({
      R"({"k":"think","t":"hmm"})",
      R"({"k":"tok","t":"Hel"})",
      R"({"k":"tool_call","tool":"read_file","args":{"path":"a.txt"}})",
      R"({"k":"tool_result","tool":"read_file","result":"contents"})",
      R"({"k":"tok","t":"lo"})",
      R"({"k":"mystery","t":"ignored"})",
      R"({"k":"done","prompt_tokens":5,"completion_tokens":2,"done_reason":"stop","node":"box","ms":12,"tool_calls":[{"id":"c1","function":{"name":"f","arguments":{"x":1}}}]})",
  });
  // Goes through the resolver instead of Provider(), so the test also covers the step from a
  // "node:" name to a provider and a bare model name. DataDir must be the folder in which the
  // fixture stored the token.
  auto r = New("http://127.0.0.1:1", "", "", std::make_shared<base::Timers>(), vars(), key_file());
  r->DataDir = data();
  auto res = r->Resolve(base::Context::Background(), "node:" + node_->Host() + "/qwen3:8b");
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->model, "qwen3:8b");

  // One list takes the events of all four callbacks, which lets the test check their order across
  // kinds and not just within one.
  std::vector<std::string> seen;
  provider::ChatOptions opts;
  opts.Think = true;
  opts.MaxTokens = 256;
  opts.OnToken = [&](const std::string& t) { seen.push_back("tok:" + t); };
  opts.OnThink = [&](const std::string& t) { seen.push_back("think:" + t); };
  opts.OnToolCall = [&](const std::string& tool, const provider::ArgMap& a) {
    seen.push_back("call:" + tool + a.dump());
  };
  opts.OnToolResult = [&](const std::string& tool, const std::string& out) {
    seen.push_back("result:" + tool + "=" + out);
  };
  std::vector<provider::Message> msgs{{.Role = "user", .Content = "hi"}};
  auto resp = res->provider->Chat(base::Context::Background(), res->model, msgs, {}, opts);
  ASSERT_TRUE(resp) << resp.error().Message();
  // The text is put together from the "tok" frames, "Hel" and "lo"; the "think" text stays out of
  // it.
  EXPECT_EQ(resp->Content, "Hello");  // the done frame carried no content
  EXPECT_EQ(resp->PromptTokens, 5);
  EXPECT_EQ(resp->CompletionTokens, 2);
  EXPECT_EQ(resp->DoneReason, "stop");
  ASSERT_EQ(resp->ToolCalls.size(), 1u);
  EXPECT_EQ(resp->ToolCalls[0].Function.Name, "f");
  EXPECT_EQ(seen, (std::vector<std::string>{"think:hmm", "tok:Hel", R"(call:read_file{"path":"a.txt"})",
                                            "result:read_file=contents", "tok:lo"}));

  auto reqs = node_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  EXPECT_TRUE(req.admitted) << req.refusal;
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/node/infer");
  EXPECT_EQ(req.grant, node_->GrantID());
  EXPECT_EQ(req.content_type, "application/json");
  EXPECT_TRUE(base::HasPrefix(req.user_agent, "Tovrani/"));
  EXPECT_EQ(req.nonce.size(), 22u);
  auto body = json::parse(req.body);
  EXPECT_EQ(body["model"], "qwen3:8b");
  EXPECT_EQ(body["messages"], json::parse(R"([{"role":"user","content":"hi"}])"));
  // An empty tool list goes out as null, not as an empty array.
  EXPECT_TRUE(body["tools"].is_null());
  // Options that were not set are still sent, with their empty value: "" for the effort, 0 for
  // num_ctx and null for the schema.
  EXPECT_EQ(body["options"],
            json::parse(R"({"think":true,"effort":"","num_ctx":0,"max_tokens":256,"response_schema":null})"));
}

// The signed body is what the node verifies and decodes: every key of it, nested ones, the
// tool schemas and the response schema included, is written sorted.
TEST_F(NodeTest, InferBodyBytes) {
  node_->SetInferLines({R"({"k":"done","content":"ok"})"});
  auto p = Provider();
  ASSERT_TRUE(p);
  std::vector<provider::Message> msgs{
      {.Role = "user", .Content = "look", .Images = {"QUJD"}},
      {.Role = "assistant",
       .ToolCalls = {{.ID = "c1", .Function = {"read", json{{"path", "a"}, {"n", 1.5}, {"big", 1.0}}}}}},
      {.Role = "tool", .Content = "A", .ToolName = "read", .ToolCallID = "c1"},
  };
  // The schema is given as text with a stray space and "z" before "a". It has to be parsed and
  // written again to reach the sorted, compact form expected below.
  std::vector<provider::ToolDef> tools{
      {.Function = {"read", "reads", R"({"type":"object", "properties":{"z":{},"a":{"type":"string"}}})"}}};
  provider::ChatOptions opts;
  opts.Effort = "high";
  opts.NumCtx = 4096;
  opts.ResponseSchema = R"({"type":"object","required":["b","a"],"properties":{"b":{},"a":{}}})";
  ASSERT_TRUE(p->Chat(base::Context::Background(), "m", msgs, tools, opts));
  // Compared as text, since parsing would hide the key order. The number 1.0 is written as 1 while
  // 1.5 keeps its fraction, and "required" stays ["b","a"] because only object keys are sorted,
  // not array items. Empty fields such as the images are left out of a message, but "content" is
  // kept even when empty.
  EXPECT_EQ(
      node_->Requests().back().body,
      R"({"messages":[{"content":"look","images":["QUJD"],"role":"user"},)"
      R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":{"big":1,"n":1.5,"path":"a"},"name":"read"},"id":"c1"}]},)"
      R"({"content":"A","role":"tool","tool_call_id":"c1","tool_name":"read"}],"model":"m",)"
      R"("options":{"effort":"high","max_tokens":0,"num_ctx":4096,)"
      R"("response_schema":{"properties":{"a":{},"b":{}},"required":["b","a"],"type":"object"},"think":false},)"
      R"("tools":[{"function":{"description":"reads","name":"read","parameters":{"properties":{"a":{"type":"string"},"z":{}},"type":"object"}},"type":"function"}]})");
}

TEST_F(NodeTest, ProofsAreFreshPerRequestAndAWrongKeyIsRefused) {
  node_->SetModels(json::parse(R"({"models":["a"],"node":"box"})"));
  auto p = Provider();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->ListModels(base::Context::Background()));
  ASSERT_TRUE(p->ListModels(base::Context::Background()));
  auto reqs = node_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].admitted && reqs[1].admitted) << reqs[0].refusal << reqs[1].refusal;
  // The two calls are identical, so only a fresh nonce can tell their proofs apart.
  EXPECT_NE(reqs[0].nonce, reqs[1].nonce);

  // Same grant id, another secret: the node's verifier must refuse it.
  p->token = "mulp_" + node_->GrantID() + "." + base::Base64UrlEncode(base::RandomBytes(32));
  // The grant id is still one the node knows, so the refusal must come from checking the signature
  // and not from looking up the grant.
  auto refused = p->ListModels(base::Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(node_->Requests().back().refusal, "signature does not verify");
  EXPECT_TRUE(base::HasPrefix(refused.error().Message(), node_->Host() + " refused this request."));

  p->token = "not-a-token";
  auto malformed = p->ListModels(base::Context::Background());
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().Message(), "the stored cluster token for " + node_->Host() + " is malformed");
}

// A case with status 200 scripts the stream's lines; the others script a status and a body. The
// expected text is only a prefix, which leaves room for the parser's own words after "the reply
// stream broke: ".
TEST_F(NodeTest, FailedTurnsExplainThemselves) {
  const std::string h = node_->Host();
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::vector<std::string> lines;
    std::string error;
  } cases[] = {
      {"err after tokens",
       200,
       "",
       {R"({"k":"tok","t":"par"})", R"({"k":"err","detail":"boom","node":"box"})"},
       h + ": boom"},
      {"no done",
       200,
       "",
       {R"({"k":"tok","t":"partial"})"},
       h + " ended the turn without finishing it — the answer is incomplete"},
      {"broken json", 200, "", {R"({"k":"tok","t":"a"})", "{not json"}, h + ": the reply stream broke: "},
      {"403 detail", 403, R"({"error":"refused","detail":" grant expired "})", {}, h + " refused: grant expired"},
      {"401", 401, "", {}, h + " answered with its ordinary sign-in challenge"},
      {"404",
       404,
       R"({"error":"not_found"})",
       {},
       "cluster access is off on " + h + " (its Settings ▸ Network Access ▸ Cluster access)"},
      {"502",
       502,
       R"({"error":"inference_failed","detail":"out of memory"})",
       {},
       "the model failed ON " + h + ": out of memory"},
      {"other", 418, "  teapot \n", {}, h + " answered 418: teapot"},
  };
  auto p = Provider();
  ASSERT_TRUE(p);
  // One provider serves all the cases, so a failed turn must not spoil the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status == 200) {
      node_->SetInferLines(c.lines);
    } else {
      node_->SetInferStatus(c.status, c.body);
    }
    int tokens = 0;
    provider::ChatOptions opts;
    opts.OnToken = [&](const std::string&) { ++tokens; };
    auto resp = p->Chat(base::Context::Background(), "m", {{.Role = "user", .Content = "x"}}, {}, opts);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(base::HasPrefix(resp.error().Message(), c.error)) << resp.error().Message();
    // Tokens are handed on as they arrive, so a caller may already hold part of an answer when
    // Chat returns an error.
    if (c.name == "err after tokens") {
      EXPECT_EQ(tokens, 1);
    }
  }
}

TEST_F(NodeTest, CatalogNamesAreRewrittenForThisPeer) {
  node_->SetModels(json::parse(R"({
    "node": "  box  ", "models": ["qwen3:8b", "claude-cli"], "vision": ["qwen3:8b"], "vision_unknown": [],
    "vision_cli": ["claude-cli"], "vision_wire": true,
    "cards": {"qwen3:8b": {"context_window": 8192, "advertised": 40960, "source": "ollama_show",
                           "supports_thinking": true}}})"));
  auto p = Provider();
  ASSERT_TRUE(p);
  auto cat = p->catalogFull(base::Context::Background());
  ASSERT_TRUE(cat) << cat.error().Message();
  // The prefix uses the host by which this side reaches the peer, not the name "box" that the node
  // gives itself. Only names in that form can be resolved back to the same peer.
  const std::string pre = "node:" + node_->Host() + "/";
  EXPECT_EQ(cat->node, "box");
  EXPECT_EQ(cat->models, (std::vector<std::string>{pre + "qwen3:8b", pre + "claude-cli"}));
  EXPECT_EQ(cat->vision_cli, std::vector<std::string>{pre + "claude-cli"});
  EXPECT_TRUE(cat->vision_wire);
  // Has to come before the lookups below, because operator[] would insert an empty card for a
  // missing key.
  ASSERT_EQ(cat->cards.count(pre + "qwen3:8b"), 1u);
  EXPECT_EQ(cat->cards[pre + "qwen3:8b"].advertised, 40960);
  EXPECT_EQ(cat->cards[pre + "qwen3:8b"].supports_thinking, std::optional<bool>(true));

  // A value of the wrong type fails the whole catalog; it is not read as a peer without models.
  node_->SetModels(json::parse(R"({"models": "not a list"})"));
  auto bad = p->catalogFull(base::Context::Background());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), node_->Host() + " returned a model list this build could not read");

  auto vision = NodeVision(base::Context::Background(), data(), "", node_->Host(), std::chrono::seconds(10),
                           R"({"image":"x"})", key_file());
  ASSERT_TRUE(vision) << vision.error().Message();
  EXPECT_EQ(vision->status, 200);
  // The fake sends back the body it received, which shows that the request text was forwarded
  // unchanged.
  EXPECT_EQ(json::parse(vision->body)["echo"], R"({"image":"x"})");
  EXPECT_TRUE(node_->Requests().back().admitted);
}

}  // namespace
}  // namespace tovrani::runtimes

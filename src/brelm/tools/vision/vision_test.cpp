/*
 * Tests the vision tool from its image helpers up to whole tool calls. Generated PNG and WebP
 * bytes go through fitting, shrinking, sniffing and path checks. VisionChoice scripts a fake model
 * server to test which model is picked and whether it can see, and VisionTool builds on it to send
 * calls through the Ollama provider and read back the recorded requests. A last test takes the
 * route to a peer node. Many error texts are compared whole, so rewording one in the tool means
 * editing it here too. Tests on the fake server must call Models first, which also clears earlier
 * requests.
 */
#include "brelm/tools/vision/vision.hpp"

#include <stb_image_write.h>

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/image.hpp"
#include "base/strings.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/fake_peer_node.hpp"
#include "fakes/fake_server_suite.hpp"
#include "fakes/test_support.hpp"
#include "provider/ollama.hpp"
#include "runtimes/node.hpp"
#include "runtimes/peers.hpp"

namespace tovrani::brelm::tools::vision {
namespace {

namespace fs = std::filesystem;
using tovrani::fakes::FakeModelServer;
using tovrani::testing::TempDir;

// The stb writer passes its context pointer back unchanged, so ctx must be the std::string given
// to the write call. Appending instead of assigning keeps the result whole if the encoder delivers
// it in more than one piece.
void append(void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); }

// A w×h PNG of a simple gradient.
std::string Png(int w, int h) {
  // The cast comes first so that the whole product is computed as std::size_t. Each pixel takes
  // three bytes, so 3000x1000 needs 9,000,000.
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
  // The values climb by 7 and wrap at 251: index 35 gives 245 and index 36 gives 252 % 251 = 1.
  // The same size therefore yields the same picture on every run.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>(i * 7 % 251);
  std::string out;
  // The last argument is the row stride in bytes; rows are packed without padding, so it is
  // exactly w * 3.
  stbi_write_png_to_func(append, &out, w, h, 3, px.data(), w * 3);
  return out;
}

// A WebP container header this program does not decode.
std::string Webp(std::size_t size) {
  // The four zero bytes are built separately because a string literal would end at its first NUL
  // when converted.
  std::string s = "RIFF" + std::string(4, '\0') + "WEBPVP8 ";
  // The header takes 16 bytes and the rest is filled with 0x01. A size below 16 would cut the
  // header itself.
  s.resize(size, '\x01');
  return s;
}

// Two cases must be scaled and two must come back untouched. Scaling is by a whole factor with odd
// sides rounded up: 2001x10 at factor 2 becomes 1001x5, because the last column still gets an
// output pixel.
TEST(VisionImage, FitImage) {
  struct Case {
    std::string name, bytes;
    int w, h;  // 0: unchanged
  } cases[] = {
      {"3000x1000 png", Png(3000, 1000), 1500, 500},
      {"2001 wide", Png(2001, 10), 1001, 5},
      {"small png unchanged", Png(40, 30), 0, 0},
      {"webp unchanged", Webp(100 * 1024), 0, 0},
  };
  for (const auto& c : cases) {
    auto f = fitImage(c.bytes);
    ASSERT_TRUE(f) << c.name << ": " << f.error().Message();
    // The flag has to agree with the table in both directions, so a needless re-encoding of a
    // small image fails as well.
    EXPECT_EQ(f->Reencoded, c.w != 0) << c.name;
    if (c.w == 0) {
      // Unchanged means byte for byte, not merely an image of the same size.
      EXPECT_EQ(f->Bytes, c.bytes) << c.name;
      continue;
    }
    // Size and format are read back from the output's own header rather than from what fitImage
    // reports.
    auto head = base::ReadImageHeader(f->Bytes);
    ASSERT_TRUE(head) << c.name;
    EXPECT_EQ(head->Format, "jpeg");
    EXPECT_EQ(std::pair(head->Width, head->Height), std::pair(c.w, c.h)) << c.name;
  }
  // 40000 pixels wide needs a factor of 20: it fails without being decoded.
  auto wide = fitImage(Png(40000, 1));
  // A width of 2001 already needs factor 2, and 40000 / 20 is exactly 2000. Factor 20 lies beyond
  // the 1/16 that the message names as the last step.
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().Message(), "still over 5 MB at 1/16 resolution");
  // Over 5 MiB and not a format this program decodes (BMP included) fails with the header error.
  std::string bmp = "BM" + std::string(6u << 20, '\0');
  // 6u << 20 is 6,291,456 bytes of filler, which puts the input past 5 MiB (5,242,880), so it
  // cannot be passed through unchanged as the small WebP is.
  auto big = fitImage(bmp);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "image: unknown format");
}

// Three pixels at factor 2 give two: the first averages a full block, the second covers only the
// leftover pixel.
TEST(VisionImage, ShrinkAveragesPremultiplied) {
  Pixels p{3, 1, {255, 0, 0, 255, 0, 0, 255, 255, 255, 255, 255, 0}};
  Pixels s = shrink(p, 2);
  ASSERT_EQ(std::pair(s.Width, s.Height), std::pair(2, 1));
  // Opaque red and opaque blue average to (255 + 0) / 2 = 127 in each of the two channels, rounded
  // down, and alpha stays 255.
  EXPECT_EQ(std::vector<unsigned char>(s.RGBA.begin(), s.RGBA.begin() + 4),
            (std::vector<unsigned char>{127, 0, 127, 255}));
  // A transparent pixel adds no colour.
  EXPECT_EQ(std::vector<unsigned char>(s.RGBA.begin() + 4, s.RGBA.end()), (std::vector<unsigned char>{0, 0, 0, 0}));
}

// Sniffing judges by content alone, with no file name involved. The expected strings include the
// charset suffix, which also shows up in the tool's error for text files.
TEST(VisionImage, SniffAndSplit) {
  EXPECT_EQ(base::SniffMIME("hello, plain text\n"), "text/plain; charset=utf-8");
  EXPECT_EQ(base::SniffMIME("  <html><body>x"), "text/html; charset=utf-8");
  EXPECT_EQ(base::SniffMIME(Png(2, 2)), "image/png");
  EXPECT_EQ(base::SniffMIME(Webp(64)), "image/webp");
  // The explicit length states how many bytes are meant, whatever values they hold.
  EXPECT_EQ(base::SniffMIME(std::string("\x01\x02\x03", 3)), "application/octet-stream");
  using Split = std::pair<std::string, std::string>;
  EXPECT_EQ(splitDataURL("data:image/png;base64,QUJD"), Split("image/png", "QUJD"));
  // Without a ";base64," marker nothing is taken as the type: all that follows "data:" becomes the
  // payload, under the generic binary type.
  EXPECT_EQ(splitDataURL("data:text/plain,hi"), Split("application/octet-stream", "text/plain,hi"));
}

// Covers how a reference becomes a data URL. Files inside the root or an extra root are read and
// encoded, while data: and https: references come back as given. Paths leading outside are refused
// with the cleaned path in the message.
TEST(VisionImage, ImageReferences) {
  TempDir root, attach, outside;
  const std::string png = Png(4, 4);
  root.File("in.png", png);
  root.File("notes.txt", "just text, not an image");
  attach.File("up.png", png);
  outside.File("secret.png", png);
  // The link's own path lies inside the root and only its target is outside, so comparing path
  // text is not enough to refuse it.
  fs::create_symlink(outside.path() + "/secret.png", root.path() + "/link.png");
  Handler h;
  h.Root = root.path();
  // A blank extra root must not count as a folder, or it could widen what is accepted.
  h.ExtraRoots = {attach.path(), "  "};
  const std::string data = "data:image/png;base64," + base::Base64Encode(png);
  // The traversal case expects the normalized path: for a root two levels deep,
  // "../x/../../etc/passwd" climbs past both and ends at /etc/passwd.
  struct Case {
    std::string ref, want;  // want: the data URL, or the error
  } cases[] = {
      {"in.png", data},
      {"file://" + root.path() + "/in.png", data},
      {attach.path() + "/up.png", data},
      {"data:whatever", "data:whatever"},
      {"https://example.com/a.png", "https://example.com/a.png"},
      {"../x/../../etc/passwd", "image path must be inside the project root or a Tovrani attachment folder (got " +
                                    (fs::path(root.path()) / "../x/../../etc/passwd").lexically_normal().string() +
                                    ")"},
      {"link.png",
       "image path must be inside the project root or a Tovrani attachment folder (got " + root.path() + "/link.png)"},
      {"notes.txt", "file does not look like an image (detected text/plain; charset=utf-8)"},
  };
  for (const auto& c : cases) {
    auto r = h.imageRef(c.ref);
    // One comparison serves both outcomes, since success yields the URL and failure the message.
    // An unexpected success shows up as a mismatch as well.
    EXPECT_EQ(r ? r->URL : r.error().Message(), c.want) << c.ref;
  }
  // A relative path follows the run-time root once it is set.
  h.SetRoot(attach.path());
  auto moved = h.imageRef("up.png");
  EXPECT_TRUE(moved) << moved.error().Message();
}

// Adds model scripting to the shared fake server suite; its tests differ in the capabilities the
// server reports.
class VisionChoice : public tovrani::fakes::FakeServerSuite<VisionChoice> {
 protected:
  // The ASSERT macros return from this helper only, not from the test that called it, so a test
  // goes on after a failure here.
  void Models(const Json& models) {
    ASSERT_TRUE(server_->SetScript(Json{{"models", models}}));
    // Clearing the log makes later request counts start at zero.
    ASSERT_TRUE(server_->ResetRequests());
  }
};

// Walks through the kinds of model name and the verdict for each. A verdict with CanSee true and
// Certain false means the capability is unknown and the model will be tried. With CanSee false,
// Certain is true in each row, because refusal needs a definite reason.
TEST_F(VisionChoice, CanSee) {
  Models(Json::array({{{"name", "seer"}, {"capabilities", {"completion", "vision"}}},
                      {{"name", "blind"}, {"capabilities", {"completion"}}},
                      {{"name", "silent"}, {"capabilities", Json::array()}}}));
  Handler h;
  h.OllamaURL = server_->URL();
  // The bool says whether the model was found and the string is its projector path. Found with an
  // empty path (gguf:plain) and not found at all (gguf:gone) must lead to different notes.
  h.GGUFVisionFn = [](const std::string& name) -> std::pair<std::string, bool> {
    if (name == "gguf:eyes") return {"/m/mmproj-eyes.gguf", true};
    if (name == "gguf:plain") return {"", true};
    return {"", false};
  };
  // A false second value means that no such node is paired. A paired node that is down or old
  // still returns true, so that the note can name the actual cause.
  h.NodeCapsFn = [](const base::Context&, const std::string& host) -> std::pair<NodeCaps, bool> {
    // The match is on lower case only, so the "node:PEER/LLaVA" row passes only if canSee folds
    // the host before asking. The three lists lead in turn to a certain yes, an uncertain yes, and
    // a certain yes for a command-line agent.
    if (host == "peer") {
      return {NodeCaps{"Peer", true, "", true, {"node:peer/llava"}, {"node:peer/maybe"}, {"node:peer/claude-cli"}},
              true};
    }
    if (host == "old") return {NodeCaps{"Old", true, "", false, {"node:old/llava"}, {}, {}}, true};
    // The text given here is repeated in parentheses in the expected note.
    if (host == "down") return {NodeCaps{"Down", false, "dial refused", false, {}, {}, {}}, true};
    return {NodeCaps{}, false};
  };
  struct Case {
    std::string model;
    bool can, certain;
    std::string note;
  } cases[] = {
      {"seer", true, true, ""},
      {"blind", false, true, "it does not declare the vision capability"},
      {"silent", true, false, "capabilities not reported"},
      {"missing", true, false, "capabilities not reported"},
      {"claude-cli", true, true, ""},
      {"cloud:gpt", true, false, "vision capability not declared for this cloud model — Tovrani will try"},
      {"gguf:eyes", true, true, ""},
      {"gguf:plain", false, true,
       "plain has no vision projector — put the model's mmproj-*.gguf file in the same folder and it will load with "
       "the model"},
      {"gguf:gone", false, true, "gone was not found in any model folder"},
      {"node:PEER/LLaVA", true, true, ""},
      {"node:peer/claude-cli", true, true, ""},
      {"node:peer/maybe", true, false, "vision capability not declared for maybe on peer — Tovrani will try"},
      {"node:peer/text", false, true, "text on peer does not declare the vision capability"},
      {"node:old/llava", false, true, "node old runs a build without remote vision (older than 0.0.8) — update it"},
      {"node:down/llava", false, true, "node down could not be reached (dial refused)"},
      {"node:nobody/llava", false, true, "no paired node \"nobody\" — pair it under Settings › Network Access"},
      {"node:host", false, true, "a remote model is written node:<host>/<model>"},
      {"node:/model", false, true, "a remote model is written node:<host>/<model>"},
      {"node:host/", false, true, "a remote model is written node:<host>/<model>"},
  };
  for (const auto& c : cases) {
    Verdict v = h.canSee(base::Context::Background(), c.model);
    EXPECT_EQ(v.CanSee, c.can) << c.model;
    EXPECT_EQ(v.Certain, c.certain) << c.model;
    EXPECT_EQ(v.Note, c.note) << c.model;
  }
  h.OllamaURL = "";
  // With no server address, "blind" can no longer be looked up, so the earlier certain refusal
  // must turn into an uncertain verdict.
  EXPECT_EQ(h.canSee(base::Context::Background(), "blind").Certain, false);
}

// Fixes the order of the sources: request, setting, environment, active model, then a search by
// capability. A blind model named in one of the first three is an error and does not fall through
// to the next source. The active model is only a suggestion: when "silent" is active it is passed
// over and the search finds "seer".
TEST_F(VisionChoice, PickModel) {
  Models(Json::array({{{"name", "seer"}, {"capabilities", {"vision"}}},
                      {{"name", "blind"}, {"capabilities", {"completion"}}},
                      {{"name", "silent"}, {"capabilities", Json::array()}}}));
  struct Case {
    std::string name, setting, env, active, requested, want;  // want: "model via" or the error
  } cases[] = {
      {"requested blind", "", "", "", "blind",
       "the requested vision model \"blind\" cannot see images (it does not declare the vision capability)"},
      {"requested unreported", "", "", "", "silent", "silent request"},
      {"setting blind beats active", "blind", "", "seer", "",
       "the configured vision model \"blind\" cannot see images (it does not declare the vision capability) — pick a "
       "vision-capable model under Settings › Model Handling › Vision tool"},
      {"setting cloud", "cloud:x", "", "", "", "cloud:x setting"},
      {"env", "", "silent", "", "", "silent env"},
      {"env blind", "", "blind", "", "",
       "TOVRANI_VISION_MODEL=\"blind\" cannot see images (it does not declare the vision capability)"},
      {"active seer", "", "", "seer", "", "seer active-model"},
      {"active unreported passed over", "", "", "silent", "", "seer ollama-capability"},
  };
  for (const auto& c : cases) {
    // A fresh Handler for each row keeps one row's settings from leaking into the next.
    Handler h;
    h.OllamaURL = server_->URL();
    // The lambdas hold c by reference, which is valid because h dies at the end of the same
    // iteration.
    h.ModelFn = [&c] { return c.setting; };
    h.Config.Model = c.env;
    h.ActiveModelFn = [&c] { return c.active; };
    // With nothing requested the key is left out entirely instead of being sent as an empty
    // string.
    Json args = c.requested.empty() ? Json::object() : Json{{"model", c.requested}};
    auto p = h.pickedModel(base::Context::Background(), args);
    // Joining model and source in one string lets a single column check both, for example "silent
    // env".
    EXPECT_EQ(p ? p->Model + " " + p->Via : p.error().Message(), c.want) << c.name;
  }
  // No Ollama address: the active model is passed over and nothing else is found.
  Handler none;
  none.ActiveModelFn = [] { return "seer"; };
  auto p = none.pickModel(base::Context::Background());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(),
            "no vision model available: pick one under Settings › Model Handling › Vision tool, set "
            "TOVRANI_VISION_MODEL, or pull an Ollama model that declares vision (e.g. qwen3.5, llava)");
}

// A model's name counts as a hint only if no listed model reports capabilities. In the second case
// "alpha" reports some, so "moondream2" is not chosen despite its name. The third case shows that
// the capability is matched without regard to case.
TEST_F(VisionChoice, NameHintsOnlyWhenNothingReported) {
  Handler h;
  h.OllamaURL = server_->URL();
  struct Case {
    Json models;
    std::string want;
  } cases[] = {
      {Json::array({{{"name", "alpha"}, {"capabilities", Json::array()}},
                    {{"name", "moondream2"}, {"capabilities", Json::array()}},
                    {{"name", "llava"}, {"capabilities", Json::array()}}}),
       "moondream2"},
      {Json::array({{{"name", "alpha"}, {"capabilities", {"completion"}}},
                    {{"name", "moondream2"}, {"capabilities", Json::array()}}}),
       ""},
      {Json::array(
           {{{"name", "alpha"}, {"capabilities", {"completion"}}}, {{"name", "eye"}, {"capabilities", {"VISION"}}}}),
       "eye"},
  };
  for (const auto& c : cases) {
    // The same Handler serves each case, so findVisionModel has to see the newly scripted list and
    // not an earlier one.
    Models(c.models);
    EXPECT_EQ(h.findVisionModel(), c.want) << c.models.dump();
  }
}

// The whole tool against the fake model server through the Ollama provider.
class VisionTool : public VisionChoice {
 protected:
  void SetUp() override {
    // The model also declares thinking, so the tests can observe the thinking policy and the token
    // budgets tied to it.
    Models(Json::array({{{"name", "eye"}, {"capabilities", {"completion", "vision", "thinking"}}}}));
    h.Root = root.path();
    h.OllamaURL = server_->URL();
    h.ModelFn = [] { return "eye"; };
    auto prov = provider::NewOllama(server_->URL(), std::make_shared<base::Timers>());
    // The lambda keeps its own shared_ptr to the provider, so the provider lives as long as h
    // needs it. The model name is passed on unchanged.
    h.Resolve = [prov](
                    const base::Context&,
                    const std::string& m) -> base::Result<std::pair<std::shared_ptr<provider::Provider>, std::string>> {
      return std::pair{prov, m};
    };
  }
  size_t Chats() { return server_->RequestsTo("/api/chat").value_or(Json::array()).size(); }
  TempDir root;
  Handler h;
};

// Follows one oversized image all the way to the request that the fake server recorded.
TEST_F(VisionTool, BigPngReachesTheModelAsJpeg) {
  root.File("big.png", Png(3000, 1000));
  ASSERT_TRUE(server_->AddReplies(Json{{"events", {{{"text", "a gradient"}}}}}));
  // The blank url must count as absent so that path is used, and "OFF" must be read without regard
  // to case.
  Json r = h.Handle("vision_analyze", Json{{"url", "  "}, {"path", "big.png"}, {"think", "OFF"}});
  EXPECT_EQ(r["analysis"], "a gradient") << r.dump();
  EXPECT_EQ(r["via"], "setting");
  EXPECT_EQ(r["thinking"], "off");
  auto reqs = server_->RequestsTo("/api/chat").value();
  ASSERT_EQ(reqs.size(), 1u);
  const Json& msg = reqs[0]["json"]["messages"][0];
  // The call gave no question, so this is the default prompt.
  EXPECT_EQ(msg["content"], "Describe this image in detail.");
  auto jpeg = base::Base64Decode(msg["images"][0].get<std::string>());
  ASSERT_TRUE(jpeg);
  auto head = base::ReadImageHeader(*jpeg);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Format, "jpeg");
  // 3000x1000 is halved here just as in the FitImage test, which shows that the tool really uses
  // the fitted bytes.
  EXPECT_EQ(std::pair(head->Width, head->Height), std::pair(1500, 500));
  // With thinking off the token budget is 1000.
  EXPECT_EQ(reqs[0]["json"]["options"]["num_predict"], 1000);
}

// Checks the token budget and the retry with thinking on, then how the configured policy applies
// when the argument is unusable.
TEST_F(VisionTool, Policies) {
  root.File("a.png", Png(8, 8));
  // The first reply is empty and the second has text, so the result depends on a second attempt.
  ASSERT_TRUE(server_->AddReplies(Json::array({{{"events", Json::array()}}, {{"events", {{{"text", "seen"}}}}}})));
  Json r = h.Handle("vision_analyze", Json{{"path", "a.png"}, {"max_tokens", 9000.7}});
  EXPECT_EQ(r["thinking"], "on") << r.dump();
  EXPECT_EQ(r["attempts"], 2);
  auto reqs = server_->RequestsTo("/api/chat").value();
  ASSERT_EQ(reqs.size(), 2u);
  // The 9000.7 asked for is held to 4000 on the first attempt, and the retry doubles that to 8000.
  EXPECT_EQ(reqs[0]["json"]["options"]["num_predict"], 4000);
  EXPECT_EQ(reqs[1]["json"]["options"]["num_predict"], 8000);
  EXPECT_EQ(reqs[1]["json"]["think"], true);

  // The padded, mixed-case value must still be read as off. The think argument in the call below
  // is a number, not a usable setting, so this policy decides.
  h.ThinkingFn = [] { return " Off "; };
  ASSERT_TRUE(server_->AddReplies(Json{{"events", Json::array()}}));
  EXPECT_EQ(h.Handle("vision_analyze", Json{{"path", "a.png"}, {"think", 3}}),
            Json({{"error",
                   "vision model \"eye\" returned no description with thinking off (1000-token budget) — set "
                   "the vision thinking policy to auto or on, or pick another vision model"}}));
}

// Each refusal must come before any contact with the server, so the request log is checked after
// the loop.
TEST_F(VisionTool, RefusalsSendNothing) {
  root.File("notes.txt", "plain words");
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {Json::object(), "url is required (the image's local file path or a data:/https: URL)"},
      {{{"url", "https://example.com/cat.png"}},
       "remote image URLs are not fetched by the vision tool — download the image into the project (web_fetch_raw) "
       "and pass its local path"},
      {{{"url", "notes.txt"}}, "file does not look like an image (detected text/plain; charset=utf-8)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(h.Handle("vision_analyze", c.args), Json({{"error", c.error}})) << c.args.dump();
  EXPECT_EQ(server_->Requests().value().size(), 0u);  // not even a capability probe
  EXPECT_EQ(h.Handle("other", Json::object()), Json({{"error", "Unknown tool: other"}}));
}

// A command-line agent cannot run here: this provider stands in for it and checks the staged file.
struct HarnessDouble final : provider::Provider {
  // Both fields are filled during Chat and read by the test after Handle has returned.
  std::string seen_path;
  bool existed = false;
  base::Result<provider::ChatResponse> Chat(const base::Context&, const std::string&,
                                            const std::vector<provider::Message>& msgs,
                                            const std::vector<provider::ToolDef>&, provider::ChatOptions) override {
    const std::string& c = msgs.at(0).Content;
    auto at = c.find("The image is the file ");
    auto end = c.find(" (inside this workspace)");
    // 22 is the length of "The image is the file ", so the slice is exactly the path between the
    // two phrases. A change to either phrase in the prompt breaks this.
    seen_path = c.substr(at + 22, end - at - 22);
    // The check has to happen inside the call, because the tool removes the file once the call is
    // over.
    existed = fs::is_regular_file(seen_path);
    return provider::ChatResponse{.Content = "a cat"};
  }
  base::Result<std::vector<provider::ModelInfo>> ListModels(const base::Context&) override { return {}; }
};

// A command-line agent gets a file path instead of image bytes. The file must exist while the
// agent runs and be gone afterwards.
TEST_F(VisionTool, HarnessStagesAndRemovesTheImage) {
  // The upper-case suffix is deliberate: the staged copy is expected to end in ".png".
  root.File("shot.PNG", Png(8, 8));
  auto harness = std::make_shared<HarnessDouble>();
  h.Resolve = [harness](
                  const base::Context&,
                  const std::string& m) -> base::Result<std::pair<std::shared_ptr<provider::Provider>, std::string>> {
    return std::pair{harness, "x"};
  };
  Json r = h.Handle("vision_analyze", Json{{"path", "shot.PNG"}, {"model", "claude-cli"}});
  EXPECT_EQ(r["wire"], "cli-native-tools") << r.dump();
  EXPECT_EQ(r["thinking"], "harness");
  EXPECT_TRUE(harness->existed);
  EXPECT_TRUE(base::HasPrefix(harness->seen_path, root.path() + "/.tovrani-vision/img-"));
  EXPECT_TRUE(base::HasSuffix(harness->seen_path, ".png"));
  // Only the staged file is removed; its folder stays.
  EXPECT_TRUE(fs::is_empty(root.path() + "/.tovrani-vision"));

  // "AAAA" decodes to three bytes, which is no image whatever the declared type says. Only the
  // start of the message is compared.
  Json data = h.Handle("vision_analyze", Json{{"url", "data:image/png;base64,AAAA"}, {"model", "claude-cli"}});
  EXPECT_TRUE(base::HasPrefix(data.value("error", ""), "cannot read image: ")) << data.dump();
}

// Sends the image to a fake peer through the real signed client code and checks how each kind of
// reply is turned into a result or an error.
TEST(VisionNode, RepliesOverTheSignedRoute) {
  auto node = fakes::FakePeerNode::Start();
  ASSERT_TRUE(node) << node.error().Message();
  TempDir data, root;
  // The peer token is sealed with the secret key: the test's own, not the user's.
  const std::string key = data.path() + "/secret.key";
  runtimes::Peers peers;
  // The token is stored under data.path() and sealed with key; the NodeVision call below must use
  // the same pair to find and open it.
  ASSERT_TRUE(peers.AddPeerToken(data.path(), (*node)->Host(), (*node)->Token(), key));
  root.File("a.png", Png(4, 4));
  Handler h;
  h.Root = root.path();
  const std::string host = (*node)->Host();
  const std::string model = "node:" + host + "/llava";
  h.NodeCapsFn = [&](const base::Context&, const std::string&) {
    // Listing the model as able to see lets the call pass the capability check without asking the
    // node.
    return std::pair{NodeCaps{"peer", true, "", true, {model}, {}, {}}, true};
  };
  h.NodeVisionFn = [&](const base::Context& ctx, const std::string& to, const std::string& body,
                       std::chrono::milliseconds limit) -> base::Result<NodeReply> {
    auto r = runtimes::NodeVision(ctx, data.path(), "", to, limit, body, key);
    // Only a transport failure becomes an error here. An HTTP status such as 403 travels on as a
    // normal reply for the tool to interpret.
    if (!r) return base::Fail(r.error());
    return NodeReply{r->status, r->body};
  };
  // The rows cover refusals by status, a 200 that reports failure, and a body that is valid JSON
  // but no object. An error text wins even beside ok:true and is trimmed, and a missing detail
  // prints as <nil>.
  struct Case {
    int status;
    std::string body, error;  // error empty: success
  } cases[] = {
      {403, R"({"error":"refused","detail":"no grant"})",
       "node " + host + " refused the vision request (HTTP 403, refused): no grant"},
      {500, R"({"error":"boom"})", "node " + host + " refused the vision request (HTTP 500, boom): <nil>"},
      {200, R"({"ok":false,"analysis":"x"})", "node " + host + " returned no description"},
      {200, R"({"ok":true,"analysis":"x","error":" gpu lost "})", "node " + host + ": gpu lost"},
      {200, "null", "node " + host + " returned a reply this build could not read (HTTP 200)"},
      {200, R"({"ok":true,"analysis":"a dog","elapsed_ms":12.9,"thinking":"off","extra":1})", ""},
  };
  for (const auto& c : cases) {
    (*node)->SetVisionReply(c.status, c.body);
    Json r = h.Handle("vision_analyze", Json{{"path", "a.png"}, {"model", model}, {"think", true}});
    if (!c.error.empty()) {
      EXPECT_EQ(r, Json({{"error", c.error}})) << c.body;
      continue;
    }
    EXPECT_EQ(r["analysis"], "a dog");
    // 12.9 is cut to 12, not rounded.
    EXPECT_EQ(r["node_elapsed_ms"], 12);
    // Fields the tool does not know are passed through from the node's reply.
    EXPECT_EQ(r["extra"], 1);
    EXPECT_EQ(r["wire"], "node-vision");
    EXPECT_EQ(r["via"], "request");
    EXPECT_EQ(r["model"], model);
    EXPECT_EQ(r["node"], host);
  }
  auto seen = (*node)->Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.back().admitted) << seen.back().refusal;
  auto body = Json::parse(seen.back().body);
  // The node gets the bare name; the "node:<host>/" prefix only serves to find the route.
  EXPECT_EQ(body["model"], "llava");
  // The boolean true given by the caller is sent as the policy word "on".
  EXPECT_EQ(body["think"], "on");
  EXPECT_EQ(body["mime"], "image/png");
  EXPECT_TRUE(body.contains("image_b64"));
}

}  // namespace
}  // namespace tovrani::brelm::tools::vision

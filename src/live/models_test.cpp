/*
 * Drives the web server's model routes over HTTP and checks the reply texts, the saved state and
 * the files on disk. A loopback server plays the model server, hub, file hosts and engine, so the
 * server under test makes real requests to canned answers. The fixture points the server's
 * settings at that peer before starting it. Pulls and downloads answer at once with a job id, so
 * the tests poll the job list until the job leaves "running" and only then look at its result.
 */
#include "live/models.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "ctxwin/settings.hpp"
#include "live/test_util.hpp"
#include "system/storage/models.hpp"

namespace tovrani::live {
namespace {

using testing::Reply;
using testing::WebFixture;
using tovrani::testing::Eventually;

// Loopback stand-ins for the model server, the model hub, plain file hosts and the engine's
// model-stop route.
class Peers {
 public:
  // Port 0 lets the system pick a free port, so two Peers can run side by side; Base() and Addr()
  // give the address only once Listen has succeeded.
  Peers() {
    server_ = std::make_unique<net::Server>([this](net::ResponseWriter& w, net::Request& r) { Serve(w, r); });
    EXPECT_TRUE(server_->Listen("127.0.0.1:0"));
    EXPECT_TRUE(server_->Start());
  }
  // Release comes first so that a handler waiting in the slow file route can return before the
  // server is stopped.
  ~Peers() {
    Release();
    server_->Stop();
  }
  std::string Base() const { return "http://" + server_->Addr(); }
  std::string Addr() const { return server_->Addr(); }
  // A one-way latch: released_ is never set back, so a repeated call is harmless and a slow
  // request made afterwards does not wait.
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // The Authorization header and body of the latest model-stop request, kept for the test to
  // compare.
  std::string stop_auth, stop_body;
  // Atomic because a test changes these while the server's handlers may read them.
  std::atomic<bool> was_running{true};
  std::atomic<bool> shows_vision{false};
  std::string extra_tag;  // one more listed model (set under mu_ before the server is asked)
  void ListAlso(const std::string& name) {
    std::lock_guard lk(mu_);
    extra_tag = name;
  }
  // The hub's file list for repo o/r: one model, projectors in f16 and Q4_K_M, and a directory
  // entry. Tests replace it between downloads to steer the choice of projector.
  std::string tree = R"([{"type":"file","path":"m-Q4_K_M.gguf"},{"type":"file","path":"mmproj-f16.gguf"},)"
                     R"({"type":"file","path":"mmproj-Q4_K_M.gguf"},{"type":"directory","path":"sub"}])";

 private:
  void Serve(net::ResponseWriter& w, net::Request& r) {
    const std::string& p = r.path;
    if (p == "/api/tags") {
      w.Headers().Set("Content-Type", "application/json");
      std::string extra;
      {
        // The name is copied under the lock, and the reply is written after the lock is given up.
        std::lock_guard lk(mu_);
        if (!extra_tag.empty()) extra = R"(,{"name":")" + extra_tag + R"("})";
      }
      (void)w.Write(R"({"models":[{"name":"llama3:8b"},{"name":"llava:7b"})" + extra + "]}");
    } else if (p == "/api/show") {
      // Only the Ollama the settings name knows which models see.
      w.Headers().Set("Content-Type", "application/json");
      (void)w.Write(shows_vision ? R"({"capabilities":["completion","vision"]})"
                                 : R"({"capabilities":["completion"]})");
    } else if (p == "/api/pull") {
      // The model "broken" fails inside a 200 reply, through an error line in the stream. Any
      // other name reports 50 of 200, then 200 of 200, then a "success" line without counts.
      auto body = nlohmann::json::parse(r.ReadAll().value_or("{}"));
      w.Headers().Set("Content-Type", "application/x-ndjson");
      if (body["name"] == "broken") {
        (void)w.Write("{\"status\":\"pulling manifest\"}\n{\"error\":\"pull model manifest: file does not exist\"}\n");
      } else {
        (void)w.Write("{\"status\":\"pulling\",\"total\":200,\"completed\":50}\n");
        (void)w.Flush();
        (void)w.Write("{\"status\":\"verifying\",\"total\":200,\"completed\":200}\n{\"status\":\"success\"}\n");
      }
    } else if (p == "/api/model/stop") {
      // Both values are stored before the reply is written, so a caller that has the reply can
      // rely on them being set.
      stop_auth = r.header.Get("Authorization");
      stop_body = r.ReadAll().value_or("");
      w.Headers().Set("Content-Type", "application/json");
      (void)w.Write(was_running ? R"({"was_running":true})" : R"({"was_running":false})");
    } else if (p == "/api/models/o/r/tree/main") {
      (void)w.Write(tree);
    } else if (p.starts_with("/o/r/resolve/main/") || p == "/files/ok.gguf") {
      // The body is 4 + 5000 = 5004 bytes and starts with the GGUF magic. Every name below
      // resolve/main/ gets it, projectors included.
      w.Headers().Set("Content-Type", "application/octet-stream");
      (void)w.Write("GGUF" + std::string(5000, 'x'));
    } else if (p == "/files/slow.gguf") {
      (void)w.Write("GGUF");
      (void)w.Flush();
      // The flush has already sent the four magic bytes, so the download has begun but cannot end
      // until Release. The predicate also covers a Release that came before the wait.
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return released_; });
    } else if (p == "/files/page.gguf") {
      // The leading blank and the capitals are deliberate: the expected refusal shows the type as
      // "text/html; charset=utf-8", trimmed and in lower case.
      w.Headers().Set("Content-Type", " Text/HTML; charset=utf-8");
      (void)w.Write("<html>sign in</html>");
    } else if (p == "/files/htm.gguf") {
      // With a binary content type and seven bytes of body, neither the header nor the size gives
      // this page away; only its first four bytes, "<htm", do.
      w.Headers().Set("Content-Type", "application/octet-stream");
      (void)w.Write("<html>\x01");
    } else if (p == "/files/tiny.gguf") {
      // Two bytes are fewer than the four-byte magic, so this ends in the size refusal, not the
      // magic one.
      w.Headers().Set("Content-Type", "application/octet-stream");
      (void)w.Write("GG");
    } else if (p == "/files/empty.gguf") {
      // Nothing is written, which gives a successful reply with an empty body.
      w.Headers().Set("Content-Type", "application/octet-stream");
    } else {
      // Also serves as the missing file of the download test, which expects "download: HTTP 404".
      net::Error(w, "404 page not found", 404);
    }
  }
  // Guards released_ and extra_tag.
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  // Declared last so that it is destroyed first, while the mutex and condition variable its
  // handlers use still exist.
  std::unique_ptr<net::Server> server_;
};

// The web server fixture with its model server, hub and download folder redirected to loopback and
// to the test's own directory.
class ModelsTest : public WebFixture {
 protected:
  // The base SetUp runs first and Start() last: the addresses, folder and limits set in between
  // have to be in place when the server starts.
  void SetUp() override {
    WebFixture::SetUp();
    models_dir_ = dir_.path() + "/dl";
    env_.Set("TOVRANI_MODELS_DIR", models_dir_);
    // The trailing slash checks how URLs are joined: Serve compares whole paths, so a request for
    // "//api/tags" would get a 404.
    deps_.model_url = peers_.Base() + "/";
    env_.Set("HOME", dir_.path());
    deps_.model_hub = {peers_.Base(), {"127.0.0.1"}};
    settings_->rate_limit_general_per_min = 6000;  // the tests poll the job list
    Start();
  }
  // peers_ is destroyed only after TearDown, so a download still held by the slow file has to be
  // released here, before the base class shuts down.
  void TearDown() override {
    peers_.Release();
    WebFixture::TearDown();
  }
  // Waits until the job leaves "running" and returns it.
  nlohmann::json Finished(const nlohmann::json& id) {
    // Stays null when five seconds pass without the job ending. The EXPECT then fails and prints
    // the last job list, and the caller's own comparisons fail as well.
    nlohmann::json found;
    std::string last;
    EXPECT_TRUE(Eventually(
        [&] {
          last = Do("GET", "/api/models/jobs").body;
          const auto doc = nlohmann::json::parse(last);
          for (const auto& j : doc["jobs"]) {
            if (j["id"] == id && j["status"] != "running") {
              found = j;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(5)))
        << last;
    return found;
  }
  // Starts a download of a peer path and returns the reply without waiting; pass its "job" to
  // Finished for the outcome. An empty filename is left out of the request, so the route has to
  // take the name from the URL.
  nlohmann::json Download(const std::string& path, const std::string& filename = "") {
    nlohmann::json body{{"url", peers_.Base() + path}};
    if (!filename.empty()) body["filename"] = filename;
    auto r = Do("POST", "/api/models/gguf/download", body.dump());
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json();
  }
  bool PartFilesLeft() {
    // The iterator throws if the folder does not exist, so call this only after a download has
    // created it.
    for (const auto& e : std::filesystem::directory_iterator(models_dir_)) {
      if (e.path().extension() == ".part") return true;
    }
    return false;
  }

  // Built with the fixture, before SetUp runs, so its port is known when SetUp asks for Base().
  Peers peers_;
  std::string models_dir_;
};

TEST_F(ModelsTest, ListOrderPreferredModelAndCloudNamesOnce) {
  system::storage::CloudModel m;
  m.ID = "gpt-x";
  m.Provider = "openai";
  m.BaseURL = "https://api.example";
  ASSERT_TRUE(system::storage::SaveCloudModel(dir_.path(), m));
  // Covers blanks, a repeat and empty entries: "cloud:gpt-x" is already saved and must appear
  // once, "extra" gains the "cloud:" prefix, and the two empty entries vanish.
  env_.Set("TOVRANI_CLOUD_MODELS", " cloud:gpt-x , extra ,,");
  std::filesystem::create_directories(models_dir_);
  std::ofstream(models_dir_ + "/local.gguf") << "GGUF";
  // A projector is not listed as a model itself; its presence is what puts local.gguf in the
  // vision list.
  std::ofstream(models_dir_ + "/mmproj-local-f16.gguf") << "GGUF";
  auto list = Do("GET", "/api/models").Json();
  std::vector<std::string> names = list["models"];
  // Names ending in "-cli" are dropped before comparing, so the expected order holds whether or
  // not the server lists some.
  std::erase_if(names, [](const std::string& n) { return n.ends_with("-cli"); });
  EXPECT_EQ(names,
            (std::vector<std::string>{"cloud:gpt-x", "cloud:extra", "gguf:local.gguf", "llama3:8b", "llava:7b"}));
  EXPECT_EQ(list["selected_model"], "");
  EXPECT_FALSE(list.contains("nodes"));
  EXPECT_EQ(list["vision"], nlohmann::json::array({"gguf:local.gguf"}));
  for (const char* k : {"vision_unknown", "vision_cli", "vision_node_stale"}) EXPECT_TRUE(list[k].is_array()) << k;

  // The selected model moves to the front and is not repeated; the others keep their order.
  settings_->model_name = "llava:7b";
  names = Do("GET", "/api/models").Json()["models"].get<std::vector<std::string>>();
  EXPECT_EQ(names.front(), "llava:7b");
  std::erase_if(names, [](const std::string& n) { return n.ends_with("-cli"); });
  EXPECT_EQ(names,
            (std::vector<std::string>{"llava:7b", "cloud:gpt-x", "cloud:extra", "gguf:local.gguf", "llama3:8b"}));
  // A selected model that no source lists is still reported as selected but is not added to the
  // list.
  settings_->model_name = "absent:1b";
  auto absent = Do("GET", "/api/models").Json();
  EXPECT_EQ(absent["selected_model"], "absent:1b");
  EXPECT_EQ(std::count(absent["models"].begin(), absent["models"].end(), "absent:1b"), 0);
}

TEST_F(ModelsTest, VisionIsAskedOfTheSettingsOllama) {
  // The listed models come from the start-time model server; whether one sees is asked of the
  // Ollama the settings name now.
  Peers settings_ollama;
  // peers_ keeps answering without vision, so the probe model can only reach the vision list
  // through this second server's answer.
  settings_ollama.shows_vision = true;
  peers_.ListAlso("vision-probe-" + std::to_string(::getpid()) + ":1b");
  settings_->ollama_url = settings_ollama.Base() + "/";
  const auto list = Do("GET", "/api/models").Json();
  const std::string want = "vision-probe-" + std::to_string(::getpid()) + ":1b";
  EXPECT_NE(std::find(list["vision"].begin(), list["vision"].end(), want), list["vision"].end()) << list.dump();
  // settings_ollama ends with this test body while the fixture lives on, so the settings must not
  // keep pointing at it.
  settings_->ollama_url.clear();
}

TEST_F(ModelsTest, CustomModelsAndKeys) {
  EXPECT_EQ(Do("GET", "/api/models/provider-presets").Json()["presets"].size(), 8u);
  // The third id is nothing but a prefix and a blank, so no id remains; the last body is valid
  // JSON but not an object.
  struct Case {
    std::string body;
    int status;
    std::string text;
  } refused[] = {
      {R"({"id":"c1","provider":"custom"})", 400, "base_url is required for custom providers\n"},
      {R"({"id":"c1","provider":"groq","tier":"Small"})", 400,
       "tier must be tiny/small/medium/large or empty (auto-infer)\n"},
      {R"({"id":"cloud: ","provider":"groq"})", 400, "cloud model id is required\n"},
      {"[1]", 400, "bad request\n"},
  };
  for (const auto& c : refused) {
    auto r = Do("POST", "/api/models/custom/add", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  EXPECT_EQ(Do("GET", "/api/models/custom/add").body, "POST only\n");
  EXPECT_EQ(Do("POST", "/api/models/custom").body, "GET only (add via /api/models/custom/add)\n");

  auto added = Do("POST", "/api/models/custom/add", R"({"id":"llama-70b","provider":"groq","api_key":"sk-secret-1"})");
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.Json()["model"]["base_url"], "https://api.groq.com/openai");
  EXPECT_EQ(added.Json()["model"]["has_key"], true);
  EXPECT_EQ(added.body.find("sk-secret"), std::string::npos);
  // An add without a key keeps the saved one and says so.
  auto again = Do("POST", "/api/models/custom/add", R"({"id":"llama-70b","provider":"groq","tier":"large"})");
  EXPECT_EQ(again.Json()["model"]["has_key"], true);
  auto listed = Do("GET", "/api/models/custom");
  EXPECT_EQ(listed.Json()["models"][0]["has_key"], true);
  EXPECT_EQ(listed.body.find("api_key"), std::string::npos);

  // One unsaved id refuses the whole batch: "ghost" is named in the reply, and the valid llama-70b
  // entry is not applied either, as the stored key shows.
  auto unsaved = Do("POST", "/api/models/custom/keys", R"({"keys":{"llama-70b":"sk-new","ghost":"sk-other"}})");
  EXPECT_EQ(unsaved.status, 400);
  EXPECT_NE(unsaved.body.find("ghost"), std::string::npos);
  EXPECT_EQ(system::storage::CloudCreds(dir_.path(), "cloud:llama-70b", Settings().KeyFile()).second, "sk-secret-1");
  auto rotated = Do("POST", "/api/models/custom/keys", R"({"keys":{"cloud:llama-70b":"sk-new"}})");
  EXPECT_EQ(rotated.body, "{\"ok\":true,\"updated\":[\"llama-70b\"]}\n");
  EXPECT_EQ(system::storage::CloudCreds(dir_.path(), "cloud:llama-70b", Settings().KeyFile()).second, "sk-new");

  EXPECT_EQ(Do("POST", "/api/models/custom/remove", R"({"id":"cloud:llama-70b"})").status, 200);
  // Removing an id that was never saved succeeds too, so a repeated removal is no error.
  EXPECT_EQ(Do("POST", "/api/models/custom/remove", R"({"id":"never-saved"})").status, 200);
  EXPECT_EQ(Do("GET", "/api/models/custom").Json()["models"].size(), 0u);
}

TEST_F(ModelsTest, ModelConfigPatchAndRestart) {
  // In a query string "+" stands for a blank, so this id is present but empty once trimmed.
  EXPECT_EQ(Do("GET", "/api/model/config?id=+").body, "id query param required\n");
  EXPECT_EQ(Do("PUT", "/api/model/config").body, "GET or POST only\n");
  EXPECT_EQ(Do("POST", "/api/model/config", R"({"id":7})").body, "body must be {id, ...config}\n");
  auto saved = Do("POST", "/api/model/config", R"({"id":"llama3:8b","thinking":"on","max_output":512})");
  EXPECT_EQ(saved.body, "{\"ok\":true,\"id\":\"llama3:8b\",\"config\":{\"thinking\":\"on\",\"max_output\":512}}\n");
  // A model with no known window has null defaults.
  EXPECT_EQ(Do("GET", "/api/model/config?id=llama3:8b").body,
            R"({"id":"llama3:8b","config":{"thinking":"on","max_output":512},"defaults":null})"
            "\n");
  // A value of the wrong type must leave the saved config as it was: no window is stored and
  // thinking stays "on".
  auto bad = Do("POST", "/api/model/config", R"({"id":"llama3:8b","num_ctx":"big"})");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(system::storage::GetModelConfig(dir_.path(), "llama3:8b").NumCtx, 0);
  EXPECT_EQ(system::storage::GetModelConfig(dir_.path(), "llama3:8b").Thinking, "on");
  // A post replaces the saved config instead of merging into it, so an id alone clears everything.
  EXPECT_EQ(Do("POST", "/api/model/config", R"({"id":"llama3:8b"})").Json()["config"], nlohmann::json::object());
  EXPECT_TRUE(system::storage::GetModelConfig(dir_.path(), "llama3:8b").Empty());

  // A window change of a local model the engine is running stops that server.
  settings_->api_token = "code";
  // Records gguf:m.gguf with a window of 4096, the figure that the posted num_ctx values below are
  // weighed against.
  ctxwin::Settings s;
  s.Model = "gguf:m.gguf";
  s.Runtime = "gguf";
  s.ContextWindow = 4096;
  ctxwin::SaveSettings(dir_.path(), s);
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer code"}};
  EXPECT_EQ(Do("GET", "/api/model/config?id=gguf:m.gguf", "", auth).body,
            R"({"id":"gguf:m.gguf","config":{},"defaults":{"advertised_num_ctx":0,"default_num_ctx":4096,)"
            R"("runtime":"gguf","source":"","managed_by_harness":false,"max_output":0}})"
            "\n");
  auto no_engine = Do("POST", "/api/model/config", R"({"id":"gguf:m.gguf","num_ctx":8192})", auth).Json();
  EXPECT_EQ(no_engine["restart"], "engine not reachable — the new context window applies on the model's next load");
  // The engine address is one of the start-time dependencies, so the server is restarted after the
  // change.
  deps_.engine_addr = peers_.Addr();
  Restart();
  // 8192 was already saved by the previous post, yet the stop is still sent: what counts is the
  // difference from the recorded 4096, not from the last saved config.
  auto restart_reply = Do("POST", "/api/model/config", R"({"id":"gguf:m.gguf","num_ctx":8192})", auth);
  // The restart keys follow the saved config.
  EXPECT_EQ(restart_reply.body, R"({"ok":true,"id":"gguf:m.gguf","config":{"num_ctx":8192},"restarted":true,)"
                                R"("restart":"llama-server stopped so your context window (8192) applies — it )"
                                R"(relaunches on the next message"})"
                                "\n");
  auto restarted = restart_reply.Json();
  EXPECT_EQ(restarted["restarted"], true);
  EXPECT_EQ(restarted["restart"],
            "llama-server stopped so your context window (8192) applies — it relaunches on the next message");
  EXPECT_EQ(peers_.stop_auth, "Bearer code");
  EXPECT_EQ(peers_.stop_body, "{\"model\":\"gguf:m.gguf\"}");
  // The engine now answers that nothing was running, so the reply carries restarted as false.
  peers_.was_running = false;
  auto idle = Do("POST", "/api/model/config", R"({"id":"gguf:m.gguf","num_ctx":8192})", auth).Json();
  EXPECT_EQ(idle["restarted"], false);
  // 4096 equals the recorded window, so no stop is needed and the reply has no restart key. The
  // next post has none either, because the recorded settings are for another model.
  auto same = Do("POST", "/api/model/config", R"({"id":"gguf:m.gguf","num_ctx":4096})", auth).Json();
  EXPECT_FALSE(same.contains("restart"));
  auto unseen = Do("POST", "/api/model/config", R"({"id":"gguf:other.gguf","num_ctx":8192})", auth).Json();
  EXPECT_FALSE(unseen.contains("restart"));
}

TEST_F(ModelsTest, DownloadsEndDoneOrWithTheirTextsAndLeaveNoPartFile) {
  auto ok = Download("/files/ok.gguf");
  EXPECT_EQ(ok["dest"], models_dir_ + "/ok.gguf");
  EXPECT_EQ(Finished(ok["job"])["status"], "done");
  EXPECT_EQ(std::filesystem::file_size(models_dir_ + "/ok.gguf"), 5004u);

  struct Case {
    std::string path, detail;
  } failures[] = {
      {"/files/page.gguf",
       "URL returned an HTML page (Content-Type \"text/html; charset=utf-8\"), not a .gguf — use a DIRECT download link "
       "(e.g. Hugging Face …/resolve/main/model.gguf), not a page URL"},
      {"/files/htm.gguf",
       "not a GGUF file: download began with \"<htm\" (bytes [60 104 116 109]), expected magic \"GGUF\" — the URL likely "
       "returned an HTML/login/404 page, not the model. Nothing was saved"},
      {"/files/empty.gguf", "download too small to be a GGUF (0 bytes) — the URL did not return a model file"},
      {"/files/tiny.gguf", "download too small to be a GGUF (2 bytes) — the URL did not return a model file"},
      {"/files/missing.gguf", "download: HTTP 404"},
  };
  // Each failure still starts with a 200 and a job; the refusal shows up only in the job's detail.
  // substr(6) cuts "/files", leaving "/page.gguf" to append to the folder.
  for (const auto& c : failures) {
    auto job = Finished(Download(c.path)["job"]);
    EXPECT_EQ(job["status"], "error") << c.path;
    EXPECT_EQ(job["detail"], c.detail) << c.path;
    EXPECT_FALSE(std::filesystem::exists(models_dir_ + c.path.substr(6))) << c.path;
  }
  EXPECT_FALSE(PartFilesLeft());
  // Bytes 0 and 127 lie outside 32..126 and turn into dots, while the quote is escaped. The length
  // 3 keeps the leading zero byte, and "A" is added separately because "\x7fA" would be read as
  // one longer hex escape.
  EXPECT_EQ(MagicText(std::string("\0\"\x7f", 3) + "A"), "\".\\\".A\" (bytes [0 34 127 65])");
}

TEST_F(ModelsTest, DownloadRequestsRefusedOrRenamed) {
  struct Case {
    std::string body, text;
  } refused[] = {
      {R"({"url":"ftp://x/a.gguf"})", "url must be a direct http(s) link to a .gguf file\n"},
      {R"({"url":"not a url"})", "url must be a direct http(s) link to a .gguf file\n"},
      {R"({"url":"https://h/dl?id=3"})", "filename must end in .gguf (pass filename= when the URL hides it)\n"},
      {R"({"url":"https://h/a.bin","filename":"a.txt"})",
       "filename must end in .gguf (pass filename= when the URL hides it)\n"},
      {R"({"url":5})", "bad request\n"},
  };
  for (const auto& c : refused) {
    auto r = Do("POST", "/api/models/gguf/download", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  // Folders in filename are dropped and the name keeps its case.
  auto renamed = Download("/files/ok.gguf", "../../x/Model.GGUF");
  EXPECT_EQ(renamed["dest"], models_dir_ + "/Model.GGUF");
  EXPECT_EQ(Finished(renamed["job"])["status"], "done");

  // The slow file holds this job in "running", so the second request for the same destination is
  // sure to meet it and get the 409.
  auto slow = Download("/files/slow.gguf");
  auto second =
      Do("POST", "/api/models/gguf/download", nlohmann::json{{"url", peers_.Base() + "/files/slow.gguf"}}.dump());
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "already downloading slow.gguf\n");
  auto jobs = Do("GET", "/api/models/jobs").Json()["jobs"];
  EXPECT_EQ(jobs[0]["id"], slow["job"]);  // newest first
  EXPECT_EQ(jobs[0]["status"], "running");
  // Once released, the reply ends after just "GGUF"; those four bytes are enough for the job to
  // end as done.
  peers_.Release();
  EXPECT_EQ(Finished(slow["job"])["status"], "done");
}

TEST_F(ModelsTest, HubDownloadFetchesTheMatchingProjector) {
  // The model's Q4_K_M tag selects the projector with the same tag, although the f16 one comes
  // earlier in the list.
  auto r = Download("/o/r/resolve/main/m-Q4_K_M.gguf");
  ASSERT_TRUE(r.contains("projector")) << r.dump();
  EXPECT_EQ(r["projector"]["file"], "mmproj-Q4_K_M.gguf");
  EXPECT_EQ(Finished(r["projector"]["job"])["status"], "done");
  EXPECT_EQ(Finished(r["job"])["status"], "done");
  EXPECT_TRUE(std::filesystem::exists(models_dir_ + "/mmproj-Q4_K_M.gguf"));

  peers_.tree = R"([{"type":"file","path":"m.gguf"},{"type":"file","path":"mmproj-model-bf16.gguf"},)"
                R"({"type":"file","path":"mmproj-model-f32.gguf"}])";
  // No projector carries the IQ3_XXS tag, so the choice falls back to the f16 match ahead of f32.
  auto f16 = Download("/o/r/resolve/main/m-IQ3_XXS.gguf");
  EXPECT_EQ(f16["projector"]["file"], "mmproj-model-bf16.gguf");  // "f16" is found inside "bf16"
  Finished(f16["job"]);
  Finished(f16["projector"]["job"]);

  // An unreadable file list does not fail the model's download; the reply carries a note instead.
  // Only the start of the note is compared, since the rest is the parser's own text.
  peers_.tree = "not json";
  auto note = Download("/o/r/resolve/main/m2.gguf");
  EXPECT_FALSE(note.contains("projector"));
  EXPECT_EQ(note["projector_note"].get<std::string>().rfind(
                "could not read the repo's file list (repo file list unreadable: ", 0),
            0u);
  Finished(note["job"]);
  // A projector link itself looks up nothing.
  auto proj = Download("/o/r/resolve/main/mmproj-x.gguf");
  EXPECT_FALSE(proj.contains("projector_note"));
  Finished(proj["job"]);
}

TEST_F(ModelsTest, PullsReportProgressAndErrors) {
  EXPECT_EQ(Do("POST", "/api/models/pull", R"({"model":"  "})").body, "model name is required\n");
  EXPECT_EQ(Do("GET", "/api/models/pull").body, "POST only\n");
  // The blanks around the name are trimmed, as the job's target shows. Progress ends at 200 / 200
  // = 1.0 and is kept although the final "success" line has no counts.
  auto ok = Do("POST", "/api/models/pull", R"({"model":" qwen3:4b "})").Json();
  auto done = Finished(ok["job"]);
  EXPECT_EQ(done["status"], "done");
  EXPECT_EQ(done["target"], "qwen3:4b");
  EXPECT_EQ(done["progress"], 1.0);
  EXPECT_EQ(done["detail"], "success");
  // The pull request itself succeeds, so the job has to take its error from the stream's error
  // line, replacing the earlier "pulling manifest" detail.
  auto broken = Finished(Do("POST", "/api/models/pull", R"({"model":"broken"})").Json()["job"]);
  EXPECT_EQ(broken["status"], "error");
  EXPECT_EQ(broken["detail"], "pull model manifest: file does not exist");
}

}  // namespace
}  // namespace tovrani::live

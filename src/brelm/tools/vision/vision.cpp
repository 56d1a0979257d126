/*
 * Answers a vision_analyze call by having a model describe one image. Handle loads the image,
 * settles budgets and thinking policy, picks a model and then chooses a route by the model's name:
 * a paired node, a command-line agent, or a provider that takes the image in the message. One
 * deadline covers the picking, the resolving and the request itself. The routes return a JSON
 * object with the analysis, or an error text; a blank analysis counts as a failure on all three.
 */
#include "brelm/tools/vision/vision.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"

namespace tovrani::brelm::tools::vision {

namespace {

using Clock = std::chrono::steady_clock;

// A missing key, a value of another type and arguments that are no object all give "", so callers
// treat them alike as absent.
std::string str(const Json& args, std::string_view key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An integer as is, a float cut toward zero; anything else is 0 (absent).
int64_t num(const Json& args, std::string_view key) {
  if (!args.is_object()) return 0;
  auto it = args.find(key);
  if (it == args.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    // The bound lies below 2^53, where a double still holds whole numbers exactly, and it keeps
    // the cast to int64_t defined. 500.9 gives 500; infinity and NaN give 0.
    return std::isfinite(d) && std::fabs(d) < 9e15 ? static_cast<int64_t>(d) : 0;
  }
  return 0;
}

// Whole seconds of a positive decimal integer, else 0.
int envSeconds(const base::env::Vars& vars, const char* name) {
  std::string t(base::TrimSpace(vars.GetOr(name)));
  if (t.empty()) return 0;
  std::size_t i = t[0] == '+' || t[0] == '-' ? 1 : 0;
  // At most nine digits are accepted, so std::stoi below cannot overflow: 999999999 still fits an
  // int. "+30" gives 30, while "30s", "-5" and a lone "+" give 0.
  if (i == t.size() || t.size() - i > 9) return 0;
  for (std::size_t k = i; k < t.size(); ++k) {
    if (t[k] < '0' || t[k] > '9') return 0;
  }
  if (t[0] == '-') return 0;
  int v = std::stoi(t.substr(i));
  return v < 1 ? 0 : v;
}

int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Rounds to the nearest second for messages: 1499 ms gives 1 s, 1500 ms gives 2 s.
std::string roundedSince(Clock::time_point t) {
  auto ms = msSince(t);
  return base::FormatDuration(std::chrono::seconds((ms + 500) / 1000));
}

// Called after a failed request to tell a timeout from other errors. It compares with base::Clock,
// the clock the deadline is expressed in, not with the Clock alias above. A context without a
// deadline has never run out.
bool deadlinePassed(const base::Context& ctx) {
  auto d = ctx.Deadline();
  return d && base::Clock::now() >= *d;
}

// %v of a reply value: a text as it stands, a missing value as "<nil>".
std::string plain(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "<nil>";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Looks for the dot only after the last slash, so a dot in a folder name does not count:
// "/a.b/photo.JPG" gives ".jpg" and "/a.b/photo" falls back to ".png".
std::string extOf(const std::string& path) {
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  auto dot = base.rfind('.');
  if (dot == std::string::npos) return ".png";
  return base::ToLower(base.substr(dot));
}

}  // namespace

Endpoint EndpointFromEnv() { return EndpointFromEnv(base::env::Vars{}); }

Endpoint EndpointFromEnv(const base::env::Vars& vars) {
  Endpoint e;
  e.Model = std::string(base::TrimSpace(vars.GetOr("TOVRANI_VISION_MODEL")));
  e.TimeoutS = envSeconds(vars, "TOVRANI_VISION_TIMEOUT_S");
  e.ProbeTimeoutS = envSeconds(vars, "TOVRANI_VISION_PROBE_TIMEOUT_S");
  return e;
}

// An unset callback or an unknown word gives "auto", so the result is one of exactly three values
// and describeLocal can branch on it.
std::string Handler::thinkingPolicy() const {
  if (!ThinkingFn) return "auto";
  std::string p = base::ToLower(base::TrimSpace(ThinkingFn()));
  return p == "off" || p == "on" || p == "auto" ? p : "auto";
}

// Returns (answer, thinking) token budgets. Each default is replaced on its own, and only by a
// positive setting: (0, 3000) gives (1000, 3000). One call of BudgetFn supplies both numbers, so
// they come from the same load of the settings.
std::pair<int, int> Handler::budgets() const {
  int answer = 1000, thinking = 2500;
  if (BudgetFn) {
    auto [a, t] = BudgetFn();
    if (a > 0) answer = a;
    if (t > 0) thinking = t;
  }
  return {answer, thinking};
}

// Checks run from cheap to costly: arguments first, then the image, and only then the model, so a
// bad path is reported before a model is looked for. Failures are returned as error objects.
Json Handler::Handle(std::string_view tool, const Json& args) {
  if (tool != "vision_analyze") return brelm::Err("Unknown tool: " + std::string(tool));
  std::string ref(base::TrimSpace(str(args, "url")));
  // A model that sends path instead of url is served just the same.
  if (ref.empty()) ref = std::string(base::TrimSpace(str(args, "path")));
  if (ref.empty()) return brelm::Err("url is required (the image's local file path or a data:/https: URL)");

  std::string prompt(base::TrimSpace(str(args, "prompt")));
  const int64_t max_tokens = num(args, "max_tokens"), thinking_max = num(args, "thinking_max_tokens");
  auto [answer_default, thinking_default] = budgets();

  auto image = imageRef(ref);
  if (!image) return brelm::Err(image.error().Message());

  // The thinking budget falls back from its own argument to max_tokens and then to the setting.
  // With max_tokens 6000 alone, thinking gets 6000 and the answer is capped at 4000. The caps also
  // make the later casts to int lossless.
  int64_t thinking = thinking_max >= 1 ? thinking_max : max_tokens >= 1 ? max_tokens : thinking_default;
  thinking = std::min<int64_t>(thinking, 8000);
  int64_t answer = max_tokens >= 1 ? max_tokens : answer_default;
  answer = std::min<int64_t>(answer, 4000);

  // imageRef passes http and https addresses through, and they end here; beyond this point the URL
  // is a data URL that splitDataURL can take apart.
  if (!base::HasPrefix(image->URL, "data:")) {
    return brelm::Err(
        "remote image URLs are not fetched by the vision tool — download the image into the project (web_fetch_raw) "
        "and pass its local path");
  }
  auto [mime, payload] = splitDataURL(image->URL);

  std::string policy = thinkingPolicy();
  // The call's own think argument overrides the stored policy, as a boolean or as one of the three
  // words. Any other value is ignored and the stored policy stands.
  if (args.is_object()) {
    if (auto it = args.find("think"); it != args.end()) {
      if (it->is_boolean()) {
        policy = it->get<bool>() ? "on" : "off";
      } else if (it->is_string()) {
        std::string t = base::ToLower(base::TrimSpace(it->get<std::string>()));
        if (t == "on" || t == "off" || t == "auto") policy = t;
      }
    }
  }

  const auto limit = std::chrono::milliseconds(std::chrono::seconds(Config.TimeoutS >= 1 ? Config.TimeoutS : 600));
  // A fresh request context: the description does not end with the calling turn.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  // Releases the context on every return path below, including the early errors.
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};

  auto picked = pickedModel(ctx, args);
  if (!picked) return brelm::Err(picked.error().Message());
  if (prompt.empty()) prompt = "Describe this image in detail.";
  const std::string& model = picked->Model;

  // Tested before Resolve and before the "-cli" suffix, because the node runs the model itself: a
  // node model needs no local provider, and one whose name ends in "-cli" still goes to its node.
  if (base::HasPrefix(model, "node:")) {
    return describeOnNode(ctx, model, picked->Via, prompt, mime, payload, policy, static_cast<int>(answer),
                          static_cast<int>(thinking), limit);
  }
  if (!Resolve) {
    return brelm::Err(
        "vision tool has no model runtime wired (Resolve seam missing) — a Tovrani build defect, not a configuration "
        "problem");
  }
  auto resolved = Resolve(ctx, model);
  // A successful resolve can still carry a null provider, which is reported as its own cause.
  if (!resolved || !resolved->first) {
    std::string why = resolved ? std::string("no provider") : resolved.error().Message();
    return brelm::Err(fmt::format("vision model {} could not be resolved: {}", base::QuoteGo(model), why));
  }
  // The agent gets the file's path rather than the payload, so an image given as a data URL cannot
  // take this route.
  if (base::HasSuffix(model, "-cli")) {
    return describeWithCLI(ctx, *resolved->first, model, resolved->second, picked->Via, prompt, image->Path, limit);
  }
  return describeLocal(ctx, *resolved->first, model, resolved->second, picked->Via, prompt, mime, payload, policy,
                       static_cast<int>(answer), static_cast<int>(thinking), limit);
}

Json Handler::describeLocal(const base::Context& ctx, provider::Provider& p, const std::string& model,
                            const std::string& resolved, const std::string& via, const std::string& prompt,
                            const std::string& mime, const std::string& payload, const std::string& policy, int answer,
                            int thinking, std::chrono::milliseconds limit) const {
  // One entry per request, true meaning with thinking. Under "auto" the plain request goes first
  // with the answer budget, and the thinking one follows only if the first came back blank.
  std::vector<bool> attempts;
  if (policy == "on") {
    attempts = {true};
  } else if (policy == "auto") {
    attempts = {false, true};
  } else {
    attempts = {false};
  }
  std::vector<provider::Message> msgs(1);
  msgs[0].Role = "user";
  msgs[0].Content = prompt;
  // The image travels as the bare base64 payload, with its media type in the parallel list at the
  // same index.
  msgs[0].Images = {payload};
  msgs[0].ImageMIMEs = {mime};
  const auto start = Clock::now();
  std::size_t thought = 0;
  int made = 0;
  for (bool think : attempts) {
    ++made;
    // Declared inside the loop, so the length reported on failure is that of the last attempt. It
    // has to live through the Chat call, since OnThink holds a reference to it.
    std::string thinking_text;
    provider::ChatOptions opts;
    opts.Think = think;
    if (!think) opts.Effort = "off";
    opts.MaxTokens = think ? thinking : answer;
    opts.OnThink = [&thinking_text](const std::string& t) { thinking_text += t; };
    auto resp = p.Chat(ctx, resolved, msgs, {}, std::move(opts));
    // A failed request ends the whole call; only a blank answer leads to the next attempt. The
    // attempts share one context, so a slow first one leaves less time for the second.
    if (!resp) {
      if (deadlinePassed(ctx)) {
        return brelm::Err(fmt::format(
            "vision request timed out after {} (limit {} — raise TOVRANI_VISION_TIMEOUT_S, or use a smaller image / "
            "faster vision model)",
            roundedSince(start), base::FormatDuration(limit)));
      }
      return brelm::Err("vision request failed: " + resp.error().Message());
    }
    thought = thinking_text.size();
    // Only the test uses the trimmed text; the analysis is returned with its whitespace as the
    // model wrote it.
    if (!base::TrimSpace(resp->Content).empty()) {
      return Json{{"ok", true},
                  {"model", model},
                  {"resolved_model", resolved},
                  {"via", via},
                  {"thinking", think ? "on" : "off"},
                  {"attempts", made},
                  {"elapsed_ms", msSince(start)},
                  {"analysis", resp->Content}};
    }
  }
  // True for both "on" and "auto", whose last attempt was made with thinking, so the message names
  // the thinking budget. With "off" the answer budget was the one in force.
  if (attempts.back()) {
    return brelm::Err(fmt::format(
        "vision model {} returned no description after {} attempt(s) ({} chars of thinking captured, {}-token budget) "
        "— raise vision_thinking_max_tokens or pick another vision model",
        base::QuoteGo(model), made, thought, thinking));
  }
  return brelm::Err(fmt::format(
      "vision model {} returned no description with thinking off ({}-token budget) — set the vision thinking policy "
      "to auto or on, or pick another vision model",
      base::QuoteGo(model), answer));
}

// Sends prompt and image to the paired node and reuses its JSON reply as the result, overwriting
// the fields that must be seen from this host.
Json Handler::describeOnNode(const base::Context& ctx, const std::string& model, const std::string& via,
                             const std::string& prompt, const std::string& mime, const std::string& payload,
                             const std::string& policy, int answer, int thinking,
                             std::chrono::milliseconds limit) const {
  if (!NodeVisionFn) {
    return brelm::Err(
        "remote nodes are not wired in this host (NodeVisionFn seam missing) — a Tovrani build defect, not a "
        "configuration problem");
  }
  auto ref = parseNodeRef(model);
  if (!ref) return brelm::Err("a remote model is written node:<host>/<model>");
  // host and node_model are references into ref, which therefore has to stay alive to the end of
  // the method.
  const auto& [host, node_model] = *ref;
  base::json::Object req;
  req.Add("model", node_model).Add("prompt", prompt).Add("image_b64", payload).Add("mime", mime);
  if (!policy.empty()) req.Add("think", policy);
  if (answer != 0) req.Add("max_tokens", answer);
  if (thinking != 0) req.Add("thinking_max_tokens", thinking);
  const auto start = Clock::now();
  auto reply = NodeVisionFn(ctx, host, req.Marshal(), limit);
  if (!reply) {
    if (deadlinePassed(ctx)) {
      return brelm::Err(
          fmt::format("node {} did not answer the vision request within {} (limit {} — raise "
                      "TOVRANI_VISION_TIMEOUT_S)",
                      host, roundedSince(start), base::FormatDuration(limit)));
    }
    return brelm::Err(fmt::format("node {} could not be reached: {}", host, reply.error().Message()));
  }
  auto doc = base::json::Parse(reply->Body);
  // The reply must be a JSON object, as all lookups below and the fields added at the end depend
  // on it.
  if (!doc || !doc->is_object()) {
    return brelm::Err(fmt::format("node {} returned a reply this build could not read (HTTP {})", host, reply->Status));
  }
  Json r = std::move(*doc);
  // Checked after parsing so that the node's own error and detail texts can be quoted; a field it
  // left out shows as "<nil>".
  if (reply->Status != 200) {
    return brelm::Err(fmt::format("node {} refused the vision request (HTTP {}, {}): {}", host, reply->Status,
                                  plain(r, "error"), plain(r, "detail")));
  }
  // A node can report an error under status 200 as well. A blank error text is ignored, and the
  // checks below decide.
  if (auto e = r.find("error"); e != r.end() && e->is_string() && !base::TrimSpace(e->get<std::string>()).empty()) {
    return brelm::Err(fmt::format("node {}: {}", host, base::TrimSpace(e->get<std::string>())));
  }
  auto ok = r.find("ok");
  auto analysis = r.find("analysis");
  // ok must be the boolean true, not merely present, and analysis must be text that is not blank.
  // Each type is tested before the value is read.
  if (ok == r.end() || !ok->is_boolean() || !ok->get<bool>() || analysis == r.end() || !analysis->is_string() ||
      base::TrimSpace(analysis->get<std::string>()).empty()) {
    return brelm::Err(fmt::format("node {} returned no description", host));
  }
  // Keeps the node's own time before elapsed_ms is overwritten below. If the node reports 1800 and
  // the whole exchange took 2100, the result holds 1800 in node_elapsed_ms and 2100 in elapsed_ms.
  // This step has to stay ahead of that assignment.
  if (auto el = r.find("elapsed_ms"); el != r.end() && el->is_number()) {
    r["node_elapsed_ms"] = el->is_number_float() ? static_cast<int64_t>(el->get<double>()) : el->get<int64_t>();
  }
  r["node"] = host;
  r["wire"] = "node-vision";
  r["via"] = via;
  r["model"] = model;
  r["elapsed_ms"] = msSince(start);
  return r;
}

// Places a copy of the image inside the project root, names that file in the prompt and lets the
// agent open it. The message itself carries no image data.
Json Handler::describeWithCLI(const base::Context& ctx, provider::Provider& p, const std::string& model,
                              const std::string& resolved, const std::string& via, const std::string& prompt,
                              const std::string& image_path, std::chrono::milliseconds limit) const {
  const std::string r(base::TrimSpace(root()));
  if (r.empty()) return brelm::Err("vision via a CLI harness needs a project root to place the image in");
  if (image_path.empty()) return brelm::Err("cannot read image: a data URL names no file to hand to the harness");
  // Read and fitted again from the file, since this route receives only the path and not the bytes
  // imageRef prepared.
  auto bytes = base::ReadRegularFile(image_path, kMaxFileBytes);
  if (!bytes) return brelm::Err("cannot read image: " + bytes.error().Message());
  auto fitted = fitImage(*bytes);
  if (!fitted) return brelm::Err("image cannot be auto-downscaled for the harness: " + fitted.error().Message());

  const std::string dir = r + "/.tovrani-vision";
  // The staging folder is made here; an existing one must be a real folder, not a link.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    // Reached when mkdir fails for a reason other than an existing entry, such as a missing parent
    // folder, which MakeDirs is then asked to create.
    if (auto st = base::MakeDirs(dir, static_cast<std::filesystem::perms>(0700)); !st) {
      return brelm::Err("cannot stage image for the harness: " + st.error().Message());
    }
  }
  struct stat st {};
  // lstat describes the entry itself, so a link fails the folder test even when it points to a
  // folder.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return brelm::Err("cannot stage image for the harness: " + dir + " is not a folder");
  }
  // A re-encoded image is a JPEG whatever its name said: a shrunk "a.png" is staged with ".jpg".
  // Untouched bytes keep their own extension.
  const std::string ext = fitted->Reencoded ? ".jpg" : extOf(image_path);
  const std::string staged = dir + fmt::format("/img-{}{}", base::NowUnixNano(), ext);
  if (auto w = base::WriteFileAtomic(staged, fitted->Bytes, static_cast<std::filesystem::perms>(0600)); !w) {
    return brelm::Err("cannot stage image for the harness: " + w.error().Message());
  }
  // Removes the staged copy on every return from here on. It is destroyed only after Chat has
  // returned, as the agent needs the file while it works; the folder stays.
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove_at_end{staged};

  std::vector<provider::Message> msgs(1);
  msgs[0].Role = "user";
  msgs[0].Content = fmt::format(
      "{}\n\nThe image is the file {} (inside this workspace). Look at it with your own tools and reply with the "
      "description only.",
      prompt, staged);
  // Started after staging, so elapsed_ms covers the agent's work and not the reading or shrinking
  // of the image.
  const auto start = Clock::now();
  // Default options: the token budgets and the thinking policy are not passed on to the agent, and
  // the result reports thinking as "harness" instead of on or off.
  auto resp = p.Chat(ctx, resolved, msgs, {}, provider::ChatOptions{});
  if (!resp) {
    if (deadlinePassed(ctx)) {
      return brelm::Err(
          fmt::format("vision request via {} timed out after {} (limit {} — raise TOVRANI_VISION_TIMEOUT_S)", model,
                      roundedSince(start), base::FormatDuration(limit)));
    }
    return brelm::Err("vision request via " + model + " failed: " + resp.error().Message());
  }
  if (base::TrimSpace(resp->Content).empty()) {
    return brelm::Err(fmt::format(
        "vision model {} (a CLI harness) returned no description — it may not be able to view images with its tools; "
        "pick a local or cloud vision model",
        base::QuoteGo(model)));
  }
  return Json{{"ok", true},
              {"model", model},
              {"resolved_model", resolved},
              {"via", via},
              {"thinking", "harness"},
              {"attempts", 1},
              {"elapsed_ms", msSince(start)},
              {"analysis", resp->Content},
              {"wire", "cli-native-tools"}};
}

}  // namespace tovrani::brelm::tools::vision

// Which model looks at an image, and whether a named model can see.
#include <fmt/format.h>

#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "brelm/tools/vision/vision.hpp"
#include "net/http_client.hpp"

namespace tovrani::brelm::tools::vision {

namespace {

// Replies of the model server are small; anything past this is not read.
constexpr std::size_t kProbeReplyCap = 4u << 20;

// Compares whole strings without regard to case: "Vision" matches "vision", but "vision-pro" does
// not.
bool hasFold(const std::vector<std::string>& list, std::string_view name) {
  for (const auto& v : list) {
    if (base::EqualFold(v, name)) return true;
  }
  return false;
}

net::Client probeClient(std::chrono::seconds limit) {
  net::Client c;
  c.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  return c;
}

}  // namespace

// Zero or a negative setting falls back to 15 seconds.
std::chrono::seconds Handler::probeLimit() const {
  return std::chrono::seconds(Config.ProbeTimeoutS > 0 ? Config.ProbeTimeoutS : 15);
}

// Splits at the first slash, so "node:Mac/org/Model" gives "mac" and "org/Model": the host is
// lower-cased, the model keeps its case and any further slashes. A missing slash, or nothing on
// either side of it, gives nullopt.
std::optional<std::pair<std::string, std::string>> parseNodeRef(std::string_view name) {
  if (!base::HasPrefix(name, "node:")) return std::nullopt;
  std::string_view rest = name.substr(5);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= rest.size()) return std::nullopt;
  return std::pair{base::ToLower(base::TrimSpace(rest.substr(0, slash))),
                   std::string(base::TrimSpace(rest.substr(slash + 1)))};
}

// A model named in the request wins over all other choices. It is refused only on a certain no; an
// uncertain verdict lets it through to be tried. A refusal ends here and does not fall back to
// another model. A blank or non-string value counts as not named.
base::Result<Picked> Handler::pickedModel(const base::Context& ctx, const Json& args) const {
  std::string want;
  if (args.is_object()) {
    auto it = args.find("model");
    if (it != args.end() && it->is_string()) want = std::string(base::TrimSpace(it->get<std::string>()));
  }
  if (want.empty()) return pickModel(ctx);
  Verdict v = canSee(ctx, want);
  if (v.Certain && !v.CanSee) {
    return base::Fail(fmt::format("the requested vision model {} cannot see images ({})", base::QuoteGo(want), v.Note));
  }
  return Picked{want, "request"};
}

// Tries the setting, then the configured model, then the active model, then a search of the Ollama
// server. The first two are deliberate choices, so a certain no is returned as an error instead of
// being passed over in favour of another model.
base::Result<Picked> Handler::pickModel(const base::Context& ctx) const {
  if (ModelFn) {
    std::string m(base::TrimSpace(ModelFn()));
    if (!m.empty()) {
      Verdict v = canSee(ctx, m);
      if (v.Certain && !v.CanSee) {
        return base::Fail(fmt::format(
            "the configured vision model {} cannot see images ({}) — pick a vision-capable model under Settings › Model "
            "Handling › Vision tool",
            base::QuoteGo(m), v.Note));
      }
      return Picked{m, "setting"};
    }
  }
  if (std::string m(base::TrimSpace(Config.Model)); !m.empty()) {
    Verdict v = canSee(ctx, m);
    if (v.Certain && !v.CanSee) {
      return base::Fail(fmt::format("TOVRANI_VISION_MODEL={} cannot see images ({})", base::QuoteGo(m), v.Note));
    }
    return Picked{m, "env"};
  }
  if (ActiveModelFn) {
    std::string m(base::TrimSpace(ActiveModelFn()));
    if (!m.empty()) {
      Verdict v = canSee(ctx, m);
      // Stricter than the steps above: nobody picked this model for vision, so it needs a certain
      // yes. Otherwise the search moves on without an error.
      if (v.CanSee && v.Certain) return Picked{m, "active-model"};
    }
  }
  if (std::string m = findVisionModel(); !m.empty()) return Picked{m, "ollama-capability"};
  return base::Fail(
      "no vision model available: pick one under Settings › Model Handling › Vision tool, set TOVRANI_VISION_MODEL, or "
      "pull an Ollama model that declares vision (e.g. qwen3.5, llava)");
}

// Routes by the form of the name, and the order matters: "node:mac/x-cli" must go to the node
// check before the -cli suffix could accept it. A name with none of these marks is taken for an
// Ollama model. An uncertain verdict is given as able to see, so callers that accept doubt can try
// the model.
Verdict Handler::canSee(const base::Context& ctx, const std::string& model) const {
  if (base::HasPrefix(model, "node:")) return nodeCanSee(ctx, model);
  if (base::HasSuffix(model, "-cli")) return {true, true, ""};
  if (base::HasPrefix(model, "gguf:")) {
    if (!GGUFVisionFn) return {false, true, "GGUF vision is not wired in this host"};
    const std::string file = model.substr(5);
    // The lookup takes the full name with its prefix; the shortened one is just for the messages.
    // Not found and found without a projector are told apart, since the user has to do different
    // things about them.
    auto [projector, found] = GGUFVisionFn(model);
    if (!found) return {false, true, fmt::format("{} was not found in any model folder", file)};
    if (projector.empty()) {
      return {false, true,
              fmt::format("{} has no vision projector — put the model's mmproj-*.gguf file in the same folder and it "
                          "will load with the model",
                          file)};
    }
    return {true, true, ""};
  }
  if (base::HasPrefix(model, "cloud:")) {
    return {true, false, "vision capability not declared for this cloud model — Tovrani will try"};
  }
  if (OllamaURL.empty()) return {true, false, ""};
  auto caps = modelCapabilities(probeClient(probeLimit()), model);
  // No usable answer is doubt, not a no, so an unreachable server does not rule out a model
  // somebody chose. Only a list that was reported and lacks vision gives the certain no below.
  if (!caps) return {true, false, "capabilities not reported"};
  for (const auto& c : *caps) {
    if (c == "vision") return {true, true, ""};
  }
  return {false, true, "it does not declare the vision capability"};
}

// Checks the name, then the wiring, then the pairing, then what the node reports, so the note
// names the first thing that stands in the way.
Verdict Handler::nodeCanSee(const base::Context& ctx, const std::string& model) const {
  auto ref = parseNodeRef(model);
  if (!ref) return {false, true, "a remote model is written node:<host>/<model>"};
  if (!NodeCapsFn) return {false, true, "remote nodes are not wired in this host"};
  const auto& [host, node_model] = *ref;
  auto [caps, found] = NodeCapsFn(ctx, host);
  if (!found)
    return {false, true,
            fmt::format("no paired node {} — pair it under Settings › Network Access", base::QuoteGo(host))};
  if (!caps.Wire) {
    // Called unreachable only if the node also listed nothing at all; with any list filled in, the
    // note is about its build instead.
    if (!caps.Reachable && caps.Vision.empty() && caps.Unknown.empty() && caps.CLI.empty()) {
      return {false, true, fmt::format("node {} could not be reached ({})", host, caps.Error)};
    }
    return {false, true,
            fmt::format("node {} runs a build without remote vision (older than 0.0.8) — update it", host)};
  }
  // The lists are searched for the full node:<host>/<model> name, not for the part after the
  // slash.
  if (hasFold(caps.Vision, model) || hasFold(caps.CLI, model)) return {true, true, ""};
  if (hasFold(caps.Unknown, model)) {
    return {true, false,
            fmt::format("vision capability not declared for {} on {} — Tovrani will try", node_model, host)};
  }
  return {false, true, fmt::format("{} on {} does not declare the vision capability", node_model, host)};
}

// Nullopt means unknown and covers a failed request, an unreadable body, JSON of another shape and
// a missing list. canSee turns it into an uncertain verdict and findVisionModel skips the model.
std::optional<std::vector<std::string>> Handler::modelCapabilities(const net::Client& http,
                                                                   const std::string& model) const {
  auto resp = http.Post(base::Context::Background(), OllamaURL + "/api/show", "application/json",
                        base::json::Marshal(Json{{"model", model}}));
  if (!resp) return std::nullopt;
  auto body = resp->ReadAll(kProbeReplyCap);
  // Closed before the body is checked, so a failed read releases the response too.
  resp->Close();
  if (!body) return std::nullopt;
  auto doc = base::json::Parse(*body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("capabilities");
  // An empty list counts as not reported; returned as it is, it would become a certain no.
  if (it == doc->end() || !it->is_array() || it->empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& c : *it) {
    if (!c.is_string()) return std::nullopt;
    out.push_back(c.get<std::string>());
  }
  return out;
}

// Returns the first suitable model in the server's order, or "" when there is none or the reply
// cannot be used. Each model looked at costs one more request.
std::string Handler::findVisionModel() const {
  if (OllamaURL.empty()) return "";
  net::Client http = probeClient(probeLimit());
  auto resp = http.Get(base::Context::Background(), OllamaURL + "/api/tags");
  if (!resp) return "";
  auto body = resp->ReadAll(kProbeReplyCap);
  resp->Close();
  if (!body) return "";
  auto doc = base::json::Parse(*body);
  if (!doc || !doc->is_object()) return "";
  auto it = doc->find("models");
  if (it == doc->end() || !it->is_array()) return "";
  std::vector<std::string> names;
  for (const auto& m : *it) {
    // One malformed entry ends the search, rather than choosing from a partial list.
    if (!m.is_object()) return "";
    auto n = m.find("name");
    if (n == m.end() || !n->is_string()) return "";
    names.push_back(n->get<std::string>());
  }
  bool reported = false;
  for (const auto& name : names) {
    auto caps = modelCapabilities(http, name);
    if (!caps) continue;
    reported = true;
    if (hasFold(*caps, "vision")) return name;
  }
  // Once any model has reported capabilities, the absence of vision is believed and names are not
  // guessed from.
  if (reported) return "";
  static constexpr const char* hints[] = {"llava", "minicpm", "moondream", "bakllava", "vision", "-vl", "visual"};
  // Reached only when no model reported capabilities. The names form the outer loop, so the
  // server's order decides and not the order of the hints; "Qwen2-VL" is lower-cased first and
  // then matches "-vl".
  for (const auto& name : names) {
    const std::string lower = base::ToLower(name);
    for (const char* h : hints) {
      if (base::Contains(lower, h)) return name;
    }
  }
  return "";
}

}  // namespace tovrani::brelm::tools::vision

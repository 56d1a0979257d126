/*
 * Finds the projector file that belongs to a model among the .gguf files of the model's folder.
 * ProjectorFor sorts the names into projectors and models and compares their stems; ggufStem
 * strips extension, projector marker and quantization tags, so that related files reduce to a
 * common beginning. The longest match wins, and without one a lone projector is taken only beside
 * a lone model that is the one asked for.
 */
#include <filesystem>
#include <system_error>

#include <re2/re2.h>

#include "base/paths.hpp"
#include "base/strings.hpp"
#include "runtime/local/gguf_discovery.hpp"

namespace tovrani::runtime::local {

namespace fs = std::filesystem;

namespace {

std::string BaseOf(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

std::string DirOf(std::string_view p) {
  auto i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  return base::CleanPath(i == 0 ? "/" : p.substr(0, i));
}

const RE2& ProjectorMarker() {
  static const RE2* const re = new RE2(R"((?i)(^mmproj[-_.]?|[-_.]mmproj$|[-_.]mmproj[-_.]))");
  return *re;
}

const RE2& QuantTag() {
  static const RE2* const re =
      new RE2(R"((?i)[-_.](q[0-9]+(_[a-z0-9]+)*|iq[0-9]+(_[a-z0-9]+)*|f16|f32|bf16|fp16|fp32)$)");
  return *re;
}

}  // namespace

// "mmproj-Foo-7B-Q4_K_M.gguf" loses its extension, is lowered, has the marker replaced by "-" and
// the tag removed, which leaves "-foo-7b", trimmed to "foo-7b". A name made only of such parts
// gives "".
std::string ggufStem(std::string_view name) {
  std::string s(name);
  std::size_t sep = s.find_last_of("/\\");
  std::size_t dot = s.rfind('.');
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) s.resize(dot);
  s = base::ToLower(s);
  RE2::GlobalReplace(&s, ProjectorMarker(), "-");
  // The tag pattern is anchored at the end, so one pass removes one tag: "foo-f16-q8_0" becomes
  // "foo-f16", then "foo".
  for (int i = 0; i < 3; ++i) {
    if (!RE2::Replace(&s, QuantTag(), "")) break;
  }
  std::size_t b = s.find_first_not_of("-_. ");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of("-_. ");
  return s.substr(b, e - b + 1);
}

std::string ProjectorFor(std::string_view model_path) {
  std::string path(base::TrimSpace(model_path));
  if (path.empty()) return "";
  std::string dir = DirOf(path);

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return "";
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return "";
    std::error_code tec;
    if (it->symlink_status(tec).type() == fs::file_type::directory) continue;
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified; sorting makes ties repeatable, since only a strictly higher
  // score replaces the best and the first name therefore stays.
  std::sort(names.begin(), names.end());

  std::vector<std::string> projectors, models;
  for (const auto& n : names) {
    std::string low = base::ToLower(n);
    if (!base::HasSuffix(low, ".gguf")) continue;
    if (IsProjectorName(n)) {
      projectors.push_back(n);
    } else if (!base::Contains(low, "vocab")) {
      models.push_back(n);
    }
  }
  if (projectors.empty()) return "";

  auto join = [&](const std::string& n) { return base::CleanPath(dir + "/" + n); };
  std::string model_base = BaseOf(path);
  std::string model_stem = ggufStem(model_base);
  const std::string* best = nullptr;
  std::size_t best_score = 0;
  for (const auto& p : projectors) {
    std::string ps = ggufStem(p);
    if (model_stem.empty() || ps.empty()) continue;
    if (!base::HasPrefix(model_stem, ps) && !base::HasPrefix(ps, model_stem)) continue;
    // The length of the shared beginning: for the model stem "foo-7b-chat", a projector stem
    // "foo-7b" (6) beats "foo" (3).
    std::size_t score = std::min(model_stem.size(), ps.size());
    if (best == nullptr || score > best_score) {
      best = &p;
      best_score = score;
    }
  }
  if (best) return join(*best);
  if (projectors.size() == 1 && models.size() == 1 && models[0] == model_base) return join(projectors[0]);
  return "";
}

}  // namespace tovrani::runtime::local

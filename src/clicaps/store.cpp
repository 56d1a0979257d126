// cli_caps.json: the discovered answers, kept across restarts.
#include <filesystem>

#include "base/files.hpp"
#include "clicaps/clicaps.hpp"

namespace tovrani::clicaps {

namespace {
// The file holds a few answers per installed CLI; a much larger one is not ours to read.
constexpr std::size_t kFileLimit = 8u << 20;
}  // namespace

std::shared_ptr<FileStore> NewFileStore(const std::string& path) { return std::make_shared<FileStore>(path); }

// Three outcomes: a failure when the file exists but cannot be read, nullopt when it is absent,
// not a JSON object or of another version, and otherwise a map, which may be empty.
base::Result<std::optional<std::map<std::string, Effort>>> FileStore::Load() {
  std::lock_guard lk(mu_);
  auto raw = base::ReadRegularFile(Path, kFileLimit);
  if (!raw) {
    if (base::IsNotExist(raw.error())) return std::nullopt;
    return base::Fail(raw.error());
  }
  auto doc = base::json::ParseObject(*raw);
  if (!doc) return std::nullopt;
  auto version = doc->find("version");
  if (version == doc->end() || version->dump() != "1") return std::nullopt;
  std::map<std::string, Effort> out;
  if (const auto* efforts = base::json::Field(*doc, "efforts"); efforts && efforts->is_object()) {
    for (const auto& [key, v] : efforts->items()) {
      // An entry that does not parse is dropped alone; the others are kept.
      if (auto e = Effort::FromJSON(v)) out[key] = std::move(*e);
    }
  }
  return out;
}

// Writes the given map as the whole file, so keys left out of it are gone afterwards. The version
// written here must match the one Load accepts, or the saved answers are ignored at the next
// start.
base::Status FileStore::Save(const std::map<std::string, Effort>& efforts) {
  std::lock_guard lk(mu_);
  base::json::Object doc;
  doc.Add("version", 1).Add("written", base::FormatRFC3339Nano(std::chrono::system_clock::now()));
  base::json::Object map;
  for (const auto& [key, e] : efforts) map.Add(key, e.ToJSON());
  doc.Add("efforts", std::move(map));
  return base::WriteFileAtomic(Path, doc.MarshalIndent() + "\n", static_cast<std::filesystem::perms>(0644));
}

}  // namespace tovrani::clicaps

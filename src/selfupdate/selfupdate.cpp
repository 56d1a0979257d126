#include "selfupdate/selfupdate.hpp"

namespace tovrani::selfupdate {

nlohmann::ordered_json ToJSON(const Status& s) {
  nlohmann::ordered_json j;
  j["current"] = s.current;
  j["latest"] = s.latest;
  j["update_available"] = s.update_available;
  j["asset"] = s.asset;
  j["manifest_url"] = s.manifest_url;
  if (!s.built_at.empty()) j["built_at"] = s.built_at;
  if (!s.error.empty()) j["error"] = s.error;
  return j;
}

nlohmann::ordered_json ToJSON(const Result& r) {
  nlohmann::ordered_json j;
  j["ok"] = r.ok;
  j["from"] = r.from;
  j["to"] = r.to;
  j["asset"] = r.asset;
  j["path"] = r.path;
  if (!r.backup.empty()) j["backup"] = r.backup;
  if (!r.sha256.empty()) j["sha256"] = r.sha256;
  if (r.bytes != 0) j["bytes"] = r.bytes;
  j["need_restart"] = r.need_restart;
  if (!r.message.empty()) j["message"] = r.message;
  return j;
}

Status Check(const base::Context&, std::string_view current) {
  Status s;
  s.current = std::string(current);
  s.error = std::string(kNotInBuild);
  return s;
}

base::Status Apply(const base::Context&, std::string_view current, bool, Result& out) {
  out.from = std::string(current);
  return base::Fail(std::string(kNotInBuild));
}

}  // namespace tovrani::selfupdate

#include "channels/channels.hpp"

#include "base/json.hpp"

namespace tovrani::channels {

std::vector<AccountConfig> ParseAccounts(std::string_view raw) {
  std::vector<AccountConfig> out;
  auto v = base::json::Parse(raw);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    AccountConfig a;
    if (e.is_object()) {
      if (auto it = e.find("retention_days"); it != e.end() && it->is_number()) {
        a.RetentionDays = it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
      }
    }
    out.push_back(a);
  }
  return out;
}

std::string SessionID(const Target& t) {
  std::string key = t.Channel + ":" + (t.AccountID.empty() ? "default" : t.AccountID) + ":" + t.ChatType + ":" +
                    t.ChatID;
  if (!t.ThreadID.empty()) key += ":" + t.ThreadID;
  for (char& c : key) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':';
    if (!keep) c = '-';
  }
  return "s-ch-" + key;
}

}  // namespace tovrani::channels

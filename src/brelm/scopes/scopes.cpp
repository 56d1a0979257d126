#include "brelm/scopes/scopes.hpp"

namespace tovrani::brelm::scopes {

std::string Scope::String() const { return Kind + ":" + Value + (Access.empty() ? "" : " " + Access); }
Json Scope::ToJson() const { return Json::object(); }
base::Result<Scope> Parse(std::string_view, std::string_view) { return base::Fail("not built yet"); }
bool Matches(const Scope&, std::string_view) { return false; }
Set Set::Merge(const Set& other) const {
  Set out = *this;
  out.list_.insert(out.list_.end(), other.list_.begin(), other.list_.end());
  return out;
}
std::optional<Scope> Set::Clear(std::string_view, std::string_view, std::string_view, bool) const { return {}; }
std::string Set::ReadOnlyBlock(std::string_view, std::string_view, bool) const { return ""; }
base::Result<Set> New(const std::vector<Scope>& list) {
  Set s;
  s.list_ = list;
  return s;
}
Set ForAgent(std::string_view, std::string_view) { return {}; }

}  // namespace tovrani::brelm::scopes

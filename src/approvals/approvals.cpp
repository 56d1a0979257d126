#include "approvals/approvals.hpp"

namespace tovrani::approvals {

struct Broker::Waiter {};

Json FileChange::ToJson() const { return Json::object(); }
std::optional<FileChange> FileChange::FromJson(const Json&) { return std::nullopt; }
FileChange MakeFileChange(std::string_view path, std::string_view kind, std::string diff) {
  return FileChange{std::string(path), std::string(kind), std::move(diff)};
}
std::vector<FileChange> ExtractFileChanges(std::string_view, const Json&) { return {}; }
std::vector<FileChange> BoundFileChanges(std::vector<FileChange> c) { return c; }
std::string NormalizeMode(std::string_view) { return "ask"; }
Json Request::ToJson() const { return Json::object(); }
void Broker::SetSessionMode(std::string_view, std::string_view) {}
std::string Broker::ModeFor(std::string_view) const { return ""; }
void Broker::SetSessionScopes(std::string_view, const brelm::scopes::Set&) {}
brelm::scopes::Set Broker::ScopesFor(std::string_view) const { return {}; }
Outcome Broker::AskWithReason(const base::Context&, Request) { return {}; }
Outcome Broker::ResolveWithReason(const base::Context&, std::string_view, Request) { return {}; }
PasswordOutcome Broker::AskPassword(const base::Context&, Request) { return {}; }
bool Broker::DecideScoped(std::string_view, bool, bool) { return false; }
bool Broker::DecidePassword(std::string_view, std::string_view) { return false; }
void Broker::MarkDelivered(std::string_view) {}
int Broker::CancelSession(std::string_view) { return 0; }
std::vector<Request> Broker::Pending() const { return {}; }
std::optional<std::string> Broker::PendingSession(std::string_view) const { return std::nullopt; }
bool Broker::Remembered(std::string_view, std::string_view) const { return false; }
brelm::scopes::Lookup ScopeLookup(std::shared_ptr<const Broker>) {
  return [](std::string_view) { return brelm::scopes::Set{}; };
}
brelm::Decision Gate::Check(std::string_view, std::string_view, std::string_view) const {
  return brelm::Decision(brelm::kApprove);
}
brelm::Decision Gate::CheckRequest(std::string_view, std::string_view, std::string_view, std::string_view,
                                   const Json&) const {
  return brelm::Decision(brelm::kApprove);
}

}  // namespace tovrani::approvals

// Approvals over chat: a pending approval pushed into a chat as a card, the notice of how it
// ended, and the checks behind a press on the card's buttons.
#include <algorithm>

#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "channels/manager.hpp"

namespace tovrani::channels {

namespace {

constexpr std::string_view kChatPrefix = "s-ch-";
// What a card shows of the action at most; an action beyond it is decided in Tovrani only, so a
// press in a chat never approves text the chat did not show.
constexpr int kCardRunes = 1500;
constexpr std::size_t kCardLines = 30;
// What follows the part of an action a card shows when it cannot show it whole.
constexpr std::string_view kCutMark = " …\n(too long to show here in full)";
// The mode of a card that does not fit: decided in Tovrani, so it offers no buttons.
constexpr std::string_view kDecideInTovrani = "tovrani";
// The answer to a press on a card that offered no decision (a press made by hand).
constexpr std::string_view kTooLongToDecide =
    "This request is too long to show in a chat — open Tovrani to approve or deny.";
// The answer to an approving press on a password request: a press carries no password, and
// approving one without it would hand the action an empty password.
constexpr std::string_view kPasswordNotByButton =
    "This request needs your password — type it in Tovrani; a button cannot approve it.";

// Line breaks as "\n", so every line the action has is a line of the card.
std::string OneBreakKind(std::string_view text) {
  std::string out = base::ReplaceAll(std::string(text), "\r\n", "\n");
  std::replace(out.begin(), out.end(), '\r', '\n');
  return out;
}

// The action's name, whole, and whether it fits on a card.
std::pair<std::string, bool> ActionName(const std::string& label, const std::string& tool) {
  std::string name = OneBreakKind(base::TrimSpace(label));
  if (name.empty()) name = base::TrimSpace(tool);
  if (name.empty()) name = "an action";
  const auto lines = static_cast<std::size_t>(std::count(name.begin(), name.end(), '\n')) + 1;
  if (lines <= kCardLines && base::RuneCount(name) <= kCardRunes) return {name, true};
  std::string shown = name;
  if (lines > kCardLines) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < kCardLines; ++i) at = shown.find('\n', at) + 1;
    shown.resize(at - 1);
  }
  if (base::RuneCount(shown) > kCardRunes) shown = splitRunes(shown, kCardRunes).front();
  return {shown + std::string(kCutMark), false};
}

std::string NoticeText(const std::string& reason, bool allowed) {
  if (allowed) return "✅ Approved — Tovrani is continuing.";
  if (base::Contains(reason, "timed out")) return "⌛ Request expired — denied. Tovrani did not run it.";
  if (base::Contains(reason, "reach you"))
    return "⚠️ Tovrani could not reach you in time — the action was not run.";
  if (base::Contains(reason, "cancelled")) return "Turn cancelled — the request is gone.";
  return "🚫 Denied — Tovrani did not run it.";
}

}  // namespace

ApprovalMode ParseApprovalMode(std::string_view text) {
  const std::string mode = base::ToLower(base::TrimSpace(text));
  if (mode == "off" || mode == "decide") return mode;
  return "notify";
}

std::string plural(int64_t n, const std::string& one, const std::string& many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

ApprovalCard BuildApprovalCard(const std::string& id, const std::string& label, const std::string& tool,
                               const std::vector<FileChangeSummary>& changes, const ApprovalMode& mode) {
  auto [name, fits] = ActionName(label, tool);
  ApprovalCard card{id, std::move(name), {}, fits ? mode : std::string(kDecideInTovrani), false};
  if (changes.empty()) return card;
  int64_t added = 0;
  int64_t removed = 0;
  for (const auto& c : changes) {
    added += c.Added;
    removed += c.Removed;
    card.HasDiff = card.HasDiff || c.HasDiff;
    card.Detail.push_back(
        fmt::format("{} {} (+{} / \u2212{})", c.Kind.empty() ? "change" : c.Kind, c.Path, c.Added, c.Removed));
  }
  card.Summary += fmt::format("\n{} \u00B7 +{} / \u2212{}",
                              plural(static_cast<int64_t>(changes.size()), "file", "files"), added, removed);
  return card;
}

CardText CardTextOf(const ApprovalCard& card) {
  return CardText{"\U0001F510", "Tovrani needs permission", card.Summary,
                  card.Mode == "decide" ? "" : "Open Tovrani to approve or deny."};
}

std::string PlainCardText(const ApprovalCard& card) {
  const CardText c = CardTextOf(card);
  return c.Icon + " " + c.Title + "\n" + c.Action + (c.Footer.empty() ? "" : "\n\n" + c.Footer);
}

std::pair<ApprovalCard, std::string> FitCard(ApprovalCard card, std::size_t limit,
                                             const std::function<std::string(const ApprovalCard&)>& render) {
  std::string text = render(card);
  if (limit == 0 || Units(text) <= limit) return {std::move(card), std::move(text)};
  // The summary is the action, then the files' totals on a line of their own when files change.
  std::string action = card.Summary, totals;
  if (const auto nl = action.rfind('\n'); !card.Detail.empty() && nl != std::string::npos) {
    totals = action.substr(nl);
    action.resize(nl);
  }
  if (base::HasSuffix(action, kCutMark)) action.resize(action.size() - kCutMark.size());
  const auto shown = [&](std::size_t runes) {
    ApprovalCard c = card;
    c.Summary = (runes == 0 ? std::string() : splitRunes(action, static_cast<int>(runes)).front()) +
                std::string(kCutMark) + totals;
    c.Mode = std::string(kDecideInTovrani);
    return c;
  };
  // The longest part of the action whose card fits.
  std::size_t lo = 0, hi = base::RuneCount(action);
  while (lo < hi) {
    const std::size_t mid = (lo + hi + 1) / 2;
    if (Units(render(shown(mid))) <= limit) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  ApprovalCard fitted = shown(lo);
  text = render(fitted);
  return {std::move(fitted), std::move(text)};
}

std::optional<Target> Manager::ResolveSession(const std::string& session) {
  auto spelled = TargetFromSessionID(session);
  if (!spelled || !store) return spelled;
  // Session ids fold some characters, so two conversations can spell alike; the inbox knows the
  // exact conversation that last spoke under this id.
  if (auto targets = store->ConversationTargets(spelled->Channel); targets) {
    for (const auto& t : *targets) {
      if (SessionID(t) == session) return t;
    }
  }
  return spelled;
}

std::optional<Target> Manager::ApprovalTarget(const std::string& session) {
  return ResolveSession(base::HasPrefix(session, kChatPrefix) ? session : ApprovalInbox);
}

bool Manager::RunsTurn(const std::string& session, const std::string& user_id) {
  std::lock_guard lk(sendersMu);
  auto it = turnSenders.find(session);
  return !user_id.empty() && it != turnSenders.end() &&
         std::find(it->second.begin(), it->second.end(), user_id) != it->second.end();
}

base::Status Manager::DeliverApproval(const base::Context& ctx, const std::string& session, ApprovalCard card) {
  const std::string mode = ParseApprovalMode(ApprovalMode);
  if (mode == "off") return base::Fail("channel approval delivery is off");
  auto target = ApprovalTarget(session);
  if (!target) return base::Failf("{} is not a channel conversation", session);
  // A card too long to show whole keeps its mode: no chat decides it.
  if (card.Mode != kDecideInTovrani) card.Mode = mode;
  // The Markdown form; an adapter that renders markup sends the card in its own (CardTextOf).
  const CardText c = CardTextOf(card);
  Outbound out;
  out.Text = c.Icon + " *" + c.Title + "*\n" + c.Action + (c.Footer.empty() ? "" : "\n\n" + c.Footer);
  out.Approval = std::move(card);
  return Push(ctx, *target, out);
}

void Manager::NoticeApprovalResolved(const base::Context& ctx, const std::string& session, const std::string& id,
                                     const std::string& reason, bool allowed) {
  if (ParseApprovalMode(ApprovalMode) == "off") return;
  auto target = ApprovalTarget(session);
  if (!target) return;
  Outbound out;
  out.Text = NoticeText(reason, allowed);
  out.ResolvedApproval = id;
  (void)Push(ctx, *target, out);
}

std::pair<std::string, bool> Manager::HandleApprovalCallback(const AccountConfig& cfg, const Target& t,
                                                             const Identity& who, const std::string& data) {
  if (!Approvals) return {"Approvals are not available.", false};
  std::string kind;
  for (const char* prefix : {"ap:", "dn:", "dt:"}) {
    if (base::HasPrefix(data, prefix)) {
      kind = prefix;
      break;
    }
  }
  if (kind.empty()) return {"", false};
  const std::string id = data.substr(3);
  if (id.empty()) return {"That request is no longer valid.", true};
  auto found = Approvals->Pending(id);
  if (!found) return {"That request has already finished — it expired or was answered elsewhere.", true};
  const std::string& pending = found->Session;
  const bool approved =
      store && !who.UserID.empty() && store->PairingState(cfg.Channel, cfg.AccountID, who.UserID) == "approved";
  const std::string chat = SessionID(t);
  if (kind == "dt:") {
    if (approved && pending == chat) return {"", false};
    return {"Not for you.", false};
  }
  const bool decide = ParseApprovalMode(ApprovalMode) == "decide";
  const bool direct = t.ChatType == "direct";
  bool right_chat = false;
  if (!pending.empty() && !chat.empty()) {
    if (pending == chat) {
      // In a shared chat only the person whose message started the turn decides its approvals.
      right_chat = direct || RunsTurn(chat, who.UserID);
    } else if (!base::HasPrefix(pending, kChatPrefix) && !ApprovalInbox.empty() && ApprovalInbox == chat) {
      right_chat = direct;  // the inbox decides only as a one-to-one chat
    }
  }
  if (!(decide && right_chat && approved)) {
    if (!decide) return {"Deciding from chat is turned off — open Tovrani to approve.", false};
    return {"Not for you.", false};
  }
  // Its card showed only part of the action and offered no buttons: no chat decides it.
  if (!ActionName(found->Label, found->Tool).second) return {std::string(kTooLongToDecide), false};
  if (kind == "ap:" && found->NeedsPassword) return {std::string(kPasswordNotByButton), false};
  if (!Approvals->Decide(id, kind == "ap:")) return {"That request has already finished.", true};
  return {kind == "ap:" ? "Approved — Tovrani is continuing." : "Denied — Tovrani will not run it.", true};
}

}  // namespace tovrani::channels

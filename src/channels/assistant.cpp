// Assistant mode: on the owner's personal account every message is recorded, and only the
// owner's own messages act — in the note-to-self chat, or wherever they write the trigger.
#include "base/crypto.hpp"
#include "base/strings.hpp"
#include "channels/manager.hpp"
#include "untrusted/untrusted.hpp"

namespace tovrani::channels {

using base::Result;

namespace {

constexpr std::string_view kDefaultTrigger = "@tovrani";
constexpr std::string_view kOwnerLabel = "Tovrani-Owner";
constexpr std::string_view kEmptySummons =
    "You were summoned in this conversation. Respond helpfully to the recent messages.";

// Zero means the setting was left unset and gives 20 messages in a direct chat or 50 elsewhere. A
// negative number turns the context off: it becomes 0, and assistantContext then returns before it
// reads the store.
int64_t ContextLimit(const AccountConfig& cfg, const Target& t) {
  const bool direct = t.ChatType == "direct";
  int64_t limit = direct ? cfg.DMHistoryLimit : cfg.HistoryLimit;
  if (limit < 0) return 0;
  if (limit == 0) return direct ? 20 : 50;
  return limit;
}

}  // namespace

// The chat id is replaced by the first four bytes of its SHA-256, written as eight hex digits, so
// a chat keeps the same label while its id stays out of that label.
std::string chatOrigin(std::string_view channel, std::string_view chat_id) {
  const std::string digest = base::Sha256(chat_id);
  return std::string(channel) + ":chat-" + base::HexEncode(std::string_view(digest).substr(0, 4));
}

std::pair<std::string, bool> assistantTriggered(const AccountConfig& cfg, const Inbound& in) {
  if (in.NoteToSelf) {
    if (in.Text.empty()) return {"", false};
    return {std::string(base::TrimSpace(in.Text)), true};
  }
  std::string trigger(base::TrimSpace(cfg.AssistantTrigger));
  if (trigger.empty()) trigger = kDefaultTrigger;
  const auto at = base::ToLower(in.Text).find(base::ToLower(trigger));
  if (at == std::string::npos) return {"", false};
  // Just the trigger is cut out and the words on both sides stay: "hey @tovrani what now" becomes
  // "hey  what now", with both spaces kept.
  std::string prompt(base::TrimSpace(in.Text.substr(0, at) + in.Text.substr(at + trigger.size())));
  if (prompt.empty()) prompt = kEmptySummons;
  return {prompt, true};
}

std::string Manager::assistantContext(const std::string& owner, const AccountConfig& cfg, const Target& t,
                                      int64_t record_id) {
  const int64_t limit = ContextLimit(cfg, t);
  if (limit == 0 || !store) return "";
  const double now = std::chrono::duration<double>(Now().time_since_epoch()).count();
  const int64_t days = cfg.RetentionDays < 1 ? 30 : cfg.RetentionDays;
  double earliest = now - static_cast<double>(days) * 86400.0;
  std::string window = store->ConvTogglesFor(cfg.Channel, cfg.AccountID, t.ChatID).Window;
  if (window.empty()) window = cfg.HistoryWindow;
  if (!window.empty()) {
    // A window only narrows what the retention allows.
    if (auto span = ParseWindow(window); span && span->count() > 0) {
      // With 30 days of retention, a one-day window moves the start to yesterday, while a 90-day
      // window changes nothing because the later start wins. A window that does not parse, or is
      // not positive, is ignored.
      earliest = std::max(earliest, now - std::chrono::duration<double>(*span).count());
    }
  }
  // A failed read counts as an empty history: the summons still runs, just without the recent
  // conversation.
  auto items = store->InboxHistory(cfg.Channel, cfg.AccountID, t.ChatID, static_cast<int>(limit), record_id, earliest);
  if (!items || items->empty()) return "";
  const std::string name(base::TrimSpace(owner));
  const std::string owner_label =
      name.empty() || owner == kOwnerLabel ? std::string(kOwnerLabel) : std::string(kOwnerLabel) + " (" + owner + ")";
  std::string block;
  for (const auto& it : *items) {
    const std::string& label = it.FromSelf ? owner_label : (it.UserName.empty() ? it.UserID : it.UserName);
    block += label + ": " + it.Text + "\n";
  }
  return untrusted::Wrap("channel", chatOrigin(cfg.Channel, t.ChatID), base::TrimSpace(block));
}

// The message is stored before anything is decided, and its record is then advanced on each later
// way out: "delivered" when it is context, "answered" after a command or a turn, "failed" when the
// turn cannot run or fails. An empty Outbound without an error means there is nothing to say.
Result<Outbound> Manager::handleAssistant(const base::Context& ctx, const ProgressFunc& progress,
                                          const AccountConfig& cfg, const Inbound& raw) {
  if (!store) return base::Fail("no channel store");
  // A working copy, because Text and Selection are rewritten below for the turn, while the record
  // stored next holds the message as it came.
  Inbound in = raw;
  auto id = store->Receive(MarshalInbound(in), in);
  if (!id) {
    // An event received twice ends here without an error, so it neither runs a second turn nor
    // reports a failure.
    if (base::Is(id.error(), ErrAlreadyHandled)) return Outbound{};
    return base::Fail(id.error());
  }
  // Other people's messages are only context.
  if (!in.FromSelf) {
    (void)store->Advance(*id, "delivered", "", "");
    return Outbound{};
  }
  const std::string key = in.Target.Key();
  if (in.NoteToSelf && base::HasPrefix(base::TrimSpace(in.Text), "/")) {
    auto [name, args] = commandOf(in.Text);
    std::string reply = name.empty() ? "Unknown command — try /help." : commandReply(name, args, cfg, in);
    (void)store->Advance(*id, "answered", "", "");
    putPending(key, *id);
    return Outbound{reply, {}, "", ""};
  }
  auto [prompt, triggered] = assistantTriggered(cfg, in);
  if (!triggered) {
    (void)store->Advance(*id, "delivered", "", "");
    return Outbound{};
  }
  const std::string& ch = cfg.Channel;
  if (in.Selection.Model.empty()) in.Selection.Model = store->ConvModel(ch, cfg.AccountID, in.Target.ChatID);
  // The model chosen in the note-to-self chat is the owner's default for other chats.
  if (in.Selection.Model.empty() && !in.NoteToSelf) {
    // The owner's user id takes the place of the chat id here, as the note-to-self chat keeps its
    // model under it.
    in.Selection.Model = store->ConvModel(ch, cfg.AccountID, in.From.UserID);
  }
  ConvToggles tg = store->ConvTogglesFor(ch, cfg.AccountID, in.Target.ChatID);
  // Unlike the model, these three overwrite what the message carried: the chat's own toggle comes
  // first, then the account's default.
  in.Selection.Tools = !tg.Tools.empty() ? tg.Tools : cfg.DefaultTools;
  in.Selection.Think = !tg.Think.empty() ? tg.Think : cfg.DefaultThink;
  in.Selection.Delegate = !tg.Delegate.empty() ? tg.Delegate : cfg.DefaultDelegate;
  if (!in.NoteToSelf) {
    if (std::string context = assistantContext(in.From.UserName, cfg, in.Target, *id); !context.empty()) {
      prompt = "Recent conversation:\n" + context + "\n\nTovrani-Owner asks:\n" + prompt;
    }
  }
  in.Text = prompt;
  (void)store->Advance(*id, "dispatched", "", "");
  if (!turn) {
    (void)store->Advance(*id, "failed", "no turn hook", "");
    return base::Fail("no turn hook");
  }
  auto out = turn(ctx, in, key, progress);
  if (!out) {
    (void)store->Advance(*id, "failed", out.error().Message(), "");
    return base::Fail(out.error());
  }
  (void)store->Advance(*id, "answered", "", "");
  putPending(key, *id);
  if (!in.NoteToSelf && !base::TrimSpace(out->Text).empty()) {
    // The answer joins the chat's record, so later summons see it.
    Inbound reply;
    reply.Target = in.Target;
    reply.From = {"tovrani", "Tovrani"};
    // Derived from the summoning event, so the answer has an id different from the question's and
    // the same event gives the same id again.
    reply.EventID = "tovrani-reply:" + in.EventID;
    reply.Text = out->Text;
    reply.At = Now();
    // Failing to record the answer is ignored, since the owner still gets it from the return
    // below.
    if (auto rid = store->Receive(MarshalInbound(reply), reply); rid) (void)store->Advance(*rid, "delivered", "", "");
  }
  return out;
}

}  // namespace tovrani::channels

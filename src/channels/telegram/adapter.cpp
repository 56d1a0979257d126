// The Telegram adapter: start, the poll loop and its worker, received messages, sending,
// approval cards and button presses.
#include <charconv>
#include <cstdint>

#include "base/chan.hpp"
#include "base/strings.hpp"
#include "base/taskgroup.hpp"
#include "channels/manager.hpp"
#include "channels/telegram/telegram.hpp"
#include "net/multipart.hpp"

namespace tovrani::channels::telegram {

namespace {

// The limit for a received file, 10485760 bytes, checked by fetchFile against the size that
// Telegram reports before anything is downloaded.
constexpr int64_t kMaxFile = 10 * 1024 * 1024;
// How much of an upload's reply is read; the text is used in the error message when the upload
// fails.
constexpr std::size_t kUploadReply = 4096;
constexpr std::size_t kCommandTasks = 4;
constexpr int kTextLimit = 4096;  // the Bot API refuses a longer text

// Treats a missing key, a JSON null and a value that is not an object alike, as a null pointer.
// The readers below build on it, so an odd update yields defaults instead of an exception. The
// pointer leads into j and is good as long as j lives unchanged.
const Json* Member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}
std::string Str(const Json& j, const char* key) {
  const Json* v = Member(j, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}
// Returns 0 for a missing value as well as for a real 0 and for a fraction such as 1.5. Where that
// difference matters, as with user and chat ids, HasIntID has to be asked first.
int64_t Int(const Json& j, const char* key) {
  const Json* v = Member(j, key);
  return v != nullptr && v->is_number_integer() ? v->get<int64_t>() : 0;
}
bool Bool(const Json& j, const char* key) {
  const Json* v = Member(j, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}
const Json* Obj(const Json& j, const char* key) {
  const Json* v = Member(j, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}
// Whether the object's "id" is an integer: a user or chat without one names nobody.
bool HasIntID(const Json* j) {
  if (j == nullptr) return false;
  const Json* id = Member(*j, "id");
  return id != nullptr && id->is_number_integer();
}

// Accepts a string only when the number takes up its whole length: "17" gives 17, while "17a", "
// 17", an empty string and a value too large for 64 bits set ok to false and give 0.
int64_t ParseInt(std::string_view s, bool& ok) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  ok = !s.empty() && ec == std::errc() && end == s.data() + s.size();
  return ok ? n : 0;
}

std::string First8(const std::string& id) { return id.substr(0, std::min<std::size_t>(8, id.size())); }

void Log(const Deps& deps, const std::string& line) {
  if (deps.Log) deps.Log(line);
}

channels::Manifest TheManifest() {
  channels::Manifest m;
  m.ID = std::string(kID);
  m.Label = "Telegram";
  m.Blurb = "Message Tovrani from Telegram — free, five minutes, no public address needed.";
  m.DocsURL = "https://core.telegram.org/bots#how-do-i-create-a-bot";
  m.Credentials = {{"token", "Bot token", "The token BotFather gave you — looks like 123456789:AA...", true, true}};
  m.Setup = {
      {"Open BotFather in Telegram", "BotFather is Telegram's official tool for managing bots.",
       "https://t.me/BotFather", ""},
      {"Get a bot token — new bot, or one you already have",
       "New bot: send /newbot and pick a name, then a username ending in \"bot\". Already have one: send /mybots, "
       "choose it, then tap API Token.",
       "", "/newbot"},
      {"Copy the token",
       "A long line like 123456789:AA… Treat it like a password — anyone holding it controls the bot. Lost it? "
       "/mybots → your bot → API Token shows it again.",
       "", ""},
      {"Paste it here and press Connect", "Tovrani connects straight away and the status turns green.", "", ""},
      {"Message your bot", "It answers with a pairing code, because it does not know you yet.", "", ""},
      {"Approve yourself",
       "Your name appears above under \"Waiting for your approval\" — type the code the bot sent you and press "
       "Approve. You are talking to Tovrani.",
       "", ""},
      {"Groups, if you want them",
       "Add the bot to a group and @mention it once. The group appears under Access → Groups on this connection; "
       "allow it there. In BotFather, /setprivacy → Disable lets the bot see group messages that don't mention it "
       "(needed for context).",
       "", ""},
  };
  m.Caps.ChatTypes = {"direct", "group"};
  m.Caps.Media = true;
  m.Caps.Typing = true;
  // The same constant bounds approval cards in sendApprovalCard, so the advertised limit and the
  // one applied to cards stay equal.
  m.Caps.TextLimit = kTextLimit;
  return m;
}

Json CommandMenu() {
  return Json::array({
      {{"command", "start"}, {"description", "Say hello / get your pairing code"}},
      {{"command", "help"}, {"description", "What Tovrani can do here"}},
      {{"command", "stop"}, {"description", "Stop the turn that is running right now"}},
      {{"command", "status"}, {"description", "Is everything up, which model answers"}},
      {{"command", "models"}, {"description", "List the available models"}},
  });
}

// (user id, display name, stopped, restarted) of a change of the bot's membership.
struct Membership {
  int64_t id = 0;
  std::string name;
  bool stopped = false;
  bool restarted = false;
};
// Leaves both flags false when the update is no membership change, lacks a member or sender, or
// has another status such as "restricted"; handleUpdate then goes on to look for a message. The
// name and id are those of the person who made the change, with the username as the fallback for a
// blank first name.
Membership botStopped(const Json& u) {
  Membership m;
  const Json* cm = Obj(u, "my_chat_member");
  if (cm == nullptr) return m;
  const Json* member = Obj(*cm, "new_chat_member");
  const Json* from = Obj(*cm, "from");
  if (member == nullptr || from == nullptr) return m;
  m.id = Int(*from, "id");
  m.name = base::TrimSpace(Str(*from, "first_name"));
  if (m.name.empty()) m.name = Str(*from, "username");
  const std::string status = Str(*member, "status");
  m.stopped = status == "left" || status == "kicked";
  m.restarted = status == "member" || status == "creator" || status == "administrator";
  return m;
}

// Recognises the Bot API's "can't parse entities" answer by its wording. The senders repeat a
// message as plain text on this answer alone, since changing the formatting would not cure another
// kind of failure.
bool ParseRefused(const base::Error& err) { return base::Contains(err.Message(), "parse"); }

}  // namespace

std::shared_ptr<channels::Adapter> NewAdapter() { return std::make_shared<adapter>(); }

// Supergroups count as groups. "private" and unknown or missing types come out as "direct", and
// toInbound treats a direct chat as addressed to the bot without a mention.
std::string chatType(std::string_view type) {
  if (type == "group" || type == "supergroup") return "group";
  if (type == "channel") return "channel";
  return "direct";
}

bool mentions(std::string_view text, std::string_view bot) {
  // With an empty name the search would be for a bare "@", and an email address in a group would
  // count as a mention.
  if (bot.empty()) return false;
  return base::Contains(base::ToLower(text), "@" + base::ToLower(bot));
}

// The offset to ask for next, one past this update: with offset 0, update 41 gives 42. It never
// moves backwards, so an update 30 arriving afterwards leaves it at 42. An unusable id also leaves
// it where it was.
int64_t nextOffset(int64_t offset, const Json& update) {
  const Json* v = Member(update, "update_id");
  if (v == nullptr || !v->is_number_integer()) return offset;
  // The JSON library keeps large positive numbers as unsigned. Reading one above INT64_MAX as
  // signed would turn it negative, so it is sorted out first.
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return offset;
  const auto id = v->get<int64_t>();
  // INT64_MAX is refused because adding one to it would overflow.
  if (id < offset || id == INT64_MAX) return offset;
  return id + 1;
}

// False for exactly those updates whose id is no integer or has no successor in 64 signed bits.
// Older ids are still passable, although nextOffset does not advance for them. Keep the upper
// bound in step with nextOffset.
bool passable(const Json& update) {
  const Json* v = Member(update, "update_id");
  if (v == nullptr || !v->is_number_integer()) return false;
  if (v->is_number_unsigned()) return v->get<uint64_t>() < static_cast<uint64_t>(INT64_MAX);
  return v->get<int64_t>() != INT64_MAX;
}

// Title, action and footer are escaped, because they may contain angle brackets or ampersands that
// Telegram would read as markup. An escaped "&lt;" counts as the one character it shows, which is
// why the card is fitted by its plain text and not by the length of this string.
std::string cardHTML(const ApprovalCard& card) {
  const CardText c = CardTextOf(card);
  std::string out = c.Icon + " <b>" + EscapeEntities(c.Title) + "</b>\n<pre>" + EscapeEntities(c.Action) + "</pre>";
  if (!c.Footer.empty()) out += "\n\n" + EscapeEntities(c.Footer);
  return out;
}

// Approve and Deny appear only on a card that is still to be decided; Details appears when there
// is detail or a diff to show. The three-character prefix before the card id tells the callback
// which button was pressed, and press strips it again to find the card.
Json approvalKeyboard(const ApprovalCard& card) {
  Json row = Json::array();
  if (card.Mode == "decide") {
    row.push_back({{"text", "✅ Approve"}, {"callback_data", "ap:" + card.ID}});
    row.push_back({{"text", "🚫 Deny"}, {"callback_data", "dn:" + card.ID}});
  }
  if (!card.Detail.empty() || card.HasDiff) row.push_back({{"text", "🔍 Details"}, {"callback_data", "dt:" + card.ID}});
  // Becomes a JSON null, on which sendApprovalCard leaves the keyboard out of the request.
  if (row.empty()) return nullptr;
  // Telegram expects a list of rows, so the single row is wrapped once more.
  return {{"inline_keyboard", Json::array({row})}};
}

channels::Manifest adapter::Manifest() const { return TheManifest(); }

// ---------------------------------------------------------------- start and polling

base::Status adapter::startError(const base::Context& ctx, const base::Error& err) {
  // A rejected token is marked permanent, and this is decided before the network probe, since an
  // answer from Telegram already shows that the network works.
  const std::string& text = err.Message();
  if (base::Contains(text, "Unauthorized") || base::Contains(text, "Not Found")) {
    return base::Fail(Permanent(base::Wrap("telegram rejected this bot token", err)));
  }
  auto [v4, v6] = dialProbe(ctx, probeHost, probePort);
  // Both address families work or both fail, so neither can be blamed and the plain error is
  // returned. With IPv4 working and IPv6 not, the message below names IPv6 as the broken route.
  if (v4 == v6) return base::Fail(base::Wrap("telegram unreachable", err));
  const std::string bad = v4 ? "IPv6" : "IPv4";
  const std::string good = v4 ? "IPv4" : "IPv6";
  return base::Fail(base::Error("telegram unreachable over " + bad + " (this network's " + bad + " route to " +
                                std::string(kPublicHost) + " is not carrying traffic; " + good + " works): " + text));
}

base::Status adapter::Start(const base::Context& ctx, const std::string& account, const Deps& deps) {
  // Has to come first: the token check and the calls below use what it sets.
  configure(deps.Config ? deps.Config("token") : "", deps.Config ? deps.Config("api_base") : "");
  if (token.empty()) return base::Fail(Permanent(base::Error("telegram: no bot token configured")));
  Json reply;
  // getMe tests the token and the connection in one request and supplies the bot's username.
  // Without an answer there is no point in polling, so Start ends here.
  if (auto st = call(ctx, "getMe", nullptr, &reply); !st) return startError(ctx, st.error());
  const Json* result = Obj(reply, "result");
  const std::string name = result != nullptr ? Str(*result, "username") : "";
  const Json menu = {{"commands", CommandMenu()}};
  // A missing command menu is merely an inconvenience, so the failure is logged and the start goes
  // on.
  if (auto st = call(ctx, "setMyCommands", &menu, nullptr); !st) {
    Log(deps, "[telegram] setMyCommands failed (menu unavailable): " + LogSafe(st.error().Message()));
  }
  // Set before polling begins, because toInbound compares group messages with it. It stays empty
  // when the reply has no username, and then no group message counts as a mention.
  me = name;
  Log(deps, "[telegram] connected as @" + LogSafe(me));
  // Blocks until the context ends or a pause is interrupted, so Start returns Ok when the adapter
  // stops, not when it is ready.
  pollLoop(ctx, account, deps);
  return base::Ok();
}

// Messages go to the turn queue, so polling (and with it button presses on the cards of a
// running turn, and slash commands) goes on while a turn runs.
void adapter::pollLoop(const base::Context& ctx, const std::string& account, const Deps& deps) {
  TurnQueue turns(ctx, deps, "telegram", queueCap, kCommandTasks);
  auto enqueue = [&](Inbound in) { (void)turns.Add(std::move(in)); };
  // Kept in memory only. After a restart Telegram sends again what was not yet confirmed, and such
  // an update carries the same event id as before, by which the inbox can recognise it.
  int64_t offset = 0;
  const Json allowed = Json::array({"message", "my_chat_member", "callback_query"});
  while (!ctx.Done()) {
    // Sending the offset confirms the updates below it. With nothing waiting, Telegram holds the
    // request open for up to 50 seconds, which keeps the loop from asking constantly.
    const Json params = {{"offset", offset}, {"timeout", 50}, {"allowed_updates", allowed}};
    Json reply;
    const auto began = deps.Mono();
    auto st = call(ctx, "getUpdates", &params, &reply);
    const auto took = deps.Mono() - began;
    const Json* list = st ? Member(reply, "result") : nullptr;
    // A 200 that is not ok or holds no list of updates is a failure too: polling again at once
    // would spin.
    if (st && (!Bool(reply, "ok") || list == nullptr || !list->is_array())) {
      st = base::Fail("getUpdates answered without a list of updates");
    }
    if (!st) {
      // A stop request usually shows up as a failed call, so it is checked before the failure is
      // logged as a poll error.
      if (ctx.Done()) break;
      Log(deps, "[telegram] poll error: " + LogSafe(st.error().Message()));
      if (!sleep(ctx, pollPause)) break;
      // The offset is unchanged, so the next poll asks for the same updates and none is lost.
      continue;
    }
    const int64_t before = offset;
    for (const Json& u : *list) {
      if (!passable(u)) continue;  // no offset confirms it: handled, it would come back every poll
      // Advanced before the update is handled, so one that cannot be turned into a message is
      // still confirmed by the next poll and does not return.
      offset = nextOffset(offset, u);
      handleUpdate(ctx, u, account, deps, enqueue);
    }
    // Covers answers that come back at once without moving the offset, such as a list holding
    // nothing but impassable updates. The loop waits out the rest of quietPoll, so a poll that
    // used a quarter of it sleeps for the other three quarters. A poll that moved the offset is
    // followed by the next without delay.
    if (offset == before && took < quietPoll && !sleep(ctx, quietPoll - took)) break;
  }
}

void adapter::handleUpdate(const base::Context& ctx, const Json& u, const std::string& account, const Deps& deps,
                           const std::function<void(Inbound)>& enqueue) {
  if (const Json* q = Obj(u, "callback_query"); q != nullptr) {
    const Json* msg = Obj(*q, "message");
    // press follows the sender, message and chat pointers without testing them, so they have to be
    // established here. A press lacking one of them is dropped without an answer.
    if (HasIntID(Obj(*q, "from")) && msg != nullptr && HasIntID(Obj(*msg, "chat"))) press(ctx, *q, account, deps);
    return;
  }
  Membership m = botStopped(u);
  if (m.stopped) {
    Log(deps, fmt::format("[telegram] {} (id {}) STOPPED this bot — Telegram will deliver none of their messages "
                          "until they open the chat and press /start. Tovrani is fine; the conversation is muted on "
                          "Telegram's side.",
                          LogSafe(m.name), m.id));
    return;
  }
  if (m.restarted) {
    Log(deps,
        fmt::format("[telegram] {} (id {}) restarted this bot — messages will flow again.", LogSafe(m.name), m.id));
    return;
  }
  const Json* msg = Obj(u, "message");
  if (msg == nullptr) return;
  // The conversion, including file downloads, happens here in the poll loop; what is queued is a
  // complete message.
  if (auto in = toInbound(ctx, Int(u, "update_id"), *msg, account, deps)) enqueue(std::move(*in));
}

std::optional<Inbound> adapter::toInbound(const base::Context& ctx, int64_t update_id, const Json& msg,
                                          const std::string& account, const Deps& deps) {
  const Json* chat = Obj(msg, "chat");
  const Json* from = Obj(msg, "from");
  // Messages of other bots are ignored, so two bots cannot keep answering each other. Ids are
  // checked because Int would turn a missing one into chat or user 0.
  if (!HasIntID(chat) || !HasIntID(from) || Bool(*from, "is_bot")) return std::nullopt;
  Inbound in;
  in.Text = Str(msg, "text");
  // Photos and documents carry their text as a caption rather than as text.
  if (in.Text.empty()) in.Text = Str(msg, "caption");
  if (const Json* photos = Member(msg, "photo"); photos != nullptr && photos->is_array() && !photos->empty()) {
    // Telegram lists the sizes of one photo from small to large, so the last is the best.
    const Json& big = photos->back();
    const std::string id = Str(big, "file_id");
    // A failed download costs the attachment but not the message: the failure is logged and any
    // text still goes through.
    if (auto bytes = fetchFile(ctx, id, Int(big, "file_size")); bytes) {
      in.Attachments.push_back({"", "photo_" + First8(id) + ".jpg", "image/jpeg", std::move(*bytes)});
    } else {
      Log(deps, "[telegram] photo fetch failed: " + LogSafe(bytes.error().Message()));
    }
  }
  if (const Json* doc = Obj(msg, "document"); doc != nullptr) {
    const std::string id = Str(*doc, "file_id");
    if (auto bytes = fetchFile(ctx, id, Int(*doc, "file_size")); bytes) {
      std::string name = Str(*doc, "file_name");
      std::string mime = Str(*doc, "mime_type");
      // Telegram may leave out the name and the type of a document. The name is then made from the
      // first eight characters of the file id, and the type becomes the general binary one.
      in.Attachments.push_back({"", name.empty() ? "document_" + First8(id) : name,
                                mime.empty() ? "application/octet-stream" : mime, std::move(*bytes)});
    } else {
      Log(deps, "[telegram] document fetch failed: " + LogSafe(bytes.error().Message()));
    }
  }
  // Checked after the downloads, so a photo without a caption counts as content. If its download
  // failed, nothing is left and the message is dropped.
  if (base::TrimSpace(in.Text).empty() && in.Attachments.empty()) return std::nullopt;
  const int64_t thread = Int(msg, "message_thread_id");
  // Thread 0 stands for no thread and is stored as an empty string, which sendText reads back as
  // no thread parameter.
  in.Target = {"telegram", account, std::to_string(Int(*chat, "id")), chatType(Str(*chat, "type")),
               thread != 0 ? std::to_string(thread) : ""};
  const bool direct = in.Target.ChatType == "direct";
  if (!direct) in.ChatTitle = base::TrimSpace(Str(*chat, "title"));
  const std::string user = Str(*from, "username");
  // The numeric id identifies the person; the name is for display, "@username" where there is one
  // and the trimmed first name otherwise.
  in.From = {std::to_string(Int(*from, "id")),
             user.empty() ? std::string(base::TrimSpace(Str(*from, "first_name"))) : "@" + user};
  in.EventID = std::to_string(update_id);
  // A direct message always counts as addressed to the bot. In groups the name is looked for in
  // the text or, for media, the caption taken above.
  in.Mentioned = direct || mentions(in.Text, me);
  in.At = std::chrono::system_clock::now();
  return in;
}

base::Result<std::string> adapter::fetchFile(const base::Context& ctx, const std::string& file_id, int64_t size) {
  // A message that reports no size arrives here as 0 and passes. Exactly 10485760 bytes pass, one
  // more is refused before any request is made.
  if (size > kMaxFile) return base::Failf("file too large ({} bytes)", size);
  const Json params = {{"file_id", file_id}};
  Json reply;
  // Downloading takes two steps: getFile turns the file id into a path, and the path is then
  // fetched from the file address.
  if (auto st = call(ctx, "getFile", &params, &reply); !st) return base::Fail(st.error());
  const Json* result = Obj(reply, "result");
  const std::string path = result != nullptr ? Str(*result, "file_path") : "";
  if (path.empty()) return base::Fail("getFile returned no path");
  auto resp = http.Get(ctx, fileURL(path));
  // The Bot API puts the token into its addresses, and a transport error may quote the address, so
  // the token is removed before the error reaches a log.
  if (!resp) return base::Fail(redactToken(resp.error()));
  if (resp->status != 200) {
    resp->Close();
    return base::Failf("file download: HTTP {}", resp->status);
  }
  auto body = resp->ReadAll(static_cast<std::size_t>(kMaxFile) + 1);
  resp->Close();
  if (!body) return base::Fail(redactToken(body.error()));
  return body;
}

// ---------------------------------------------------------------- sending

base::Result<int64_t> adapter::sendText(const base::Context& ctx, const Target& t, const std::string& text) {
  Json params = {{"chat_id", t.ChatID}, {"text", mdToTelegramHTML(text)}, {"parse_mode", "HTML"}};
  bool ok = false;
  // Only a thread that is a complete number is passed on. An empty one leaves the parameter out,
  // and the message goes to the chat itself.
  const int64_t thread = ParseInt(t.ThreadID, ok);
  if (ok) params["message_thread_id"] = thread;
  Json reply;
  auto st = call(ctx, "sendMessage", &params, &reply);
  if (!st && ParseRefused(st.error())) {
    // The second attempt sends the original Markdown source unformatted and keeps the chat and
    // thread. Without removing parse_mode, Telegram would parse the raw text as HTML.
    params["text"] = text;
    params.erase("parse_mode");
    st = call(ctx, "sendMessage", &params, &reply);
  }
  if (!st) return base::Fail(st.error());
  const Json* result = Obj(reply, "result");
  // 0 means that Telegram accepted the message but the reply held no id.
  return result != nullptr ? Int(*result, "message_id") : 0;
}

base::Result<Receipt> adapter::Send(const base::Context& ctx, const Target& t, const Outbound& out) {
  if (auto st = connected(); !st) return base::Fail(st.error());
  // A card is sent alone: any text or attachments in the same outbound message are not looked at,
  // and the receipt stays empty.
  if (out.Approval) {
    if (auto st = sendApprovalCard(ctx, *out.Approval, t); !st) return base::Fail(st.error());
    return Receipt{};
  }
  // The buttons of a decided card go before the text about the outcome is sent, so they disappear
  // even when that text then fails.
  if (!out.ResolvedApproval.empty()) retireApprovalCard(ctx, out.ResolvedApproval);
  int64_t message_id = 0;
  if (!base::TrimSpace(out.Text).empty()) {
    auto id = sendText(ctx, t, out.Text);
    if (!id) return base::Fail(id.error());
    message_id = *id;
  }
  for (const auto& a : out.Attachments) {
    if (a.Data.empty()) continue;
    // Attachments follow the text one by one. The first failure ends the sending, and what went
    // out before it stays in the chat although an error is returned.
    if (auto st = sendAttachment(ctx, t, a); !st) return base::Fail(st.error());
  }
  // The id is that of the text message; with attachments alone it is "0".
  return Receipt{std::to_string(message_id), std::chrono::system_clock::now()};
}

base::Status adapter::sendAttachment(const base::Context& ctx, const Target& t, const Attachment& a) {
  // The MIME type decides both the method and the name of the form field, which must agree:
  // "IMAGE/PNG" goes to sendPhoto as photo, "application/pdf" to sendDocument as document.
  const bool photo = base::HasPrefix(base::ToLower(a.MIME), "image/");
  const std::string method = photo ? "sendPhoto" : "sendDocument";
  net::FormWriter form;
  form.Field("chat_id", t.ChatID);
  form.File(photo ? "photo" : "document", a.Filename, a.MIME, a.Data);
  // The header names the boundary that separates the parts of the body, so it has to come from the
  // same form as the body.
  const std::string type = form.ContentType();
  auto resp = http.Post(ctx, endpoint(method), type, form.Finish());
  if (!resp) return base::Fail(redactToken(resp.error()));
  const std::string body = resp->ReadUpTo(kUploadReply);
  resp->Close();
  if (resp->status == 200) return base::Ok();
  return base::Fail(redactToken(base::Errorf("{}: HTTP {}: {}", method, resp->status, body)));
}

base::Status adapter::SendTyping(const base::Context& ctx, const Target& t) {
  if (auto st = connected(); !st) return st;
  const Json params = {{"chat_id", t.ChatID}, {"action", "typing"}};
  return call(ctx, "sendChatAction", &params, nullptr);
}

base::Status adapter::EditMessage(const base::Context& ctx, const Target& t, const std::string& id,
                                  const std::string& text) {
  if (auto st = connected(); !st) return st;
  bool ok = false;
  Json params = {{"chat_id", t.ChatID},
                 {"message_id", ParseInt(id, ok)},
                 {"text", mdToTelegramHTML(text)},
                 {"parse_mode", "HTML"}};
  auto st = call(ctx, "editMessageText", &params, nullptr);
  // Success and failures other than a formatting refusal are returned as they are. Only the
  // refusal leads to the second attempt with the unformatted text.
  if (st || !ParseRefused(st.error())) return st;
  params["text"] = text;
  params.erase("parse_mode");
  return call(ctx, "editMessageText", &params, nullptr);
}

base::Status adapter::DeleteMessage(const base::Context& ctx, const Target& t, const std::string& id) {
  if (auto st = connected(); !st) return st;
  bool ok = false;
  const Json params = {{"chat_id", t.ChatID}, {"message_id", ParseInt(id, ok)}};
  return call(ctx, "deleteMessage", &params, nullptr);
}

// ---------------------------------------------------------------- approval cards

// The card in the Bot API's HTML, its action escaped inside <pre>: Markdown would take the stars,
// underscores and backticks of a command for formatting and show something else than what runs.
base::Status adapter::sendApprovalCard(const base::Context& ctx, const ApprovalCard& whole, const Target& t) {
  // The Bot API counts the text its HTML shows, which is the plain card.
  const auto [card, plain] = FitCard(whole, kTextLimit, PlainCardText);
  Json params = {{"chat_id", t.ChatID}, {"text", cardHTML(card)}, {"parse_mode", "HTML"}};
  if (Json kb = approvalKeyboard(card); !kb.is_null()) params["reply_markup"] = std::move(kb);
  if (!t.ThreadID.empty()) params["message_thread_id"] = t.ThreadID;
  {
    // The entry is made before the card is sent, with no message id and not yet marked as sent. A
    // decision that arrives while the request is under way then has something to mark in
    // retireApprovalCard. The lock is released before the network call, so that method does not
    // wait for Telegram.
    std::lock_guard lk(mu);
    approvalMsgs[card.ID] = {t.ChatID};
  }
  Json reply;
  auto st = call(ctx, "sendMessage", &params, &reply);
  // Refused as HTML all the same: the card goes as plain text, which shows every character.
  if (!st && ParseRefused(st.error())) {
    params["text"] = plain;
    params.erase("parse_mode");
    st = call(ctx, "sendMessage", &params, &reply);
  }
  const Json* result = st ? Obj(reply, "result") : nullptr;
  // The id is 0 when the sending failed or the reply held none, and clearKeyboard then does
  // nothing.
  approvalMsg m{t.ChatID, result != nullptr ? Int(*result, "message_id") : 0, true};
  {
    std::lock_guard lk(mu);
    // Looked up again because retireApprovalCard may have marked the entry in the meantime. For
    // example, the card is decided, retired is set, and then the reply brings message id 55: the
    // entry is erased here and the buttons of 55 are cleared after the lock is released.
    auto it = approvalMsgs.find(card.ID);
    const bool retired = it != approvalMsgs.end() && it->second.retired;
    if (!st || retired) {
      if (it != approvalMsgs.end()) approvalMsgs.erase(it);
    } else {
      // Replaces the provisional entry with one that has the message id and is marked as sent.
      // From now on retireApprovalCard clears the buttons itself.
      approvalMsgs[card.ID] = m;
    }
    if (!retired) return st;
  }
  // Decided while it was being sent: its buttons go as soon as it has an id.
  clearKeyboard(ctx, m);
  return st;
}

// Takes the buttons off a card exactly once. A decided card can be retired both by press and by a
// later Send with ResolvedApproval; the entry is removed under the lock, so the second call finds
// nothing and returns.
void adapter::retireApprovalCard(const base::Context& ctx, const std::string& id) {
  approvalMsg m;
  {
    std::lock_guard lk(mu);
    auto it = approvalMsgs.find(id);
    if (it == approvalMsgs.end()) return;
    if (!it->second.sent) {
      it->second.retired = true;  // the sender clears it
      return;
    }
    // Copied before the erase, which would leave the iterator invalid, and used after the lock is
    // released so that the request does not hold it.
    m = it->second;
    approvalMsgs.erase(it);
  }
  clearKeyboard(ctx, m);
}

void adapter::clearKeyboard(const base::Context& ctx, const approvalMsg& m) {
  if (m.messageID == 0) return;
  // An empty list of rows removes the buttons and leaves the card's text in the chat. The result
  // is ignored, because the decision stands whether or not the buttons could be removed.
  const Json params = {
      {"chat_id", m.chatID}, {"message_id", m.messageID}, {"reply_markup", {{"inline_keyboard", Json::array()}}}};
  (void)call(ctx, "editMessageReplyMarkup", &params, nullptr);
}

void adapter::press(const base::Context& ctx, const Json& q, const std::string& account, const Deps& deps) {
  const std::string qid = Str(q, "id");
  // Telegram shows a button as busy until its press is answered, so the paths below answer even
  // when there is nothing to say. A text appears as a brief notice, not as a dialog that has to be
  // closed.
  auto answer = [&](const std::string& text) {
    Json params = {{"callback_query_id", qid}};
    if (!text.empty()) {
      params["text"] = text;
      params["show_alert"] = false;
    }
    (void)call(ctx, "answerCallbackQuery", &params, nullptr);
  };
  if (!deps.Callback) {
    answer("");
    return;
  }
  const Json& chat = *Obj(*Obj(q, "message"), "chat");
  const Json& from = *Obj(q, "from");
  const Target t{"telegram", account, std::to_string(Int(chat, "id")), chatType(Str(chat, "type")), ""};
  const Identity who{std::to_string(Int(from, "id")), Str(from, "username")};
  const std::string data = Str(q, "data");
  // The callback gets the data with its prefix, as it needs to know which button was pressed. It
  // returns the notice to show and whether the card is finished.
  auto [reply, done] = deps.Callback(ctx, t, who, data);
  answer(reply);
  // An unfinished card keeps its buttons, so it can still be decided later.
  if (!done) return;
  std::string id = data;
  for (const char* prefix : {"ap:", "dn:", "dt:"}) {
    // "ap:k7" becomes "k7", the key under which sendApprovalCard stored the card. The 3 is the
    // length shared by the three prefixes.
    if (base::HasPrefix(id, prefix)) id = id.substr(3);
  }
  retireApprovalCard(ctx, id);
}

}  // namespace tovrani::channels::telegram

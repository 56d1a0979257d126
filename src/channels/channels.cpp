/*
 * Turns channel records into stored text and back, holds the table of channel factories, derives
 * session ids from conversations and cuts long replies to size. MarshalInbound and
 * UnmarshalInbound must agree key for key, and so must the account form of ToJSON and
 * ParseAccount. SessionID is built on Target::Key, and TargetFromSessionID takes the id apart by
 * position, so the order of the key's fields binds the three together. Chunk measures text with
 * Units, which weighs characters as splitWeighed does in its UTF-16 mode, while splitRunes counts
 * plain characters.
 */
#include "channels/channels.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/crypto.hpp"
#include "base/env.hpp"
#include "base/gofmt.hpp"
#include "base/json_record.hpp"
#include "base/strings.hpp"

namespace tovrani::channels {

using base::json::Object;

// ---------------------------------------------------------------- records

std::string Target::Key() const {
  // The chat type comes before the chat id, the reverse of their order in the struct. Channel
  // "demo" with no account, type "direct" and chat "42" gives "demo:default:direct:42"; thread "7"
  // adds ":7".
  std::string key = Channel + ":" + (AccountID.empty() ? "default" : AccountID) + ":" + ChatType + ":" + ChatID;
  if (!ThreadID.empty()) key += ":" + ThreadID;
  return key;
}

namespace {

// A missing key and a value of the wrong type both read as empty, so a record lacking a field
// still loads. The helpers below follow the same rule with their own empty values.
std::string Str(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool Bool(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}
int64_t Int(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  // A fractional number loses its fraction: 2.9 reads as 2.
  return it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
}
std::vector<std::string> Strings(const Json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  // An element that is not a string becomes an empty string instead of being dropped, so the
  // others keep their positions.
  for (const auto& v : *it) out.push_back(v.is_string() ? v.get<std::string>() : std::string());
  return out;
}
const Json& Obj(const Json& obj, const char* key) {
  // The result is a reference, so the fallback has to be static to outlive the call. Otherwise it
  // points into obj and is valid only as long as obj is.
  static const Json empty = Json::object();
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? *it : empty;
}

using base::json::StringsOrNull;

// A list of records, or null when there is none: the stored form has always written it so.
Object::Field ListOrNull(std::string key, std::vector<Object> list) {
  if (list.empty()) return {std::move(key), Json(nullptr)};
  return {std::move(key), std::move(list)};
}

// Attachment bytes need not be valid UTF-8, which JSON strings require, so they are stored as
// base64; UnmarshalInbound decodes them.
std::vector<Object> AttachmentRecords(const std::vector<Attachment>& atts) {
  std::vector<Object> out;
  out.reserve(atts.size());
  for (const auto& a : atts) {
    out.push_back(
        Object{{"ID", a.ID}, {"Filename", a.Filename}, {"MIME", a.MIME}, {"Data", base::Base64Encode(a.Data)}});
  }
  return out;
}

Object TargetRecord(const Target& t) {
  return Object{{"Channel", t.Channel},
                {"AccountID", t.AccountID},
                {"ChatID", t.ChatID},
                {"ChatType", t.ChatType},
                {"ThreadID", t.ThreadID}};
}

Object SelectionRecord(const Selection& sel) {
  return Object{{"Model", sel.Model},           {"Agent", sel.Agent},
                {"Skill", sel.Skill},           {"FileIDs", StringsOrNull(sel.FileIDs)},
                {"NewSession", sel.NewSession}, {"Tools", sel.Tools},
                {"Think", sel.Think},           {"Delegate", sel.Delegate}};
}

}  // namespace

std::string MarshalInbound(const Inbound& in) {
  return Object{{"Target", TargetRecord(in.Target)},
                {"From", Object{{"UserID", in.From.UserID}, {"UserName", in.From.UserName}}},
                {"EventID", in.EventID},
                {"Text", in.Text},
                ListOrNull("Attachments", AttachmentRecords(in.Attachments)),
                {"Mentioned", in.Mentioned},
                {"ChatTitle", in.ChatTitle},
                {"Selection", SelectionRecord(in.Selection)},
                {"At", base::FormatRFC3339Nano(in.At, base::TimeZone::kLocal)},
                {"FromSelf", in.FromSelf},
                {"NoteToSelf", in.NoteToSelf}}
      .Marshal();
}

// Broken JSON, a top level that is not an object, bad base64 and a bad time are errors. Other
// missing or mistyped fields fall back to empty values, so a field renamed on one side alone would
// be lost without an error.
base::Result<Inbound> UnmarshalInbound(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return base::Fail(v.error());
  if (!v->is_object()) return base::Fail("an inbound record is a JSON object");
  const Json& o = *v;
  Inbound in;
  const Json& t = Obj(o, "Target");
  // The values are matched to the members by position, so this order must follow the declaration
  // of Target. The same holds for From and Selection below.
  in.Target = {Str(t, "Channel"), Str(t, "AccountID"), Str(t, "ChatID"), Str(t, "ChatType"), Str(t, "ThreadID")};
  const Json& from = Obj(o, "From");
  in.From = {Str(from, "UserID"), Str(from, "UserName")};
  in.EventID = Str(o, "EventID");
  in.Text = Str(o, "Text");
  if (auto it = o.find("Attachments"); it != o.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (!a.is_object()) continue;
      auto data = base::Base64Decode(Str(a, "Data"));
      // One undecodable attachment fails the whole record, so the message is not passed on with a
      // file silently gone.
      if (!data) return base::Fail(base::Wrap("attachment data", data.error()));
      in.Attachments.push_back({Str(a, "ID"), Str(a, "Filename"), Str(a, "MIME"), std::move(*data)});
    }
  }
  in.Mentioned = Bool(o, "Mentioned");
  in.ChatTitle = Str(o, "ChatTitle");
  const Json& sel = Obj(o, "Selection");
  in.Selection = {Str(sel, "Model"),       Str(sel, "Agent"), Str(sel, "Skill"), Strings(sel, "FileIDs"),
                  Bool(sel, "NewSession"), Str(sel, "Tools"), Str(sel, "Think"), Str(sel, "Delegate")};
  // An empty or absent time leaves At at its default; one that is present must parse.
  if (std::string at = Str(o, "At"); !at.empty()) {
    auto parsed = base::ParseRFC3339(at);
    if (!parsed) return base::Fail(base::Wrap("At", parsed.error()));
    in.At = *parsed;
  }
  in.FromSelf = Bool(o, "FromSelf");
  in.NoteToSelf = Bool(o, "NoteToSelf");
  return in;
}

Json ToJSON(const SetupStep& s) {
  Json j = {{"title", s.Title}};
  if (!s.Detail.empty()) j["detail"] = s.Detail;
  if (!s.Link.empty()) j["link"] = s.Link;
  if (!s.Copy.empty()) j["copy"] = s.Copy;
  return j;
}

Object ToJSON(const Capabilities& c) {
  return Object{{"chat_types", c.ChatTypes}, {"media", c.Media},
                {"typing", c.Typing},        {"edit", c.Edit},
                {"threads", c.Threads},      {"native_pickers", c.NativePickers},
                {"text_limit", c.TextLimit}, {"personal_account", c.PersonalAccount}};
}

Json ToJSON(const Readiness& r) {
  Json j = {{"ready", r.Ready}};
  if (!r.Detail.empty()) j["detail"] = r.Detail;
  if (!r.Fix.empty()) j["fix"] = r.Fix;
  if (r.DownloadMB != 0) j["download_mb"] = r.DownloadMB;
  return j;
}

// Settings at zero or empty are left out, and ParseAccount reads an absent key as that same value,
// so nothing is lost. A negative history limit is not zero and is therefore written, which matters
// because it turns the context off. A new setting needs a line in both functions.
Object ToJSON(const AccountConfig& a) {
  Object j{{"channel", a.Channel}, {"account_id", a.AccountID}, {"enabled", a.Enabled}, {"values", Json(a.Values)}};
  if (!a.AllowedGroups.empty()) j.Add("allowed_groups", a.AllowedGroups);
  if (a.Observe) j.Add("observe", true);
  if (a.RetentionDays != 0) j.Add("retention_days", a.RetentionDays);
  if (!a.Mode.empty()) j.Add("mode", a.Mode);
  if (a.HistoryLimit != 0) j.Add("history_limit", a.HistoryLimit);
  if (a.DMHistoryLimit != 0) j.Add("dm_history_limit", a.DMHistoryLimit);
  if (!a.AssistantTrigger.empty()) j.Add("assistant_trigger", a.AssistantTrigger);
  if (!a.DefaultTools.empty()) j.Add("default_tools", a.DefaultTools);
  if (!a.DefaultThink.empty()) j.Add("default_think", a.DefaultThink);
  if (!a.DefaultDelegate.empty()) j.Add("default_delegate", a.DefaultDelegate);
  if (!a.HistoryWindow.empty()) j.Add("history_window", a.HistoryWindow);
  return j;
}

AccountConfig ParseAccount(const Json& e) {
  AccountConfig a;
  if (!e.is_object()) return a;
  a.Channel = Str(e, "channel");
  a.AccountID = Str(e, "account_id");
  a.Enabled = Bool(e, "enabled");
  for (const auto& [k, v] : Obj(e, "values").items()) {
    // Values that are not strings are dropped, not converted.
    if (v.is_string()) a.Values[k] = v.get<std::string>();
  }
  a.AllowedGroups = Strings(e, "allowed_groups");
  a.Observe = Bool(e, "observe");
  a.RetentionDays = Int(e, "retention_days");
  a.Mode = Str(e, "mode");
  a.HistoryLimit = Int(e, "history_limit");
  a.DMHistoryLimit = Int(e, "dm_history_limit");
  a.AssistantTrigger = Str(e, "assistant_trigger");
  a.DefaultTools = Str(e, "default_tools");
  a.DefaultThink = Str(e, "default_think");
  a.DefaultDelegate = Str(e, "default_delegate");
  a.HistoryWindow = Str(e, "history_window");
  return a;
}

// Text that is not a JSON array gives an empty list and no error. An element that is not an object
// still adds an account with default fields, so the result has as many entries as the array.
std::vector<AccountConfig> ParseAccounts(std::string_view raw) {
  std::vector<AccountConfig> out;
  auto v = base::json::Parse(raw);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) out.push_back(ParseAccount(e));
  return out;
}

// Trimming serves the test alone: a blank name becomes "default", but " a " comes back with its
// spaces.
std::string AccountOrDefault(std::string_view account) {
  return base::TrimSpace(account).empty() ? std::string("default") : std::string(account);
}

// ---------------------------------------------------------------- errors and registry

const base::Error ErrPermanent = base::Error::Sentinel("permanent channel failure");

base::Error Permanent(const base::Error& cause) { return base::WrapAs(ErrPermanent, cause); }

Timers TimersFromEnv(const base::env::Vars& vars) {
  Timers t;
  for (auto [name, field] : {std::pair{"TOVRANI_CHANNEL_RECONNECT_RESET", &t.ReconnectReset},
                             std::pair{"TOVRANI_CHANNEL_SOCKET_QUIET", &t.SocketQuiet}}) {
    // A variable replaces the built-in value only when it parses to a positive duration, so an
    // unset, malformed, zero or negative one leaves the default in place.
    auto d = base::ParseDuration(base::TrimSpace(vars.GetOr(name)));
    if (d && d->count() > 0) *field = *d;
  }
  return t;
}

namespace {

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::exit(2);
}

}  // namespace

// There is no error result: an empty id, an empty factory or an id used twice ends the process
// with status 2. Returning the registry lets registrations be chained.
Registry& Registry::Add(const std::string& id, Factory f) {
  if (id.empty() || !f) Die("channels: Register needs an id and a factory");
  if (!factories_.emplace(id, std::move(f)).second) Die("channels: " + base::QuoteGo(id) + " registered twice");
  return *this;
}

// An unknown id gives an empty Factory, which must be tested before it is called.
Factory Registry::Lookup(std::string_view id) const {
  auto it = factories_.find(id);
  return it == factories_.end() ? Factory() : it->second;
}

// Each call runs every factory to build an adapter just for its manifest, so building one should
// be cheap and free of side effects.
std::vector<Manifest> Registry::Manifests() const {
  std::vector<Manifest> out;
  for (const auto& [id, f] : factories_) out.push_back(f()->Manifest());
  return out;
}

SecretKeyMap Registry::SecretKeys() const {
  SecretKeyMap out;
  for (const auto& m : Manifests()) {
    for (const auto& c : m.Credentials) {
      // The entry for a channel is created by its first secret key, so a channel without secrets
      // is absent from the map.
      if (c.Secret) out[m.ID].insert(c.Key);
    }
  }
  return out;
}

bool Registry::PersonalAccount(std::string_view channel) const {
  Factory f = Lookup(channel);
  // The test of f comes first because calling an empty function would throw.
  return f && f()->Manifest().Caps.PersonalAccount;
}

// ---------------------------------------------------------------- session ids

std::string SessionID(const Target& t) {
  const std::string key = t.Key();
  std::string out = "s-ch-";
  for (std::size_t i = 0; i < key.size();) {
    char32_t r = 0;
    std::size_t n = base::DecodeRune(key, i, r);
    const char c = key[i];
    // ASCII letters, digits, "-" and ":" stay, and any other character becomes a single "-"
    // however many bytes it has. A chat "a_b" and a chat "a-b" thus share one id, so the id cannot
    // always give back the exact conversation.
    bool keep =
        n == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':');
    out.push_back(keep ? c : '-');
    // A byte that does not decode has length 0; stepping over it by one keeps the loop moving.
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::optional<Target> TargetFromSessionID(std::string_view id) {
  if (!base::HasPrefix(id, "s-ch-")) return std::nullopt;
  auto f = base::Split(id.substr(5), ":");
  if (f.size() < 4) return std::nullopt;
  // Fields are taken in the order Target::Key writes them, so index 3 is the chat id and index 2
  // the chat type. Characters folded by SessionID come back as "-", not as they were.
  Target t{std::string(f[0]), std::string(f[1]), std::string(f[3]), std::string(f[2]),
           f.size() > 4 ? std::string(f[4]) : std::string()};
  if (t.Channel.empty() || t.ChatID.empty()) return std::nullopt;
  return t;
}

// ---------------------------------------------------------------- cutting replies

namespace {

// Consecutive parts of at most n units, a character weighing 1, or 2 when utf16 is set and it
// lies outside the Basic Multilingual Plane; never cutting a character in two (invalid bytes
// become U+FFFD).
std::vector<std::string> splitWeighed(std::string_view text, std::size_t n, bool utf16) {
  if (n == 0) return {std::string(text)};
  std::vector<std::string> out;
  std::string part;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t r = 0;
    std::size_t len = base::DecodeRune(text, i, r);
    const std::size_t units = utf16 && len != 0 && r >= 0x10000 ? 2 : 1;
    // The part is closed before the character that would overflow it. With n at 3 in UTF-16 mode,
    // "ab" followed by U+1F600 weighs 2 + 2, so "ab" goes out alone. An empty part is never
    // closed, so a character heavier than n still gets a part of its own.
    if (count + units > n && !part.empty()) {
      out.push_back(std::move(part));
      part.clear();
      count = 0;
    }
    if (len == 0) {
      part += "\xEF\xBF\xBD";
      len = 1;
    } else {
      part.append(text.substr(i, len));
    }
    i += len;
    count += units;
  }
  if (!part.empty()) out.push_back(std::move(part));
  return out;
}

}  // namespace

// Counts UTF-16 code units: "a" followed by U+1F510 is 3. An invalid byte counts as 1, as it does
// in splitWeighed.
std::size_t Units(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = 0;
    std::size_t len = base::DecodeRune(s, i, r);
    n += len != 0 && r >= 0x10000 ? 2 : 1;
    i += len == 0 ? 1 : len;
  }
  return n;
}

// A limit of zero or less returns the text whole as one part. Empty text with a positive limit
// returns no parts, so a caller that takes front() must pass text that is not empty.
std::vector<std::string> splitRunes(std::string_view text, int n) {
  return splitWeighed(text, n <= 0 ? 0 : static_cast<std::size_t>(n), false);
}

std::string EscapeEntities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A single pass over the source means the ampersands it inserts are not escaped again. Quotes
  // are left alone, so the result suits text between tags, not attribute values.
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> Chunk(const std::string& text, int limit) {
  if (limit <= 0 || Units(text) <= static_cast<std::size_t>(limit)) return {text};
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t nl = text.find('\n', start);
    // Each line keeps its line break, so joining the lines gives the text back exactly.
    std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  std::vector<std::string> out;
  std::string cur;
  std::optional<std::string> fence;
  // Ends the current piece. Inside a code block it adds a closing fence and starts the next piece
  // with the saved opening line, so both pieces render as code with the same language.
  auto close = [&] {
    if (fence) {
      while (!cur.empty() && cur.back() == '\n') cur.pop_back();
      cur += "\n```";
    }
    out.push_back(std::move(cur));
    cur = fence ? *fence + "\n" : std::string();
  };
  // Eight units are held back from each piece, of which a line break and a closing fence take
  // four. A limit of 100 gives a room of 92.
  const std::size_t room = static_cast<std::size_t>(limit > 8 ? limit - 8 : 0);
  for (const auto& line : lines) {
    if (Units(line) > static_cast<std::size_t>(limit)) {
      // What has been gathered goes out first, so the pieces of the long line follow it in order.
      if (!cur.empty()) close();
      for (auto& part : splitWeighed(line, room, true)) out.push_back(std::move(part));
    } else {
      // With a room of 92, a piece of 80 units and a line of 15 would make 95, so the piece is
      // closed and the line begins the next one.
      if (!cur.empty() && Units(cur) + Units(line) > room) close();
      cur += line;
    }
    // The fence changes state only after its line is placed. A cut just before an opening line
    // therefore adds no closing fence, and a cut just before a closing line still counts as inside
    // the block.
    if (base::HasPrefix(base::TrimSpace(line), "```")) {
      if (fence) {
        fence.reset();
      } else {
        // The whole opening line is kept, indentation and language included, without its line
        // break because close adds one.
        std::string f = line;
        while (!f.empty() && (f.back() == '\n' || f.back() == '\r')) f.pop_back();
        fence = f;
      }
    }
  }
  // The last piece goes out the same way, so a block the text never closed gets its closing fence
  // here.
  if (!cur.empty()) close();
  if (out.empty()) out.push_back(text);
  return out;
}

}  // namespace tovrani::channels

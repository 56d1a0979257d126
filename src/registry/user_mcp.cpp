/*
 * Reads, edits and writes the user's file of MCP servers, and turns its entries into service
 * specs. LoadUserMCP reads the file, drops entries that can't or shouldn't run, and lets ToSpec
 * expand ${NAME} references from the given variables. Save and delete hold one process-wide mutex
 * while they read the whole file, change one entry and write everything back. References stay
 * unexpanded in the file; expansion happens only on the way to a spec. Pasted config blocks go
 * through the same decoders as the file, so both obey the same type rules.
 */
#include "registry/user_mcp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "net/url.hpp"
#include "net/url_parts.hpp"

namespace tovrani::registry {

namespace {

namespace json = base::json;

// Serialises read-change-write of the servers file within the process.
std::mutex& FileMutex() {
  // A function-local static is initialised once, on first use, even with several threads. The one
  // mutex covers every path, but not other processes.
  static std::mutex mu;
  return mu;
}

// The servers file is small; anything bigger is not ours.
constexpr std::size_t kMaxFileBytes = 4 << 20;
// Fixed in length, so a mask says nothing about how long the hidden value was.
constexpr std::string_view kBullets = "•••";

// Reads a regular file without following a final symbolic link; nullopt when it is missing.
base::Result<std::optional<std::string>> ReadSmallFile(const std::filesystem::path& path) {
  auto text = base::ReadRegularFile(path, kMaxFileBytes);
  if (!text) {
    // Only a missing file counts as "nothing there". Other failures stay errors; otherwise a save
    // would start from an empty map and overwrite servers it could not read.
    if (base::IsNotExist(text.error())) return std::optional<std::string>();
    return base::Fail(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

std::string TypeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Follows the wording of Go's JSON decoder, for example "json: cannot unmarshal number into field
// command of type string".
base::Error TypeError(const Json& v, std::string_view field, std::string_view want) {
  return base::Error("json: cannot unmarshal " + TypeName(v) + " into field " + std::string(field) + " of type " +
                     std::string(want));
}

// A missing or null member leaves out as it was, so the caller's default stands; only a value of
// another type is an error. The other readers below share this rule.
base::Status ReadString(const Json& obj, std::string_view key, std::string& out) {
  const Json* f = json::Field(obj, key);
  if (!f || f->is_null()) return base::Ok();
  if (!f->is_string()) return base::Fail(TypeError(*f, key, "string"));
  out = f->get<std::string>();
  return base::Ok();
}

// The optional keeps "not given" apart from false, which matters for "enabled", where absent means
// on.
base::Status ReadBool(const Json& obj, std::string_view key, std::optional<bool>& out) {
  const Json* f = json::Field(obj, key);
  if (!f || f->is_null()) return base::Ok();
  if (!f->is_boolean()) return base::Fail(TypeError(*f, key, "bool"));
  out = f->get<bool>();
  return base::Ok();
}

base::Status ReadList(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* f = json::Field(obj, key);
  if (!f || f->is_null()) return base::Ok();
  if (!f->is_array()) return base::Fail(TypeError(*f, key, "[]string"));
  out.clear();
  for (const auto& e : *f) {
    // A null element becomes an empty string and is not dropped, so later arguments keep their
    // positions: ["-y", null, "x"] gives three entries.
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) return base::Fail(TypeError(e, key, "string"));
    out.push_back(e.get<std::string>());
  }
  return base::Ok();
}

base::Status ReadMap(const Json& obj, std::string_view key, std::map<std::string, std::string>& out) {
  const Json* f = json::Field(obj, key);
  if (!f || f->is_null()) return base::Ok();
  if (!f->is_object()) return base::Fail(TypeError(*f, key, "map[string]string"));
  // Cleared only after the type check, so a member that is not an object leaves out untouched. A
  // bad value further on can leave it partly filled.
  out.clear();
  for (const auto& [k, v] : f->items()) {
    if (v.is_null()) {
      out[k] = "";
      continue;
    }
    if (!v.is_string()) return base::Fail(TypeError(v, key, "string"));
    out[k] = v.get<std::string>();
  }
  return base::Ok();
}

// Decodes {name: server}; null is an empty map.
base::Result<UserMCPServers> ServersFromJson(const Json& v) {
  UserMCPServers out;
  if (v.is_null()) return out;
  if (!v.is_object()) return base::Fail(TypeError(v, "mcpServers", "map[string]UserMCPServer"));
  for (const auto& [name, s] : v.items()) {
    auto server = UserMCPServerFromJson(s);
    // One server that does not decode refuses the whole map, so no caller goes on with part of a
    // file.
    if (!server) return base::Fail(server.error());
    out[name] = std::move(*server);
  }
  return out;
}

// One ${NAME} or ${NAME:-default} reference starting at text[i]: its end, name and default.
struct Ref {
  // The index just past the closing brace, where the caller resumes scanning.
  std::size_t end = 0;
  // Both views point into the scanned text and must not outlive it.
  std::string_view name;
  // Empty both for ${NAME} and for ${NAME:-}, which therefore behave alike.
  std::string_view def;
};

bool NameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9'); }

// For "${A:-x}" at 0, the name is read from index 2 and ends at 3, ":-" is found there, and the
// brace is at 6. The default is then the 6 - 3 - 2 = 1 character from index 5, and end is 7. The
// index must not lie beyond the text, because substr would throw.
std::optional<Ref> MatchRef(std::string_view text, std::size_t i) {
  if (text.substr(i, 2) != "${") return std::nullopt;
  std::size_t j = i + 2;
  if (j >= text.size() || !NameStart(text[j])) return std::nullopt;
  std::size_t name_begin = j;
  while (j < text.size() && NameChar(text[j])) ++j;
  Ref r;
  r.name = text.substr(name_begin, j - name_begin);
  if (j < text.size() && text[j] == '}') {
    r.end = j + 1;
    return r;
  }
  if (text.substr(j, 2) != ":-") return std::nullopt;
  // The default ends at the first closing brace, so references don't nest: "${A:-${B}}" has the
  // default "${B", and the last brace stays as plain text.
  std::size_t close = text.find('}', j + 2);
  if (close == std::string_view::npos) return std::nullopt;
  r.def = text.substr(j + 2, close - j - 2);
  r.end = close + 1;
  return r;
}

// Jumps past each reference it finds, so text inside a default is not searched for further names.
void CollectRefs(std::string_view text, std::set<std::string>& out) {
  for (std::size_t i = 0; i < text.size();) {
    if (auto r = MatchRef(text, i)) {
      out.emplace(r->name);
      i = r->end;
    } else {
      ++i;
    }
  }
}

// Looks at local and remote fields alike, whatever the transport, so it can name variables that
// ToSpec would not expand for this server.
std::set<std::string> ReferencedVars(const UserMCPServer& s) {
  std::set<std::string> out;
  CollectRefs(s.Command, out);
  CollectRefs(s.URL, out);
  for (const auto& a : s.Args) CollectRefs(a, out);
  for (const auto& [k, v] : s.Env) CollectRefs(v, out);
  for (const auto& [k, v] : s.Headers) CollectRefs(v, out);
  return out;
}

// Only values are expanded; a reference in a key stays literal.
std::map<std::string, std::string> ExpandValues(const std::map<std::string, std::string>& m,
                                                const base::env::Vars& vars) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : m) out[k] = ExpandVars(v, vars);
  return out;
}

// Writes the complete map, so callers must hold FileMutex from the read onwards. Mode 0600 limits
// the file to its owner, as env values and headers can hold keys.
base::Status WriteServers(const std::filesystem::path& path, const UserMCPServers& servers) {
  return base::WriteFileAtomic(path, MarshalUserMCPServers(servers), static_cast<std::filesystem::perms>(0600));
}

std::string NameError(std::string_view name) {
  return "server name " + json::Quote(name) + " must be lowercase letters, digits, - or _";
}

// Stricter than LoadUserMCP, which skips such entries silently: here the first bad name or empty
// server refuses the whole block, so the user hears of it.
base::Status ValidateBlock(const UserMCPServers& servers) {
  if (servers.empty()) return base::Fail("no servers found in that block");
  for (const auto& [name, s] : servers) {
    if (!ValidServerName(name)) return base::Fail(NameError(name));
    if (s.Command.empty() && s.URL.empty()) {
      return base::Fail("server " + json::Quote(name) + " has neither a command (local) nor a url (remote)");
    }
  }
  return base::Ok();
}

}  // namespace

// A recognised type wins over the URL, ignoring case and surrounding blanks. Any other type is
// treated as absent, so the URL decides: with one it is "http", without one "stdio".
std::string UserMCPServer::Transport() const {
  std::string t = base::ToLower(base::TrimSpace(Type));
  if (t == "sse") return "sse";
  if (t == "http" || t == "streamable-http" || t == "streamable_http") return "http";
  if (t == "stdio") return "stdio";
  return URL.empty() ? "stdio" : "http";
}

// A server "github" becomes the service "mcp-github". Only the fields of the chosen transport are
// carried over, so a stdio server loses its URL and headers. Enabled is set without looking at the
// entry's own flag; LoadUserMCP must filter on it first.
ServiceSpec UserMCPServer::ToSpec(std::string_view name, const base::env::Vars& vars) const {
  ServiceSpec spec;
  spec.ID = "mcp-" + std::string(name);
  spec.Surface = "mcp";
  spec.Enabled = true;
  std::string t = Transport();
  if (t == "stdio") {
    spec.Kind = "mcp_stdio";
    spec.Command.push_back(ExpandVars(Command, vars));
    for (const auto& a : Args) spec.Command.push_back(ExpandVars(a, vars));
    spec.Env = ExpandValues(Env, vars);
    return spec;
  }
  spec.Kind = t == "sse" ? "mcp_sse" : "mcp_http";
  spec.URL = ExpandVars(URL, vars);
  spec.Headers = ExpandValues(Headers, vars);
  spec.OAuth = OAuth;
  return spec;
}

// Written by hand: "enabled" is an optional flag between plain members, and the reader's errors
// ("json: cannot unmarshal …") and its null list elements are the user's file's own.
std::string MarshalUserMCPServer(const UserMCPServer& s, std::string_view prefix) {
  // Pairs a key with a value already rendered as JSON text, so the loop below only has to place
  // commas and indentation.
  std::vector<std::pair<std::string, std::string>> members;
  // A nested list or map starts behind its key, but its further lines need the indentation of this
  // object's members.
  std::string inner = std::string(prefix) + "  ";
  if (!s.Type.empty()) members.emplace_back("type", json::Quote(s.Type));
  if (!s.Command.empty()) members.emplace_back("command", json::Quote(s.Command));
  if (!s.Args.empty()) members.emplace_back("args", json::MarshalIndent(Json(s.Args), inner, "  "));
  if (!s.Env.empty()) members.emplace_back("env", json::MarshalIndent(Json(s.Env), inner, "  "));
  if (!s.URL.empty()) members.emplace_back("url", json::Quote(s.URL));
  if (!s.Headers.empty()) members.emplace_back("headers", json::MarshalIndent(Json(s.Headers), inner, "  "));
  // Tests whether the flag was given, not its value: an explicit false is written, an absent one
  // is left out.
  if (s.Enabled) members.emplace_back("enabled", *s.Enabled ? "true" : "false");
  if (s.OAuth) members.emplace_back("oauth", "true");
  // Without this an empty server would come out as a brace pair with a blank line in it.
  if (members.empty()) return "{}";
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    out += inner + json::Quote(members[i].first) + ": " + members[i].second;
  }
  out += "\n" + std::string(prefix) + "}";
  return out;
}

std::string MarshalUserMCPServers(const UserMCPServers& servers) {
  std::string out = "{\n  \"mcpServers\": ";
  // An empty map still writes the "mcpServers" member, so the file stays valid after the last
  // server is deleted.
  if (servers.empty()) return out + "{}\n}";
  out += "{";
  bool first = true;
  for (const auto& [name, s] : servers) {
    out += first ? "\n" : ",\n";
    first = false;
    // The prefix matches the four spaces before the name, so the server's closing brace lines up
    // with its key.
    out += "    " + json::Quote(name) + ": " + MarshalUserMCPServer(s, "    ");
  }
  return out + "\n  }\n}";
}

base::Result<UserMCPServer> UserMCPServerFromJson(const Json& v) {
  UserMCPServer s;
  if (v.is_null()) return s;
  if (!v.is_object()) return base::Fail(TypeError(v, "server", "UserMCPServer"));
  // The braced list runs every reader, left to right, before the loop looks at a result. With
  // several bad members the error is therefore the one that comes first in this order.
  for (auto st : {ReadString(v, "type", s.Type), ReadString(v, "command", s.Command), ReadList(v, "args", s.Args),
                  ReadMap(v, "env", s.Env), ReadString(v, "url", s.URL), ReadMap(v, "headers", s.Headers),
                  ReadBool(v, "enabled", s.Enabled)}) {
    if (!st) return base::Fail(st.error());
  }
  std::optional<bool> oauth;
  if (auto st = ReadBool(v, "oauth", oauth); !st) return base::Fail(st.error());
  // Unlike "enabled", this flag does not keep absent apart from false.
  s.OAuth = oauth.value_or(false);
  return s;
}

bool ValidServerName(std::string_view name) {
  // At most 41 characters: a leading letter or digit and up to 40 more. The empty check must come
  // first, as name[0] is read below.
  if (name.empty() || name.size() > 41) return false;
  auto lower_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_digit(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!lower_digit(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// Takes no lock itself, because the callers that write already hold FileMutex and a std::mutex
// can't be locked twice by one thread. Names are not checked here, so badly named entries survive
// when another server is saved.
base::Result<UserMCPServers> readUserMCP(const std::filesystem::path& path) {
  auto data = ReadSmallFile(path);
  if (!data) return base::Fail(data.error());
  // A missing file, a null document and a document without "mcpServers" all mean no servers, not
  // an error.
  if (!*data) return UserMCPServers{};
  auto parsed = json::Parse(**data);
  if (!parsed) return base::Fail(base::Wrap("parse " + path.string(), parsed.error()));
  if (parsed->is_null()) return UserMCPServers{};
  if (!parsed->is_object()) {
    return base::Fail(base::Wrap("parse " + path.string(), TypeError(*parsed, "file", "object")));
  }
  const Json* servers = json::Field(*parsed, "mcpServers");
  if (!servers) return UserMCPServers{};
  auto out = ServersFromJson(*servers);
  if (!out) return base::Fail(base::Wrap("parse " + path.string(), out.error()));
  return out;
}

base::Status SaveUserMCPServer(const std::filesystem::path& path, const std::string& name,
                               const UserMCPServer& server) {
  // Both checks come before the lock and the read, so a refused server never touches the file.
  if (!ValidServerName(name)) return base::Fail(NameError(name));
  if (server.Command.empty() && server.URL.empty()) {
    return base::Fail("give either a command (npx/uvx/path) for a local server or a url for a remote one");
  }
  // Held until the write is done; if it were released after the read, two saves at once could each
  // write a map lacking the other's server.
  std::lock_guard lock(FileMutex());
  auto servers = readUserMCP(path);
  if (!servers) return base::Fail(servers.error());
  (*servers)[name] = server;
  return WriteServers(path, *servers);
}

base::Status DeleteUserMCPServer(const std::filesystem::path& path, const std::string& name) {
  std::lock_guard lock(FileMutex());
  auto servers = readUserMCP(path);
  if (!servers) return base::Fail(servers.error());
  // Erasing an unknown name does nothing, so deleting twice succeeds; the file is rewritten all
  // the same.
  servers->erase(name);
  return WriteServers(path, *servers);
}

base::Status RemoveUserMCPServer(const std::filesystem::path& path, const std::string& name, mcpauth::Store& tokens) {
  // The entry goes first and the stored sign-in second. If the second step fails the server is
  // already gone, but calling again works, since deleting a missing entry is no error.
  if (auto st = DeleteUserMCPServer(path, name); !st) return st;
  if (auto st = tokens.Delete(name); !st) return base::Fail(base::Wrap("delete the stored sign-in", st.error()));
  return base::Ok();
}

base::Result<std::vector<ServiceSpec>> LoadUserMCP(const std::filesystem::path& path, const base::env::Vars& vars) {
  auto servers = readUserMCP(path);
  if (!servers) return base::Fail(servers.error());
  std::vector<ServiceSpec> out;
  for (const auto& [name, s] : *servers) {
    // A bad name, an entry with nothing to run and one switched off are skipped one by one, so a
    // single faulty entry does not keep the other servers from loading.
    if (!ValidServerName(name)) continue;
    if (s.Command.empty() && s.URL.empty()) continue;
    // An absent flag counts as on; only an explicit false skips the server.
    if (s.Enabled && !*s.Enabled) continue;
    out.push_back(s.ToSpec(name, vars));
  }
  return out;
}

// An empty variable is treated like an unset one and takes the default. With A empty, "x${A:-y}z"
// gives "xyz" and "x${A}z" gives "xz". Text that is not a complete reference, such as "${1}" or a
// lone "$", is copied as it is.
std::string ExpandVars(std::string_view text, const base::env::Vars& vars) {
  if (text.find("${") == std::string_view::npos) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    auto r = MatchRef(text, i);
    if (!r) {
      out.push_back(text[i++]);
      continue;
    }
    const std::string v = vars.GetOr(r->name);
    if (!v.empty()) {
      out += v;
    } else {
      out += r->def;
    }
    // Continues behind the reference in the source text, so an inserted value is not expanded
    // again, even if it contains "${".
    i = r->end;
  }
  return out;
}

std::string MaskURLSecrets(std::string_view url) {
  if (base::TrimSpace(url).empty()) return std::string(url);
  auto u = net::ParseURL(url);
  if (!u) {
    // A URL that doesn't parse can't be masked key by key, so everything behind the first question
    // mark is replaced.
    auto q = url.find('?');
    if (q == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, q + 1)) + std::string(kBullets);
  }
  if (u->userinfo) u->userinfo = std::string(kBullets);
  auto query = net::ParseQuery(u->raw_query);
  if (!query.values.empty()) {
    net::Values masked;
    // Set holds one value per key, so a key that was repeated in the query appears once in the
    // masked form.
    for (const auto& [k, vs] : query.values.Map()) masked.Set(k, std::string(kBullets));
    u->raw_query = masked.Encode();
  }
  // Rendering percent-encodes the UTF-8 bytes of each bullet; this turns them back into readable
  // ones.
  return base::ReplaceAll(u->String(), "%E2%80%A2", "•");
}

// Hands out only the keys, in sorted order, so the values stay behind.
std::vector<std::string> SecretKeyNames(const std::map<std::string, std::string>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// Purely advisory: if the file can't be read the result is empty, as if nothing collided, and the
// caller is not stopped.
std::string VarCollisionWarning(const std::filesystem::path& path, const std::string& name,
                                const UserMCPServer& server) {
  std::set<std::string> mine = ReferencedVars(server);
  if (mine.empty()) return "";
  auto servers = readUserMCP(path);
  if (!servers) return "";
  std::map<std::string, std::set<std::string>> shared;
  for (const auto& [other, s] : *servers) {
    // Skips the saved entry of the same name, so editing a server does not report a collision with
    // itself.
    if (other == name) continue;
    for (const auto& var : ReferencedVars(s)) {
      if (mine.contains(var)) shared[var].insert(other);
    }
  }
  if (shared.empty()) return "";
  std::vector<std::string> items;
  for (const auto& [var, names] : shared) {
    // Gives one item per shared variable, for example "${KEY} (also read by a, b)"; the sets keep
    // variables and names sorted.
    items.push_back("${" + var + "} (also read by " +
                    base::Join(std::vector<std::string>(names.begin(), names.end()), ", ") + ")");
  }
  return "heads-up: " + base::Join(items, "; ") +
         " — ${VAR} references share ONE engine environment, so both servers get the SAME value. Use distinct "
         "names (e.g. ${MYSERVICE_API_KEY}) if they should differ.";
}

base::Result<UserMCPServers> ParseMCPConfigBlock(std::string_view text, std::string_view fallback_name) {
  std::string_view t = base::TrimSpace(text);
  // Strips a Markdown code fence. The first line goes as a whole, so a language tag such as
  // "```json" goes with it; then the text is cut at the last remaining fence. A fence without a
  // line break loses only its three backticks.
  if (base::HasPrefix(t, "```")) {
    auto nl = t.find('\n');
    t = nl == std::string_view::npos ? t.substr(3) : t.substr(nl + 1);
    if (auto last = t.rfind("```"); last != std::string_view::npos) t = t.substr(0, last);
    t = base::TrimSpace(t);
  }
  if (t.empty()) {
    return base::Fail(
        "paste a server's JSON config block (for example {\"mcpServers\": {\"github\": {\"command\": \"npx\", "
        "\"args\": [\"-y\", \"…\"]}}})");
  }
  auto parsed = json::Parse(t);
  // A list or plain value is valid JSON but no usable block; turning it into an error here lets
  // both cases share the message below.
  if (parsed && !parsed->is_object() && !parsed->is_null()) {
    parsed = std::unexpected(TypeError(*parsed, "block", "object"));
  }
  if (!parsed) return base::Fail(base::Wrap("that is not valid JSON", parsed.error()));
  // A null becomes an empty object, which the steps below take as an empty server map and
  // ValidateBlock refuses with "no servers found in that block".
  Json obj = parsed->is_null() ? Json::object() : *parsed;
  // Points into obj, which must stay alive and unchanged while it is read. Left null when the
  // block is a single server object.
  const Json* map = nullptr;
  if (obj.contains("mcpServers")) {
    map = &obj["mcpServers"];
  } else if (obj.contains("servers")) {
    map = &obj["servers"];
  } else if (!obj.contains("command") && !obj.contains("url")) {
    // With neither wrapper nor "command" or "url", the object itself is taken as the map, as in
    // {"github": {"command": "npx"}}.
    map = &obj;
  }
  if (map) {
    auto servers = ServersFromJson(*map);
    if (!servers) return base::Fail(base::Wrap("could not read the server map", servers.error()));
    if (auto st = ValidateBlock(*servers); !st) return base::Fail(st.error());
    return servers;
  }
  auto server = UserMCPServerFromJson(obj);
  std::string name;
  if (server) {
    // A single server may carry its own "name", which is no member of UserMCPServer and is read
    // separately. Errors from both readers end in the same message.
    if (auto st = ReadString(obj, "name", name); !st) server = std::unexpected(st.error());
  }
  if (!server) return base::Fail(base::Wrap("could not read that server object", server.error()));
  name = std::string(base::TrimSpace(name));
  // The block's own name wins; the caller's fallback is used only when that is missing or blank.
  if (name.empty()) name = std::string(base::TrimSpace(fallback_name));
  if (name.empty()) return base::Fail("this block has no server name in it — give the server a name");
  UserMCPServers one{{name, *server}};
  // The name may come from the fallback, so it has to pass the same checks as names from a map.
  if (auto st = ValidateBlock(one); !st) return base::Fail(st.error());
  return one;
}

}  // namespace tovrani::registry

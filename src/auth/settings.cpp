#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "base/env.hpp"
#include "base/file_stamp.hpp"
#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/inotify_events.hpp"
#include "base/paths.hpp"
#include "base/secret.hpp"
#include "base/strings.hpp"

namespace tovrani::auth {

namespace fs = std::filesystem;
using base::json::Get;

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// The file's top-level object, or nullopt when the file is missing, unreadable or not a
// well-formed JSON object. A leading byte-order mark makes the document malformed.
std::optional<Json> ReadObject(const std::string& bytes) {
  if (base::HasPrefix(bytes, kBOM)) return std::nullopt;
  return base::json::ParseObject(bytes);
}

// The settings file's bytes. Only a regular file within the size cap is read, without
// following a link or waiting on a FIFO; the error says why another one is refused.
base::Result<std::string> ReadSettings(const std::string& path) {
  return base::ReadRegularFile(path, kMaxSettingsBytes);
}

// One note per distinct problem, not one per read: settings are read very often.
void NoteRefused(const base::Error& err) {
  static std::mutex mu;
  static std::set<std::string> noted;
  {
    std::lock_guard lk(mu);
    if (!noted.insert(err.Message()).second) return;
  }
  fmt::print(stderr, "tovrani: settings not read ({}); using defaults\n", err.Message());
}

// "20260102T150405Z" for now in UTC.
std::string UTCStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Moves an undecodable settings file aside so the save that replaces it loses nothing for good.
base::Status MoveAside(const std::string& path) {
  const std::string base_name = path + ".corrupt-" + UTCStamp();
  std::string aside = base_name;
  for (int n = 1;; ++n) {
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno != EEXIST || n > 100) return base::Fail(base::SysError("move aside " + path, errno));
    aside = base_name + "-" + std::to_string(n);
  }
  ::chmod(aside.c_str(), 0600);
  fmt::print(stderr, "tovrani: settings file {} could not be decoded; moved aside to {}\n", path, aside);
  return base::Ok();
}

void GetStringListMap(const Json& obj, std::string_view key, std::map<std::string, std::vector<std::string>>& out) {
  const Json* v = base::json::Field(obj, key);
  if (!v || !v->is_object()) return;
  std::map<std::string, std::vector<std::string>> tmp;
  for (auto it = v->begin(); it != v->end(); ++it) {
    std::vector<std::string> list;
    if (it.value().is_array()) {
      for (const auto& e : it.value()) {
        if (e.is_string()) list.push_back(e.get<std::string>());
      }
    } else if (!it.value().is_null()) {
      continue;
    }
    tmp[it.key()] = std::move(list);
  }
  out = std::move(tmp);
}

void GetIntMap(const Json& obj, std::string_view key, std::map<std::string, int64_t>& out) {
  const Json* v = base::json::Field(obj, key);
  if (!v || !v->is_object()) return;
  std::map<std::string, int64_t> tmp;
  for (auto it = v->begin(); it != v->end(); ++it) {
    int64_t n = 0;
    Json one = Json::object({{"v", it.value()}});
    if (Get(one, "v", n) || it.value().is_null()) tmp[it.key()] = n;
  }
  out = std::move(tmp);
}

void Decode(const Json& obj, Creds& c) {
  Get(obj, "api_token", c.api_token);
  Get(obj, "device_private_key", c.device_private_key);
  Get(obj, "network_mode", c.network_mode);
  Get(obj, "project_dir", c.project_dir);
  Get(obj, "llama_server_bin", c.llama_server_bin);
  Get(obj, "model_name", c.model_name);
  Get(obj, "llama_model", c.llama_model);
  Get(obj, "ollama_url", c.ollama_url);
  Get(obj, "delegate_model", c.delegate_model);
  Get(obj, "vision_model", c.vision_model);
  Get(obj, "vision_thinking", c.vision_thinking);
  Get(obj, "vision_max_tokens", c.vision_max_tokens);
  Get(obj, "vision_thinking_max_tokens", c.vision_thinking_max_tokens);
  Get(obj, "tovrani_delegate_model", c.tovrani_delegate_model);
  Get(obj, "lumaweb_embed_url", c.lumaweb_embed_url);
  Get(obj, "lumaweb_embed_model", c.lumaweb_embed_model);
  Get(obj, "lumaweb_embed_auto", c.lumaweb_embed_auto);
  Get(obj, "lumaweb_embed_runtime", c.lumaweb_embed_runtime);
  Get(obj, "windows_bash_path", c.windows_bash_path);
  Get(obj, "windows_gitfetch_url", c.windows_gitfetch_url);
  Get(obj, "windows_gitfetch_sha256", c.windows_gitfetch_sha256);
  Get(obj, "toolchain_paths", c.toolchain_paths);
  Get(obj, "summary_model", c.summary_model);
  Get(obj, "compaction_every_pairs", c.compaction_every_pairs);
  Get(obj, "compaction_fill_threshold", c.compaction_fill_threshold);
  Get(obj, "compaction_min_pairs", c.compaction_min_pairs);
  Get(obj, "compaction_tail_pairs", c.compaction_tail_pairs);
  Get(obj, "agent_turn_timeout_seconds", c.agent_turn_timeout_seconds);
  Get(obj, "compaction_threshold_messages", c.compaction_threshold_messages);
  Get(obj, "compaction_keep_verbatim_messages", c.compaction_keep_verbatim_messages);
  Get(obj, "compaction_summary_budget_words", c.compaction_summary_budget_words);
  Get(obj, "mid_turn_compaction", c.mid_turn_compaction);
  GetStringListMap(obj, "skill_harness_dirs", c.skill_harness_dirs);
  Get(obj, "cli_harness_settings", c.cli_harness_settings);
  Get(obj, "max_tool_rounds", c.max_tool_rounds);
  Get(obj, "chat_retry_max_attempts", c.chat_retry_max_attempts);
  Get(obj, "chat_retry_base_ms", c.chat_retry_base_ms);
  Get(obj, "ollama_stop_reclaim_grace_s", c.ollama_stop_reclaim_grace_s);
  Get(obj, "agent_run_memory", c.agent_run_memory);
  Get(obj, "agent_memory_max_chars", c.agent_memory_max_chars);
  Get(obj, "agent_session_keep_messages", c.agent_session_keep_messages);
  Get(obj, "loop_stagnant_final_rounds", c.loop_stagnant_final_rounds);
  Get(obj, "agent_scaffold", c.agent_scaffold);
  Get(obj, "claim_check_links", c.claim_check_links);
  Get(obj, "claim_check_max_nudges", c.claim_check_max_nudges);
  Get(obj, "awareness_stamps", c.awareness_stamps);
  Get(obj, "agent_review", c.agent_review);
  Get(obj, "agent_review_max_retries", c.agent_review_max_retries);
  Get(obj, "agent_review_model", c.agent_review_model);
  Get(obj, "agent_review_harness", c.agent_review_harness);
  Get(obj, "agent_review_attended", c.agent_review_attended);
  Get(obj, "approval_unattended_grace_s", c.approval_unattended_grace_s);
  Get(obj, "native_scaffold", c.native_scaffold);
  Get(obj, "scaffold_context_file_max_chars", c.scaffold_context_file_max_chars);
  Get(obj, "scaffold_style", c.scaffold_style);
  Get(obj, "tool_path_inherit_login_shell", c.tool_path_inherit_login_shell);
  Get(obj, "schedule_local_models_in_flight", c.schedule_local_models_in_flight);
  Get(obj, "setup_completed_at", c.setup_completed_at);
  Get(obj, "toolspill_ttl_hours", c.toolspill_ttl_hours);
  Get(obj, "toolspill_max_mb", c.toolspill_max_mb);
  Get(obj, "max_parallel_tools", c.max_parallel_tools);
  Get(obj, "rate_limit_general_per_min", c.rate_limit_general_per_min);
  Get(obj, "rate_limit_auth_per_min", c.rate_limit_auth_per_min);
  Get(obj, "rate_limit_engine_per_min", c.rate_limit_engine_per_min);
  Get(obj, "handoff_summary_budget_words", c.handoff_summary_budget_words);
  Get(obj, "shell_allow_project_tests", c.shell_allow_project_tests);
  Get(obj, "shell_readonly_extra", c.shell_readonly_extra);
  Get(obj, "steer_native", c.steer_native);
  Get(obj, "verify_on_stop_max_nudges", c.verify_on_stop_max_nudges);
  GetIntMap(obj, "model_context_windows", c.model_context_windows);
  Get(obj, "claude_sessions_dir", c.claude_sessions_dir);
  Get(obj, "codex_sessions_dir", c.codex_sessions_dir);
  Get(obj, "trust_forwarded_for", c.trust_forwarded_for);
  Get(obj, "security_enforce_tailnet", c.security_enforce_tailnet);
  Get(obj, "allowed_client_cidrs", c.allowed_client_cidrs);
  Get(obj, "allowed_hosts", c.allowed_hosts);
  Get(obj, "tailscale_ip", c.tailscale_ip);
  Get(obj, "tailscale_device_lock", c.tailscale_device_lock);
  Get(obj, "allowed_devices", c.allowed_devices);
  Get(obj, "mfa_secret", c.mfa_secret);
  Get(obj, "mfa_secret_pending", c.mfa_secret_pending);
  Get(obj, "cluster_enabled", c.cluster_enabled);
  Get(obj, "cluster_mode", c.cluster_mode);
  Get(obj, "cluster_share_harnesses", c.cluster_share_harnesses);
  Get(obj, "handoff_author", c.handoff_author);
  Get(obj, "handoff_author_model", c.handoff_author_model);
  Get(obj, "handoff_export_timeout_sec", c.handoff_export_timeout_sec);
  Get(obj, "handoff_export_attempts", c.handoff_export_attempts);
  Get(obj, "vaulet_card_max_rounds", c.vaulet_card_max_rounds);
  Get(obj, "vaulet_card_approval_mode", c.vaulet_card_approval_mode);
  Get(obj, "channel_approval_mode", c.channel_approval_mode);
  Get(obj, "channel_approval_inbox", c.channel_approval_inbox);
  Get(obj, "approval_timeout_seconds", c.approval_timeout_seconds);
  Get(obj, "channel_inbox_cap_days", c.channel_inbox_cap_days);
}

// A stored secret comes back plain. A value that cannot be decrypted (key file lost or
// replaced) is kept as stored: an unreadable access code must not read as "no access code".
void UnprotectSecrets(Creds& c, const fs::path& key) {
  for (std::string* s : {&c.api_token, &c.device_private_key, &c.mfa_secret, &c.mfa_secret_pending}) {
    if (!base::secret::IsProtected(*s)) continue;
    if (auto plain = base::secret::Unprotect(*s, key)) *s = std::move(*plain);
  }
}

// --- raw scanning of a well-formed document, for LoadRawField ---

std::size_t SkipWs(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// i is at the opening quote; returns the index after the closing quote.
std::size_t SkipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

std::size_t SkipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char ch = s[i];
      if (ch == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (ch == '{' || ch == '[') ++depth;
      if (ch == '}' || ch == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' &&
         s[i] != '\r')
    ++i;
  return i;
}

// The raw text of the last occurrence of key among the top-level members of a document that
// is known to be a well-formed object.
std::optional<std::string> RawMember(std::string_view doc, std::string_view key) {
  std::optional<std::string> found;
  std::size_t i = SkipWs(doc, 0);
  if (i >= doc.size() || doc[i] != '{') return std::nullopt;
  i = SkipWs(doc, i + 1);
  while (i < doc.size() && doc[i] == '"') {
    std::size_t key_end = SkipString(doc, i);
    auto name = base::json::Parse(doc.substr(i, key_end - i));
    i = SkipWs(doc, key_end);
    if (i >= doc.size() || doc[i] != ':') return std::nullopt;
    i = SkipWs(doc, i + 1);
    std::size_t value_end = SkipValue(doc, i);
    if (name && name->is_string() && name->get_ref<const std::string&>() == key) {
      found = std::string(doc.substr(i, value_end - i));
    }
    i = SkipWs(doc, value_end);
    if (i < doc.size() && doc[i] == ',') i = SkipWs(doc, i + 1);
  }
  return found;
}


// Serialises writers within this process; the lock file does it across processes.
std::mutex& SaveMutex() {
  static std::mutex mu;
  return mu;
}

std::string LastPathElement(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  if (p.empty()) return "/";
  std::size_t k = p.find_last_of("/\\");
  if (k != std::string_view::npos) p = p.substr(k + 1);
  return std::string(p);
}

bool IsDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

namespace {

// Calls fn on every string value of an account's "values" in a "channels" list, with its
// channel id and key.
template <class F>
void EachCredential(Json& channels, F fn) {
  if (!channels.is_array()) return;
  for (auto& account : channels) {
    if (!account.is_object()) continue;
    auto ch = account.find("channel");
    auto values = account.find("values");
    if (ch == account.end() || !ch->is_string() || values == account.end() || !values->is_object()) continue;
    for (auto it = values->begin(); it != values->end(); ++it) {
      if (it->is_string()) fn(ch->get_ref<const std::string&>(), it.key(), *it);
    }
  }
}

bool IsChannelSecret(const ChannelSecrets& secrets, std::string_view channel, std::string_view key) {
  auto it = secrets.find(channel);
  return it != secrets.end() && it->second.contains(key);
}

base::Result<bool> SealChannels(Json& channels, const ChannelSecrets& secrets, const fs::path& key) {
  bool any = false;
  base::Status failed = base::Ok();
  EachCredential(channels, [&](const std::string& channel, const std::string& name, Json& v) {
    const auto& s = v.get_ref<const std::string&>();
    if (!failed || s.empty() || base::secret::IsProtected(s) || !IsChannelSecret(secrets, channel, name)) return;
    auto sealed = base::secret::Protect(s, key);
    if (!sealed) {
      failed = base::Fail(base::Wrap("protect a channel credential", sealed.error()));
      return;
    }
    v = *sealed;
    any = true;
  });
  if (!failed) return base::Fail(failed.error());
  return any;
}

// Every sealed value opens, whatever its key: a value sealed while its manifest marked it
// secret still reads after the mark is gone.
bool UnsealChannels(Json& channels, const fs::path& key) {
  bool any = false;
  EachCredential(channels, [&](const std::string&, const std::string&, Json& v) {
    const auto& s = v.get_ref<const std::string&>();
    if (!base::secret::IsProtected(s)) return;
    any = true;
    if (auto plain = base::secret::Unprotect(s, key)) v = *plain;
  });
  return any;
}

}  // namespace

base::Result<bool> SealChannelCredentials(Json& channels, const ChannelSecrets& secrets) {
  return SealChannels(channels, secrets, base::secret::KeyPath());
}

base::Result<bool> SealChannelCredentials(Json& channels, const ChannelSecrets& secrets, const fs::path& key_file) {
  return SealChannels(channels, secrets, key_file);
}

bool UnsealChannelCredentials(Json& channels) { return UnsealChannels(channels, base::secret::KeyPath()); }

bool IsSecretKey(std::string_view key) {
  for (auto k : kSecretKeys) {
    if (k == key) return true;
  }
  return false;
}

std::string DataDir() { return DataDir(base::env::Vars{}); }

std::string DataDir(const base::env::Vars& vars) {
  std::string env = vars.GetOr("TOVRANI_DATA_DIR");
  if (!env.empty()) return env;
  return (base::HomeDir(vars) / ".local" / "share" / "tovrani").string();
}

std::string ConfigPath() { return base::CleanPath(DataDir() + "/tovrani.json"); }

Store::Store(std::string data_dir, fs::path key_file, ChannelSecrets channel_secrets)
    : data_dir_(std::move(data_dir)), key_file_(std::move(key_file)), channel_secrets_(std::move(channel_secrets)) {}

Store Store::FromVars(const base::env::Vars& vars, ChannelSecrets channel_secrets) {
  return Store(auth::DataDir(vars), base::secret::KeyPath(vars), std::move(channel_secrets));
}

std::string Store::ConfigPath() const { return base::CleanPath(data_dir_ + "/tovrani.json"); }

namespace {

using Stamp = base::FileStamp;

// The settings file's version without reading it: a regular file, a link not followed.
std::optional<Stamp> StampOf(const std::string& path) { return base::RegularFileStamp(path.c_str()); }

// A fresh file is read again until it has aged past a window far above any timestamp tick.
bool SettledAt(const Stamp& s) { return base::SettledAt(s, std::chrono::milliseconds(100)); }

// Changes to a few files seen through inotify: each path is watched on the deepest of its
// folders that exists, for the one name there that leads to it (the file's own name once its
// folder exists). A file made, replaced, written and closed, changed in mode or removed, or a
// folder made on the way, is an event; so is a watched folder that goes, and a full queue.
class PathWatch {
 public:
  PathWatch() = default;
  ~PathWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

  bool Watching(const std::vector<std::string>& paths) const { return fd_ >= 0 && !paths_.empty() && paths_ == paths; }

  // Watches paths instead of what was watched; false, watching nothing, when it cannot.
  bool Watch(const std::vector<std::string>& paths) {
    Drop();
    if (fd_ == -1) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
      fd_ = -2;  // not asked again: the stamps decide in this process
      return false;
    }
    constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB |
                               IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    for (const auto& p : paths) {
      fs::path dir = fs::path(p).parent_path();
      std::string name = fs::path(p).filename().string();
      for (;;) {
        const int wd = ::inotify_add_watch(fd_, dir.empty() ? "." : dir.c_str(), kMask);
        if (wd >= 0) {
          names_[wd].insert(name);
          break;
        }
        if ((errno != ENOENT && errno != ENOTDIR) || dir.empty() || dir.parent_path() == dir) {
          Drop();
          return false;
        }
        name = dir.filename().string();
        dir = dir.parent_path();
      }
    }
    paths_ = paths;
    return true;
  }

  // Whether paths are watched and nothing has happened to them since the last call: the events
  // queued meanwhile are read (one read when there are none), and any about them says no.
  bool Quiet(const std::vector<std::string>& paths) {
    if (!Watching(paths)) return false;
    bool quiet = true;
    const bool read = base::ReadQueuedEvents(fd_, [&](const inotify_event& e) {
      if (e.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        quiet = false;
        paths_.clear();  // watched again at the next load
      } else if (e.len > 0) {
        auto it = names_.find(e.wd);
        if (it != names_.end() && it->second.contains(std::string_view(e.name))) quiet = false;
      }
    });
    if (!read) {
      Drop();
      return false;
    }
    return quiet;
  }

 private:
  void Drop() {
    if (fd_ >= 0) {
      for (const auto& [wd, names] : names_) ::inotify_rm_watch(fd_, wd);
    }
    names_.clear();
    paths_.clear();
  }

  int fd_ = -1;  // -2: inotify could not be had
  std::vector<std::string> paths_;
  std::map<int, std::set<std::string, std::less<>>> names_;  // watch → the names it looks out for
};

// The last decoded settings and the file version they came from: settings are read at every
// use, and decoding and decrypting the same bytes again is the cost of most of those uses. While
// the watch finds nothing new about the settings file and the key, the kept settings are used
// without looking at either; otherwise their stamps decide.
struct LoadCache {
  std::mutex mu;
  std::string path;
  std::optional<Stamp> stamp;  // none: the file did not exist
  // The secret key the values were decrypted with: another key file decrypts differently.
  std::string key_path;
  std::optional<Stamp> key_stamp;
  std::optional<Creds> creds;
  PathWatch watch;
  uint64_t changes = 0;            // events the watch reported, so a load that began before one keeps nothing
  std::atomic<uint64_t> saves{0};  // settings saves by this process: a pinned load stands until one
  // Settings files this process has read an access code from. Once one has held a code, its
  // going missing (or becoming null) is a fault until a restart, never "no access code yet":
  // that would open every door and let the first caller claim the setup.
  std::set<std::string, std::less<>> coded;
  // The settings file last read without a watch on it, and how often in a row.
  std::string unwatched_path;
  int unwatched_loads = 0;
};

// A watch pays for itself where the settings are read again and again (a server). A command
// that reads them a few times as it starts and then ends (`version` reads them three times)
// would pay more for making the watch and for closing it at exit, where the kernel waits out a
// grace period, than the stamps it saves.
constexpr int kLoadsBeforeWatch = 3;

bool WorthWatching(LoadCache& cache, const std::string& path) {
  if (cache.unwatched_path != path) {
    cache.unwatched_path = path;
    cache.unwatched_loads = 0;
  }
  return ++cache.unwatched_loads > kLoadsBeforeWatch;
}

// This thread's innermost pin (Store::Pin), the outer ones chained behind it.
thread_local const Store::Pin* t_pinned = nullptr;

LoadCache& Cache() {
  static LoadCache c;
  return c;
}

bool HeldAccessCode(const std::string& path) {
  LoadCache& cache = Cache();
  std::lock_guard lk(cache.mu);
  return cache.coded.contains(path);
}

void NoteAccessCode(const std::string& path, const Creds& c) {
  if (c.api_token.empty()) return;
  LoadCache& cache = Cache();
  std::lock_guard lk(cache.mu);
  cache.coded.insert(path);
}

base::Error LostAccessCode() {
  return base::Error(std::string(kSettingsUnreadable) + ": tovrani.json is gone since it held an access code");
}

// held: the file held an access code when this process read it before; then nothing is no code.
base::Result<Creds> LoadFile(const std::string& path, const fs::path& key, bool held) {
  Creds c;
  auto bytes = ReadSettings(path);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return held ? base::Fail(LostAccessCode()) : base::Result<Creds>(c);
    // A link or a file of the wrong kind or size is noted; every refusal is a fault.
    const base::Errno* e = base::As<base::Errno>(bytes.error());
    if (e == nullptr || e->code == ELOOP) NoteRefused(bytes.error());
    return base::Fail(base::Wrap(std::string(kSettingsUnreadable), bytes.error()));
  }
  if (base::HasPrefix(*bytes, kBOM)) return base::Fail(std::string(kSettingsUnreadable) + ": byte-order mark");
  // Keys that differ only in case: the later one in the file wins, as for any record.
  auto obj = base::json::ParseRecord(*bytes);
  if (!obj) {
    // "null" decodes to nothing, like a missing file; anything else that is not an object is broken.
    if (auto doc = base::json::Parse(*bytes); doc && doc->is_null()) {
      return held ? base::Fail(LostAccessCode()) : base::Result<Creds>(c);
    }
    return base::Fail(std::string(kSettingsUnreadable) + ": tovrani.json does not decode");
  }
  Decode(*obj, c);
  UnprotectSecrets(c, key);
  return c;
}

}  // namespace

base::Result<Creds> LoadChecked() { return Store::FromVars({}).LoadChecked(); }

Creds Load() { return LoadChecked().value_or(Creds{}); }

std::optional<std::string> LoadRawField(std::string_view key) { return Store::FromVars({}).LoadRawField(key); }

base::Status SaveFields(const std::map<std::string, Json>& changes) { return Store::FromVars({}).SaveFields(changes); }

Store::Pin::Pin(const Store& store)
    : path_(store.ConfigPath()),
      key_path_(store.KeyFile().string()),
      saves_(Cache().saves.load()),
      creds_(store.LoadChecked()),
      outer_(t_pinned) {
  t_pinned = this;
}

Store::Pin::~Pin() { t_pinned = outer_; }

base::Result<Creds> Store::LoadChecked() const {
  const std::string path = ConfigPath();
  const std::string key_path = key_file_.string();
  LoadCache& cache = Cache();
  for (const Pin* p = t_pinned; p != nullptr; p = p->outer_) {
    if (p->path_ == path && p->key_path_ == key_path && p->saves_ == cache.saves.load()) return p->creds_;
  }
  const std::vector<std::string> files{path, key_path};
  uint64_t changes = 0;
  bool watched = false;
  {
    std::lock_guard lk(cache.mu);
    if (cache.watch.Watching(files)) {
      if (cache.watch.Quiet(files)) {
        if (cache.creds && cache.path == path && cache.key_path == key_path) return *cache.creds;
      } else {
        // Something happened to the files: the kept settings no longer stand, for any load.
        cache.creds.reset();
        ++cache.changes;
      }
    }
    if (!cache.watch.Watching(files) && WorthWatching(cache, path)) (void)cache.watch.Watch(files);
    changes = cache.changes;
    watched = cache.watch.Watching(files);
  }
  const auto before = StampOf(path);
  const auto key_stamp = StampOf(key_path);
  {
    std::lock_guard lk(cache.mu);
    if (cache.creds && cache.path == path && cache.stamp == before && cache.key_path == key_path &&
        cache.key_stamp == key_stamp)
      return *cache.creds;
  }
  auto c = LoadFile(path, key_file_, HeldAccessCode(path));
  if (!c) return c;
  NoteAccessCode(path, *c);
  // Kept only when the file did not change while it was read and has settled, or, missing, was
  // still missing; and then only when no change was reported since this load began.
  const bool kept = before ? StampOf(path) == before && SettledAt(*before) : watched && !StampOf(path);
  if (kept && StampOf(key_path) == key_stamp) {
    std::lock_guard lk(cache.mu);
    if (cache.changes == changes) {
      cache.path = path;
      cache.stamp = before;
      cache.key_path = key_path;
      cache.key_stamp = key_stamp;
      cache.creds = *c;
    }
  }
  return c;
}

Creds Store::Load() const { return LoadChecked().value_or(Creds{}); }

std::optional<std::string> Store::LoadRawField(std::string_view key) const {
  auto bytes = ReadSettings(ConfigPath());
  if (!bytes || !ReadObject(*bytes)) return std::nullopt;
  auto raw = RawMember(*bytes, key);
  if (raw && key == "channels") {
    // The host and the management API see the credentials plain.
    auto value = base::json::Parse(*raw);
    if (!value || !UnsealChannels(*value, key_file_)) return raw;
    return base::json::Marshal(*value);
  }
  if (!raw || !IsSecretKey(key)) return raw;
  auto value = base::json::Parse(*raw);
  if (!value || !value->is_string() || !base::secret::IsProtected(value->get_ref<const std::string&>())) {
    return raw;
  }
  auto plain = base::secret::Unprotect(value->get_ref<const std::string&>(), key_file_);
  if (!plain) return raw;
  return base::json::Marshal(Json(*plain));
}

base::Status Store::SaveFields(const std::map<std::string, Json>& changes) const {
  const std::string path = ConfigPath();
  const fs::path dir = fs::path(path).parent_path();
  std::lock_guard<std::mutex> guard(SaveMutex());

  if (auto st = base::MakeDirs(dir, static_cast<fs::perms>(0700)); !st) return st;
  if (!dir.empty()) ::chmod(dir.c_str(), 0700);

  // A pinned load no longer stands once the file may change, nor one taken while it changed.
  struct CountSave {
    CountSave() { Cache().saves.fetch_add(1); }
    ~CountSave() { Cache().saves.fetch_add(1); }
  } counted;
  // Read-merge-replace must not interleave with another writer, or one of them loses keys.
  auto lock = base::FileLock::Acquire(path + ".lock");
  if (!lock) return base::Fail(base::Wrap("lock settings", lock.error()));

  Json merged = Json::object();
  auto bytes = ReadSettings(path);
  if (!bytes && !base::IsNotExist(bytes.error())) {
    // A link, FIFO, device or oversized file is not ours to replace.
    return base::Fail(base::Wrap("read settings", bytes.error()));
  }
  // A new file in place of one that held an access code would hold none.
  if (HeldAccessCode(path)) {
    auto doc = bytes ? base::json::Parse(*bytes) : base::Result<Json>(Json::object());
    if (!bytes || (doc && doc->is_null())) return base::Fail(LostAccessCode());
  }
  if (bytes) {
    if (auto obj = ReadObject(*bytes)) {
      merged = std::move(*obj);
    } else if (auto doc = base::json::Parse(*bytes); !(doc && doc->is_null()) || base::HasPrefix(*bytes, kBOM)) {
      // The save replaces the file with the new keys only; keep the old one beside it first.
      if (auto st = MoveAside(path); !st) return st;
    }
  }
  for (const auto& [key, value] : changes) {
    if (key == "channels") {
      Json sealed = value;
      if (auto st = SealChannels(sealed, channel_secrets_, key_file_); !st) return base::Fail(st.error());
      merged[key] = std::move(sealed);
    } else if (IsSecretKey(key) && value.is_string()) {
      auto sealed = base::secret::Protect(value.get_ref<const std::string&>(), key_file_);
      if (!sealed) return base::Fail(base::Wrap("protect " + key, sealed.error()));
      merged[key] = *sealed;
    } else {
      merged[key] = value;
    }
  }
  // Plain secrets left by an earlier version are sealed on the way through when possible.
  for (auto key : kSecretKeys) {
    auto it = merged.find(key);
    if (it == merged.end() || !it->is_string()) continue;
    const auto& s = it->get_ref<const std::string&>();
    if (s.empty() || base::secret::IsProtected(s)) continue;
    if (auto sealed = base::secret::Protect(s, key_file_)) *it = *sealed;
  }
  if (auto it = merged.find("channels"); it != merged.end()) (void)SealChannels(*it, channel_secrets_, key_file_);

  return base::WriteFileAtomic(path, base::json::MarshalIndent(merged), static_cast<base::fs::perms>(0600));
}

std::string ProjectRoot() { return ProjectRoot(Store::FromVars({}), base::env::Vars{}); }

std::string ProjectRoot(const Store& store, const base::env::Vars& vars) {
  Creds c = store.Load();
  std::string dir(base::TrimSpace(c.project_dir));
  if (!dir.empty()) {
    if (dir.front() == '~') {
      std::string home = base::HomeDir(vars).string();
      if (!home.empty()) dir = base::CleanPath(home + "/" + dir.substr(1));
    }
    std::string abs = dir;
    bool ok = true;
    if (abs.front() != '/') {
      std::error_code ec;
      fs::path cwd = fs::current_path(ec);
      if (ec) ok = false;
      abs = cwd.string() + "/" + abs;
    }
    if (ok) {
      abs = base::CleanPath(abs);
      if (IsDir(abs)) return abs;
      fmt::print(stderr,
                 "[tovrani] configured project_dir {} is not an existing directory — falling back to "
                 "the launch directory\n",
                 base::QuoteGo(dir));
    }
  }
  std::string launch(base::TrimSpace(vars.GetOr("TOVRANI_LAUNCH_CWD")));
  if (!launch.empty()) return launch;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

std::string ToolchainPathValue(std::string_view current_path, const std::vector<std::string>& folders) {
  return ToolchainPathValue(current_path, folders, base::env::Vars{});
}

std::string ToolchainPathValue(std::string_view current_path, const std::vector<std::string>& folders,
                               const base::env::Vars& vars) {
  std::set<std::string> seen;
  if (!current_path.empty()) {
    for (auto& entry : base::Split(current_path, ":")) seen.insert(entry);
  }
  std::vector<std::string> added;
  for (const auto& folder : folders) {
    std::string p = base::CleanPath(base::ExpandEnv(folder, vars));
    if (p.empty() || p == "." || seen.count(p) || !IsDir(p)) continue;
    seen.insert(p);
    added.push_back(p);
  }
  if (added.empty()) return "";
  std::string result = base::Join(added, ":");
  // An empty entry in a search path means the working directory; only join onto a real value.
  if (!current_path.empty()) {
    result += ":";
    result += current_path;
  }
  return result;
}

std::string ToolchainPath(const Store& store, const base::env::Vars& vars) {
  std::string current = vars.GetOr("PATH");
  Creds c = store.Load();
  if (c.toolchain_paths.empty()) return current;
  std::string value = ToolchainPathValue(current, c.toolchain_paths, vars);
  return value.empty() ? current : value;
}

void MigrateSetupMarker() { MigrateSetupMarker(Store::FromVars({})); }

void MigrateSetupMarker(const Store& store) {
  Creds c = store.Load();
  if (c.api_token.empty() || c.setup_completed_at != 0 || base::TrimSpace(c.project_dir).empty()) return;
  (void)store.SaveFields({{"setup_completed_at", Json(base::NowUnixSec())}});
}

std::string Creds::PreferredModel() const {
  std::string m(base::TrimSpace(model_name));
  if (m.size() >= 5 && base::EqualFold(m.substr(0, 5), "gguf:")) {
    return "gguf:" + LastPathElement(base::TrimSpace(std::string_view(m).substr(5)));
  }
  if (base::HasSuffix(base::ToLower(m), ".gguf")) return "gguf:" + LastPathElement(m);
  std::string lm(base::TrimSpace(llama_model));
  if (base::HasSuffix(base::ToLower(lm), ".gguf")) {
    std::string f = LastPathElement(lm);
    std::string s = f;
    if (auto dot = f.rfind('.'); dot != std::string::npos) s = f.substr(0, dot);
    if (m.empty() || base::EqualFold(m, f) || base::EqualFold(m, s)) return "gguf:" + f;
  }
  return m;
}

bool Creds::MFAEnabled() const { return MFAEnabled(base::env::Vars{}); }

bool Creds::MFAEnabled(const base::env::Vars& vars) const {
  return vars.GetOr("TOVRANI_MFA_FORCE") == "1" && !mfa_secret.empty();
}

bool Creds::EnforceTailnet() const { return security_enforce_tailnet.value_or(true); }

}  // namespace tovrani::auth

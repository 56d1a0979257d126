#pragma once
// The settings file tovrani.json in the data directory, and the small services built on it.
//
// There is no settings object in memory: Load parses the file afresh on every call, and writers
// merge only the keys they change into the raw file (SaveFields), so keys this version does not
// know survive every write.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace tovrani::auth {

using Json = base::json::Json;

// The settings record: one field per key of tovrani.json, named exactly as the key. Every field
// starts at its zero value; "absent" below covers a missing key, an empty text, a zero number and
// an empty list, and names the default the reader applies. Switches are three-state: nullopt is
// absent. The four secret keys (api_token, device_private_key, mfa_secret, mfa_secret_pending)
// are stored protected in the file and read back plain.
struct Creds {
  // The access code that guards the engine gateway and the web server; the first-run setup writes
  // it. Absent: no access code: every request is let through and the web server refuses a non-
  // loopback address.
  std::string api_token;
  // The node's signing key for the cluster, the base64 form of a 32-byte seed. Absent: generated and
  // saved on first use.
  std::string device_private_key;
  // Where the web server listens: "tailscale" or "tailnet" = the tailnet address; "all", "lan",
  // "public", "0.0.0.0" are refused with a warning; anything else = loopback; the migration writes
  // "localhost" or "tailscale". Absent: the loopback address.
  std::string network_mode;
  // The project folder the tools work in; see ProjectRoot. Absent: the launch directory.
  std::string project_dir;
  // Path of the llama-server program, handed to the local runtimes at start. Absent: the local
  // runtimes' own search.
  std::string llama_server_bin;
  // The preferred chat model; see PreferredModel. Absent: no preference.
  std::string model_name;
  // Path of the configured GGUF model file, handed to the local runtimes at start. Absent: no
  // configured GGUF file.
  std::string llama_model;
  // Base URL of the Ollama server; readers strip trailing slashes, and the variable
  // TOVRANI_MODEL_URL wins where it is set. Absent: the loopback address, port 11434 (the migration
  // writes this value when it adds the key).
  std::string ollama_url;
  // The model that delegated work runs on, also the fallback summary model. Absent:
  // tovrani_delegate_model, then the reader's built-in choice.
  std::string delegate_model;
  // Model of the vision tool. Absent: the vision tool's own choice.
  std::string vision_model;
  // Thinking for vision requests: "", "auto", "off" or "on". Absent: the vision tool's default.
  std::string vision_thinking;
  // Answer limit of vision requests, 0 to 4000. Absent: the vision tool's default.
  int64_t vision_max_tokens = 0;
  // Thinking limit of vision requests, 0 to 8000. Absent: the vision tool's default.
  int64_t vision_thinking_max_tokens = 0;
  // Legacy name of delegate_model; read only as its fallback; the migration copies it over.
  std::string tovrani_delegate_model;
  // Endpoint of the code-graph embedding server. Absent: the code graph's default embedder.
  std::string lumaweb_embed_url;
  // Embedding model of the code graph. Absent: the default embedding model.
  std::string lumaweb_embed_model;
  // "off" stops the automatic embedding warm-up; any other value is stored as empty. Absent: on.
  std::string lumaweb_embed_auto;
  // "managed": the embedder is started on demand, not warmed up by serve. Absent: warm-up at serve
  // start.
  std::string lumaweb_embed_runtime;
  // The bash program used as POSIX shell on Windows. Absent: detected.
  std::string windows_bash_path;
  // Download address of the portable Git package. Absent: the pinned package.
  std::string windows_gitfetch_url;
  // Expected SHA-256 of that package, as hex. Absent: the pinned digest.
  std::string windows_gitfetch_sha256;
  // Folders put in front of the command's PATH (see ToolchainPath) and searched by the tool search path.
  // Absent: none.
  std::vector<std::string> toolchain_paths;
  // Model that writes conversation summaries. Absent: delegate_model.
  std::string summary_model;
  // Compaction cadence in message pairs. Absent: the chat engine's policy default.
  int64_t compaction_every_pairs = 0;
  // Context fill ratio that triggers compaction. Absent: the policy default.
  double compaction_fill_threshold = 0;
  // Fewest pairs before compaction. Absent: the policy default.
  int64_t compaction_min_pairs = 0;
  // Pairs kept verbatim after compaction. Absent: the policy default.
  int64_t compaction_tail_pairs = 0;
  // Deadline of one agent turn. Absent: 7200 seconds (two hours).
  int64_t agent_turn_timeout_seconds = 0;
  // Message count that triggers compaction; at least 2 when set through the API. Absent: 20, or
  // twice compaction_min_pairs when that is set.
  int64_t compaction_threshold_messages = 0;
  // Messages kept verbatim; at least 1 and below the threshold when set through the API. Absent:
  // twice compaction_tail_pairs when that is set, else 2; a value not below the threshold is lowered
  // to the threshold minus 1.
  int64_t compaction_keep_verbatim_messages = 0;
  // Length budget of a summary in words, 100 to 8000 when set through the API. Absent: 1200.
  int64_t compaction_summary_budget_words = 0;
  // Compaction inside a running turn. Absent: off.
  std::optional<bool> mid_turn_compaction;
  // Extra skill folders per command-line agent. Absent: none.
  std::map<std::string, std::vector<std::string>> skill_harness_dirs;
  // The Claude Code agent loads the user's and the project's own settings. Absent: on.
  std::optional<bool> cli_harness_settings;
  // Rounds of tool calls in one turn. Absent: 50.
  int64_t max_tool_rounds = 0;
  // Attempts of a failed model call. Absent: 3.
  int64_t chat_retry_max_attempts = 0;
  // Base delay between attempts, milliseconds. Absent: 2000.
  int64_t chat_retry_base_ms = 0;
  // Seconds an Ollama call waits for a first response before the model, still busy with a stopped
  // turn, is reloaded; copied at engine start. Absent: 180.
  int64_t ollama_stop_reclaim_grace_s = 0;
  // Agents keep memory across runs. Absent: off.
  std::optional<bool> agent_run_memory;
  // Size cap of an agent's run memory, characters. Absent: 12000.
  int64_t agent_memory_max_chars = 0;
  // Messages kept in an agent's run session after a scheduled run; negative: no pruning. Absent: 40.
  int64_t agent_session_keep_messages = 0;
  // Stagnant rounds before the loop guard forces a final answer; values below 2 count as absent.
  // Absent: 3.
  int64_t loop_stagnant_final_rounds = 0;
  // The agent prompt scaffold. Absent: on.
  std::optional<bool> agent_scaffold;
  // Checking links claimed in answers. Absent: on.
  std::optional<bool> claim_check_links;
  // Corrective prompts for unverified links. Absent: 1.
  int64_t claim_check_max_nudges = 0;
  // Time and context stamps in prompts. Absent: on.
  std::optional<bool> awareness_stamps;
  // The reviewer pass over answers. Absent: on.
  std::optional<bool> agent_review;
  // Retries after a failed review. Absent: 1.
  int64_t agent_review_max_retries = 0;
  // Model of the reviewer. Absent: the chat engine's choice.
  std::string agent_review_model;
  // Review also for command-line agent turns. Absent: off.
  std::optional<bool> agent_review_harness;
  // Review also when a user is watching. Absent: off.
  std::optional<bool> agent_review_attended;
  // Seconds an approval waits for an attentive user before it counts as unattended. Absent: 10.
  int64_t approval_unattended_grace_s = 0;
  // The native prompt scaffold. Absent: on.
  std::optional<bool> native_scaffold;
  // Cap of a project context file in the prompt, further limited by the model's context window.
  // Absent: 20000.
  int64_t scaffold_context_file_max_chars = 0;
  // Style of the prompt scaffold: "full" or "compact". Absent: compact for a model whose context
  // window is known and below 16384 tokens, else full.
  std::string scaffold_style;
  // The tool search path also takes the login shell's PATH. Absent: on.
  std::optional<bool> tool_path_inherit_login_shell;
  // Distinct local models that scheduled and swarm work may keep busy at once, 0 to 16 when set
  // through the web server. Absent: 1.
  int64_t schedule_local_models_in_flight = 0;
  // When the first-run setup was completed. Absent: setup not completed.
  int64_t setup_completed_at = 0;
  // Age after which spilled tool output is removed, hours. Absent: 72.
  int64_t toolspill_ttl_hours = 0;
  // Size cap of spilled tool output, MiB. Absent: 512.
  int64_t toolspill_max_mb = 0;
  // Read-only tool calls run in parallel, at most 8. Absent: 4.
  int64_t max_parallel_tools = 0;
  // Requests per minute per client, general routes, at most 6000. Absent: 60.
  int64_t rate_limit_general_per_min = 0;
  // Requests per minute per client, sign-in routes, at most 60. Absent: 8.
  int64_t rate_limit_auth_per_min = 0;
  // Requests per minute per client, engine proxy, at most 20000. Absent: 300.
  int64_t rate_limit_engine_per_min = 0;
  // Length budget of a command-line agent handoff summary in words. Absent: the compaction summary
  // budget (1200 by default).
  int64_t handoff_summary_budget_words = 0;
  // The shell tool counts project test and vet commands as read-only. Absent: false.
  bool shell_allow_project_tests = false;
  // Further commands the shell tool counts as read-only. Absent: none.
  std::vector<std::string> shell_readonly_extra;
  // Follow-up messages steer a running native turn. Absent: on.
  std::optional<bool> steer_native;
  // Corrective prompts of the verify-on-stop guard. Absent: 2.
  int64_t verify_on_stop_max_nudges = 0;
  // Context window per model name for usage reports. Absent: the usage report's built-in values.
  std::map<std::string, int64_t> model_context_windows;
  // Folder of Claude Code transcripts for usage. Absent: the agent's default folder.
  std::string claude_sessions_dir;
  // Folder of Codex transcripts for usage. Absent: the agent's default folder.
  std::string codex_sessions_dir;
  // The client address is taken from the forwarding headers. Absent: false: the connection's
  // address.
  bool trust_forwarded_for = false;
  // Admission by client address; see EnforceTailnet. Absent: on.
  std::optional<bool> security_enforce_tailnet;
  // Address ranges admitted besides loopback and the tailnet. Absent: none.
  std::vector<std::string> allowed_client_cidrs;
  // Extra names accepted in the Host header. Absent: the loopback names, the bound address and
  // tailscale_ip only.
  std::vector<std::string> allowed_hosts;
  // This machine's tailnet address. Absent: looked up when needed.
  std::string tailscale_ip;
  // Only devices on allowed_devices may connect. Absent: false.
  bool tailscale_device_lock = false;
  // Tailnet devices allowed under the device lock and for the cluster; entries may carry a "login:"
  // or "device:" prefix. Absent: none.
  std::vector<std::string> allowed_devices;
  // The local one-time-code secret, base32; see MFAEnabled. Absent: no one-time code.
  std::string mfa_secret;
  // A secret enrolled but not yet confirmed. Absent: none pending.
  std::string mfa_secret_pending;
  // This node serves its models to cluster peers. Absent: false.
  bool cluster_enabled = false;
  // How peers are admitted: "tailnet" or "custom". Absent: the cluster subsystem's default mode.
  std::string cluster_mode;
  // Peers may also use the command-line agents. Absent: false.
  bool cluster_share_harnesses = false;
  // Who writes the command-line agent handoff summary: "source" (the agent being left), "auto" (the
  // source agent, falling back to handoff_author_model when its export fails) or another author.
  // Absent: "source".
  std::string handoff_author;
  // Model of that author. Absent: summary_model.
  std::string handoff_author_model;
  // Deadline of a native handoff export, seconds. Absent: 240.
  int64_t handoff_export_timeout_sec = 0;
  // Attempts of a native handoff export. Absent: 2.
  int64_t handoff_export_attempts = 0;
  // Tool rounds of a swarm card's worker. Absent: 30.
  int64_t vaulet_card_max_rounds = 0;
  // Approval mode of swarm card workers: "auto" or "full"; other values count as absent. Absent: the
  // card flow's default.
  std::string vaulet_card_approval_mode;
  // How approvals of chat-app turns reach the chat: "off", "decide" or "notify" (any case, trimmed;
  // other values mean "notify"); copied at engine start. Absent: "notify".
  std::string channel_approval_mode;
  // Where approvals of chat-app turns are announced, trimmed, copied at engine start. Absent: no
  // inbox.
  std::string channel_approval_inbox;
  // How long an approval request waits, seconds, copied at engine start. Absent: 300.
  int64_t approval_timeout_seconds = 0;
  // Age cap of the chat-app inbox, days; an account's larger retention wins. Absent: 90.
  int64_t channel_inbox_cap_days = 0;

  // The preferred chat model reference; GGUF files come back as "gguf:" + file name.
  std::string PreferredModel() const;
  // True only when TOVRANI_MFA_FORCE is exactly "1" and mfa_secret is set.
  bool MFAEnabled() const;
  // The same with TOVRANI_MFA_FORCE read from the given variables.
  bool MFAEnabled(const base::env::Vars& vars) const;
  // security_enforce_tailnet; true when absent.
  bool EnforceTailnet() const;
};

// Keys whose values are protected at rest.
inline constexpr std::array<std::string_view, 4> kSecretKeys = {"api_token", "device_private_key", "mfa_secret",
                                                                "mfa_secret_pending"};
bool IsSecretKey(std::string_view key);

// The chat-app credentials protected at rest: by channel id, the keys of an account's "values"
// that the channel's manifest marks secret. Whoever knows the adapters hands them in.
using ChannelSecrets = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;
// Seals the plain values of those keys in a "channels" list in place; reports whether any was
// plain. Other members stay as written.
base::Result<bool> SealChannelCredentials(Json& channels, const ChannelSecrets& secrets);
// The same, sealed with the given key file.
base::Result<bool> SealChannelCredentials(Json& channels, const ChannelSecrets& secrets,
                                          const std::filesystem::path& key_file);
// Unseals every sealed value of the accounts' "values" in place, whatever its key, and reports
// whether any was sealed; a value that cannot be unsealed stays as stored.
bool UnsealChannelCredentials(Json& channels);

// TOVRANI_DATA_DIR when set and not empty (used as given), else ~/.local/share/tovrani.
// Creates nothing.
std::string DataDir();
// The same over the given variables.
std::string DataDir(const base::env::Vars& vars);
// DataDir joined with "tovrani.json".
std::string ConfigPath();
// The largest settings file that is read; a larger one is treated like a file of the wrong type.
inline constexpr std::size_t kMaxSettingsBytes = 8u << 20;

// The refusal while the settings file exists but cannot be used.
inline constexpr std::string_view kSettingsUnreadable = "settings unreadable";

// Reads and decodes the settings file afresh. A missing file (or one holding JSON null) gives the
// zero record, unless this process read an access code from it; a key of the wrong type reads as
// absent. That file gone, or one that cannot be read, is not a regular file (a link, a FIFO, a
// device; one "tovrani:" note on standard error), is larger than kMaxSettingsBytes or does not
// decode as an object, is an error starting with kSettingsUnreadable: whatever guards access
// fails closed on it rather than reading "no access code".
base::Result<Creds> LoadChecked();
// LoadChecked, with the zero record in place of an error: for readers that guard nothing.
Creds Load();

// The raw JSON text of one top-level key exactly as it stands in the file (secret keys come back
// as a plain JSON string), or nullopt when the file or key is missing or the file is malformed.
std::optional<std::string> LoadRawField(std::string_view key);

// Merges the given top-level keys into the file (whole values replaced, nothing deleted) and
// replaces the file atomically: sorted keys, two-space indent, no final line break, mode 0600 in
// a 0700 folder. Writers in this process and in other processes are serialised, so concurrent
// saves of different keys all survive. Integers keep their exact value. A file that cannot be
// decoded is first moved aside as tovrani.json.corrupt-<UTC stamp> (0600, one "tovrani:" note);
// a file of the wrong type or size, or gone since it held an access code, fails the save as it is.
base::Status SaveFields(const std::map<std::string, Json>& changes);

// The project folder: project_dir (a leading "~" is the home folder) when it names an existing
// folder, else TOVRANI_LAUNCH_CWD, else the working directory.
std::string ProjectRoot();

// The new PATH value for the given current PATH and configured folders; empty when nothing
// would be added.
std::string ToolchainPathValue(std::string_view current_path, const std::vector<std::string>& folders);
// The same with "$NAME" in the folders expanded from vars.
std::string ToolchainPathValue(std::string_view current_path, const std::vector<std::string>& folders,
                               const base::env::Vars& vars);

// The settings file of one data folder, with the secret key file its protected values are
// sealed with and the chat-app credentials it seals. The free functions above use the one the
// process environment names at each call, sealing no chat-app credential; a server holds its
// own, made once from its wiring record.
class Store {
 public:
  Store(std::string data_dir, std::filesystem::path key_file, ChannelSecrets channel_secrets = {});
  // The data folder (DataDir) and key file the variables name.
  static Store FromVars(const base::env::Vars& vars, ChannelSecrets channel_secrets = {});

  const std::string& DataDir() const { return data_dir_; }
  const std::filesystem::path& KeyFile() const { return key_file_; }
  std::string ConfigPath() const;
  // As LoadChecked, Load, LoadRawField and SaveFields above.
  base::Result<Creds> LoadChecked() const;
  Creds Load() const;
  std::optional<std::string> LoadRawField(std::string_view key) const;
  base::Status SaveFields(const std::map<std::string, Json>& changes) const;

  // While a Pin lives, this thread's loads of the store's settings give what the Pin loaded,
  // until this process saves settings: a step that asks for them many times in a row (a turn's
  // preparation) reads them once and sees one version throughout. Other threads read as before.
  class Pin {
   public:
    explicit Pin(const Store& store);
    ~Pin();
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

   private:
    friend class Store;
    std::string path_;
    std::string key_path_;
    uint64_t saves_;  // the process's saves when the load began
    base::Result<Creds> creds_;
    const Pin* outer_;
  };

 private:
  std::string data_dir_;
  std::filesystem::path key_file_;
  ChannelSecrets channel_secrets_;
};

// ProjectRoot over the given settings and variables.
std::string ProjectRoot(const Store& store, const base::env::Vars& vars);
// The PATH of vars with the configured toolchain_paths (expanded, cleaned, existing, not yet
// listed) in front: what the command's variables carry, so its lookups and children find them.
std::string ToolchainPath(const Store& store, const base::env::Vars& vars);

// Stamps setup_completed_at once for installations set up before the stamp existed.
void MigrateSetupMarker();
void MigrateSetupMarker(const Store& store);

}  // namespace tovrani::auth

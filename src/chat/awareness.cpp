// The awareness block and time stamps, the turn skill, and the rules of lean agent runs.
#include <filesystem>
#include <set>

#include <date/tz.h>

#include "base/files.hpp"
#include "base/gofmt.hpp"
#include "base/platform.hpp"
#include "base/strings.hpp"
#include "chat/context.hpp"
#include "chat/scaffold/scaffold.hpp"

namespace tovrani::chat {

// Prepares text that tells a model where and when it is working, and trims what a lean run
// replays. The host description feeds AwarenessBlock, whose result WithAwareness adds to a system
// prompt once. StampZone picks the zone with which StampHistory and StampTurn date user messages,
// and EndsWithStamp keeps a message from being dated twice. The skill functions turn a chosen
// skill into a prompt section, and the last ones drop repeated or old messages and tell when a run
// nears its limits.
std::string BuildPlatform() { return base::BuildPlatform(); }

// Falls back to the bare platform when the file cannot be read or names nothing. A line
// PRETTY_NAME="Example 1" gives "Example 1 (platform)"; if several lines match, the last non-empty
// one wins.
std::string HostOSFrom(const std::string& os_release_path) {
  const std::string plat = BuildPlatform();
  auto text = base::ReadRegularFile(os_release_path, 64 * 1024);
  if (!text) return plat;
  std::string out = plat;
  for (const auto& line : base::Split(*text, "\n")) {
    if (!base::HasPrefix(line, "PRETTY_NAME=")) continue;
    std::string_view v = std::string_view(line).substr(12);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    if (!v.empty()) out = std::string(v) + " (" + plat + ")";
  }
  return out;
}

std::string HostOS() {
  // Read once per process, so later changes to the file go unseen.
  static const std::string host = HostOSFrom("/etc/os-release");
  return host;
}

std::string AwarenessBlock(std::string_view host, std::string_view shell, std::string_view root, std::string_view model,
                           int64_t window) {
  std::vector<std::string> parts{"Tovrani on " + std::string(host)};
  // The last element of the path, trailing slashes ignored ("." for an empty value).
  std::string_view sh = shell;
  while (sh.size() > 1 && sh.back() == '/') sh.remove_suffix(1);
  // "/usr/bin/zsh/" has lost its trailing slash by now and gives "zsh"; an empty shell becomes "."
  // below and is left out.
  if (auto slash = sh.rfind('/'); slash != std::string_view::npos && sh.size() > 1) sh = sh.substr(slash + 1);
  std::string shell_name = sh.empty() ? "." : std::string(sh);
  if (!shell_name.empty() && shell_name != ".") parts.push_back("shell " + shell_name);
  if (auto r = base::TrimSpace(root); !r.empty()) parts.push_back("project root " + std::string(r));
  if (!model.empty()) {
    std::string m = "model " + std::string(model);
    if (window > 0) m += fmt::format(", context window {} tokens", window);
    parts.push_back(std::move(m));
  }
  return "Environment: " + base::Join(parts, " \u00b7 ") +
         ". Your training data has a cutoff; the current "
         "date and time are stamped at the end of every user message as [YYYY-MM-DD HH:MM TZ] \u2014 trust the stamps "
         "and your tools over memory for anything time-dependent.";
}

std::string WithAwareness(const std::string& system_prompt, const std::string& block) {
  // AwarenessBlock's text starts with this word, so a second pass changes nothing; a prompt that
  // contains it for another reason gets no block either.
  if (block.empty() || base::Contains(system_prompt, "Environment:")) return system_prompt;
  if (base::TrimSpace(system_prompt).empty()) return block;
  return system_prompt + "\n\n" + block;
}

// Tries the named zone, then the host's, then UTC. An unknown name is not an error, and a null
// result, when no zone data loads, makes StampTurn use UTC.
const date::time_zone* StampZone(std::string_view name) {
  std::string n(base::TrimSpace(name));
  if (!n.empty()) {
    try {
      return date::locate_zone(n);
    } catch (const std::exception&) {
    }
  }
  // The host's zone is found once (each lookup reads the system's zone link): a running engine
  // keeps the zone it started in.
  static const date::time_zone* const host = []() -> const date::time_zone* {
    try {
      return date::current_zone();
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  if (host) return host;
  try {
    return date::locate_zone("UTC");
  } catch (const std::exception&) {
  }
  return nullptr;
}

// Checks shape only: digits must stand in the right places, but their ranges are not tested.
bool EndsWithStamp(std::string_view t) {
  // "\n\n[YYYY-MM-DD HH:MM Z]" with a zone of one to six letters, digits, '+' or '-'.
  if (t.empty() || t.back() != ']') return false;
  std::size_t end = t.size() - 1;
  std::size_t z = end;
  while (z > 0) {
    char c = t[z - 1];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-';
    if (!ok) break;
    --z;
  }
  std::size_t zlen = end - z;
  if (zlen < 1 || zlen > 6) return false;
  // Before the zone: "\n\n[" + 16 bytes of date and time + " ".
  constexpr std::size_t kHead = 3 + 16 + 1;
  // Keeps the subtraction below from wrapping. For "Hi" plus a stamp with zone CEST, 27 bytes in
  // all, z is 22 and the head starts at 2, right after "Hi".
  if (z < kHead) return false;
  std::string_view h = t.substr(z - kHead, kHead);
  static constexpr std::string_view kPattern = "\n\n[dddd-dd-dd dd:dd ";
  for (std::size_t i = 0; i < kHead; ++i) {
    if (kPattern[i] == 'd') {
      if (h[i] < '0' || h[i] > '9') return false;
    } else if (h[i] != kPattern[i]) {
      return false;
    }
  }
  return true;
}

std::string StampTurn(const std::string& text, std::chrono::system_clock::time_point t, const date::time_zone* zone) {
  if (EndsWithStamp(text)) return text;
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::chrono::seconds offset{0};
  std::string abbrev = "UTC";
  if (zone != nullptr) {
    // The offset is asked for the message's own moment, so an old message keeps the daylight
    // saving time that applied then.
    auto info = zone->get_info(secs);
    offset = info.offset;
    abbrev = info.abbrev;
  }
  // A zone without an abbreviation shows its offset: -12600 s is -210 minutes and gives "-0330".
  if (abbrev.empty()) {
    int64_t m = offset.count() / 60;
    abbrev = fmt::format("{}{:02}{:02}", m < 0 ? '-' : '+', std::abs(m) / 60, std::abs(m) % 60);
  }
  auto local = date::local_seconds{secs.time_since_epoch() + offset};
  auto day = date::floor<date::days>(local);
  date::year_month_day ymd{day};
  date::hh_mm_ss hms{local - day};
  return text + fmt::format("\n\n[{:04}-{:02}-{:02} {:02}:{:02} {}]", static_cast<int>(ymd.year()),
                            static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                            hms.minutes().count(), abbrev);
}

// Works on a copy. Only user messages with a positive SentAt, in seconds since the epoch, are
// stamped.
std::vector<provider::Message> StampHistory(const std::vector<provider::Message>& msgs, const date::time_zone* zone) {
  std::vector<provider::Message> out = msgs;
  for (auto& m : out) {
    if (m.Role != "user" || m.SentAt <= 0) continue;
    auto t = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(m.SentAt)));
    m.Content = StampTurn(m.Content, t, zone);
  }
  return out;
}

// ---------------------------------------------------------------- turn skill and lean runs

std::string HarnessOfModel(std::string_view model) {
  std::string m = base::ToLower(base::TrimSpace(model));
  for (const char* h : {"claude", "codex", "gemini"}) {
    if (base::HasPrefix(m, std::string(h) + "-cli")) return h;
  }
  return "";
}

std::string TurnSkillBody(std::string_view name, const std::function<std::string(const std::string&)>& content) {
  std::string n(base::TrimSpace(name));
  if (n.empty() || !content) return "";
  return std::string(base::TrimSpace(content(n)));
}

// An empty body means the skill was not found, and the model is told to say so. TurnSkillBody
// trims for this reason: a body of blanks would otherwise count as found.
std::string TurnSkillSectionFromBody(std::string_view name, const std::string& body, int cap) {
  std::string n(base::TrimSpace(name));
  if (n.empty()) return "";
  std::string out = "\n\n## Skill invoked for this message: /" + n + "\n";
  if (!body.empty()) {
    out +=
        "The user chose this skill from the composer for this message. Follow it now; the text after the skill "
        "name in the user's message is the input it applies to.\n\n";
    out += scaffold::CapSkillText(n, body, cap) + "\n";
  } else {
    out +=
        "The user chose this skill from the composer, but it is not among the installed skills. Tell the user "
        "plainly that /" +
        n + " was not found, then answer the message as well as you can without it.\n";
  }
  return out;
}

// The window's tier is a ceiling that a configured value can only lower. A window of 16384 with
// nothing configured gives min(20000, 3000) = 3000.
int ScaffoldFileCapFor(int configured, int64_t window) {
  int tier = window < 16384 ? 2000 : (window < 32768 ? 3000 : 6000);
  int cap = configured <= 0 ? 20000 : configured;
  return std::min(cap, tier);
}

std::vector<provider::Message> DedupeLeanReplay(std::vector<provider::Message> msgs) {
  if (msgs.size() < 2) return msgs;
  std::set<std::string> seen;
  std::vector<provider::Message> out;
  out.reserve(msgs.size());
  for (auto& m : msgs) {
    std::string key = m.Role;
    // The zero byte keeps role and content apart, so different pairs cannot run together into the
    // same key.
    key.push_back('\0');
    key += m.Content;
    // A message with tool calls is kept even when its text repeats, since the text alone does not
    // show what it called.
    if (m.ToolCalls.empty() && seen.contains(key)) continue;
    seen.insert(std::move(key));
    out.push_back(std::move(m));
  }
  return out;
}

// Drops the oldest messages until the content fits, counted in bytes, and returns how many went.
// With cap 100, sizes 60, 50 and 40 lose the first and keep 90. A cap of zero or less means no
// limit.
std::pair<std::vector<provider::Message>, int> CapLeanReplay(std::vector<provider::Message> msgs, int cap) {
  if (cap <= 0) return {std::move(msgs), 0};
  int64_t sum = 0;
  for (const auto& m : msgs) sum += static_cast<int64_t>(m.Content.size());
  std::size_t drop = 0;
  while (drop < msgs.size() && sum > cap) sum -= static_cast<int64_t>(msgs[drop++].Content.size());
  msgs.erase(msgs.begin(), msgs.begin() + static_cast<std::ptrdiff_t>(drop));
  return {std::move(msgs), static_cast<int>(drop)};
}

bool NearBudget(const base::Context& ctx, int used, int limit) {
  // Integer division rounds down: a limit of 6 is near at 4 rounds used. Limits of 2 or less never
  // count as near here.
  if (limit > 2 && used >= limit * 4 / 5) return true;
  if (auto d = ctx.Deadline()) {
    auto left = *d - base::Clock::now();
    // A deadline already passed does not count as near; only the last two minutes before it do.
    if (left > base::Clock::duration::zero() && left < std::chrono::seconds(120)) return true;
  }
  return false;
}

}  // namespace tovrani::chat

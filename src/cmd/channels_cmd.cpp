// tovrani channels: the built-in chat channels, their setup guides, and who may talk to the
// system, from the terminal, with or without a running engine (both use channels.db).
#include <cmath>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "channels/manager.hpp"
#include "channels/store.hpp"
#include "cmd/cmd.hpp"

namespace tovrani::cmd {

namespace {

using channels::PairingRequest;

// The options of a subcommand: positional words and the --account value ("default" when blank).
std::pair<Words, std::string> splitAccountFlag(const Words& args) {
  Words pos;
  std::string account = "default";
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The value is consumed with the flag, so "--account work bob" gives account "work" and the
    // single word "bob". When the flag is repeated, the last one wins.
    if (args[i] == "--account" && i + 1 < args.size()) {
      account = args[++i];
    } else if (base::HasPrefix(args[i], "--account=")) {
      // 10 is the length of "--account=".
      account = args[i].substr(10);
    } else {
      pos.push_back(args[i]);
    }
  }
  return {pos, channels::AccountOrDefault(account)};
}

// A past Unix time as "just now", "5m ago", "3h ago", "2d ago" or "never".
std::string ago(double unix, double now) {
  // Zero or less stands for a time that was never recorded.
  if (unix <= 0) return "never";
  const double elapsed = now - std::floor(unix);
  // Minutes round to the nearest: 29 seconds gives 0 and reads "just now", 90 seconds gives 1.5
  // and reads "2m ago". A time slightly in the future comes out below 1 and also reads "just now".
  const int64_t minutes = static_cast<int64_t>(std::llround(elapsed / 60.0));
  if (minutes < 1) return "just now";
  if (minutes < 60) return fmt::format("{}m ago", minutes);
  const int64_t hours = minutes / 60;
  // Hours and days round down, and days start only at 48 hours: 47 hours reads "47h ago", 71 hours
  // reads "2d ago", and "1d ago" does not occur.
  if (hours < 48) return fmt::format("{}h ago", hours);
  return fmt::format("{}d ago", hours / 24);
}

// Falls back to the id for someone without a user name. Either way the text goes through LogSafe
// before it is printed.
std::string Name(const PairingRequest& p) {
  return channels::LogSafe(p.UserName.empty() ? "user " + p.UserID : p.UserName);
}

// On failure returns null and leaves the exit code in status, so callers test the pointer first
// and return status. On success status is not touched.
std::shared_ptr<channels::Store> channelStore(int& status) {
  auto s = channels::Store::Open(auth::DataDir());
  if (!s) {
    status = Fail("channels store: " + s.error().Message());
    return nullptr;
  }
  return *s;
}

int channelsList(const channels::Registry& adapters) {
  auto ms = adapters.Manifests();
  if (ms.empty()) {
    std::puts("No channels are built into this Tovrani yet.");
    return 0;
  }
  for (const auto& m : ms) {
    fmt::print("{:<12} {}{}\n", m.ID, m.Label, m.NeedsPublicURL ? "  (needs a public HTTPS address)" : "");
  }
  fmt::print("\nSet one up:  tovrani channels setup <channel>\n");
  return 0;
}

// The id must match exactly, case included. Detail, copy text and link are optional in each step,
// and an empty one prints no line.
int channelsSetup(const channels::Registry& adapters, const Words& pos) {
  if (pos.empty()) return Fail("usage: tovrani channels setup <channel>");
  for (const auto& m : adapters.Manifests()) {
    if (m.ID != pos[0]) continue;
    fmt::print("\n{} — {}\n\n", m.Label, m.Blurb);
    for (std::size_t i = 0; i < m.Setup.size(); ++i) {
      const auto& s = m.Setup[i];
      fmt::print("  {}. {}\n", i + 1, s.Title);
      if (!s.Detail.empty()) fmt::print("     {}\n", s.Detail);
      if (!s.Copy.empty()) fmt::print("     send: {}\n", s.Copy);
      if (!s.Link.empty()) fmt::print("     open: {}\n", s.Link);
    }
    fmt::print("\n  Then paste the credentials in Tovrani under Channels, or set them in tovrani.json.\n");
    if (!m.DocsURL.empty()) fmt::print("  Full guide: {}\n", m.DocsURL);
    fmt::print("\n");
    return 0;
  }
  return Fail("no channel named " + pos[0]);
}

// The caller passes one now for all rows, so their ages are measured from the same moment. The
// widths are minimums: a long name pushes the later columns along and is not cut.
std::string Row(const PairingRequest& p, double when, double now) {
  return fmt::format("  {:<10} {:<8} {:<24} id {:<14} asked {}", p.Channel, p.AccountID, Name(p),
                     channels::LogSafe(p.UserID), ago(when, now));
}

int channelsPending() {
  int status = 0;
  auto st = channelStore(status);
  if (!st) return status;
  // Both lists are read before anything is printed, so a failure in either one leaves no
  // half-finished listing.
  auto pending = st->PendingPairings();
  if (!pending) return Fail(pending.error().Message());
  auto expired = st->ExpiredPairings();
  if (!expired) return Fail(expired.error().Message());
  const double now = base::NowUnix();
  if (pending->empty() && expired->empty()) {
    std::puts("Nobody is waiting for approval.");
  } else {
    if (!pending->empty()) {
      std::puts("Waiting for your approval:");
      for (const auto& p : *pending) {
        // The creation time plus the code's lifetime, less now, all in seconds. With a lifetime of
        // 3600, a request made 600 seconds ago has 3000 left, shown as 50 minutes.
        const double left = std::floor(p.CreatedAt) + static_cast<double>(channels::PairingCodeTTL.count()) - now;
        const auto minutes = std::chrono::minutes(std::llround(left / 60.0));
        fmt::print("{} · code valid {} more\n", Row(p, p.CreatedAt, now), base::FormatDuration(minutes));
      }
      fmt::print("\nLet someone in:  tovrani channels approve <channel> <CODE>\n");
      fmt::print("The code is in the pairing message the BOT sent THEM — Tovrani never stores it in the clear.\n");
    }
    if (!expired->empty()) {
      fmt::print("\nCode expired — ask them to message the bot again for a fresh one:\n");
      for (const auto& p : *expired) fmt::print("{}\n", Row(p, p.CreatedAt, now));
    }
  }
  (void)st->Close();
  return 0;
}

int channelsApproved() {
  int status = 0;
  auto st = channelStore(status);
  if (!st) return status;
  auto people = st->ApprovedIdentities();
  if (!people) return Fail(people.error().Message());
  if (people->empty()) {
    std::puts("Nobody is approved yet. Message your bot, then: tovrani channels approve <channel> <CODE>");
  } else {
    const double now = base::NowUnix();
    std::puts("People who can talk to Tovrani:");
    for (const auto& p : *people) {
      // A person whose LastSeen is zero shows "last message never".
      fmt::print("  {:<10} {:<8} {:<24} id {:<14} approved {} · last message {} · {} messages\n", p.Channel,
                 p.AccountID, Name(p), channels::LogSafe(p.UserID), ago(p.DecidedAt, now), ago(p.LastSeen, now),
                 p.Messages);
    }
    fmt::print("\nTake access away:  tovrani channels revoke <channel> <user-id|@name> [--account ID]\n");
  }
  (void)st->Close();
  return 0;
}

int channelsApprove(const Words& pos) {
  // The words are checked before the store is opened, so a wrong call does not touch the database.
  // The other subcommands that need words do the same.
  if (pos.size() < 2) return Fail("usage: tovrani channels approve <channel> <CODE>");
  int status = 0;
  auto st = channelStore(status);
  if (!st) return status;
  // The code is trimmed and upper-cased, so " ab12 " is looked up as "AB12". The channel is used
  // as typed.
  auto r = st->Approve(pos[0], base::ToUpper(base::TrimSpace(pos[1])));
  if (!r) return Fail(r.error().Message());
  // The account printed is the one on the approved request, since this subcommand is not given
  // one.
  fmt::print("approved {} on {} ({}) — they can talk to Tovrani now\n", Name(*r), pos[0], r->AccountID);
  (void)st->Close();
  return 0;
}

int channelsRevoke(const Words& pos, const std::string& account) {
  if (pos.size() < 2) return Fail("usage: tovrani channels revoke <channel> <user-id|@name> [--account ID]");
  int status = 0;
  auto st = channelStore(status);
  if (!st) return status;
  const std::string& channel = pos[0];
  const std::string who(base::TrimSpace(pos[1]));
  std::string user_id = who;
  // Revoke works on user ids, so an @name has to be resolved to one first. A word without the @ is
  // taken as the id and goes to the store with no lookup here.
  if (base::HasPrefix(who, "@")) {
    // A name may be on an approved, a waiting or an expired request, so all three lists are
    // searched. They are called through member pointers, which lets one loop handle them, and an
    // error in one stops the command before anything is revoked.
    std::vector<PairingRequest> all;
    for (auto list :
         {&channels::Store::ApprovedIdentities, &channels::Store::PendingPairings, &channels::Store::ExpiredPairings}) {
      auto rows = ((*st).*list)();
      if (!rows) return Fail(rows.error().Message());
      all.insert(all.end(), rows->begin(), rows->end());
    }
    std::vector<PairingRequest> named;
    for (const auto& p : all) {
      // The channel and account must match exactly, the name in any case. The @ stays in who, so
      // "@Bob" matches a stored "@bob" but not a stored "bob".
      if (p.Channel == channel && p.AccountID == account && base::ToLower(p.UserName) == base::ToLower(who)) {
        named.push_back(p);
      }
    }
    if (named.empty()) {
      return Fail("nobody named " + who + " on " + channel + " (" + account + ") — see: tovrani channels approved");
    }
    // With more than one match there is no telling which identity was meant, so nothing is revoked
    // and the user is asked for the id.
    if (named.size() > 1) {
      return Fail(fmt::format("{} identities are named {} on {} — revoke by id instead", named.size(), who, channel));
    }
    user_id = named[0].UserID;
  }
  if (auto r = st->Revoke(channel, account, user_id); !r) return Fail(r.error().Message());
  fmt::print("revoked {} on {} ({}) — their next message starts a fresh pairing request\n", pos[1], channel, account);
  std::fflush(stdout);
  (void)st->Close();
  return 0;
}

int channelsGroups(const Words& pos, const std::string& account) {
  if (pos.empty()) return Fail("usage: tovrani channels groups <channel> [--account ID]");
  int status = 0;
  auto st = channelStore(status);
  if (!st) return status;
  auto groups = st->Groups(pos[0], account);
  if (!groups) return Fail(groups.error().Message());
  if (groups->empty()) {
    fmt::print("No groups yet on {} ({}). Add the bot to a group and @mention it once — it appears here.\n", pos[0],
               account);
  } else {
    const double now = base::NowUnix();
    for (const auto& g : *groups) {
      // Allowed is tested first. A group that is not allowed reads "blocked" when a decision was
      // made and "not allowed" when none was, as for a group that has only just appeared.
      const char* word = g.Allowed ? "ALLOWED" : g.Decided ? "blocked" : "not allowed";
      fmt::print("  {:<12} {:<30} id {:<16} last message {} · {} messages\n", word,
                 g.Title.empty() ? std::string("(no title)") : channels::LogSafe(g.Title), channels::LogSafe(g.ChatID),
                 ago(g.LastSeen, now), g.Messages);
    }
    fmt::print("\nAllow one:  tovrani channels allow-group {} <chat-id>\n", pos[0]);
  }
  (void)st->Close();
  return 0;
}

int channelsSetGroup(const std::string& sub, const Words& pos, const std::string& account) {
  if (pos.size() < 2) return Fail("usage: tovrani channels " + sub + " <channel> <chat-id> [--account ID]");
  int status = 0;
  auto st = channelStore(status);
  if (!st) return status;
  // Every word other than "allow-group" blocks the group, so the caller must pass only the two
  // names it has checked. The same word also completes the usage line.
  const bool allow = sub == "allow-group";
  if (auto r = st->SetGroupAllowed(pos[0], account, pos[1], allow); !r) return Fail(r.error().Message());
  if (allow) {
    fmt::print("allowed group {} on {} ({}) — approved people can @mention the bot there now\n", pos[1], pos[0],
               account);
  } else {
    fmt::print("blocked group {} on {} ({}) — the bot stays silent there\n", pos[1], pos[0], account);
  }
  (void)st->Close();
  return 0;
}

// The subcommand is the first word; the router has already answered help and unknown words.
int cmdChannels(const Words& args) {
  // Both args[0] and begin() + 1 below need at least one word.
  if (args.empty()) return Fail("usage: tovrani channels <subcommand>");
  const std::string sub = args[0];
  auto [pos, account] = splitAccountFlag(Words(args.begin() + 1, args.end()));
  // The registry is a temporary shared_ptr that lives until the end of this full expression, so
  // the reference stays valid for the whole call.
  if (sub == "list") return channelsList(*ChannelAdapters());
  if (sub == "setup") return channelsSetup(*ChannelAdapters(), pos);
  if (sub == "pending") return channelsPending();
  if (sub == "approved") return channelsApproved();
  if (sub == "approve") return channelsApprove(pos);
  if (sub == "revoke") return channelsRevoke(pos, account);
  if (sub == "groups") return channelsGroups(pos, account);
  if (sub == "allow-group" || sub == "deny-group") return channelsSetGroup(sub, pos, account);
  return Fail("usage: tovrani channels <subcommand>");
}

}  // namespace

// Extra words are ignored: each subcommand reads the positional words it needs.
void RegisterChannelsCommand() { RegisterCommand("channels run", cmdChannels, OwnWords()); }

}  // namespace tovrani::cmd

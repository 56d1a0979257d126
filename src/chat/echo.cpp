// The echo filter keeps the mid-turn markers (and the session's code inside them) out of what
// the user sees, and the overflow explanation says where a prompt that did not fit spent its room.
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>

#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "chat/gates.hpp"

namespace tovrani::chat {

namespace {

// The tail pattern matches at most 51 bytes (bracket, slash, 16 tag characters, a space, 32 hex
// digits), so its matches fit under this bound. Feed lets a longer tail out at once; widening the
// pattern past 96 bytes would show split markers in pieces.
constexpr std::size_t kMaxHold = 96;

// Borrows the bytes of s, which must outlive the piece and stay unchanged during a match; clean
// turns match pointers back into offsets on that basis.
re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

RE2::Options Opts() {
  RE2::Options o;
  o.set_dot_nl(true);
  o.set_log_errors(false);
  return o;
}

// Matches a marker still unfinished at the end of the text: "ok [TOV-O" yields "[TOV-O" and a lone
// "[" counts too. "x [a" does not match, nor does a marker already closed by "]", so neither is
// held back.
const RE2& TailPattern() {
  static const RE2 re("\\[/?[A-Z0-9\\-]{0,16}(?: [0-9a-fA-F]{0,32})?$", Opts());
  return re;
}

// Newlines do not count, so cutting a marker beside a line break keeps the break.
bool IsSpace(char c) { return c == ' ' || c == '\t'; }

struct Span {
  std::size_t begin, end;
};

// Removes the spans from text. A marker stood between two spaces (or at the very start, before
// one): one of them goes with it, so the streamed answer reads like the cleaned whole reply.
// prev is the last byte already shown before text ('\0' when nothing was).
std::string RemoveSpans(std::string_view text, std::vector<Span> spans, char prev) {
  // The caller may have joined the hits of two searches, while the single pass below needs them by
  // position.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  std::size_t at = 0;
  for (const auto& s : spans) {
    // A span that starts before the point reached overlaps one already cut. Skipping it also keeps
    // the unsigned s.begin - at from wrapping.
    if (s.begin < at) continue;
    out.append(text.substr(at, s.begin - at));
    at = s.end;
    // With nothing kept yet, the neighbour on the left is the byte shown by an earlier chunk.
    // After "ok " was shown, cutting the marker from "[NOTE <nonce>] echo" drops the space too and
    // gives "echo".
    const char before = out.empty() ? prev : out.back();
    if (at < text.size() && IsSpace(text[at]) && (before == '\0' || IsSpace(before))) ++at;
  }
  out.append(text.substr(at));
  return out;
}

std::vector<Span> FindAll(std::string_view text, std::string_view needle) {
  std::vector<Span> out;
  // An empty needle is found at every position without moving p forward, so the loop would not
  // end.
  if (needle.empty()) return out;
  for (std::size_t p = text.find(needle); p != std::string_view::npos; p = text.find(needle, p + needle.size())) {
    out.push_back({p, p + needle.size()});
  }
  return out;
}

// The marker pattern of a session's nonce, compiled once for the session's rounds rather than at
// each (the compile and the matcher's first set-up sat on the streaming path); the last few kept.
std::shared_ptr<const RE2> MarkerPattern(const std::string& nonce) {
  constexpr std::size_t kKept = 64;
  static std::mutex mu;
  static std::deque<std::pair<std::string, std::shared_ptr<const RE2>>> kept;  // the newest last
  // Held through the compile as well, so two threads with the same new nonce do not both add it.
  // Callers get a shared pointer, and a pattern dropped from the list lives on while a filter uses
  // it.
  std::lock_guard lk(mu);
  for (const auto& [n, re] : kept) {
    if (n == nonce) return re;
  }
  const std::string quoted = RE2::QuoteMeta(Piece(nonce));
  // Group 1 is the tag name, without the slash, which clean stores in seen_. The nonce is quoted
  // so its characters match literally.
  auto re = std::make_shared<const RE2>("\\[\\s*/?([A-Z0-9\\-]{2,16})\\s+" + quoted + "\\s*\\]", Opts());
  kept.emplace_back(nonce, re);
  // A hit does not move its entry, so the one compiled earliest goes first, when the 65th is
  // added.
  if (kept.size() > kKept) kept.pop_front();
  return re;
}

}  // namespace

OOBEchoFilter::OOBEchoFilter(std::string nonce) : nonce_(std::move(nonce)) {
  // With an empty nonce open_ is not set; clean, Feed and Flush return before they would use it.
  if (!nonce_.empty()) open_ = MarkerPattern(nonce_);
}

// The order of the three passes matters. Full markers go first, as they supply the names for the
// bare-tag pass. The nonce alone goes last: cut earlier, it would turn a marker into "[TOV-OOB ]",
// which the pattern no longer matches.
std::string OOBEchoFilter::clean(std::string_view text) {
  if (text.empty() || nonce_.empty()) return std::string(text);
  // The byte shown last comes before text, except in the whole-reply cleaning.
  char prev = shown_;
  std::string cur(text);
  // Markers that carry the nonce; their tag names are remembered for this round.
  {
    std::vector<Span> spans;
    re2::StringPiece in = Piece(cur);
    std::size_t pos = 0;
    re2::StringPiece m[2];
    while (pos <= cur.size() && open_->Match(in, pos, cur.size(), RE2::UNANCHORED, m, 2)) {
      // The match points into cur, so the difference is an offset. cur must keep its buffer until
      // the loop ends, which is why the spans are gathered first and cut afterwards.
      const std::size_t b = static_cast<std::size_t>(m[0].data() - cur.data());
      spans.push_back({b, b + m[0].size()});
      seen_.insert(std::string(m[1].data(), m[1].size()));
      pos = b + std::max<std::size_t>(m[0].size(), 1);
    }
    cur = RemoveSpans(cur, std::move(spans), prev);
  }
  // Bare tags of a name seen with the nonce.
  for (const auto& name : seen_) {
    std::vector<Span> spans = FindAll(cur, "[/" + name + "]");
    auto plain = FindAll(cur, "[" + name + "]");
    spans.insert(spans.end(), plain.begin(), plain.end());
    cur = RemoveSpans(cur, std::move(spans), prev);
  }
  // The nonce on its own.
  cur = RemoveSpans(cur, FindAll(cur, nonce_), prev);
  return cur;
}

// Shows everything up to a possible marker start at the end and keeps the rest in hold_ for the
// next chunk. "a [" gives "a "; a following "b c" makes "[b c", which can no longer be a marker
// and is shown whole.
std::string OOBEchoFilter::Feed(std::string_view chunk) {
  if (nonce_.empty()) return std::string(chunk);
  hold_.append(chunk);
  std::size_t split = hold_.size();
  re2::StringPiece m;
  if (TailPattern().Match(Piece(hold_), 0, hold_.size(), RE2::UNANCHORED, &m, 1)) {
    const std::size_t start = static_cast<std::size_t>(m.data() - hold_.data());
    if (hold_.size() - start <= kMaxHold) split = start;
  }
  std::string out = clean(std::string_view(hold_).substr(0, split));
  hold_.erase(0, split);
  // A chunk that cleans to nothing leaves shown_ alone, since the last visible byte has not
  // changed.
  if (!out.empty()) shown_ = out.back();
  return out;
}

// Needed once the stream ends, or a held tail such as "[TOV" would be missing from the answer.
std::string OOBEchoFilter::Flush() {
  if (nonce_.empty()) return "";
  std::string out = clean(hold_);
  hold_.clear();
  if (!out.empty()) shown_ = out.back();
  return out;
}

std::string SanitizeOOBEcho(std::string_view text, std::string_view nonce) {
  // Without the nonce in it, the reply skips the whitespace tidying below as well and comes back
  // byte for byte.
  if (text.empty() || nonce.empty() || text.find(nonce) == std::string_view::npos) return std::string(text);
  OOBEchoFilter f{std::string(nonce)};
  std::string cleaned = f.Feed(text) + f.Flush();
  std::string out;
  out.reserve(cleaned.size());
  for (std::size_t i = 0; i < cleaned.size();) {
    if (IsSpace(cleaned[i])) {
      std::size_t j = i;
      while (j < cleaned.size() && IsSpace(cleaned[j])) ++j;
      // A single tab stays a tab; a run of two or more blanks becomes one space.
      out += (j - i >= 2) ? std::string(" ") : std::string(1, cleaned[i]);
      i = j;
    } else if (cleaned[i] == '\n') {
      std::size_t j = i;
      while (j < cleaned.size() && cleaned[j] == '\n') ++j;
      // Four newlines become two, while one or two stay as they are.
      out.append(j - i >= 3 ? 2 : j - i, '\n');
      i = j;
    } else {
      out += cleaned[i++];
    }
  }
  return std::string(base::TrimSpace(out));
}

// ---------------------------------------------------------------- overflow

namespace {
// Four bytes to a token, rounded up: 7 bytes give 2 and 0 give 0.
int64_t Est(std::size_t bytes) { return (static_cast<int64_t>(bytes) + 3) / 4; }
}  // namespace

PromptAccounting AccountPrompt(std::string_view system, std::string_view tools, std::string_view summary,
                               std::string_view user, int64_t tool_count,
                               const std::vector<provider::Message>& history) {
  PromptAccounting a;
  a.system = Est(system.size());
  a.tools = Est(tools.size());
  a.summary = Est(summary.size());
  // Each message is rounded up by itself, so 4000 and 3 bytes add 1000 + 1. Only Content is
  // counted.
  for (const auto& m : history) a.conversation += Est(m.Content.size());
  a.user = Est(user.size());
  a.toolCount = tool_count;
  return a;
}

std::string OverflowWindowSource(std::string_view source) {
  static const std::pair<std::string_view, std::string_view> kWords[] = {
      {"user_num_ctx", "your setting"},
      {"llama_server_props", "set at model launch"},
      {"gguf_metadata", "estimated \u2014 the server was not started yet"},
      {"ollama_show", "read from the model"},
      {"cloud_declared", "declared by the provider"},
  };
  // Table order decides, not the position in source: "gguf_metadata+llama_server_props" yields the
  // launch wording. An unknown source yields "", for which the callers leave out the parentheses.
  for (const auto& [key, words] : kWords) {
    if (source.find(key) != std::string_view::npos) return std::string(words);
  }
  return "";
}

std::string OverflowExplanation(int64_t prompt_tokens, int64_t window_tokens, const PromptAccounting& a,
                                std::string_view /*model*/, std::string_view source_words, bool repairing) {
  std::string s;
  // Without a positive token count the five estimates are summed instead, and the text says so.
  if (prompt_tokens > 0) {
    s = fmt::format("This turn did not fit: about {} tokens were assembled for a {}-token window", prompt_tokens,
                    window_tokens);
  } else {
    s = fmt::format("This turn did not fit: about {} tokens (estimated) were assembled for a {}-token window",
                    a.system + a.tools + a.summary + a.conversation + a.user, window_tokens);
  }
  if (!source_words.empty()) s += fmt::format(" ({})", source_words);
  s += ".\n" + WhereItWent(a);
  // repairing changes the advice only when the history dominates; otherwise summarizing is ruled
  // out whatever its value.
  if (a.HistoryDominates() && repairing) {
    s += "\nThe conversation is the largest part, so Tovrani is summarizing it now and retrying this turn once.";
  } else if (a.HistoryDominates()) {
    s +=
        "\nThe conversation is the largest part, but it is not being summarized for this turn. Start a new chat, send a "
        "shorter message, or raise this model's context size in Models \u2192 settings.";
  } else {
    s += "\nThe fixed overhead alone (tools + system prompt) does not leave room for this conversation, so "
         "summarizing cannot fix it. " +
         std::string(kRaiseContextSentence);
  }
  return s;
}

std::string WhereItWent(const PromptAccounting& a) {
  return fmt::format(
      "Where it went: {} tool schemas \u2248 {} tokens \u00b7 system prompt \u2248 {} \u00b7 summary "
      "\u2248 {} \u00b7 conversation \u2248 {} \u00b7 your message \u2248 {}.",
      a.toolCount, a.tools, a.system, a.summary, a.conversation, a.user);
}

std::string LeftOutNote(int left_out, int64_t window_tokens, std::string_view source_words, const PromptAccounting& a) {
  std::string s = fmt::format("This model's {}-token context window", window_tokens);
  if (!source_words.empty()) s += fmt::format(" ({})", source_words);
  s += fmt::format(
      " cannot hold this turn's tools and the whole conversation: the {} earliest message(s) were left "
      "out of this request; your message and the most recent exchanges that fit were sent.\n",
      left_out);
  return s + WhereItWent(a) + "\n" + std::string(kRaiseContextSentence);
}

// Replaces messages with its leading system row, if there is one, then history, then user_row. The
// result counts the history rows alone: a system row, two history rows and the user row return 2.
std::size_t RebuildAfterRepair(std::vector<provider::Message>& messages, std::vector<provider::Message> history,
                               const provider::Message& user_row) {
  std::vector<provider::Message> out;
  if (!messages.empty() && messages.front().Role == "system") out.push_back(std::move(messages.front()));
  const std::size_t n = history.size();
  for (auto& h : history) out.push_back(std::move(h));
  out.push_back(user_row);
  messages = std::move(out);
  return n;
}

}  // namespace tovrani::chat

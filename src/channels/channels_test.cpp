/*
 * Pins the exact strings and values that the channel model's helpers give: conversation keys and
 * session ids, cut replies, stored messages, account settings, errors, QR images and chat
 * commands. The expected values are mostly literals, so a change of wording, key order or rounding
 * shows up here. The registry tests build their adapters with Make, which wraps Described in a
 * factory, and one of them also starts a Manager to see which registry it obeys. The tests share
 * no mutable state, so they can run in any order.
 */
#include "channels/channels.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "channels/manager.hpp"

namespace tovrani::channels {
namespace {

// Key writes the chat type before the chat id, while Target's initialisers put ChatID before
// ChatType, so the two swap places between the columns. An account of one space stays a space in
// Key, since only the empty one becomes "default"; SessionID then turns that space into "-".
TEST(Target, KeySessionIDAndBack) {
  struct Case {
    Target t;
    std::string key, session;
  } cases[] = {
      {{"telegram", "", "42", "direct", ""}, "telegram:default:direct:42", "s-ch-telegram:default:direct:42"},
      {{"telegram", "", "42", "direct", "7"}, "telegram:default:direct:42:7", "s-ch-telegram:default:direct:42:7"},
      {{"telegram", " ", "42", "direct", ""}, "telegram: :direct:42", "s-ch-telegram:-:direct:42"},
      {{"signal", "", "ab+c/", "group", ""}, "signal:default:group:ab+c/", "s-ch-signal:default:group:ab-c-"},
      // Each of + / = _ . space and an accented letter (two bytes) becomes one "-".
      {{"x", "a", "+/=_. \xC3\xA9", "group", ""}, "x:a:group:+/=_. \xC3\xA9", "s-ch-x:a:group:-------"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.t.Key(), c.key);
    EXPECT_EQ(SessionID(c.t), c.session);
  }

  // Reading back is not a full inverse of SessionID: an empty account returns as "default". A
  // fifth part becomes ThreadID and a sixth is dropped. A missing prefix, a missing or empty chat
  // id, or an empty channel gives nullopt.
  struct Back {
    std::string id;
    std::optional<Target> want;
  } backs[] = {
      {"s-ch-telegram:default:direct:42", Target{"telegram", "default", "42", "direct", ""}},
      {"s-ch-slack:T1:thread:C9:171.5:extra", Target{"slack", "T1", "C9", "thread", "171.5"}},
      {"s-ch-telegram:default:direct", std::nullopt},
      {"telegram:default:direct:42", std::nullopt},
      {"s-ch-telegram:default:direct:", std::nullopt},
      {"s-ch-:default:direct:42", std::nullopt},
  };
  for (const auto& b : backs) {
    SCOPED_TRACE(b.id);
    EXPECT_EQ(TargetFromSessionID(b.id), b.want);
  }
}

TEST(Chunk, CutsAtLinesAndKeepsCodeBlocksOpen) {
  // A limit of zero means no cutting. A text of exactly limit units also stays whole, although the
  // pieces of a text that is cut are packed to limit - 8 only. An empty text gives one empty
  // piece, not an empty list.
  EXPECT_EQ(Chunk("abc", 0), std::vector<std::string>{"abc"});
  EXPECT_EQ(Chunk(std::string(20, 'a'), 20), std::vector<std::string>{std::string(20, 'a')});
  EXPECT_EQ(Chunk("", 20), std::vector<std::string>{""});

  // One long line: parts of limit - 8 characters.
  auto long_line = Chunk(std::string(5000, 'x'), 2000);
  // 2000 - 8 = 1992 units go into each full part, and 5000 - 2 × 1992 leaves 1016 for the last.
  ASSERT_EQ(long_line.size(), 3u);
  EXPECT_EQ(long_line[0].size(), 1992u);
  EXPECT_EQ(long_line[1].size(), 1992u);
  EXPECT_EQ(long_line[2].size(), 1016u);
  // A limit of 8 leaves no room once eight units are held back, so the text comes back whole,
  // longer than the limit.
  EXPECT_EQ(Chunk(std::string(20, 'x'), 8), std::vector<std::string>{std::string(20, 'x')});
  // Characters, not bytes, decide whether a line fits.
  auto runes = Chunk(std::string("\xC3\xA9") + std::string(30, 'y'), 20);
  // The accented letter is two bytes but one unit, so the first part of 20 - 8 = 12 characters
  // holds it and eleven more.
  EXPECT_EQ(runes.front(), "\xC3\xA9" + std::string(11, 'y'));

  // A character outside the Basic Multilingual Plane counts two, as the platforms count it, and
  // is never cut in two.
  std::string emoji;
  for (int i = 0; i < 30; ++i) emoji += "\xF0\x9F\x98\x80";
  auto wide = Chunk(emoji, 20);
  // 20 - 8 leaves 12 units, which is six characters of two units; thirty characters therefore make
  // five pieces, and at four UTF-8 bytes each a piece is 24 bytes long.
  ASSERT_EQ(wide.size(), 5u);
  for (const auto& p : wide) EXPECT_EQ(p.size(), 24u);  // six characters, twelve code units
  auto wide_lines = Chunk(emoji.substr(0, 40) + "\n" + emoji.substr(0, 40) + "\n", 30);
  EXPECT_EQ(wide_lines.size(), 2u);  // each line is 21 code units: two do not fit in 22

  // Lines are packed into pieces of at most limit - 8 code units.
  EXPECT_EQ(Chunk("aaaa\nbbbb\ncccc\ndddd\n", 18), (std::vector<std::string>{"aaaa\nbbbb\n", "cccc\ndddd\n"}));

  // A cut inside a fence closes the block and reopens it with the same opening line.
  const std::string code = "intro\n```python\nline1\nline2\nline3\n```\nafter\n";
  auto pieces = Chunk(code, 30);
  ASSERT_GE(pieces.size(), 2u);
  // The packing limit is 30 - 8 = 22 units: 6 for the intro, 10 for the opening fence and 6 for
  // the first code line fill it exactly. The closing fence is added on top and makes 25, which is
  // what the eight held back leave room for.
  EXPECT_EQ(pieces[0], "intro\n```python\nline1\n```");
  EXPECT_TRUE(base::HasPrefix(pieces[1], "```python\n")) << pieces[1];
  for (const auto& p : pieces) EXPECT_LE(p.size(), 30u) << p;
  // An opening fence at a cut goes to the new piece once and leaves the previous piece alone.
  auto at_cut = Chunk(std::string(20, 'a') + "\n```js\nx\n```\n", 30);
  // The first line takes 21 units with its newline, and the opening fence's 6 would make 27, over
  // the 22 allowed, so the cut falls just before the fence.
  ASSERT_EQ(at_cut.size(), 2u);
  EXPECT_EQ(at_cut[0], std::string(20, 'a') + "\n");
  EXPECT_EQ(at_cut[1], "```js\nx\n```\n");
  // A text that ends inside an open fence gets it closed in its last piece.
  auto open_end = Chunk("aaaaaaaaaaaaaaaaaaaa\n```\nunfinished", 30);
  // The text has no final newline, so one is put in before the closing fence; otherwise the fence
  // would end up on the text's last line.
  EXPECT_EQ(open_end.back(), "```\nunfinished\n```");
}

TEST(Chunk, SplitRunes) {
  // The last part may be shorter than n, and an n of zero returns the text whole. Unlike Chunk, an
  // empty text gives no parts at all.
  EXPECT_EQ(splitRunes("abcdefg", 3), (std::vector<std::string>{"abc", "def", "g"}));
  EXPECT_TRUE(splitRunes("", 3).empty());
  EXPECT_EQ(splitRunes("abc", 0), std::vector<std::string>{"abc"});
  EXPECT_EQ(splitRunes("a\xFF", 1), (std::vector<std::string>{"a", "\xEF\xBF\xBD"}));
}

TEST(Inbound, StoredFormWritesEveryKeyInOrderAndReadsBack) {
  Inbound in;
  in.Target = {"telegram", "default", "42", "direct", ""};
  in.From = {"42", "@alice"};
  in.EventID = "u-1";
  in.Text = "hi";
  // The literal is a double, whose steps at this size are about 0.24 microseconds, so the last
  // digits are not exact. That is why the checks below stop at microseconds.
  in.At = base::FromUnix(1700000000.123456789);
  const std::string empty = MarshalInbound(in);
  EXPECT_TRUE(base::HasPrefix(
      empty,
      R"({"Target":{"Channel":"telegram","AccountID":"default","ChatID":"42","ChatType":"direct","ThreadID":""},)"
      R"("From":{"UserID":"42","UserName":"@alice"},"EventID":"u-1","Text":"hi","Attachments":null,"Mentioned":false,)"
      R"("ChatTitle":"","Selection":{"Model":"","Agent":"","Skill":"","FileIDs":null,"NewSession":false,"Tools":"",)"
      R"("Think":"","Delegate":""},"At":")"))
      << empty;
  // The offset written in At depends on the machine's time zone, so the text before At and the
  // text after it are checked separately and the time itself only by its fraction.
  EXPECT_TRUE(base::HasSuffix(empty, R"(","FromSelf":false,"NoteToSelf":false})")) << empty;
  // Nanoseconds and the local offset.
  EXPECT_NE(empty.find(".123456"), std::string::npos) << empty;

  // The explicit length of five keeps the trailing zero byte, which a plain literal would lose. It
  // shows that Data survives as arbitrary bytes, since the stored form carries it in Base64.
  in.Attachments = {{"a1", "p.png", "image/png", std::string("\x89PNG\0", 5)}};
  in.Selection.FileIDs = {"f1"};
  in.Mentioned = true;
  in.FromSelf = true;
  auto back = UnmarshalInbound(MarshalInbound(in));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Attachments, in.Attachments);
  EXPECT_EQ(back->Selection, in.Selection);
  EXPECT_EQ(back->From, in.From);
  EXPECT_TRUE(back->Mentioned && back->FromSelf);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(back->At.time_since_epoch()),
            std::chrono::duration_cast<std::chrono::microseconds>(in.At.time_since_epoch()));
  EXPECT_NE(MarshalInbound(in).find(R"("Data":")" + base::Base64Encode(in.Attachments[0].Data) + "\""),
            std::string::npos);
  const std::string full = MarshalInbound(in);
  EXPECT_NE(full.find(R"("Text":"hi","Attachments":[{"ID":"a1","Filename":"p.png","MIME":"image/png","Data":")" +
                      base::Base64Encode(in.Attachments[0].Data) + R"("}],"Mentioned":true,)"),
            std::string::npos)
      << full;
  EXPECT_NE(full.find(R"("FileIDs":["f1"],"NewSession":false,)"), std::string::npos) << full;
}

TEST(Accounts, ReadAndWrittenWithTheirKeys) {
  auto accounts =
      ParseAccounts(R"([{"channel":"telegram","account_id":"ops","enabled":true,"values":{"token":"t","n":1},)"
                    R"("allowed_groups":["-1"],"retention_days":200,"mode":"bot","default_tools":"off"}, 7])");
  // The bare 7 in the list still yields an account, a blank one, so positions match the stored
  // list. The value "n" is a number and not a string, so it is left out of Values.
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].Values, (std::map<std::string, std::string>{{"token", "t"}}));
  EXPECT_EQ(accounts[0].RetentionDays, 200);
  EXPECT_EQ(accounts[1].Channel, "");
  // Members left at zero, such as "observe" and "history_limit", are not written, so a saved
  // account holds only what was set.
  EXPECT_EQ(base::json::Marshal(ToJSON(accounts[0])),
            R"({"channel":"telegram","account_id":"ops","enabled":true,"values":{"token":"t"},)"
            R"("allowed_groups":["-1"],"retention_days":200,"mode":"bot","default_tools":"off"})");
  EXPECT_TRUE(ParseAccounts("{}").empty());
}

// Callers tell a permanent failure by testing for ErrPermanent, so wrapping must add that identity
// without hiding the cause's own.
TEST(Errors, PermanentKeepsBothInspectable) {
  const base::Error cause = base::Error::Sentinel("token rejected");
  base::Error e = Permanent(cause);
  EXPECT_EQ(e.Message(), "permanent channel failure: token rejected");
  EXPECT_TRUE(base::Is(e, ErrPermanent));
  EXPECT_TRUE(base::Is(e, cause));
}

// An adapter that only describes itself: its id, whether it is a personal account, and the
// credential it marks secret.
class Described final : public Adapter {
 public:
  Described(std::string id, bool personal, std::string secret)
      : id_(std::move(id)), personal_(personal), secret_(std::move(secret)) {}
  channels::Manifest Manifest() const override {
    channels::Manifest m;
    m.ID = id_;
    m.Caps.PersonalAccount = personal_;
    // The second credential is not marked secret, so SecretKeys has to leave it out in the tests
    // below.
    m.Credentials = {{.Key = secret_, .Secret = true}, {.Key = "name"}};
    return m;
  }
  base::Result<Receipt> Send(const base::Context&, const Target&, const Outbound&) override { return Receipt{}; }
  // Returns at once instead of blocking as a connected adapter would, so a manager test needs no
  // network.
  base::Status Start(const base::Context&, const std::string&, const Deps&) override { return base::Ok(); }

 private:
  std::string id_;
  bool personal_;
  std::string secret_;
};

// Captures by value because the factory outlives the arguments, which are temporaries at the calls
// below. Each call of the factory makes a new adapter.
Factory Make(const std::string& id, bool personal, const std::string& secret) {
  return [=] { return std::make_shared<Described>(id, personal, secret); };
}

TEST(Registry, TwoInOneProcessKeepTheirOwnAdapters) {
  // The same id in both, with different adapters: neither sees the other's.
  Registry a;
  a.Add("chat", Make("chat", true, "token")).Add("only-a", Make("only-a", false, "key"));
  Registry b;
  b.Add("chat", Make("chat", false, "password"));
  const Registry none;

  auto ids = [](const Registry& r) {
    std::vector<std::string> out;
    for (const auto& m : r.Manifests()) out.push_back(m.ID);
    return out;
  };
  EXPECT_EQ(ids(a), (std::vector<std::string>{"chat", "only-a"}));
  EXPECT_EQ(ids(b), (std::vector<std::string>{"chat"}));
  EXPECT_TRUE(ids(none).empty());

  EXPECT_EQ(a.SecretKeys(), (SecretKeyMap{{"chat", {"token"}}, {"only-a", {"key"}}}));
  EXPECT_EQ(b.SecretKeys(), (SecretKeyMap{{"chat", {"password"}}}));
  EXPECT_TRUE(none.SecretKeys().empty());

  EXPECT_TRUE(a.Lookup("only-a"));
  EXPECT_FALSE(b.Lookup("only-a"));
  EXPECT_FALSE(none.Lookup("chat"));
  EXPECT_TRUE(a.PersonalAccount("chat"));
  EXPECT_FALSE(b.PersonalAccount("chat"));
  EXPECT_FALSE(none.PersonalAccount("chat"));

  const AccountConfig account{.Channel = "chat"};
  // The account's Mode is blank, so the adapter's manifest decides: a personal account gives
  // "assistant" and any other gives "bot". The same account therefore differs between the two
  // registries.
  EXPECT_EQ(EffectiveMode(a, account), "assistant");
  EXPECT_EQ(EffectiveMode(b, account), "bot");

  // A manager runs the adapters of the registry it was made with.
  Manager with_b(std::make_shared<const Registry>(b));
  EXPECT_TRUE(with_b.Start({.Channel = "chat"}));
  // The id exists in registry a but not in b, so a refusal here proves that the manager does not
  // look beyond its own registry.
  auto refused = with_b.Start({.Channel = "only-a"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), R"(no channel named "only-a")");
  with_b.StopAll();
}

TEST(Registry, MisuseStopsTheProgram) {
  // EXPECT_EXIT runs the statement in a child process and matches the text against its standard
  // error, so the exit with code 2 does not end the test run.
  EXPECT_EXIT(Registry().Add("", Make("x", false, "k")), ::testing::ExitedWithCode(2),
              "channels: Register needs an id and a factory");
  EXPECT_EXIT(Registry().Add("x", Factory()), ::testing::ExitedWithCode(2),
              "channels: Register needs an id and a factory");
  EXPECT_EXIT(Registry().Add("x", Make("x", false, "k")).Add("x", Make("x", true, "k")), ::testing::ExitedWithCode(2),
              R"(channels: "x" registered twice)");
}

TEST(QR, ImageOfAText) {
  auto empty = QRDataURI("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "qr: empty text");
  auto uri = QRDataURI("sgnl://linkdevice?uuid=abc");
  ASSERT_TRUE(uri) << uri.error().Message();
  ASSERT_TRUE(base::HasPrefix(*uri, "data:image/png;base64,"));
  // 22 is the length of the "data:image/png;base64," prefix checked just above.
  auto png = base::Base64Decode(uri->substr(22));
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  // PNG stores its numbers with the high byte first. The cast through unsigned char keeps a byte
  // above 127 from being extended with its sign. For 320 the four bytes are 0, 0, 1 and 64, and 1
  // × 256 + 64 = 320.
  auto be32 = [&](std::size_t at) {
    auto b = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>((*png)[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  };
  EXPECT_EQ(be32(16), 320u);  // width and height from the IHDR chunk
  EXPECT_EQ(be32(20), 320u);
}

TEST(Commands, WordsWindowsModesAndApologies) {
  // A name is lowercased and loses its "@bot" suffix, and runs of spaces in the arguments shrink
  // to one. A slash or backslash inside the first word means a path and not a command, so both
  // results stay empty.
  struct Cmd {
    std::string text, name, args;
  } cmds[] = {
      {"/Help@tovrani_bot more", "help", "more"},
      {"  /model  qwen3:8b   big ", "model", "qwen3:8b big"},
      {"/", "", ""},
      {"/ help", "", ""},
      {"/a/b", "", ""},
      {"/a\\b", "", ""},
      {"hello /help", "", ""},
  };
  for (const auto& c : cmds) {
    SCOPED_TRACE(c.text);
    auto [name, args] = commandOf(c.text);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(args, c.args);
  }

  using namespace std::chrono_literals;
  // Units ignore case and a blank text is a valid zero. Zero or negative spans are reported as
  // unreadable, while a readable one below five minutes gets its own message.
  struct Win {
    std::string text;
    std::chrono::nanoseconds want;
    std::string error;
  } wins[] = {
      {"2D", 48h, ""},
      {"1w", 168h, ""},
      {"90m", 90min, ""},
      {" ", 0ns, ""},
      {"4m", 0ns, "\"4m\" is under the 5-minute minimum."},
      {"0d", 0ns, "could not read \"0d\" as a time span."},
      {"-1d", 0ns, "could not read \"-1d\" as a time span."},
      {"abc", 0ns, "could not read \"abc\" as a time span."},
      {"5", 0ns, "could not read \"5\" as a time span."},
  };
  for (const auto& w : wins) {
    SCOPED_TRACE(w.text);
    auto got = ParseWindow(w.text);
    if (w.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, w.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), w.error);
    }
  }

  const std::string long_line(500, 'z');
  // Only the first line of the error is shown, cut to 200 characters with an ellipsis after it, so
  // a long trace does not fill the chat.
  EXPECT_EQ(
      failureMessage(base::Error(long_line + "\nsecond\nthird")),
      "Something went wrong running that — " + std::string(200, 'z') + "…\n\nTry again, or check the Tovrani UI.");
  EXPECT_EQ(failureMessage(base::Error("  boom  ")),
            "Something went wrong running that — boom\n\nTry again, or check the Tovrani UI.");

  // A raw newline could start a forged log line and an escape byte could recolour a terminal, so
  // both are written out as hex.
  EXPECT_EQ(LogSafe("a\nb\x1b[31m"), "a\\x0ab\\x1b[31m");

  const std::string g = glossary();
  // The newline put before each usage makes the search match only at the start of a line, not
  // inside another command's description.
  for (const char* usage : {"/help —", "/status —", "/models —", "/model NAME —", "/stop —", "/tools on|off —",
                            "/think on|off —", "/delegate on|off —", "/history 1h|24h|7d —"}) {
    EXPECT_NE(g.find(std::string("\n") + usage), std::string::npos) << usage;
  }
  EXPECT_EQ(g.find("/start"), std::string::npos);
}

}  // namespace
}  // namespace tovrani::channels

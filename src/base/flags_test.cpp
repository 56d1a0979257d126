/*
 * Runs Parse over tables of command lines against one small option set and checks the stored
 * values, the words left over, the exit status and the error text. Each case gets new Opts, a new
 * set and an empty err, because Parse appends to err and the options write into Opts.
 */
#include "base/flags.hpp"

#include <gtest/gtest.h>

namespace tovrani::base::flags {
namespace {

struct Opts {
  std::string bind, data;
  bool insecure = false;
};

// The returned set keeps pointers into o, so o must outlive it.
FlagSet Make(Opts& o) {
  FlagSet fs("start");
  fs.String("bind", &o.bind, "127.0.0.1:8811", "gateway bind address");
  fs.String("data", &o.data, "", "engine data directory");
  fs.Bool("insecure", &o.insecure, false, "allow a non-loopback bind");
  return fs;
}

TEST(Flags, ParsesDashesValuesAndSwitches) {
  struct Case {
    std::vector<std::string> args;
    std::string bind, data;
    bool insecure;
    std::vector<std::string> rest;
  };
  // In the fourth case "x" ends the options, so the later -data stays a plain word and data keeps
  // its default. In the last, "-bind=" replaces the default with an empty value.
  const std::vector<Case> cases = {
      {{}, "127.0.0.1:8811", "", false, {}},
      {{"-bind", "127.0.0.1:0"}, "127.0.0.1:0", "", false, {}},
      {{"--bind=h:1", "--data", "/d"}, "h:1", "/d", false, {}},
      {{"-insecure", "x", "-data", "/d"}, "127.0.0.1:8811", "", true, {"x", "-data", "/d"}},
      {{"--insecure=false", "--", "-bind"}, "127.0.0.1:8811", "", false, {"-bind"}},
      {{"-bind="}, "", "", false, {}},
  };
  for (const auto& c : cases) {
    Opts o;
    auto fs = Make(o);
    std::string err;
    ASSERT_EQ(fs.Parse(c.args, err), FlagSet::kOK) << err;
    EXPECT_EQ(o.bind, c.bind);
    EXPECT_EQ(o.data, c.data);
    EXPECT_EQ(o.insecure, c.insecure);
    EXPECT_EQ(fs.Args(), c.rest);
  }
}

TEST(Flags, HelpAndErrorsGiveTheirStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_line;
  };
  const std::vector<Case> cases = {
      {{"-h"}, 0, "Usage of start:"},
      {{"--help"}, 0, "Usage of start:"},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-bind"}, 2, "flag needs an argument: -bind"},
      {{"-insecure=maybe"}, 2, "invalid boolean value \"maybe\" for -insecure: parse error"},
      {{"---x"}, 2, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    Opts o;
    auto fs = Make(o);
    std::string err;
    EXPECT_EQ(fs.Parse(c.args, err), c.status) << c.args[0];
    // An error message comes before the option list; help has no message, so there the list's
    // heading is the first line.
    EXPECT_EQ(err.substr(0, err.find('\n')), c.first_line);
    EXPECT_NE(err.find("  -bind string\n    \tgateway bind address (default \"127.0.0.1:8811\")\n"), std::string::npos)
        << err;
  }
}

}  // namespace
}  // namespace tovrani::base::flags

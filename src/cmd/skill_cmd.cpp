// The skill command: lists the skills catalogue and installs skills into the global folder.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "base/context.hpp"
#include "base/env.hpp"
#include "brelm/tools/skills/skills.hpp"
#include "cmd/cmd.hpp"

namespace tovrani::cmd {

namespace skills = brelm::tools::skills;

namespace {

constexpr const char* kAddUsage = "usage: tovrani skill add <folder|file.zip|git-url|owner/repo> [--replace]";

std::string usageText() {
  auto col = [](std::string left, std::string_view right) {
    // Pads the left column to 46 characters, but would also cut anything longer. The line for add
    // exceeds that, so it is written out without col and its descriptions go under an empty left
    // column.
    left.resize(46, ' ');
    return left + std::string(right) + "\n";
  };
  return "tovrani skill <list|add> ...\n" +
         col("  tovrani skill list", "every skill Tovrani offers a native model (name · source)") +
         col("  tovrani skill list --harness claude|codex", "plus that CLI harness's own skills") +
         "  tovrani skill add <folder|file.zip|git-url|owner/repo> [--replace]\n" +
         col("", "install into Tovrani's global skills folder") +
         col("", "(a skill = a folder with a SKILL.md; every SKILL.md found is installed)");
}

// The catalogue's places over the process's variables, read once for the command.
skills::Places ProcessPlaces() {
  const base::env::Vars vars;
  return skills::Places{.data_dir = auth::DataDir(vars), .env = vars};
}

int list(const Words& args) {
  std::string harness;
  // Stops one short of the end, so a final --harness without a value is ignored. When it is
  // repeated the last value wins: "--harness claude --harness codex" lists for codex.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--harness") harness = args[i + 1];
  }
  std::error_code ec;
  // With the error code given, an unreadable current directory leaves cwd empty and does not
  // throw.
  std::string cwd = std::filesystem::current_path(ec).string();
  const skills::Places places = ProcessPlaces();
  auto recs = skills::Visible(skills::List(cwd, {}, places), harness);
  if (recs.empty()) {
    fmt::print("no skills found. Global folder: {}\n", skills::GlobalSkillsDir(places.data_dir));
    return 0;
  }
  for (const auto& r : recs) fmt::print("{:<32} {:<12} {}\n", r.Name, r.Source, r.Description);
  return 0;
}

int add(const Words& args) {
  bool replace = false;
  std::string source;
  bool have = false;
  for (const auto& a : args) {
    if (a == "--replace") {
      replace = true;
    } else if (!have) {
      source = a;
      have = true;
    }
  }
  // Only a call with no words at all gets the usage text. A lone --replace goes on to Import with
  // an empty source.
  if (args.empty()) {
    std::cerr << kAddUsage << "\n";
    return 2;
  }
  auto [res, err] = skills::Import(base::Context::Background(), source, replace, {},
                                   skills::GlobalSkillsDir(ProcessPlaces().data_dir));
  if (err) {
    std::cerr << "import failed: " << err->Message() << "\n";
    return 1;
  }
  for (const auto& s : res.Installed) fmt::print("installed  {:<28} {} file(s) → {}\n", s.Name, s.Files, s.Path);
  for (const auto& s : res.Skipped) fmt::print("skipped    {:<28} {}\n", s.Name, s.Reason);
  std::fflush(stdout);
  // An import that ends without an error but installs nothing, for example because each skill was
  // skipped, still exits with 1, so scripts can tell.
  return res.Installed.empty() ? 1 : 0;
}

// With no words it prints the usage to standard output and succeeds. An unknown first word goes to
// standard error with status 2, the same status add uses for missing words.
int skillCommand(const Words& args) {
  if (args.empty()) {
    std::cout << usageText();
    return 0;
  }
  const std::string& sub = args[0];
  Words rest(args.begin() + 1, args.end());
  if (sub == "list") return list(rest);
  if (sub == "add" || sub == "import" || sub == "install") return add(rest);
  std::string all;
  // Joins the words with single blanks, so "foo" and "bar" are reported as "foo bar".
  for (const auto& a : args) all += (all.empty() ? "" : " ") + a;
  std::cerr << "unknown skill command: " << all << "\n";
  return 2;
}

}  // namespace

// skill reads its words itself: an unknown first word is its own usage error, and list and add
// ignore the words they do not use.
void RegisterSkillCommand() {
  // Both spellings run the same function, so they cannot drift apart.
  RegisterCommand("skill", skillCommand, OwnWords());
  RegisterCommand("skills", skillCommand, OwnWords());
}

}  // namespace tovrani::cmd

#pragma once
// The operating brief: Markdown sections appended to a turn's system prompt so that a model
// working in the user's project knows how to work, what the workspace looks like (root, git
// state, recent commits, project kind, the command that checks it), what the project's own
// instruction file says, which skills exist and which the project asks for, and how to
// recognise a message the user sends in the middle of a turn.
//
// Every section is written as "\n\n" followed by its text, so a brief can be appended to any
// prompt as it stands; a brief without sections is empty.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "toolpath/toolpath.hpp"

namespace tovrani::chat::scaffold {

using SkillContentFunc = std::function<std::string(const std::string& name)>;

// Which of the names the brief asks about (project markers, instruction files) exist directly
// under a root. One look at the folder serves a whole prompt build.
using Present = std::shared_ptr<const std::set<std::string, std::less<>>>;
// The names under root, looked up again only when the folder's stamp moved (or had not settled).
Present NamesUnder(const std::string& root);

struct Options {
  std::string Root;               // the project root; empty: none
  bool Tools = false;             // the turn offers tools
  std::string SkillsIndex;        // installed skill names joined by ", " (only with Tools)
  SkillContentFunc SkillContent;  // a skill's text (only with Tools); may be unset
  std::string Nonce;              // the session's mid-turn marker code; empty: no steering
  int FileCap = 0;                // bytes per instruction file and preloaded skill; ≤ 0: 20000
  bool Task = false;              // a lean run: no workspace guidance or snapshot
  bool Compact = false;           // the short form for small windows
  // Program name → found on the tool search path; null: check commands carry no notes.
  std::function<bool(const std::string& program)> Toolchain;
  // Each git call of the workspace snapshot; a call that outlasts it leaves its line out.
  std::chrono::milliseconds GitTimeout = std::chrono::seconds(2);
  // Where git is found for the workspace snapshot and what it is given; null: the program's own.
  std::shared_ptr<toolpath::Search> Path;
  // NamesUnder(Root) when the caller already has it; null: Build looks.
  Present Names;
};

std::string Build(const Options& o);

// A root is a code workspace when it is not empty and holds one of the marker files or folders.
// Each takes the root's names when the caller has them (null: looked up).
bool IsCodeWorkspace(const std::string& root, const Present& names = nullptr);
// One fact per known project file directly under the root, such as "Go module (go.mod)".
std::vector<std::string> ProjectFacts(const std::string& root, const Present& names = nullptr);
// The project's check commands, each noted when toolchain says its program is missing on this
// machine (null toolchain: no notes).
std::vector<std::string> VerifyCommands(const std::string& root,
                                        const std::function<bool(const std::string& program)>& toolchain,
                                        const Present& names = nullptr);

// The lookup the engine uses: the program is a file (not a folder) in one of the folders of
// path_list (":"-separated).
bool ProgramOnPath(const std::string& program, std::string_view path_list);

// ---- parts of the brief, exposed for tests

// git -C root <args>, git found on path and run with its environment, under the time-out,
// without letting the repository run a program of its configuration or take its index lock.
// Empty on any failure; the output is otherwise returned as it came (bounded), untrimmed.
std::string RunGit(toolpath::Search& path, const std::string& root, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout = std::chrono::seconds(2));
// " (clean)" for empty porcelain output, else " (N staged, N modified, N untracked)".
std::string PorcelainSummary(std::string_view porcelain);
std::string WorkspaceSnapshot(toolpath::Search& path, const std::string& root,
                              const std::function<bool(const std::string& program)>& toolchain = nullptr,
                              std::chrono::milliseconds git_timeout = std::chrono::seconds(2),
                              const Present& names = nullptr);
// The first non-blank instruction file's section and the skill names it asks for; the files
// are read each time (an edit of one leaves the folder's stamp as it was).
std::pair<std::string, std::vector<std::string>> ProjectInstructions(const std::string& root, int cap,
                                                                     const Present& names = nullptr);
std::vector<std::string> ProjectSkillNames(std::string_view text);
std::string PreloadedSkills(const std::vector<std::string>& names, const SkillContentFunc& content, int cap);
// A skill's text cut to cap bytes (no character cut in two) with the note that names the rest;
// unchanged when it fits or cap ≤ 0.
std::string CapSkillText(const std::string& name, const std::string& text, int cap);
// The first n bytes of s without an incomplete UTF-8 sequence at the cut.
std::string CutUTF8(std::string_view s, std::size_t n);

}  // namespace tovrani::chat::scaffold

#pragma once
// Path pieces for the shell and launcher rules, with the separator of the probed system
// (backslash when goos is "windows"), so the Windows rules run and are tested here too.
#include <initializer_list>
#include <string>
#include <string_view>

#include "shellx/shellx.hpp"

namespace tovrani::shellx::winpath {

inline bool IsSep(std::string_view goos, char c) { return c == '/' || (goos == "windows" && c == '\\'); }

// Joins the non-empty parts with the system's separator.
inline std::string Join(std::string_view goos, std::initializer_list<std::string_view> parts) {
  const char sep = goos == "windows" ? '\\' : '/';
  std::string out;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!out.empty() && !IsSep(goos, out.back())) out.push_back(sep);
    out.append(p);
  }
  return out;
}

// The folder part (without the trailing separator), or "." when there is none.
inline std::string Dir(std::string_view goos, std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    if (IsSep(goos, path[i - 1])) return std::string(path.substr(0, i - 1 == 0 ? 1 : i - 1));
  }
  return ".";
}

// The extension: from the last "." after the last separator; empty when there is none.
inline std::string Ext(std::string_view goos, std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '.') return std::string(path.substr(i - 1));
    if (IsSep(goos, c)) break;
  }
  return "";
}

inline bool HasSeparator(std::string_view goos, std::string_view name) {
  for (char c : name) {
    if (IsSep(goos, c)) return true;
  }
  return false;
}

inline std::string SystemRoot(const Probes& p) {
  std::string root = p.getenv("SystemRoot");
  return root.empty() ? "C:\\Windows" : root;
}
inline std::string SystemCmdExe(const Probes& p) { return Join(p.goos, {SystemRoot(p), "System32", "cmd.exe"}); }
inline std::string SystemPowershell(const Probes& p) {
  return Join(p.goos, {SystemRoot(p), "System32", "WindowsPowerShell", "v1.0", "powershell.exe"});
}

}  // namespace tovrani::shellx::winpath

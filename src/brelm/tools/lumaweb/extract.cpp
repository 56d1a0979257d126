// Symbol extraction by line-oriented patterns per language, and the scrubber that blanks
// comments and string literals so the call-edge pass reads only code.
#include <algorithm>

#include <re2/re2.h>

#include "base/strings.hpp"
#include "brelm/tools/lumaweb/lumaweb.hpp"

namespace tovrani::brelm::tools::lumaweb {

namespace {

// Turns source text into the two inputs of the call graph: symbols with their lines, and call
// names with theirs. extract picks the patterns for a language, and their matches go through
// eachMatch, which hands capture groups to code that appends Symbols. forEachCall takes the other
// path: it cuts text into lines, blanks each with a ScrubState carried from line to line, and
// reports words that stand before "(". Both count lines from 1, so a call can be placed under the
// symbol that starts at or before it.
struct Patterns {
  RE2 goFunc{R"((?m)^func\s+(?:\(([^)]+)\)\s+)?(\w+)\s*\()"};
  RE2 goType{R"((?m)^type\s+(\w+)\s+(?:struct|interface)\b)"};
  RE2 javaMethod{
      R"((?m)(?:public|private|protected|static|synchronized|final|abstract|\s)+[\w<>\[\],\s]+\s+(\w+)\s*\([^)]*\)\s*(?:throws\s+[\w,\s]+)?\s*\{)"};
  RE2 javaClass{R"((?m)(?:public|private|protected|abstract|static|final|\s)+(?:class|interface|enum|record)\s+(\w+))"};
  RE2 ktFun{
      R"((?m)^\s*(?:(?:private|protected|internal|public|override|suspend|inline|open|abstract|operator|external)\s+)*fun\s+(\w+)\s*[\(<])"};
  RE2 ktClass{
      R"((?m)^\s*(?:(?:private|protected|internal|public|abstract|sealed|data|enum|open|inner)\s+)*(?:class|interface|object|enum\s+class)\s+(\w+))"};
  RE2 pyClass{R"((?m)^(\s*)class\s+(\w+)(?:\([^)]*\))?\s*:)"};
  RE2 pyDef{R"((?m)^(\s*)(?:async\s+)?def\s+(\w+)\s*\(([^)]*)\))"};
  RE2 jsFunc{
      R"((?m)^\s*(?:export\s+)?(?:async\s+)?function\s+(\w+)\s*\(|^\s*(?:export\s+)?(?:const|let|var)\s+(\w+)\s*=\s*(?:async\s*)?\()"};
  RE2 jsClass{R"((?m)^\s*(?:export\s+)?class\s+(\w+))"};
};

const Patterns& pats() {
  // Compiled once, on the first call; initialization of a local static is thread-safe, which
  // matters because the indexer calls extract from several workers.
  static const Patterns p;
  return p;
}

// Every non-overlapping match of re over text, left to right; groups[0] is the whole match.
template <class F>
void eachMatch(const RE2& re, std::string_view text, F&& fn) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> g(n);
  std::size_t pos = 0;
  const re2::StringPiece all(text.data(), text.size());
  // The whole text is passed with a start offset, not a cut-off tail, so ^ still means a real line
  // start after an earlier match. The groups are overwritten by the next match, so fn must copy
  // what it keeps.
  while (pos <= text.size() && re.Match(all, pos, text.size(), RE2::UNANCHORED, g.data(), n)) {
    fn(g);
    std::size_t end = g[0].data() - text.data() + g[0].size();
    // An empty match at pos would repeat forever; stepping one byte guarantees progress.
    pos = end > pos ? end : pos + 1;
  }
}

// Lines are counted up to the first byte of the name capture, never the match start.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}
  int lineAt(std::size_t off) {
    if (off < pos_) {
      pos_ = 0;
      line_ = 1;
    }
    line_ += static_cast<int>(std::count(text_.begin() + pos_, text_.begin() + off, '\n'));
    pos_ = off;
    return line_;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

// A group that took no part in the match has null data, while one that matched nothing, such as
// the parameters of "def f()", is empty but not null.
bool took(re2::StringPiece g) { return g.data() != nullptr; }

// Valid only for a group that took part, since it subtracts pointers into the same text.
std::size_t offOf(std::string_view text, re2::StringPiece g) { return g.data() - text.data(); }

// \s also matches newlines, so the capture may begin on blank lines above; only what follows the
// last newline is indentation. "\n\n    " has 6 bytes with its last newline at 1, giving 6 - 1 - 1
// = 4. A tab counts as one.
std::size_t indentOf(re2::StringPiece g) {
  std::string_view ws(g.data(), g.size());
  auto nl = ws.rfind('\n');
  return nl == std::string_view::npos ? ws.size() : ws.size() - nl - 1;
}

void simple(const RE2& re, int group, const char* kind, std::string_view text, const std::string& path, LineCounter& lc,
            std::vector<Symbol>& out) {
  eachMatch(re, text, [&](const std::vector<re2::StringPiece>& g) {
    if (!took(g[group])) return;
    out.push_back(Symbol{std::string(g[group]), kind, path, lc.lineAt(offOf(text, g[group])), "", ""});
  });
}

void extractGo(std::string_view text, const std::string& path, LineCounter& lc, std::vector<Symbol>& out) {
  eachMatch(pats().goFunc, text, [&](const std::vector<re2::StringPiece>& g) {
    if (!took(g[2])) return;
    Symbol s{std::string(g[2]), "function", path, lc.lineAt(offOf(text, g[2])), "", ""};
    if (took(g[1])) {
      s.Kind = "method";
      auto words = base::Fields(std::string_view(g[1].data(), g[1].size()));
      // A receiver of blanks only has no type word; the method then has no parent.
      if (!words.empty()) {
        // The type is the receiver's last word, with or without a variable name: "s *Store" gives
        // "*Store", and the next line strips the stars to leave "Store".
        std::string last = words.back();
        last.erase(0, last.find_first_not_of('*') == std::string::npos ? last.size() : last.find_first_not_of('*'));
        s.Parent = last;
      }
    }
    out.push_back(std::move(s));
  });
  simple(pats().goType, 1, "class", text, path, lc, out);
}

void extractPython(std::string_view text, const std::string& path, LineCounter& lc, std::vector<Symbol>& out) {
  struct cls {
    std::string name;
    std::size_t indent, off;
  };
  // Classes are gathered in a full pass of their own, because a def can only find its parent once
  // they are known.
  std::vector<cls> classes;
  eachMatch(pats().pyClass, text, [&](const std::vector<re2::StringPiece>& g) {
    if (!took(g[2])) return;
    std::size_t off = offOf(text, g[2]);
    classes.push_back({std::string(g[2]), indentOf(g[1]), off});
    out.push_back(Symbol{std::string(g[2]), "class", path, lc.lineAt(off), "", ""});
  });
  eachMatch(pats().pyDef, text, [&](const std::vector<re2::StringPiece>& g) {
    if (!took(g[2])) return;
    std::size_t off = offOf(text, g[2]);
    Symbol s{std::string(g[2]), "function", path,
             lc.lineAt(off),    "",         std::string(base::TrimSpace(std::string_view(g[3].data(), g[3].size())))};
    std::size_t indent = indentOf(g[1]);
    if (indent > 0) {
      // Searching backwards finds the nearest earlier class with a smaller indent. With class A at
      // 0, class B at 4 and then a def at 4, B fails since 4 < 4 is false, and the def becomes a
      // method of A.
      for (auto it = classes.rbegin(); it != classes.rend(); ++it) {
        if (it->off < off && it->indent < indent) {
          s.Kind = "method";
          s.Parent = it->name;
          break;
        }
      }
    }
    out.push_back(std::move(s));
  });
}

void extractJS(std::string_view text, const std::string& path, LineCounter& lc, std::vector<Symbol>& out) {
  eachMatch(pats().jsFunc, text, [&](const std::vector<re2::StringPiece>& g) {
    // The pattern has two alternatives, each with its own name group: "function load(" fills group
    // 1, "const load = async (" fills group 2.
    re2::StringPiece name = took(g[1]) ? g[1] : g[2];
    if (!took(name)) return;
    out.push_back(Symbol{std::string(name), "function", path, lc.lineAt(offOf(text, name)), "", ""});
  });
  simple(pats().jsClass, 1, "class", text, path, lc, out);
}

}  // namespace

// An empty result means not a source file, and the indexer relies on that. The suffix runs from
// the last dot of the whole path, so "a.b/README" yields ".b/readme", which the table lacks.
std::string langOfPath(std::string_view path) {
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = base::ToLower(path.substr(dot));
  static const std::map<std::string, std::string, std::less<>> table = {
      {".py", "python"},     {".go", "go"},          {".js", "javascript"}, {".jsx", "javascript"},
      {".ts", "typescript"}, {".tsx", "typescript"}, {".kt", "kotlin"},     {".java", "java"}};
  auto it = table.find(ext);
  return it == table.end() ? "" : it->second;
}

std::vector<Symbol> extract(std::string_view text, const std::string& path, std::string_view lang) {
  std::vector<Symbol> out;
  LineCounter lc(text);
  if (lang == "go") {
    extractGo(text, path, lc, out);
  } else if (lang == "java") {
    // Methods must come before classes: a record header with a body matches both patterns, and the
    // index writer keeps the first symbol of a given line and name.
    simple(pats().javaMethod, 1, "method", text, path, lc, out);
    simple(pats().javaClass, 1, "class", text, path, lc, out);
  } else if (lang == "kotlin") {
    simple(pats().ktFun, 1, "function", text, path, lc, out);
    simple(pats().ktClass, 1, "class", text, path, lc, out);
  } else if (lang == "python") {
    extractPython(text, path, lc, out);
  } else if (lang == "javascript" || lang == "typescript") {
    extractJS(text, path, lc, out);
  }
  return out;
}

std::string scrubLine(std::string_view lang, std::string_view line, ScrubState& st) {
  std::string out;
  scrubLineInto(lang, line, st, out);
  return out;
}

// Lines must come in file order with one ScrubState per file. out keeps the length of line, so
// columns stay put, and decisions read line, never the blanked copy. For a language outside both
// groups the line is copied unchanged.
void scrubLineInto(std::string_view lang, std::string_view line, ScrubState& st, std::string& out) {
  out.assign(line);
  const bool slash = lang == "go" || lang == "javascript" || lang == "typescript" || lang == "java" || lang == "kotlin";
  const bool hash = lang == "python";
  if (!slash && !hash) return;
  // Kotlin is left out because its backticks quote identifiers, which are code.
  const bool rawOK = lang == "go" || lang == "javascript" || lang == "typescript";
  const std::size_t n = line.size();
  auto blank = [&](std::size_t i) { out[i] = ' '; };
  std::size_t i = 0;
  while (i < n) {
    const char c = line[i];
    // States left open by earlier bytes or lines are handled first, so a quote inside a block
    // comment opens nothing. Openers are reached only when no state is set, so at most one is open
    // at a time.
    if (st.block) {
      blank(i);
      if (c == '*' && i + 1 < n && line[i + 1] == '/') {
        blank(i + 1);
        st.block = false;
        i += 2;
        continue;
      }
      ++i;
      continue;
    }
    if (st.triple) {
      blank(i);
      if (c == st.triple && i + 2 < n && line[i + 1] == c && line[i + 2] == c) {
        blank(i + 1);
        blank(i + 2);
        st.triple = 0;
        i += 3;
        continue;
      }
      ++i;
      continue;
    }
    if (st.raw) {
      blank(i);
      if (c == '`') st.raw = 0;
      ++i;
      continue;
    }
    if (hash && c == '#') {
      for (std::size_t k = i; k < n; ++k) blank(k);
      break;
    }
    if (slash && c == '/' && i + 1 < n && line[i + 1] == '/') {
      for (std::size_t k = i; k < n; ++k) blank(k);
      break;
    }
    if (slash && c == '/' && i + 1 < n && line[i + 1] == '*') {
      blank(i);
      blank(i + 1);
      st.block = true;
      i += 2;
      continue;
    }
    // Must precede the plain quote case, which would take the first two quotes as an empty string
    // and lose the state that later lines need.
    if (hash && (c == '"' || c == '\'') && i + 2 < n && line[i + 1] == c && line[i + 2] == c) {
      blank(i);
      blank(i + 1);
      blank(i + 2);
      st.triple = c;
      i += 3;
      continue;
    }
    // A plain string ends at its quote or at the end of the line and leaves no state behind. It is
    // consumed whole, so the slashes in "a//b" never start a comment.
    if (c == '"' || c == '\'') {
      blank(i);
      ++i;
      while (i < n) {
        const char d = line[i];
        blank(i);
        if (d == '\\') {
          if (i + 1 < n) blank(i + 1);
          // Skips the escaped byte, so \" does not close the string. After a trailing backslash i
          // becomes n + 1, which both loops' i < n tests still stop.
          i += 2;
          continue;
        }
        ++i;
        if (d == c) break;
      }
      continue;
    }
    if (c == '`' && rawOK) {
      blank(i);
      st.raw = '`';
      ++i;
      continue;
    }
    ++i;
  }
}

std::vector<std::string> scrubLines(std::string_view lang, const std::vector<std::string>& lines) {
  ScrubState st;
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& l : lines) out.push_back(scrubLine(lang, l, st));
  return out;
}

namespace {

// ASCII only, like RE2's \w; bytes from 0x80 up end a word.
bool wordByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

}  // namespace

void forEachCallName(std::string_view line, const std::function<void(std::string_view)>& fn) {
  // The matches of \b(\w{3,})\s*\( in order, without a regular expression: a match starts a
  // whole run of word bytes (a boundary before it, and the run cannot stop short of its end
  // and still be followed by blanks or "("), and the scan goes on after the "(".
  const std::size_t n = line.size();
  std::size_t i = 0;
  while (i < n) {
    if (!wordByte(static_cast<unsigned char>(line[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && wordByte(static_cast<unsigned char>(line[j]))) ++j;
    std::size_t k = j;
    while (k < n && (line[k] == ' ' || line[k] == '\t' || line[k] == '\n' || line[k] == '\f' || line[k] == '\r')) ++k;
    // "if (" is too short, but "for (" is reported like a call, as is a declaration; the edge
    // phase drops names no node has and callees named like their caller.
    if (j - i >= 3 && k < n && line[k] == '(') {
      fn(line.substr(i, j - i));
      i = k + 1;
      continue;
    }
    i = j;
  }
}

void forEachCall(std::string_view text, std::string_view lang,
                 const std::function<void(int64_t, std::string_view)>& fn) {
  ScrubState st;
  std::string clean;
  int64_t lineNo = 0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', at);
    const std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    ++lineNo;
    scrubLineInto(lang, line, st, clean);
    // The name views clean, which the next line overwrites, so fn must copy it to keep it.
    forEachCallName(clean, [&](std::string_view name) { fn(lineNo, name); });
    // Tested after the work, so a last line without a newline is still read.
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
}

}  // namespace tovrani::brelm::tools::lumaweb

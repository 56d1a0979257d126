/*
 * Registers named options with their defaults, then walks a command's words and stores each value
 * through a pointer the caller supplied. String and Bool write the default at once and record a
 * setter; Parse looks a word up with find and calls that setter, so the targets must still exist
 * when Parse runs. The setters hold those pointers and not the set itself, so a FlagSet can be
 * returned by value. Usage builds the option list, which Parse also appends to its error text.
 */
#include "base/flags.hpp"

#include <algorithm>

#include "base/gofmt.hpp"

namespace tovrani::base::flags {

namespace {

// Other spellings, such as "yes" or "tRUE", answer false and leave out as it was.
bool ParseBool(std::string_view v, bool& out) {
  static const std::vector<std::string_view> yes = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::vector<std::string_view> no = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(yes.begin(), yes.end(), v) != yes.end()) {
    out = true;
    return true;
  }
  if (std::find(no.begin(), no.end(), v) != no.end()) {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

void FlagSet::String(std::string name, std::string* out, std::string def, std::string usage) {
  *out = def;
  flags_.push_back({std::move(name), std::move(usage), def, false, [out](std::string_view v) {
                      *out = std::string(v);
                      return true;
                    }});
}

void FlagSet::Bool(std::string name, bool* out, bool def, std::string usage) {
  *out = def;
  flags_.push_back({std::move(name), std::move(usage), def ? "true" : "false", true,
                    [out](std::string_view v) { return ParseBool(v, *out); }});
}

// The first registration of a name wins. The pointer is into flags_, so a later String or Bool
// call can invalidate it.
const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (!f->is_bool) out += " string";
    // One-letter names keep their text on the same line.
    out += (f->name.size() == 1 && f->is_bool) ? "\t" : "\n    \t";
    out += f->usage;
    // An empty string default or a false switch is left out of the text.
    if (f->is_bool ? f->def == "true" : !f->def.empty()) {
      out += f->is_bool ? " (default " + f->def + ")" : " (default " + QuoteGo(f->def) + ")";
    }
    out += "\n";
  }
  return out;
}

int FlagSet::Parse(const std::vector<std::string>& args, std::string& err) {
  rest_.clear();
  std::size_t i = 0;
  auto fail = [&](const std::string& msg) {
    err += msg + "\n" + Usage();
    return 2;
  };
  while (i < args.size()) {
    const std::string& a = args[i];
    // A lone "-" is an ordinary word and ends the options too.
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    ++i;
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const Flag* f = find(name);
    if (f == nullptr) {
      // Reached only when no option has this name, so a command may register its own "h".
      if (name == "h" || name == "help") {
        err += Usage();
        return 0;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (f->is_bool) {
      if (!has_value) value = "true";
      if (!f->set(value)) return fail("invalid boolean value " + QuoteGo(value) + " for -" + name + ": parse error");
      continue;
    }
    if (!has_value) {
      // The next word is taken whatever it looks like: "-bind -data" sets bind to "-data".
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    f->set(value);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return kOK;
}

}  // namespace tovrani::base::flags

#pragma once
// Command options in the Go style every command shares: one or two leading dashes, a value
// after "=" or as the next word, switches without a value (or "=true"/"=false"), parsing
// stops at the first word that is not an option or after "--".
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrani::base::flags {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(std::string name, std::string* out, std::string def, std::string usage);
  void Bool(std::string name, bool* out, bool def, std::string usage);

  // The outcome of Parse: kOK to go on; otherwise the exit status the command ends with
  // (0 after "-h"/"-help", 2 after a bad option). Errors and the option list go to err.
  static constexpr int kOK = -1;
  int Parse(const std::vector<std::string>& args, std::string& err);

  // The words after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  // "Usage of <name>:" and one entry per option, sorted by name.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string def;
    bool is_bool = false;
    std::function<bool(std::string_view)> set;
  };
  const Flag* find(std::string_view name) const;

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace tovrani::base::flags

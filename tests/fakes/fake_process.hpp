#pragma once
// The plumbing the scripted Python fakes share: start one as a child process that prints its
// bound port first and ends when its standard input closes, and talk plain HTTP/1.1 to its
// control endpoints.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tovrani::fakes {

struct FakeProcess {
  pid_t pid = -1;
  int stdin_fd = -1;
  int port = 0;

  // Starts python3 script --port 0 --exit-on-stdin-eof extra_args...; what names it in errors.
  static base::Result<FakeProcess> Start(const std::string& script, const std::vector<std::string>& extra_args,
                                         std::string_view what);
  // Ends the child (closing its input, then SIGTERM to its group) and reaps it.
  void Stop();
  // One exchange on 127.0.0.1:port; returns (status, body).
  base::Result<std::pair<int, std::string>> Control(std::string_view method, std::string_view path,
                                                    std::string_view body) const;
};

// Where a fake script lives: $TOVRANI_SOURCE_DIR/tests/fakes, else this source folder.
std::string FakeScriptPath(std::string_view file);

}  // namespace tovrani::fakes

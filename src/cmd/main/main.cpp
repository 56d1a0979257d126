#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/cmd.hpp"
#include "procgroup/procgroup.hpp"

std::string_view TovraniReaperImage();  // the generated reaper_image.cpp

int main(int argc, char** argv) {
  tovrani::procgroup::SetReaperImage(TovraniReaperImage());
  std::vector<std::string> words(argv + 1, argv + argc);
  int status = tovrani::cmd::Run(words);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}

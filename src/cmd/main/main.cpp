#include <cstdio>
#include <string>
#include <vector>

#include "cmd/cmd.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  int status = tovrani::cmd::Run(words);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}

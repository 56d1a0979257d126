// The fake Bot API as a program, for tests that run the built executable:
//   fake_telegram [--token T] [--username U]
// prints the bound port on the first line of standard output and ends when standard input
// closes (so it dies with the test that started it).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fakes/fake_telegram.hpp"

int main(int argc, char** argv) {
  std::string token = tovrani::fakes::FakeTelegram::kToken;
  std::string username = "tbot";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--token") token = argv[i + 1];
    if (flag == "--username") username = argv[i + 1];
  }
  auto fake = tovrani::fakes::FakeTelegram::Start(token, username);
  if (!fake) {
    std::fprintf(stderr, "fake_telegram: %s\n", fake.error().Message().c_str());
    return 1;
  }
  std::printf("%d\n", (*fake)->Port());
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}

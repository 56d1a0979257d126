// The fake tailnet daemon as a program, for tests that run the built executable:
//   fake_tailscaled <socket path> <devices file>
// answers from the devices file (see fake_tailscaled.hpp), prints "ready" once the socket
// listens and ends when standard input closes (so it dies with the test that started it).
#include <unistd.h>

#include <cstdio>

#include "fakes/fake_tailscaled.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fake_tailscaled <socket> <devices.json>\n");
    return 2;
  }
  tovrani::fakes::FakeLocalAPI api(argv[1], argv[2]);
  if (!api.ok()) {
    std::fprintf(stderr, "fake_tailscaled: cannot listen on %s\n", argv[1]);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}

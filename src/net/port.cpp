/*
 * Tells whether an IPv4 port is in use by binding a throwaway socket to it and closing that at
 * once.
 */
#include "net/port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tovrani::net {

bool PortTaken(std::string_view host, int port) {
  if (port < 1 || port > 65535) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string h = host.empty() || host == "localhost" ? std::string("127.0.0.1") : std::string(host);
  if (::inet_pton(AF_INET, h.c_str(), &a.sin_addr) != 1) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // errno is read before close can overwrite it. Another failure, such as EACCES, counts as not
  // taken.
  bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

}  // namespace tovrani::net

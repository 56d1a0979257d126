/* The floor of the streaming benchmark: one bare TCP relay hop and nothing else. It listens on a
 * loopback port of the kernel's choosing (printed as "port N" on standard output), and relays
 * every connection to the upstream port given as its argument, byte for byte in both directions,
 * with Nagle off on both sides, one process per connection.
 *
 *     cc -O2 -o bare_relay bare_relay.c && ./bare_relay 8080
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

static int nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

static void relay(int a, int b) {
  struct pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[65536];
  for (;;) {
    if (poll(p, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = write(p[1 - i].fd, buf + off, (size_t)(n - off));
        if (w <= 0) return;
        off += w;
      }
    }
  }
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  signal(SIGCHLD, SIG_IGN);
  struct sockaddr_in up = {0}, me = {0};
  up.sin_family = me.sin_family = AF_INET;
  up.sin_addr.s_addr = me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  up.sin_port = htons((unsigned short)atoi(argv[1]));
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  socklen_t len = sizeof me;
  if (bind(ls, (struct sockaddr*)&me, sizeof me) != 0 || listen(ls, 64) != 0 ||
      getsockname(ls, (struct sockaddr*)&me, &len) != 0)
    return 1;
  printf("port %d\n", ntohs(me.sin_port));
  fflush(stdout);
  for (;;) {
    int c = accept(ls, NULL, NULL);
    if (c < 0) continue;
    if (fork() == 0) {
      close(ls);
      int u = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(u, (struct sockaddr*)&up, sizeof up) == 0) relay(nodelay(c), nodelay(u));
      _exit(0);
    }
    close(c);
  }
}

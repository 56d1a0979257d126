#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "net/server_parts.hpp"

namespace tovrani::net::server_parts {

DisconnectWatcher::DisconnectWatcher() {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  ev_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ep_ >= 0 && ev_ >= 0) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = 0;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, ev_, &e);
    thread_ = std::jthread([this] { Loop(); });
  }
}

DisconnectWatcher::~DisconnectWatcher() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(ev_, &one, sizeof one);
    thread_.join();
  }
  if (ep_ >= 0) ::close(ep_);
  if (ev_ >= 0) ::close(ev_);
}

void DisconnectWatcher::Add(uint64_t id, int fd, base::CancelFunc cancel) {
  std::lock_guard lk(mu_);
  epoll_event e{};
  e.events = EPOLLRDHUP;
  e.data.u64 = id;
  if (ep_ < 0 || ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e) != 0) return;
  watched_[id] = Entry{fd, std::move(cancel)};
}

void DisconnectWatcher::Remove(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = watched_.find(id);
  if (it == watched_.end()) return;
  ::epoll_ctl(ep_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  watched_.erase(it);
}

void DisconnectWatcher::Loop() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(ep_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::vector<base::CancelFunc> fire;
    {
      std::lock_guard lk(mu_);
      for (int i = 0; i < n; ++i) {
        uint64_t id = events[i].data.u64;
        if (id == 0) return;
        auto it = watched_.find(id);
        if (it == watched_.end()) continue;
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, it->second.fd, nullptr);
        fire.push_back(std::move(it->second.cancel));
        watched_.erase(it);
      }
    }
    for (auto& cancel : fire) cancel();
  }
}

}  // namespace tovrani::net::server_parts

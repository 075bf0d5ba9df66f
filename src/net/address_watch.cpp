#include "net/address_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <algorithm>
#include <array>
#include <cerrno>

#include "net/local_ip.h"

namespace pulsefold {

namespace {
// Bounded: a flood of events ends in one read of the addresses all the same.
constexpr int kMaxReadsPerDrain = 64;
}  // namespace

AddressWatch::AddressWatch() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;  // addresses, and interfaces up or down
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

AddressWatch::~AddressWatch() {
  delete notifier_;
  if (fd_ >= 0) ::close(fd_);
}

void AddressWatch::Watch() {
  if (fd_ < 0 || notifier_) return;
  notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this] {
    if (DrainEvents()) Renew();
  });
}

bool AddressWatch::DrainEvents() {
  if (fd_ < 0) return true;
  bool any = false;
  std::array<char, 8192> buffer;
  for (int i = 0; i < kMaxReadsPerDrain; ++i) {
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) {
      any = true;
      continue;
    }
    if (errno == EINTR) continue;
    // ENOBUFS: events were lost, so the addresses are read again all the same.
    if (errno != EAGAIN && errno != EWOULDBLOCK) any = true;
    return any;
  }
  return true;  // more may follow; they are read on the loop
}

void AddressWatch::Renew() {
  addresses_ = InterfaceAddresses();
  stale_ = false;
  ++reads_;
}

bool AddressWatch::Contains(std::uint32_t ipv4) {
  if (DrainEvents()) stale_ = true;
  if (stale_) Renew();
  return std::find(addresses_.begin(), addresses_.end(), ipv4) != addresses_.end();
}

}  // namespace pulsefold

#include "net/udp_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "net/local_ip.h"
#include "net/monotonic_clock.h"
#include "net/socket_util.h"
#include "ring/datagram.h"
#include "ring/endpoint_errors.h"
#include "ring/ipv4.h"

namespace pulsefold {

namespace {

constexpr int kReceiveBuffer = 1 << 20;  // room for what queues up during a hand-over
constexpr int kSendBuffer = 1 << 20;     // room for a beat sent to every member of a long list
constexpr int kReadsPerWakeup = 64;      // then the loop turns, so timers and the other binding run

// The kernel stamps arrivals on the real-time clock, the node's deadlines run on the
// monotonic one: the arrival is as long before now on the one as on the other.
std::int64_t MonotonicUsOf(std::int64_t realtimeNs) {
  const std::int64_t monoUs = MonotonicNowUs();
  timespec real;
  ::clock_gettime(CLOCK_REALTIME, &real);
  const std::int64_t realNs = static_cast<std::int64_t>(real.tv_sec) * 1000000000 + real.tv_nsec;
  const std::int64_t ageUs = std::max<std::int64_t>(0, (realNs - realtimeNs) / 1000);
  return monoUs - ageUs;
}

}  // namespace

UdpServer::UdpServer() = default;

UdpServer::~UdpServer() { Close(); }

// Works on a partly opened server too, which Open relies on when its second Bind throws. The sink
// stays set.
void UdpServer::Close() {
  for (Binding& b : bindings_) {
    delete b.notifier;
    b.notifier = nullptr;
    net::CloseSocket(b.fd);
    b.localPort = 0;
  }
  held_.clear();
  ownAddress_ = 0;
  broadcastInterface_ = 0;
  current_ = latest_ = -1;
  paused_ = false;
}

void UdpServer::Bind(int index, std::uint32_t ip, std::uint16_t port) {
  Binding& b = bindings_[index];
  openFailure_ = {index, 0};
  b.fd = net::OpenUdpSocket();
  const int on = 1;
  ::setsockopt(b.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  ::setsockopt(b.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  ::setsockopt(b.fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  ::setsockopt(b.fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
  const sockaddr_in a = net::MakeAddress(ip, port);
  if (::bind(b.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    const int error = errno;
    openFailure_.error = error;
    if (error == EADDRINUSE) throw errors::PortInUse();
    throw errors::Socket(error);
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(b.fd, reinterpret_cast<sockaddr*>(&bound), &length);
  b.localPort = ntohs(bound.sin_port);
  b.notifier = new QSocketNotifier(b.fd, QSocketNotifier::Read);
  b.notifier->setEnabled(!paused_);
  QObject::connect(b.notifier, &QSocketNotifier::activated, b.notifier,
                   [this, index] { OnReadable(index); });
}

void UdpServer::Open(const std::string& ownIp, std::int32_t port) {
  Close();
  std::uint32_t own = INADDR_ANY;
  if (!ownIp.empty()) {
    const auto parsed = ParseIPv4(ownIp);
    openFailure_ = {0, 0};
    if (!parsed) throw errors::OwnAddressNotDotted(ownIp);
    own = *parsed;
  }
  openFailure_ = {1, 0};
  if (port < 0 || port > 65535) throw errors::PortOutOfRange(port);
  try {
    Bind(0, own, 0);
    Bind(1, INADDR_ANY, static_cast<std::uint16_t>(port));
  } catch (...) {
    const OpenFailure failure = openFailure_;
    Close();
    openFailure_ = failure;
    throw;
  }
  openFailure_ = {};
  localAddresses_.Watch();
  if (own != INADDR_ANY) {
    ownAddress_ = own;
    broadcastInterface_ = InterfaceIndexOf(own);
  }
}

// A reply sent from inside a handler leaves by the socket its request came in on: for binding 1,
// that is the ring's port. Outside a handler the last binding to receive is used, and binding 0
// before anything has arrived.
int UdpServer::SendBinding() const {
  if (current_ >= 0) return current_;
  if (latest_ >= 0) return latest_;
  return 0;
}

void UdpServer::SendTo(const std::string& ip, std::uint16_t port, const std::string& data) {
  const auto to = ParseIPv4(ip);
  if (!to) throw errors::DestinationNotDotted(ip);
  const int fd = bindings_[SendBinding()].fd;
  if (fd < 0) throw errors::NotOpen(true);
  const int error =
      net::TrySend(fd, net::MakeAddress(*to, port), data, heard_.Confirms(*to) ? MSG_CONFIRM : 0);
  if (error) throw net::SendError(error);
}

void UdpServer::Broadcast(std::uint16_t port, const std::string& data) {
  const int fd = bindings_[SendBinding()].fd;
  if (fd < 0) throw errors::NotOpen(true);
  const sockaddr_in to = net::MakeAddress(INADDR_BROADCAST, port);
  if (broadcastInterface_ == 0) {
    net::SendDatagram(fd, to, data);
    return;
  }
  // Out of the interface that holds the own address: a default route elsewhere (a second
  // interface, a full-tunnel VPN) would take the ring's broadcasts away from the ring.
  int error = net::TrySendVia(fd, to, data, broadcastInterface_, ownAddress_);
  if (error == ENODEV || error == ENXIO) {
    // The interface went away and may be back under another index.
    broadcastInterface_ = InterfaceIndexOf(ownAddress_);
    // One retry only. If no interface holds the address any more, the datagram goes out by
    // ordinary routing.
    error = broadcastInterface_ ? net::TrySendVia(fd, to, data, broadcastInterface_, ownAddress_)
                                : net::TrySend(fd, to, data);
  }
  if (error) throw net::SendError(error);
}

std::size_t UdpServer::SendToEach(const std::vector<std::uint32_t>& to, std::uint16_t port,
                                  const std::string& data) {
  const int fd = bindings_[SendBinding()].fd;
  if (fd < 0) return to.size();
  return net::SendToEach(fd, to, port, data, kFanOutWaitMs,
                         [this](std::uint32_t a) { return heard_.Confirms(a); });
}

UdpServer::ReadResult UdpServer::ReadOne(int index, Received& out) {
  const int fd = bindings_[index].fd;
  if (fd < 0) return ReadResult::Empty;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  sockaddr_in peer{};
  iovec iov{buffer_.data(), buffer_.size()};
  msghdr msg{};
  msg.msg_name = &peer;
  msg.msg_namelen = sizeof peer;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, MSG_TRUNC | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0)
    return errno == EAGAIN || errno == EWOULDBLOCK ? ReadResult::Empty : ReadResult::Dropped;
  // Longer than the receive buffer: dropped unseen.
  if (static_cast<std::size_t>(n) > buffer_.size() || (msg.msg_flags & MSG_TRUNC))
    return ReadResult::Dropped;
  out.data = MakePayload(std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
  out.from.peerIp = FormatIPv4(net::AddressOf(peer));
  out.from.peerPort = ntohs(peer.sin_port);
  out.from.localPort = bindings_[index].localPort;
  out.binding = index;
  out.stampNs = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      out.stampNs = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
  }
  out.from.arrivedUs = out.stampNs != 0 ? MonotonicUsOf(out.stampNs) : -1;
  return ReadResult::Got;
}

void UdpServer::Deliver(const Received& r) {
  // Outlasts the delivery, and is recorded even without a sink, whereas `current_` holds only
  // while the handler runs.
  latest_ = r.binding;
  if (!sink_) return;
  current_ = r.binding;
  try {
    sink_->conServerUDPRead(r.data, r.from);
  } catch (...) {
    // The handler reports its own failures; nothing may unwind into the event loop.
  }
  // Also reached after a handler has thrown, so later sends do not stay tied to this binding.
  current_ = -1;
}

void UdpServer::OnReadable(int index) {
  if (paused_) {
    // What comes during a pause waits in the socket. The notifier is turned off only now,
    // not by Pause: most hand-overs end before anything comes, and each change of a notifier
    // costs the event loop a wake-up.
    bindings_[index].notifier->setEnabled(false);
    return;
  }
  Received r;
  for (int i = 0; i < kReadsPerWakeup && !paused_ && bindings_[index].fd >= 0; ++i) {
    const ReadResult result = ReadOne(index, r);
    if (result == ReadResult::Empty) break;
    if (result == ReadResult::Got) Deliver(r);
  }
}

void UdpServer::SetNotifiers(bool on) {
  for (Binding& b : bindings_)
    if (b.notifier) b.notifier->setEnabled(on);
}

void UdpServer::Pause() { paused_ = true; }

void UdpServer::DeliverHeld() {
  if (paused_) return;
  // Whatever a drain read but could not hand on comes first, then what the kernel holds.
  std::deque<Received> pending;
  pending.swap(held_);
  std::vector<Received> fromBinding[2];
  int budget = kMaxDrain;
  for (int index = 0; index < 2; ++index) {
    Received r;
    while (budget > 0) {
      const ReadResult result = ReadOne(index, r);
      if (result == ReadResult::Empty) break;
      --budget;
      if (result == ReadResult::Got) fromBinding[index].push_back(std::move(r));
    }
  }
  // Each binding's queue is in order already; merge the two by the kernel's receive time.
  // (The own-address binding rarely receives anything: only answers to what it sent.)
  std::merge(std::make_move_iterator(fromBinding[0].begin()),
             std::make_move_iterator(fromBinding[0].end()),
             std::make_move_iterator(fromBinding[1].begin()),
             std::make_move_iterator(fromBinding[1].end()), std::back_inserter(pending),
             [](const Received& a, const Received& b) { return a.stampNs < b.stampNs; });
  while (!pending.empty()) {
    if (paused_) {
      held_ = std::move(pending);
      return;
    }
    Received r = std::move(pending.front());
    pending.pop_front();
    Deliver(r);
  }
  if (!paused_) SetNotifiers(true);
}

bool UdpServer::IsLocalAddress(std::uint32_t ipv4) const {
  return IsLoopback(ipv4) || localAddresses_.Contains(ipv4);
}

}  // namespace pulsefold

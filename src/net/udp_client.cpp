#include "net/udp_client.h"

#include <linux/errqueue.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <QSocketNotifier>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "net/heard_peers.h"
#include "net/socket_util.h"
#include "ring/datagram.h"
#include "ring/endpoint_errors.h"
#include "ring/ipv4.h"

namespace pulsefold {

namespace {
constexpr int kReadsPerWakeup = 64;
constexpr int kMaxQueuedErrors = 64;
}  // namespace

UdpClient::UdpClient() = default;

UdpClient::~UdpClient() { DropSocket(); }

void UdpClient::Open() {
  if (parked_) {
    parked_ = false;
    DropWaiting();
    return;
  }
  if (fd_ >= 0) return;
  MakeSocket();
}

void UdpClient::MakeSocket() {
  const int fd = net::OpenUdpSocket();
  // An unconnected socket hides ICMP errors; with IP_RECVERR a host whose program is not
  // running answers the token with "Connection refused" as on a connected socket.
  const int on = 1;
  ::setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on);
  fd_ = fd;
  tainted_ = false;
  sentTo_.reset();
  // Enabled from the first Listen on, and left so while nothing arrives unasked: each change
  // costs the event loop a wake-up.
  notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read);
  notifier_->setEnabled(false);
  QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this] { OnReadable(); });
}

void UdpClient::DropSocket() {
  listening_ = false;
  parked_ = false;
  delete notifier_;
  notifier_ = nullptr;
  net::CloseSocket(fd_);
}

void UdpClient::DropWaiting() {
  for (int i = 0; i < kReadsPerWakeup; ++i)
    if (::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT) < 0 &&
        (errno == EAGAIN || errno == EWOULDBLOCK))
      break;
  TakeQueuedErrors();
}

void UdpClient::SetDestination(const std::string& host, std::int32_t port) {
  host_ = host;
  port_ = port;
  destination_ = ParseIPv4(host);
  // A kept socket serves one successor: another one, or an error, gets a new socket.
  if (keep_ && fd_ >= 0 && !parked_ && sentTo_ &&
      (tainted_ || sentTo_ != destination_ || sentPort_ != port)) {
    DropSocket();
    MakeSocket();
  }
}

void UdpClient::Send(const std::string& data) {
  if (fd_ < 0) throw errors::NotOpen(false);
  if (!destination_) throw errors::DestinationNotDotted(host_);
  if (port_ < 0 || port_ > 65535) throw errors::DestinationPortOutOfRange(port_);
  const sockaddr_in to = net::MakeAddress(*destination_, static_cast<std::uint16_t>(port_));
  // A refusal still pending on the socket (one kept open after a failed hand-over) would fail
  // this send; it concerns an earlier attempt, so it is dropped first.
  TakeQueuedErrors();
  sentTo_ = destination_;
  sentPort_ = static_cast<std::uint16_t>(port_);
  const int flags = heard_ && heard_->Confirms(*destination_) ? MSG_CONFIRM : 0;
  int error = net::TrySend(fd_, to, data, flags);
  if (error > 0 && TakeQueuedErrors().any) error = net::TrySend(fd_, to, data, flags);  // raced in
  if (error) {
    tainted_ = true;
    throw net::SendError(error);
  }
}

void UdpClient::Listen(bool on) {
  listening_ = on && IsOpen();
  // The notifier reports on the next turn of the loop, never from inside this call. It stays
  // enabled when listening stops: what comes unasked turns it off (OnReadable).
  if (notifier_ && listening_) notifier_->setEnabled(true);
}

void UdpClient::DeliverWaiting() {
  if (listening_) OnReadable();
}

void UdpClient::Close() {
  if (keep_ && fd_ >= 0 && !tainted_) {
    listening_ = false;
    parked_ = true;
    return;
  }
  DropSocket();
}

std::uint16_t UdpClient::LocalPort() const {
  if (!IsOpen()) return 0;
  sockaddr_in a{};
  socklen_t length = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
  return ntohs(a.sin_port);
}

UdpClient::QueuedErrors UdpClient::TakeQueuedErrors() {
  QueuedErrors found;
  for (int i = 0; i < kMaxQueuedErrors; ++i) {
    std::array<char, 64> payload;
    alignas(cmsghdr) char control[512];
    sockaddr_in original{};
    iovec iov{payload.data(), payload.size()};
    msghdr msg{};
    msg.msg_name = &original;
    msg.msg_namelen = sizeof original;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(fd_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    found.any = true;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
      sock_extended_err ee;
      std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
      // Local errors were raised by the send itself; a refusal counts only for the destination
      // the token went to, not for an earlier one of a socket kept open after a failure.
      if (ee.ee_origin != SO_EE_ORIGIN_ICMP) continue;
      if (!destination_ || net::AddressOf(original) != *destination_ ||
          ntohs(original.sin_port) != port_)
        continue;
      if (!found.relevant) found.relevant = static_cast<int>(ee.ee_errno);
    }
  }
  return found;
}

void UdpClient::OnReadable() {
  const int fd = fd_;
  if (parked_) {
    DropWaiting();  // a kept socket is closed for the ring: what reaches it is lost
    return;
  }
  if (!listening_) {
    notifier_->setEnabled(false);  // it waits in the socket for the next Listen
    return;
  }
  for (int i = 0; i < kReadsPerWakeup && listening_ && fd_ == fd; ++i) {
    if (const auto queued = TakeQueuedErrors(); queued.relevant) {
      Fail(*queued.relevant);
      return;
    }
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const ssize_t n = ::recvfrom(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&peer), &length);
    if (n < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      if (error == EINTR) continue;
      // An ICMP error reaches recvfrom as well as the error queue; the queue tells whether it
      // concerns the destination. Only an error the queue does not explain fails the wait.
      const QueuedErrors queued = TakeQueuedErrors();
      if (queued.relevant) {
        Fail(*queued.relevant);
        return;
      }
      if (queued.any) continue;
      Fail(error);
      return;
    }
    // The reply is read into 8192 bytes; a longer datagram is cut there.
    if (sink_)
      sink_->OnClientDatagram(std::string(buffer_.data(), static_cast<std::size_t>(n)),
                              FormatIPv4(net::AddressOf(peer)));
  }
}

void UdpClient::Fail(int errorNumber) {
  tainted_ = true;
  Listen(false);
  if (sink_) sink_->OnClientError(errors::Socket(errorNumber).what());
}

}  // namespace pulsefold

#include "net/socket_util.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "ring/endpoint_errors.h"

namespace pulsefold::net {

sockaddr_in MakeAddress(std::uint32_t ipv4, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ipv4);
  return a;
}

std::uint32_t AddressOf(const sockaddr_in& a) { return ntohl(a.sin_addr.s_addr); }

int OpenUdpSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Not a socket error: a hand-over that cannot open its socket shows no number in panel 0.
  if (fd < 0) throw errors::NoSocket(errno);
  // Never "don't fragment": a router before a narrower link (a tunnel) then fragments a long
  // token or beat instead of dropping it until this host has learnt the path's MTU.
  const int dont = IP_PMTUDISC_DONT;
  ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &dont, sizeof dont);
  return fd;
}

NetError SendError(int errorNumber) {
  // Error numbers from the system are positive, so -1 is free to mean a partial send.
  if (errorNumber == -1) return errors::PartlySent();
  if (errorNumber == EMSGSIZE) return errors::TooBig();
  return errors::Socket(errorNumber);
}

int TrySend(int fd, const sockaddr_in& to, const std::string& data, int flags) {
  ssize_t sent;
  do {
    sent = ::sendto(fd, data.data(), data.size(), flags, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return errno;
  return static_cast<std::size_t>(sent) == data.size() ? 0 : -1;
}

int TrySendVia(int fd, const sockaddr_in& to, const std::string& data, unsigned ifindex,
               std::uint32_t source) {
  iovec iov{const_cast<char*>(data.data()), data.size()};
  // The alignment lets the bytes be used as a cmsghdr, and CMSG_SPACE includes the padding after
  // the payload.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_in*>(&to);
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // CMSG_FIRSTHDR looks at msg_controllen, so the buffer and its size must be set before this
  // call.
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_ifindex = static_cast<int>(ifindex);
  // On sending, ipi_spec_dst sets the source address of the packet.
  info.ipi_spec_dst.s_addr = htonl(source);
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  ssize_t sent;
  do {
    sent = ::sendmsg(fd, &msg, 0);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return errno;
  return static_cast<std::size_t>(sent) == data.size() ? 0 : -1;
}

std::size_t SendToEach(int fd, const std::vector<std::uint32_t>& to, std::uint16_t port,
                       const std::string& data, int waitBudgetMs,
                       const std::function<bool(std::uint32_t)>& confirms) {
  constexpr std::size_t kBatch = 64;
  std::array<sockaddr_in, kBatch> addresses;
  std::array<mmsghdr, kBatch> messages;
  iovec iov{const_cast<char*>(data.data()), data.size()};
  const auto waitEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitBudgetMs);
  std::size_t failed = 0;
  std::size_t next = 0;
  while (next < to.size()) {
    // A batch shares its flags: it ends where MSG_CONFIRM would change.
    const bool confirm = confirms && confirms(to[next]);
    std::size_t count = 1;
    const std::size_t most = std::min(kBatch, to.size() - next);
    while (count < most && (confirms && confirms(to[next + count])) == confirm) ++count;
    for (std::size_t i = 0; i < count; ++i) {
      addresses[i] = MakeAddress(to[next + i], port);
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_name = &addresses[i];
      messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      messages[i].msg_hdr.msg_iov = &iov;
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent =
        ::sendmmsg(fd, messages.data(), static_cast<unsigned>(count), confirm ? MSG_CONFIRM : 0);
    if (sent > 0) {
      next += static_cast<std::size_t>(sent);
      continue;
    }
    const int error = sent < 0 ? errno : EIO;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          waitEnd - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) > 0) continue;
      // No room in time: the rest are not sent.
      failed += to.size() - next;
      break;
    }
    // This address failed (no route, unreachable): the others still get it.
    ++failed;
    ++next;
  }
  return failed;
}

void SendDatagram(int fd, const sockaddr_in& to, const std::string& data) {
  if (const int error = TrySend(fd, to, data)) throw SendError(error);
}

void CloseSocket(int& fd) {
  if (fd >= 0) ::close(fd);
  // Resetting the caller's variable makes a second call do nothing.
  fd = -1;
}

}  // namespace pulsefold::net

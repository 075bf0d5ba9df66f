#include "net/socket_util.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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
  return fd;
}

NetError SendError(int errorNumber) {
  if (errorNumber == -1) return errors::PartlySent();
  if (errorNumber == EMSGSIZE) return errors::TooBig();
  return errors::Socket(errorNumber);
}

int TrySend(int fd, const sockaddr_in& to, const std::string& data) {
  ssize_t sent;
  do {
    sent = ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return errno;
  return static_cast<std::size_t>(sent) == data.size() ? 0 : -1;
}

void SendDatagram(int fd, const sockaddr_in& to, const std::string& data) {
  if (const int error = TrySend(fd, to, data)) throw SendError(error);
}

void CloseSocket(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace pulsefold::net

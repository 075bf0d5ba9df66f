// The contract's lab over the socket adapters on loopback. Every 127.x address is this
// machine, so the hosts share one port space: each server lets the system pick its ring port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "lab.h"
#include "loopback.h"
#include "net/udp_client.h"
#include "net/udp_server.h"
#include "ring/ipv4.h"

namespace pulsefold::contract {
namespace {

// Real UDP sockets carry the traffic here. The lab owns one server and one client adapter per
// host, while each peer is a socket of its own on a further loopback address. Running is left to
// the shared loopback helpers, and a peer's receive only polls, so a caller runs the loop first
// and then asks the peer.
sockaddr_in Address(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // ParseIPv4 gives host byte order, hence htonl. Text that does not parse makes value() throw
  // instead of yielding a wrong address.
  a.sin_addr.s_addr = htonl(ParseIPv4(ip).value());
  return a;
}

class SocketPeer : public Peer {
 public:
  explicit SocketPeer(std::string ip) : ip_(std::move(ip)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system choose a free port, which is known only once the socket is bound and
    // getsockname has reported it.
    const sockaddr_in a = Address(ip_, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("cannot bind a loopback socket on " + ip_);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
  }
  ~SocketPeer() override { ::close(fd_); }

  std::string Ip() const override { return ip_; }
  std::uint16_t Port() const override { return port_; }

  void SendTo(const std::string& ip, std::uint16_t port, const std::string& data) override {
    const sockaddr_in to = Address(ip, port);
    if (::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) != static_cast<ssize_t>(data.size()))
      throw std::runtime_error("loopback send failed");
  }

  std::optional<Datagram> TryReceive() override {
    // Larger than any UDP payload over IPv4 (at most 65507 bytes), so no datagram is cut short.
    std::string buffer(70000, '\0');
    sockaddr_in from{};
    socklen_t length = sizeof from;
    // Refused or interrupted calls are retried, at most 16 in all, so a datagram queued behind
    // them is still found. An empty queue fails with another error and ends the loop at once.
    for (int i = 0; i < 16; ++i) {
      const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &length);
      // Zero is a valid result: an empty datagram is returned as one with empty data, not as
      // nothing.
      if (n >= 0) {
        buffer.resize(static_cast<std::size_t>(n));
        return Datagram{buffer, FormatIPv4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port)};
      }
      // A refusal of something this peer sent is no datagram.
      if (errno != ECONNREFUSED && errno != EINTR) break;
    }
    return std::nullopt;
  }

 private:
  std::string ip_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class SocketLab : public Lab {
 public:
  SocketLab() {
    for (int k = 0; k < kHosts; ++k) {
      servers_.push_back(std::make_unique<UdpServer>());
      clients_.push_back(std::make_unique<UdpClient>());
    }
  }
  std::string HostIp(int host) const override { return "127.0.0." + std::to_string(host); }
  // Hosts count from 1 and the vector from 0. Host 0 or one above kHosts makes at() throw.
  ServerPort& Server(int host) override { return *servers_.at(host - 1); }
  ClientPort& Client(int host) override { return *clients_.at(host - 1); }
  std::uint16_t OwnAddressPort(int host) const override {
    return servers_.at(host - 1)->OwnAddressPort();
  }
  std::uint16_t RingPort(int host) const override { return servers_.at(host - 1)->RingPort(); }
  std::uint16_t ClosedPort(int host) override {
    // The port is read while the socket is still bound; the destructor then closes it as the
    // method returns. Binding to the host's own address makes the number one that was free there.
    SocketPeer p(HostIp(host));  // bound once, then released
    return p.Port();
  }
  std::string ForeignIp() const override { return "192.0.2.1"; }
  std::unique_ptr<Peer> MakePeer() override {
    return std::make_unique<SocketPeer>("127.0.0." + std::to_string(100 + ++peers_));
  }
  bool CanBroadcast() const override { return false; }
  bool RunUntil(const std::function<bool()>& done, int maxMs) override {
    return test::RunUntil(done, maxMs);
  }
  void RunFor(int ms) override { test::RunFor(ms); }

 private:
  std::vector<std::unique_ptr<UdpServer>> servers_;
  std::vector<std::unique_ptr<UdpClient>> clients_;
  int peers_ = 0;
};

}  // namespace

std::unique_ptr<Lab> MakeSocketLab() { return std::make_unique<SocketLab>(); }

}  // namespace pulsefold::contract

// A lab in which the endpoint contract runs: a few hosts, each with its server and client
// endpoint, peers that send and receive raw datagrams, and a loop that can be run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "ring/ports.h"

namespace pulsefold::contract {

struct Datagram {
  std::string data;
  std::string fromIp;
  std::uint16_t fromPort = 0;
};

// A plain UDP socket at an address that belongs to no host of the lab.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual std::string Ip() const = 0;
  virtual std::uint16_t Port() const = 0;
  virtual void SendTo(const std::string& ip, std::uint16_t port, const std::string& data) = 0;
  // The next datagram that has arrived, without waiting.
  virtual std::optional<Datagram> TryReceive() = 0;
};

class Lab {
 public:
  static constexpr int kHosts = 3;

  virtual ~Lab() = default;
  // Hosts are numbered 1 to kHosts.
  virtual std::string HostIp(int host) const = 0;
  virtual ServerPort& Server(int host) = 0;
  virtual ClientPort& Client(int host) = 0;
  // The local ports of the host's open server: own-address binding, ring port.
  virtual std::uint16_t OwnAddressPort(int host) const = 0;
  virtual std::uint16_t RingPort(int host) const = 0;
  // A port on `host` where nothing listens.
  virtual std::uint16_t ClosedPort(int host) = 0;
  // An address that no host of the lab holds and nothing answers.
  virtual std::string ForeignIp() const = 0;
  virtual std::unique_ptr<Peer> MakePeer() = 0;
  // Broadcasts leave the machine unless the LAN is virtual.
  virtual bool CanBroadcast() const = 0;

  // Runs the loop until `done` holds, for at most `maxMs`; true when it held.
  virtual bool RunUntil(const std::function<bool()>& done, int maxMs) = 0;
  virtual void RunFor(int ms) = 0;
};

struct LabKind {
  const char* name;
  std::unique_ptr<Lab> (*make)();
};
inline void PrintTo(const LabKind& kind, std::ostream* os) { *os << kind.name; }

// Socket adapters over loopback: hosts 127.0.0.1, 127.0.0.2, ...
std::unique_ptr<Lab> MakeSocketLab();
// Bare endpoints on the virtual LAN, whose hosts refuse closed ports as Linux does.
std::unique_ptr<Lab> MakeVirtualLab();

}  // namespace pulsefold::contract

// The server endpoint conServer over two UDP sockets watched by the Qt event loop.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "net/address_watch.h"
#include "net/heard_peers.h"
#include "ring/datagram.h"
#include "ring/ports.h"

class QSocketNotifier;

namespace pulsefold {

class UdpServer : public ServerPort {
 public:
  UdpServer();
  ~UdpServer() override;
  UdpServer(const UdpServer&) = delete;
  UdpServer& operator=(const UdpServer&) = delete;

  void SetSink(ServerSink* sink) override { sink_ = sink; }
  // Binding 0 on `ownIp` (all addresses when empty) at a port the system picks, binding 1 on
  // all addresses at `port`. Either both are made or none.
  void Open(const std::string& ownIp, std::int32_t port) override;
  void SendTo(const std::string& ip, std::uint16_t port, const std::string& data) override;
  void Broadcast(std::uint16_t port, const std::string& data) override;
  std::size_t SendToEach(const std::vector<std::uint32_t>& to, std::uint16_t port,
                         const std::string& data) override;
  void Pause() override;  // the notifiers stay on until something comes (OnReadable)
  void Resume() override { paused_ = false; }
  // Reads and hands on what waited; the notifiers watch the sockets again once it is done.
  void DeliverHeld() override;
  bool IsLocalAddress(std::uint32_t ipv4) const override;
  void PeerHeard(std::uint32_t ipv4, std::int64_t untilUs) override { heard_.Heard(ipv4, untilUs); }
  // Who the sends confirm as reachable; the client endpoint's token sends too.
  const HeardPeers& heard() const { return heard_; }

  void Close();
  bool IsOpen() const { return bindings_[0].fd >= 0; }
  // Local port of the own-address binding and of the ring-port binding; 0 while closed.
  std::uint16_t OwnAddressPort() const { return bindings_[0].localPort; }
  std::uint16_t RingPort() const { return bindings_[1].localPort; }
  // The own address was given but no interface of this host holds it: broadcasts follow the
  // routing table. (Known from Open on.)
  bool OwnAddressOnNoInterface() const { return ownAddress_ != 0 && broadcastInterface_ == 0; }
  // Why the last Open failed: the binding (0 the own address's, 1 the ring port's, -1 none)
  // and the system's error number (0 when the values themselves were wrong).
  struct OpenFailure {
    int binding = -1;
    int error = 0;
  };
  OpenFailure openFailure() const { return openFailure_; }

  // How long one fan-out may wait for room in a full send buffer, in all.
  static constexpr int kFanOutWaitMs = 20;

  // At most this many datagrams are read by one DeliverHeld; the rest follow on the loop.
  static constexpr int kMaxDrain = 4096;

 private:
  struct Binding {
    int fd = -1;
    std::uint16_t localPort = 0;
    QSocketNotifier* notifier = nullptr;  // owned
  };
  struct Received {
    Payload data;
    Arrival from;
    int binding = 0;
    std::int64_t stampNs = 0;  // kernel receive time, to merge the two bindings in order
  };
  enum class ReadResult { Got, Dropped, Empty };

  void Bind(int index, std::uint32_t ip, std::uint16_t port);
  ReadResult ReadOne(int index, Received& out);
  void OnReadable(int index);
  void Deliver(const Received& r);
  void SetNotifiers(bool on);
  int SendBinding() const;

  Binding bindings_[2];
  std::uint32_t ownAddress_ = 0;     // the own address when one was given
  unsigned broadcastInterface_ = 0;  // the interface that holds it; 0: none
  OpenFailure openFailure_;
  ServerSink* sink_ = nullptr;
  bool paused_ = false;
  int current_ = -1;           // binding of the datagram being handled
  int latest_ = -1;            // binding of the latest datagram handed to the sink
  std::deque<Received> held_;  // read by a drain that was paused again before handing them on

  std::array<char, kMaxDatagram> buffer_;
  mutable AddressWatch localAddresses_;
  HeardPeers heard_;
};

}  // namespace pulsefold

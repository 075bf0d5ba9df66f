// Endpoint wrappers for a keyed node: every datagram sent gets a trailer, every datagram
// received is checked first, and only the payload of an authentic one, without its trailer,
// goes on to the node's sink. The rest is dropped and counted by the guard. The exchanges
// that prove a sender live run here, below the node: each endpoint sends its challenges and
// answers back to where the datagram came from (a server's challenges to the sender's ring
// port too), and hands on what an answer vouched for. KeyedPorts joins the two to the node's
// driver, whose alarm sends lost challenges again on time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "auth/datagram_guard.h"
#include "ring/node_driver.h"
#include "ring/ports.h"

namespace pulsefold::auth {

// The loop's monotonic time, as the node's driver reads it (its alarm's NowUs).
using LoopClock = std::function<std::int64_t()>;

class AuthServerPort : public ServerPort, private ServerSink {
 public:
  AuthServerPort(ServerPort& inner, DatagramGuard& guard, LoopClock now)
      : inner_(inner), guard_(guard), now_(std::move(now)) {}
  ~AuthServerPort() override;

  void SetSink(ServerSink* sink) override;
  // The own address is sealed into every datagram: a keyed node cannot open without one.
  void Open(const std::string& ownIp, std::int32_t port) override;
  // Throws NetError "Package Size Too Big." for a payload longer than kMaxKeyedPayload.
  void SendTo(const std::string& ip, std::uint16_t port, const std::string& data) override;
  void Broadcast(std::uint16_t port, const std::string& data) override;
  // Seals once and sends through the inner endpoint's fan-out; a payload too long for a
  // trailer reaches nobody.
  std::size_t SendToEach(const std::vector<std::uint32_t>& to, std::uint16_t port,
                         const std::string& data) override;
  void Pause() override { inner_.Pause(); }
  void Resume() override { inner_.Resume(); }
  void DeliverHeld() override { inner_.DeliverHeld(); }
  bool IsLocalAddress(std::uint32_t ipv4) const override { return inner_.IsLocalAddress(ipv4); }
  // What reaches the node passed the checks: authentic.
  void PeerHeard(std::uint32_t ipv4, std::int64_t untilUs) override {
    inner_.PeerHeard(ipv4, untilUs);
  }

  // Sends a challenge where `due` says; `fromPort`: where the datagram that made it due came
  // from, for an endpoint not opened at a ring port.
  void SendChallenge(const ChallengeDue& due, const std::string& datagram,
                     std::uint16_t fromPort = 0);
  // Runs after each datagram that began or moved an exchange (the guard's expiry may move).
  void OnExchangeMoved(std::function<void()> moved) { moved_ = std::move(moved); }

 private:
  void conServerUDPRead(const Payload& data, const Arrival& from) override;
  const std::string& Sealed(const std::string& data, std::uint32_t to);
  void Send(const std::string& ip, std::uint16_t port, const std::string& datagram);

  ServerPort& inner_;
  DatagramGuard& guard_;
  LoopClock now_;
  ServerSink* sink_ = nullptr;
  std::string sealed_;
  std::uint16_t ringPort_ = 0;
  std::function<void()> moved_;
};

class AuthClientPort : public ClientPort, private ClientSink {
 public:
  AuthClientPort(ClientPort& inner, DatagramGuard& guard, LoopClock now)
      : inner_(inner), guard_(guard), now_(std::move(now)) {}
  ~AuthClientPort() override;

  void SetSink(ClientSink* sink) override;
  void Open() override { inner_.Open(); }
  bool IsOpen() const override { return inner_.IsOpen(); }
  void SetDestination(const std::string& host, std::int32_t port) override;
  // Throws NetError "Package Size Too Big." for a payload longer than kMaxKeyedPayload.
  void Send(const std::string& data) override;
  // A dropped datagram does not end the wait: the reply may still come before the deadline.
  void Listen(bool on) override { inner_.Listen(on); }
  void DeliverWaiting() override { inner_.DeliverWaiting(); }
  // The socket goes, and with it the answers still due to its challenges.
  void Close() override;

  // Sends a challenge to `due.to`, when that is the destination of the open socket.
  void SendChallenge(const ChallengeDue& due, const std::string& datagram);
  void OnExchangeMoved(std::function<void()> moved) { moved_ = std::move(moved); }

 private:
  void OnClientDatagram(const std::string& data, const std::string& fromIp) override;
  void OnClientError(const std::string& message) override;
  void SendReply(const std::string& datagram);

  ClientPort& inner_;
  DatagramGuard& guard_;
  LoopClock now_;
  std::function<void()> moved_;
  ClientSink* sink_ = nullptr;
  std::string sealed_;
  std::string host_;  // the destination, the only peer this socket can answer
  std::uint32_t destination_ = DatagramGuard::kToAll;
};

// The keyed layer of one node: the two endpoint wrappers over one guard, on the loop's clock,
// and the guard's expiry for the node's driver (NodeDriver's LayerTimer), which sends the
// challenges due again through the endpoint that runs their exchange.
class KeyedPorts : public LayerTimer {
 public:
  KeyedPorts(ServerPort& server, ClientPort& client, DatagramGuard& guard, LoopClock now);
  AuthServerPort& server() { return server_; }
  AuthClientPort& client() { return client_; }
  DatagramGuard& guard() { return guard_; }

  std::optional<std::int64_t> NextExpiry() const override { return guard_.NextExpiry(); }
  void OnExpiry(std::int64_t nowUs) override;
  void WatchExpiry(std::function<void()> moved) override;

 private:
  DatagramGuard& guard_;
  AuthServerPort server_;
  AuthClientPort client_;
};

}  // namespace pulsefold::auth

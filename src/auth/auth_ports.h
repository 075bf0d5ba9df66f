// Endpoint wrappers for a keyed node: every datagram sent gets a trailer, every datagram
// received is checked first, and only the payload of an authentic one, without its trailer,
// goes on to the node's sink. The rest is dropped and counted by the guard. The exchanges
// that prove a sender live run here, below the node: each endpoint sends its challenges and
// answers back to where the datagram came from, and hands on what an answer vouched for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "auth/datagram_guard.h"
#include "ring/ports.h"

namespace pulsefold::auth {

class AuthServerPort : public ServerPort, private ServerSink {
 public:
  AuthServerPort(ServerPort& inner, DatagramGuard& guard) : inner_(inner), guard_(guard) {}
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

 private:
  void conServerUDPRead(const Payload& data, const Arrival& from) override;
  const std::string& Sealed(const std::string& data, std::uint32_t to);

  ServerPort& inner_;
  DatagramGuard& guard_;
  ServerSink* sink_ = nullptr;
  std::string sealed_;
};

class AuthClientPort : public ClientPort, private ClientSink {
 public:
  AuthClientPort(ClientPort& inner, DatagramGuard& guard) : inner_(inner), guard_(guard) {}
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

 private:
  void OnClientDatagram(const std::string& data, const std::string& fromIp) override;
  void OnClientError(const std::string& message) override;

  ClientPort& inner_;
  DatagramGuard& guard_;
  ClientSink* sink_ = nullptr;
  std::string sealed_;
  std::string host_;  // the destination, the only peer this socket can answer
  std::uint32_t destination_ = DatagramGuard::kToAll;
};

}  // namespace pulsefold::auth

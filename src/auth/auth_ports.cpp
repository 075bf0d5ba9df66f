#include "auth/auth_ports.h"

#include "ring/endpoint_errors.h"
#include "ring/ipv4.h"

namespace pulsefold::auth {

AuthServerPort::~AuthServerPort() {
  if (sink_) inner_.SetSink(nullptr);
}

void AuthServerPort::SetSink(ServerSink* sink) {
  sink_ = sink;
  inner_.SetSink(sink ? this : nullptr);
}

void AuthServerPort::Open(const std::string& ownIp, std::int32_t port) {
  const auto own = ParseIPv4(ownIp);
  if (!own)
    throw NetError("A keyed node needs its own address: none is configured and none was found.");
  inner_.Open(ownIp, port);
  guard_.SetOwnIp(*own);
}

const std::string& AuthServerPort::Sealed(const std::string& data) {
  if (!guard_.Seal(data, sealed_)) throw errors::TooBig();
  return sealed_;
}

void AuthServerPort::SendTo(const std::string& ip, std::uint16_t port, const std::string& data) {
  inner_.SendTo(ip, port, Sealed(data));
}

void AuthServerPort::Broadcast(std::uint16_t port, const std::string& data) {
  inner_.Broadcast(port, Sealed(data));
}

std::size_t AuthServerPort::SendToEach(const std::vector<std::uint32_t>& to, std::uint16_t port,
                                       const std::string& data) {
  // One seal for all: each member sees the number once, and the inner endpoint batches.
  if (!guard_.Seal(data, sealed_)) return to.size();
  return inner_.SendToEach(to, port, sealed_);
}

void AuthServerPort::conServerUDPRead(const Payload& data, const Arrival& from) {
  const Checked checked = guard_.Check(*data, from.peerIp);
  if (checked.status != CheckStatus::Authentic || !sink_) return;
  sink_->conServerUDPRead(MakePayload(checked.payload), from);
}

AuthClientPort::~AuthClientPort() {
  if (sink_) inner_.SetSink(nullptr);
}

void AuthClientPort::SetSink(ClientSink* sink) {
  sink_ = sink;
  inner_.SetSink(sink ? this : nullptr);
}

void AuthClientPort::Send(const std::string& data) {
  if (!guard_.Seal(data, sealed_)) throw errors::TooBig();
  inner_.Send(sealed_);
}

void AuthClientPort::OnClientDatagram(const std::string& data, const std::string& fromIp) {
  const Checked checked = guard_.Check(data, fromIp);
  if (checked.status != CheckStatus::Authentic || !sink_) return;
  const std::string payload(checked.payload);
  sink_->OnClientDatagram(payload, fromIp);
}

void AuthClientPort::OnClientError(const std::string& message) {
  if (sink_) sink_->OnClientError(message);
}

}  // namespace pulsefold::auth

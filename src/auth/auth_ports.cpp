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

const std::string& AuthServerPort::Sealed(const std::string& data, std::uint32_t to) {
  if (!guard_.Seal(data, sealed_, to)) throw errors::TooBig();
  return sealed_;
}

void AuthServerPort::SendTo(const std::string& ip, std::uint16_t port, const std::string& data) {
  inner_.SendTo(ip, port, Sealed(data, ParseIPv4(ip).value_or(0)));
}

void AuthServerPort::Broadcast(std::uint16_t port, const std::string& data) {
  inner_.Broadcast(port, Sealed(data, DatagramGuard::kToAll));
}

std::size_t AuthServerPort::SendToEach(const std::vector<std::uint32_t>& to, std::uint16_t port,
                                       const std::string& data) {
  // One seal for all: each member sees the number once, and the inner endpoint batches.
  if (!guard_.Seal(data, sealed_, DatagramGuard::kToAll)) return to.size();
  return inner_.SendToEach(to, port, sealed_);
}

void AuthServerPort::conServerUDPRead(const Payload& data, const Arrival& from) {
  Checked checked = guard_.Check(*data, from, Side::Server);
  if (!checked.reply.empty()) {
    try {
      inner_.SendTo(from.peerIp, from.peerPort, checked.reply);
    } catch (const std::exception&) {
      // A challenge or answer that cannot leave changes nothing; the exchange runs out.
    }
  }
  if (!sink_) return;
  if (checked.status == CheckStatus::Authentic)
    sink_->conServerUDPRead(MakePayload(checked.payload), from);
  for (Released& r : checked.released)
    if (sink_) sink_->conServerUDPRead(MakePayload(std::move(r.payload)), r.from);
}

AuthClientPort::~AuthClientPort() {
  if (sink_) inner_.SetSink(nullptr);
}

void AuthClientPort::SetSink(ClientSink* sink) {
  sink_ = sink;
  inner_.SetSink(sink ? this : nullptr);
}

void AuthClientPort::SetDestination(const std::string& host, std::int32_t port) {
  host_ = host;
  destination_ = ParseIPv4(host).value_or(DatagramGuard::kToAll);
  inner_.SetDestination(host, port);
}

void AuthClientPort::Send(const std::string& data) {
  if (!guard_.Seal(data, sealed_, destination_)) throw errors::TooBig();
  inner_.Send(sealed_);
}

void AuthClientPort::Close() {
  guard_.EndExchanges(Side::Client);
  inner_.Close();
}

void AuthClientPort::OnClientDatagram(const std::string& data, const std::string& fromIp) {
  Checked checked = guard_.Check(data, Arrival{fromIp, 0, 0}, Side::Client);
  // The socket sends only to its destination: a challenge or answer for anybody else stays.
  if (!checked.reply.empty() && fromIp == host_) {
    try {
      inner_.Send(checked.reply);
    } catch (const std::exception&) {
    }
  }
  if (!sink_) return;
  if (checked.status == CheckStatus::Authentic) {
    const std::string payload(checked.payload);
    sink_->OnClientDatagram(payload, fromIp);
  }
  for (Released& r : checked.released)
    if (sink_) sink_->OnClientDatagram(r.payload, fromIp);
}

void AuthClientPort::OnClientError(const std::string& message) {
  if (sink_) sink_->OnClientError(message);
}

}  // namespace pulsefold::auth

/*
 * Wraps the node's two endpoints so that traffic both ways passes through one shared guard.
 * Outgoing payloads are sealed into a per-port buffer and handed to the inner endpoint; challenges
 * and answers come from the guard already sealed and skip that step. Incoming datagrams go through
 * Check, and its result is worked off in a fixed order: send the reply, report a moved exchange,
 * then feed the sink.
 */
#include "auth/auth_ports.h"

#include "ring/endpoint_errors.h"
#include "ring/ipv4.h"

namespace pulsefold::auth {

AuthServerPort::~AuthServerPort() {
  // The inner endpoint points at this object only while a sink is set; detaching keeps it from
  // calling a destroyed port.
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
  ringPort_ = static_cast<std::uint16_t>(port);
  // Comes after the inner Open, so an endpoint that throws there leaves the guard's address and
  // number floor as they were.
  guard_.SetOwnIp(*own);
}

const std::string& AuthServerPort::Sealed(const std::string& data, std::uint32_t to) {
  // The reference returned is to the port's one buffer, which the next seal overwrites.
  if (!guard_.Seal(data, sealed_, to, now_())) throw errors::TooBig();
  return sealed_;
}

void AuthServerPort::SendTo(const std::string& ip, std::uint16_t port, const std::string& data) {
  // The address only goes into the guard's record of what was sent, not into the trailer; one that
  // does not parse is recorded as 0.
  inner_.SendTo(ip, port, Sealed(data, ParseIPv4(ip).value_or(0)));
}

void AuthServerPort::Broadcast(std::uint16_t port, const std::string& data) {
  inner_.Broadcast(port, Sealed(data, DatagramGuard::kToAll));
}

// A failed seal is returned as a count, the whole of `to`, where SendTo and Broadcast throw.
std::size_t AuthServerPort::SendToEach(const std::vector<std::uint32_t>& to, std::uint16_t port,
                                       const std::string& data) {
  // One seal for all: each member sees the number once, and the inner endpoint batches.
  if (!guard_.Seal(data, sealed_, DatagramGuard::kToAll, now_())) return to.size();
  return inner_.SendToEach(to, port, sealed_);
}

void AuthServerPort::Send(const std::string& ip, std::uint16_t port, const std::string& datagram) {
  try {
    inner_.SendTo(ip, port, datagram);
  } catch (const std::exception&) {
    // A challenge or answer that cannot leave changes nothing; the exchange runs out.
  }
}

void AuthServerPort::SendChallenge(const ChallengeDue& due, const std::string& datagram,
                                   std::uint16_t fromPort) {
  const std::string ip = FormatIPv4(due.to);
  bool sent = false;
  if (due.ringPort && ringPort_ != 0) {
    Send(ip, ringPort_, datagram);
    sent = true;
  }
  // Avoids sending twice to one port: with ring port 7000 and source port 7000 one challenge goes
  // out, with source port 41000 two do. `fromPort` serves only when neither applied.
  if (due.sourcePort != 0 && !(sent && due.sourcePort == ringPort_)) {
    Send(ip, due.sourcePort, datagram);
    sent = true;
  }
  if (!sent && fromPort != 0) Send(ip, fromPort, datagram);
}

void AuthServerPort::conServerUDPRead(const Payload& data, const Arrival& from) {
  Checked checked = guard_.Check(*data, from, Side::Server, now_());
  if (checked.challenge)
    SendChallenge(*checked.challenge, checked.reply, from.peerPort);
  else if (!checked.reply.empty())
    Send(from.peerIp, from.peerPort, checked.reply);
  // Stands before the sink test, so the driver's alarm follows the exchanges even while no sink is
  // set.
  if ((checked.challenge || checked.status == CheckStatus::Held) && moved_) moved_();
  if (!sink_) return;
  if (checked.status == CheckStatus::Authentic)
    sink_->conServerUDPRead(MakePayload(checked.payload), from);
  // The sink is tested again for each datagram, because the call before may have removed it.
  for (VouchedDatagram& r : checked.released)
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
  if (!guard_.Seal(data, sealed_, destination_, now_())) throw errors::TooBig();
  inner_.Send(sealed_);
}

void AuthClientPort::Close() {
  // Ends only the client side's exchanges; the server's, in the same guard, run on.
  guard_.EndExchanges(Side::Client);
  inner_.Close();
}

// An exception let out here would leave OnClientDatagram before the payload reached the sink.
void AuthClientPort::SendReply(const std::string& datagram) {
  try {
    inner_.Send(datagram);
  } catch (const std::exception&) {
  }
}

void AuthClientPort::SendChallenge(const ChallengeDue& due, const std::string& datagram) {
  // After a change of destination, a challenge still due to the old one is not sent to the new
  // one.
  if (due.to == destination_ && inner_.IsOpen()) SendReply(datagram);
}

void AuthClientPort::OnClientDatagram(const std::string& data, const std::string& fromIp) {
  // The client interface gives no port, so 0 stands for it both in a kept datagram and in the
  // answer, and the guard's port comparison matches.
  Checked checked = guard_.Check(data, Arrival{fromIp, 0, 0}, Side::Client, now_());
  // The socket sends only to its destination: a challenge or answer for anybody else stays.
  if (!checked.reply.empty() && fromIp == host_) SendReply(checked.reply);
  if ((checked.challenge || checked.status == CheckStatus::Held) && moved_) moved_();
  if (!sink_) return;
  if (checked.status == CheckStatus::Authentic) {
    const std::string payload(checked.payload);
    sink_->OnClientDatagram(payload, fromIp);
  }
  for (VouchedDatagram& r : checked.released)
    if (sink_) sink_->OnClientDatagram(r.payload, fromIp);
}

void AuthClientPort::OnClientError(const std::string& message) {
  if (sink_) sink_->OnClientError(message);
}

KeyedPorts::KeyedPorts(ServerPort& server, ClientPort& client, DatagramGuard& guard, LoopClock now)
    : guard_(guard), server_(server, guard, now), client_(client, guard, now) {}

void KeyedPorts::OnExpiry(std::int64_t nowUs) {
  // The list is the guard's own buffer, refilled by its next OnExpiry, so nothing in this loop may
  // call that.
  for (const Resent& r : guard_.OnExpiry(nowUs)) {
    if (r.due.side == Side::Server)
      server_.SendChallenge(r.due, r.datagram);
    else
      client_.SendChallenge(r.due, r.datagram);
  }
}

void KeyedPorts::WatchExpiry(std::function<void()> moved) {
  // The server takes a copy first; moving before that would leave it an empty function.
  server_.OnExchangeMoved(moved);
  client_.OnExchangeMoved(std::move(moved));
}

}  // namespace pulsefold::auth

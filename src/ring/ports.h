// The small interfaces through which the ring core reaches the outside world. The core owns
// no socket, window or clock; adapters (real network, Qt windows, virtual LAN) implement these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ring/shared_text.h"

namespace pulsefold {

// A failure of the network layer, with the message the operator sees (panel 0 takes the
// socket error number out of "Socket Error # %d\r\n%s").
class NetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string SocketErrorMessage(int errorNumber, const std::string& text);

// Where a received datagram came from, and the local port of the binding it arrived on.
struct Arrival {
  std::string peerIp;
  std::uint16_t peerPort = 0;
  std::uint16_t localPort = 0;
  // When it reached the socket, on the clock of the node's deadlines; below 0: not known.
  std::int64_t arrivedUs = -1;
};

// Two endpoints, two sinks. The server endpoint (conServer) takes what peers send to the ring
// port, tokens, beats and notices, in conServerUDPRead: the ring's datagram handler. The client
// endpoint (conClient) is the master's own socket for a hand-over and takes only the answer to
// the token it sent in OnClientDatagram, which ends one attempt of the hand-over.
class ServerSink {
 public:
  virtual ~ServerSink() = default;
  // `data` may be kept: its bytes never change.
  virtual void conServerUDPRead(const Payload& data, const Arrival& from) = 0;
};

// The server endpoint: one binding on the own address (port 0), one on all addresses at the
// ring port. Sends go through the binding of the datagram being handled.
class ServerPort {
 public:
  virtual ~ServerPort() = default;
  virtual void SetSink(ServerSink* sink) = 0;
  // Binds both bindings; throws NetError when a binding cannot be made.
  virtual void Open(const std::string& ownIp, std::int32_t port) = 0;
  virtual void SendTo(const std::string& ip, std::uint16_t port, const std::string& data) = 0;
  virtual void Broadcast(std::uint16_t port, const std::string& data) = 0;
  // Sends `data` to each of `to` at `port`, through the binding SendTo would use. A failed
  // send does not stop the others; returns how many failed. (By default: SendTo for each.)
  virtual std::size_t SendToEach(const std::vector<std::uint32_t>& to, std::uint16_t port,
                                 const std::string& data);
  // While paused, datagrams wait in the receive queue. Resume only ends the pause: it hands
  // nothing to the sink. DeliverHeld then hands every datagram that waited to the sink, in
  // arrival order, before it returns; a Pause from inside it holds the rest back until the
  // next Resume and DeliverHeld. (The node's driver calls it once the node's own call has
  // returned: no input reaches the node from inside one of its calls.)
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  virtual void DeliverHeld() = 0;
  // True for any address of this host, loopback included.
  virtual bool IsLocalAddress(std::uint32_t ipv4) const = 0;
  // The ring accepted a datagram from `ipv4`: until `untilUs` (the node's clock), sends to it
  // may tell the network layer that the peer is reachable. (By default: nothing.)
  virtual void PeerHeard(std::uint32_t /*ipv4*/, std::int64_t /*untilUs*/) {}
};

class ClientSink {
 public:
  virtual ~ClientSink() = default;
  virtual void OnClientDatagram(const std::string& data, const std::string& fromIp) = 0;
  virtual void OnClientError(const std::string& message) = 0;
};

// The client endpoint the master hands the token from.
class ClientPort {
 public:
  virtual ~ClientPort() = default;
  virtual void SetSink(ClientSink* sink) = 0;
  virtual void Open() = 0;  // a new socket; nothing when open already; throws NetError
  virtual bool IsOpen() const = 0;
  virtual void SetDestination(const std::string& host, std::int32_t port) = 0;
  virtual void Send(const std::string& data) = 0;  // throws NetError
  // While listening, every datagram and socket error that reaches the socket goes to the sink,
  // on a later turn of the loop, never from inside this call; meanwhile they wait in the socket.
  virtual void Listen(bool on) = 0;
  // While listening: hands what waits in the socket to the sink now, before it returns. (The
  // driver calls it before it judges the reply's deadline.) By default nothing.
  virtual void DeliverWaiting() {}
  virtual void Close() = 0;
};

// The one deadline an adapter keeps for a node, on the monotonic clock it reads.
class Alarm {
 public:
  virtual ~Alarm() = default;
  virtual std::int64_t NowUs() const = 0;
  // The owner's handler runs once at `atUs`, at once when that has passed; none: never.
  // Each call replaces the one before.
  void Set(std::optional<std::int64_t> atUs) { Arm(atUs.has_value(), atUs.value_or(0)); }

 protected:
  // Set in plain values: an optional handed through a virtual call costs g++ a stall on the
  // stack, at every input of every node.
  virtual void Arm(bool armed, std::int64_t atUs) = 0;
};

enum class Color { ButtonFace, Lime, Red, Yellow };
enum class TrayImage { Normal, Nothing, Error, OK1, Ok2, OK3, OK4, OK5 };

enum class DisplayElement {
  panHeartBeat,
  lblActivMaster,
  lblNextMaster,
  lblRetry,
  lblBypass,  // lblBypass and lblByPassIP: visibility and text
  lstOffline,
  staStatus0,
  staStatus1,
  lstMessage,
};

// The operator side: windows, pop-up and tray icon, or the lines of the headless node.
class OperatorPort {
 public:
  virtual ~OperatorPort() = default;
  virtual void ShowNotice(Color color, const std::string& text) = 0;
  virtual void SetTrayIcon(TrayImage image) = 0;
  virtual void Repaint() = 0;
  virtual void DisplayChanged(DisplayElement element) = 0;
  virtual void LogAdded(const std::string& line) = 0;
};

// What the node saw, as typed events, for tools and services (the simulator's monitor, the
// headless node's outputs). Each comes right after the log line and notice that tell the
// operator, in the same call.
enum class RingEventKind {
  Offline,      // a member is listed offline (its first bypass notice): "Broken : ", red notice
  Online,       // a member listed offline became master: "Connected : ", lime notice
  Reanimate,    // this node restarted the heartbeat: "Reanimate Heartbeat !"
  Beat,         // a beat was handled; `address` is the new master
  TokenTaken,   // this node answered a token and beat it; `address` and `port` are the giver's
  HandedOn,     // this master's token was answered "OK"; `address` is the member that took it
  Bypassed,     // this master gave up on `address` and broadcast the bypass notice
  Retry,        // this master's attempt got no "OK" and it broadcast the retry notice
  ConfigError,  // start-up could not read the configuration completely: the yellow notice
  // The ring was stopped ("Z..."): at the node that took the stop with the token, `address`
  // is the stop's sender; at the others, the member whose beat carried it.
  Stopped,
};

struct RingEvent {
  RingEventKind kind;
  std::string address;  // the member concerned, as the ring list writes it
  std::string name;     // the member as the windows show it (its alias)
  std::string text;     // the notice's text, for the kinds that show one
  // TokenTaken: the port the token came from, the giver's endpoint for its hand-over.
  std::uint16_t port = 0;
};

class EventPort {
 public:
  virtual ~EventPort() = default;
  virtual void OnRingEvent(const RingEvent& event) = 0;
  // Beats come with every round of the ring: a port with no use for them says so, and the
  // node makes none.
  virtual bool WantsBeats() const { return true; }
};

struct LocalTime {
  int year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual LocalTime Now() const = 0;
};

}  // namespace pulsefold

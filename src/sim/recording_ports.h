// Ports for driving one RingNode by hand: they record what the node does and let a test
// inject datagrams, replies, timeouts and failures.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ring/ports.h"
#include "ring/status_display.h"

namespace pulsefold::sim {

struct Notice {
  Color color;
  std::string text;
};

// Keeps one record per kind of call, so the order within a kind can be checked but not the order
// between kinds.
class RecordingOperator : public OperatorPort {
 public:
  void ShowNotice(Color color, const std::string& text) override {
    notices.push_back({color, text});
  }
  void SetTrayIcon(TrayImage image) override { trayImages.push_back(image); }
  void Repaint() override { ++repaints; }
  void DisplayChanged(DisplayElement element) override { changes.push_back(element); }
  void LogAdded(const std::string& line) override { logLines.push_back(line); }

  std::vector<Notice> notices;
  std::vector<TrayImage> trayImages;
  std::vector<DisplayElement> changes;
  std::vector<std::string> logLines;
  int repaints = 0;
};

class RecordingEvents : public EventPort {
 public:
  void OnRingEvent(const RingEvent& e) override { events.push_back(e); }
  std::vector<RingEvent> events;
};

// Used by both ports below; for the client `ip` is the destination host exactly as it was set.
struct Sent {
  std::string ip;  // "255.255.255.255" for a broadcast
  std::uint16_t port;
  std::string data;
};

// Sends go to `sent`; datagrams for the node go from Deliver to the sink, or into a queue while
// receiving is paused. Resume alone does not empty that queue: DeliverHeld has to follow.
class ScriptedServer : public ServerPort {
 public:
  void SetSink(ServerSink* sink) override { sink_ = sink; }
  void Open(const std::string& ownIp, std::int32_t port) override {
    // Thrown before anything is recorded, so `opened` stays as it was.
    if (!openError.empty()) throw NetError(openError);
    openedWith = ownIp;
    openedPort = port;
    opened = true;
  }
  void SendTo(const std::string& ip, std::uint16_t port, const std::string& data) override {
    // Comes first, so that a send that throws is not in `sent`.
    Fail();
    sent.push_back({ip, port, data});
  }
  void Broadcast(std::uint16_t port, const std::string& data) override {
    Fail();
    sent.push_back({"255.255.255.255", port, data});
  }
  void Pause() override { paused = true; }
  void Resume() override { paused = false; }
  void DeliverHeld() override {
    // `paused` is tested again each round, since the node may pause while it handles a datagram;
    // the rest then stays queued in order.
    while (!held.empty() && !paused) {
      // Copied and removed before the call, because the sink may come back into Deliver or
      // DeliverHeld and change the queue.
      auto d = held.front();
      held.pop_front();
      if (sink_) sink_->conServerUDPRead(MakePayload(d.data), d.from);
    }
  }
  bool IsLocalAddress(std::uint32_t ip) const override {
    // The first octet is in the top byte, so every 127.x.x.x address counts as local without being
    // listed.
    return (ip >> 24) == 127 || localAddresses.count(ip);
  }
  void PeerHeard(std::uint32_t ip, std::int64_t untilUs) override {
    heard.push_back({ip, untilUs});
  }

  // A datagram reaching the ring port; held while the node has paused receiving.
  void Deliver(const std::string& data, const std::string& fromIp, std::uint16_t fromPort = 40000,
               std::uint16_t localPort = 5000) {
    Arrival a{fromIp, fromPort, localPort};
    // The queue is tested too: after Resume, a new datagram must not overtake the ones still held.
    if (paused || !held.empty()) {
      held.push_back({data, a});
      return;
    }
    if (sink_) sink_->conServerUDPRead(MakePayload(data), a);
  }

  ServerSink* sink_ = nullptr;
  std::vector<Sent> sent;
  std::set<std::uint32_t> localAddresses;
  std::vector<std::pair<std::uint32_t, std::int64_t>> heard;  // PeerHeard: address, until
  bool paused = false;
  bool opened = false;
  std::string openedWith;
  std::int32_t openedPort = 0;
  std::string openError;
  // From now on, the sends numbered in `which` (0 is the next one, counted whether it fails or
  // not), and every one from `from` on, throw NetError(failMessage).
  void FailSends(std::set<int> which, int from = -1) {
    // The count restarts here, and SendTo and Broadcast share it: {0, 2} fails the first and third
    // send from now, an empty set with `from` 1 lets one through and fails the rest, and an empty
    // set alone ends the failures.
    failing_ = std::move(which);
    failFrom_ = from;
    attempts_ = 0;
  }
  std::string failMessage = "Socket Error # 101\r\nNetwork is unreachable";

 private:
  void Fail() {
    const int n = attempts_++;
    if (failing_.count(n) || (failFrom_ >= 0 && n >= failFrom_)) throw NetError(failMessage);
  }
  std::set<int> failing_;
  int failFrom_ = -1;
  int attempts_ = 0;
  struct Held {
    std::string data;
    Arrival from;
  };
  std::deque<Held> held;
};

// Where the server queues, this port drops: a reply or error that comes while the node is not
// listening is lost. The destination stays set across Close.
class ScriptedClient : public ClientPort {
 public:
  void SetSink(ClientSink* sink) override { sink_ = sink; }
  void Open() override {
    // An open client returns before openError is looked at, and `opens` counts only real openings.
    if (open_) return;
    if (!openError.empty()) throw NetError(openError);
    open_ = true;
    ++opens;
  }
  bool IsOpen() const override { return open_; }
  void SetDestination(const std::string& host, std::int32_t port) override {
    host_ = host;
    port_ = port;
  }
  void Send(const std::string& data) override {
    if (!sendError.empty()) throw NetError(sendError);
    sent.push_back({host_, static_cast<std::uint16_t>(port_), data});
  }
  void Listen(bool on) override { listening_ = on; }
  void Close() override {
    listening_ = false;
    open_ = false;
    // Counted even when the client was not open.
    ++closes;
  }
  // The node waits for a reply.
  bool Waiting() const { return listening_; }

  // A datagram reaching the client socket now.
  void Reply(const std::string& data, const std::string& fromIp) {
    if (listening_ && sink_) sink_->OnClientDatagram(data, fromIp);
  }
  void Error(const std::string& message) {
    if (listening_ && sink_) sink_->OnClientError(message);
  }

  std::vector<Sent> sent;
  std::string openError, sendError;
  int opens = 0, closes = 0;

 private:
  ClientSink* sink_ = nullptr;
  bool open_ = false, listening_ = false;
  std::string host_;
  std::int32_t port_ = 0;
};

}  // namespace pulsefold::sim

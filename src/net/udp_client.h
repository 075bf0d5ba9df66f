// The client endpoint conClient: a UDP socket for the hand-overs, its replies read on the Qt loop.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "ring/datagram.h"
#include "ring/ports.h"

class QSocketNotifier;

namespace pulsefold {

class HeardPeers;

class UdpClient : public ClientPort {
 public:
  UdpClient();
  ~UdpClient() override;
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  void SetSink(ClientSink* sink) override { sink_ = sink; }
  // With `on`, Close keeps the socket for the next Open, which finds it as a fresh one would
  // (nothing waiting in it), as long as it met no error and the destination stays the same;
  // otherwise a new socket is made. A node then makes no socket per hand-over.
  void KeepBetweenUses(bool on) { keep_ = on; }
  // Token sends to a member in `heard` confirm its neighbour entry (MSG_CONFIRM).
  void ConfirmHeard(const HeardPeers* heard) { heard_ = heard; }
  void Open() override;
  bool IsOpen() const override { return fd_ >= 0 && !parked_; }
  // A dotted IPv4 address only: no name lookup. Anything else makes Send fail.
  void SetDestination(const std::string& host, std::int32_t port) override;
  void Send(const std::string& data) override;
  void Listen(bool on) override;
  void DeliverWaiting() override;
  void Close() override;

  // The socket's local port once it has sent; 0 before.
  std::uint16_t LocalPort() const;

 private:
  void OnReadable();
  // Empties the socket's error queue. `relevant`: the first refusal from the destination.
  struct QueuedErrors {
    bool any = false;
    std::optional<int> relevant;
  };
  QueuedErrors TakeQueuedErrors();
  void Fail(int errorNumber);
  void MakeSocket();
  void DropSocket();
  // Reads and drops what reached the socket while it was kept.
  void DropWaiting();

  int fd_ = -1;
  const HeardPeers* heard_ = nullptr;
  bool keep_ = false;
  bool parked_ = false;                  // closed for the ring, kept for the next Open
  bool tainted_ = false;                 // met an error: not kept
  std::optional<std::uint32_t> sentTo_;  // the destination of its sends
  std::uint16_t sentPort_ = 0;
  QSocketNotifier* notifier_ = nullptr;  // owned
  ClientSink* sink_ = nullptr;
  bool listening_ = false;
  std::string host_;
  std::int32_t port_ = 0;
  std::optional<std::uint32_t> destination_;
  std::array<char, kMaxDatagram> buffer_;
};

}  // namespace pulsefold

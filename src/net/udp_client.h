// The client endpoint conClient: one UDP socket per hand-over, its replies read on the Qt loop.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "ring/datagram.h"
#include "ring/ports.h"

class QSocketNotifier;

namespace pulsefold {

class UdpClient : public ClientPort {
 public:
  UdpClient();
  ~UdpClient() override;
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  void SetSink(ClientSink* sink) override { sink_ = sink; }
  void Open() override;
  bool IsOpen() const override { return fd_ >= 0; }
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

  int fd_ = -1;
  QSocketNotifier* notifier_ = nullptr;  // owned
  ClientSink* sink_ = nullptr;
  bool listening_ = false;
  std::string host_;
  std::int32_t port_ = 0;
  std::optional<std::uint32_t> destination_;
  std::array<char, kMaxDatagram> buffer_;
};

}  // namespace pulsefold

// The contract's lab on the virtual LAN: hosts 10.77.0.1, ... with bare endpoints; peers sit at
// addresses no host holds, so what is sent to them is kept among the LAN's strays.
#include <cstddef>

#include "lab.h"
#include "sim/scheduler.h"
#include "sim/virtual_lan.h"

namespace pulsefold::contract {
namespace {

// Implements the lab by forwarding to one simulated LAN, which LanLab owns and its peers borrow. A
// peer sends by injecting a datagram under its own address and receives by scanning the LAN's
// shared stray list for that address. RunUntil and RunFor drive that same LAN.
class LanPeer : public Peer {
 public:
  LanPeer(sim::VirtualLan& lan, std::string ip) : lan_(lan), ip_(std::move(ip)) {}
  std::string Ip() const override { return ip_; }
  std::uint16_t Port() const override { return 40000; }
  void SendTo(const std::string& ip, std::uint16_t port, const std::string& data) override {
    lan_.Inject(ip_, Port(), ip, port, data);
  }
  std::optional<Datagram> TryReceive() override {
    const auto& strays = lan_.Strays();
    // The cursor also passes strays meant for others, so a later call resumes after them; nothing
    // is removed, so peers don't take each other's datagrams.
    while (next_ < strays.size()) {
      const auto& s = strays[next_++];
      if (s.toIp == ip_ && s.toPort == Port()) return Datagram{s.data, s.fromIp, s.fromPort};
    }
    return std::nullopt;
  }

 private:
  // Borrowed from the lab, so a peer must not outlive it.
  sim::VirtualLan& lan_;
  std::string ip_;
  std::size_t next_ = 0;
};

sim::SegmentOptions Options() {
  sim::SegmentOptions o;
  o.refuseClosedPorts = true;  // as a Linux host does
  return o;
}

class LanLab : public Lab {
 public:
  LanLab() : lan_(sched_, Options()) {
    // Adding in this order puts host k at ends_[k - 1].
    for (int k = 1; k <= kHosts; ++k) {
      lan_.AddHost(HostIp(k), "");
      ends_.push_back(lan_.StartBare(k));
    }
  }
  std::string HostIp(int host) const override { return "10.77.0." + std::to_string(host); }
  // Host 3 is ends_[2]; host 0 or 4 makes at() throw.
  ServerPort& Server(int host) override { return *ends_.at(host - 1).server; }
  ClientPort& Client(int host) override { return *ends_.at(host - 1).client; }
  std::uint16_t OwnAddressPort(int host) const override { return lan_.OwnAddressPort(host); }
  std::uint16_t RingPort(int host) const override { return lan_.RingPort(host); }
  std::uint16_t ClosedPort(int) override { return 9; }  // below the ports the LAN hands out
  std::string ForeignIp() const override { return "192.0.2.1"; }
  std::unique_ptr<Peer> MakePeer() override {
    return std::make_unique<LanPeer>(lan_, "10.77.1." + std::to_string(++peers_));
  }
  bool CanBroadcast() const override { return true; }
  bool RunUntil(const std::function<bool()>& done, int maxMs) override {
    return lan_.RunUntil(done, maxMs);
  }
  void RunFor(int ms) override { lan_.RunFor(ms); }

 private:
  // Declared before lan_, whose constructor takes it, so it is built first and destroyed later.
  sim::Scheduler sched_;
  sim::VirtualLan lan_;
  std::vector<sim::VirtualLan::Endpoints> ends_;
  int peers_ = 0;
};

}  // namespace

std::unique_ptr<Lab> MakeVirtualLab() { return std::make_unique<LanLab>(); }

}  // namespace pulsefold::contract

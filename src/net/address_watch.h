// This host's interface addresses, renewed when the kernel announces a change.
#pragma once

#include <cstdint>
#include <vector>

class QSocketNotifier;

namespace pulsefold {

// The addresses come from one getifaddrs at the start and again after each rtnetlink address
// or link event, never on a timer: a sender check then costs a lookup in a short list. Events
// are read on the Qt loop once Watch has been called; a check also reads those still queued,
// so that an address added or removed just before a datagram counts for it.
class AddressWatch {
 public:
  AddressWatch();
  ~AddressWatch();
  AddressWatch(const AddressWatch&) = delete;
  AddressWatch& operator=(const AddressWatch&) = delete;

  // Reads events as they come, on the Qt loop of the calling thread.
  void Watch();
  bool Contains(std::uint32_t ipv4);
  // How often the addresses were read, for tests.
  std::uint64_t Reads() const { return reads_; }

 private:
  // Empties the event queue; true when any event (or an overflow) was in it.
  bool DrainEvents();
  void Renew();

  int fd_ = -1;                          // -1: no rtnetlink socket, every check reads the addresses
  QSocketNotifier* notifier_ = nullptr;  // owned
  std::vector<std::uint32_t> addresses_;
  bool stale_ = true;
  std::uint64_t reads_ = 0;
};

}  // namespace pulsefold

// The failures of the two endpoints, worded as the operator sees them. The socket adapters and
// the virtual LAN both raise these, so that a ring behaves alike on either.
#pragma once

#include <cstdint>
#include <string>

#include "ring/ports.h"

namespace pulsefold::errors {

// "Socket Error # n" CR LF and the system's text for error number n (errno).
NetError Socket(int errorNumber);
// The system's text for an error number.
std::string SystemText(int errorNumber);

NetError PortInUse();  // binding the ring port
NetError OwnAddressNotDotted(const std::string& ownIp);
NetError PortOutOfRange(std::int64_t port);  // binding
NetError DestinationNotDotted(const std::string& host);
NetError DestinationPortOutOfRange(std::int64_t port);
NetError NotOpen(bool server);
NetError TooBig();                   // a datagram larger than the network takes
NetError PartlySent();               // the system took part of a datagram
NetError NoSocket(int errorNumber);  // no socket to be had: no number for panel 0

}  // namespace pulsefold::errors

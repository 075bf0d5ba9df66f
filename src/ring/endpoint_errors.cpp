/*
 * Builds the NetError values for endpoint failures. Each function returns its error instead of
 * throwing it, so the caller decides when to raise it. Socket alone uses the numbered layout; the
 * others give plain sentences.
 */
#include "ring/endpoint_errors.h"

#include <system_error>

namespace pulsefold {

// Panel 0 reads the number out of this layout, so prefix and line break must stay: 98 and "T" give
// "Socket Error # 98", CR LF, "T".
std::string SocketErrorMessage(int errorNumber, const std::string& text) {
  return "Socket Error # " + std::to_string(errorNumber) + "\r\n" + text;
}

namespace errors {

// The generic category words POSIX errno values, so other numbering schemes do not belong here.
std::string SystemText(int errorNumber) { return std::generic_category().message(errorNumber); }

NetError Socket(int errorNumber) {
  return NetError(SocketErrorMessage(errorNumber, SystemText(errorNumber)));
}

NetError PortInUse() {
  return NetError("Could not bind socket. Address and port are already in use.");
}

NetError OwnAddressNotDotted(const std::string& ownIp) {
  return NetError("Could not bind socket. The own address \"" + ownIp +
                  "\" is not a dotted IPv4 address.");
}

NetError PortOutOfRange(std::int64_t port) {
  return NetError("Could not bind socket. Port " + std::to_string(port) + " is out of range.");
}

NetError DestinationNotDotted(const std::string& host) {
  return NetError("Cannot send to \"" + host + "\": not a dotted IPv4 address.");
}

NetError DestinationPortOutOfRange(std::int64_t port) {
  return NetError("Cannot send to port " + std::to_string(port) + ": out of range.");
}

NetError NotOpen(bool server) {
  return NetError(server ? "The server endpoint is not open." : "The client endpoint is not open.");
}

NetError TooBig() { return NetError("Package Size Too Big."); }

NetError PartlySent() { return NetError("Not all bytes sent."); }

NetError NoSocket(int errorNumber) {
  return NetError("Cannot allocate socket. " + SystemText(errorNumber) + ".");
}

}  // namespace errors
}  // namespace pulsefold

// Small helpers over BSD sockets shared by the two UDP endpoints.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "ring/ports.h"

namespace pulsefold::net {

sockaddr_in MakeAddress(std::uint32_t ipv4, std::uint16_t port);
std::uint32_t AddressOf(const sockaddr_in& a);

// A non-blocking, close-on-exec UDP socket; throws NetError.
int OpenUdpSocket();

// The failure of a send with error `errorNumber`, as the ring words it.
NetError SendError(int errorNumber);

// Sends one datagram. Returns 0, the error number, or -1 when only part was sent.
int TrySend(int fd, const sockaddr_in& to, const std::string& data);

// Sends one datagram; throws NetError with the messages the ring shows for a failed send.
void SendDatagram(int fd, const sockaddr_in& to, const std::string& data);

// Closes `fd` if open and sets it to -1.
void CloseSocket(int& fd);

}  // namespace pulsefold::net

// Small helpers over BSD sockets shared by the two UDP endpoints.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ring/ports.h"

namespace pulsefold::net {

sockaddr_in MakeAddress(std::uint32_t ipv4, std::uint16_t port);
std::uint32_t AddressOf(const sockaddr_in& a);

// A non-blocking, close-on-exec UDP socket; throws NetError.
int OpenUdpSocket();

// The failure of a send with error `errorNumber`, as the ring words it.
NetError SendError(int errorNumber);

// Sends one datagram. Returns 0, the error number, or -1 when only part was sent. `flags`:
// sendto's (MSG_CONFIRM).
int TrySend(int fd, const sockaddr_in& to, const std::string& data, int flags = 0);

// Sends one datagram out of interface `ifindex` with source address `source` (IP_PKTINFO:
// a broadcast leaves there whatever the routing table says). Returns as TrySend.
int TrySendVia(int fd, const sockaddr_in& to, const std::string& data, unsigned ifindex,
               std::uint32_t source);

// Sends `data` to each of `to` at `port`, in batches; a failed send is counted and the rest
// still go. When the send buffer is full it waits for room, at most `waitBudgetMs` in all.
// Returns the number of addresses the datagram could not be sent to. `confirms(address)`:
// whether the send to it carries MSG_CONFIRM (none: no send does).
std::size_t SendToEach(int fd, const std::vector<std::uint32_t>& to, std::uint16_t port,
                       const std::string& data, int waitBudgetMs,
                       const std::function<bool(std::uint32_t)>& confirms = {});

// Sends one datagram; throws NetError with the messages the ring shows for a failed send.
void SendDatagram(int fd, const sockaddr_in& to, const std::string& data);

// Closes `fd` if open and sets it to -1.
void CloseSocket(int& fd);

}  // namespace pulsefold::net

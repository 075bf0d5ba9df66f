// This host's own address when the configuration gives none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ring/node_state.h"

namespace pulsefold {

// The host name's IPv4 addresses in the resolver's order (empty when it cannot be resolved).
std::vector<std::uint32_t> ResolverAddresses();
// The IPv4 addresses of this host's interfaces that are up, loopback included.
std::vector<std::uint32_t> InterfaceAddresses();
// The index of the interface that is up and holds `ipv4`; 0 when none does.
unsigned InterfaceIndexOf(std::uint32_t ipv4);

// The choice, in this order: the last resolver address that is a member of `ringList`, the
// first interface address that is a member, the last resolver address, the first interface
// address; loopback addresses never (a loopback own address can match no member). A member is
// returned as the ring list writes it, so that it compares equal to its entry.
std::string ChooseLocalIP(const std::vector<std::uint32_t>& resolver,
                          const std::vector<std::uint32_t>& interfaces,
                          const std::string& ringList);

// ChooseLocalIP over this host's resolver and interfaces and the state's ServerList.
std::string GetLocalIP(const NodeState& state);

}  // namespace pulsefold

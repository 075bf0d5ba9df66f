/*
 * Gathers this host's IPv4 addresses from the resolver and from the interfaces, and picks one of
 * them as the node's own. GetLocalIP collects both lists afresh on each call and passes them to
 * ChooseLocalIP, which makes no system calls itself. Addresses are kept in host byte order, so the
 * lists compare directly with parsed ring entries. A failed system lookup gives an empty list or
 * index 0, not an exception.
 */
#include "net/local_ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "ring/ipv4.h"
#include "ring/ring_list.h"

namespace pulsefold {

std::vector<std::uint32_t> ResolverAddresses() {
  std::vector<std::uint32_t> result;
  char name[256] = {};
  // The last byte is held back and stays zero, so a name cut short is still terminated.
  if (::gethostname(name, sizeof name - 1) != 0) return result;
  // gethostbyname keeps the resolver's order (getaddrinfo would sort the addresses).
  std::vector<char> buffer(4096);
  hostent entry{};
  hostent* found = nullptr;
  int error = 0;
  // ERANGE means the answer did not fit. The six tries use 4096, 8192, and so on up to 131072
  // bytes.
  for (int tries = 0; tries < 6; ++tries) {
    const int rc = ::gethostbyname_r(name, &entry, buffer.data(), buffer.size(), &found, &error);
    if (rc != ERANGE) break;
    buffer.resize(buffer.size() * 2);
  }
  if (!found || found->h_addrtype != AF_INET || found->h_length != 4) return result;
  for (char** a = found->h_addr_list; *a; ++a) {
    in_addr addr;
    std::memcpy(&addr, *a, sizeof addr);
    result.push_back(ntohl(addr.s_addr));
  }
  return result;
}

std::vector<std::uint32_t> InterfaceAddresses() {
  std::vector<std::uint32_t> result;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return result;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    sockaddr_in a;
    std::memcpy(&a, i->ifa_addr, sizeof a);
    const std::uint32_t ip = ntohl(a.sin_addr.s_addr);
    // Duplicates keep their first position, because ChooseLocalIP takes the first match.
    if (std::find(result.begin(), result.end(), ip) == result.end()) result.push_back(ip);
  }
  ::freeifaddrs(list);
  return result;
}

unsigned InterfaceIndexOf(std::uint32_t ipv4) {
  unsigned index = 0;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return 0;
  for (const ifaddrs* i = list; i && index == 0; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    sockaddr_in a;
    std::memcpy(&a, i->ifa_addr, sizeof a);
    if (ntohl(a.sin_addr.s_addr) == ipv4) index = ::if_nametoindex(i->ifa_name);
  }
  ::freeifaddrs(list);
  return index;
}

std::string ChooseLocalIP(const std::vector<std::uint32_t>& resolver,
                          const std::vector<std::uint32_t>& interfaces,
                          const std::string& ringList) {
  std::vector<std::pair<std::uint32_t, std::string>> members;
  ForEachEntry(ringList, [&](std::string_view entry) {
    if (const auto ip = ParseIPv4(entry)) members.emplace_back(*ip, std::string(entry));
  });
  auto member = [&](std::uint32_t ip) -> std::optional<std::string> {
    for (const auto& [address, text] : members)
      if (address == ip) return text;
    return std::nullopt;
  };
  for (auto it = resolver.rbegin(); it != resolver.rend(); ++it)
    if (!IsLoopback(*it))
      if (auto text = member(*it)) return *text;
  for (std::uint32_t ip : interfaces)
    if (!IsLoopback(ip))
      if (auto text = member(ip)) return *text;
  for (auto it = resolver.rbegin(); it != resolver.rend(); ++it)
    if (!IsLoopback(*it) && *it != 0) return FormatIPv4(*it);
  for (std::uint32_t ip : interfaces)
    if (!IsLoopback(ip) && ip != 0) return FormatIPv4(ip);
  // Reached when both lists hold nothing but loopback or zero addresses.
  return {};
}

std::string GetLocalIP(const NodeState& state) {
  return ChooseLocalIP(ResolverAddresses(), InterfaceAddresses(), state.ServerList.str());
}

}  // namespace pulsefold

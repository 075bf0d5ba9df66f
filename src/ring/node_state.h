// The node state: plain fields, alive for the whole run, empty or 0 at creation. The two
// texts that come from datagrams share the datagram's bytes.
#pragma once

#include <cstdint>
#include <string>

#include "ring/ring_list.h"
#include "ring/shared_text.h"

namespace pulsefold {

// What every beat reads comes first, the flash's frame last (see RingNode's fields).
struct NodeState {
  SharedText ServerList;    // the ring list, rotated so that the member due next is first
  SharedText LastDatagram;  // repeat filter
  std::string NextNode;     // the member due next
  AliasTable AliasList;
  std::int32_t Port = 0;               // the ring port
  std::int32_t HeartbeatInterval = 0;  // ms the master keeps the token
  std::int32_t ReceiveTimeout = 0;     // ms per hand-over attempt; the watchdog runs 5x this
  std::int32_t MessageTime = 0;        // ms a notice stays up
  std::int32_t RetryCount = 0;         // attempts per hand-over
  std::string OwnIP;                   // this node's address as the ring list writes it
  std::string ShowMessage;             // "Y" switches the notices on
  std::string NetName;                 // the ring's display name
  int BeatFrame = 0;                   // 0..4, the heartbeat flash's tick
};

// What the configuration gives a node: Pulsefold.cfg's values, with the own address found
// when none is configured.
struct NodeConfig {
  std::string ServerList;  // the ring list as configured
  std::string OwnIP;
  std::int32_t Port = 0;
  std::int32_t HeartbeatInterval = 0;
  std::int32_t ReceiveTimeout = 0;
  std::int32_t MessageTime = 0;
  std::int32_t RetryCount = 0;
  std::string ShowMessage;
  std::string NetName;
  AliasTable AliasList;
};

// Status panel 1's text: the alias, two blanks and the address in brackets, or the address
// alone.
std::string OwnAddressPanel(const NodeState& state);

}  // namespace pulsefold

/*
 * Checks node and ring state against rules that must hold between events, and words the first
 * violation as text. BrokenInvariant looks at one node; RingInvariants hooks into the virtual LAN,
 * runs that check over its ready hosts and adds comparisons between hosts. OnHandled compares the
 * lists that hosts hold after the same beat, while CheckAll sweeps the current states. Both report
 * through Broken, which stamps the simulated time.
 */
#include "sim/invariants.h"

#include "ring/datagram.h"
#include "ring/ring_list.h"
#include "ring/status_display.h"

namespace pulsefold::sim {

std::optional<std::string> BrokenInvariant(const RingNode& node, const NodeSurroundings& around) {
  const NodeState& s = node.state();
  const StatusDisplay& d = node.display();
  // An accepted token of kMaxDatagram bytes without a comma gains one when rotated.
  if (s.ServerList.size() > kMaxDatagram + 1)
    return "ServerList of " + std::to_string(s.ServerList.size()) + " bytes";
  const bool running = node.HandOverRunning();
  if (running && node.tmrAutoSend().Enabled()) return "tmrAutoSend enabled in a hand-over";
  // An unset optional skips its check, so a caller fills in only what it can observe.
  if (around.serverPaused && *around.serverPaused != running)
    return "receiving does not follow the hand-over";
  if (around.clientListening && *around.clientListening != running)
    return "the client listens outside a hand-over, or not during one";
  if (around.alarmArmed && *around.alarmArmed != node.NextDeadline().has_value())
    return "the alarm does not follow the node's deadline";
  if (s.BeatFrame < 0 || s.BeatFrame > 4) return "BeatFrame " + std::to_string(s.BeatFrame);
  // Comparing pairs without regard to case means "Host1" and "HOST1" count as the same entry.
  for (std::size_t i = 0; i < d.lstOffline.size(); ++i)
    for (std::size_t j = i + 1; j < d.lstOffline.size(); ++j)
      if (EqualsIgnoreCase(d.lstOffline[i], d.lstOffline[j]))
        return "lstOffline holds " + d.lstOffline[i] + " twice";
  if (d.lstMessage.size() > kMaxLogLines) return "the log keeps more than 27 lines";
  // Equal neighbouring keys are allowed; only a decrease breaks the order.
  for (std::size_t i = 1; i < d.lstMessage.size(); ++i)
    if (d.lstMessage[i].sortKey < d.lstMessage[i - 1].sortKey)
      return "the log is out of order at " + d.lstMessage[i].text;
  if (d.staStatus[0].size() > kMaxDatagram) return "panel 0 longer than a datagram";
  return std::nullopt;
}

namespace {
// Whether `list` stands in ring + "," + ring, without building that text: it runs after every
// event for every host.
bool IsRotation(const std::string& ring, const std::string& list) {
  // For ring "a,b,c" and list "b,c,a", n is 5 and p = 2 matches: head is 3, "b,c" equals the ring
  // from 2, the comma follows, and the last p - 1 = 1 character is "a".
  const std::size_t n = ring.size();
  if (list.size() != n) return false;
  if (list == ring) return true;
  for (std::size_t p = 1; p <= n; ++p) {
    const std::size_t head = n - p;  // ring from p, then the comma, then ring up to p - 1
    if (list.compare(0, head, ring, p, head) == 0 && list[head] == ',' &&
        list.compare(head + 1, p - 1, ring, 0, p - 1) == 0)
      return true;
  }
  return false;
}
}  // namespace

RingInvariants::RingInvariants(VirtualLan& lan, std::function<void(const std::string&)> onBroken)
    : lan_(lan), onBroken_(std::move(onBroken)) {
  lan.AddObserver(this);
  // The check captures `this` and is not withdrawn here, so this object must live as long as the
  // LAN runs checks.
  lan.AddCheck([this] { CheckAll(); });
}

void RingInvariants::OnHandled(int host, const std::string& data, const Arrival&, bool repeat,
                               bool dropped) {
  if (repeat || dropped || data.empty() || data[0] != 'B' || !lan_.Node(host)) return;
  const std::string list = lan_.Node(host)->state().ServerList.str();
  // emplace keeps the first host's entry for this exact beat text. Later hosts are compared with
  // that one, not with each other.
  auto [it, first] = afterBeat_.emplace(data, std::make_pair(host, list));
  if (!first && it->second.second != list)
    Broken("host " + std::to_string(host) + " holds \"" + list + "\" after beat \"" + data +
           "\"; host " + std::to_string(it->second.first) + " held \"" + it->second.second + "\"");
}

void RingInvariants::CheckAll() {
  // After a report the sweep stays off, so one fault does not repeat at every later event.
  if (broken_) return;
  for (int k = 1; k <= lan_.HostCount(); ++k) {
    const RingNode* node = lan_.Node(k);
    if (!node || !lan_.Ready(k)) continue;
    NodeSurroundings around;
    // Only the pause state is filled in, so the client and alarm checks are skipped on this path.
    around.serverPaused = lan_.Paused(k);
    if (const auto what = BrokenInvariant(*node, around))
      return Broken("host " + std::to_string(k) + ": " + *what);
    const std::string list = listsAreRotations ? node->state().ServerList.str() : std::string();
    // The count test comes before the lookup because operator[] would insert an empty ring for a
    // host that has none.
    if (listsAreRotations && ringOf.count(k) && !IsRotation(ringOf[k], list))
      return Broken("host " + std::to_string(k) + " holds \"" + list +
                    "\", no rotation of the ring");
  }
}

void RingInvariants::Broken(const std::string& what) {
  broken_ = true;
  onBroken_("at " + std::to_string(lan_.scheduler().NowMicros() / 1000.0) + " ms: " + what);
}

}  // namespace pulsefold::sim

#include "ring/ring_node.h"

#include <algorithm>

#include "ring/datagram.h"
#include "ring/ipv4.h"
#include "ring/ring_list.h"

namespace pulsefold {

namespace {
// Each timer runs at most once per call; handlers that arm another can add a few more.
constexpr int kMaxTimerRunsPerCall = 16;
constexpr std::uint32_t kLoopback = 0x7F000001;

std::shared_ptr<const std::vector<std::uint32_t>> SharedMembersOf(const std::string& list) {
  thread_local std::string lastList;
  thread_local std::weak_ptr<const std::vector<std::uint32_t>> last;
  if (auto members = last.lock(); members && list == lastList) return members;
  auto members = std::make_shared<const std::vector<std::uint32_t>>(MembersOf(list));
  lastList = list;
  last = members;
  return members;
}

bool Has(const std::vector<std::uint32_t>& sorted, std::uint32_t addr) {
  return std::binary_search(sorted.begin(), sorted.end(), addr);
}

// The nodes of a simulated ring are handed every beat in turn: what follows from the datagram
// alone is worked out for the first of them and kept for the next on this thread.

// ParseIPv4 of a sender's address.
std::optional<std::uint32_t> ParseSender(const std::string& ip) {
  thread_local std::string lastIp;
  thread_local std::optional<std::uint32_t> last;
  if (ip != lastIp) {
    last = ParseIPv4(ip);
    lastIp = ip;
  }
  return last;
}

// A datagram's ring list from `from` on, as ListFrom takes it.
struct ListReading {
  Payload payload;
  std::size_t from = 0;
  SharedText rotated;    // the list rotated once
  bool checked = false;  // a rotation of a ring list of two or more entries (listChecked_)
  std::string first;     // the list's first entry: a beat's master
  std::string next;      // the rotated list's first entry
};

const ListReading& ReadList(const Payload& data, std::size_t from) {
  thread_local ListReading r;
  if (r.payload == data && r.from == from) return r;
  const std::string_view list = std::string_view(*data).substr(from);
  r.payload = nullptr;
  r.rotated = SharedText(data, from);
  r.rotated.Rotate();
  // A list of one entry rotates into no ring list ("a,").
  r.checked = !list.empty() && list[0] != 'Z' && list.find(',') != std::string_view::npos;
  r.first = FirstEntry(list);
  r.next = r.rotated.FirstEntry();
  r.from = from;
  r.payload = data;
  return r;
}
}  // namespace

// Positions count from 1, with 0 for "not found". In "E # 42" followed by a CR, '#' is at 3 and
// the CR at 7, so count is 2 and the copy starts at index 4, giving "42". Without a CR the count
// is negative and the result empty.
std::string ErrorNumberOf(const std::string& message) {
  const auto hash = message.find('#');
  const auto cr = message.find('\r');
  const long h = hash == std::string::npos ? 0 : static_cast<long>(hash) + 1;
  const long r = cr == std::string::npos ? 0 : static_cast<long>(cr) + 1;
  const long count = r - h - 2;
  const auto start = static_cast<std::size_t>(h + 1);  // position h + 2, counted from 1
  if (count <= 0 || start >= message.size()) return {};
  return message.substr(start, static_cast<std::size_t>(count));
}

RingNode::RingNode(const NodePorts& ports)
    : ports_(ports),
      autoSend_(&armings_),
      watchdog_(&armings_),
      heartBeat_(&armings_),
      configured_(std::make_shared<const std::vector<std::uint32_t>>()) {
  autoSend_.SetInterval(1000, 0);
  watchdog_.SetInterval(5000, 0);
  heartBeat_.SetInterval(80, 0);
}

void RingNode::SetConfiguredMembers(const std::string& ringList) {
  configured_ = SharedMembersOf(ringList);
  listChecked_ = false;
}

std::string OwnAddressPanel(const NodeState& state) {
  const std::string alias = AliasOf(state.AliasList, state.OwnIP);
  if (alias != state.OwnIP) return alias + "  [" + state.OwnIP + "]";
  return state.OwnIP;
}

bool RingNode::Configure(const NodeConfig& config, std::int64_t nowUs) {
  now_ = nowUs;
  NodeState& s = state_;
  const bool reload = configuredOnce_;
  const bool rebind = reload && (config.OwnIP != s.OwnIP || config.Port != s.Port);
  if (!reload) {
    s.ServerList = config.ServerList;
    SetConfiguredMembers(config.ServerList);
  } else if (config.ServerList != configuredList_) {
    // The ring's list travels with the token and replaces each node's at every beat: a new
    // configured list takes effect when this node sends it.
    pendingList_ = config.ServerList;
    configured_ = SharedMembersOf(config.ServerList);
    currentStale_ = true;
  }
  configuredList_ = config.ServerList;
  configuredOnce_ = true;

  // Display names follow the new aliases.
  const AliasTable old = std::move(s.AliasList);
  s.AliasList = config.AliasList;
  const auto rename = [&](const std::string& name) {
    return AliasOf(s.AliasList, AddressOf(old, name));
  };
  if (reload && old != s.AliasList) {
    SetLabel(display_.lblActivMaster, rename(display_.lblActivMaster),
             DisplayElement::lblActivMaster);
    SetLabel(display_.lblNextMaster, rename(display_.lblNextMaster), DisplayElement::lblNextMaster);
    if (display_.lblBypass || !display_.lblByPassIP.empty()) {
      display_.lblByPassIP = rename(display_.lblByPassIP);
      ports_.op->DisplayChanged(DisplayElement::lblBypass);
    }
    if (!display_.lstOffline.empty()) {
      for (std::string& name : display_.lstOffline) name = rename(name);
      ports_.op->DisplayChanged(DisplayElement::lstOffline);
    }
  }

  s.OwnIP = config.OwnIP;
  s.Port = config.Port;
  s.HeartbeatInterval = config.HeartbeatInterval;
  s.ReceiveTimeout = config.ReceiveTimeout;
  s.MessageTime = config.MessageTime;
  s.RetryCount = config.RetryCount;
  s.ShowMessage = config.ShowMessage;
  s.NetName = config.NetName;
  SetStatusPanel(1, OwnAddressPanel(s));
  const std::int64_t period = static_cast<std::int64_t>(s.ReceiveTimeout) * 5;
  watchdog_.Retime(
      static_cast<std::int32_t>(std::clamp<std::int64_t>(period, INT32_MIN, INT32_MAX)), now_);
  autoSend_.Retime(s.HeartbeatInterval, now_);
  return rebind;
}

void RingNode::TakePendingList() {
  // With the member after this node first, as a token taken by this node leaves the list.
  const std::string list = std::move(*pendingList_);
  pendingList_.reset();
  std::vector<std::string_view> entries;
  ForEachEntry(list, [&entries](std::string_view e) { entries.push_back(e); });
  const auto own = std::find(entries.begin(), entries.end(), state_.OwnIP);
  std::string rotated;
  if (own != entries.end()) std::rotate(entries.begin(), own + 1, entries.end());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) rotated += ',';
    rotated += entries[i];
  }
  state_.ServerList = rotated;
  listChecked_ = false;
  currentStale_ = true;
  state_.NextNode = state_.ServerList.FirstEntry();
  SkipOwnAddress();
}

bool RingNode::BeginStop(std::int64_t nowUs) {
  now_ = nowUs;
  stopping_ = true;
  if (handOver_ == HandOver::Idle && autoSend_.Enabled()) {
    tmrAutoSendTimer();
  } else if (handOver_ == HandOver::Idle && lastBeatUs_ >= 0 && !state_.OwnIP.empty() &&
             state_.NextNode == state_.OwnIP) {
    // The master hands the token over once it has held it, or after its attempts.
    const std::int64_t wait = std::int64_t{std::max<std::int32_t>(0, state_.HeartbeatInterval)} +
                              std::int64_t{std::clamp<std::int32_t>(state_.RetryCount, 0, 1000)} *
                                  std::max<std::int32_t>(0, state_.ReceiveTimeout);
    if (lastBeatUs_ + wait * 1000 > now_) turnUntil_ = lastBeatUs_ + wait * 1000;
  }
  return Stopping();
}

bool RingNode::IsPeerPayload(const Payload& payload) const {
  // The last payload found to have a peer's shape. Its bytes never change, so another node
  // of this thread handed the same datagram (a simulated ring's beat) needs no check.
  thread_local Payload checked;
  if (payload == checked) return true;
  const std::string_view data = *payload;
  // The repeat filter holds only what passed before.
  if (data == state_.LastDatagram) return true;
  if (listChecked_ && state_.ServerList == (data[0] == 'B' ? data.substr(1) : data)) {
    checked = payload;  // a rotation of a checked ring list is one
    return true;
  }
  if (!IsRingPayload(data)) return false;
  checked = payload;
  return true;
}

// The list passed IsPeerPayload: a ring list, or the "Z..." of a stop.
void RingNode::ListFrom(const Payload& data, std::size_t from) {
  const ListReading& r = ReadList(data, from);
  state_.ServerList = r.rotated;
  currentStale_ = true;
  listChecked_ = r.checked;
}

bool RingNode::AcceptsSender(std::uint32_t addr) {
  // The configured members that the nodes of a simulated ring share, and the sender of the
  // beat they are handed in turn.
  thread_local std::shared_ptr<const std::vector<std::uint32_t>> lastMembers;
  thread_local std::uint32_t lastSender = 0;
  if (configured_ == lastMembers && addr == lastSender) return true;
  if (Has(*configured_, addr)) {
    lastMembers = configured_;
    lastSender = addr;
    return true;
  }
  if (currentStale_) {
    MembersInto(state_.ServerList.str(), current_);
    currentStale_ = false;
  }
  if (std::binary_search(current_.begin(), current_.end(), addr)) return true;
  // Last: the host's own addresses, which cost the endpoint a look at the kernel's news.
  return ports_.server->IsLocalAddress(addr);
}

std::int64_t RingNode::HeardSpanUs() const {
  // Two rounds of the ring, and the attempts of one hand-over that failed.
  const std::int64_t members =
      std::max<std::int64_t>(1, static_cast<std::int64_t>(configured_->size()));
  const std::int64_t interval = std::max<std::int32_t>(0, state_.HeartbeatInterval);
  const std::int64_t attempts = std::clamp<std::int32_t>(state_.RetryCount, 0, 1000);
  const std::int64_t timeout = std::max<std::int32_t>(0, state_.ReceiveTimeout);
  return (2 * members * interval + attempts * timeout) * 1000;
}

bool RingNode::IsThisNode(std::string_view address) const {
  if (!state_.OwnIP.empty() && address == state_.OwnIP) return true;
  const auto ip = ParseIPv4(address);
  return ip && ports_.server->IsLocalAddress(*ip);
}

// Two different local addresses count as one host, since a reply may leave through another address
// of this machine than the one the token was sent to.
bool RingNode::SameHost(const std::string& a, const std::string& b) const {
  const auto x = ParseIPv4(a), y = ParseIPv4(b);
  if (!x || !y) return false;
  if (*x == *y) return true;
  return ports_.server->IsLocalAddress(*x) && ports_.server->IsLocalAddress(*y);
}

// The operator port hears only of real changes, so a beat that repeats the same master causes no
// redraw.
void RingNode::SetLabel(std::string& field, const std::string& value, DisplayElement element) {
  if (field == value) return;
  field = value;
  ports_.op->DisplayChanged(element);
}

void RingNode::SetFlag(bool& field, bool value, DisplayElement element) {
  if (field == value) return;
  field = value;
  ports_.op->DisplayChanged(element);
}

void RingNode::SetHeartColor(Color c) {
  if (display_.panHeartBeat == c) return;
  display_.panHeartBeat = c;
  ports_.op->DisplayChanged(DisplayElement::panHeartBeat);
}

// Unlike the labels, the image goes to the port on each call, even when it has not changed.
void RingNode::SetTray(TrayImage image) {
  display_.trayIcon = image;
  ports_.op->SetTrayIcon(image);
}

void RingNode::Emit(RingEventKind kind, const std::string& address, const std::string& name,
                    const std::string& text, std::uint16_t port) {
  if (ports_.events) ports_.events->OnRingEvent({kind, address, name, text, port});
}

void RingNode::SetStatusPanel(int index, const std::string& text) {
  SetLabel(display_.staStatus[index == 0 ? 0 : 1], text,
           index == 0 ? DisplayElement::staStatus0 : DisplayElement::staStatus1);
}

void RingNode::ShowNotice(Color color, const std::string& text) {
  ports_.op->ShowNotice(color, text);
}

void RingNode::ReportConfigError(const std::string& notice) {
  ShowNotice(Color::Yellow, notice);
  Emit(RingEventKind::ConfigError, {}, {}, notice);
}

void RingNode::AddLogMessage(const std::string& text) {
  const std::string line = AppendLogLine(display_.lstMessage, ports_.clock->Now(), text);
  ports_.op->LogAdded(line);
  ports_.op->DisplayChanged(DisplayElement::lstMessage);
}

// --- datagrams ---------------------------------------------------------------------------------

void RingNode::conServerUDPRead(std::int64_t nowUs, const Payload& payload, const Arrival& from) {
  now_ = nowUs;
  if (!payload) return;
  const std::string_view data = *payload;
  if (data.empty() || data.size() > kMaxDatagram) return;
  // The server endpoint holds datagrams back while a hand-over runs; one that comes all the
  // same is not handled, as if the thread were blocked.
  const auto sender = handOver_ == HandOver::Idle ? ParseSender(from.peerIp) : std::nullopt;
  if (!sender || !AcceptsSender(*sender)) {
    ++counters_.dropped;
    return;
  }
  // A member's address is trusted only with what peers send: a stray program on a member's
  // host would otherwise hand out its text as the ring list, and the ring would stop.
  if (!IsPeerPayload(payload)) {
    ++counters_.malformed;
    return;
  }
  // Before the answer: the "OK" to a token's sender may confirm it as reachable.
  ports_.server->PeerHeard(*sender, now_ + HeardSpanUs());
  ++counters_.handled;
  try {
    switch (ClassifyDatagram(payload, state_.LastDatagram)) {
      case DatagramKind::Token:
      case DatagramKind::TokenStop:
        if (Stale(from)) {
          ++counters_.staleTokens;
          break;
        }
        OnToken(payload, from, KindOf(data) == DatagramKind::TokenStop);
        break;
      case DatagramKind::Beat:
        OnBeat(payload, from);
        break;
      case DatagramKind::Bypass:
        OnBypass(BypassAddress(data), from);
        break;
      case DatagramKind::Retry:
        OnRetryNotice(from);
        break;
      case DatagramKind::Empty:
      case DatagramKind::Repeat:
      case DatagramKind::Reset:
        break;
    }
  } catch (const std::exception&) {
    // The handling ends where it failed; the watchdog restarts all the same.
  }
  watchdog_.Disable();
  watchdog_.Enable(now_);
}

bool RingNode::Stale(const Arrival& from) const {
  // Its sender has given up on that attempt (after a stall of this process, say): an answer
  // could only end a later attempt, which brings a copy of its own, and a beat now would tell
  // the ring of a hand-over that has gone elsewhere.
  if (from.arrivedUs < 0 || state_.ReceiveTimeout <= 0) return false;
  return now_ - from.arrivedUs > std::int64_t{state_.ReceiveTimeout} * 1000;
}

// Whether `address` is the host the last token taken came from (SameHost, with less work: it
// runs for every beat).
bool RingNode::TakenFrom(const std::string& address) const {
  if (address == taken_->from) return true;
  return !taken_->spelledSo && SameHost(address, taken_->from);
}

void RingNode::OnToken(const Payload& data, const Arrival& from, bool stop) {
  // A node on its way out takes none, save the one it waits for to hand on.
  if (stopping_ && !turnUntil_) return;
  if (taken_ && taken_->retried && taken_->token == *data && TakenFrom(from.peerIp)) {
    // The sender missed the answer: it hears it again, but the token was taken once.
    ports_.server->SendTo(from.peerIp, from.peerPort, std::string(kReply));
    taken_->retried = false;
    ++counters_.repeatsAnswered;
    return;
  }
  ports_.server->SendTo(from.peerIp, from.peerPort, std::string(kReply));
  Announce(from.localPort, SharedText(data, 0), MakeBeat(*data));
  ListFrom(data, 0);
  state_.NextNode = state_.ServerList.FirstEntry();
  autoSend_.Enable(now_);
  lastMaster_ = from.peerIp;
  ++counters_.tokensTaken;
  if (!taken_) taken_.emplace();
  taken_->token = SharedText(data, 0);
  taken_->from = from.peerIp;
  // The sender stands last in its token, unless it has just bypassed a member.
  const std::string_view list = *data;
  taken_->spelledSo = list.substr(list.rfind(',') + 1) == from.peerIp;
  taken_->retried = false;
  if (ports_.events)
    Emit(RingEventKind::TokenTaken, from.peerIp, AliasOf(state_.AliasList, from.peerIp), {},
         from.peerPort);
  if (stop) {
    autoSend_.Disable();
    state_.ServerList.clear();
    listChecked_ = false;
    Emit(RingEventKind::Stopped, from.peerIp, AliasOf(state_.AliasList, from.peerIp));
  }
  if (std::exchange(turnUntil_, 0) && autoSend_.Enabled()) tmrAutoSendTimer();
}

void RingNode::OnBeat(const Payload& data, const Arrival& from) {
  const std::string_view list = std::string_view(*data).substr(1);
  const AliasTable& aliases = state_.AliasList;
  SetFlag(display_.lblRetry, false, DisplayElement::lblRetry);
  lastBeatUs_ = now_;
  // Another master's beat while this node waits for its turn: the ring went past it.
  turnUntil_ = 0;
  if (flashTicks_) heartBeat_.Enable(now_);
  SetHeartColor(Color::Lime);
  SetTray(TrayImage::OK1);
  // A master that sees another node's hand-over drops its own token; its own beat does not.
  if (autoSend_.Enabled() && !state_.ServerList.EqualsRotated(list)) autoSend_.Disable();
  const std::string masterIp = ReadList(data, 1).first;
  if (taken_ && TakenFrom(masterIp)) taken_.reset();
  const std::string previous =
      lastMaster_.empty() ? AddressOf(aliases, display_.lblActivMaster) : std::move(lastMaster_);
  lastMaster_ = masterIp;
  const std::string master = AliasOf(aliases, masterIp);
  SetLabel(display_.lblActivMaster, master, DisplayElement::lblActivMaster);
  ListFrom(data, 1);
  const int at = FindOffline(display_, master);
  if (at >= 0) {
    display_.lstOffline.erase(display_.lstOffline.begin() + at);
    ports_.op->DisplayChanged(DisplayElement::lstOffline);
    AddLogMessage("Connected : " + AliasOf(aliases, previous) + " to " + master);
    ShowNotice(Color::Lime, master + " ONLINE");
    Emit(RingEventKind::Online, masterIp, master, master + " ONLINE");
  }
  state_.NextNode = ReadList(data, 1).next;  // ServerList's first entry
  SetLabel(display_.lblNextMaster, AliasOf(aliases, state_.NextNode),
           DisplayElement::lblNextMaster);
  SetFlag(display_.lblBypass, false, DisplayElement::lblBypass);
  ++counters_.beats;
  if (ports_.events && ports_.events->WantsBeats()) Emit(RingEventKind::Beat, masterIp, master);
  // The beat of another member that took a stop carries it; this node told of its own stop
  // with the token.
  if (!list.empty() && list[0] == 'Z' && !IsThisNode(from.peerIp))
    Emit(RingEventKind::Stopped, from.peerIp, AliasOf(aliases, from.peerIp));
}

void RingNode::OnBypass(std::string_view address, const Arrival& from) {
  const AliasTable& aliases = state_.AliasList;
  const std::string name = AliasOf(aliases, address);
  SetFlag(display_.lblRetry, false, DisplayElement::lblRetry);
  // The master that sent the notice has skipped the member already. It may not know itself
  // as active master yet (a restart shows no beat), so its own host counts too.
  const auto sender = ParseIPv4(from.peerIp);
  const bool fromThisHost = sender && ports_.server->IsLocalAddress(*sender);
  lastMaster_ = fromThisHost ? state_.OwnIP : from.peerIp;
  const std::string line =
      "Broken : " + AliasOf(aliases, lastMaster_) + " to " + AliasOf(aliases, TrimControl(address));
  // A node never reports itself offline: a notice that names it says only that the others
  // could not reach it (its address was gone a moment, say), and it knows it is here.
  if (!IsThisNode(address) && FindOffline(display_, name) < 0) {
    display_.lstOffline.push_back(name);
    ports_.op->DisplayChanged(DisplayElement::lstOffline);
    AddLogMessage(line);
    ShowNotice(Color::Red, name + " OFFLINE");
    Emit(RingEventKind::Offline, std::string(address), name, name + " OFFLINE");
  }
  if (flashTicks_) heartBeat_.Enable(now_);
  SetHeartColor(Color::Red);
  SetTray(TrayImage::Error);
  if (display_.lblByPassIP != name || !display_.lblBypass) {
    display_.lblByPassIP = name;
    display_.lblBypass = true;
    ports_.op->DisplayChanged(DisplayElement::lblBypass);
  }
  if (AddressOf(aliases, display_.lblActivMaster) != state_.OwnIP && !fromThisHost) AdvanceList();
  SetLabel(display_.lblNextMaster, AliasOf(aliases, state_.NextNode),
           DisplayElement::lblNextMaster);
}

void RingNode::OnRetryNotice(const Arrival& from) {
  if (taken_ && TakenFrom(from.peerIp)) taken_->retried = true;
  SetFlag(display_.lblRetry, true, DisplayElement::lblRetry);
}

// Turning the list and taking its first entry belong together: the token sent is the list, and its
// receiver expects to stand first in it.
void RingNode::AdvanceList() {
  state_.ServerList.Rotate();
  state_.NextNode = state_.ServerList.FirstEntry();
}

// In a ring of two, node a holding "b,a" bypasses b and gets "a,b", which names itself. One more
// turn gives "b,a", so it tries b again instead of sending to itself.
void RingNode::SkipOwnAddress() {
  // Bounded: a list made only of the own address would otherwise turn for ever.
  const std::size_t entries = EntryCount(state_.ServerList.str());
  for (std::size_t i = 0; i < entries && state_.NextNode == state_.OwnIP; ++i) AdvanceList();
}

void RingNode::Announce(std::uint16_t port, const SharedText& list, const std::string& data) {
  if (!unicast_) {
    ports_.server->Broadcast(port, data);
    return;
  }
  // Only to configured members: a token's list comes from the wire, and would otherwise
  // have this node send to any address it names. This node sees its own beat and notices as
  // it does a broadcast; without a usable own address, through loopback.
  MembersInto(list.str(), fanOut_);
  std::erase_if(fanOut_, [this](std::uint32_t a) { return !Has(*configured_, a); });
  const std::uint32_t self = ParseIPv4(state_.OwnIP).value_or(kLoopback);
  const auto at = std::lower_bound(fanOut_.begin(), fanOut_.end(), self);
  if (at == fanOut_.end() || *at != self) fanOut_.insert(at, self);
  counters_.unicastSendErrors += ports_.server->SendToEach(fanOut_, port, data);
}

// --- timers ------------------------------------------------------------------------------------

void RingNode::OnDeadline(std::int64_t nowUs) {
  now_ = nowUs;
  if (handOver_ == HandOver::Waiting) {
    if (replyDeadline_ && *replyDeadline_ <= now_) AttemptEnded(std::string());
    return;
  }
  if (handOver_ != HandOver::Idle) return;
  if (turnUntil_ && turnUntil_ <= now_) turnUntil_ = 0;  // no token came: the node is done
  RunDueTimers();
}

bool RingNode::OnFlashFrame(std::int64_t nowUs) {
  // RunDueTimers without its search: no other timer is due, and a frame arms none.
  if (handOver_ != HandOver::Idle || serverResumed_ || !heartBeat_.Due(nowUs) ||
      autoSend_.Due(nowUs) || watchdog_.Due(nowUs))
    return false;
  now_ = nowUs;
  heartBeat_.Fired(now_);
  tmrHeartBeatTimer();
  return true;
}

int RingNode::LoneFlashFrames(std::int64_t atUs, std::optional<std::int64_t>* then) const {
  if (handOver_ != HandOver::Idle || serverResumed_ || !heartBeat_.Deadline() ||
      *heartBeat_.Deadline() != atUs)
    return 0;
  std::optional<std::int64_t> other = autoSend_.Deadline();
  if (const auto w = watchdog_.Deadline(); w && (!other || *w < *other)) other = w;
  // After the last, the flash has ended or its next frame comes no earlier than the others.
  *then = other;
  // Frames 0 to 3 show a picture, frame 4 ends the flash (tmrHeartBeatTimer).
  const int frame = state_.BeatFrame < 0 || state_.BeatFrame > 4 ? 0 : state_.BeatFrame;
  const std::int64_t periodUs = std::int64_t{heartBeat_.Interval()} * 1000;
  int n = 0;
  for (std::int64_t t = atUs; n < 5 - frame && (!other || t < *other); t += periodUs) ++n;
  return n;
}

void RingNode::RunDueTimers() {
  TimerSchedule* const timers[] = {&autoSend_, &watchdog_, &heartBeat_};
  // A hand-over that ended here leaves the rest to the driver: what arrived meanwhile first.
  for (int runs = 0; runs < kMaxTimerRunsPerCall && handOver_ == HandOver::Idle && !serverResumed_;
       ++runs) {
    // The earliest deadline first; timers due at the same instant in the order they were armed.
    TimerSchedule* due = nullptr;
    std::int64_t dueAt = 0;
    for (TimerSchedule* t : timers) {
      if (!t->Due(now_)) continue;
      const std::int64_t at = *t->Deadline();
      if (!due || at < dueAt || (at == dueAt && t->ArmedAt() < due->ArmedAt())) {
        due = t;
        dueAt = at;
      }
    }
    if (!due) return;
    due->Fired(now_);
    if (due == &autoSend_)
      tmrAutoSendTimer();
    else if (due == &watchdog_)
      tmrWatchdogTimer();
    else
      tmrHeartBeatTimer();
  }
}

void RingNode::tmrWatchdogTimer() {
  ++counters_.silences;
  state_.NextNode = state_.ServerList.FirstEntry();
  state_.ServerList.Rotate();
  if (state_.NextNode != state_.OwnIP || stopping_) return;
  state_.NextNode = state_.ServerList.FirstEntry();
  autoSend_.Enable(now_);
  lastMaster_ = state_.OwnIP;
  AddLogMessage("Reanimate Heartbeat !");
  ShowNotice(Color::Yellow, "Reanimate Heartbeat !");
  ++counters_.restarts;
  Emit(RingEventKind::Reanimate, state_.OwnIP, AliasOf(state_.AliasList, state_.OwnIP),
       "Reanimate Heartbeat !");
}

void RingNode::tmrHeartBeatTimer() {
  static constexpr TrayImage kFrames[] = {TrayImage::Ok2, TrayImage::OK3, TrayImage::OK4,
                                          TrayImage::OK5};
  int& frame = state_.BeatFrame;
  // BeatFrame lives in state that outside code can change, and it indexes kFrames below. Ticks 0
  // to 3 show a frame and the fifth ends the flash.
  if (frame < 0 || frame > 4) frame = 0;
  if (frame <= 3) {
    SetTray(kFrames[frame]);
    ++frame;
    return;
  }
  heartBeat_.Disable();
  frame = 0;
  SetHeartColor(Color::ButtonFace);
  SetTray(TrayImage::Nothing);
}

// --- the hand-over -----------------------------------------------------------------------------

void RingNode::tmrAutoSendTimer() {
  autoSend_.Disable();
  if (pendingList_) TakePendingList();
  handOver_ = HandOver::Busy;
  ++counters_.handOvers;
  ports_.server->Pause();
  try {
    SetStatusPanel(0, "");
    ports_.client->Open();
    reply_.clear();
    attempt_ = 1;
    NextAttempt();
  } catch (const std::exception& e) {
    HandOverFailed(e.what());
  }
}

// Sends the next try or settles the result. With RetryCount 3, tries 1 to 3 are sent and attempt_
// 4 leads to the bypass; with 0 the member is bypassed without a send.
void RingNode::NextAttempt() {
  if (attempt_ <= state_.RetryCount && reply_ != kReply) {
    ports_.client->SetDestination(state_.NextNode, state_.Port);
    ports_.client->Send(state_.ServerList.str());
    handOver_ = HandOver::Waiting;
    // Milliseconds become microseconds in 64 bits: 500 gives 500000. A negative timeout counts as
    // 0.
    replyDeadline_ = now_ + std::int64_t{std::max<std::int32_t>(0, state_.ReceiveTimeout)} * 1000;
    ports_.client->Listen(true);
    return;
  }
  if (reply_ != kReply) {
    // Copied because AdvanceList overwrites NextNode, while the notice must name the member that
    // failed.
    const std::string failed = state_.NextNode;
    AdvanceList();
    ++counters_.bypasses;
    Announce(static_cast<std::uint16_t>(state_.Port), state_.ServerList, MakeBypass(failed));
    Emit(RingEventKind::Bypassed, failed, AliasOf(state_.AliasList, failed));
    SkipOwnAddress();
    // The token is still here, so it is offered to the next member when the timer fires. After an
    // "OK" the timer stays off, and the list turns when the new master's beat arrives.
    autoSend_.Enable(now_);
  } else {
    Emit(RingEventKind::HandedOn, state_.NextNode, AliasOf(state_.AliasList, state_.NextNode));
  }
  SetStatusPanel(0, reply_);
  ports_.client->Close();
  EndHandOver();
}

// A late datagram or one from another host is ignored without ending the attempt, so the wait runs
// on to its deadline.
void RingNode::OnClientDatagram(std::int64_t nowUs, const std::string& data,
                                const std::string& fromIp) {
  now_ = nowUs;
  if (handOver_ != HandOver::Waiting) return;
  // Only the member being handed the token may answer for it.
  if (!SameHost(fromIp, state_.NextNode)) return;
  AttemptEnded(data.size() > kMaxDatagram ? data.substr(0, kMaxDatagram) : data);
}

// Common end of a try, by reply or by timeout. Leaving Waiting first makes a further datagram or
// error for the same try have no effect.
void RingNode::AttemptEnded(const std::string& reply) {
  handOver_ = HandOver::Busy;
  replyDeadline_.reset();
  ports_.client->Listen(false);
  try {
    reply_ = reply;
    ++attempt_;
    if (reply_ != kReply) {
      Announce(static_cast<std::uint16_t>(state_.Port), state_.ServerList,
               std::string(kRetryNotice));
      SetFlag(display_.lblRetry, true, DisplayElement::lblRetry);
      ports_.op->Repaint();
      ++counters_.retries;
      Emit(RingEventKind::Retry, state_.NextNode, AliasOf(state_.AliasList, state_.NextNode));
    }
    NextAttempt();
  } catch (const std::exception& e) {
    HandOverFailed(e.what());
  }
}

// An error, unlike a timeout, uses up no further tries: the member is bypassed at once.
void RingNode::OnClientError(std::int64_t nowUs, const std::string& message) {
  now_ = nowUs;
  if (handOver_ != HandOver::Waiting) return;
  handOver_ = HandOver::Busy;
  replyDeadline_.reset();
  ports_.client->Listen(false);
  HandOverFailed(message);
}

void RingNode::HandOverFailed(const std::string& message) {
  handOver_ = HandOver::Busy;
  replyDeadline_.reset();
  ++counters_.bypasses;
  SetStatusPanel(0, ErrorNumberOf(message));
  const std::string failed = state_.NextNode;
  // A notice that cannot be sent must not stop the steps below, or the node would keep the token
  // with no timer to pass it on.
  try {
    Announce(static_cast<std::uint16_t>(state_.Port), state_.ServerList, MakeBypass(failed));
  } catch (const std::exception&) {
  }
  Emit(RingEventKind::Bypassed, failed, AliasOf(state_.AliasList, failed));
  AdvanceList();
  SkipOwnAddress();
  autoSend_.Enable(now_);
  EndHandOver();
}

void RingNode::EndHandOver() {
  handOver_ = HandOver::Idle;
  // Handed on or not, a stopping node keeps the token no longer.
  if (stopping_) autoSend_.Disable();
  // What arrived meanwhile comes first, in arrival order, then the timers that came due: the
  // driver hands them in once this call has returned.
  ports_.server->Resume();
  serverResumed_ = true;
}

}  // namespace pulsefold

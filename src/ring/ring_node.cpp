#include "ring/ring_node.h"

#include <algorithm>

#include "ring/datagram.h"
#include "ring/ipv4.h"
#include "ring/ring_list.h"

namespace pulsefold {

namespace {

constexpr std::size_t kMaxQueued = 4096;  // like a socket's receive buffer: beyond it, dropped

// Forwards to the adapter's timer, and forgets a pending expiry when the timer is disabled,
// as a platform timer drops its queued tick.
class GuardedTimer : public TimerPort {
 public:
  GuardedTimer(std::unique_ptr<TimerPort> inner, std::function<void()> onDisable)
      : inner_(std::move(inner)), onDisable_(std::move(onDisable)) {}
  void SetEnabled(bool on) override {
    if (!on) onDisable_();
    inner_->SetEnabled(on);
  }
  bool Enabled() const override { return inner_->Enabled(); }
  void SetInterval(std::int32_t ms) override { inner_->SetInterval(ms); }
  std::int32_t Interval() const override { return inner_->Interval(); }

 private:
  std::unique_ptr<TimerPort> inner_;
  std::function<void()> onDisable_;
};

}  // namespace

std::string SocketErrorMessage(int errorNumber, const std::string& text) {
  return "Socket Error # " + std::to_string(errorNumber) + "\r\n" + text;
}

const char* ColorName(Color c) {
  switch (c) {
    case Color::ButtonFace:
      return "buttonface";
    case Color::Lime:
      return "lime";
    case Color::Red:
      return "red";
    case Color::Yellow:
      return "yellow";
  }
  return "?";
}

const char* TrayImageName(TrayImage image) {
  switch (image) {
    case TrayImage::Normal:
      return "imgNormal";
    case TrayImage::Nothing:
      return "imgNothing";
    case TrayImage::Error:
      return "imgError";
    case TrayImage::OK1:
      return "imgOK1";
    case TrayImage::Ok2:
      return "imgOk2";
    case TrayImage::OK3:
      return "imgOK3";
    case TrayImage::OK4:
      return "imgOK4";
    case TrayImage::OK5:
      return "imgOK5";
  }
  return "?";
}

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

RingNode::RingNode(const NodePorts& ports) : ports_(ports) {
  auto make = [this](CoreTimer which) -> std::unique_ptr<TimerPort> {
    auto inner = ports_.timers->CreateTimer([this, which] { TimerFired(which); });
    return std::make_unique<GuardedTimer>(std::move(inner), [this, which] {
      dueTimers_.erase(std::remove(dueTimers_.begin(), dueTimers_.end(), which), dueTimers_.end());
    });
  };
  autoSend_ = make(CoreTimer::AutoSend);
  watchdog_ = make(CoreTimer::Watchdog);
  heartBeat_ = make(CoreTimer::HeartBeat);
  autoSend_->SetInterval(1000);
  watchdog_->SetInterval(5000);
  heartBeat_->SetInterval(80);
  ports_.server->SetSink(this);
  ports_.client->SetSink(this);
}

RingNode::~RingNode() {
  ports_.server->SetSink(nullptr);
  ports_.client->SetSink(nullptr);
}

void RingNode::SetConfiguredMembers(const std::string& ringList) {
  std::vector<std::uint32_t> members;
  std::string_view rest = ringList;
  while (true) {
    const auto p = rest.find(',');
    if (auto ip = ParseIPv4(rest.substr(0, p))) members.push_back(*ip);
    if (p == std::string_view::npos) break;
    rest.remove_prefix(p + 1);
  }
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  configured_ = std::move(members);
}

bool RingNode::AcceptsSender(const std::string& ip) const {
  const auto addr = ParseIPv4(ip);
  if (!addr) return false;
  if (ports_.server->IsLocalAddress(*addr)) return true;
  if (std::binary_search(configured_.begin(), configured_.end(), *addr)) return true;
  std::string_view rest = state_.ServerList;
  while (true) {
    const auto p = rest.find(',');
    if (ParseIPv4(rest.substr(0, p)) == addr) return true;
    if (p == std::string_view::npos) return false;
    rest.remove_prefix(p + 1);
  }
}

bool RingNode::SameHost(const std::string& a, const std::string& b) const {
  const auto x = ParseIPv4(a), y = ParseIPv4(b);
  if (!x || !y) return false;
  if (*x == *y) return true;
  return ports_.server->IsLocalAddress(*x) && ports_.server->IsLocalAddress(*y);
}

void RingNode::TimerFired(CoreTimer which) {
  if (handOver_ != HandOver::Idle) {
    if (std::find(dueTimers_.begin(), dueTimers_.end(), which) == dueTimers_.end())
      dueTimers_.push_back(which);
    return;
  }
  RunTimer(which);
}

void RingNode::RunTimer(CoreTimer which) {
  switch (which) {
    case CoreTimer::AutoSend:
      tmrAutoSendTimer();
      break;
    case CoreTimer::Watchdog:
      tmrWatchdogTimer();
      break;
    case CoreTimer::HeartBeat:
      tmrHeartBeatTimer();
      break;
  }
}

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

void RingNode::SetTray(TrayImage image) {
  display_.trayIcon = image;
  ports_.op->SetTrayIcon(image);
}

void RingNode::Emit(RingEventKind kind, const std::string& address, const std::string& name,
                    const std::string& text) {
  if (ports_.events) ports_.events->OnRingEvent({kind, address, name, text});
}

void RingNode::SetStatusPanel(int index, const std::string& text) {
  SetLabel(display_.staStatus[index == 0 ? 0 : 1], text,
           index == 0 ? DisplayElement::staStatus0 : DisplayElement::staStatus1);
}

void RingNode::ShowNotice(Color color, const std::string& text) {
  ports_.op->ShowNotice(color, text);
}

void RingNode::AddLogMessage(const std::string& text) {
  const std::string line = AppendLogLine(display_.lstMessage, ports_.clock->Now(), text);
  ports_.op->LogAdded(line);
  ports_.op->DisplayChanged(DisplayElement::lstMessage);
}

void RingNode::conServerUDPRead(const std::string& data, const Arrival& from) {
  if (handOver_ != HandOver::Idle) {
    if (queued_.size() < kMaxQueued) queued_.push_back({data, from});
    return;
  }
  HandleDatagram(data, from);
}

void RingNode::HandleDatagram(const std::string& data, const Arrival& from) {
  if (data.empty() || data.size() > kMaxDatagram) return;
  if (!AcceptsSender(from.peerIp)) {
    ++counters_.dropped;
    return;
  }
  ++counters_.handled;
  const DatagramKind kind = ClassifyDatagram(data, state_.LastDatagram);
  const AliasTable& aliases = state_.AliasList;
  try {
    switch (kind) {
      case DatagramKind::Token:
      case DatagramKind::TokenStop:
        ports_.server->SendTo(from.peerIp, from.peerPort, std::string(kReply));
        ports_.server->Broadcast(from.localPort, MakeBeat(data));
        RotateListInto(data, state_.ServerList);
        state_.NextNode = FirstEntry(state_.ServerList);
        autoSend_->SetEnabled(true);
        ++counters_.tokensTaken;
        if (ports_.events)
          Emit(RingEventKind::TokenTaken, from.peerIp, AliasOf(aliases, from.peerIp));
        if (kind == DatagramKind::TokenStop) {
          autoSend_->SetEnabled(false);
          state_.ServerList.clear();
        }
        break;
      case DatagramKind::Beat: {
        const std::string_view list = std::string_view(data).substr(1);
        SetFlag(display_.lblRetry, false, DisplayElement::lblRetry);
        heartBeat_->SetEnabled(true);
        SetHeartColor(Color::Lime);
        SetTray(TrayImage::OK1);
        if (autoSend_->Enabled() && RotateList(list) != state_.ServerList)
          autoSend_->SetEnabled(false);
        // The list becomes the beat's list, rotated once: one copy instead of two.
        state_.NextNode = FirstEntry(list);
        const std::string previous = AddressOf(aliases, display_.lblActivMaster);
        const std::string master = AliasOf(aliases, state_.NextNode);
        SetLabel(display_.lblActivMaster, master, DisplayElement::lblActivMaster);
        RotateListInto(list, state_.ServerList);
        const int at = FindOffline(display_, master);
        if (at >= 0) {
          display_.lstOffline.erase(display_.lstOffline.begin() + at);
          ports_.op->DisplayChanged(DisplayElement::lstOffline);
          AddLogMessage("Connected : " + AliasOf(aliases, previous) + " to " + master);
          ShowNotice(Color::Lime, master + " ONLINE");
          Emit(RingEventKind::Online, state_.NextNode, master, master + " ONLINE");
        }
        state_.NextNode = FirstEntry(state_.ServerList);
        SetLabel(display_.lblNextMaster, AliasOf(aliases, state_.NextNode),
                 DisplayElement::lblNextMaster);
        SetFlag(display_.lblBypass, false, DisplayElement::lblBypass);
        ++counters_.beats;
        if (ports_.events) Emit(RingEventKind::Beat, FirstEntry(list), master);
        break;
      }
      case DatagramKind::Bypass: {
        const std::string_view address = BypassAddress(data);
        const std::string name = AliasOf(aliases, address);
        SetFlag(display_.lblRetry, false, DisplayElement::lblRetry);
        const std::string line =
            "Broken : " + display_.lblActivMaster + " to " + AliasOf(aliases, TrimControl(address));
        if (FindOffline(display_, name) < 0) {
          display_.lstOffline.push_back(name);
          ports_.op->DisplayChanged(DisplayElement::lstOffline);
          AddLogMessage(line);
          ShowNotice(Color::Red, name + " OFFLINE");
          Emit(RingEventKind::Offline, std::string(address), name, name + " OFFLINE");
        }
        heartBeat_->SetEnabled(true);
        SetHeartColor(Color::Red);
        SetTray(TrayImage::Error);
        if (display_.lblByPassIP != name || !display_.lblBypass) {
          display_.lblByPassIP = name;
          display_.lblBypass = true;
          ports_.op->DisplayChanged(DisplayElement::lblBypass);
        }
        // The master that sent the notice has skipped the member already. It may not know
        // itself as active master yet (a restart shows no beat), so its own host counts too.
        const auto sender = ParseIPv4(from.peerIp);
        const bool fromThisHost = sender && ports_.server->IsLocalAddress(*sender);
        if (AddressOf(aliases, display_.lblActivMaster) != state_.OwnIP && !fromThisHost)
          AdvanceList();
        SetLabel(display_.lblNextMaster, AliasOf(aliases, state_.NextNode),
                 DisplayElement::lblNextMaster);
        break;
      }
      case DatagramKind::Retry:
        SetFlag(display_.lblRetry, true, DisplayElement::lblRetry);
        break;
      case DatagramKind::Empty:
      case DatagramKind::Repeat:
      case DatagramKind::Reset:
        break;
    }
  } catch (const std::exception&) {
    // The handling ends where it failed; the watchdog restarts all the same.
  }
  watchdog_->SetEnabled(false);
  watchdog_->SetEnabled(true);
}

void RingNode::AdvanceList() {
  RotateListInto(state_.ServerList, state_.ServerList);
  state_.NextNode = FirstEntry(state_.ServerList);
}

void RingNode::SkipOwnAddress() {
  // Bounded: a list made only of the own address would otherwise turn for ever.
  const std::size_t entries = EntryCount(state_.ServerList);
  for (std::size_t i = 0; i < entries && state_.NextNode == state_.OwnIP; ++i) AdvanceList();
}

void RingNode::tmrWatchdogTimer() {
  state_.NextNode = FirstEntry(state_.ServerList);
  RotateListInto(state_.ServerList, state_.ServerList);
  if (state_.NextNode != state_.OwnIP) return;
  state_.NextNode = FirstEntry(state_.ServerList);
  autoSend_->SetEnabled(true);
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
  if (frame < 0 || frame > 4) frame = 0;
  if (frame <= 3) {
    SetTray(kFrames[frame]);
    ++frame;
    return;
  }
  heartBeat_->SetEnabled(false);
  frame = 0;
  SetHeartColor(Color::ButtonFace);
  SetTray(TrayImage::Nothing);
}

void RingNode::tmrAutoSendTimer() {
  autoSend_->SetEnabled(false);
  handOver_ = HandOver::Starting;
  ++counters_.handOvers;
  ports_.server->Pause();
  try {
    SetStatusPanel(0, "");
    ports_.client->Open();
    reply_.clear();
    attempt_ = 1;
    ContinueHandOver();
  } catch (const std::exception& e) {
    HandOverFailed(e.what());
  }
}

void RingNode::ContinueHandOver() {
  if (attempt_ <= state_.RetryCount && reply_ != kReply) {
    ports_.client->SetDestination(state_.NextNode, state_.Port);
    ports_.client->Send(state_.ServerList);
    handOver_ = HandOver::Waiting;
    ports_.client->StartReceive(state_.ReceiveTimeout);
    return;
  }
  handOver_ = HandOver::Finishing;
  if (reply_ != kReply) {
    const std::string failed = state_.NextNode;
    AdvanceList();
    ++counters_.bypasses;
    ports_.server->Broadcast(static_cast<std::uint16_t>(state_.Port), MakeBypass(failed));
    Emit(RingEventKind::Bypassed, failed, AliasOf(state_.AliasList, failed));
    SkipOwnAddress();
    autoSend_->SetEnabled(true);
  }
  if (reply_ == kReply)
    Emit(RingEventKind::HandedOn, state_.NextNode, AliasOf(state_.AliasList, state_.NextNode));
  SetStatusPanel(0, reply_);
  ports_.client->Close();
  EndHandOver();
}

void RingNode::AttemptEnded(const std::string& reply) {
  handOver_ = HandOver::Starting;
  ports_.client->StopReceive();
  try {
    reply_ = reply;
    ++attempt_;
    if (reply_ != kReply) {
      ports_.server->Broadcast(static_cast<std::uint16_t>(state_.Port), std::string(kRetryNotice));
      SetFlag(display_.lblRetry, true, DisplayElement::lblRetry);
      ports_.op->Repaint();
      ++counters_.retries;
      Emit(RingEventKind::Retry, state_.NextNode, AliasOf(state_.AliasList, state_.NextNode));
    }
    ContinueHandOver();
  } catch (const std::exception& e) {
    HandOverFailed(e.what());
  }
}

void RingNode::OnClientDatagram(const std::string& data, const std::string& fromIp) {
  if (handOver_ != HandOver::Waiting) return;
  // Only the member being handed the token may answer for it.
  if (!SameHost(fromIp, state_.NextNode)) return;
  AttemptEnded(data.size() > kMaxDatagram ? data.substr(0, kMaxDatagram) : data);
}

void RingNode::OnClientTimeout() {
  if (handOver_ != HandOver::Waiting) return;
  AttemptEnded(std::string());
}

void RingNode::OnClientError(const std::string& message) {
  if (handOver_ != HandOver::Waiting) return;
  handOver_ = HandOver::Starting;
  ports_.client->StopReceive();
  HandOverFailed(message);
}

void RingNode::HandOverFailed(const std::string& message) {
  handOver_ = HandOver::Finishing;
  ++counters_.bypasses;
  SetStatusPanel(0, ErrorNumberOf(message));
  const std::string failed = state_.NextNode;
  try {
    ports_.server->Broadcast(static_cast<std::uint16_t>(state_.Port), MakeBypass(failed));
  } catch (const std::exception&) {
  }
  Emit(RingEventKind::Bypassed, failed, AliasOf(state_.AliasList, failed));
  AdvanceList();
  SkipOwnAddress();
  autoSend_->SetEnabled(true);
  EndHandOver();
}

void RingNode::EndHandOver() {
  handOver_ = HandOver::Idle;
  while (!queued_.empty() && handOver_ == HandOver::Idle) {
    Pending p = std::move(queued_.front());
    queued_.pop_front();
    HandleDatagram(p.data, p.from);
  }
  ports_.server->ResumeAndDrain();
  std::vector<CoreTimer> due;
  due.swap(dueTimers_);
  for (CoreTimer t : due) {
    if (handOver_ != HandOver::Idle) {
      dueTimers_.push_back(t);
      continue;
    }
    RunTimer(t);
  }
}

}  // namespace pulsefold

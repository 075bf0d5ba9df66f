// The start-up path: a Pulsefold.cfg that is read from disk (or cannot be), ReadConfig,
// RunStartup with endpoints that may not open, and then the node running a little over the
// recording ports, with its invariants after every event.
//
// Input: file byte, open byte, address byte, u16 length and the file's bytes, cut byte, then a
// few steps.
//   file     b % 7: a file with the bytes, an empty file, a folder, a missing file, a file
//            without read permission (read all the same by root), a file whose read fails at
//            once (/proc/self/mem), the bytes cut short by a failed read (ConfigFile's
//            readError, after cut byte x 4 bytes)
//   open     b % 4: the endpoints open, or fail with one of three messages
//   address  b % 4: what the own-address lookup finds: nothing, the first listed address,
//            127.0.0.1, an address outside the ring
//   step     op byte: bit 0 set: a datagram from a listed address (byte: how far down the
//            list; byte: token, beat, bypass, retry notice) and an "OK" from the next member;
//            clear: time runs (byte x 4 ms)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "fuzz_support.h"
#include "ring/datagram.h"
#include "ring/ipv4.h"
#include "ring/ring_list.h"
#include "ring/ring_node.h"
#include "sim/one_node.h"
#include "startup/startup.h"

namespace {

using namespace pulsefold;
using fuzz::Input;
using fuzz::Violated;

constexpr std::size_t kMaxSteps = 32;
constexpr std::uint64_t kMaxEvents = 128;
constexpr std::size_t kMaxFileBytes = 4096;

// One folder for the process's files, removed at exit.
struct Folder {
  std::string path;
  Folder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_startup.XXXXXX";
    if (!mkdtemp(pattern.data())) Violated("cannot make a temporary folder");
    path = pattern;
    ::mkdir((path + "/folder").c_str(), 0700);
  }
  ~Folder() {
    std::remove((path + "/file").c_str());
    ::rmdir((path + "/folder").c_str());
    ::rmdir(path.c_str());
  }
  std::string Write(const std::string& bytes, mode_t mode) const {
    const std::string file = path + "/file";
    std::remove(file.c_str());
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) Violated("cannot write", file);
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
      Violated("short write", file);
    std::fclose(f);
    ::chmod(file.c_str(), mode);
    return file;
  }
};

const Folder& TheFolder() {
  static const Folder folder;
  return folder;
}

// Loads the file as the input asks and checks what LoadConfigFile says of it.
ConfigFile Load(int kind, const std::string& bytes, std::size_t cut) {
  const Folder& folder = TheFolder();
  ConfigFile file;
  switch (kind) {
    case 0:
    case 1: {
      const std::string content = kind == 0 ? bytes : std::string();
      file = LoadConfigFile(folder.Write(content, 0600));
      if (!file.opened || file.readError || file.bytes != content)
        Violated("a plain file not read as written");
      break;
    }
    case 2:
      file = LoadConfigFile(folder.path + "/folder");
      if (file.opened) Violated("a folder opened as the file");
      break;
    case 3:
      file = LoadConfigFile(folder.path + "/missing");
      if (file.opened) Violated("a missing file opened");
      break;
    case 4:
      file = LoadConfigFile(folder.Write(bytes, 0));
      if (file.opened && (file.readError || file.bytes != bytes))
        Violated("an unreadable file opened and read otherwise than written");
      if (!file.opened && geteuid() == 0) Violated("root could not open a file without rights");
      break;
    case 5:
      file = LoadConfigFile("/proc/self/mem");
      if (!file.opened || !file.readError) Violated("a failing read not reported");
      break;
    default:
      file = ConfigFile{true, true, bytes.substr(0, std::min(cut, bytes.size()))};
      break;
  }
  return file;
}

struct Node : sim::OneNode<> {
  std::uint64_t steps = 0;

  void Check() {
    if (const auto broken = Broken()) Violated("invariant:", *broken);
    server.sent.clear();
    client.sent.clear();
    op.logLines.clear();
    op.changes.clear();
    op.trayImages.clear();
    events.events.clear();
  }

  void Run(std::int64_t ms) {
    const std::int64_t until = sched.Now() + ms;
    while (steps < kMaxEvents) {
      const auto next = sched.NextTime();
      if (!next || *next > until) {
        sched.RunUntil(until);
        return;
      }
      sched.Step();
      ++steps;
      Check();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const int kind = in.Byte() % 7;
  const int open = in.Byte() % 4;
  const int address = in.Byte() % 4;
  const std::string bytes = in.Bytes(in.U16() % (kMaxFileBytes + 1));
  const std::size_t cut = static_cast<std::size_t>(in.Byte()) * 4;
  const ConfigFile file = Load(kind, bytes, cut);

  // What the reader alone makes of the file, on the defaults RunStartup sets.
  NodeState expected;
  SetConfigDefaults(expected);
  const std::optional<std::string> failure =
      file.opened ? ParseConfig(file.bytes, file.readError, expected) : std::string();

  Node n;
  static const char* const kOpenErrors[] = {"", "Socket Error # 10048\r\nAddress already in use.",
                                            "Cannot allocate socket.", "\r#"};
  n.server.openError = kOpenErrors[open];
  bool desktop = false;
  StartupEnv env;
  env.loadConfig = [&file] { return file; };
  env.getLocalIP = [address](const NodeState& s) -> std::string {
    switch (address) {
      case 1:
        return s.ServerList.FirstEntry();
      case 2:
        return "127.0.0.1";
      case 3:
        return "192.168.77.5";
      default:
        return {};
    }
  };
  env.afterOpening = [&desktop] { desktop = true; };
  const auto failed = n.Start(env);

  const NodeState& s = n.node.state();
  if (failed.has_value() != (open != 0) || (failed && *failed != kOpenErrors[open]))
    Violated("start-up result", failed.value_or("none"));
  if (desktop == failed.has_value()) Violated("the desktop steps ran after a failed open");
  if (!failed && (!n.server.opened || n.server.openedWith != s.OwnIP ||
                  n.server.openedPort != s.Port || !n.node.tmrWatchdog().Enabled()))
    Violated("endpoints or watchdog not set up");
  if (failed && n.node.tmrWatchdog().Enabled()) Violated("watchdog runs without endpoints");
  const bool configNotice =
      std::any_of(n.op.notices.begin(), n.op.notices.end(), [](const sim::Notice& x) {
        return x.color == Color::Yellow && x.text.rfind("Config Error [", 0) == 0;
      });
  if (configNotice != failure.has_value()) Violated("config notice does not follow the reading");
  if (failure && (n.op.notices.empty() || n.op.notices[0].text != ConfigErrorText(*failure)))
    Violated("config notice names another value");
  if (s.ServerList != expected.ServerList || s.Port != expected.Port ||
      s.HeartbeatInterval != expected.HeartbeatInterval ||
      s.ReceiveTimeout != expected.ReceiveTimeout || s.RetryCount != expected.RetryCount ||
      s.AliasList != expected.AliasList || s.ShowMessage != expected.ShowMessage ||
      s.MessageTime != expected.MessageTime || s.NetName != expected.NetName)
    Violated("the start-up stored other values than the reader");
  if (n.node.display().staStatus[1] != OwnAddressPanel(s)) Violated("panel 1");
  n.Check();

  // The node runs a little: tokens and beats of its own list from its members, and time.
  if (auto ip = ParseIPv4(s.OwnIP)) n.server.localAddresses.insert(*ip);
  for (std::size_t step = 0; step < kMaxSteps && !in.AtEnd(); ++step) {
    const std::uint8_t op = in.Byte();
    if (op & 1) {
      const std::string list = n.node.state().ServerList.str();
      std::string turned = list;
      for (int skip = in.Byte() % 4; skip > 0; --skip) turned = RotateList(turned);
      const std::string from = FirstEntry(turned);
      std::string data;
      switch (in.Byte() % 4) {
        case 0:
          data = list;
          break;
        case 1:
          data = "B" + list;
          break;
        case 2:
          data = MakeBypass(from);
          break;
        default:
          data = std::string(kRetryNotice);
          break;
      }
      if (!data.empty() && data.size() <= kMaxDatagram)
        n.server.Deliver(data, from.empty() ? "127.0.0.1" : from, 40000,
                         static_cast<std::uint16_t>(s.Port));
      n.client.Reply(std::string(kReply), n.node.state().NextNode);
    } else {
      n.Run(in.Byte() * 4);
    }
    n.Check();
  }
  return 0;
}

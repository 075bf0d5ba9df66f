// pulsefold-node: a ring node without a display. Started in the folder that holds
// Pulsefold.cfg; every System Log line, notice and change of the status display is one line
// on standard output. SIGTERM or SIGINT end it; nothing is sent on the way out. --unicast
// sends beats and notices to each member instead of broadcasting them.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <string>

#include "net/net_node.h"
#include "ring/ports.h"
#include "ring/ring_node.h"

namespace {

using namespace pulsefold;

// Bytes as they are, but control characters as \xNN, so that a line stays one line.
std::string Escaped(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 32 || c == 127) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

void WriteLine(std::FILE* to, const std::string& text) {
  const std::string line = Escaped(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), to);
  std::fflush(to);
}

class LinePrinter : public OperatorPort {
 public:
  void Attach(const RingNode* node) { node_ = node; }

  void ShowNotice(Color color, const std::string& text) override {
    Print(std::string("notice: ") + ColorName(color) + " " + text);
  }
  void SetTrayIcon(TrayImage) override {}
  void Repaint() override {}
  void LogAdded(const std::string& line) override { Print("log: " + line); }

  void DisplayChanged(DisplayElement element) override {
    if (!node_) return;
    const StatusDisplay& d = node_->display();
    switch (element) {
      case DisplayElement::lblActivMaster:
        Print("master: " + d.lblActivMaster);
        break;
      case DisplayElement::lblNextMaster:
        Print("next: " + d.lblNextMaster);
        break;
      case DisplayElement::lblRetry:
        Print(d.lblRetry ? "retry: shown" : "retry: hidden");
        break;
      case DisplayElement::lblBypass:
        Print(d.lblBypass ? "bypass: shown " + d.lblByPassIP : "bypass: hidden");
        break;
      case DisplayElement::lstOffline: {
        std::string names;
        for (const std::string& name : d.lstOffline) names += (names.empty() ? "" : ", ") + name;
        Print("offline: " + names);
        break;
      }
      case DisplayElement::staStatus0:
        Print("panel0: " + d.staStatus[0]);
        break;
      case DisplayElement::staStatus1:
        Print("panel1: " + d.staStatus[1]);
        break;
      case DisplayElement::panHeartBeat:
      case DisplayElement::lstMessage:  // printed by LogAdded
        break;
    }
  }

 private:
  static void Print(const std::string& text) { WriteLine(stdout, text); }
  const RingNode* node_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread exists, so that only the signalfd sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a closed stdout must not end the node
  const int stopFd = signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);
  if (stopFd < 0) {
    std::perror("signalfd");
    return 1;
  }

  QCoreApplication app(argc, argv);
  QSocketNotifier onSignal(stopFd, QSocketNotifier::Read);
  QObject::connect(&onSignal, &QSocketNotifier::activated, &app, [&] {
    signalfd_siginfo info;
    while (read(stopFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    app.quit();
  });

  LinePrinter printer;
  int status = 0;
  {
    NetNode node(printer);
    node.SetUnicast(UnicastRequested(argc, argv));
    printer.Attach(&node.node());
    node.Start(nullptr, [&](const std::string& message) {
      // A socket error's CR LF is its line break, not bytes to escape.
      for (std::size_t from = 0;;) {
        const std::size_t crlf = message.find("\r\n", from);
        WriteLine(stderr, message.substr(from, crlf - from));
        if (crlf == std::string::npos) break;
        from = crlf + 2;
      }
      status = 1;
      app.exit(1);
    });
    const int loop = app.exec();
    if (status == 0) status = loop;
    printer.Attach(nullptr);
  }
  close(stopFd);
  return status;
}

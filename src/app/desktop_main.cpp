// pulsefold: one ring node with its windows, started in the folder that holds Pulsefold.cfg.
// Of its arguments it reads only --unicast (beats and notices to each member, no broadcast). "Exit"
// in the menu ends it; so do SIGTERM and SIGINT, the same way.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <memory>

#include "app/desktop_notify.h"
#include "app/platform_choice.h"
#include "net/net_node.h"
#include "ring/ring_node.h"
#include "ui/form_timer.h"
#include "ui/info_form.h"
#include "ui/main_form.h"
#include "ui/offline_form.h"
#include "ui/ui_style.h"

int main(int argc, char** argv) {
  using namespace pulsefold;

  // Blocked before any thread exists, so that only the signalfd sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int stopFd = signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);
  if (stopFd < 0) {
    std::perror("signalfd");
    return 1;
  }

  // Before the application object: on Wayland without XWayland the pop-up cannot place itself.
  const bool noticesToService = ChoosePlatform();

  int appArgc = 1;  // Qt's own options are not taken from the command line
  char* args[] = {argv[0], nullptr};
  QApplication app(appArgc, args);
  app.setApplicationName(QStringLiteral("Pulsefold"));
  app.setQuitOnLastWindowClosed(false);  // closing the main window never ends the program
  QSocketNotifier onSignal(stopFd, QSocketNotifier::Read);
  QObject::connect(&onSignal, &QSocketNotifier::activated, &app, [&] {
    signalfd_siginfo info;
    while (read(stopFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    QCoreApplication::exit(0);  // as "Exit": quit would ask the windows, which refuse to close
  });

  int status = 0;
  {
    FormTimerFactory formTimers;
    TMainForm MainForm;
    MainForm.show();
    TOfflineForm OfflineForm(formTimers);
    TfrmInfo frmInfo;
    MainForm.SetWindows(&OfflineForm, &frmInfo);

    NetNode net(MainForm);
    net.SetUnicast(UnicastRequested(argc, argv));
    std::unique_ptr<DesktopNotifier> notifier;
    if (noticesToService) notifier = std::make_unique<DesktopNotifier>();
    if (notifier && notifier->Available()) {
      MainForm.SetNoticeSink([&](Color color, const std::string& text) {
        const NodeState& s = net.node().state();
        if (s.ShowMessage != "Y") return;
        notifier->Notify(color, QStringLiteral("Pulsefold [") + FromWire(s.NetName) + u']',
                         FromWire(text), s.MessageTime);
      });
    }
    MainForm.Attach(&net.node());
    OfflineForm.Attach(&net.node().state());
    net.Start([&] { MainForm.FinishStartup(); },
              [&](const std::string& message) { MainForm.ShowStartupError(message); });
    status = app.exec();

    MainForm.SetNoticeSink({});
    MainForm.Attach(nullptr);
    OfflineForm.Attach(nullptr);
  }
  close(stopFd);
  return status;
}

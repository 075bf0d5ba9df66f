// pulsefold: one ring node with its windows. Reads Pulsefold.cfg from --config-dir, else from
// the working directory, else from $XDG_CONFIG_HOME/pulsefold or ~/.config/pulsefold.
// "Exit" in the menu ends it; so do SIGTERM and SIGINT, the same way.
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "app/command_line/command_line.h"
#include "app/command_line/stop_signals.h"
#include "app/desktop/config_dir.h"
#include "app/desktop/config_editing.h"
#include "app/desktop/desktop_notify.h"
#include "app/desktop/platform_choice.h"
#include "app/node/host_node.h"
#include "auth/datagram_guard.h"
#include "auth/key.h"
#include "config/config.h"
#include "folders/user_folders.h"
#include "ring/ring_node.h"
#include "settings/desktop_prefs.h"
#include "ui/form_timer.h"
#include "ui/info_form.h"
#include "ui/main_form.h"
#include "ui/notice_queue.h"
#include "ui/offline_form.h"
#include "ui/ui_style.h"

int main(int argc, char** argv) {
  using namespace pulsefold;
  KeepProgramName(argc > 0 ? argv[0] : nullptr);

  // Before anything else: --help and --version read no configuration and open no socket.
  const ParsedCommandLine cli = ParseCommandLine(Program::Desktop, ArgumentList(argc, argv));
  if (!cli.run) {
    std::fputs(cli.text.c_str(), cli.exitCode == 0 ? stdout : stderr);
    return cli.exitCode;
  }
  std::error_code ignored;
  const std::string givenKey =
      cli.options.keyFile.empty()
          ? std::string()
          : std::filesystem::absolute(cli.options.keyFile, ignored).string();
  const std::string startFolder = CurrentFolder();
  // The start-up reads Pulsefold.cfg from the working directory.
  if (!cli.options.configDir.empty()) {
    if (chdir(cli.options.configDir.c_str()) != 0) {
      std::fprintf(stderr, "pulsefold: cannot use --config-dir %s: %s\n",
                   cli.options.configDir.c_str(), std::strerror(errno));
      return 2;
    }
  } else {
    std::error_code ec;
    const std::string dir = DesktopConfigDir(std::filesystem::exists(kConfigFileName, ec),
                                             XdgHome(UserFolder::Config), std::getenv("HOME"));
    if (!dir.empty() && std::filesystem::is_directory(dir, ec) && chdir(dir.c_str()) != 0)
      std::fprintf(stderr, "pulsefold: cannot use %s: %s\n", dir.c_str(), std::strerror(errno));
  }
  const char* xdg = XdgHome(UserFolder::Config);
  const char* home = std::getenv("HOME");
  const ConfigPlace place = FindConfigPlace(cli.options.configDir, startFolder, xdg, home);
  const DesktopPrefs prefs = ReadDesktopPrefs(DesktopPrefsPath(xdg, home));
  // A key beside Pulsefold.cfg (or the one given) makes a keyed ring.
  auth::KeyLoad key;
  try {
    key = auth::LoadKeyFile(givenKey.empty() ? std::string(auth::kKeyFileName) : givenKey,
                            !givenKey.empty());
  } catch (const std::exception& e) {
    key.status = auth::KeyLoad::Status::Error;
    key.message = e.what();
  }

  const int stopFd = BlockStopSignals();
  if (stopFd < 0) return 1;

  // Before the application object: on Wayland without XWayland the pop-up cannot place itself.
  const bool waylandOnly = ChoosePlatform();
  const bool noticesToService = waylandOnly || cli.options.desktopNotices || prefs.desktopNotices;

  int qtArgc = 1;  // Qt's own options are not offered
  char* qtArgs[] = {argv[0], nullptr};
  QApplication app(qtArgc, qtArgs);
  app.setApplicationName(QStringLiteral("Pulsefold"));
  app.setQuitOnLastWindowClosed(false);  // closing the main window never ends the program
  // As "Exit": quit would ask the windows, which refuse to close.
  const auto onSignal = OnStopSignal(stopFd, [] { QCoreApplication::exit(0); });

  int status = 0;
  bool again = false;  // Pulsefold.cfg changed: start again to read it
  {
    FormTimerFactory formTimers;
    TMainForm MainForm;
    MainForm.show();
    TOfflineForm OfflineForm(formTimers);
    TfrmInfo frmInfo;
    MainForm.SetWindows(&OfflineForm, &frmInfo);

    HostNode net(
        MainForm, nullptr, key.key ? &*key.key : nullptr,
        [](const std::string& line) { std::fprintf(stderr, "pulsefold: %s\n", line.c_str()); },
        key.alsoOpens ? &*key.alsoOpens : nullptr);
    net.SetUnicast(cli.options.unicast);
    // A keyed node among peers without the key sees only hosts go offline: the System Log,
    // where the user looks, says why, once per peer and reason (as standard error does).
    net.ReportDrops([&](const std::string& sender, auth::CheckStatus reason) {
      std::fprintf(stderr, "pulsefold: %s\n", auth::ReportText(sender, reason).c_str());
      const std::string line = IgnoredPeerLine(net.node().state().AliasList, sender, reason);
      // After the call that checked the datagram: nothing enters the core from inside it.
      QTimer::singleShot(0, &MainForm, [&net, line] { net.node().NoteInLog(line); });
    });
    // The window keeps the network layer's message; standard error names what is wrong.
    net.ReportProblems([](HostNode::Problem, const std::string& line) {
      std::fprintf(stderr, "pulsefold: %s\n", line.c_str());
    });
    std::unique_ptr<DesktopNotifier> notifier;
    if (noticesToService) notifier = std::make_unique<DesktopNotifier>();
    if (notifier && notifier->Available()) {
      MainForm.SetNoticeSink([&](Color color, const std::string& text) {
        const NodeState& s = net.node().state();
        if (s.ShowMessage != "Y") return;
        notifier->Notify(color, QStringLiteral("Pulsefold [") + FromWire(s.NetName) + u']',
                         FromWire(text), s.MessageTime, FromWire(NoticeHost(text).value_or(text)));
      });
    }
    MainForm.Attach(&net.node());
    OfflineForm.Attach(&net.node().state());
    // The file is read once: once it has been written, this program starts again.
    ConfigEditing editing(place, cli.options.settingsMenu, [&] {
      again = true;
      QCoreApplication::exit(0);
    });
    if (cli.options.settingsMenu)
      MainForm.AddSettingsItem([&] {
        if (const QString why = editing.OpenSettingsWindow(); !why.isEmpty())
          MainForm.ShowStartupError("The settings window cannot be opened: " + why.toStdString());
      });
    if (key.status == auth::KeyLoad::Status::Error) {
      // As when the endpoints cannot be opened: the window stays with the message, no ring.
      MainForm.ShowStartupError(key.message);
      editing.ShowFirstRun();
    } else {
      net.Start(
          [&] {
            MainForm.FinishStartup();
            editing.ShowFirstRun();
          },
          [&](const std::string& message) {
            MainForm.ShowStartupError(message);
            editing.ShowFirstRun();
          });
    }
    status = app.exec();

    MainForm.SetNoticeSink({});
    MainForm.Attach(nullptr);
    OfflineForm.Attach(nullptr);
  }
  close(stopFd);
  if (again) {
    const std::string why = StartAgain(argv, startFolder);
    std::fprintf(stderr, "pulsefold: %s\n", why.c_str());
    return 1;
  }
  return status;
}

// pulsefold: one ring node with its windows. Reads Pulsefold.cfg from --config-dir, else from
// the working directory, else from $XDG_CONFIG_HOME/pulsefold or ~/.config/pulsefold.
// "Exit" in the menu ends it; so do SIGTERM and SIGINT, the same way. A change to Pulsefold.cfg
// or to the key file (its settings window's save) is taken in place, without leaving the ring.
#include <unistd.h>

#include <QApplication>
#include <cstdio>

#include "app/command_line/command_line.h"
#include "app/command_line/stop_signals.h"
#include "app/desktop/config_editing.h"
#include "app/desktop/desktop_run.h"
#include "app/desktop/platform_choice.h"
#include "auth/key.h"
#include "ui/form_timer.h"
#include "ui/info_form.h"
#include "ui/main_form.h"
#include "ui/offline_form.h"

int main(int argc, char** argv) {
  using namespace pulsefold;

  // Before anything else: --help and --version read no configuration and open no socket.
  const ParsedCommandLine cli = ParseCommandLine(Program::Desktop, ArgumentList(argc, argv));
  if (!cli.run) {
    std::fputs(cli.text.c_str(), cli.exitCode == 0 ? stdout : stderr);
    return cli.exitCode;
  }
  const std::string givenKey = GivenKeyFile(cli.options);
  const std::string startFolder = CurrentFolder();
  if (const auto exit = EnterConfigFolder(cli.options)) return *exit;
  const DesktopFiles files = FindDesktopFiles(cli.options, startFolder, givenKey);
  auth::KeyLoad key = ReadDesktopKey(files);

  const int stopFd = BlockStopSignals();
  if (stopFd < 0) return 1;

  // Before the application object: on Wayland without XWayland the pop-up cannot place itself.
  const bool waylandOnly = ChoosePlatform();
  const bool noticesToService =
      waylandOnly || cli.options.desktopNotices || files.prefs.desktopNotices;

  int qtArgc = 1;  // Qt's own options are not offered
  char* qtArgs[] = {argv[0], nullptr};
  QApplication app(qtArgc, qtArgs);
  app.setApplicationName(QStringLiteral("Pulsefold"));
  app.setQuitOnLastWindowClosed(false);  // closing the main window never ends the program
  // As "Exit": quit would ask the windows, which refuse to close.
  const auto onSignal = OnStopSignal(stopFd, [] { QCoreApplication::exit(0); });

  int status = 0;
  {
    FormTimerFactory formTimers;
    TMainForm MainForm;
    MainForm.show();
    TOfflineForm OfflineForm(formTimers);
    TfrmInfo frmInfo;
    MainForm.SetWindows(&OfflineForm, &frmInfo);
    status = DesktopRun(MainForm, OfflineForm, cli.options, files, key, noticesToService).Exec(app);
  }
  close(stopFd);
  return status;
}

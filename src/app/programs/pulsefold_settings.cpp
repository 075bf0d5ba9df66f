// pulsefold-settings: the window that writes the Pulsefold.cfg pulsefold reads. Without
// --config-dir it takes the file pulsefold would read when started in this folder: the one
// here, else the one in $XDG_CONFIG_HOME/pulsefold or ~/.config/pulsefold (made on saving).
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/command_line/command_line.h"
#include "app/desktop/config_dir.h"
#include "config/config.h"
#include "folders/user_folders.h"
#include "net/local_ip.h"
#include "settings/desktop_prefs.h"
#include "settings/login_entry.h"
#include "settings/one_window.h"
#include "settings/settings_window.h"

namespace {

std::string Folder(const std::string& dir) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(dir.empty() ? "." : dir, ec);
  return (ec ? std::filesystem::path(dir) : absolute.lexically_normal()).string();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pulsefold;
  // pulsefold, which starts this window, blocks its stop signals to take them in its event
  // loop, and a child inherits that: SIGTERM (at the end of a session) must end this one.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  const ParsedCommandLine cli = ParseCommandLine(Program::Settings, ArgumentList(argc, argv));
  if (!cli.run) {
    std::fputs(cli.text.c_str(), cli.exitCode == 0 ? stdout : stderr);
    return cli.exitCode;
  }
  const char* xdg = XdgHome(UserFolder::Config);
  const char* home = std::getenv("HOME");
  std::error_code ec;
  std::string dir = cli.options.configDir;
  if (dir.empty()) dir = DesktopConfigDir(std::filesystem::exists(kConfigFileName, ec), xdg, home);
  dir = Folder(dir);

  SettingsPlaces places;
  places.configPath = (std::filesystem::path(dir) / kConfigFileName).string();
  places.loginEntryPath = LoginEntryPath(xdg, home);
  places.prefsPath = DesktopPrefsPath(xdg, home);
  places.home = home ? home : "";
  // The login entry starts pulsefold in the home folder: only a file it would not find from
  // there needs naming.
  if (home && home[0]) {
    const std::string homeDir = Folder(home);
    const std::string atLogin = DesktopConfigDir(
        std::filesystem::exists(std::filesystem::path(homeDir) / kConfigFileName, ec), xdg, home);
    if (dir != Folder(atLogin.empty() ? homeDir : atLogin))
      places.loginArguments = {QStringLiteral("--config-dir"), QString::fromStdString(dir)};
  }

  int qtArgc = 1;  // Qt's own options are not offered
  char* qtArgs[] = {argv[0], nullptr};
  QApplication app(qtArgc, qtArgs);
  app.setApplicationName(QStringLiteral("Pulsefold Settings"));
  app.setDesktopFileName(QStringLiteral("pulsefold-settings"));
  // A second start on the same file brings the first window forward instead.
  OneWindowPerFile one(places.configPath);
  if (one.RaiseRunning()) {
    std::fprintf(stderr, "pulsefold-settings: the settings of %s are open already\n",
                 places.configPath.c_str());
    return 0;
  }
  SettingsWindow window(places, HostAddresses{ResolverAddresses(), InterfaceAddresses()});
  one.Serve([&window] {
    window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.activateWindow();
  });
  window.show();
  return app.exec();
}

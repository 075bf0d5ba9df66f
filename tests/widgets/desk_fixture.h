// One node with its three windows, driven through the core in virtual time: datagrams from a
// scripted server, the core's deadlines and the pop-up's timers on one virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QStringList>
#include <memory>
#include <string>

#include "sim/one_node.h"
#include "ui/bevel_panel.h"
#include "ui/info_form.h"
#include "ui/main_form.h"
#include "ui/offline_form.h"
#include "ui/tray_icon.h"
#include "ui/ui_style.h"
#include "virtual_timers.h"

namespace pulsefold {

// Own address first; the two others have aliases. The watchdog period (20 s) lies beyond every
// scenario here.
inline std::string DeskConfig(const std::string& showMessage = "Y", int messageTime = 3000,
                              const std::string& netName = "Office",
                              const std::string& moreAliases = "") {
  // The arguments are pasted in as they are. moreAliases comes last, directly under the alias
  // section, so it must consist of whole address=name lines.
  return "#Serverlist\n10.77.0.1,10.77.0.2,10.77.0.3\n#IP\n10.77.0.1\n#Port\n5000\n"
         "#Heartbeat Intervall\n1000\n#Receive Timeout\n4000\n#Show Message\n" +
         showMessage + "\n#Message Time\n" + std::to_string(messageTime) + "\n#Net Name\n" +
         netName + "\n#Retry\n2\n#Alias\n10.77.0.2=Backup\n10.77.0.3=Printer\n" + moreAliases;
}

// The main window is the node's operator side.
class Desk
    : public sim::OneNode<sim::ScriptedServer, sim::ScriptedClient, TMainForm, sim::SimWallClock> {
 public:
  explicit Desk(const std::string& config = DeskConfig())
      : OfflineForm(timers, [this] { return screen; }) {
    MainForm.SetWindows(&OfflineForm, &frmInfo);
    MainForm.Attach(&node);
    OfflineForm.Attach(&node.state());
    MainForm.show();
    StartupEnv env;
    env.loadConfig = [config] { return ConfigFile{true, false, config}; };
    env.afterOpening = [this] { MainForm.FinishStartup(); };
    startupError = Start(env);
  }
  ~Desk() { MainForm.Attach(nullptr); }

  void Deliver(const std::string& data, const std::string& from = "10.77.0.2") {
    server.Deliver(data, from);
  }
  // RunUntil takes an absolute time, so the step is added to the current one.
  void Advance(std::int64_t ms) { s.RunUntil(s.Now() + ms); }

  static QColor CentreColour(QWidget* w) {
    const QImage image = w->grab().toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
  }
  static QStringList Lines(const QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
    return out;
  }

  sim::Scheduler& s = sched;
  TMainForm& MainForm = op;
  test::VirtualTimers timers{s};
  QRect screen{0, 0, 800, 600};
  TOfflineForm OfflineForm;
  TfrmInfo frmInfo;
  std::optional<std::string> startupError;
};

}  // namespace pulsefold

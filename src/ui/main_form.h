// TMainForm: the operator's view of one node. It renders the core's status display and holds
// no ring state; as the node's operator port it also raises the pop-up and drives the tray icon.
#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "ring/ports.h"

class QAction;
class QLabel;
class QListWidget;
class QMenu;

namespace pulsefold {

class BevelPanel;
class RingNode;
class TOfflineForm;
class TfrmInfo;
class TrayIcon;

class TMainForm : public QWidget, public OperatorPort {
 public:
  TMainForm();
  ~TMainForm() override;  // FormDestroy: removes the tray icon

  // The other two windows, created after this one.
  void SetWindows(TOfflineForm* offline, TfrmInfo* info);
  // The node whose display this window renders; nullptr detaches.
  void Attach(const RingNode* node);

  // The desktop's last start-up steps: the tray icon, then hiding the window. Without a
  // notification area the window stays: hidden, nothing would bring it back.
  void FinishStartup();
  // A configuration taken in place: the tray icon's tip follows its net name.
  void ConfigurationTaken();

  // Where notices go instead of the pop-up (a desktop notification service, where a window
  // cannot place itself); empty: the pop-up.
  using NoticeSink = std::function<void(Color, const std::string&)>;
  void SetNoticeSink(NoticeSink sink) { noticeSink_ = std::move(sink); }

  // The standard error box when the endpoints cannot be opened; the window stays as it is.
  void ShowStartupError(const std::string& message);

  void AddTrayIcon();
  void RemoveTrayIcon();

  void mnuShowClick();
  void Info1Click();
  void mnuExitClick();

  // "Settings" after "Info" in the menu, for --settings-menu; the menu has none otherwise.
  QAction* AddSettingsItem(std::function<void()> onClick);

  // OperatorPort.
  void ShowNotice(Color color, const std::string& text) override;
  void SetTrayIcon(TrayImage image) override;
  void Repaint() override;
  void DisplayChanged(DisplayElement element) override;
  void LogAdded(const std::string&) override {}  // the log is re-rendered on lstMessage

  TrayIcon* tray() const { return tray_; }

  BevelPanel* Panel4;
  BevelPanel* panHeartBeat;
  BevelPanel* panInfo;
  QListWidget* lstOffline;
  BevelPanel* Panel2;
  BevelPanel* Panel1;
  QLabel* lblRetry;
  QLabel* lblActivMaster;
  QLabel* lblNextMaster;
  QLabel* lblBypass;
  QLabel* lblByPassIP;
  BevelPanel* Panel3;
  QListWidget* lstMessage;
  QWidget* staStatus;
  QLabel* staPanel[2];

  QMenu* mnuMain;
  QAction* mnuShow;
  QAction* Info1;
  QAction* N1;
  QAction* mnuExit;

 protected:
  void closeEvent(QCloseEvent* event) override;  // FormClose
  void contextMenuEvent(QContextMenuEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void RenderAll();
  void PlaceMasterLabels();

  const RingNode* node_ = nullptr;
  TOfflineForm* offline_ = nullptr;
  TfrmInfo* info_ = nullptr;
  TrayIcon* tray_;
  NoticeSink noticeSink_;
  bool placed_ = false;
};

}  // namespace pulsefold

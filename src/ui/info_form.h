// TfrmInfo: the about window. Frameless; "OK" is the only way to close it.
#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

namespace pulsefold {

class TfrmInfo : public QWidget {
 public:
  TfrmInfo();

  void cmdOKClick() { hide(); }

  QLabel* Image1;
  QLabel* Label5;
  QLabel* Image2;
  QLabel* Label1;
  QLabel* Label2;
  QLabel* Label3;
  QLabel* Label4;
  QPushButton* cmdOK;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  bool placed_ = false;
};

}  // namespace pulsefold

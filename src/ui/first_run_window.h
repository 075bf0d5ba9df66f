// The window pulsefold shows when it finds no Pulsefold.cfg: where it looked, where the
// settings window writes the file, and a button that opens it.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>

class QLabel;
class QPushButton;

namespace pulsefold {

class FirstRunWindow : public QWidget {
 public:
  // `openSettings` starts the settings window and returns why it could not (empty: it did).
  FirstRunWindow(const QStringList& lookedIn, const QString& place, std::function<QString()> open);

  QLabel* text;
  QLabel* status;
  QPushButton* openSettings;
  QPushButton* closeButton;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  std::function<QString()> open_;
  bool placed_ = false;
};

}  // namespace pulsefold

// One settings window per file: the first pulsefold-settings on a Pulsefold.cfg serves a local
// socket named after that file (in the user's runtime folder); a second start on the same
// file asks it to come to the front and ends.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <string>

class QLocalServer;

namespace pulsefold {

class OneWindowPerFile : public QObject {
 public:
  explicit OneWindowPerFile(const std::string& configPath, QObject* parent = nullptr);
  ~OneWindowPerFile() override;

  // True when a window on this file runs already; it has been asked to come forward.
  bool RaiseRunning();
  // From now on, a later start on this file calls `raise`. False when the socket cannot be
  // served (then later starts open windows of their own, as before).
  bool Serve(std::function<void()> raise);

  const QString& name() const { return name_; }

 private:
  QString name_;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace pulsefold

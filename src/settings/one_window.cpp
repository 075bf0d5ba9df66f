#include "settings/one_window.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

namespace pulsefold {

namespace {

constexpr int kWaitMs = 1000;  // a window that does not answer in time is taken for gone

}  // namespace

OneWindowPerFile::OneWindowPerFile(const std::string& configPath, QObject* parent)
    : QObject(parent) {
  // The same file by whatever path it was named.
  const QFileInfo file(QString::fromStdString(configPath));
  const QString dir = QFileInfo(file.absolutePath()).canonicalFilePath();
  const QString path = (dir.isEmpty() ? file.absolutePath() : dir) + u'/' + file.fileName();
  QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (runtime.isEmpty()) runtime = QDir::tempPath();
  name_ = runtime + QStringLiteral("/pulsefold-settings-") +
          QString::fromLatin1(
              QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha256).toHex().left(24));
}

OneWindowPerFile::~OneWindowPerFile() = default;

bool OneWindowPerFile::RaiseRunning() {
  QLocalSocket socket;
  socket.connectToServer(name_);
  if (!socket.waitForConnected(kWaitMs)) return false;
  socket.write("raise\n");
  socket.waitForBytesWritten(kWaitMs);
  // The answer tells that the window took it.
  const bool answered = socket.waitForReadyRead(kWaitMs) && socket.readLine().trimmed() == "ok";
  socket.disconnectFromServer();
  return answered;
}

bool OneWindowPerFile::Serve(std::function<void()> raise) {
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(name_)) {
    // Left by a window that ended without removing it: nobody answered RaiseRunning.
    QLocalServer::removeServer(name_);
    if (!server_->listen(name_)) return false;
  }
  connect(server_.get(), &QLocalServer::newConnection, this, [this, raise] {
    while (QLocalSocket* s = server_->nextPendingConnection()) {
      connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      connect(s, &QLocalSocket::readyRead, s, [s, raise] {
        if (!s->canReadLine()) {
          if (s->bytesAvailable() > 64) s->abort();  // no request is that long
          return;
        }
        if (s->readLine().trimmed() == "raise") {
          raise();
          s->write("ok\n");
        }
        s->disconnectFromServer();
      });
    }
  });
  return true;
}

}  // namespace pulsefold

#include "settings/save_file.h"

#include <QSaveFile>

namespace pulsefold {

QString WriteWhole(const QString& path, const QByteArray& bytes) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return file.errorString();
  qint64 done = 0;
  while (done < bytes.size()) {
    const qint64 n = file.write(bytes.constData() + done, bytes.size() - done);
    if (n <= 0) break;
    done += n;
  }
  if (done != bytes.size() || file.error() != QFileDevice::NoError) {
    const QString why = file.errorString();
    file.cancelWriting();
    file.commit();  // discards the temporary file
    return why.isEmpty() ? QStringLiteral("the file could not be written in full") : why;
  }
  if (!file.commit()) return file.errorString();
  return QString();
}

}  // namespace pulsefold

/*
 * Passes the bytes to files::WriteWholeFile and turns its error code into text, so that callers
 * test the result with isEmpty().
 */
#include "settings/save_file.h"

#include <QFile>

#include "files/whole_file.h"

namespace pulsefold {

QString WriteWhole(const QString& path, const QByteArray& bytes) {
  const std::error_code error = files::WriteWholeFile(
      QFile::encodeName(path).toStdString(),
      std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
      {.kind = files::FileKind::Edited, .replace = true, .step = {}});
  return error ? QString::fromStdString(error.message()) : QString();
}

}  // namespace pulsefold

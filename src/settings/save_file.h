// Replacing a file whole or not at all.
#pragma once

#include <QByteArray>
#include <QString>

namespace pulsefold {

// Writes `bytes` as `path` (a file the user may also edit: files::FileKind::Edited). Returns
// why it could not (empty: written); the old file is then as it was.
QString WriteWhole(const QString& path, const QByteArray& bytes);

}  // namespace pulsefold

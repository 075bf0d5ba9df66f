// Replacing a file whole or not at all.
#pragma once

#include <QByteArray>
#include <QString>

namespace pulsefold {

// Writes `bytes` as `path` through a temporary file in the same folder that is renamed over it
// once written in full and synced. Returns why it could not (empty: written); the old file is
// then as it was. Unbuffered, and checked before the rename: QSaveFile alone renames a file
// whose last buffered write failed (a full disk, a size limit) as if it were whole.
QString WriteWhole(const QString& path, const QByteArray& bytes);

}  // namespace pulsefold

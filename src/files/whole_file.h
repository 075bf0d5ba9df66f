// Files replaced whole: a reader, or the next run after a crash, finds the old file or the new
// one, never a part of either. Every file the programs write goes through here.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace pulsefold::files {

// What a file needs beyond being whole.
enum class FileKind {
  // Mode 600 from the moment it exists; the file and its folder are on disk before the write
  // returns (the ring key, the sequence floor).
  Private,
  // Mode 644 whatever the umask, for a collector that runs as another user; renamed into place
  // only, since the next write soon replaces what a crash loses (metrics, status).
  Published,
  // A file the user may also edit: written where a link leads, with the old file's mode (a new
  // one gets 666 less the umask), refused when the old one may not be written; on disk, the
  // file and its folder, before the write returns (settings).
  Edited,
};

// The steps of one write, for tests that end it halfway as a crash would.
enum class WriteStep { Open, Write, Sync, Rename, SyncFolder };

struct WriteOptions {
  FileKind kind = FileKind::Published;
  // False: never over a file or link already at the path (the write fails with EEXIST).
  bool replace = true;
  // Asked before each step the kind needs; false: the process "dies" there. Nothing more is
  // done, a temporary file stays as a crash leaves it, and the write returns
  // operation_canceled.
  std::function<bool(WriteStep)> step;
};

// Writes `bytes` to a new temporary file in the folder of `path`, with a name no other write
// uses at the same time, and renames it over `path`. Returns the system's error (none:
// written); `path` is then as it was, and no temporary file stays.
std::error_code WriteWholeFile(const std::string& path, std::string_view bytes,
                               const WriteOptions& options);

}  // namespace pulsefold::files

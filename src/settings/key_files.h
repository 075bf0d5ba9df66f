// Writing the ring key file Pulsefold.key for pulsefold-settings. The key is never shown: it
// goes from the generator (or the file it is copied from) into a file that only its owner can
// read, and the bytes in memory are wiped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pulsefold {

// Writes `bytes` as `path`, private to its owner from the moment the file exists: a new
// temporary file in the same folder, mode 600 when it is made, renamed over `path` once
// written and synced. Returns why it could not; `path` is then as it was.
std::optional<std::string> WritePrivateFile(const std::string& path, std::string_view bytes);

// A new ring key into `path`.
std::optional<std::string> MakeKeyFile(const std::string& path);

// The key in the key file `from` (which must hold one) into `path`.
std::optional<std::string> CopyKeyFile(const std::string& from, const std::string& path);

// What the desktop program would make of the key file `path`, in one sentence.
std::string KeyFileState(const std::string& path);

}  // namespace pulsefold

// Writing the ring key file Pulsefold.key for pulsefold-settings. The key is never shown: it
// goes from the generator (or the file it is copied from) into a file that only its owner can
// read, and the bytes in memory are wiped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pulsefold {

// A new ring key into `path`.
std::optional<std::string> MakeKeyFile(const std::string& path);

// The key in the key file `from` (which must hold one) into `path`.
std::optional<std::string> CopyKeyFile(const std::string& from, const std::string& path);

// What the desktop program would make of the key file `path`, in one sentence.
std::string KeyFileState(const std::string& path);

}  // namespace pulsefold

/*
 * Builds the key line in a buffer that is wiped on every way out, hands it to the whole-file
 * writer as a private file, and turns the error code that comes back into a sentence.
 */
#include "auth/key_writer.h"

#include <sodium.h>

#include <cerrno>

#include "files/whole_file.h"

namespace pulsefold::auth {

KeyText::~KeyText() { sodium_memzero(text_.data(), text_.size()); }

std::optional<std::string> WriteKeyFile(const std::string& path, std::string_view line,
                                        bool replace) {
  KeyText file;
  // One byte more than the line, so that neither append below has to reallocate.
  file.text().reserve(line.size() + 1);
  file.text().append(line);
  file.text() += '\n';
  const std::error_code error = files::WriteWholeFile(
      path, file.text(), {.kind = files::FileKind::Private, .replace = replace, .step = {}});
  if (!error) return std::nullopt;
  if (!replace && error == std::errc::file_exists)
    return path + " exists already: a key file is never overwritten (remove it first)";
  return "cannot write " + path + ": " + error.message();
}

}  // namespace pulsefold::auth

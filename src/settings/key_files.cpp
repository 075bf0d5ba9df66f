/*
 * Puts a ring key into a key file, either newly generated or copied from another file, and
 * describes the file's state in a sentence. Both ways end in auth::WriteKeyFile, which replaces
 * what is there; a text returned on the way is the reason for a failure. A copied file is read
 * within a size limit and parsed first, so that a bad source leaves the existing key file
 * untouched.
 */
#include "settings/key_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "auth/key.h"
#include "auth/key_writer.h"

namespace pulsefold {

namespace {

constexpr std::size_t kMaxKeyFile = 256;  // a key line is 44 characters

std::string Why(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::optional<std::string> MakeKeyFile(const std::string& path) {
  try {
    const auth::KeyText line(auth::GenerateKeyLine());
    return auth::WriteKeyFile(path, line.text(), /*replace=*/true);
  } catch (const std::exception& e) {
    return std::string("cannot make a key: ") + e.what();
  }
}

std::optional<std::string> CopyKeyFile(const std::string& from, const std::string& path) {
  // Non-blocking, so that a FIFO in its place cannot hold the window.
  const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Why("cannot open " + from);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return from + " is no regular file";
  }
  auth::KeyText text;
  // One byte more than allowed: a longer file fills the buffer to 257 and is refused below instead
  // of being cut short. Sized once, the buffer does not move while it holds key bytes.
  text.text().resize(kMaxKeyFile + 1);
  std::size_t size = 0;
  while (size < text.text().size()) {
    const ssize_t n = ::read(fd, text.text().data() + size, text.text().size() - size);
    // A signal came before any byte was read; nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The reason is taken before close, which may change errno.
      std::string why = Why("cannot read " + from);
      ::close(fd);
      return why;
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (size > kMaxKeyFile) return from + " is too long to hold a key";
  std::string error;
  if (!auth::ParseKeyText(std::string_view(text.text().data(), size), error))
    return from + " " + error;
  // One line with its line end, whichever the file had.
  std::string_view line(text.text().data(), size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return auth::WriteKeyFile(path, line, /*replace=*/true);
}

std::string KeyFileState(const std::string& path) {
  const auth::KeyLoad load = auth::LoadKeyFile(path, false);
  switch (load.status) {
    case auth::KeyLoad::Status::Loaded:
      return "A ring key is in place; only you can read it. Every member needs the same key.";
    case auth::KeyLoad::Status::Missing:
      return "No ring key: the ring runs without one, and any host that can send to its port "
             "is believed.";
    case auth::KeyLoad::Status::Error:
      // The loader's own message, returned below, says what is wrong.
      break;
  }
  return load.message;
}

}  // namespace pulsefold

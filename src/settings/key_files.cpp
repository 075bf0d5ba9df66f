#include "settings/key_files.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "auth/key.h"

namespace pulsefold {

namespace {

constexpr std::size_t kMaxKeyFile = 256;  // a key line is 44 characters

std::string Why(const std::string& what) { return what + ": " + std::strerror(errno); }

// Bytes that held a key, wiped however the function is left.
struct Wiped {
  std::string bytes;
  ~Wiped() { sodium_memzero(bytes.data(), bytes.size()); }
};

}  // namespace

std::optional<std::string> WritePrivateFile(const std::string& path, std::string_view bytes) {
  const std::filesystem::path target(path);
  std::string temp =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkostemp makes the file with mode 600 whatever the umask allows more of; fchmod only
  // makes sure of it before a byte is written.
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Why("cannot make a file in " + target.parent_path().string());
  auto fail = [&](const std::string& what) {
    std::string why = Why(what);
    ::close(fd);
    ::unlink(temp.c_str());
    return std::optional<std::string>(std::move(why));
  };
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return fail("cannot make " + temp + " private");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot write " + temp);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("cannot write " + temp);
  if (::close(fd) != 0) {
    std::string why = Why("cannot write " + temp);
    ::unlink(temp.c_str());
    return why;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::string why = Why("cannot replace " + path);
    ::unlink(temp.c_str());
    return why;
  }
  // The new name lasts once the folder is on disk too.
  if (const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

std::optional<std::string> MakeKeyFile(const std::string& path) {
  Wiped generated, line;
  try {
    generated.bytes = auth::GenerateKeyLine();
  } catch (const std::exception& e) {
    return std::string("cannot make a key: ") + e.what();
  }
  // Reserved first, so that no copy of the key is left behind by a reallocation.
  line.bytes.reserve(generated.bytes.size() + 1);
  line.bytes.append(generated.bytes);
  line.bytes += '\n';
  return WritePrivateFile(path, line.bytes);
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
  Wiped text;
  text.bytes.resize(kMaxKeyFile + 1);
  std::size_t size = 0;
  while (size < text.bytes.size()) {
    const ssize_t n = ::read(fd, text.bytes.data() + size, text.bytes.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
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
  if (!auth::ParseKeyText(std::string_view(text.bytes.data(), size), error))
    return from + " " + error;
  // One line with its line end, whichever the file had.
  std::string_view line(text.bytes.data(), size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  Wiped out;
  out.bytes.reserve(line.size() + 1);
  out.bytes.append(line);
  out.bytes += '\n';
  return WritePrivateFile(path, out.bytes);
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
      break;
  }
  return load.message;
}

}  // namespace pulsefold

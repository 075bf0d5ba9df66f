#include "files/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>

namespace pulsefold::files {

namespace {

std::error_code Error(int code) { return {code, std::generic_category()}; }

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where `path` leads through symbolic links, also when the last one leads nowhere yet; `path`
// itself when the links go round.
std::string Resolved(const std::string& path) {
  std::string at = path;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(at, error);
    if (error) return at;
    at = target.is_absolute() ? target.string()
                              : (std::filesystem::path(FolderOf(at)) / target).string();
  }
  return path;
}

// A new file in `folder` named after `name`, but hidden and with a random ending, so that
// writers of the same path never meet in one temporary file; opened for writing.
int OpenTemporary(const std::string& folder, const std::string& name, mode_t mode,
                  std::string& temp) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string ending(6, ' ');
    for (char& c : ending) c = kLetters[pick(random)];
    temp = folder + "/." + name + "." + ending;
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

bool WriteAll(int fd, std::string_view bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Renames `temp` to `path` unless something is at `path` already (a dangling link too).
bool PlaceNew(const std::string& temp, const std::string& path) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without it: a second name, which link() never puts over another.
  if (::link(temp.c_str(), path.c_str()) != 0) return false;
  ::unlink(temp.c_str());
  return true;
}

}  // namespace

std::error_code WriteWholeFile(const std::string& given, std::string_view bytes,
                               const WriteOptions& options) {
  const auto step = [&options](WriteStep s) { return !options.step || options.step(s); };
  const std::error_code died = std::make_error_code(std::errc::operation_canceled);
  const bool edited = options.kind == FileKind::Edited;
  const bool synced = options.kind != FileKind::Published;
  const std::string path = edited ? Resolved(given) : given;

  mode_t mode = options.kind == FileKind::Published ? 0644 : 0600;
  bool exact = true;  // the mode whatever the umask
  if (edited) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return Error(EISDIR);
      if (::access(path.c_str(), W_OK) != 0) return Error(errno);
      mode = st.st_mode & 0777;
    } else {
      mode = 0666;  // the umask and a default access list have their say
      exact = false;
    }
  }

  const std::string folder = FolderOf(path);
  if (!step(WriteStep::Open)) return died;
  std::string temp;
  // Private until it holds what it should, whatever mode it is to have.
  const int fd = OpenTemporary(folder, NameOf(path), exact ? 0600 : mode, temp);
  if (fd < 0) return Error(errno);
  const auto fail = [&](bool open) {
    const int code = errno;
    if (open) ::close(fd);
    ::unlink(temp.c_str());
    return Error(code);
  };
  if (exact && ::fchmod(fd, mode) != 0) return fail(true);
  if (!step(WriteStep::Write)) {
    ::close(fd);
    return died;
  }
  if (!WriteAll(fd, bytes)) return fail(true);
  if (synced) {
    if (!step(WriteStep::Sync)) {
      ::close(fd);
      return died;
    }
    if (::fsync(fd) != 0) return fail(true);
  }
  if (::close(fd) != 0) return fail(false);
  if (!step(WriteStep::Rename)) return died;
  if (options.replace ? ::rename(temp.c_str(), path.c_str()) != 0 : !PlaceNew(temp, path))
    return fail(false);
  if (synced) {
    if (!step(WriteStep::SyncFolder)) return died;
    // The new name lasts once the folder is on disk too. The file is in place either way, so
    // a folder that cannot be synced is no failure of the write.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return {};
}

}  // namespace pulsefold::files

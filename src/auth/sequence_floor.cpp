/*
 * Keeps a number on disk that runs ahead of the sequence numbers being issued. Cover raises
 * wanted_ and wakes the worker; Run writes that target with the mutex released and then publishes
 * it as kept_. Cover waits only for a number that has passed kept_. A failed write is left in
 * failure_, so that the covering thread gives the warning, and after it no further write is tried.
 */
#include "auth/sequence_floor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "files/whole_file.h"
#include "folders/user_folders.h"
#include "ring/ipv4.h"

namespace pulsefold::auth {

namespace {

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Every missing folder of `folder`, private to its owner.
bool MakeFolders(const std::string& folder, std::string& error) {
  // Each slash, and the end of the text, closes one prefix: "/a/b" makes "/a", then "/a/b".
  // Starting at 1 keeps a leading slash from giving an empty path.
  for (std::size_t at = 1; at <= folder.size(); ++at) {
    if (at < folder.size() && folder[at] != '/') continue;
    const std::string part = folder.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      error = "cannot make " + Quoted(part) + ": " + std::strerror(errno);
      return false;
    }
  }
  // EEXIST also comes back when a plain file has that name, so what stands there is checked.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = Quoted(folder) + " is no folder";
    return false;
  }
  return true;
}

// The decimal number of a floor file, with or without a line end; nothing else.
bool ParseFloor(const char* text, std::size_t size, std::uint64_t& out) {
  if (size > 0 && text[size - 1] == '\n') --size;
  // Nineteen digits fit in 64 bits, so the sum below cannot overflow.
  if (size == 0 || size > 19) return false;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  if (v >= kMaxSequence) return false;
  out = v;
  return true;
}

}  // namespace

FloorFile::FloorFile(std::string path, std::function<void(const std::string&)> warn, StepHook hook)
    : path_(std::move(path)), warn_(std::move(warn)), hook_(std::move(hook)) {
  std::string error;
  if (!MakeFolders(FolderOf(path_), error)) {
    // Makes Cover skip its writes, so the worker is never started.
    failed_ = true;
    Warn(error);
    return;
  }
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a FIFO.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // No file yet is the normal first start and goes unreported. Other errors warn, but failed_
    // stays false, so writing is still tried.
    if (errno != ENOENT) Warn(std::string("cannot read it: ") + std::strerror(errno));
    return;
  }
  // Larger than the 20 bytes a valid file can have, so that an overlong one is seen as such and
  // not cut down to a valid number.
  char text[32];
  std::size_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd, text + size, sizeof text - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
    if (size == sizeof text) break;
  }
  ::close(fd);
  if (!ParseFloor(text, size, loaded_)) {
    loaded_ = 0;
    Warn("it holds no floor; this run starts from the clock");
    warned_ = false;  // still worth saying if it cannot be written either
  }
  kept_ = loaded_;
}

FloorFile::~FloorFile() {
  {
    const std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock, so that the worker cannot miss it between testing its condition and
    // going to sleep. A write under way is finished; a target still waiting is dropped.
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::uint64_t FloorFile::kept() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return kept_;
}

bool FloorFile::crashed() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return crashed_;
}

void FloorFile::Warn(const std::string& why) {
  // No lock guards warned_, which is why Run does not call this itself.
  if (warned_ || !warn_) return;
  warned_ = true;
  warn_("the floor of the sequence numbers cannot be kept in " + Quoted(path_) + " (" + why +
        "); after a restart with the clock behind, peers have this node prove itself live");
}

void FloorFile::Cover(std::uint64_t number) {
  std::string failure;
  if (number >= kMaxSequence) {
    // No floor at or above the limit is written: it would be refused at the next start.
    Warn("the numbers have reached the floor's limit");
    return;
  }
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Renewal begins half a lease early. With kept_ at 1,000,000,000, the number 850,000,001 is
    // the first to ask, and its target is 1,150,000,001.
    if (!failed_ && !crashed_ && number + kLeaseUs / 2 > kept_) {
      const std::uint64_t target = std::min(number + kLeaseUs, kMaxSequence - 1);
      // Numbers that arrive during a write just raise wanted_, and the worker's next round takes
      // the highest.
      if (target > wanted_) {
        wanted_ = target;
        if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
        cv_.notify_all();
      }
      // At or below kept_ the number may go at once, while the renewal runs behind it.
      if (number > kept_)
        cv_.wait_for(lock, std::chrono::milliseconds(kMaxWaitMs),
                     [&] { return kept_ >= number || failed_ || crashed_; });
    }
    // Taken under the lock but told after it, so that warn_ never runs with the mutex held.
    failure.swap(failure_);
  }
  if (!failure.empty()) Warn(failure);
}

void FloorFile::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || (wanted_ > kept_ && !failed_ && !crashed_); });
    if (stop_) return;
    const std::uint64_t target = wanted_;
    // A flush to disk can be slow; with the lock held, Cover could neither go on nor time out.
    lock.unlock();
    std::string error;
    const Written w = Write(target, error);
    lock.lock();
    if (w == Written::Done && target > kept_) kept_ = target;
    if (w == Written::Crashed) crashed_ = true;
    if (w == Written::Failed) {
      failed_ = true;
      failure_ = error;
    }
    cv_.notify_all();
  }
}

FloorFile::Written FloorFile::Write(std::uint64_t floor, std::string& error) {
  bool died = false;
  files::WriteOptions options{.kind = files::FileKind::Private, .replace = true, .step = {}};
  if (hook_)
    options.step = [this, &died](files::WriteStep s) {
      // The floor's steps are the writer's, in the same order.
      constexpr Step kSteps[] = {Step::Open, Step::Write, Step::Sync, Step::Rename,
                                 Step::SyncFolder};
      died = !hook_(kSteps[static_cast<int>(s)]);
      return !died;
    };
  const std::error_code e = files::WriteWholeFile(path_, std::to_string(floor) + "\n", options);
  // Asked before the error code: a step the hook refused counts as a crash, whatever the writer
  // returned.
  if (died) return Written::Crashed;
  if (!e) return Written::Done;
  error = "cannot write " + Quoted(path_) + ": " + e.message();
  return Written::Failed;
}

std::string StateFolder() {
  if (const char* state = std::getenv("STATE_DIRECTORY"); state && state[0] == '/') {
    const std::string all(state);
    return all.substr(0, all.find(':'));  // the first of the unit's folders
  }
  const std::string folder = UserFolderPath(UserFolder::State);
  // An empty folder stays empty; with the suffix it would name a folder at the root.
  return folder.empty() ? folder : folder + "/pulsefold";
}

// The address in the name gives nodes with different addresses separate floors in one folder.
std::string FloorFileName(std::uint32_t ownIp) { return "sequence-" + FormatIPv4(ownIp); }

}  // namespace pulsefold::auth

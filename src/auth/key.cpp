/*
 * Makes, parses and loads keys. A Key owns one block from sodium_malloc, which moves from object
 * to object and is freed by the last owner. LoadKeyFile checks the opened file, reads it into a
 * buffer that is wiped on return, and passes the text to ParseKeyLines, which has ParseKeyText
 * decode each line. The parsers put a phrase without a subject in `error`, and LoadKeyFile
 * completes it with the path.
 */
#include "auth/key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>

namespace pulsefold::auth {

namespace {

// A key line is 44 characters; anything much longer is no key file.
constexpr std::size_t kMaxKeyFile = 256;

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

// Closes the descriptor on each way out of LoadKeyFile; a copy would close it twice, so copying is
// deleted.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Bytes that held key material, zeroed however the function is left.
struct Scrubbed {
  // The one byte beyond the limit lets the reader tell a file of exactly kMaxKeyFile bytes from a
  // longer one.
  char bytes[kMaxKeyFile + 1];
  ~Scrubbed() { sodium_memzero(bytes, sizeof bytes); }
};

}  // namespace

void InitSodium() {
  // sodium_init gives 1 when it has run before, so only a negative result is a failure and
  // repeated calls do no harm.
  if (sodium_init() < 0) throw std::runtime_error("The cryptography library cannot start.");
}

Key::Key() {
  InitSodium();
  // The block holds no key yet: FromBytes or ParseKeyText has to fill it before use.
  bytes_ = static_cast<unsigned char*>(sodium_malloc(kKeyBytes));
  if (!bytes_) throw std::bad_alloc();
}

Key Key::FromBytes(const unsigned char* bytes) {
  Key key;
  std::memcpy(key.bytes_, bytes, kKeyBytes);
  return key;
}

// The source gives up its pointer, so the block is freed once; afterwards the source holds no key.
Key::Key(Key&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = nullptr; }

Key& Key::operator=(Key&& other) noexcept {
  // Assigning a key to itself would otherwise free the block it goes on using.
  if (this != &other) {
    sodium_free(bytes_);
    bytes_ = other.bytes_;
    other.bytes_ = nullptr;
  }
  return *this;
}

Key::~Key() { sodium_free(bytes_); }  // zeroes, unlocks; nothing for nullptr

std::string GenerateKeyLine() {
  InitSodium();
  unsigned char bytes[kKeyBytes];
  randombytes_buf(bytes, sizeof bytes);
  // The encoded length includes the closing zero, which the string built from `line` relies on.
  char line[sodium_base64_ENCODED_LEN(kKeyBytes, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(line, sizeof line, bytes, sizeof bytes, sodium_base64_VARIANT_ORIGINAL);
  std::string out(line);
  sodium_memzero(bytes, sizeof bytes);
  sodium_memzero(line, sizeof line);
  return out;
}

std::optional<Key> ParseKeyText(std::string_view text, std::string& error) {
  // Takes off one line ending at most, trying the longer first so that no '\r' stays behind. A
  // second newline at the end remains and is refused below as another line.
  if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") {
    text.remove_suffix(2);
  } else if (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
  }
  if (text.empty()) {
    error = "is empty";
    return std::nullopt;
  }
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    error = "holds more than one line";
    return std::nullopt;
  }
  Key key;
  std::size_t length = 0;
  const char* end = nullptr;
  const int rc = sodium_base642bin(key.bytes_, kKeyBytes, text.data(), text.size(), nullptr,
                                   &length, &end, sodium_base64_VARIANT_ORIGINAL);
  // Given `end`, the decoder may stop at a foreign character and still return 0, so `end` must
  // have reached the end of the text. The length test refuses a valid encoding of too few bytes.
  if (rc != 0 || end != text.data() + text.size() || length != kKeyBytes) {
    error = "does not hold a key: one line of base64 for " + std::to_string(kKeyBytes) +
            " bytes is expected (as \"pulsefold-node --generate-key\" prints it)";
    return std::nullopt;
  }
  return key;
}

std::vector<Key> ParseKeyLines(std::string_view text, std::string& error) {
  std::vector<Key> keys;
  // One kind of line ending is chosen for the whole text: in "A\nB\r\n" it is "\r\n", so "A\nB"
  // counts as a single line and ParseKeyText refuses it.
  const std::string_view end = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  // Without this, the ending of the last line would start an empty one, and a file with one key
  // would fail on its second line.
  if (text.size() >= end.size() && text.substr(text.size() - end.size()) == end)
    text.remove_suffix(end.size());
  for (int line = 0;; ++line) {
    const std::size_t at = text.find(end);
    // Reached only when a line ending follows the second key; what comes after it is not parsed.
    if (line == 2) {
      error = "holds more than two keys (the first seals, a second one may open)";
      keys.clear();
      return keys;
    }
    std::string why;
    auto key = ParseKeyText(text.substr(0, at), why);
    if (!key) {
      // A failure on either line clears `keys`, so the caller gets all the keys or none.
      error = line == 0 ? why : "has a second line that " + why;
      keys.clear();
      return keys;
    }
    keys.push_back(std::move(*key));
    if (at == std::string_view::npos) return keys;
    text.remove_prefix(at + end.size());
  }
}

std::string KeyFileBeside(const std::string& configPath) {
  // A bare file name has an empty parent path, so the key file is then looked for in the working
  // folder.
  return (std::filesystem::path(configPath).parent_path() / kKeyFileName).string();
}

KeyLoad LoadKeyFile(const std::string& path, bool required, bool inPrivateFolder) {
  KeyLoad result;
  // Moves `result` out, so the caller has to return at once.
  auto fail = [&](const std::string& why) {
    result.status = KeyLoad::Status::Error;
    result.message = "Key file " + Quoted(path) + " " + why + ".";
    return std::move(result);
  };
  // Non-blocking, so that a FIFO in its place cannot hold the start-up.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    // Saved first, because building the message could change errno.
    const int error = errno;
    if (error == ENOENT && !required) return result;
    if (error == ENOENT) return fail("does not exist");
    return fail(std::string("cannot be opened: ") + std::strerror(error));
  }
  // The checks go to the file that was opened, not to the name, which may change meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fail(std::string("cannot be read: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("is not a regular file");
  // A file owned by root is accepted as well as one of the effective user.
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return fail("belongs to user " + std::to_string(st.st_uid) +
                ", not to this user or root: refused");
  // Mode 0640 leaves 040 under the mask and is refused, while 0600 leaves 0. A private folder
  // makes up for open file modes, but not for a wrong owner.
  if (!inPrivateFolder && (st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail(std::string("can be read or written by others than its owner (mode ") + mode +
                "): refused; make it private with \"chmod 600 " + path + "\"");
  }
  Scrubbed buffer;
  std::size_t size = 0;
  // One read may bring only part of the file, so it goes on until the end or a full buffer; a read
  // broken off by a signal is tried again.
  while (size < sizeof buffer.bytes) {
    const ssize_t n = ::read(fd.get(), buffer.bytes + size, sizeof buffer.bytes - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("cannot be read: ") + std::strerror(errno));
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size > kMaxKeyFile) return fail("is too long to hold a key");
  std::string error;
  std::vector<Key> keys = ParseKeyLines(std::string_view(buffer.bytes, size), error);
  // An empty list is how ParseKeyLines reports failure, with the reason in `error`.
  if (keys.empty()) return fail(error);
  result.key = std::move(keys[0]);
  if (keys.size() > 1) result.alsoOpens = std::move(keys[1]);
  result.status = KeyLoad::Status::Loaded;
  return result;
}

}  // namespace pulsefold::auth

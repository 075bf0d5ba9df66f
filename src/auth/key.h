// The ring key: 32 random bytes shared by every member, kept in the file "Pulsefold.key" as one
// line of base64.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pulsefold::auth {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr const char* kKeyFileName = "Pulsefold.key";

// Starts libsodium once per process; throws std::runtime_error when it cannot.
void InitSodium();

// Key bytes in memory of their own that is locked against swapping where the system allows
// it and zeroed when freed. There is no way to print or log it.
class Key {
 public:
  // Copies kKeyBytes bytes.
  static Key FromBytes(const unsigned char* bytes);
  Key(Key&& other) noexcept;
  Key& operator=(Key&& other) noexcept;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key();

  const unsigned char* data() const { return bytes_; }

 private:
  Key();
  friend std::optional<Key> ParseKeyText(std::string_view text, std::string& error);
  unsigned char* bytes_ = nullptr;
};

// A new key from the system's random generator, as the line a key file holds (no line end).
std::string GenerateKeyLine();

// The key in a key file's text: one line of base64 for kKeyBytes bytes, with or without a line
// end. Anything else is an error, described in `error`.
std::optional<Key> ParseKeyText(std::string_view text, std::string& error);

// The keys in a key file's text: one or two lines, each as ParseKeyText takes it. The first
// seals what the node sends; each opens what it receives (so that a ring's key can be
// replaced member by member). Anything else is an error, described in `error`.
std::vector<Key> ParseKeyLines(std::string_view text, std::string& error);

// The key file that goes with a configuration file: "Pulsefold.key" in the same folder.
std::string KeyFileBeside(const std::string& configPath);

struct KeyLoad {
  enum class Status {
    Loaded,   // `key` holds the key
    Missing,  // no file, and none was asked for: the ring runs without a key
    Error,    // `message` says why; the program must not run without the key it was given
  };
  Status status = Status::Missing;
  std::optional<Key> key;        // seals and opens
  std::optional<Key> alsoOpens;  // the file's second line, if any: opens only
  std::string message;
};

// Reads a key file. A file that others than its owner may read or write, or that belongs to
// another user than this one or root, is refused, as ssh refuses a private key. A missing file
// is an error when `required` (a path the user gave), else Missing. `inPrivateFolder`: the file
// lies in a folder that only this user may enter (systemd's credentials), so its mode is not
// checked: an access list there shows as group bits.
KeyLoad LoadKeyFile(const std::string& path, bool required, bool inPrivateFolder = false);

}  // namespace pulsefold::auth

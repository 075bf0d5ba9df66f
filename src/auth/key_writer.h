// Writing a key file: the key line and a line end, private from the moment the file exists,
// with no copy of the key left behind in memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pulsefold::auth {

// Text that holds a key, wiped when it goes. Reserve its size before the first append, so that
// no reallocation leaves a copy behind.
class KeyText {
 public:
  KeyText() = default;
  explicit KeyText(std::string text) : text_(std::move(text)) {}
  ~KeyText();
  KeyText(const KeyText&) = delete;
  KeyText& operator=(const KeyText&) = delete;

  std::string& text() { return text_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Writes `line` and a line end as the key file `path`: mode 600 from the moment it exists, and
// the file and its folder on disk before it returns. `replace` false: never over a file or a
// link already at `path`. Returns why it could not; `path` is then as it was.
std::optional<std::string> WriteKeyFile(const std::string& path, std::string_view line,
                                        bool replace);

}  // namespace pulsefold::auth

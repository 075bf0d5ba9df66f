/*
 * Replaces a ring key in three steps, each a rewrite of the key file, so that the members need not
 * all change at the same moment. The order of the lines carries the meaning: the first key seals,
 * a second one only opens. Taken in order, the steps turn "old" into "old, new", then "new, old",
 * then "new". TakeKeyStep reads and checks the file through KeyLines and builds the new content in
 * memory before anything is written; KeyStepAdvice tells the user what to copy before the next
 * step.
 */
#include "settings/key_rotation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "auth/key.h"
#include "auth/key_writer.h"
#include "settings/key_files.h"

namespace pulsefold {

namespace {

constexpr std::size_t kMaxKeyFile = 256;  // two key lines are 90 characters

// The key lines of the file, without their line ends; nothing when one is no key or there are
// more than two.
std::optional<std::vector<std::string_view>> KeyLines(const std::string& path, auth::KeyText& text,
                                                      std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // The extra byte tells a file of exactly 256 bytes, which is accepted, from a longer one.
  text.text().resize(kMaxKeyFile + 1);
  std::size_t size = 0;
  while (size < text.text().size()) {
    const ssize_t n = ::read(fd, text.text().data() + size, text.text().size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (size > kMaxKeyFile) {
    error = path + " is too long to hold ring keys";
    return std::nullopt;
  }
  // The views point into `text`, so the caller must keep it, unchanged, for as long as it uses the
  // lines.
  std::vector<std::string_view> lines;
  std::string_view rest(text.text().data(), size);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A line end closes its line and opens no new one: "A\r\nB\n" gives A and B, and so does
    // "A\nB". An empty line in between is parsed like any other.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auth::ParseKeyText(line, error) == std::nullopt) {
      error = path + " " + error;
      return std::nullopt;
    }
    lines.push_back(line);
  }
  if (lines.empty() || lines.size() > 2) {
    error = path + (lines.empty() ? " holds no key" : " holds more than two keys");
    return std::nullopt;
  }
  return lines;
}

}  // namespace

KeyCount CountKeys(const std::string& path) {
  KeyCount out;
  auth::KeyText text;
  // On a failure `keys` keeps its initial value and `error` holds the reason.
  if (const auto lines = KeyLines(path, text, out.error))
    out.keys = static_cast<int>(lines->size());
  return out;
}

std::optional<std::string> TakeKeyStep(const std::string& path, KeyStep step) {
  // `out` is a buffer of its own because the lines it is put together from are views into `text`.
  auth::KeyText text, fresh, out;
  std::string error;
  const auto lines = KeyLines(path, text, error);
  if (!lines) return error;
  // Adding needs a file with a single key; the other two steps need the pair that adding leaves.
  const std::size_t want = step == KeyStep::AddNew ? 1 : 2;
  if (lines->size() != want)
    return path + (want == 1 ? " holds two keys already: a key is being replaced"
                             : " holds one key: there is no new key to take yet");
  // Reserved first, so that no copy of a key is left behind by a reallocation.
  out.text().reserve(3 * 64);
  switch (step) {
    case KeyStep::AddNew:
      try {
        fresh.text() = auth::GenerateKeyLine();
      } catch (const std::exception& e) {
        return std::string("cannot make a key: ") + e.what();
      }
      // The old key stays first and goes on sealing, since members without the new file could not
      // yet open what the new key seals.
      out.text().append((*lines)[0]).append("\n").append(fresh.text()).append("\n");
      break;
    case KeyStep::SealWithNew:
      // Only the order changes, so a member still sealing with the old key is understood.
      out.text().append((*lines)[1]).append("\n").append((*lines)[0]).append("\n");
      break;
    case KeyStep::DropOld:
      out.text().append((*lines)[0]).append("\n");
      break;
  }
  out.text().pop_back();  // the writer ends the last line
  return auth::WriteKeyFile(path, out.text(), /*replace=*/true);
}

std::string KeyStepAdvice(KeyStep step, const std::string& shownPath) {
  const std::string copy = "Pulsefold on this desktop takes it at once. Copy " + shownPath +
                           " beside Pulsefold.cfg on every other member: a desktop takes it at "
                           "once, a service at systemctl reload pulsefold-node. ";
  switch (step) {
    case KeyStep::AddNew:
      return "Step 1 of 3: the key file holds the old key, which still seals, and a new one. " +
             copy + "When every member has it, take step 2 here.";
    case KeyStep::SealWithNew:
      return "Step 2 of 3: the new key seals now; the old one still opens. " + copy +
             "When every member has it, take step 3 here.";
    case KeyStep::DropOld:
      return "Step 3 of 3: only the new key is left. " + copy +
             "From then on a member with only the old key is ignored.";
  }
  return {};
}

}  // namespace pulsefold

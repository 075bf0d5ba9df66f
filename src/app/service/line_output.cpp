/*
 * Turns text into single output lines, with a priority prefix when the stream is the journal. Out
 * and Err pick the stream and its journal flag; Write escapes the text, sends the whole line in
 * one fwrite and flushes it.
 */
#include "app/service/line_output.h"

#include <sys/stat.h>

#include <cinttypes>

namespace pulsefold {

bool IsJournalStream(int fd, const char* journalStream) {
  if (!journalStream) return false;
  std::uintmax_t device = 0, inode = 0;
  char tail = 0;
  // Exactly 2 means that nothing follows the numbers: "8:123x" fills tail too and gives 3.
  if (std::sscanf(journalStream, "%ju:%ju%c", &device, &inode, &tail) != 2) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return static_cast<std::uintmax_t>(st.st_dev) == device &&
         static_cast<std::uintmax_t>(st.st_ino) == inode;
}

std::string Escaped(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test below 32, so
    // UTF-8 text would be escaped.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 32 || c == 127) {
      out += "\\x";
      // A tab (9) becomes \x09.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

void LineOutput::Out(Priority priority, std::string_view text) const {
  if (priority == Priority::Debug && !verbose_) return;
  Write(out_, outJournal_, priority, text);
}

void LineOutput::Err(Priority priority, std::string_view text) const {
  Write(err_, errJournal_, priority, text);
}

void LineOutput::Write(std::FILE* to, bool journal, Priority priority, std::string_view text) {
  std::string line;
  if (journal) line = "<" + std::to_string(static_cast<int>(priority)) + ">";
  line += Escaped(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), to);
  std::fflush(to);
}

}  // namespace pulsefold

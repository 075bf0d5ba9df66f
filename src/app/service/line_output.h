// Output lines of pulsefold-node with the syslog priority that journald reads from a "<N>"
// prefix (sd-daemon(3)); the prefix is written only when the stream is the journal. Which
// priority a line has is the service unit's choice (node_service.h).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace pulsefold {

enum class Priority { Err = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

// True when `fd` is the stream that systemd named in JOURNAL_STREAM ("device:inode"), as
// systemd.exec(5) says to check it.
bool IsJournalStream(int fd, const char* journalStream);

// Bytes as they are, but control characters as \xNN, so that a line stays one line.
std::string Escaped(std::string_view text);

class LineOutput {
 public:
  LineOutput(std::FILE* out, bool outIsJournal, std::FILE* err, bool errIsJournal, bool verbose)
      : out_(out),
        err_(err),
        outJournal_(outIsJournal),
        errJournal_(errIsJournal),
        verbose_(verbose) {}

  // One line on standard output; debug lines only when verbose.
  void Out(Priority priority, std::string_view text) const;
  // One line on standard error.
  void Err(Priority priority, std::string_view text) const;
  bool verbose() const { return verbose_; }

 private:
  static void Write(std::FILE* to, bool journal, Priority priority, std::string_view text);
  std::FILE* out_;
  std::FILE* err_;
  bool outJournal_, errJournal_, verbose_;
};

}  // namespace pulsefold

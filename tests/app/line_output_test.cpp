/*
 * Checks which stream counts as the journal and what text a line becomes there. Temporary files
 * stand in for the output streams, so the device and inode numbers and the bytes read back are
 * real ones.
 */
#include "app/service/line_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

namespace pulsefold {
namespace {

std::string Contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
  return s;
}

TEST(Journal, StreamIsTheJournalOnlyWhenDeviceAndInodeMatch) {
  std::FILE* f = std::tmpfile();
  std::FILE* other = std::tmpfile();
  ASSERT_TRUE(f && other);
  struct stat st {};
  ASSERT_EQ(fstat(fileno(f), &st), 0);
  // The form systemd gives in JOURNAL_STREAM: device and inode in decimal with a colon between.
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  EXPECT_TRUE(IsJournalStream(fileno(f), mine.c_str()));
  EXPECT_FALSE(IsJournalStream(fileno(other), mine.c_str()));
  // Values that must not match: empty, trailing text after a right pair, a device without an
  // inode, and no numbers.
  for (const std::string& bad :
       std::vector<std::string>{"", mine + "x", std::to_string(st.st_dev), "a:b"})
    EXPECT_FALSE(IsJournalStream(fileno(f), bad.c_str())) << bad;
  EXPECT_FALSE(IsJournalStream(fileno(f), nullptr));
  std::fclose(f);
  std::fclose(other);
}

TEST(Journal, PrefixesOnlyForTheJournalAndDebugOnlyWhenVerbose) {
  for (const bool journal : {false, true}) {
    for (const bool verbose : {false, true}) {
      std::FILE* out = std::tmpfile();
      std::FILE* err = std::tmpfile();
      const LineOutput lines(out, journal, err, journal, verbose);
      lines.Out(Priority::Warning, "log: Broken");
      lines.Out(Priority::Debug, "master: a");
      lines.Out(Priority::Notice, "line\r\nbreak");
      lines.Err(Priority::Err, "Socket Error # 98");
      std::string want = journal ? "<4>log: Broken\n" : "log: Broken\n";
      if (verbose) want += journal ? "<7>master: a\n" : "master: a\n";
      // CR and LF are written out as \x0D and \x0A, so one call stays one line and one journal
      // entry.
      want += journal ? "<5>line\\x0D\\x0Abreak\n" : "line\\x0D\\x0Abreak\n";
      EXPECT_EQ(Contents(out), want) << journal << verbose;
      EXPECT_EQ(Contents(err), journal ? "<3>Socket Error # 98\n" : "Socket Error # 98\n");
      std::fclose(out);
      std::fclose(err);
    }
  }
}

}  // namespace
}  // namespace pulsefold

// The reader's per-line rules as a settings program sees them, what the reader tells of where
// it stopped, and the writer: comment lines kept, line ends kept, every file it gives read back.
#include "config/config_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "config/config.h"

namespace pulsefold {
namespace {

using V = ConfigValue;

// ConfigTextProblem judges one line for one value and returns a reason, or nothing if the reader
// would take it. A number passes two checks with different messages: first its form and the 32-bit
// range, then the limits of the value. For Heartbeat Intervall, 2147483648 fails the first and -5
// the second.
TEST(ConfigLineRules, TextsAndWhyTheReaderRefusesThem) {
  const struct {
    V value;
    const char* text;
    const char* why;  // a part of the reason; nullptr: taken
  } cases[] = {
      {V::Serverlist, "10.0.0.1,10.0.0.2", nullptr},
      {V::Serverlist, "", "empty line stops the reading"},
      {V::Serverlist, "#10.0.0.1", "comment"},
      {V::Serverlist, "10.0.0.1\n10.0.0.2", "line break"},
      {V::IP, " ", nullptr},    // find it
      {V::IP, " #x", nullptr},  // a blank first: no comment
      {V::Port, "5000", nullptr},
      {V::Port, "  $FFFF", nullptr},
      {V::Port, "5000 ", "a blank follows the digits"},
      {V::Port, "50o0", "\"o\" is no digit"},
      {V::Port, "   ", "holds no digits"},
      {V::Port, "0x", "holds no digits"},
      {V::Port, "65536", "65536 lies outside 0 to 65535"},
      {V::Port, "-1", "-1 lies outside 0 to 65535"},
      {V::HeartbeatIntervall, "2147483648", "outside -2147483648 to 2147483647"},
      {V::HeartbeatIntervall, "$100000000", "does not fit in 32 bits"},
      {V::HeartbeatIntervall, "-5", "lies outside 0 to 2147483647"},
      {V::ReceiveTimeout, "429496729", nullptr},
      {V::ReceiveTimeout, "429496730", "five times it must fit in 32 bits"},
      {V::ShowMessage, "y", nullptr},
      {V::ShowMessage, "Y\r", "carriage return"},
      {V::MessageTime, "0", nullptr},
      {V::NetName, "Office \xE4", nullptr},
      {V::NetName, "", "empty line"},
      {V::NetName,
       "Off\x1A"
       "ice",
       "Ctrl-Z"},
      {V::Retry, "-3", nullptr},
      {V::Retry, "three", "\"t\" is no digit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ConfigValueName(c.value)) + " \"" + c.text + "\"");
    const auto why = ConfigTextProblem(c.value, c.text);
    if (!c.why) {
      // The streamed part is evaluated only when the check fails, that is when a reason is
      // present, so the empty optional is not dereferenced on success.
      EXPECT_EQ(why, std::nullopt) << *why;
      continue;
    }
    // This must be fatal, since the next line dereferences the optional.
    ASSERT_TRUE(why.has_value());
    // Only a part of the reason is compared, so the wording around it can change without breaking
    // the table.
    EXPECT_NE(why->find(c.why), std::string::npos) << *why;
  }
  // The names are those of the notice, in file order.
  EXPECT_STREQ(ConfigValueName(V::HeartbeatIntervall), "Heartbeat Intervall");
  EXPECT_STREQ(ConfigValueName(V::Retry), "Retry");
}

// The last argument says whether the pair becomes the first alias line. There a leading # makes it
// a comment that the reader passes over; further down, the same line holds "=" and counts as an
// entry.
TEST(ConfigLineRules, AliasLines) {
  // The reader splits at the first "=", so the alias may hold more of them.
  EXPECT_EQ(AliasTextProblem("10.0.0.1", "Server = main", true), std::nullopt);
  // Both halves may be empty: the line is then "=" alone, which still counts as an entry.
  EXPECT_EQ(AliasTextProblem("", "", true), std::nullopt);
  EXPECT_EQ(AliasTextProblem("#10.0.0.1", "x", false), std::nullopt);  // not first: an entry
  EXPECT_NE(AliasTextProblem("#10.0.0.1", "x", true)->find("comment"), std::string::npos);
  // An address holding "=" would not come back as written: "a=b" with alias "x" gives the line
  // a=b=x, which reads as address "a" and alias "b=x".
  EXPECT_NE(AliasTextProblem("a=b", "x", false)->find("splits the line"), std::string::npos);
  EXPECT_NE(AliasTextProblem("a", "x\ny", false)->find("the alias: "), std::string::npos);
}

// Lines count from 1 and include comments; offsets count raw bytes from 0 and point to the start
// of the line that stopped the reading. In the first case the lines before it take 3 + 4 + 4 + 6 =
// 17 bytes. In the second, the CRs count as well: 3 + 4 = 7.
TEST(ConfigTraceTest, WhereAndWhyTheReaderStops) {
  const struct {
    const char* name;
    std::string bytes;
    int line;
    std::size_t offset;
    const char* why;
  } cases[] = {
      {"a blank after the port", "#c\na,b\n ip\n#Port\n5000 \n1\n", 5, 17, "blank follows"},
      {"an empty line", "a\r\nip\r\n\r\n5000\r\n", 3, 7, "empty line"},
      {"the end of the file", "a\nip\n1\n", 4, 7, "file ends"},
      {"an empty file", "", 1, 0, "file ends"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeState s;
    ConfigTrace trace;
    ASSERT_TRUE(ParseConfig(c.bytes, false, s, trace).has_value());
    EXPECT_EQ(trace.stopLine, c.line);
    EXPECT_EQ(trace.stopOffset, c.offset);
    EXPECT_NE(trace.why.find(c.why), std::string::npos) << trace.why;
  }
  NodeState s;
  ConfigTrace trace;
  // The leading blank of " ip", the comment before the aliases and the "=" line after "end" are
  // there to tell the recorded ranges apart from the values taken.
  const std::string file = "#c\na\n ip\n1\n2\n3\nY\n4\nN\n5\n#A\np=q\nr=s\nend\nt=u\n";
  ASSERT_EQ(ParseConfig(file, false, s, trace), std::nullopt);
  EXPECT_EQ(trace.valuesRead, kConfigValueCount);
  // A range is half-open and covers the line as stored, with its leading blank and line end, so
  // that a writer can replace exactly these bytes.
  EXPECT_EQ(file.substr(trace.values[1].begin, trace.values[1].end - trace.values[1].begin),
            " ip\n");
  // The recorded text lacks the line end but keeps the leading blank, which the reader drops when
  // it stores the IP.
  EXPECT_EQ(trace.lines[1], " ip");
  EXPECT_EQ(file.substr(trace.aliases.begin), "p=q\nr=s\nend\nt=u\n");
  // The alias range stops before the first line without "=". The later "t=u" looks like an alias
  // but lies outside it.
  EXPECT_EQ(file.substr(trace.aliases.end), "end\nt=u\n");
}

// A draft that the writer accepts. Its nine lines stand in file order, so index 2 is the Port and
// index 7 the Net Name, which later tests rely on when they change one.
ConfigDraft Draft() {
  ConfigDraft d;
  // The texts are those of the lines, not parsed values. The IP is a single blank because an empty
  // line would stop the reader.
  d.lines = {"10.0.0.1,10.0.0.2", " ", "5000", "1000", "500", "Y", "3000", "Office", "2"};
  d.aliases = {{"10.0.0.1", "Server"}, {"10.0.0.2", "Printer"}};
  return d;
}

// The round trip behind the writer tests: the text goes through the real reader, the draft through
// TakeDraft, and the two states must agree. A writer that puts a value on the wrong line is caught
// here even if the text looks plausible.
void ExpectReadsAs(const std::string& text, const ConfigDraft& draft) {
  NodeState read, expected;
  EXPECT_EQ(ParseConfig(text, false, read), std::nullopt) << text;
  TakeDraft(draft, expected);
  EXPECT_TRUE(SameConfigValues(read, expected)) << text;
}

// No existing text is passed, so the writer supplies its own comment lines. The searches include
// the line breaks, which proves that the value stands directly below its comment.
TEST(ConfigWriter, ANewFileHasACommentBeforeEachValueAndReadsBack) {
  const ComposedConfig c = ComposeConfig(Draft());
  ASSERT_TRUE(c.ok());
  ExpectReadsAs(c.text, Draft());
  EXPECT_NE(c.text.find("#Port: the ring's UDP port\n5000\n"), std::string::npos) << c.text;
  EXPECT_NE(c.text.find("#Aliases: address=name, one a line\n10.0.0.1=Server\n"),
            std::string::npos);
}

// The draft's values replace the old ones line by line while the comments keep their places and
// the old line ends are used for new lines. In the second case "#end of aliases" holds no "=", so
// it ended the old section, and "old=line" behind it is carried over as it stood.
TEST(ConfigWriter, CommentLinesStayWhereTheyStand) {
  const struct {
    const char* name;
    std::string existing;
    std::string expected;
  } cases[] = {
      {"comments before values, none before others, CR LF kept",
       "#top\r\n#ring\r\n1.1.1.1\r\n#me\r\n \r\n7\r\n#hb\r\n#more\r\n9\r\n9\r\nN\r\n9\r\nX\r\n9\r\n"
       "#al\r\nx=y\r\n",
       "#top\r\n#ring\r\n10.0.0.1,10.0.0.2\r\n#me\r\n \r\n5000\r\n#hb\r\n#more\r\n1000\r\n500\r\n"
       "Y\r\n3000\r\nOffice\r\n2\r\n#al\r\n10.0.0.1=Server\r\n10.0.0.2=Printer\r\n"},
      {"what follows the aliases stays after them",
       "a\nb\n1\n1\n1\nY\n1\nN\n1\np=q\n#end of aliases\nold=line\n",
       "10.0.0.1,10.0.0.2\n \n5000\n1000\n500\nY\n3000\nOffice\n2\n10.0.0.1=Server\n"
       "10.0.0.2=Printer\n#end of aliases\nold=line\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ComposedConfig composed = ComposeConfig(Draft(), c.existing);
    ASSERT_TRUE(composed.ok());
    EXPECT_EQ(composed.text, c.expected);
    // The exact text alone would not show that the reader accepts it, so each result is read back
    // too.
    ExpectReadsAs(composed.text, Draft());
  }
}

TEST(ConfigWriter, AFileWhoseLastCommentHasNoLineEnd) {
  // The aliases written after it start lines of their own (found by fuzz_config).
  const ComposedConfig c = ComposeConfig(Draft(), "a\nb\n1\n1\n1\nY\n1\nN\n1\n#last");
  ASSERT_TRUE(c.ok());
  EXPECT_NE(c.text.find("\n#last\n10.0.0.1=Server\n"), std::string::npos) << c.text;
  ExpectReadsAs(c.text, Draft());
}

TEST(ConfigWriter, WhatFollowsTheAliasesNeverBecomesOne) {
  // With no aliases left, "old=line" would be the first alias line: an empty line ends the
  // section before it.
  ConfigDraft d = Draft();
  // While "p=q" stood there, "#end" closed the section. Once no alias precedes it, it is just
  // another comment to pass over, and "old=line" would open the section.
  d.aliases.clear();
  const ComposedConfig c =
      ComposeConfig(d, "a\nb\n1\n1\n1\nY\n1\nN\n1\n#al\np=q\n#end\nold=line\n");
  ASSERT_TRUE(c.ok());
  EXPECT_NE(c.text.find("#al\n\n#end\nold=line\n"), std::string::npos) << c.text;
  ExpectReadsAs(c.text, d);
}

// Past the stop it is not known which line belongs to which value, so the remaining lines are kept
// behind a #, where the reader cannot take them for values. An empty line becomes a bare "#". The
// values not yet placed follow with the writer's own comments.
TEST(ConfigWriter, LinesFromWhereTheReaderStoppedAreKeptAsComments) {
  const ComposedConfig c = ComposeConfig(Draft(), "#ring\na\n#me\nip\n#Port\n5000 \n\n1000\n");
  ASSERT_TRUE(c.ok());
  // Cuts the text just before the writer's own Port comment. The old "#Port" line does not match
  // the search, since no colon follows it.
  EXPECT_EQ(c.text.substr(0, c.text.find("#Port: the ring")),
            "#ring\n10.0.0.1,10.0.0.2\n#me\n \n#Port\n"
            "#Kept as comments: the reading stopped at line 6 (Port: a blank follows the "
            "digits: nothing may follow them)\n#5000 \n#\n#1000\n");
  ExpectReadsAs(c.text, Draft());
}

// Composing on the file as it is would turn the lines from the stop onward into comments.
// MendAtStop replaces just the refused line, so that the later lines keep their places and their
// comments.
TEST(ConfigWriter, AWrongLineIsMendedInPlaceAMissingOneIsNot) {
  // The wrong Port line: mended, and composing on the mended file keeps every later line.
  const std::string wrong =
      "#ring\r\na\r\nip\r\n#Port\r\n5000 \r\n#hb\r\n1\r\n2\r\nY\r\n3\r\nN\r\n4\r\n";
  const auto mended = MendAtStop(wrong);
  ASSERT_TRUE(mended.has_value());
  // "0" only holds the place: it is a text the Port accepts, so the reading goes on to the end.
  // The draft's 5000 replaces it below.
  EXPECT_EQ(*mended, "#ring\r\na\r\nip\r\n#Port\r\n0\r\n#hb\r\n1\r\n2\r\nY\r\n3\r\nN\r\n4\r\n");
  const ComposedConfig c = ComposeConfig(Draft(), *mended);
  ASSERT_TRUE(c.ok());
  EXPECT_NE(c.text.find("#Port\r\n5000\r\n#hb\r\n1000\r\n"), std::string::npos) << c.text;
  ExpectReadsAs(c.text, Draft());
  // An empty line or the end of the file: which value is missing cannot be told.
  EXPECT_EQ(MendAtStop("a\nip\n\n5000\n"), std::nullopt);
  // At the end of the file there is no line to replace, so nothing is returned.
  EXPECT_EQ(MendAtStop("a\nip\n"), std::nullopt);
  // A second wrong line further on: no file to build on.
  EXPECT_EQ(MendAtStop("a\nip\nx\n1\n1\nY\n1\nN\nthree\n"), std::nullopt);
  EXPECT_EQ(MendAtStop(*mended), std::nullopt);  // nothing to mend
}

// The problems are gathered instead of stopping at the first, and no text is given while there is
// one, so a caller cannot write a half-valid file.
TEST(ConfigWriter, RefusesLinesTheReaderWouldNotTakeAsTheyStand) {
  ConfigDraft d = Draft();
  d.lines[2] = "5000 ";
  d.lines[7] = "#Office";
  // Put at the front on purpose: as the first alias line a leading # makes it a comment, while
  // further down it would be accepted.
  d.aliases.insert(d.aliases.begin(), {"#x", "y"});
  const ComposedConfig c = ComposeConfig(d, "");
  EXPECT_EQ(c.text, "");
  // Fatal, because the lines below index the three entries.
  ASSERT_EQ(c.problems.size(), 3u);
  // rfind with position 0 tests for a prefix: it looks only at the start of the text.
  EXPECT_EQ(c.problems[0].rfind("Port: ", 0), 0u) << c.problems[0];
  EXPECT_EQ(c.problems[1].rfind("Net Name: ", 0), 0u) << c.problems[1];
  EXPECT_EQ(c.problems[2].rfind("Alias #x: ", 0), 0u) << c.problems[2];
}

}  // namespace
}  // namespace pulsefold

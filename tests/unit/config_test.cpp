// The configuration file: number forms, the positional values, the alias section, the notice.
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <optional>

#include "node_fixture.h"
#include "startup/startup.h"

namespace pulsefold {
namespace {

// A number may have blanks in front, then one sign, then digits, with hexadecimal marked by $, x
// or 0x. Tabs, trailing blanks, a blank after the sign and a second sign are refused. Decimal text
// must fit in 32 signed bits. Hexadecimal text is taken as a 32-bit pattern: $FFFFFFFF gives -1
// and $80000000 gives INT_MIN. Leading zeros don't count against its width, so $00000000FF is 255
// while $100000000 fails.
TEST(ConfigNumber, Forms) {
  const struct {
    const char* text;
    // Empty means the text is refused, which keeps a failure apart from a valid 0.
    std::optional<std::int32_t> value;
  } cases[] = {
      {"0", 0},
      {"5000", 5000},
      {"   42", 42},
      {"+7", 7},
      {"-7", -7},
      {"  -12", -12},
      {"007", 7},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"$10", 16},
      {"x1F", 31},
      {"X1f", 31},
      {"0x10", 16},
      {"0X10", 16},
      {"  $ff", 255},
      {"$FFFFFFFF", -1},
      {"$80000000", INT_MIN},
      {"$7FFFFFFF", INT_MAX},
      {"$00000000FF", 255},
      {"-$1", -1},
      {"+0x10", 16},
      // Failures.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"x", std::nullopt},
      {"0x", std::nullopt},
      {"42 ", std::nullopt},
      {"\t42", std::nullopt},
      {"4 2", std::nullopt},
      {"- 5", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"$100000000", std::nullopt},
      {"12a", std::nullopt},
      {"$G", std::nullopt},
      {"0x-1", std::nullopt},
      {"1e3", std::nullopt},
      {"0b1", std::nullopt},
      {"$ 1", std::nullopt},
  };
  // The text is printed in quotes so that leading and trailing blanks show in a failure message.
  for (const auto& c : cases) EXPECT_EQ(ParseConfigNumber(c.text), c.value) << '"' << c.text << '"';
}

// The line end follows each line, the last one included. So Lines({"a", ""}) gives "a\n\n", whose
// second line is empty but present, which the reader treats differently from a file that has
// ended.
std::string Lines(std::initializer_list<std::string> lines, const std::string& end = "\n") {
  std::string out;
  for (const auto& l : lines) out += l + end;
  return out;
}

// Turns each line feed into CR LF and leaves other bytes alone, so the same content can be read in
// both forms and compared with one expected string.
std::string CrLf(const std::string& text) {
  std::string out;
  // Both branches build a std::string because the two results of the conditional need a common
  // type.
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// All the values read, in file order; the alias table as address=alias pairs.
std::string Values(const NodeState& s) {
  // The text ends in "|" without a blank, and each alias pair brings its own leading blank. An
  // empty alias table therefore ends in "3 |", and an empty IP shows as two blanks between bars.
  std::string out = s.ServerList.str() + " | " + s.OwnIP + " | " + std::to_string(s.Port) + " | " +
                    std::to_string(s.HeartbeatInterval) + " | " + std::to_string(s.ReceiveTimeout) +
                    " | " + s.ShowMessage + " | " + std::to_string(s.MessageTime) + " | " +
                    s.NetName + " | " + std::to_string(s.RetryCount) + " |";
  // The table is flat, address and alias in turn. Testing i + 1 against the size keeps the loop
  // off an empty table, where size() - 1 would wrap around.
  for (std::size_t i = 0; i + 1 < s.AliasList.size(); i += 2)
    out += " " + s.AliasList[i] + "=" + s.AliasList[i + 1];
  // An address left without its alias would be printed with "?", so a half-written pair fails the
  // comparison instead of going unseen.
  if (s.AliasList.size() % 2) out += " " + s.AliasList.back() + "?";
  return out;
}

// Before reading: the start-up defaults, with recognisable values for the three that the
// reader sets again itself before their lines.
NodeState Before() {
  // RetryCount gets 1, which differs from the 3 that Nine() writes by default. A Retry line that
  // was not taken thus shows as 1. The server list, IP, port and both timings stay as NodeState
  // sets them, seen in the expected texts as empty or 0.
  NodeState s;
  s.ShowMessage = "before";
  s.MessageTime = 7;
  s.NetName = "before";
  s.RetryCount = 1;
  return s;
}

// The IP line holds one blank because a wholly empty line would stop the reading there. The last
// comment holds "=" but stands before the first alias line, so it is still passed over as a
// comment.
const std::string kExample = Lines({
    "#ring configuration",
    "#Serverlist",
    "192.168.10.1,192.168.10.2,192.168.10.3",
    "#IP: one blank means find the address",
    " ",
    "#Port",
    "5000",
    "#Heartbeat Intervall",
    "1000",
    "#Receive Timeout",
    "1000",
    "#Show Message Y or N",
    "Y",
    "3000",
    "#Net Name",
    "Office",
    "3",
    "#Alias address=alias",
    "192.168.10.1=Server",
    "192.168.10.2=Backup",
    "192.168.10.3=Printer",
});
const std::string kExampleValues =
    "192.168.10.1,192.168.10.2,192.168.10.3 |  | 5000 | 1000 | 1000 | Y | 3000 | Office | 3 | "
    "192.168.10.1=Server 192.168.10.2=Backup 192.168.10.3=Printer";

// The nine values without comments, to build variations on.
std::string Nine(const std::string& port = "5000", const std::string& interval = "1000",
                 const std::string& timeout = "1000", const std::string& messageTime = "3000",
                 const std::string& retry = "3") {
  // The numbers are passed as text so that a case can put a malformed one in a single place, as in
  // Nine("5000 "). List, IP, Show Message and Net Name are fixed, which makes a shifted value easy
  // to spot.
  return Lines({"a,b", "10.0.0.1", port, interval, timeout, "Y", messageTime, "Net", retry});
}

// One file and what reading it must leave behind. The values are compared after failures too,
// because the reader stores each value as it goes and the earlier ones stay set.
struct FileCase {
  const char* name;
  std::string bytes;
  // The name of the value at which the reading stops, or empty when the nine values were read.
  // Trouble in the alias section does not count as a failure.
  std::optional<std::string> failsAt;
  std::string values;
};

// Each case checks the returned name and the whole state, so it also pins what a stop leaves
// untouched. With "5000 " as the port, list and IP are stored, Port stays 0, and the values from
// Before() remain for the later lines.
TEST(ConfigFile, Reading) {
  // The Receive Timeout limit follows from its five-fold having to fit in 32 signed bits: 5 *
  // 429496729 = 2147483645 fits, 5 * 429496730 = 2147483650 exceeds 2147483647. In the Ctrl-Z case
  // the literal is split after \x1A because a hexadecimal escape takes in all the hex digits that
  // follow, and "00" would become part of it.
  const FileCase cases[] = {
      {"the example file", kExample, std::nullopt, kExampleValues},
      {"CR LF line ends read the same", CrLf(kExample), std::nullopt, kExampleValues},
      {"nine values, no alias lines", Nine(), std::nullopt,
       "a,b | 10.0.0.1 | 5000 | 1000 | 1000 | Y | 3000 | Net | 3 |"},
      {"nine values, then comment lines only", Nine() + Lines({"#x", "#y=z"}), std::nullopt,
       "a,b | 10.0.0.1 | 5000 | 1000 | 1000 | Y | 3000 | Net | 3 |"},
      {"last line without a line feed", Nine().substr(0, Nine().size() - 1), std::nullopt,
       "a,b | 10.0.0.1 | 5000 | 1000 | 1000 | Y | 3000 | Net | 3 |"},
      {"any number of comment lines before a value",
       Lines({"#", "#", "##", "a", "#", "ip", "#1", "#2", "#3", "1"}), "Heartbeat Intervall",
       "a | ip | 1 | 0 | 0 | before | 7 | before | 1 |"},
      {"empty line in place of the Port", Lines({"a,b", "10.0.0.1", "", "5000"}), "Port",
       "a,b | 10.0.0.1 | 0 | 0 | 0 | before | 7 | before | 1 |"},
      {"empty file fails at the Serverlist", "", "Serverlist",
       " |  | 0 | 0 | 0 | before | 7 | before | 1 |"},
      {"file ends after the Port", Lines({"a,b", "10.0.0.1", "5000"}), "Heartbeat Intervall",
       "a,b | 10.0.0.1 | 5000 | 0 | 0 | before | 7 | before | 1 |"},
      {"blanks before the Port's digits", Nine("   5000"), std::nullopt,
       "a,b | 10.0.0.1 | 5000 | 1000 | 1000 | Y | 3000 | Net | 3 |"},
      {"a blank after the Port's digits", Nine("5000 "), "Port",
       "a,b | 10.0.0.1 | 0 | 0 | 0 | before | 7 | before | 1 |"},
      {"a value never begins with #", Lines({"a", "ip", "#5000", "6000"}), "Heartbeat Intervall",
       "a | ip | 6000 | 0 | 0 | before | 7 | before | 1 |"},
      {"IP: leading blanks and tabs go, trailing ones stay", Lines({"a", " \t 10.0.0.1 \t", "1"}),
       "Heartbeat Intervall", "a | 10.0.0.1 \t | 1 | 0 | 0 | before | 7 | before | 1 |"},
      {"IP of blanks and tabs only: empty, no failure", Lines({"a", " \t ", "1"}),
       "Heartbeat Intervall", "a |  | 1 | 0 | 0 | before | 7 | before | 1 |"},
      {"Serverlist and Net Name are taken whole",
       Lines({" a, b ,", "ip", "1", "2", "3", " Y", "4", " Net\xE4 ", "5"}), std::nullopt,
       " a, b , | ip | 1 | 2 | 3 |  Y | 4 |  Net\xE4  | 5 |"},
      {"Show Message y", Lines({"a", "ip", "1", "2", "3", "y", "4", "n", "5"}), std::nullopt,
       "a | ip | 1 | 2 | 3 | y | 4 | n | 5 |"},
      {"Show Message fails: set to Y first", Lines({"a", "ip", "1", "2", "3", ""}), "Show Message",
       "a | ip | 1 | 2 | 3 | Y | 7 | before | 1 |"},
      {"Message Time fails: set to 3000 first", Lines({"a", "ip", "1", "2", "3", "N", "soon"}),
       "Message Time", "a | ip | 1 | 2 | 3 | N | 3000 | before | 1 |"},
      {"Net Name fails: emptied first", Lines({"a", "ip", "1", "2", "3", "N", "4"}), "Net Name",
       "a | ip | 1 | 2 | 3 | N | 4 |  | 1 |"},
      {"Retry fails", Nine("1", "2", "3", "4", "three"), "Retry",
       "a,b | 10.0.0.1 | 1 | 2 | 3 | Y | 4 | Net | 1 |"},
      {"Port 65535 and hexadecimal ports", Nine("$FFFF"), std::nullopt,
       "a,b | 10.0.0.1 | 65535 | 1000 | 1000 | Y | 3000 | Net | 3 |"},
      {"Port 65536 fails", Nine("65536"), "Port",
       "a,b | 10.0.0.1 | 0 | 0 | 0 | before | 7 | before | 1 |"},
      {"Port -1 fails", Nine("$FFFFFFFF"), "Port",
       "a,b | 10.0.0.1 | 0 | 0 | 0 | before | 7 | before | 1 |"},
      {"negative Heartbeat Intervall fails", Nine("1", "-1"), "Heartbeat Intervall",
       "a,b | 10.0.0.1 | 1 | 0 | 0 | before | 7 | before | 1 |"},
      {"negative Receive Timeout fails", Nine("1", "2", "-3"), "Receive Timeout",
       "a,b | 10.0.0.1 | 1 | 2 | 0 | before | 7 | before | 1 |"},
      {"negative Message Time fails", Nine("1", "2", "3", "-4"), "Message Time",
       "a,b | 10.0.0.1 | 1 | 2 | 3 | Y | 3000 | before | 1 |"},
      {"largest timings", Nine("0", "2147483647", "429496729", "2147483647", "0"), std::nullopt,
       "a,b | 10.0.0.1 | 0 | 2147483647 | 429496729 | Y | 2147483647 | Net | 0 |"},
      {"Receive Timeout whose five-fold does not fit fails", Nine("0", "0", "429496730"),
       "Receive Timeout", "a,b | 10.0.0.1 | 0 | 0 | 0 | before | 7 | before | 1 |"},
      {"negative Retry is kept", Nine("1", "2", "3", "4", "$FFFFFFFF"), std::nullopt,
       "a,b | 10.0.0.1 | 1 | 2 | 3 | Y | 4 | Net | -1 |"},
      {"Ctrl-Z ends the text of its line",
       Lines({"a,b\x1A,c", "ip",
              "50\x1A"
              "00",
              "2", "3", "Y", "4", "N", "5"}),
       std::nullopt, "a,b | ip | 50 | 2 | 3 | Y | 4 | N | 5 |"},
      {"a line of nothing but Ctrl-Z is empty", Lines({"a", "\x1Axyz"}), "IP",
       "a |  | 0 | 0 | 0 | before | 7 | before | 1 |"},
      {"a lone CR is dropped", Lines({"a\rb", "ip", "50\r00"}), "Heartbeat Intervall",
       "ab | ip | 5000 | 0 | 0 | before | 7 | before | 1 |"},
      {"CR LF empty line in place of a value", Lines({"a", "ip", ""}, "\r\n"), "Port",
       "a | ip | 0 | 0 | 0 | before | 7 | before | 1 |"},

      // The alias section.
      {"alias: two = signs", Nine() + Lines({"a=b=c"}), std::nullopt,
       "a,b | 10.0.0.1 | 5000 | 1000 | 1000 | Y | 3000 | Net | 3 | a=b=c"},
      {"alias: empty address and empty alias, nothing trimmed",
       Nine() + Lines({"=x", "y=", " p = q "}), std::nullopt,
       "a,b | 10.0.0.1 | 5000 | 1000 | 1000 | Y | 3000 | Net | 3 | =x y=  p = q "},
      {"alias: comments before the section are passed over",
       Nine() + Lines({"#Alias", "#more", "p=q"}), std::nullopt,
       "a,b | 10.0.0.1 | 5000 | 1000 | 1000 | Y | 3000 | Net | 3 | p=q"},
      {"alias: a comment between alias lines ends the section",
       Nine() + Lines({"p=q", "#stop", "r=s"}), std::nullopt,
       "a,b | 10.0.0.1 | 5000 | 1000 | 1000 | Y | 3000 | Net | 3 | p=q"},
      {"alias: a comment holding = between alias lines is an entry",
       Nine() + Lines({"p=q", "#c=d", "r=s"}), std::nullopt,
       "a,b | 10.0.0.1 | 5000 | 1000 | 1000 | Y | 3000 | Net | 3 | p=q #c=d r=s"},
      {"alias: lines after the first without = are ignored",
       Nine() + Lines({"p=q", "junk", "r=s", "", "t=u"}), std::nullopt,
       "a,b | 10.0.0.1 | 5000 | 1000 | 1000 | Y | 3000 | Net | 3 | p=q"},
      {"alias: an empty line ends the section", Nine() + Lines({"p=q", "", "r=s"}), std::nullopt,
       "a,b | 10.0.0.1 | 5000 | 1000 | 1000 | Y | 3000 | Net | 3 | p=q"},
      {"alias: duplicates stay in file order", Nine() + Lines({"p=q", "P=r", "p=q"}), std::nullopt,
       "a,b | 10.0.0.1 | 5000 | 1000 | 1000 | Y | 3000 | Net | 3 | p=q P=r p=q"},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case, since ParseConfig writes into it and values left from the case
    // before could hide a line that was not taken.
    NodeState s = Before();
    EXPECT_EQ(ParseConfig(c.bytes, false, s), c.failsAt);
    EXPECT_EQ(Values(s), c.values);
  }
}

// With the second argument true, the bytes are what arrived before a read error. Lines that came
// in complete still count; the value that was due next is the one reported.
TEST(ConfigFile, ReadErrorFailsAtTheValueBeingRead) {
  NodeState s = Before();
  // Four complete lines arrived, so Heartbeat Intervall keeps its 10 and the fifth value, Receive
  // Timeout, is named.
  EXPECT_EQ(ParseConfig(Lines({"a,b", "ip", "5000", "10"}), true, s), "Receive Timeout");
  EXPECT_EQ(Values(s), "a,b | ip | 5000 | 10 | 0 | before | 7 | before | 1 |");
  s = Before();
  EXPECT_EQ(ParseConfig(Nine() + "p=q\n", true, s), std::nullopt);  // in the alias section: quiet
  EXPECT_EQ(s.AliasList, (AliasTable{"p", "q"}));
  // "5000" cut to "50" by the failed read must not read as port 50.
  s = Before();
  // The same unfinished last line would be taken if the file had simply ended there, as the case
  // without a final line feed in the Reading test shows. Only the read error makes it a failure.
  EXPECT_EQ(ParseConfig("a,b\nip\n50", true, s), "Port");
  EXPECT_EQ(s.Port, 0);
}

// ReadConfig turns the name from ParseConfig into the text shown to the user. The notice gives the
// place but not the reason: an empty Retry line and the line "x" produce the same text. A file
// that was not opened gives empty brackets, as no value was reached.
TEST(ConfigFile, NoticeNamesTheValueAtWhichReadingStopped) {
  const struct {
    bool opened;
    std::string bytes;
    std::optional<std::string> notice;
  } cases[] = {
      {true, kExample, std::nullopt},
      {false, "", "Config Error [] !"},
      {true, Lines({"a", "ip", "port"}), "Config Error [Port] !"},
      {true, Nine("1", "2", "3", "4", ""), "Config Error [Retry] !"},
      {true, Nine("1", "2", "3", "4", "x"), "Config Error [Retry] !"},
  };
  for (const auto& c : cases) {
    NodeState s = Before();
    ConfigFile file;
    file.opened = c.opened;
    file.bytes = c.bytes;
    EXPECT_EQ(ReadConfig(file, s), c.notice) << c.bytes;
  }
}

// A ConfigFile left at its defaults stands for the missing file. The snapshot is taken through
// Values(), so the comparison covers the nine values and the alias table.
TEST(ConfigFile, MissingFileLeavesEveryValue) {
  NodeState s = Before();
  // Before() leaves the list and the aliases empty, so without these two lines a reader that
  // cleared them would go unnoticed.
  s.ServerList = "x,y";
  s.AliasList = {"p", "q"};
  const std::string before = Values(s);
  ReadConfig(ConfigFile{}, s);
  EXPECT_EQ(Values(s), before);
}

TEST(ConfigFile, LoadsTheBytesOfPulsefoldCfgInTheWorkingDirectory) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/pulsefold-config-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  char cwd[4096];
  // The working directory belongs to the whole process, so it is remembered here and put back at
  // the end for the tests that run afterwards.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir), 0);

  EXPECT_FALSE(LoadConfigFile().opened);
  // Opening a directory for reading can succeed on Linux, with the failure coming only at the
  // first read, so this case is checked apart from the missing file.
  ASSERT_EQ(mkdir(kConfigFileName, 0700), 0);
  EXPECT_FALSE(LoadConfigFile().opened);  // a directory of that name is no file
  // The name has to be free again before the ofstream below can create a file under it.
  rmdir(kConfigFileName);

  // The length 8 is given because the text holds a zero byte, at which the constructor without a
  // length would stop. The 100000 further bytes would show a loader that stops after one smaller
  // buffer.
  const std::string bytes = std::string("a,b\r\n\0\x1A\xFF", 8) + std::string(100000, 'x');
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before it is loaded.
  std::ofstream(kConfigFileName, std::ios::binary) << bytes;
  const ConfigFile file = LoadConfigFile();
  EXPECT_TRUE(file.opened);
  EXPECT_FALSE(file.readError);
  // Loading changes nothing: CR, the zero byte and Ctrl-Z arrive as stored. Dropping CR and
  // cutting at Ctrl-Z is the work of ParseConfig.
  EXPECT_EQ(file.bytes, bytes);

  std::remove(kConfigFileName);
  // The process leaves the folder and the file is gone before rmdir, which removes only an empty
  // directory.
  ASSERT_EQ(chdir(cwd), 0);
  rmdir(dir);
}

}  // namespace
}  // namespace pulsefold

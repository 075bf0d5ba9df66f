/*
 * Runs key-file loading, generating and writing against real files, so that permission bits,
 * owners, links and FIFOs take part. Most tests put a text on disk with a chosen mode through the
 * fixture, load it, and check the status, the key and the message. The second argument of
 * LoadKeyFile decides whether an absent file is an error; the refusal tests often pass false to
 * show that a bad file is an error even then. Expected key bytes come from decoding the generated
 * line with libsodium directly, not from the loader under test.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "auth/key.h"
#include "auth/key_writer.h"

namespace pulsefold::auth {
namespace {

namespace fs = std::filesystem;

// A folder of its own for each test, removed afterwards.
class KeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pulsefold-key-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string, and it holds
    // the real folder name only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Reuses one path and truncates it, so a test can write many cases in turn. The stream is a
  // temporary, closed at the end of its statement, so the text is on file before the mode is set.
  // The explicit chmod makes the mode exact whatever the umask. A mode without owner write, such
  // as 0400, belongs in a test's last Write: only root could open the file for writing again.
  std::string Write(const std::string& text, mode_t mode = 0600) {
    const std::string path = (dir_ / "Pulsefold.key").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  fs::path dir_;
};

std::string Decoded(const std::string& line) {
  unsigned char bin[64];
  std::size_t n = 0;
  // With no end pointer given, libsodium fails on trailing characters it cannot decode, so the
  // line must come without its line break.
  EXPECT_EQ(sodium_base642bin(bin, sizeof bin, line.data(), line.size(), nullptr, &n, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  return std::string(reinterpret_cast<char*>(bin), n);
}

// The explicit length keeps zero bytes inside a key from cutting the string short.
std::string Bytes(const Key& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), kKeyBytes);
}

TEST_F(KeyFile, GeneratedLineLoadsAsTheSameKey) {
  const std::string line = GenerateKeyLine();
  // 32 bytes make ten full groups of three and two bytes over: 40 characters, then three more and
  // one "=", 44 in all.
  EXPECT_EQ(line.size(), 44u);
  EXPECT_EQ(line.find_first_of("\r\n "), std::string::npos);
  for (const std::string& text : {line + "\n", line, line + "\r\n"}) {
    const KeyLoad load = LoadKeyFile(Write(text), true);
    ASSERT_EQ(load.status, KeyLoad::Status::Loaded) << load.message;
    ASSERT_TRUE(load.key);
    EXPECT_EQ(Bytes(*load.key), Decoded(line));
    EXPECT_TRUE(load.message.empty());
  }
  // Owner-only read access is enough.
  EXPECT_EQ(LoadKeyFile(Write(line + "\n", 0400), true).status, KeyLoad::Status::Loaded);

  std::set<std::string> lines;
  for (int i = 0; i < 20; ++i) lines.insert(GenerateKeyLine());
  EXPECT_EQ(lines.size(), 20u);
}

TEST_F(KeyFile, FileThatOthersMayReadOrWriteIsRefused) {
  const std::string line = GenerateKeyLine() + "\n";
  // Each mode gives group or others at least one bit. 0610 and 0601 give only execute, so that
  // alone is enough for a refusal.
  for (mode_t mode : {0644, 0640, 0604, 0620, 0602, 0660, 0666, 0610, 0601, 0700 | 0044}) {
    const std::string path = Write(line, mode);
    const KeyLoad load = LoadKeyFile(path, false);
    EXPECT_EQ(load.status, KeyLoad::Status::Error) << std::oct << mode;
    EXPECT_FALSE(load.key);
    EXPECT_NE(load.message.find("refused"), std::string::npos) << load.message;
    EXPECT_NE(load.message.find(path), std::string::npos) << load.message;
    EXPECT_NE(load.message.find("chmod 600"), std::string::npos) << load.message;
    EXPECT_EQ(load.message.find(line.substr(0, 20)), std::string::npos) << "the key is shown";
  }
  char expected[8];
  std::snprintf(expected, sizeof expected, "%04o", 0644u);
  EXPECT_NE(LoadKeyFile(Write(line, 0644), true).message.find(expected), std::string::npos);
}

TEST_F(KeyFile, FileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  const std::string path = Write(GenerateKeyLine() + "\n");
  // Root can still read the file after this, so the error has to come from the owner check and not
  // from a failed open.
  ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
  const KeyLoad load = LoadKeyFile(path, true);
  EXPECT_EQ(load.status, KeyLoad::Status::Error);
  EXPECT_NE(load.message.find("belongs to user 4242"), std::string::npos) << load.message;
}

TEST_F(KeyFile, ContentThatIsNotOneKeyLineIsAnErrorNeverNoKey) {
  const std::string line = GenerateKeyLine();
  // 31, 32 and 33 bytes all encode to 44 characters, differing only in padding (two, one, none).
  // The length of the line therefore cannot tell them apart; the decoded size must.
  unsigned char bytes[33] = {};
  char shortLine[64], longLine[64];
  sodium_bin2base64(shortLine, sizeof shortLine, bytes, 31, sodium_base64_VARIANT_ORIGINAL);
  sodium_bin2base64(longLine, sizeof longLine, bytes, 33, sodium_base64_VARIANT_ORIGINAL);
  // A lone "\r" at the end is refused although "\r\n" is accepted. The case with the NUL swaps the
  // eleventh character for it, so the line keeps its length of 44 and reading it as a C string
  // would stop early.
  const std::string cases[] = {
      "",
      "\n",
      "not a key\n",
      std::string(shortLine) + "\n",  // 31 bytes
      std::string(longLine) + "\n",   // 33 bytes
      line.substr(0, 43) + "\n",      // padding cut off
      line + " \n",
      " " + line + "\n",
      line + "\n\n",
      line + "\nextra\n",
      line + "\r",
      "#" + line + "\n",
      line.substr(0, 20) + "\n" + line.substr(20) + "\n",
      std::string(line.data(), 10) + std::string(1, '\0') + line.substr(11) + "\n",
      std::string(300, 'A'),
  };
  for (const std::string& text : cases) {
    const KeyLoad load = LoadKeyFile(Write(text), false);
    EXPECT_EQ(load.status, KeyLoad::Status::Error) << '"' << text << '"';
    EXPECT_FALSE(load.key);
    EXPECT_NE(load.message.find("Key file \""), std::string::npos) << load.message;
  }
}

TEST_F(KeyFile, TwoLinesAreTheSealingKeyThenOneThatAlsoOpensAndAThirdIsRefused) {
  const std::string first = GenerateKeyLine(), second = GenerateKeyLine();
  for (const std::string& text :
       {first + "\n" + second + "\n", first + "\n" + second, first + "\r\n" + second + "\r\n"}) {
    const KeyLoad load = LoadKeyFile(Write(text), true);
    ASSERT_EQ(load.status, KeyLoad::Status::Loaded) << load.message;
    EXPECT_EQ(Bytes(*load.key), Decoded(first));
    ASSERT_TRUE(load.alsoOpens);
    EXPECT_EQ(Bytes(*load.alsoOpens), Decoded(second));
  }
  EXPECT_FALSE(LoadKeyFile(Write(first + "\n"), true).alsoOpens);
  // A fault in the second line or after it also withholds the first key, valid as it is: nothing
  // is loaded in part.
  const std::string refused[] = {first + "\n" + second + "\n" + GenerateKeyLine() + "\n",
                                 first + "\n" + second + "\n\n", first + "\n\n" + second + "\n",
                                 first + "\nnot a key\n"};
  for (const std::string& text : refused) {
    const KeyLoad load = LoadKeyFile(Write(text), true);
    EXPECT_EQ(load.status, KeyLoad::Status::Error) << text;
    EXPECT_FALSE(load.key);
  }
  // The mode is checked as for one key.
  EXPECT_EQ(LoadKeyFile(Write(first + "\n" + second + "\n", 0640), true).status,
            KeyLoad::Status::Error);
}

TEST_F(KeyFile, MissingFileIsNoKeyUnlessOneWasAskedFor) {
  const std::string path = (dir_ / "Pulsefold.key").string();
  const KeyLoad quiet = LoadKeyFile(path, false);
  EXPECT_EQ(quiet.status, KeyLoad::Status::Missing);
  EXPECT_FALSE(quiet.key);
  const KeyLoad asked = LoadKeyFile(path, true);
  EXPECT_EQ(asked.status, KeyLoad::Status::Error);
  EXPECT_EQ(asked.message, "Key file \"" + path + "\" does not exist.");

  fs::create_directory(dir_ / "folder");
  EXPECT_EQ(LoadKeyFile((dir_ / "folder").string(), false).status, KeyLoad::Status::Error);
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so the
  // loader must report the error without waiting.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(LoadKeyFile((dir_ / "fifo").string(), false).status, KeyLoad::Status::Error);
}

TEST(KeyFileName, LiesBesideTheConfiguration) {
  EXPECT_EQ(KeyFileBeside("Pulsefold.cfg"), "Pulsefold.key");
  EXPECT_EQ(KeyFileBeside("/etc/pulsefold/Pulsefold.cfg"), "/etc/pulsefold/Pulsefold.key");
  // The folder is kept but the key's name is fixed, not derived from the configuration's name.
  EXPECT_EQ(KeyFileBeside("ring/other.cfg"), "ring/Pulsefold.key");
}

// The one key-file writer, as --generate-key (never over a file) and the settings window (over
// the old key) use it.
TEST_F(KeyFile, AWrittenKeyFileIsPrivateFromTheStartAndNewOnlyWhenAsked) {
  const auto Read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  const auto Mode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file-type bits and keeps the permission, set-id and sticky bits.
    return st.st_mode & 07777;
  };
  const mode_t old = ::umask(0);  // the loosest umask there is
  const std::string key = (dir_ / "Pulsefold.key").string();
  // The writer returns no value on success, and value_or turns that into "", so a failure prints
  // its message in the comparison.
  EXPECT_EQ(WriteKeyFile(key, "line", false).value_or(""), "");
  ::umask(old);
  EXPECT_EQ(Mode(key), 0600u);
  EXPECT_EQ(Read(key), "line\n");

  const std::string again = WriteKeyFile(key, "other", false).value_or("");
  EXPECT_NE(again.find("exists already"), std::string::npos) << again;
  EXPECT_EQ(Read(key), "line\n");

  // Not through a link either, even one that leads nowhere yet.
  const std::string link = (dir_ / "link.key").string();
  fs::create_symlink(dir_ / "target.key", link);
  EXPECT_NE(WriteKeyFile(link, "line", false).value_or("").find("exists already"),
            std::string::npos);
  // fs::exists follows links, so this shows that the refused write did not create the link's
  // target.
  EXPECT_FALSE(fs::exists(dir_ / "target.key"));

  const std::string nowhere =
      WriteKeyFile((dir_ / "no-such-folder" / "Pulsefold.key").string(), "line", false)
          .value_or("");
  EXPECT_NE(nowhere.find("No such file or directory"), std::string::npos) << nowhere;

  // Over an old key that others could read: the new one is private all the same.
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  // Truncating the old file in place would leave it at 0644, so the 0600 checked below has to come
  // from the writer.
  EXPECT_EQ(WriteKeyFile(key, "other", true).value_or(""), "");
  EXPECT_EQ(Read(key), "other\n");
  EXPECT_EQ(Mode(key), 0600u);
}

}  // namespace
}  // namespace pulsefold::auth

// The key the service gets from systemd's credentials beside the key file it may not read.
#include "app/service/node_key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace pulsefold {
namespace {

namespace fs = std::filesystem;

class NodeKey : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pf-node-key-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "etc");
    fs::create_directories(dir_ / "credentials");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static void Write(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  fs::path dir_;
};

// Cases as the service sees them; the test's user can read every file here, so the path in
// which the key file cannot be opened is run by the package's administrator test.
TEST_F(NodeKey, TheServiceTakesTheCredentialOnlyWhenItHoldsOne) {
  const std::string keyA = auth::GenerateKeyLine(), keyB = auth::GenerateKeyLine();
  using S = auth::KeyLoad::Status;
  const struct Case {
    const char* what;
    bool credentials;                 // systemd handed credentials at all
    std::optional<std::string> cred;  // the credential Pulsefold.key
    mode_t credMode;
    std::optional<std::string> file;  // the key file beside Pulsefold.cfg
    mode_t fileMode;
    S status;
    const char* key;      // "A" or "B": which key was loaded
    const char* message;  // part of the error
  } cases[] = {
      {"no systemd, no file", false, {}, 0, {}, 0, S::Missing, "", ""},
      {"no systemd: the file", false, {}, 0, keyA, 0600, S::Loaded, "A", ""},
      {"no key credential, no file", true, {}, 0, {}, 0, S::Missing, "", ""},
      {"the unit's none, no file", true, "none", 0400, {}, 0, S::Missing, "", ""},
      {"none beside a file: the file", true, "none", 0400, keyA, 0600, S::Loaded, "A", ""},
      {"a credential from elsewhere", true, keyB, 0400, {}, 0, S::Loaded, "B", ""},
      {"an access list shows as group bits", true, keyB, 0440, {}, 0, S::Loaded, "B", ""},
      {"a file this user can read wins", true, keyB, 0400, keyA, 0600, S::Loaded, "A", ""},
      {"a file others may read is refused", true, keyA, 0400, keyA, 0644, S::Error, "", "chmod"},
      {"an empty credential", true, "", 0400, {}, 0, S::Error, "", "is empty"},
      {"a credential that is no key", true, "nonsense", 0400, {}, 0, S::Error, "", "not hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = Path("etc/Pulsefold.key"), cred = Path("credentials/Pulsefold.key");
    fs::remove(file);
    fs::remove(cred);
    if (c.file) Write(file, *c.file + "\n", c.fileMode);
    if (c.cred) Write(cred, *c.cred, c.credMode);
    const std::string credentials = Path("credentials");
    const auth::KeyLoad got = LoadNodeKey(file, c.credentials ? credentials.c_str() : nullptr);
    EXPECT_EQ(got.status, c.status) << got.message;
    EXPECT_NE(got.message.find(c.message), std::string::npos) << got.message;
    if (std::strlen(c.key) > 0) {
      ASSERT_TRUE(got.key.has_value());
      std::string error;
      const auto want = auth::ParseKeyText(std::string(c.key) == "A" ? keyA : keyB, error);
      ASSERT_TRUE(want.has_value());
      EXPECT_EQ(std::memcmp(got.key->data(), want->data(), auth::kKeyBytes), 0);
    }
  }
}

// A reload under systemd tells a key file changed since the start by its stamp: a rewrite in
// place and a file moved over it (the README's steps) both change it.
TEST_F(NodeKey, TheKeyFilesStampChangesWithEveryNewContent) {
  const std::string file = Path("etc/Pulsefold.key"), next = Path("etc/Pulsefold.key.next");
  const std::string credentials = Path("credentials");
  EXPECT_EQ(KeyFileStamp(file), "");
  Write(Path("credentials/Pulsefold.key"), auth::GenerateKeyLine(), 0400);
  EXPECT_TRUE(KeyFromCredential(file, credentials.c_str())) << "no file this user can read";
  EXPECT_FALSE(KeyFromCredential(file, nullptr));
  Write(Path("credentials/Pulsefold.key"), kNoKeyCredential, 0400);
  EXPECT_FALSE(KeyFromCredential(file, credentials.c_str()));

  Write(file, auth::GenerateKeyLine() + "\n", 0600);
  const std::string first = KeyFileStamp(file);
  EXPECT_NE(first, "");
  EXPECT_EQ(KeyFileStamp(file), first);
  ASSERT_EQ(::chmod(file.c_str(), 0400), 0);  // no new key: nothing to say
  EXPECT_EQ(KeyFileStamp(file), first);
  Write(file, auth::GenerateKeyLine() + "\n", 0600);  // the same size, in place
  const std::string rewritten = KeyFileStamp(file);
  EXPECT_NE(rewritten, first);
  Write(next, Read(file), 0600);
  fs::rename(next, file);  // the same bytes, another file
  EXPECT_NE(KeyFileStamp(file), rewritten);
}

}  // namespace
}  // namespace pulsefold

// The one whole-file writer: each kind's mode and durability, the old file whole after any
// failure or crash, and no temporary file left behind by a write that returned.
#include "files/whole_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace pulsefold::files {
namespace {

namespace fs = std::filesystem;

// A fresh folder for each test, so that Names() lists just what the test and the writer put there,
// and a forgotten temporary shows up as an extra name.
class WholeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in this buffer, so it needs a string of its own
    // that may be changed, and dir_ can be taken from it only after the call.
    std::string pattern = (fs::temp_directory_path() / "pulsefold-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Removing entries needs write permission on the folder, which a test may have taken away.
    // Without this line a test that ended early would leave its folder behind.
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  static void Put(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // The mode is set by chmod, since the umask would cut a creation mode and an old file would
    // keep its own. It comes after the writing, so even 0400 can be asked for.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits of st_mode and keeps the permissions with the set-id and
    // sticky bits, so a stray special bit fails the comparison too.
    return st.st_mode & 07777;
  }
  // Hidden names are included: directory_iterator skips just "." and "..". The set makes the
  // comparison independent of the order in which the folder lists its entries.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_))
      names.insert(entry.path().filename().string());
    return names;
  }

  fs::path dir_;
};

WriteOptions Kind(FileKind kind, bool replace = true) {
  return {.kind = kind, .replace = replace, .step = {}};
}

// Where the umask decides, the expected mode is 0666 without its bits: 022 gives 0644 and 077
// gives 0600.
TEST_F(WholeFile, EachKindGetsItsModeWhateverTheUmask) {
  const struct Case {
    const char* what;
    FileKind kind;
    mode_t umask;
    std::optional<mode_t> old;  // the mode of the file it replaces
    mode_t mode;
  } cases[] = {
      {"a private file under the loosest umask", FileKind::Private, 0, std::nullopt, 0600},
      {"a private file over one that others read", FileKind::Private, 022, 0644, 0600},
      {"a published file under a private umask", FileKind::Published, 077, std::nullopt, 0644},
      {"a published file over a private one", FileKind::Published, 022, 0600, 0644},
      {"a new edited file: the umask's", FileKind::Edited, 022, std::nullopt, 0644},
      {"a new edited file, private umask", FileKind::Edited, 077, std::nullopt, 0600},
      {"an edited file keeps its mode", FileKind::Edited, 022, 0640, 0640},
      {"an edited file keeps an odd mode", FileKind::Edited, 077, 0604, 0604},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Path("file.conf");
    // Otherwise the file of the previous case would count as the old one, and a case without an
    // old mode would not test a new file.
    fs::remove(path);
    if (c.old) Put(path, "old\n", *c.old);
    // The umask belongs to the whole process, so it is changed just around the write and put back
    // before anything is checked.
    const mode_t before = ::umask(c.umask);
    const std::error_code error = WriteWholeFile(path, "new\n", Kind(c.kind));
    ::umask(before);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(Read(path), "new\n");
    EXPECT_EQ(Mode(path), c.mode);
    EXPECT_EQ(Names(), std::set<std::string>{"file.conf"});  // no temporary left
  }
}

// Real failures, each of which must leave the old file as it was and nothing beside it.
TEST_F(WholeFile, AFailedWriteLeavesTheOldFileWholeAndNoTemporary) {
  const std::string path = Path("file");
  const std::string big(64 * 1024, 'n');
  for (const FileKind kind : {FileKind::Private, FileKind::Published, FileKind::Edited}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Put(path, "old\n", 0600);
    {  // a file size limit (as a full disk) that the new contents pass halfway
      // By default SIGXFSZ ends the process. When it is ignored, the write that passes the limit
      // fails with EFBIG instead, which is the error expected below.
      const auto old = ::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{};
      ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
      const rlimit was = limit;
      // 16 KiB fit and the rest of the 64 KiB does not. Lowering the soft limit alone lets an
      // unprivileged process raise it again afterwards.
      limit.rlim_cur = 16 * 1024;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
      const std::error_code error = WriteWholeFile(path, big, Kind(kind));
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &was), 0);
      ::signal(SIGXFSZ, old);
      EXPECT_EQ(error, std::errc::file_too_large) << error.message();
    }
    EXPECT_EQ(WriteWholeFile(path, "new\n", Kind(kind, /*replace=*/false)), std::errc::file_exists);
    EXPECT_EQ(WriteWholeFile(Path("missing/file"), "new\n", Kind(kind)),
              std::errc::no_such_file_or_directory);
    fs::create_directory(Path("folder"));
    EXPECT_EQ(WriteWholeFile(Path("folder"), "new\n", Kind(kind)), std::errc::is_a_directory);
    // Also a check: remove() throws on a folder that is not empty, so a temporary left inside it
    // would fail the test.
    fs::remove(Path("folder"));
    if (::geteuid() != 0) {  // root writes regardless
      // The file itself stays writable (0600), so the refusal comes from the folder, in which no
      // new name can be made. Read and search rights remain.
      fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
      EXPECT_EQ(WriteWholeFile(path, "new\n", Kind(kind)), std::errc::permission_denied);
      fs::permissions(dir_, fs::perms::owner_all);
    }
    EXPECT_EQ(Read(path), "old\n");
    EXPECT_EQ(Mode(path), 0600u);
    EXPECT_EQ(Names(), std::set<std::string>{"file"});
  }
  // An edited file that may not be written stays so, as an editor would leave it.
  Put(path, "old\n", 0400);
  // The folder is writable here, so a rename over the file would succeed. The refusal has to come
  // from the file's own mode.
  if (::geteuid() != 0) {
    EXPECT_EQ(WriteWholeFile(path, "new\n", Kind(FileKind::Edited)), std::errc::permission_denied);
    EXPECT_EQ(Read(path), "old\n");
  }
}

// The step hook stands in for the crash: when it returns false the writer stops there with
// operation_canceled and cleans nothing up. The hook is asked before its step is done, so a stop
// at Rename leaves the old text and a stop at SyncFolder finds the new one in place.
TEST_F(WholeFile, ACrashAtAnyStepLeavesTheOldFileOrTheNewOneWhole) {
  const std::string path = Path("pulsefold.prom");
  for (const FileKind kind : {FileKind::Private, FileKind::Published, FileKind::Edited}) {
    for (const WriteStep at : {WriteStep::Open, WriteStep::Write, WriteStep::Sync,
                               WriteStep::Rename, WriteStep::SyncFolder}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + " " +
                   std::to_string(static_cast<int>(at)));
      // A stopped write may leave its temporary behind, so every combination starts from an empty
      // folder.
      fs::remove_all(dir_);
      fs::create_directory(dir_);
      Put(path, "old\n", 0644);
      bool reached = false;
      WriteOptions options = Kind(kind);
      options.step = [&](WriteStep s) {
        reached = reached || s == at;
        return s != at;
      };
      const std::error_code error = WriteWholeFile(path, "new\n", options);
      // Published files are not synced: those steps are not taken.
      const bool taken =
          kind != FileKind::Published || (at != WriteStep::Sync && at != WriteStep::SyncFolder);
      EXPECT_EQ(reached, taken);
      // When a published file is written, the hook is not asked about Sync, so it refuses nothing
      // and the write must end without error.
      EXPECT_EQ(error == std::errc::operation_canceled, taken) << error.message();
      const bool renamed = !taken || at == WriteStep::SyncFolder;
      EXPECT_EQ(Read(path), renamed ? "new\n" : "old\n");
      // What a crash leaves is hidden, and never named as a file a collector reads.
      for (const std::string& name : Names())
        if (name != "pulsefold.prom") {
          EXPECT_EQ(name.front(), '.') << name;
          EXPECT_FALSE(name.ends_with(".prom")) << name;
        }
    }
  }
}

// Every text is one letter repeated 16384 times. If two writers shared a temporary, or the file
// were written in place, the reader could see mixed letters or a wrong length.
TEST_F(WholeFile, WritersOfOnePathNeverMeetInOneTemporary) {
  const std::string path = Path("status.json");
  constexpr std::size_t kSize = 16 * 1024;
  // Written before the threads start, so the reader finds a complete file from its first read on.
  ASSERT_FALSE(WriteWholeFile(path, std::string(kSize, '0'), Kind(FileKind::Published)));
  std::atomic<bool> done{false};
  std::atomic<int> errors{0};
  std::thread writers[2];
  for (int w = 0; w < 2; ++w)
    writers[w] = std::thread([&, w] {
      for (int i = 0; i < 200; ++i) {
        // The writers are 13 letters apart, so at the same i they differ: for i = 0 one writes 'a'
        // and the other 'n'.
        const char fill = static_cast<char>('a' + (w * 13 + i) % 26);
        if (WriteWholeFile(path, std::string(kSize, fill), Kind(FileKind::Published))) ++errors;
      }
    });
  std::thread reader([&] {
    for (int i = 0; i < 2000 && !done; ++i) {
      const std::string text = Read(path);
      if (text.size() != kSize || text.find_first_not_of(text.front()) != std::string::npos)
        ++errors;
    }
  });
  // The writers are joined first, then done releases the reader. The counter is read once no
  // thread can raise it any more.
  for (std::thread& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(Names(), std::set<std::string>{"status.json"});
}

TEST_F(WholeFile, OnlyAnEditedFileIsWrittenWhereALinkLeads) {
  const std::string link = Path("link"), target = Path("target");
  for (const FileKind kind : {FileKind::Private, FileKind::Published, FileKind::Edited}) {
    SCOPED_TRACE(static_cast<int>(kind));
    fs::remove(link);
    // Written through the target's own name, so the 0640 checked below belongs to the target and
    // not to the link.
    Put(target, "old\n", 0640);
    fs::create_symlink("target", link);  // relative, as a dotfile manager makes them
    EXPECT_FALSE(WriteWholeFile(link, "new\n", Kind(kind)));
    const bool edited = kind == FileKind::Edited;
    // For the other two kinds the new file takes the place of the link itself, and the target
    // keeps its old text.
    EXPECT_EQ(fs::is_symlink(link), edited);
    EXPECT_EQ(Read(target), edited ? "new\n" : "old\n");
    EXPECT_EQ(Read(link), "new\n");
    EXPECT_EQ(Mode(target), 0640u);
  }
  // A link that leads nowhere yet: the edited file is made where it leads.
  fs::remove(target);
  EXPECT_FALSE(WriteWholeFile(link, "made\n", Kind(FileKind::Edited)));
  EXPECT_EQ(Read(target), "made\n");
  EXPECT_TRUE(fs::is_symlink(link));
}

}  // namespace
}  // namespace pulsefold::files

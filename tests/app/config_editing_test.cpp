// The desktop program's first run: where it says the configuration goes, and the watch that
// has it read the file again once the file is there or has changed.
#include "app/desktop/config_editing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QSaveFile>
#include <QTemporaryDir>
#include <fstream>

#include "app/desktop/config_dir.h"

namespace pulsefold {
namespace {

void Write(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QSaveFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
  ASSERT_TRUE(f.commit());
}

// Runs the event loop until `done`, for at most `ms`.
bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
  QDeadlineTimer deadline(ms);
  while (!done() && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

TEST(ConfigWatchTest, TellsWhenTheFileAppearsInFoldersThatDoNotExistYetAndAtEachChange) {
  QTemporaryDir dir;
  const QString file = dir.filePath("home/.config/pulsefold/Pulsefold.cfg");
  int told = 0;
  ConfigWatch watch(
      file.toStdString(), [&] { ++told; }, 50);
  QCoreApplication::processEvents();
  QDir().mkpath(dir.filePath("home/.config"));
  ASSERT_FALSE(WaitFor([&] { return told > 0; }, 300));  // a folder alone is no change
  Write(file, "a\n");
  ASSERT_TRUE(WaitFor([&] { return told > 0; }));
  EXPECT_EQ(told, 1);
  Write(file, "b\n");  // each save of the settings window is read again
  EXPECT_TRUE(WaitFor([&] { return told == 2; }));
  QFile::remove(file);  // gone: nothing to read; back, it is read again
  EXPECT_FALSE(WaitFor([&] { return told > 2; }, 400));
  Write(file, "b\n");
  EXPECT_TRUE(WaitFor([&] { return told == 3; }));
}

TEST(ConfigWatchTest, TellsWhenTheFileChangesNotWhenItIsWrittenTheSame) {
  QTemporaryDir dir;
  const QString file = dir.filePath("Pulsefold.cfg");
  Write(file, "a\n");
  int told = 0;
  ConfigWatch watch(
      file.toStdString(), [&] { ++told; }, 50);
  Write(file, "a\n");
  EXPECT_FALSE(WaitFor([&] { return told > 0; }, 400));
  {
    std::ofstream in_place(file.toStdString(), std::ios::app);  // an editor that writes in place
    in_place << "b\n";
  }
  EXPECT_TRUE(WaitFor([&] { return told > 0; }));
}

TEST(ConfigPlaceTest, TheFirstRunNamesWhereTheSettingsWrite) {
  QTemporaryDir dir;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string start = dir.path().toStdString();
  ASSERT_EQ(chdir(start.c_str()), 0);
  ConfigPlace place = FindConfigPlace("", start, nullptr, "/home/u");
  EXPECT_TRUE(place.firstRun);
  EXPECT_EQ(place.path(), "/home/u/.config/pulsefold/Pulsefold.cfg");
  // The home folder is written "~", as people read it.
  EXPECT_EQ(place.lookedIn,
            (QStringList{dir.path() + " (the folder it was started in)", "~/.config/pulsefold"}));
  place = FindConfigPlace("", start, "/x", "/home/u");
  EXPECT_EQ(place.folder, "/x/pulsefold");
  place = FindConfigPlace("", start, nullptr, nullptr);  // no home: the folder it started in
  EXPECT_EQ(place.folder, start);
  place = FindConfigPlace(start, start, nullptr, "/home/u");  // --config-dir: that one only
  EXPECT_EQ(place.folder, start);
  EXPECT_EQ(place.lookedIn, QStringList{dir.path()});

  Write(dir.filePath("Pulsefold.cfg"), "a\n");
  place = FindConfigPlace("", start, nullptr, "/home/u");
  EXPECT_FALSE(place.firstRun);
  EXPECT_EQ(place.folder, start);  // the file it reads
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(ConfigPlaceTest, DesktopConfigDirPrefersTheWorkingDirectoryThenXdg) {
  struct Case {
    bool here;
    const char* xdg;
    const char* home;
    const char* dir;
  } cases[] = {
      {true, "/x", "/home/a", ""},
      {false, "/x", "/home/a", "/x/pulsefold"},
      {false, nullptr, "/home/a", "/home/a/.config/pulsefold"},
      {false, "", "/home/a", "/home/a/.config/pulsefold"},
      {false, "relative", "/home/a", "/home/a/.config/pulsefold"},  // XDG wants absolute
      {false, nullptr, nullptr, ""},
      {false, nullptr, "relative", ""},  // a folder the program's chdir would move
  };
  for (const Case& c : cases)
    EXPECT_EQ(DesktopConfigDir(c.here, c.xdg, c.home), c.dir) << (c.xdg ? c.xdg : "(unset)");
}

}  // namespace
}  // namespace pulsefold

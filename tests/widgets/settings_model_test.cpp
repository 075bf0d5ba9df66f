// The settings window's model without widgets: a draft of Pulsefold.cfg, the verdicts on it by
// the reader's rules, and the file it is read from and written to.
#include "settings/settings_model.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "config/config.h"

namespace pulsefold {
namespace {

using V = ConfigValue;

// This host is 10.77.0.1.
const SettingsModel kModel(HostAddresses{{}, {0x0A4D0001}});

TEST(SettingsModel, ANewFileIsSuggestedAndOnlyItsNameIsNeeded) {
  QTemporaryDir dir;
  const std::string path = dir.filePath("Pulsefold.cfg").toStdString();
  const OpenedFile opened = kModel.Open(path, "the file");
  EXPECT_TRUE(opened.banner.startsWith("There is no Pulsefold.cfg yet"))
      << opened.banner.toStdString();
  const SettingsDraft& d = opened.draft;
  EXPECT_EQ(d.members, QStringList{"10.77.0.1"});
  EXPECT_TRUE(d.findIt);
  EXPECT_EQ(d.lines[static_cast<int>(V::Port)], "47111");
  EXPECT_EQ(kModel.OwnHost(d), "10.77.0.1");

  const Verdicts v = kModel.Check(d);
  EXPECT_EQ(v.blocking(), 1);
  EXPECT_EQ(v.needed(), 1);
  EXPECT_TRUE(v.of(V::NetName).needed);
  EXPECT_EQ(kModel.Save(d, path, "the file"), "Some values cannot be written as they stand.");

  SettingsDraft named = d;
  named.lines[static_cast<int>(V::NetName)] = "Office";
  EXPECT_EQ(kModel.Check(named).blocking(), 0);
  ASSERT_EQ(kModel.Save(named, path, "the file"), "");
  NodeState read;
  ASSERT_EQ(ParseConfig(LoadConfigFile(path).bytes, false, read), std::nullopt);
  EXPECT_EQ(read.ServerList, "10.77.0.1");
  EXPECT_EQ(read.NetName, "Office");
  EXPECT_EQ(kModel.Open(path, "the file").banner, "");
}

// The verdict names the row (and column) that is wrong, so the window can mark that cell.
TEST(SettingsModel, AWrongMemberOrAliasIsFoundByItsCell) {
  SettingsDraft d;
  d.lines[static_cast<int>(V::Port)] = "5000";
  d.lines[static_cast<int>(V::HeartbeatIntervall)] = "1000";
  d.lines[static_cast<int>(V::ReceiveTimeout)] = "1000";
  d.lines[static_cast<int>(V::MessageTime)] = "3000";
  d.lines[static_cast<int>(V::NetName)] = "Office";
  d.lines[static_cast<int>(V::Retry)] = "3";
  struct Case {
    QStringList members;
    std::vector<std::pair<QString, QString>> aliases;
    int memberRow, aliasRow, aliasColumn;
  } cases[] = {
      {{"10.77.0.1", "10.77.0.2"}, {}, -1, -1, 0},
      {{"10.77.0.1", "10.77.0.x", "10.77.0.y"}, {}, 1, -1, 0},
      {{"10.77.0.1"}, {{"10.77.0.1", "Server"}, {"10.77.0.2=x", "Printer"}}, -1, 1, 0},
      {{"10.77.0.1"}, {{"10.77.0.1", "Server\nB"}}, -1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members.join(',').toStdString());
    d.members = c.members;
    d.aliases = c.aliases;
    const Verdicts v = kModel.Check(d);
    EXPECT_EQ(v.of(V::Serverlist).row, c.memberRow);
    EXPECT_EQ(v.of(V::Serverlist).error.isEmpty(), c.memberRow < 0);
    EXPECT_EQ(v.aliases.row, c.aliasRow);
    if (c.aliasRow >= 0) {
      EXPECT_EQ(v.aliases.column, c.aliasColumn);
    }
    EXPECT_FALSE(v.of(V::Serverlist).needed);
  }
  d.members.clear();
  EXPECT_TRUE(kModel.Check(d).of(V::Serverlist).needed);
}

// The table of field rules holds each value once, in the order of the file.
TEST(SettingsModel, TheFieldRulesFollowTheFile) {
  for (std::size_t i = 0; i < kConfigValueCount; ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kFieldRules[i].value), i);
    EXPECT_EQ(&RuleOf(kFieldRules[i].value), &kFieldRules[i]);
  }
}

}  // namespace
}  // namespace pulsefold

// The annotated Pulsefold.cfg that the package ships must read cleanly: every value in its
// place, all aliases taken.
#include <gtest/gtest.h>

#include "config/config.h"
#include "ring/node_state.h"
#include "ring/ring_list.h"

namespace pulsefold {
namespace {

TEST(ExampleConfig, ReadsWithoutANoticeAndGivesEveryValue) {
  const ConfigFile file = LoadConfigFile(PULSEFOLD_EXAMPLE_CONFIG);
  ASSERT_TRUE(file.opened) << PULSEFOLD_EXAMPLE_CONFIG;

  NodeState state;
  state.ShowMessage = "Y";
  state.MessageTime = 3000;
  state.RetryCount = 1;
  const auto failedAt = ParseConfig(file.bytes, file.readError, state);
  EXPECT_FALSE(failedAt.has_value()) << "stopped at " << *failedAt;

  EXPECT_EQ(state.ServerList, "192.168.10.1,192.168.10.2,192.168.10.3");
  EXPECT_EQ(state.OwnIP, "");  // one blank: found at start-up
  EXPECT_EQ(state.Port, 47111);
  EXPECT_EQ(state.HeartbeatInterval, 1000);
  EXPECT_EQ(state.ReceiveTimeout, 1000);
  EXPECT_EQ(state.ShowMessage, "Y");
  EXPECT_EQ(state.MessageTime, 3000);
  EXPECT_EQ(state.NetName, "Office");
  EXPECT_EQ(state.RetryCount, 3);
  const AliasTable aliases = {"192.168.10.1", "Server",       "192.168.10.2",
                              "Backup",       "192.168.10.3", "Printer"};
  EXPECT_EQ(state.AliasList, aliases);
}

}  // namespace
}  // namespace pulsefold

#include "net/udp_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "ring/ring_node.h"

namespace pulsefold {
namespace {

using test::Peer;
using test::RunFor;
using test::RunUntil;

class RecordingClientSink : public ClientSink {
 public:
  void OnClientDatagram(const std::string& data, const std::string& fromIp) override {
    events.push_back("datagram " + data + " from " + fromIp);
  }
  void OnClientError(const std::string& message) override { events.push_back("error " + message); }
  std::vector<std::string> events;
};

class UdpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client.SetSink(&sink);
    client.Open();
  }
  bool WaitEvents(std::size_t count, int timeoutMs = 3000) {
    return RunUntil([&] { return sink.events.size() >= count; }, timeoutMs);
  }
  UdpClient client;
  RecordingClientSink sink;
  Peer peer;
};

TEST_F(UdpClientTest, AReplyQueuedBeforeListeningIsReadOnTheLoopNotInsideListen) {
  client.SetDestination("127.0.0.1", peer.port());
  client.Send("token");
  const auto token = peer.Receive(2000);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->data, "token");
  // A late "OK" lands while nobody waits; the next attempt's receive reads it.
  peer.SendTo(token->fromPort, "OK");
  RunFor(30);
  EXPECT_TRUE(sink.events.empty());
  client.Listen(true);
  EXPECT_TRUE(sink.events.empty());
  ASSERT_TRUE(WaitEvents(1));
  EXPECT_EQ(sink.events[0], "datagram OK from 127.0.0.1");
  client.Listen(false);
  // Nothing more reaches the sink once it stops listening.
  peer.SendTo(token->fromPort, "late");
  RunFor(50);
  EXPECT_EQ(sink.events.size(), 1u);
}

TEST_F(UdpClientTest, AHostWithoutTheProgramRefusesWithError111) {
  client.SetDestination("127.0.0.1", test::ClosedPort());
  client.Send("token");
  client.Listen(true);
  ASSERT_TRUE(WaitEvents(1));
  EXPECT_EQ(sink.events[0], "error Socket Error # 111\r\nConnection refused");
}

TEST_F(UdpClientTest, ARefusalFromAnEarlierDestinationDoesNotFailTheNextOne) {
  // The socket stays open after a failed hand-over; the refusal of the host before must not
  // count for the member after it.
  client.SetDestination("127.0.0.2", test::ClosedPort());
  client.Send("token");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  client.SetDestination("127.0.0.1", peer.port());
  client.Send("token");
  const auto token = peer.Receive(2000);
  ASSERT_TRUE(token);
  peer.SendTo(token->fromPort, "OK");
  client.Listen(true);
  ASSERT_TRUE(WaitEvents(1));
  EXPECT_EQ(sink.events[0], "datagram OK from 127.0.0.1");
}

TEST_F(UdpClientTest, SendFailuresAreNetErrorsWithClearMessages) {
  struct Case {
    std::string host;
    std::int32_t port;
    std::string data;
    std::string message;
  } cases[] = {
      {"localhost", 5000, "x", "Cannot send to \"localhost\": not a dotted IPv4 address."},
      {"127.0.0.1 ", 5000, "x", "Cannot send to \"127.0.0.1 \": not a dotted IPv4 address."},
      {"", 5000, "x", "Cannot send to \"\": not a dotted IPv4 address."},
      {"256.0.0.1", 5000, "x", "Cannot send to \"256.0.0.1\": not a dotted IPv4 address."},
      {"127.0.0.1", 70000, "x", "Cannot send to port 70000: out of range."},
      {"127.0.0.1", peer.port(), std::string(70000, 'x'), "Package Size Too Big."},
  };
  for (const Case& c : cases) {
    client.SetDestination(c.host, c.port);
    try {
      client.Send(c.data);
      ADD_FAILURE() << "sent to '" << c.host << "'";
    } catch (const NetError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(UdpClientOpen, NoSocketLeftIsAFailureWithoutAnErrorNumber) {
  UdpClient client;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor becomes the limit, so the next socket cannot be had.
  const int lowestFree = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::string message;
  try {
    client.Open();
  } catch (const NetError& e) {
    message = e.what();
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(message, "Cannot allocate socket. Too many open files.");
  EXPECT_EQ(ErrorNumberOf(message), "");
  EXPECT_FALSE(client.IsOpen());
}

TEST_F(UdpClientTest, CloseReleasesTheSocketAndOpenMakesANewOne) {
  client.SetDestination("127.0.0.1", peer.port());
  client.Send("a");
  auto first = peer.Receive(2000);
  ASSERT_TRUE(first);
  client.Open();  // open already: same socket
  client.Send("b");
  auto second = peer.Receive(2000);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->fromPort, first->fromPort);
  client.Close();
  EXPECT_FALSE(client.IsOpen());
  EXPECT_THROW(client.Send("c"), NetError);
  client.Open();
  EXPECT_EQ(client.LocalPort(), 0);  // a fresh socket gets its port at its first send
}

}  // namespace
}  // namespace pulsefold

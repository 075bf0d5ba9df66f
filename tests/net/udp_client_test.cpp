// What the socket client does beyond the endpoint contract (tests/contract holds that).
#include "net/udp_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "loopback.h"
#include "ring/ring_node.h"

namespace pulsefold {
namespace {

using test::Peer;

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

TEST(UdpClientOpen, AFreshSocketGetsItsPortAtItsFirstSend) {
  Peer peer;
  UdpClient client;
  client.Open();
  EXPECT_EQ(client.LocalPort(), 0);
  client.SetDestination("127.0.0.1", peer.port());
  client.Send("a");
  const auto got = peer.Receive(2000);
  ASSERT_TRUE(got);
  EXPECT_EQ(client.LocalPort(), got->fromPort);
  client.Close();
  client.Open();
  EXPECT_EQ(client.LocalPort(), 0);
}

// A kept socket: the same port for the same successor, nothing of the last use left in it,
// and a new socket for another successor or after an error.
TEST(UdpClientKept, SameSuccessorSamePortOtherSuccessorOrErrorANewSocket) {
  Peer successor, other;
  UdpClient client;
  client.KeepBetweenUses(true);
  auto use = [&client](const Peer& to, const char* data) {
    client.Open();
    client.SetDestination("127.0.0.1", to.port());
    client.Send(data);
    const auto got = to.Receive(2000);
    EXPECT_TRUE(got && got->data == data) << data;
    return got ? got->fromPort : 0;
  };
  const std::uint16_t first = use(successor, "a");
  successor.SendTo(first, "OK");  // a late answer, after the hand-over
  test::RunFor(20);
  client.Close();
  EXPECT_FALSE(client.IsOpen());
  EXPECT_EQ(client.LocalPort(), 0);
  successor.SendTo(first, "OK");  // one more while it is closed
  test::RunFor(20);
  int got = 0;
  struct Sink : ClientSink {
    int* got;
    explicit Sink(int* g) : got(g) {}
    void OnClientDatagram(const std::string&, const std::string&) override { ++*got; }
    void OnClientError(const std::string&) override { ++*got; }
  } sink(&got);
  client.SetSink(&sink);
  EXPECT_EQ(use(successor, "b"), first);
  client.Listen(true);
  test::RunFor(50);
  EXPECT_EQ(got, 0);  // neither late "OK" reaches the next hand-over
  client.Listen(false);
  client.Close();
  EXPECT_NE(use(other, "c"), first);  // another successor
  client.Close();
  use(other, "d");
  // A refusal: the socket is not kept, and the next Open makes a fresh one.
  client.SetDestination("127.0.0.1", test::ClosedPort());
  client.Listen(true);
  client.Send("e");
  test::RunUntil([&got] { return got > 0; }, 2000);
  EXPECT_EQ(got, 1);
  client.Listen(false);
  client.Close();
  client.SetSink(nullptr);
  client.Open();
  EXPECT_EQ(client.LocalPort(), 0);
}

}  // namespace
}  // namespace pulsefold

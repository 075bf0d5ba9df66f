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

}  // namespace
}  // namespace pulsefold

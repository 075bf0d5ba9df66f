#include "net/udp_server.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "loopback.h"
#include "net/local_ip.h"
#include "ring/ipv4.h"

namespace pulsefold {
namespace {

using test::Peer;
using test::RunFor;
using test::RunUntil;

struct Handled {
  std::string data;
  Arrival from;
};

class RecordingSink : public ServerSink {
 public:
  void conServerUDPRead(const std::string& data, const Arrival& from) override {
    handled.push_back({data, from});
    if (inside) inside(data, from);
  }
  std::vector<Handled> handled;
  std::function<void(const std::string&, const Arrival&)> inside;
};

class UdpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.SetSink(&sink);
    server.Open("127.0.0.1", 0);
    ASSERT_NE(server.RingPort(), 0);
    ASSERT_NE(server.OwnAddressPort(), 0);
  }
  bool WaitHandled(std::size_t count) {
    return RunUntil([&] { return sink.handled.size() >= count; }, 3000);
  }
  UdpServer server;
  RecordingSink sink;
  Peer peer;
};

TEST_F(UdpServerTest, OversizeDatagramIsDroppedUnseenAndTheNextOneRead) {
  peer.SendTo(server.RingPort(), std::string(8193, 'a'));
  peer.SendTo(server.RingPort(), std::string(8192, 'b'));
  peer.SendTo(server.RingPort(), "");
  ASSERT_TRUE(WaitHandled(2));
  RunFor(50);
  ASSERT_EQ(sink.handled.size(), 2u);
  EXPECT_EQ(sink.handled[0].data, std::string(8192, 'b'));
  EXPECT_EQ(sink.handled[0].from.peerIp, "127.0.0.1");
  EXPECT_EQ(sink.handled[0].from.peerPort, peer.port());
  EXPECT_EQ(sink.handled[0].from.localPort, server.RingPort());
  EXPECT_EQ(sink.handled[1].data, "");  // the core, not the endpoint, ignores empty payloads
}

TEST_F(UdpServerTest, PausedDatagramsWaitAndResumeHandsThemOnInArrivalOrder) {
  server.Pause();
  // The kernel switches receive time stamps on a moment after the first socket asks for them;
  // until then a stamp is the time of reading, and only each binding's own order is known.
  RunFor(50);
  std::vector<std::string> sent;
  for (int i = 0; i < 40; ++i) {
    sent.push_back("d" + std::to_string(i));
    // Both bindings, alternating: the drain merges them by arrival.
    peer.SendTo(i % 3 == 0 ? server.OwnAddressPort() : server.RingPort(), sent.back());
  }
  RunFor(100);
  EXPECT_TRUE(sink.handled.empty());
  server.ResumeAndDrain();
  ASSERT_EQ(sink.handled.size(), sent.size());  // all of it before ResumeAndDrain returned
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sink.handled[i].data, sent[i]);
    EXPECT_EQ(sink.handled[i].from.localPort,
              i % 3 == 0 ? server.OwnAddressPort() : server.RingPort());
  }
  peer.SendTo(server.RingPort(), "after");
  ASSERT_TRUE(WaitHandled(sent.size() + 1));
  EXPECT_EQ(sink.handled.back().data, "after");
}

TEST_F(UdpServerTest, PauseFromInsideTheDrainKeepsTheRestInOrder) {
  server.Pause();
  for (int i = 0; i < 6; ++i) peer.SendTo(server.RingPort(), "p" + std::to_string(i));
  RunFor(20);
  sink.inside = [&](const std::string& data, const Arrival&) {
    if (data == "p2") server.Pause();
  };
  server.ResumeAndDrain();
  ASSERT_EQ(sink.handled.size(), 3u);
  peer.SendTo(server.RingPort(), "p6");
  RunFor(50);
  EXPECT_EQ(sink.handled.size(), 3u);
  server.ResumeAndDrain();
  ASSERT_EQ(sink.handled.size(), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(sink.handled[i].data, "p" + std::to_string(i));
}

TEST_F(UdpServerTest, RepliesLeaveThroughTheBindingOfTheDatagram) {
  // Before any datagram: the own-address binding.
  server.SendTo("127.0.0.1", peer.port(), "first");
  auto reply = peer.Receive(2000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->fromPort, server.OwnAddressPort());

  sink.inside = [&](const std::string& data, const Arrival& from) {
    server.SendTo(from.peerIp, from.peerPort, "re:" + data);
  };
  struct Case {
    std::uint16_t to;
  } cases[] = {{server.RingPort()}, {server.OwnAddressPort()}, {server.RingPort()}};
  std::size_t handled = 0;
  for (const Case& c : cases) {
    peer.SendTo(c.to, "x");
    ASSERT_TRUE(WaitHandled(++handled));
    reply = peer.Receive(2000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, "re:x");
    EXPECT_EQ(reply->fromPort, c.to);
  }
  // Outside the handler: the binding of the latest datagram (the ring port).
  sink.inside = nullptr;
  server.SendTo("127.0.0.1", peer.port(), "later");
  reply = peer.Receive(2000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->fromPort, server.RingPort());
}

TEST_F(UdpServerTest, SendFailuresCarryTheRingsMessages) {
  try {
    server.SendTo("127.0.0.1", peer.port(), std::string(70000, 'x'));
    FAIL() << "an oversize send went through";
  } catch (const NetError& e) {
    EXPECT_STREQ(e.what(), "Package Size Too Big.");
  }
  EXPECT_THROW(server.SendTo("localhost", peer.port(), "x"), NetError);
}

TEST(UdpServerOpen, BindFailuresAreReportedAndLeaveNothingBound) {
  UdpServer holder;
  holder.Open("127.0.0.1", 0);
  struct Case {
    std::string ownIp;
    std::int32_t port;
    std::string message;
  } cases[] = {
      {"127.0.0.1", holder.RingPort(),
       "Could not bind socket. Address and port are already in use."},
      {"", holder.RingPort(), "Could not bind socket. Address and port are already in use."},
      {"192.0.2.1", 0, "Socket Error # 99\r\nCannot assign requested address"},
      {"localhost", 0,
       "Could not bind socket. The own address \"localhost\" is not a dotted IPv4 address."},
      {"127.0.0.1 ", 0,
       "Could not bind socket. The own address \"127.0.0.1 \" is not a dotted IPv4 address."},
      {"127.0.0.1", 70000, "Could not bind socket. Port 70000 is out of range."},
  };
  for (const Case& c : cases) {
    UdpServer second;
    try {
      second.Open(c.ownIp, c.port);
      ADD_FAILURE() << "opened on '" << c.ownIp << "':" << c.port;
    } catch (const NetError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_FALSE(second.IsOpen());
  }
  // Close gives the ring port back.
  const std::uint16_t port = holder.RingPort();
  holder.Close();
  UdpServer again;
  EXPECT_NO_THROW(again.Open("127.0.0.1", port));
}

TEST(UdpServerOpen, LocalAddressesAreLoopbackAndThisHostsInterfaces) {
  UdpServer server;
  EXPECT_TRUE(server.IsLocalAddress(*ParseIPv4("127.0.0.1")));
  EXPECT_TRUE(server.IsLocalAddress(*ParseIPv4("127.1.2.3")));
  for (std::uint32_t ip : InterfaceAddresses()) EXPECT_TRUE(server.IsLocalAddress(ip));
  EXPECT_FALSE(server.IsLocalAddress(*ParseIPv4("192.0.2.1")));
}

}  // namespace
}  // namespace pulsefold

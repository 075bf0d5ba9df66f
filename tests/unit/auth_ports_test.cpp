#include "auth/auth_ports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth_fixture.h"
#include "sim/keyed_wire.h"
#include "sim/recording_ports.h"
#include "sim/scheduler.h"

namespace pulsefold::auth {
namespace {

using testing::kNodeA;
using testing::kNodeB;
using testing::MakeKey;

// Keeps its own copy of the text and, at the same index, the arrival, so a test can compare both
// once delivery has returned.
struct ServerSeen : ServerSink {
  void conServerUDPRead(const Payload& data, const Arrival& from) override {
    datagrams.push_back(*data);
    arrivals.push_back(from);
  }
  std::vector<std::string> datagrams;
  std::vector<Arrival> arrivals;
};

struct ClientSeen : ClientSink {
  void OnClientDatagram(const std::string& data, const std::string& fromIp) override {
    datagrams.push_back(fromIp + " " + data);
  }
  void OnClientError(const std::string& message) override { errors.push_back(message); }
  std::vector<std::string> datagrams;
  std::vector<std::string> errors;
};

// Node A behind the wrappers; node B, with the same key, seals what reaches A and checks
// what A sends.
struct Wrapped : ::testing::Test {
  Key key = MakeKey(5);
  DatagramGuard guardA{key, kNodeA};
  DatagramGuard guardB{key, kNodeB};
  sim::Scheduler sched;
  sim::ScriptedServer server;
  sim::ScriptedClient client;
  AuthServerPort authServer{server, guardA, [this] { return Now(); }};
  AuthClientPort authClient{client, guardA, [this] { return Now(); }};
  ServerSeen seen;
  ClientSeen clientSeen;

  AuthCounters base;  // A's, once A and B know each other

  void SetUp() override {
    authServer.SetSink(&seen);
    authClient.SetSink(&clientSeen);
    Introduce(guardB, "10.0.0.2", guardA, "10.0.0.1");
    Introduce(guardA, "10.0.0.1", guardB, "10.0.0.2");
    base = guardA.counters();
  }
  std::int64_t Now() const { return sched.NowMicros(); }
  // `to` takes `from`'s datagrams, after the exchange that proves `from` live.
  void Introduce(DatagramGuard& from, const char* fromIp, DatagramGuard& to, const char* toIp) {
    ASSERT_TRUE(sim::KeyedWire::Introduce(from, fromIp, to, toIp, Now()));
  }
  std::string FromB(std::string_view payload) {
    std::string out;
    EXPECT_TRUE(guardB.Seal(payload, out, kToAll, Now()));
    return out;
  }
  // What B makes of a datagram A sent.
  std::string AtB(const std::string& datagram) {
    const Checked c = guardB.Check(datagram, "10.0.0.1", Now());
    EXPECT_EQ(c.status, CheckStatus::Authentic);
    return std::string(c.payload);
  }
};

TEST_F(Wrapped, EverythingSentCarriesATrailerTheOthersAccept) {
  authServer.SendTo("10.0.0.2", 40000, "OK");
  authServer.Broadcast(5000, "B10.0.0.1,10.0.0.2");
  authClient.Open();
  authClient.SetDestination("10.0.0.2", 5000);
  authClient.Send("10.0.0.2,10.0.0.1");
  ASSERT_EQ(server.sent.size(), 2u);
  ASSERT_EQ(client.sent.size(), 1u);
  EXPECT_EQ(server.sent[0].ip, "10.0.0.2");
  EXPECT_EQ(server.sent[0].port, 40000);
  EXPECT_EQ(server.sent[0].data.size(), 2 + kTrailerBytes);
  EXPECT_EQ(AtB(server.sent[0].data), "OK");
  EXPECT_EQ(server.sent[1].ip, "255.255.255.255");
  EXPECT_EQ(AtB(server.sent[1].data), "B10.0.0.1,10.0.0.2");
  EXPECT_EQ(client.sent[0].ip, "10.0.0.2");
  EXPECT_EQ(AtB(client.sent[0].data), "10.0.0.2,10.0.0.1");
}

// The limit is met from both sides: kMaxKeyedPayload bytes plus the trailer come to exactly
// kMaxDatagram and go out, while one byte more is refused on all three ways of sending before the
// inner port sees it.
TEST_F(Wrapped, PayloadTooLongForTheTrailerIsNotSent) {
  const std::string longest(kMaxKeyedPayload, '1');
  authServer.Broadcast(5000, longest);
  EXPECT_EQ(server.sent.back().data.size(), kMaxDatagram);
  const std::string tooLong(kMaxKeyedPayload + 1, '1');
  EXPECT_THROW(authServer.Broadcast(5000, tooLong), NetError);
  EXPECT_THROW(authServer.SendTo("10.0.0.2", 5000, tooLong), NetError);
  authClient.Open();
  try {
    authClient.Send(tooLong);
    FAIL() << "sent";
  } catch (const NetError& e) {
    EXPECT_STREQ(e.what(), "Package Size Too Big.");
  }
  EXPECT_EQ(server.sent.size(), 1u);
  EXPECT_TRUE(client.sent.empty());
}

TEST_F(Wrapped, ServerSinkSeesOnlyAuthenticPayloadsWithoutTheirTrailer) {
  const std::string beat = FromB("B10.0.0.2,10.0.0.1");
  const std::string other = [&] {
    const Key wrong = MakeKey(6);
    DatagramGuard stranger(wrong, kNodeB);
    std::string out;
    stranger.Seal("Z", out, kToAll, Now());
    return out;
  }();
  server.Deliver(beat, "10.0.0.2", 40001, 5000);
  server.Deliver(beat, "10.0.0.2");                    // replayed
  server.Deliver("hello", "10.0.0.2");                 // unkeyed
  server.Deliver("B10.0.0.2,10.0.0.1", "10.0.0.2");    // unkeyed
  server.Deliver(FromB("XX - 10.0.0.3"), "10.0.0.3");  // from another address than sealed
  server.Deliver(other, "10.0.0.2");                   // another key
  server.Deliver("", "10.0.0.2");
  ASSERT_EQ(seen.datagrams, std::vector<std::string>{"B10.0.0.2,10.0.0.1"});
  EXPECT_EQ(seen.arrivals[0].peerIp, "10.0.0.2");
  EXPECT_EQ(seen.arrivals[0].peerPort, 40001);
  EXPECT_EQ(seen.arrivals[0].localPort, 5000);
  const AuthCounters& n = guardA.counters();
  EXPECT_EQ(n.authentic - base.authentic, 1u);
  EXPECT_EQ(n.droppedReplay - base.droppedReplay, 1u);
  EXPECT_EQ(n.droppedNoTrailer, 3u);
  EXPECT_EQ(n.droppedBadTag, 2u);
  EXPECT_EQ(n.challenges, base.challenges);  // a copy of what passed needs no proof

  // Held while paused, checked when drained, in arrival order.
  authServer.Pause();
  EXPECT_TRUE(server.paused);
  const std::string a = FromB("A"), b = FromB("R");
  server.Deliver(b, "10.0.0.2");
  server.Deliver("A", "10.0.0.2");
  server.Deliver(a, "10.0.0.2");  // overtaken by b, still in the window
  EXPECT_EQ(seen.datagrams.size(), 1u);
  authServer.Resume();
  authServer.DeliverHeld();
  EXPECT_EQ(seen.datagrams, (std::vector<std::string>{"B10.0.0.2,10.0.0.1", "R", "A"}));
}

TEST_F(Wrapped, ClientSinkSeesOnlyAnAuthenticReplyAndTheWaitGoesOn) {
  authClient.Open();
  authClient.Listen(true);
  client.Reply("OK", "10.0.0.2");  // forged: no trailer
  std::string forged = FromB("OK");
  forged[0] = 'N';
  client.Reply(forged, "10.0.0.2");
  EXPECT_TRUE(clientSeen.datagrams.empty());
  EXPECT_TRUE(client.Waiting());
  const std::string ok = FromB("OK");
  client.Reply(ok, "10.0.0.2");
  client.Reply(ok, "10.0.0.2");  // replayed
  EXPECT_EQ(clientSeen.datagrams, std::vector<std::string>{"10.0.0.2 OK"});
  client.Error("Socket Error # 111\r\nConnection refused");
  EXPECT_EQ(clientSeen.errors,
            std::vector<std::string>{"Socket Error # 111\r\nConnection refused"});
  EXPECT_EQ(guardA.counters().droppedReplay - base.droppedReplay, 1u);
}

TEST_F(Wrapped, AChallengeGoesBackWhereTheDatagramCameFromAndTheAnswerHandsItOn) {
  // C has just joined: A keeps C's beat, challenges C at the port the beat came from, and
  // hands the beat on, with its own arrival, once C's answer has come there.
  DatagramGuard guardC{key, 0x0A000003};
  std::string beat;
  ASSERT_TRUE(guardC.Seal("B10.0.0.3,10.0.0.1", beat, kToAll, Now()));
  server.Deliver(beat, "10.0.0.3", 40003, 5000);
  EXPECT_TRUE(seen.datagrams.empty());
  ASSERT_EQ(server.sent.size(), 1u);
  EXPECT_EQ(server.sent[0].ip, "10.0.0.3");
  EXPECT_EQ(server.sent[0].port, 40003);
  const Checked answer = guardC.Check(server.sent[0].data, "10.0.0.1", Now());
  ASSERT_EQ(answer.status, CheckStatus::Exchange);
  server.Deliver(answer.reply, "10.0.0.3", 40003, 5000);
  ASSERT_EQ(seen.datagrams, std::vector<std::string>{"B10.0.0.3,10.0.0.1"});
  EXPECT_EQ(seen.arrivals[0].peerPort, 40003);
  EXPECT_EQ(seen.arrivals[0].localPort, 5000);
  EXPECT_EQ(server.sent.size(), 1u);  // nothing back for an answer

  // A challenge to A is answered, once however often it comes.
  DatagramGuard guardD{key, 0x0A000004};
  std::string token;
  ASSERT_TRUE(guardA.Seal("10.0.0.4,10.0.0.1", token, 0x0A000004, Now()));
  const Checked kept = guardD.Check(token, "10.0.0.1", Now());
  ASSERT_EQ(kept.status, CheckStatus::Held);
  server.Deliver(kept.reply, "10.0.0.4", 5000, 5000);
  server.Deliver(kept.reply, "10.0.0.4", 5000, 5000);
  ASSERT_EQ(server.sent.size(), 2u);
  EXPECT_EQ(server.sent[1].ip, "10.0.0.4");
  EXPECT_EQ(guardD.Check(server.sent[1].data, "10.0.0.1", Now()).released.size(), 1u);
  EXPECT_EQ(seen.datagrams.size(), 1u);  // neither reached the node
}

TEST_F(Wrapped, UnderReplaysFromOtherPortsTheChallengeReachesTheRingPortAndTheNewestSender) {
  // A has just started at ring port 5000. Somebody replays C's recorded beats from C's
  // address at other ports; C's own token comes from its hand-over socket, 40003.
  authServer.Open("10.0.0.1", 5000);
  std::uint64_t wall = 1'000'000'000;
  DatagramGuard guardC{key, 0x0A000003, SequenceSource([&wall] { return wall; })};
  std::vector<std::string> recorded;
  for (int i = 0; i < 6; ++i) {
    wall += 1000;
    recorded.emplace_back();
    ASSERT_TRUE(guardC.Seal("B10.0.0.3,10.0.0.1", recorded.back(), kToAll, Now()));
  }
  wall += 60'000'000;
  sched.RunUntil(sched.Now() + 60'000);
  const auto ports = [&] {
    std::vector<std::uint16_t> out;
    for (const sim::Sent& sent : server.sent)
      if (sent.ip == "10.0.0.3") out.push_back(sent.port);
    return out;
  };
  server.Deliver(recorded[0], "10.0.0.3", 41000, 5000);
  EXPECT_EQ(ports(), (std::vector<std::uint16_t>{5000, 41000}));
  for (int i = 1; i < 4; ++i) server.Deliver(recorded[i], "10.0.0.3", 41000 + i, 5000);
  std::string token;
  ASSERT_TRUE(guardC.Seal("10.0.0.1,10.0.0.3", token, 0x0A000001, Now()));
  server.Deliver(token, "10.0.0.3", 40003, 5000);
  for (int i = 4; i < 6; ++i) server.Deliver(recorded[i], "10.0.0.3", 41000 + i, 5000);
  // The replays asked nothing more; the token's socket got the challenge that was out.
  ASSERT_EQ(ports(), (std::vector<std::uint16_t>{5000, 41000, 40003}));
  const auto body = [](const std::string& d) { return d.substr(0, d.size() - kTrailerBytes); };
  EXPECT_EQ(body(server.sent[0].data), body(server.sent[2].data));  // the same nonce
  // Four recordings kept, then the token in the place of the oldest.
  EXPECT_EQ(guardA.counters().held - base.held, 5u);
  // C's hand-over socket answers: the token, and only the token, goes on.
  const Checked answer = guardC.Check(server.sent[2].data, "10.0.0.1", Now());
  ASSERT_FALSE(answer.reply.empty());
  server.Deliver(answer.reply, "10.0.0.3", 40003, 5000);
  EXPECT_EQ(seen.datagrams, std::vector<std::string>{"10.0.0.1,10.0.0.3"});
  EXPECT_EQ(seen.arrivals[0].peerPort, 40003);
}

TEST_F(Wrapped, TheClientAnswersItsDestinationOnlyAndAClosedOneForgetsItsChallenges) {
  authClient.Open();
  authClient.SetDestination("10.0.0.4", 5000);
  authClient.Listen(true);
  // D, just started, keeps A's token and challenges the socket it came from.
  DatagramGuard guardD{key, 0x0A000004};
  authClient.Send("10.0.0.4,10.0.0.1");
  const Checked kept = guardD.Check(client.sent[0].data, "10.0.0.1", Now());
  ASSERT_EQ(kept.status, CheckStatus::Held);
  client.Reply(kept.reply, "10.0.0.3");  // not from the destination: no answer
  EXPECT_EQ(client.sent.size(), 1u);
  client.Reply(kept.reply, "10.0.0.4");
  ASSERT_EQ(client.sent.size(), 2u);
  EXPECT_EQ(guardD.Check(client.sent[1].data, "10.0.0.1", Now()).released.size(), 1u);
  EXPECT_TRUE(clientSeen.datagrams.empty());  // the challenge was no reply

  // D's "OK" is kept until D answers the client's own challenge, sent to the destination.
  std::string ok;
  ASSERT_TRUE(guardD.Seal("OK", ok, 0x0A000001, Now()));
  client.Reply(ok, "10.0.0.4");
  ASSERT_EQ(client.sent.size(), 3u);
  const Checked answer = guardD.Check(client.sent[2].data, "10.0.0.1", Now());
  client.Reply(answer.reply, "10.0.0.4");
  EXPECT_EQ(clientSeen.datagrams, std::vector<std::string>{"10.0.0.4 OK"});

  // Closed with a challenge open: its answer, should it reach a new socket, counts for nothing.
  std::string again;
  ASSERT_TRUE(guardD.Seal("OK", again, 0x0A000001, Now()));
  DatagramGuard restartedD{key, 0x0A000004,
                           SequenceSource([] { return std::uint64_t{1'000'000}; })};
  std::string behind;
  ASSERT_TRUE(restartedD.Seal("OK", behind, 0x0A000001, Now()));
  client.Reply(behind, "10.0.0.4");  // below D's window: kept, challenged
  ASSERT_EQ(client.sent.size(), 4u);
  authClient.Close();
  authClient.Open();
  authClient.Listen(true);
  client.Reply(restartedD.Check(client.sent[3].data, "10.0.0.1", Now()).reply, "10.0.0.4");
  EXPECT_EQ(clientSeen.datagrams.size(), 1u);
}

// A keyed unicast beat goes through the inner endpoint's own fan-out (its batches and its
// wait for buffer room), sealed once; each member checks it as a datagram from A.
TEST_F(Wrapped, AFanOutIsSealedOnceAndSentByTheInnerFanOut) {
  struct Batching : sim::ScriptedServer {
    std::size_t SendToEach(const std::vector<std::uint32_t>& to, std::uint16_t port,
                           const std::string& data) override {
      batches.push_back(to.size());
      return ScriptedServer::SendToEach(to, port, data);
    }
    std::vector<std::size_t> batches;
  } inner;
  AuthServerPort keyed(inner, guardA, [this] { return Now(); });
  const std::vector<std::uint32_t> members = {kNodeA, kNodeB, 0x0A000003};
  // A itself, and members that know A's numbers already, so that the beat counts at once.
  DatagramGuard guardC(key, 0x0A000003);
  Introduce(guardA, "10.0.0.1", guardC, "10.0.0.3");
  DatagramGuard* atMember[] = {&guardA, &guardB, &guardC};
  EXPECT_EQ(keyed.SendToEach(members, 5000, "B10.0.0.1,10.0.0.2,10.0.0.3"), 0u);
  EXPECT_EQ(inner.batches, std::vector<std::size_t>{3});
  ASSERT_EQ(inner.sent.size(), 3u);
  for (std::size_t i = 0; i < inner.sent.size(); ++i) {
    const sim::Sent& sent = inner.sent[i];
    const Checked c = atMember[i]->Check(sent.data, "10.0.0.1", Now());
    EXPECT_EQ(c.status, CheckStatus::Authentic) << sent.ip;
    EXPECT_EQ(c.payload, "B10.0.0.1,10.0.0.2,10.0.0.3");
  }
  // Too long for a trailer: nobody gets it, and every member counts as failed.
  EXPECT_EQ(keyed.SendToEach(members, 5000, std::string(kMaxKeyedPayload + 1, '1')), 3u);
  EXPECT_EQ(inner.sent.size(), 3u);
}

TEST_F(Wrapped, PassesTheRestThroughToTheInnerPorts) {
  authServer.Open("10.0.0.1", 5000);
  EXPECT_TRUE(server.opened);
  EXPECT_EQ(server.openedWith, "10.0.0.1");
  server.localAddresses.insert(kNodeA);
  EXPECT_TRUE(authServer.IsLocalAddress(kNodeA));
  EXPECT_FALSE(authServer.IsLocalAddress(kNodeB));
  server.FailSends({}, 0);
  EXPECT_THROW(authServer.Broadcast(5000, "A"), NetError);  // the inner port's error
  authClient.Open();
  EXPECT_TRUE(authClient.IsOpen());
  authClient.Close();
  EXPECT_FALSE(authClient.IsOpen());
  EXPECT_EQ(client.closes, 1);
  authServer.SetSink(nullptr);
  server.Deliver(FromB("A"), "10.0.0.2");
  EXPECT_TRUE(seen.datagrams.empty());
}

}  // namespace
}  // namespace pulsefold::auth

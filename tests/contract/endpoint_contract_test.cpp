// The contract of the server and client endpoints (ring/ports.h), held to the same cases over
// the socket adapters and over the virtual LAN.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lab.h"
#include "ring/datagram.h"
#include "ring/endpoint_errors.h"
#include "ring/ipv4.h"

namespace pulsefold::contract {
namespace {

constexpr int kWaitMs = 3000;  // a bound for what should happen within a millisecond
constexpr int kSettleMs = 50;  // long enough for anything in flight to have arrived

// A copy of one delivered datagram, so that a test can look at it after the callback has returned.
struct Handled {
  std::string data;
  Arrival from;
};

class ServerRecorder : public ServerSink {
 public:
  void conServerUDPRead(const Payload& data, const Arrival& from) override {
    handled.push_back({*data, from});
    // The hook runs after the datagram is recorded and still within the endpoint's call, so what
    // it does counts as done while handling that datagram.
    if (inside) inside(*data, from);
  }
  std::vector<std::string> Data() const {
    std::vector<std::string> out;
    for (const Handled& h : handled) out.push_back(h.data);
    return out;
  }
  std::vector<Handled> handled;
  // Empty unless a test sets it. Tests use it to answer, broadcast or pause from within the
  // handling of a datagram.
  std::function<void(const std::string&, const Arrival&)> inside;
};

// Datagrams and errors go into one list of texts, so a test can check their order and that nothing
// else came.
class ClientRecorder : public ClientSink {
 public:
  void OnClientDatagram(const std::string& data, const std::string& fromIp) override {
    events.push_back("datagram " + data + " from " + fromIp);
    sizes.push_back(data.size());
  }
  void OnClientError(const std::string& message) override {
    events.push_back("error " + message);
    sizes.push_back(0);
  }
  std::vector<std::string> events;
  std::vector<std::size_t> sizes;
};

// Turns the outcome of a call into text, so one comparison covers both whether it failed and why.
// An exception of another type passes through and fails the test.
std::string What(const std::function<void()>& f) {
  try {
    f();
  } catch (const NetError& e) {
    return e.what();
  }
  return "(no failure)";
}

// Each test runs once for each kind of lab, with a fresh lab, fresh recorders and a fresh peer.
// The peer is a plain third party that sends and receives datagrams without an endpoint's rules.
class EndpointContract : public ::testing::TestWithParam<LabKind> {
 protected:
  void SetUp() override {
    lab = GetParam().make();
    // Hosts are counted from 1 and the recorders from 0, hence k - 1 here and in the accessors
    // below.
    for (int k = 1; k <= Lab::kHosts; ++k) {
      lab->Server(k).SetSink(&servers[k - 1]);
      lab->Client(k).SetSink(&clients[k - 1]);
    }
    peer = lab->MakePeer();
  }

  ServerPort& Server(int k = 1) { return lab->Server(k); }
  ClientPort& Client(int k = 1) { return lab->Client(k); }
  ServerRecorder& ServerGot(int k = 1) { return servers[k - 1]; }
  ClientRecorder& ClientGot(int k = 1) { return clients[k - 1]; }

  // Port 0 asks for a free port, so the tests must read the actual numbers from the lab after each
  // opening. The endpoint has two bindings: the ring port and a port on the host's own address. A
  // fatal assertion in here ends this helper but not the test that called it.
  void OpenServer(int k = 1) {
    Server(k).Open(lab->HostIp(k), 0);
    ASSERT_NE(lab->RingPort(k), 0);
    ASSERT_NE(lab->OwnAddressPort(k), 0);
  }
  // The count covers everything recorded since the list was last cleared, not just what is new.
  // WaitEvents counts in the same way.
  bool WaitHandled(std::size_t count, int k = 1) {
    return lab->RunUntil([&] { return ServerGot(k).handled.size() >= count; }, kWaitMs);
  }
  bool WaitEvents(std::size_t count, int k = 1) {
    return lab->RunUntil([&] { return ClientGot(k).events.size() >= count; }, kWaitMs);
  }
  // Waits for one datagram and takes it from the peer; the result is empty if none comes in time.
  std::optional<Datagram> Receive(Peer& p) {
    std::optional<Datagram> got;
    lab->RunUntil(
        [&] {
          // Once a datagram is in hand the peer is not asked again, so a further one stays for the
          // next call.
          if (!got) got = p.TryReceive();
          return got.has_value();
        },
        kWaitMs);
    return got;
  }
  // Nothing reaches `p` while anything in flight arrives.
  bool NothingArrives(Peer& p) {
    lab->RunFor(kSettleMs);
    // A datagram that reached the peer earlier and was not taken counts as well, so tests must
    // first receive what they expect.
    return !p.TryReceive();
  }
  // Sends a token from host `k`'s client to the peer; answers the client's local port.
  std::uint16_t TokenToPeer(int k = 1) {
    Client(k).Open();
    Client(k).SetDestination(peer->Ip(), peer->Port());
    Client(k).Send("token");
    const auto token = Receive(*peer);
    if (!token || token->data != "token") {
      // ASSERT macros need a function that returns void, so the failure is added by hand and 0
      // tells the caller that there is no port.
      ADD_FAILURE() << "the token did not reach the peer";
      return 0;
    }
    // The sender's port as the peer sees it is how a test learns which port the client's socket
    // has.
    return token->fromPort;
  }
  std::string FromPeer(const std::string& data) const {
    return "datagram " + data + " from " + peer->Ip();
  }

  // Members are destroyed in reverse order, so the peer goes before the lab that made it.
  std::unique_ptr<Lab> lab;
  ServerRecorder servers[Lab::kHosts];
  ClientRecorder clients[Lab::kHosts];
  std::unique_ptr<Peer> peer;
};

// --- binding -----------------------------------------------------------------------------------

TEST_P(EndpointContract, AFailedOpenSaysWhyAndLeavesNeitherBinding) {
  // The client's socket holds a port of this host; the ring port cannot be bound there.
  const std::uint16_t held = TokenToPeer();
  // The client stays open through the cases below and so keeps this port occupied.
  ASSERT_NE(held, 0);
  const std::string own = lab->HostIp(1);
  const std::string inUse = "Could not bind socket. Address and port are already in use.";
  struct Case {
    std::string ownIp;
    std::int32_t port;
    std::string message;
  } cases[] = {
      {own, held, inUse},
      {"", held, inUse},
      {lab->ForeignIp(), 0, SocketErrorMessage(EADDRNOTAVAIL, errors::SystemText(EADDRNOTAVAIL))},
      {"localhost", 0,
       "Could not bind socket. The own address \"localhost\" is not a dotted IPv4 address."},
      {own + " ", 0,
       "Could not bind socket. The own address \"" + own + " \" is not a dotted IPv4 address."},
      {own, 65536, "Could not bind socket. Port 65536 is out of range."},
      {own, -1, "Could not bind socket. Port -1 is out of range."},
      // The arguments are checked before anything is bound.
      {lab->ForeignIp(), 70000, "Could not bind socket. Port 70000 is out of range."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.ownIp + "':" + std::to_string(c.port));
    // Open before: a failed Open leaves nothing of the endpoint that was.
    OpenServer();
    // The port is read while the endpoint is open, to try it again after the failed Open.
    const std::uint16_t before = lab->RingPort(1);
    EXPECT_EQ(What([&] { Server().Open(c.ownIp, c.port); }), c.message);
    // Sending must fail and a datagram to the old port must go unseen: together they show that the
    // former bindings are gone in both directions.
    EXPECT_EQ(What([&] { Server().SendTo(peer->Ip(), peer->Port(), "x"); }),
              "The server endpoint is not open.");
    peer->SendTo(own, before, "to the old ring port");
    lab->RunFor(kSettleMs);
    EXPECT_TRUE(ServerGot().handled.empty());
  }
  EXPECT_TRUE(NothingArrives(*peer)) << "nothing was sent";
  // Once the client lets the port go, the ring port can be bound there, and again by the
  // endpoint that holds it.
  Client().Close();
  // The second round asks for the port that the endpoint itself holds, so Open has to release its
  // old bindings before it makes new ones.
  for (int again = 0; again < 2; ++again) {
    ASSERT_EQ(What([&] { Server().Open(own, held); }), "(no failure)");
    EXPECT_EQ(lab->RingPort(1), held);
  }
  peer->SendTo(own, held, "ring");
  ASSERT_TRUE(WaitHandled(1));
  EXPECT_EQ(ServerGot().handled[0].from.localPort, held);
}

TEST_P(EndpointContract, AnyAddressOfThisHostIsLocalLoopbackIncluded) {
  for (const char* ip : {"127.0.0.1", "127.1.2.3"})
    EXPECT_TRUE(Server().IsLocalAddress(*ParseIPv4(ip))) << ip;
  // The server has not been opened in this test: the question must be answered without a binding.
  EXPECT_TRUE(Server().IsLocalAddress(*ParseIPv4(lab->HostIp(1))));
  EXPECT_FALSE(Server().IsLocalAddress(*ParseIPv4(lab->ForeignIp())));
}

TEST_P(EndpointContract, TheOwnAddressBindingTakesOnlyItsAddressTheRingPortEvery) {
  OpenServer(2);
  struct Case {
    std::string toIp;
    std::uint16_t port;
    bool handled;
  } cases[] = {
      {lab->HostIp(2), lab->OwnAddressPort(2), true},
      {"127.0.0.1", lab->OwnAddressPort(2), false},
      {lab->HostIp(2), lab->RingPort(2), true},
      {"127.0.0.1", lab->RingPort(2), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toIp + ":" + std::to_string(c.port));
    ServerGot(2).handled.clear();
    // From the host itself: on the virtual LAN only it reaches the loopback address.
    Server(2).SendTo(c.toIp, c.port, "x");
    // Waits a fixed time instead of for a count, since one case expects nothing; it would also
    // show a datagram delivered twice.
    lab->RunFor(kSettleMs);
    EXPECT_EQ(ServerGot(2).handled.size(), c.handled ? 1u : 0u);
  }
}

// --- sizes -------------------------------------------------------------------------------------

TEST_P(EndpointContract, TheServerTakes8192BytesAndDropsLongerDatagramsUnseen) {
  OpenServer();
  // Three datagrams of 8193, 8192 and 0 bytes are sent; the last two must be handled.
  peer->SendTo(lab->HostIp(1), lab->RingPort(1), std::string(kMaxDatagram + 1, 'a'));
  peer->SendTo(lab->HostIp(1), lab->RingPort(1), std::string(kMaxDatagram, 'b'));
  peer->SendTo(lab->HostIp(1), lab->RingPort(1), "");
  ASSERT_TRUE(WaitHandled(2));
  // The time to settle gives a wrongly delivered third datagram the chance to show up.
  lab->RunFor(kSettleMs);
  ASSERT_EQ(ServerGot().handled.size(), 2u);
  const Handled& h = ServerGot().handled[0];
  // The first one handled consists of b, so the longer datagram was dropped whole and not cut to
  // size.
  EXPECT_EQ(h.data, std::string(kMaxDatagram, 'b'));
  EXPECT_EQ(h.from.peerIp, peer->Ip());
  EXPECT_EQ(h.from.peerPort, peer->Port());
  EXPECT_EQ(h.from.localPort, lab->RingPort(1));
  EXPECT_EQ(ServerGot().handled[1].data, "") << "the core, not the endpoint, ignores it";
}

TEST_P(EndpointContract, TheClientReadsAReplyIntoAt8192Bytes) {
  const std::uint16_t port = TokenToPeer();
  const std::string whole(kMaxDatagram, 'w');
  // This makes 8195 bytes. Unlike the server, the client hands on the first 8192 and loses the
  // rest.
  const std::string longer = std::string(kMaxDatagram, 'l') + "cut";
  peer->SendTo(lab->HostIp(1), port, whole);
  peer->SendTo(lab->HostIp(1), port, longer);
  Client().Listen(true);
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_EQ(ClientGot().events[0], FromPeer(whole));
  EXPECT_EQ(ClientGot().events[1], FromPeer(longer.substr(0, kMaxDatagram)));
}

// --- sending -----------------------------------------------------------------------------------

TEST_P(EndpointContract, SendsLeaveThroughTheBindingOfTheDatagramBeingHandled) {
  OpenServer();
  const std::uint16_t ring = lab->RingPort(1), own = lab->OwnAddressPort(1);
  // Were the ports equal, the checks of fromPort below would prove nothing.
  ASSERT_NE(ring, own);
  Server().SendTo(peer->Ip(), peer->Port(), "first");
  auto got = Receive(*peer);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->fromPort, own) << "before any datagram: the own-address binding";

  ServerGot().inside = [&](const std::string& data, const Arrival& from) {
    Server().SendTo(from.peerIp, from.peerPort, "re:" + data);
  };
  std::size_t handled = 0;
  // Going back to the ring port at the end shows that the binding follows each datagram and does
  // not stick after a change.
  for (const std::uint16_t to : {ring, own, ring}) {
    SCOPED_TRACE(to == ring ? "to the ring port" : "to the own-address port");
    peer->SendTo(lab->HostIp(1), to, "x");
    // The count grows over the rounds because the list is not cleared: 1, 2, then 3.
    ASSERT_TRUE(WaitHandled(++handled));
    got = Receive(*peer);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "re:x");
    EXPECT_EQ(got->fromPort, to);
  }
  ServerGot().inside = nullptr;
  Server().SendTo(peer->Ip(), peer->Port(), "later");
  got = Receive(*peer);
  ASSERT_TRUE(got);
  // The last datagram handled came to the ring port, so the binding chosen for it stays in use
  // after the handler has returned.
  EXPECT_EQ(got->fromPort, ring) << "outside a handler: the binding of the latest datagram";
}

TEST_P(EndpointContract, BroadcastsReachEveryRingPortThroughTheBindingBeingHandled) {
  if (!lab->CanBroadcast()) GTEST_SKIP() << "no broadcast outside a network namespace";
  constexpr std::uint16_t kRing = 47111;  // hosts of their own: one ring port for all
  for (int k = 1; k <= Lab::kHosts; ++k) Server(k).Open(lab->HostIp(k), kRing);
  // A binding on an address of its own takes no broadcast.
  for (int k = 1; k <= Lab::kHosts; ++k) Server(1).Broadcast(lab->OwnAddressPort(k), "own");
  Server(1).Broadcast(kRing, "first");
  ServerGot(2).inside = [&](const std::string& data, const Arrival&) {
    // Host 2 also receives its own broadcast. Answering just "go" keeps it from answering "B" with
    // another "B" without end.
    if (data == "go") Server(2).Broadcast(kRing, "B");
  };
  peer->SendTo(lab->HostIp(2), kRing, "go");
  // Host 3 gets "first" and "B"; once both are there, the others are given time to settle.
  ASSERT_TRUE(lab->RunUntil([&] { return ServerGot(3).handled.size() >= 2; }, kWaitMs));
  lab->RunFor(kSettleMs);
  for (int k = 1; k <= Lab::kHosts; ++k) {
    SCOPED_TRACE("host " + std::to_string(k));
    const auto& got = ServerGot(k).handled;
    // Host 2 handles "first", "go" and "B", so its "B" is at index 2; hosts without "go" have it
    // at index 1.
    const std::size_t first = 0, beat = k == 2 ? 2 : 1;  // host 2 also handled "go"
    // The exact size also shows that none of the "own" broadcasts was handled.
    ASSERT_EQ(got.size(), beat + 1);
    EXPECT_EQ(got[first].data, "first");
    EXPECT_EQ(got[first].from.peerIp, lab->HostIp(1));
    // Host 1 had handled nothing when it sent this, so it left through the own-address binding.
    // Host 2 sent "B" while handling a datagram to the ring port, so that one comes from the ring
    // port.
    EXPECT_EQ(got[first].from.peerPort, lab->OwnAddressPort(1));
    EXPECT_EQ(got[beat].data, "B");
    EXPECT_EQ(got[beat].from.peerIp, lab->HostIp(2));
    EXPECT_EQ(got[beat].from.peerPort, kRing);
    EXPECT_EQ(got[beat].from.localPort, kRing);
  }
}

TEST_P(EndpointContract, SendFailuresCarryTheRingsMessages) {
  // The server has not been opened yet at this point, and the order matters: the checks after
  // OpenServer concern the arguments.
  EXPECT_EQ(What([&] { Server().SendTo(peer->Ip(), peer->Port(), "x"); }),
            "The server endpoint is not open.");
  OpenServer();
  EXPECT_EQ(What([&] { Server().SendTo(peer->Ip(), peer->Port(), std::string(70000, 'x')); }),
            "Package Size Too Big.");
  EXPECT_EQ(What([&] { Server().SendTo("localhost", peer->Port(), "x"); }),
            "Cannot send to \"localhost\": not a dotted IPv4 address.");
  // Port 0 is within the accepted range but cannot be sent to, so the expected text is the
  // system's own for EINVAL.
  const std::string noPort = SocketErrorMessage(EINVAL, errors::SystemText(EINVAL));
  EXPECT_EQ(What([&] { Server().SendTo(peer->Ip(), 0, "x"); }), noPort);

  EXPECT_EQ(What([&] { Client().Send("x"); }), "The client endpoint is not open.");
  Client().Open();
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
      {peer->Ip(), 70000, "x", "Cannot send to port 70000: out of range."},
      {peer->Ip(), -1, "x", "Cannot send to port -1: out of range."},
      {peer->Ip(), 0, "x", noPort},
      {peer->Ip(), peer->Port(), std::string(70000, 'x'), "Package Size Too Big."},
  };
  for (const Case& c : cases) {
    // A bad destination is accepted here and reported by Send. This call stands outside What, so
    // an exception from it would end the test.
    Client().SetDestination(c.host, c.port);
    EXPECT_EQ(What([&] { Client().Send(c.data); }), c.message) << "'" << c.host << "'";
  }
  EXPECT_TRUE(NothingArrives(*peer)) << "a failed send sends nothing";
}

// --- refusals ----------------------------------------------------------------------------------

TEST_P(EndpointContract, ATokenToAPortWhereNothingListensIsRefusedWith111) {
  // 111 is ECONNREFUSED on Linux; the expected text is the same on the virtual LAN.
  const std::string refused = "error Socket Error # 111\r\nConnection refused";
  for (const bool listenFirst : {true, false}) {
    SCOPED_TRACE(listenFirst ? "listening when the refusal comes" : "listening after it came");
    // WaitEvents counts from the start of the list, so events of the round before would satisfy it
    // at once.
    ClientGot().events.clear();
    Client().Open();
    Client().SetDestination(lab->HostIp(2), lab->ClosedPort(2));
    Client().Send("token");
    if (listenFirst) {
      Client().Listen(true);
    } else {
      // Gives the refusal time to come in while nobody listens. It must be kept and reported after
      // the Listen that follows.
      lab->RunFor(kSettleMs);
      EXPECT_TRUE(ClientGot().events.empty()) << "nobody listens yet";
      Client().Listen(true);
      EXPECT_TRUE(ClientGot().events.empty()) << "not from inside Listen";
    }
    ASSERT_TRUE(WaitEvents(1));
    EXPECT_EQ(ClientGot().events[0], refused);
    // The next round then starts with a new socket that carries no refusal over.
    Client().Close();
  }
}

TEST_P(EndpointContract, ARefusalForAnEarlierDestinationDoesNotFailALaterOne) {
  // Host 2's server answers every datagram "OK".
  OpenServer(2);
  // The reply goes back to the sender's own port, so the client receives it on the socket it sent
  // from.
  ServerGot(2).inside = [&](const std::string&, const Arrival& from) {
    Server(2).SendTo(from.peerIp, from.peerPort, "OK");
  };
  struct Case {
    const char* name;
    bool sameHost;      // the later destination is the refusing host at its ring port
    bool refusedFirst;  // the refusal is in before the later send
  } cases[] = {
      {"another host, refusal in first", false, true},
      {"another host, refusal later", false, false},
      {"same host, another port, refusal in first", true, true},
      {"same host, another port, refusal later", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientGot().events.clear();
    Client().Open();
    Client().SetDestination(lab->HostIp(2), lab->ClosedPort(2));
    Client().Send("token");
    // Without this wait the refusal may still be under way when the second token is sent.
    if (c.refusedFirst) lab->RunFor(kSettleMs);
    if (c.sameHost) {
      Client().SetDestination(lab->HostIp(2), lab->RingPort(2));
      Client().Send("token");
    } else {
      // The helper opens the client again, which keeps the socket when it is open already. The
      // refusal for the earlier token therefore concerns the very socket that now waits for the
      // peer's answer.
      const std::uint16_t port = TokenToPeer();
      // The peer does not answer by itself, so the test sends the OK to the client's port.
      peer->SendTo(lab->HostIp(1), port, "OK");
    }
    Client().Listen(true);
    ASSERT_TRUE(WaitEvents(1));
    // One event is in; a refusal reported late would appear as a second one.
    lab->RunFor(kSettleMs);
    // The second event is read just when the check fails, and since at least one has arrived, a
    // failure means that there is a second.
    ASSERT_EQ(ClientGot().events.size(), 1u) << ClientGot().events[1];
    // Finding the text at position 0 makes this a test of the beginning; the address behind it
    // depends on the case.
    EXPECT_EQ(ClientGot().events[0].rfind("datagram OK from ", 0), 0u) << ClientGot().events[0];
    Client().Listen(false);
    Client().Close();
  }
}

// --- pausing the server ------------------------------------------------------------------------

TEST_P(EndpointContract, PausedDatagramsWaitAndDeliverHeldHandsThemAllOnInArrivalOrder) {
  OpenServer();
  Server().Pause();
  // The kernel switches receive time stamps on a moment after the first socket asks for them;
  // until then a stamp is the time of reading, and only each binding's own order is known.
  lab->RunFor(kSettleMs);
  std::vector<std::string> sent;
  // Every third datagram, from d0 to d39, goes to the own-address port: 14 of them, and 26 to the
  // ring port. Handing on one binding after the other would give a wrong order.
  for (int i = 0; i < 40; ++i) {
    sent.push_back("d" + std::to_string(i));
    // Both bindings, alternating: one queue in arrival order.
    peer->SendTo(lab->HostIp(1), i % 3 == 0 ? lab->OwnAddressPort(1) : lab->RingPort(1),
                 sent.back());
  }
  lab->RunFor(kSettleMs);
  EXPECT_TRUE(ServerGot().handled.empty());
  Server().Resume();
  Server().DeliverHeld();
  // No time passes between DeliverHeld and this check, so whatever it put off to a later turn
  // would be missing.
  EXPECT_EQ(ServerGot().Data(), sent) << "all of it before DeliverHeld returned";
  for (std::size_t i = 0; i < ServerGot().handled.size(); ++i)
    EXPECT_EQ(ServerGot().handled[i].from.localPort,
              i % 3 == 0 ? lab->OwnAddressPort(1) : lab->RingPort(1));
  peer->SendTo(lab->HostIp(1), lab->RingPort(1), "after");
  ASSERT_TRUE(WaitHandled(sent.size() + 1));
  EXPECT_EQ(ServerGot().handled.back().data, "after");
}

// The node's driver hands in what waited after the node's call that resumed: Resume itself
// calls nothing, and nothing that comes later overtakes what waits.
TEST_P(EndpointContract, ResumeHandsNothingOnAndNothingOvertakesWhatWaited) {
  OpenServer();
  Server().Pause();
  lab->RunFor(kSettleMs);
  for (int i = 0; i < 3; ++i)
    peer->SendTo(lab->HostIp(1), lab->RingPort(1), "w" + std::to_string(i));
  lab->RunFor(kSettleMs);
  Server().Resume();
  EXPECT_TRUE(ServerGot().handled.empty()) << "from inside Resume";
  // This one arrives when the server has resumed but the held datagrams are still waiting, so it
  // has to join the queue behind them.
  peer->SendTo(lab->HostIp(1), lab->RingPort(1), "late");
  lab->RunFor(kSettleMs);
  EXPECT_TRUE(ServerGot().handled.empty()) << "before DeliverHeld";
  Server().DeliverHeld();
  EXPECT_EQ(ServerGot().Data(), (std::vector<std::string>{"w0", "w1", "w2", "late"}));
}

TEST_P(EndpointContract, APauseFromInsideDeliverHeldHoldsTheRestInOrder) {
  OpenServer();
  Server().Pause();
  for (int i = 0; i < 6; ++i)
    peer->SendTo(lab->HostIp(1), lab->RingPort(1), "p" + std::to_string(i));
  lab->RunFor(kSettleMs);
  ServerGot().inside = [&](const std::string& data, const Arrival&) {
    // The pause comes while p2 is being handled. p0 to p2 are then recorded, and p3 to p5 must
    // stay held.
    if (data == "p2") Server().Pause();
  };
  Server().Resume();
  Server().DeliverHeld();
  EXPECT_EQ(ServerGot().handled.size(), 3u);
  // Arrives during the second pause and so belongs behind the three that are still held.
  peer->SendTo(lab->HostIp(1), lab->RingPort(1), "p6");
  lab->RunFor(kSettleMs);
  // DeliverHeld does not lift a pause: called now, it must hand on nothing.
  Server().DeliverHeld();
  EXPECT_EQ(ServerGot().handled.size(), 3u) << "still paused";
  Server().Resume();
  Server().DeliverHeld();
  EXPECT_EQ(ServerGot().Data(),
            (std::vector<std::string>{"p0", "p1", "p2", "p3", "p4", "p5", "p6"}));
}

TEST_P(EndpointContract, OpenMakesAFreshEndpointThatIsNotPaused) {
  OpenServer();
  Server().Pause();
  peer->SendTo(lab->HostIp(1), lab->RingPort(1), "held");
  lab->RunFor(kSettleMs);
  // Opening again discards the held datagram together with the bindings it came through, and ends
  // the pause without a Resume.
  OpenServer();
  // The port is asked for anew, because the second opening may have been given another one.
  peer->SendTo(lab->HostIp(1), lab->RingPort(1), "fresh");
  ASSERT_TRUE(WaitHandled(1));
  lab->RunFor(kSettleMs);
  EXPECT_EQ(ServerGot().Data(), std::vector<std::string>{"fresh"});
}

// --- listening on the client -------------------------------------------------------------------

TEST_P(EndpointContract, ListenDeliversWhatWaitedOnALaterTurnAndGoesOnUntilStopped) {
  const std::uint16_t port = TokenToPeer();
  peer->SendTo(lab->HostIp(1), port, "early");
  lab->RunFor(kSettleMs);
  EXPECT_TRUE(ClientGot().events.empty()) << "nobody listens yet";
  Client().Listen(true);
  EXPECT_TRUE(ClientGot().events.empty()) << "not from inside Listen";
  ASSERT_TRUE(WaitEvents(1));
  // Listen was called once, so this second delivery shows that listening goes on after the first
  // datagram.
  peer->SendTo(lab->HostIp(1), port, "late");
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_EQ(ClientGot().events, (std::vector<std::string>{FromPeer("early"), FromPeer("late")}));

  // Not listening, later datagrams wait in the socket for the next Listen.
  Client().Listen(false);
  peer->SendTo(lab->HostIp(1), port, "waits");
  lab->RunFor(kSettleMs);
  EXPECT_EQ(ClientGot().events.size(), 2u);
  // The datagram sent in between was kept by the socket, since the client was not closed.
  Client().Listen(true);
  ASSERT_TRUE(WaitEvents(3));
  EXPECT_EQ(ClientGot().events[2], FromPeer("waits"));
}

TEST_P(EndpointContract, CloseDropsWhatWaitedAndOpenWhenOpenKeepsTheSocket) {
  std::uint16_t port = TokenToPeer();
  Client().Open();  // open already: the same socket
  Client().Send("again");
  const auto again = Receive(*peer);
  ASSERT_TRUE(again);
  // The same source port shows that the second Open did not replace the socket, which would have
  // lost the replies to the first token.
  EXPECT_EQ(again->fromPort, port);

  peer->SendTo(lab->HostIp(1), port, "dropped");
  lab->RunFor(kSettleMs);
  // The datagram was in the socket but had not been delivered, and goes away with it.
  Client().Close();
  EXPECT_FALSE(Client().IsOpen());
  EXPECT_EQ(What([&] { Client().Send("x"); }), "The client endpoint is not open.");
  port = TokenToPeer();  // a new socket
  Client().Listen(true);
  // Listening on the new socket for a while must not bring up what the old one had received.
  lab->RunFor(kSettleMs);
  EXPECT_TRUE(ClientGot().events.empty());
  peer->SendTo(lab->HostIp(1), port, "new");
  ASSERT_TRUE(WaitEvents(1));
  EXPECT_EQ(ClientGot().events, std::vector<std::string>{FromPeer("new")});
}

// Each test exists twice, once for each lab, and the lab's name ends the test's name. A further
// implementation joins by adding its LabKind here, with a name of its own made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(, EndpointContract,
                         ::testing::Values(LabKind{"Sockets", &MakeSocketLab},
                                           LabKind{"VirtualLan", &MakeVirtualLab}),
                         [](const ::testing::TestParamInfo<LabKind>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace pulsefold::contract

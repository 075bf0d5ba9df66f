"""Real pulsefold-node processes in network namespaces, with test peers on the same bridge.

Run by tests/netns/run (as root), which sets PULSEFOLD_NODE and PULSEFOLD_NETNS_PREFIX.
"""

import os
import random
import shlex
import signal
import socket
import time
import unittest

from netlab import RING_PORT, Lab, Listener

# The ring tests read the status-display lines, which the node prints with --verbose.
NODE = (os.path.join(os.path.dirname(os.path.abspath(__file__)), "verbose-node")
        if os.environ.get("PULSEFOLD_NODE") else "")
PREFIX = os.environ.get("PULSEFOLD_NETNS_PREFIX", f"pfnt{os.getpid()}")
SLACK = 0.4  # seconds a busy machine may add to a bound


def is_beat(data, _sender=None):
    return data.startswith(b"B")


def beat_master(data):
    """The new master named by a beat: the first entry of its list."""
    return data[1:].split(b",")[0].decode("latin-1")


class LabTest(unittest.TestCase):
    hosts = 3

    def setUp(self):
        self.lab = Lab(PREFIX, self.hosts)
        self.lab.up()
        self.addCleanup(self.lab.down)

    def listener(self, index, port=RING_PORT):
        listener = Listener(self.lab.udp(index, port, address=""))
        self.addCleanup(listener.close)
        return listener

    def peer(self, index, broadcast=False):
        sock = self.lab.udp(index, 0, broadcast=broadcast)
        sock.settimeout(0.1)
        self.addCleanup(sock.close)
        return sock

    def start_node(self, index, ring, own="", **config):
        node = self.lab.node(index, NODE, ring=ring, own_ip=own, **config).start()
        self.assertTrue(node.started(), f"node {index} did not finish its start-up")
        return node

    def last_ones_turn(self, beats, count):
        """Until the last node is up the others may bypass it: the beat of its first turn."""
        last = self.lab.address(count)
        turn = beats.wait_for(lambda d, s: is_beat(d) and beat_master(d) == last, 10,
                              len(beats.got))
        self.assertIsNotNone(turn, f"{last} never took the token")
        return turn

    def ring_of(self, count):
        return ",".join(self.lab.address(i) for i in range(1, count + 1))


def receive(sock, timeout):
    """The first datagram within `timeout`, or None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            return sock.recvfrom(70000)
        except socket.timeout:
            continue
    return None


def flood(sock, targets, junk, rng, seconds, longest, skip=lambda payload: False):
    """At most 20000 datagrams in at most `seconds`, each to one of `targets`: half of them
    from `junk`, half random bytes of up to `longest`; payloads for which `skip` holds are left
    out. Send errors are ignored."""
    started, sent = time.monotonic(), 0
    while sent < 20000 and time.monotonic() - started < seconds:
        if rng.random() < 0.5:
            payload = rng.choice(junk)
        else:
            payload = rng.randbytes(rng.randint(1, longest))
        if skip(payload):
            continue
        try:
            sock.sendto(payload, rng.choice(targets))
        except OSError:
            pass
        sent += 1
        if sent % 200 == 0:
            time.sleep(0.01)


class OneNode(LabTest):
    """h1 runs the node, h2 is a ring member played by the test, h3 is not a member."""

    # The node keeps a token for a minute and its watchdog stays quiet meanwhile.
    QUIET = dict(heartbeat=60000, receive_timeout=30000)

    def setUp(self):
        super().setUp()
        self.ring = "10.77.0.1,10.77.0.2"
        self.node = self.start_node(1, self.ring, "10.77.0.1", **self.QUIET)
        self.member_hears = self.listener(2)
        self.outsider_hears = self.listener(3)

    def test_a_token_is_answered_at_the_senders_port_and_beaten_to_all(self):
        member = self.peer(2)
        member.sendto(self.ring.encode(), ("10.77.0.1", RING_PORT))
        self.assertEqual(receive(member, 3), (b"OK", ("10.77.0.1", RING_PORT)))
        for hears in (self.member_hears, self.outsider_hears):
            got = hears.wait_for(is_beat, 3)
            self.assertIsNotNone(got)
            self.assertEqual(got[1], b"B" + self.ring.encode())
            self.assertEqual(got[2], ("10.77.0.1", RING_PORT))
        self.assertIsNotNone(self.node.wait_line(r"^master: 10\.77\.0\.1$", 3))
        self.assertIsNotNone(self.node.wait_line(r"^next: 10\.77\.0\.2$", 3))

    def test_an_8193_byte_datagram_has_no_effect_while_8192_bytes_are_answered(self):
        member = self.peer(2)
        # Ring lists of 8192 and 8193 bytes: the ring's two members, then filler addresses.
        def list_of(size):
            text = self.ring
            while size - len(text) >= 24:
                text += ",1.1.1.1"
            text += ",1.1.1.1"
            left = size - len(text) - 1  # one more address of this length
            parts = [1, 1, 1, 1]
            for i in range(4):
                parts[i] += min(2, left - 7 - sum(p - 1 for p in parts))
            return (text + "," + ".".join("1" * p for p in parts)).encode()
        too_long, longest = list_of(8193), list_of(8192)
        self.assertEqual((len(too_long), len(longest)), (8193, 8192))
        member.sendto(too_long, ("10.77.0.1", RING_PORT))
        self.assertIsNone(receive(member, 1.0))
        self.assertIsNone(self.member_hears.wait_for(is_beat, 0.2))
        member.sendto(longest, ("10.77.0.1", RING_PORT))
        self.assertEqual(receive(member, 3), (b"OK", ("10.77.0.1", RING_PORT)))
        got = self.member_hears.wait_for(is_beat, 3)
        self.assertIsNotNone(got)
        self.assertEqual(got[1], b"B" + longest)

    def test_datagrams_from_a_non_member_are_ignored(self):
        outsider = self.peer(3, broadcast=True)
        for payload in (self.ring.encode(), b"XX - 10.77.0.2", b"Z"):
            outsider.sendto(payload, ("10.77.0.1", RING_PORT))
            outsider.sendto(payload, ("255.255.255.255", RING_PORT))
        self.assertIsNone(receive(outsider, 1.0))
        self.assertIsNone(self.member_hears.wait_for(is_beat, 0.1))
        self.assertEqual(self.node.matching(r"Broken|offline"), [])
        # The same notice from a member is handled: the filter is the sender, not the text. The
        # log names the sender as the master, though no beat has set the label yet.
        self.peer(2).sendto(b"XX - 10.77.0.2", ("10.77.0.1", RING_PORT))
        self.assertIsNotNone(self.node.wait_line(r"^log: .* - Broken : 10\.77\.0\.2 to 10\.77\.0\.2$", 3))
        self.assertIsNotNone(self.node.wait_line(r"^offline: 10\.77\.0\.2$", 3))

    def test_endpoints_that_cannot_be_opened_are_one_line_that_names_the_port_or_address(self):
        cases = [
            ("a second copy on the same port", "10.77.0.1",
             f"cannot bind UDP port {RING_PORT}: Address already in use (another Pulsefold node "
             "or program on this host has it)"),
            ("an own address of another host", "10.77.0.9",
             "cannot bind the own address 10.77.0.9 (IP): no interface of this host has it "
             "(Cannot assign requested address)"),
        ]
        for what, own, line in cases:
            with self.subTest(what):
                second = self.lab.node(1, NODE, ring=self.ring, own_ip=own, **self.QUIET).start()
                self.assertEqual(second.wait(10), 1)
                self.assertEqual(second.stderr.decode(),
                                 f"pulsefold-node: {line}; exiting with status 1\n")
                self.assertEqual(second.matching(r"^(master|next|panel0|log|notice): "), [])
                # The desktop program: its window keeps the network layer's message and the
                # program runs on (as the window tests check); standard error gets the line.
                desktop = self.lab.node(1, offscreen_desktop(self), ring=self.ring, own_ip=own,
                                        **self.QUIET).start()
                time.sleep(2.5)  # its start-up runs a second after the start
                self.assertIsNone(desktop.process.poll(), "the desktop program ended")
                desktop.kill()
                self.assertIn(f"pulsefold: {line}\n", desktop.stderr.decode())
        self.assertIsNone(self.node.process.poll(), "the first copy must run on")


def offscreen_desktop(test):
    """The desktop program beside pulsefold-node, on Qt's offscreen platform."""
    desktop = os.path.join(os.path.dirname(os.environ["PULSEFOLD_NODE"]), "pulsefold")
    path = os.path.join(test.lab.workdir, "offscreen-desktop")
    with open(path, "w") as f:
        f.write(f"#!/bin/sh\nQT_QPA_PLATFORM=offscreen exec {shlex.quote(desktop)} \"$@\"\n")
    os.chmod(path, 0o755)
    return path


class SilentMember(LabTest):
    """h1 runs the node; h2 is a member played by the test that never answers a token; h3
    only listens."""

    RECEIVE_TIMEOUT = 0.3
    HEARTBEAT = 0.2
    RETRY = 3

    def test_a_hand_over_makes_retry_count_attempts_then_one_bypass_notice(self):
        member = self.listener(2)
        outsider = self.listener(3)
        node = self.start_node(1, "10.77.0.1,10.77.0.2", "10.77.0.1", heartbeat=200,
                               receive_timeout=300, retry=self.RETRY)
        token = b"10.77.0.2,10.77.0.1"
        # The node restarts the heartbeat, keeps the token after the bypass and tries again.
        bypass = member.wait_for(lambda d, s: d == b"XX - 10.77.0.2", 10)
        self.assertIsNotNone(bypass, "no bypass notice")
        second_run = member.wait_for(lambda d, s: d == token, 5, bypass[3] + 1)
        self.assertIsNotNone(second_run, "no second run after the bypass")
        run = [(t, d, s) for t, d, s in member.got if t < second_run[0]]
        kinds = [d if d != token else b"token" for _, d, _ in run]
        self.assertEqual(kinds, [b"token", b"A"] * self.RETRY + [b"XX - 10.77.0.2"], run)
        tokens = [(t, s) for t, d, s in run if d == token]
        self.assertEqual(len({s for _, s in tokens}), 1, "one client port for all attempts")
        self.assertNotEqual(tokens[0][1][1], RING_PORT)
        for (a, _), (b, _) in zip(tokens, tokens[1:]):
            self.assertGreater(b - a, self.RECEIVE_TIMEOUT - 0.02)
            self.assertLess(b - a, self.RECEIVE_TIMEOUT + SLACK)
        self.assertGreater(second_run[0] - run[-1][0], self.HEARTBEAT - 0.02)
        # The notices are broadcasts: a host that is no member hears them too, but no token.
        notices = [d for t, d, _ in outsider.got if t < second_run[0]]
        self.assertEqual(notices, [b"A"] * self.RETRY + [b"XX - 10.77.0.2"])
        self.assertEqual(node.matching(r"^panel0: ."), [], "a timed-out run leaves panel 0 empty")

    def test_a_stop_taken_with_the_token_stops_the_ring_and_a_reset_sends_nothing(self):
        member = self.lab.udp(2, RING_PORT, address="")
        member.settimeout(0.1)
        self.addCleanup(member.close)
        outsider = self.listener(3)
        node = self.start_node(1, "10.77.0.1,10.77.0.2", "10.77.0.1", heartbeat=200,
                               receive_timeout=300, retry=self.RETRY)
        to = ("10.77.0.1", RING_PORT)
        # The node takes a token and would hand it on 200 ms later; the stop comes first.
        member.sendto(b"10.77.0.1,10.77.0.2", to)
        member.sendto(b"Z", to)
        member.sendto(b"R", to)
        heard = []
        deadline = time.monotonic() + 2.5  # past the watchdog's period of 1.5 s
        while time.monotonic() < deadline:
            got = receive(member, 0.1)
            if got:
                heard.append(got)
        self.assertEqual(heard, [(b"OK", to), (b"B10.77.0.1,10.77.0.2", to), (b"OK", to),
                                 (b"BZ", to)])
        self.assertEqual([d for _, d, _ in outsider.got], [b"B10.77.0.1,10.77.0.2", b"BZ"])
        self.assertEqual(node.matching(r"Reanimate"), [])


class ThreeNodeRing(LabTest):
    """Three nodes on h1..h3; h4 listens to the broadcasts."""

    hosts = 4

    def test_every_node_is_master_in_turn_and_stops_cleanly(self):
        ring = self.ring_of(3)
        beats = self.listener(4)
        # The third node finds its own address itself: a ring member, not 127.0.1.1.
        nodes = [self.start_node(1, ring, "10.77.0.1"), self.start_node(2, ring, "10.77.0.2"),
                 self.start_node(3, ring, "")]
        self.assertEqual(nodes[2].matching(r"^panel1: ")[0][1], "panel1: 10.77.0.3")

        first_turn = self.last_ones_turn(beats, 3)
        masters = [beat_master(first_turn[1])]
        deadline = time.monotonic() + 15
        index = first_turn[3] + 1
        while len(masters) < 7 and time.monotonic() < deadline:
            got = beats.wait_for(is_beat, 2, index)
            if got is None:
                break
            masters.append(beat_master(got[1]))
            index = got[3] + 1
        self.assertEqual(len(masters), 7, f"beats seen: {masters}")
        order = ["10.77.0.1", "10.77.0.2", "10.77.0.3"]
        for a, b in zip(masters, masters[1:]):
            self.assertEqual(order.index(b), (order.index(a) + 1) % 3, masters)
        for node in nodes:
            for address in order:
                self.assertTrue(node.matching(rf"^master: {address}$"), (node.address, address))

        # Stopped while it holds the token, a master hands it on first: the next beat names
        # its successor (test_routine has the bounds).
        got = beats.wait_for(is_beat, 3, index)
        self.assertIsNotNone(got)
        master = nodes[order.index(beat_master(got[1]))]
        master.signal(signal.SIGTERM)
        self.assertEqual(master.wait(5), 0)
        handed = beats.wait_for(lambda d, s: True, 1.0, got[3] + 1)
        self.assertIsNotNone(handed)
        self.assertEqual(beat_master(handed[1]), order[(order.index(master.address) + 1) % 3])
        for node, sig in zip([n for n in nodes if n is not master], (signal.SIGINT, signal.SIGTERM)):
            node.signal(sig)
            self.assertEqual(node.wait(5), 0, f"{node.address} on signal {sig}")
            self.assertEqual(node.stderr, b"")


class NodeFailure(LabTest):
    """Four nodes on h1..h4, h5 listens. A node that stops answering is reported by every
    survivor no later than RetryCount x ReceiveTimeout after its predecessor's first try."""

    hosts = 5
    HEARTBEAT = 0.2
    RECEIVE_TIMEOUT = 0.4
    RETRY = 2

    def run_ring(self):
        ring = self.ring_of(4)
        self.beats = self.listener(5)
        self.nodes = [self.start_node(i, ring, self.lab.address(i), heartbeat=200,
                                      receive_timeout=400, retry=self.RETRY)
                      for i in range(1, 5)]
        got = self.beats.wait_for(is_beat, 15)
        self.assertIsNotNone(got, "the ring did not start")
        return got

    def fail_one(self, how):
        """Silences the node two places after the current master; returns (victim,
        predecessor, time of the predecessor's first hand-over attempt)."""
        got = self.beats.wait_for(is_beat, 5, self.beats.wait_for(is_beat, 5)[3] + 1)
        master = int(beat_master(got[1]).rsplit(".", 1)[1])
        predecessor = self.nodes[master % 4]
        victim = self.nodes[(master + 1) % 4]
        how(victim)
        taken = self.beats.wait_for(lambda d, s: is_beat(d) and beat_master(d) ==
                                    predecessor.address, 5, got[3] + 1)
        self.assertIsNotNone(taken, "the predecessor did not become master")
        return victim, predecessor, taken[0] + self.HEARTBEAT

    def survivors_report(self, victim, since, bound):
        bypassed = rf"^log: .* - Broken : .* to {victim.address.replace('.', '[.]')}$"
        times = []
        for node in self.nodes:
            if node is victim:
                continue
            got = node.wait_line(bypassed, bound + 5)
            self.assertIsNotNone(got, f"{node.address} did not report {victim.address}")
            times.append(got[0] - since)
            self.assertTrue(node.wait_line(rf"^offline: .*{victim.address}", 1))
        return times

    def test_a_killed_node_is_refused_reported_and_welcomed_back(self):
        self.run_ring()
        victim, predecessor, attempt = self.fail_one(lambda n: n.kill())
        bound = self.RETRY * self.RECEIVE_TIMEOUT
        for delay in self.survivors_report(victim, attempt, bound):
            self.assertLess(delay, bound + SLACK)
        # The port refusal ends the hand-over at once, with its error number in panel 0.
        self.assertIsNotNone(predecessor.wait_line(r"^panel0: 111$", 1))

        victim.start()
        self.assertTrue(victim.started())
        welcome = rf"^log: .* - Connected : .* to {victim.address.replace('.', '[.]')}$"
        for node in self.nodes:
            if node is not victim:
                self.assertIsNotNone(node.wait_line(welcome, 15), node.address)

    def test_a_silent_node_is_retried_then_bypassed_at_the_bound(self):
        self.run_ring()
        victim, predecessor, attempt = self.fail_one(lambda n: n.signal(signal.SIGSTOP))
        bound = self.RETRY * self.RECEIVE_TIMEOUT
        for delay in self.survivors_report(victim, attempt, bound):
            self.assertGreater(delay, bound - 0.05)
            self.assertLess(delay, bound + SLACK)
        for node in self.nodes:
            if node is not victim:
                retries = [t for t, _ in node.matching(r"^retry: shown$") if t >= attempt]
                self.assertTrue(retries, f"{node.address} saw no retry notice")
        victim.kill()


class OwnAddressGone(LabTest):
    """Three nodes on h1..h3, h4 listens; h2's address is taken off its interface a while."""

    hosts = 4

    def test_a_node_whose_address_was_gone_never_reports_itself_offline(self):
        ring = self.ring_of(3)
        beats = self.listener(4)
        nodes = [self.start_node(i, ring, self.lab.address(i), heartbeat=200, receive_timeout=300,
                                 retry=1) for i in (1, 2, 3)]
        self.last_ones_turn(beats, 3)
        second = nodes[1]
        self.lab.drop_address(2)
        for node in (nodes[0], nodes[2]):
            self.assertIsNotNone(node.wait_line(r"Broken : .* to 10\.77\.0\.2$", 10), node.address)
        time.sleep(2)
        self.lab.restore_address(2)
        for node in (nodes[0], nodes[2]):
            self.assertIsNotNone(node.wait_line(r"Connected : .* to 10\.77\.0\.2$", 15),
                                 node.address)
        # It saw itself bypassed, but it never listed itself offline.
        self.assertTrue(second.matching(r"^bypass: shown 10\.77\.0\.2$"), second.lines[-30:])
        itself = r"Broken : .* to 10\.77\.0\.2$|10\.77\.0\.2 OFFLINE|^offline: .*10\.77\.0\.2"
        self.assertEqual(second.matching(itself), [], second.lines[-40:])
        self.assertIsNone(second.process.poll())


class Flood(LabTest):
    """A non-member floods the ring port of three nodes with junk, unicast and broadcast."""

    hosts = 5

    def test_a_flood_from_a_non_member_does_not_disturb_the_ring(self):
        ring = self.ring_of(3)
        beats = self.listener(5)
        nodes = [self.start_node(i, ring, self.lab.address(i), heartbeat=100,
                                 receive_timeout=300) for i in range(1, 4)]
        self.last_ones_turn(beats, 3)
        first = len(beats.got)
        flooder = self.peer(4, broadcast=True)
        rng = random.Random(7)
        junk = [ring.encode(), b"B" + ring.encode(), b"XX - 10.77.0.2", b"Z", b"R", b"A",
                b"", b"OK", b"\x00\xff" * 100, bytes(8193)]
        targets = [(a, RING_PORT) for a in ring.split(",")] + [("255.255.255.255", RING_PORT)]
        started = time.monotonic()
        flood(flooder, targets, junk, rng, seconds=4, longest=1500)
        flooded = time.monotonic() - started
        time.sleep(0.5)
        members = set(ring.split(","))
        during = [beat_master(d) for t, d, (ip, _) in beats.got[first:]
                  if is_beat(d) and ip in members]
        self.assertGreater(len(during), (flooded / 0.1) * 0.5, "the ring slowed down")
        order = ring.split(",")
        for a, b in zip(during, during[1:]):
            self.assertEqual(order.index(b), (order.index(a) + 1) % 3, during)
        for node in nodes:
            self.assertIsNone(node.process.poll(), f"{node.address} ended")
            upset = [text for t, text in node.matching(r"Broken|Reanimate|^offline: .|retry: shown")
                     if t >= started]
            self.assertEqual(upset, [], node.address)


if __name__ == "__main__":
    unittest.main(verbosity=2)

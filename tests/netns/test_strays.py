"""Stray datagrams from a program on a member's host: a ring without a key trusts a member's
address, but only for what peers send; anything else changes nothing.

Run by tests/netns/run (as root), which sets PULSEFOLD_NODE and PULSEFOLD_NETNS_PREFIX.
"""

import random
import time
import unittest

from netlab import RING_PORT
from test_ring import LabTest, beat_master, flood, is_beat, receive


class StrayFromAMemberHost(LabTest):
    """Six members h1..h6 (H = T = 300 ms, R = 2); h7 only listens to the broadcasts."""

    hosts = 7

    def setUp(self):
        super().setUp()
        self.ring = self.ring_of(6)
        self.beats = self.listener(7)
        self.nodes = [self.start_node(i, self.ring, self.lab.address(i), heartbeat=300,
                                      receive_timeout=300, retry=2) for i in range(1, 7)]
        self.last_ones_turn(self.beats, 6)

    def assert_ring_unharmed(self, since, started, stray, seconds=3.0):
        """From beat `since` and time `started` on, and for `seconds` more: members' beats go
        round in order, no bypass notice and no beat names anything but members, nobody logs
        a failure or a restart, and the stray socket got no answer."""
        time.sleep(seconds)
        order = self.ring.split(",")
        own = stray.getsockname()  # what the stray broadcast itself is no answer
        got = [g for g in self.beats.got[since:] if g[2] != own]
        masters = [beat_master(d) for _, d, (ip, _) in got if is_beat(d) and ip in order]
        self.assertGreaterEqual(len(masters), seconds / 0.3 * 0.5, "the ring slowed down or stopped")
        for a, b in zip(masters, masters[1:]):
            self.assertEqual(order.index(b), (order.index(a) + 1) % 6, masters)
        notices = [d for _, d, _ in got if d.startswith(b"X")]
        self.assertEqual(notices, [], "a member was bypassed")
        strange = [d[:40] for _, d, _ in got if is_beat(d) and beat_master(d) not in order]
        self.assertEqual(strange, [], "a stray payload was beaten")
        self.assertIsNone(receive(stray, 0.1), "the stray was answered")
        for node in self.nodes:
            self.assertIsNone(node.process.poll(), f"{node.address} ended")
            upset = [text for t, text in node.matching(r"Broken|Reanimate") if t >= started]
            self.assertEqual(upset, [], node.address)

    def test_hello_from_a_second_socket_on_a_member_host_changes_nothing(self):
        stray = self.peer(2)
        since, started = len(self.beats.got), time.monotonic()
        stray.sendto(b"hello", (self.lab.address(3), RING_PORT))
        self.assert_ring_unharmed(since, started, stray)

    def test_random_bytes_and_a_flood_from_a_member_host_change_nothing(self):
        stray = self.peer(2, broadcast=True)
        rng = random.Random(12)
        junk = [b"hello", b",", b"a,,b", b" " + self.ring.encode(), self.ring.encode() + b",",
                b"B" + self.ring.encode() + b"x", b"XX - hello", b"XX - ", b"X", b"\x00\x01",
                b"10.77.0.1,,10.77.0.2", b"1" * 8000]
        targets = [(a, RING_PORT) for a in self.ring.split(",")] + [("255.255.255.255", RING_PORT)]
        since = len(self.beats.got)
        started = time.monotonic()
        # A stop ("Z" and anything) is what peers may send: only a key keeps it out.
        flood(stray, targets, junk, rng, seconds=3, longest=1400,
              skip=lambda payload: payload.startswith(b"Z"))
        # Answers to the flood would have come back to the flooding socket.
        while receive(stray, 0.05) is not None:
            self.fail("the flood was answered")
        self.assert_ring_unharmed(since, started, stray)


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""Keyed rings: a Pulsefold.key beside Pulsefold.cfg, the same on every member. Only datagrams
sealed with the key count; forgeries, replays and nodes with another key or none change nothing.

Run by tests/netns/run (as root), which sets PULSEFOLD_NODE and PULSEFOLD_NETNS_PREFIX.
"""

import base64
import os
import time
import unittest

from netlab import RING_PORT
from test_ring import LabTest, beat_master, is_beat, receive

REPORT = r"^(\S+ )?Ignoring {}: "


def new_key():
    return base64.b64encode(os.urandom(32)).decode() + "\n"


class KeyedLab(LabTest):
    def start_keyed(self, index, ring, key, **config):
        """A node with `key` in its Pulsefold.key (None: no key file)."""
        node = self.lab.node(index, self.node_binary(), ring=ring, own_ip=self.lab.address(index),
                             **config)
        if key is not None:
            path = os.path.join(node.dir, "Pulsefold.key")
            with open(path, "w") as f:
                f.write(key)
            os.chmod(path, 0o600)
        node.start()
        self.assertTrue(node.started(), f"node {index} did not finish its start-up")
        return node

    def node_binary(self):
        from test_ring import NODE
        return NODE

    def masters_since(self, beats, since, members, own_port_of=None):
        """The masters the members' beats named, from beat `since` on."""
        return [beat_master(d) for _, d, (ip, _) in beats.got[since:]
                if is_beat(d) and ip in members]

    def assert_goes_round(self, beats, since, ring, seconds):
        time.sleep(seconds)
        order = ring.split(",")
        masters = self.masters_since(beats, since, set(order))
        self.assertGreaterEqual(len(masters), len(order), f"the ring did not go round: {masters}")
        for a, b in zip(masters, masters[1:]):
            self.assertEqual(order.index(b), (order.index(a) + 1) % len(order), masters)


class KeyedRing(KeyedLab):
    """h1..h3 share a key; h4 listens to everything on the ring port."""

    hosts = 4
    TIMING = dict(heartbeat=200, receive_timeout=300, retry=2)

    def setUp(self):
        super().setUp()
        self.ring = self.ring_of(3)
        self.key = new_key()
        self.beats = self.listener(4)
        self.nodes = [self.start_keyed(i, self.ring, self.key, **self.TIMING) for i in (1, 2, 3)]
        self.last_ones_turn(self.beats, 3)

    def test_a_keyed_ring_goes_round_and_detects_a_killed_member(self):
        got = self.beats.wait_for(is_beat, 3, len(self.beats.got))
        self.assertIsNotNone(got)
        self.assertEqual(len(got[1]), 1 + len(self.ring) + 28, "a beat carries the trailer")
        marks = [len(node.lines) for node in self.nodes[:2]]
        self.nodes[2].kill()
        for node, mark in zip(self.nodes[:2], marks):
            self.assertIsNotNone(
                node.wait_line(r"^log: .* - Broken : .* to 10\.77\.0\.3$", 10, mark), node.address)

    def test_forgeries_from_a_members_address_change_nothing(self):
        forger = self.peer(2)  # the same address as member h2
        forged = [b"Z", b"XX - 10.77.0.3",
                  ",".join(f"10.{i // 250}.{i % 250}.9" for i in range(1000)).encode()]
        since, started = len(self.beats.got), time.monotonic()
        for payload in forged:
            forger.sendto(payload, (self.lab.address(1), RING_PORT))
        self.assert_goes_round(self.beats, since, self.ring, 2.0)
        self.assertIsNone(receive(forger, 0.1), "a forgery was answered")
        for node in self.nodes:
            self.assertEqual([t for t, _ in node.matching(r"Broken|Reanimate") if t >= started],
                             [], node.address)
        # The forger is reported once, however much it sent.
        self.assertEqual(len(self.nodes[0].matching(REPORT.format(r"10\.77\.0\.2"))), 1)

    def test_replayed_authentic_beats_and_notices_change_nothing(self):
        # A bypass notice to capture: h3 goes, is reported, comes back.
        mark = len(self.beats.got)
        self.nodes[2].kill()
        notice = self.beats.wait_for(lambda d, s: d.startswith(b"XX - 10.77.0.3"), 10, mark)
        self.assertIsNotNone(notice)
        beat = self.beats.wait_for(is_beat, 3, notice[3] + 1)
        self.assertIsNotNone(beat)
        marks = [len(node.lines) for node in self.nodes[:2]]
        self.nodes[2].start()
        for node, mark in zip(self.nodes[:2], marks):
            self.assertIsNotNone(node.wait_line(r"Connected : .* to 10\.77\.0\.3$", 15, mark))
        time.sleep(1.0)  # a few rounds with h3 in them
        since, started = len(self.beats.got), time.monotonic()
        # From the senders' own addresses, to the members that have heard them since (a node
        # that has just started takes one old datagram from each sender: see the README).
        for data, (ip, _) in ((notice[1], notice[2]), (beat[1], beat[2])):
            sender = int(ip.rsplit(".", 1)[1])
            for target in (1, 2):
                if target != sender:
                    self.peer(sender).sendto(data, (self.lab.address(target), RING_PORT))
        self.assert_goes_round(self.beats, since, self.ring, 2.0)
        for node in self.nodes[:2]:
            self.assertEqual([text for t, text in node.matching(r"Broken|Connected|Reanimate")
                              if t >= started], [], node.address)


class WrongAndMissingKeys(KeyedLab):
    """h1, h2 share a key; h3 is a member with another key; h4..h6 are a ring of their own
    without a key, on the same LAN and port; h7 listens."""

    hosts = 7
    TIMING = dict(heartbeat=200, receive_timeout=300, retry=2)

    def test_other_keys_are_ignored_and_reported_once_and_an_unkeyed_ring_runs_beside(self):
        keyed = self.ring_of(3)
        plain = ",".join(self.lab.address(i) for i in (4, 5, 6))
        beats = self.listener(7)
        key = new_key()
        nodes = [self.start_keyed(1, keyed, key, **self.TIMING),
                 self.start_keyed(2, keyed, key, **self.TIMING),
                 self.start_keyed(3, keyed, new_key(), **self.TIMING)]
        others = [self.start_keyed(i, plain, None, **self.TIMING) for i in (4, 5, 6)]
        # The member with the other key is bypassed by those with the ring's key.
        for node in nodes[:2]:
            self.assertIsNotNone(node.wait_line(r"Broken : .* to 10\.77\.0\.3$", 15), node.address)
        # Until the last of the unkeyed ring runs, the others may bypass it: from its turn on.
        self.assertIsNotNone(beats.wait_for(lambda d, s: is_beat(d) and beat_master(d) == "10.77.0.6",
                                            10, len(beats.got)))
        since, started = len(beats.got), time.monotonic()
        self.assert_goes_round(beats, since, plain, 3.0)
        keyed_masters = self.masters_since(beats, since, {"10.77.0.1", "10.77.0.2"})
        self.assertIn("10.77.0.1", keyed_masters)
        self.assertIn("10.77.0.2", keyed_masters)
        for node in nodes[:2]:
            self.assertEqual(len(node.matching(REPORT.format(r"10\.77\.0\.3"))), 1, node.address)
            self.assertEqual(len(node.matching(REPORT.format(r"10\.77\.0\.4"))), 1, node.address)
        for node in others:
            self.assertEqual([text for t, text in node.matching(r"Broken") if t >= started], [],
                             node.address)


if __name__ == "__main__":
    unittest.main(verbosity=2)

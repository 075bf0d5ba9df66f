"""Routine work on a running ring raises no alarm: a member paused and continued, a stop, a
restart. Real pulsefold-node processes in network namespaces; run by tests/netns/run."""

import os
import signal
import time
import unittest

from netlab import config_text
from test_ring import SLACK, LabTest, beat_master, is_beat

HEARTBEAT, RECEIVE_TIMEOUT, RETRY = 0.3, 0.4, 2
BOUND = HEARTBEAT + RETRY * RECEIVE_TIMEOUT  # the longest a beat may be due after another
TIMINGS = dict(heartbeat=int(HEARTBEAT * 1000), receive_timeout=int(RECEIVE_TIMEOUT * 1000),
               retry=RETRY)


class RoutineRing(LabTest):
    """Three nodes on h1..h3; h4 listens to the broadcasts."""

    hosts = 4

    def setUp(self):
        super().setUp()
        self.ring = self.ring_of(3)
        self.beats = self.listener(4)
        self.nodes = [self.start_node(i, self.ring, self.lab.address(i), **TIMINGS)
                      for i in range(1, 4)]
        self.last_ones_turn(self.beats, 3)

    def beat_of(self, index, timeout=5, start=None):
        """The next beat that names node `index` master (from the datagram numbered `start` on,
        by default from now on)."""
        address = self.lab.address(index)
        got = self.beats.wait_for(lambda d, s: is_beat(d) and beat_master(d) == address,
                                  timeout, len(self.beats.got) if start is None else start)
        self.assertIsNotNone(got, f"{address} did not become master")
        return got

    def since(self, moment, kind=None):
        """The broadcasts heard from `moment` on (those starting with `kind`)."""
        return [(t, d) for t, d, _ in list(self.beats.got)
                if t >= moment and (kind is None or d.startswith(kind))]

    def assert_ring_goes_on(self, woke, until):
        """After `woke`: beats no more than BOUND apart, none taken twice in a row."""
        beats = [(t, d) for t, d in self.since(woke, b"B") if t <= until]
        self.assertTrue(beats, "no beat after the member went on")
        last = woke
        for (t, data), previous in zip(beats, [None] + beats[:-1]):
            self.assertLess(t - last, BOUND + SLACK, f"a gap before {data[:40]!r}")
            if previous is not None:
                self.assertNotEqual(beat_master(data), beat_master(previous[1]),
                                    "a token taken twice")
            last = t

    def assert_no_reanimate(self, since):
        for node in self.nodes:
            late = [text for t, text in node.matching(r"Reanimate Heartbeat !") if t >= since]
            self.assertEqual(late, [], node.address)


class PausedMember(RoutineRing):
    """SIGSTOP and SIGCONT of h1 while it holds the token, waits for the OK, and idles."""

    def pause(self, node, seconds):
        node.signal(signal.SIGSTOP)
        time.sleep(seconds)
        node.signal(signal.SIGCONT)
        return time.monotonic()

    def test_a_paused_member_wakes_without_an_alarm(self):
        h1, h2 = self.nodes[0], self.nodes[1]

        # Holding the token: shorter than the watchdog's period, so the ring only waits.
        started = self.beat_of(1)[0]
        woke = self.pause(h1, 3 * RECEIVE_TIMEOUT)
        time.sleep(3 * BOUND)
        self.assertEqual(self.since(started, b"A"), [], "a retry after the holder went on")
        self.assertEqual(self.since(started, b"X"), [])
        self.assert_ring_goes_on(woke, time.monotonic())

        # Waiting for the OK: the successor answers while h1 is stopped, past h1's deadline.
        started = self.beat_of(1)[0]
        h2.signal(signal.SIGSTOP)
        time.sleep(HEARTBEAT + RECEIVE_TIMEOUT / 4)  # h1 has sent the token and waits
        h1.signal(signal.SIGSTOP)
        h2.signal(signal.SIGCONT)
        time.sleep(RECEIVE_TIMEOUT * 2)
        h1.signal(signal.SIGCONT)
        woke = time.monotonic()
        time.sleep(3 * BOUND)
        self.assertEqual(self.since(started, b"A"), [], "a retry though the OK had come")
        self.assertEqual(self.since(started, b"X"), [])
        self.assert_ring_goes_on(woke, time.monotonic())

        # Idle, longer than the watchdog's period: its turn comes and goes meanwhile, and only
        # it is retried and bypassed. Woken, it takes none of the attempts that wait for it.
        started = self.beat_of(2)[0]
        woke = self.pause(h1, 6 * RECEIVE_TIMEOUT)
        for _, data in self.since(started, b"X"):
            self.assertEqual(data, f"XX - {h1.address}".encode())
        self.assertIsNotNone(h2.wait_line(rf"Connected : .* to {h1.address}", 3 * 3 * BOUND))
        self.assertEqual(self.since(woke + 0.1, b"A"), [], "a retry after the member went on")
        self.assert_ring_goes_on(woke, time.monotonic())
        self.assert_no_reanimate(self.beats.got[0][0])


class StoppedMember(RoutineRing):
    """SIGTERM of a member that holds the token or whose turn is next: an ordinary hand-over,
    then the exit."""

    def stop(self, node):
        """SIGTERM; the exit status and the seconds from the signal to the exit."""
        started = time.monotonic()
        node.signal(signal.SIGTERM)
        code = node.wait(10)
        return code, time.monotonic() - started

    def test_a_holder_hands_the_token_on_before_it_exits(self):
        h1 = self.nodes[0]
        heard = self.beat_of(1)[3] + 1
        code, took = self.stop(h1)
        self.assertEqual(code, 0)
        self.assertLess(took, RETRY * RECEIVE_TIMEOUT + SLACK)
        self.assertEqual(h1.stderr, b"")
        # The successor took it at once, not one heartbeat interval later; nobody restarts.
        stopped = time.monotonic() - took
        taken = self.beat_of(2, start=heard)
        self.assertLess(taken[0] - stopped, HEARTBEAT)
        time.sleep(6 * RECEIVE_TIMEOUT)
        for _, data in self.since(stopped, b"X"):  # the ring goes on without it
            self.assertEqual(data, f"XX - {h1.address}".encode())
        self.assert_no_reanimate(stopped)
        self.assert_ring_goes_on(taken[0], time.monotonic())

    def test_the_stop_of_a_holder_whose_successor_is_silent_ends_at_the_bound(self):
        h1, h2 = self.nodes[0], self.nodes[1]
        self.beat_of(1)
        h2.signal(signal.SIGSTOP)
        self.addCleanup(h2.signal, signal.SIGCONT)
        code, took = self.stop(h1)
        self.assertEqual(code, 0)
        # Retry attempts of ReceiveTimeout each, then the bypass notice and the exit.
        self.assertGreater(took, RETRY * RECEIVE_TIMEOUT - 0.05)
        self.assertLess(took, RETRY * RECEIVE_TIMEOUT + SLACK)
        stopped = time.monotonic() - took
        bypasses = [data for _, data in self.since(stopped, b"X")]
        self.assertEqual(bypasses, [f"XX - {h2.address}".encode()])

    def test_a_member_whose_turn_is_next_takes_the_token_and_hands_it_on_before_it_exits(self):
        # Under a service manager a restart leaves the port closed for a moment; a member
        # that left before its turn came would be bypassed in it, restarting or not.
        h2 = self.nodes[1]
        began, _, _, at = self.beat_of(1)  # h1 is master: h2's turn is next
        code, took = self.stop(h2)
        self.assertEqual(code, 0)
        self.assertLess(took, HEARTBEAT + RETRY * RECEIVE_TIMEOUT + SLACK)
        self.assertEqual(h2.stderr, b"")
        stopped = time.monotonic() - took
        # h2 took its turn and handed on at once: the beat after h1's is h2's, then h3's.
        taken = self.beat_of(3, start=at + 1)
        beats = [(t, beat_master(d)) for t, d, _ in list(self.beats.got)[at + 1:taken[3] + 1]
                 if is_beat(d)]
        self.assertEqual([m for _, m in beats], [self.lab.address(2), self.lab.address(3)])
        self.assertLess(beats[1][0] - beats[0][0], HEARTBEAT / 2)
        self.assertEqual([d for t, d in self.since(began, b"X") if t <= taken[0]], [],
                         "bypassed before it had gone")
        self.assert_no_reanimate(stopped)


class RestartedMembers(RoutineRing):
    """Members stopped with SIGTERM and started again at once, as a restart or an upgrade does."""

    def restart(self, node):
        """The restart; whether a bypass notice named the node before it was master again."""
        heard = len(self.beats.got)
        node.signal(signal.SIGTERM)
        self.assertEqual(node.wait(10), 0)
        node.start()
        self.assertTrue(node.started(), f"{node.address} did not start again")
        back = self.beat_of(node.index, 4 * 3 * BOUND, start=heard)
        bypassed = [d for _, d, _ in self.beats.got[heard:back[3]]
                    if d == f"XX - {node.address}".encode()]
        return bool(bypassed)

    def test_restarts_with_and_without_the_token_raise_no_alarm(self):
        began = time.monotonic()
        h1, h2 = self.nodes[0], self.nodes[1]
        self.beat_of(2)
        self.assertFalse(self.restart(h1), "a restart without the token was seen")
        self.beat_of(1)
        self.assertFalse(self.restart(h1), "a restart with the token was seen")
        self.assertEqual(self.since(began, b"X"), [])
        self.assert_no_reanimate(began)
        # Twelve restarts of the members in turn: no restart of the ring, and at most one
        # restart that the ring saw (the token reached the member in the moment it was down).
        seen = sum(self.restart(self.nodes[turn % 3]) for turn in range(12))
        self.assertLessEqual(seen, 1)
        self.assert_no_reanimate(began)
        self.assert_ring_goes_on(time.monotonic() - 3 * BOUND, time.monotonic())


class ReloadedMember(RoutineRing):
    """SIGHUP: h1 reads Pulsefold.cfg again and takes it in place."""

    def write_config(self, node, text):
        with open(os.path.join(node.dir, "Pulsefold.cfg"), "w") as f:
            f.write(text)

    def held(self, index):
        """How long node `index` held the token at its next turn: its beat to the next one."""
        got = self.beat_of(index)
        following = self.beats.wait_for(lambda d, s: is_beat(d), 5, got[3] + 1)
        self.assertIsNotNone(following)
        return following[0] - got[0]

    def peers_quiet(self, since):
        for node in self.nodes[1:]:
            told = [text for t, text in node.matching(r"^(notice|log): ") if t >= since]
            self.assertEqual(told, [], node.address)

    def test_a_good_file_is_taken_in_place_and_a_broken_one_changes_nothing(self):
        h1 = self.nodes[0]
        began = time.monotonic()
        timings = dict(TIMINGS, heartbeat=700)
        self.write_config(h1, config_text(self.ring, h1.address, net_name="Other", **timings) +
                          f"#Alias\n{h1.address}=Alpha\n")
        h1.signal(signal.SIGHUP)
        self.assertIsNotNone(h1.wait_line(r"^panel1: Alpha  \[10[.]77[.]0[.]1\]$", 2))
        self.assertIsNotNone(h1.wait_line(r"reloaded .*Pulsefold[.]cfg$", 2))
        self.assertAlmostEqual(self.held(1), 0.7, delta=0.1)

        # A file the reader stops in: nothing changes, the node runs on and says why.
        self.write_config(h1, config_text(self.ring, h1.address, **TIMINGS).replace(
            "\n5000\n", "\nport\n"))
        h1.signal(signal.SIGHUP)
        time.sleep(0.5)
        self.assertAlmostEqual(self.held(1), 0.7, delta=0.1)
        self.assertEqual(self.since(began, b"X"), [])
        self.assertEqual(self.since(began, b"A"), [])
        self.peers_quiet(began)
        self.assert_no_reanimate(began)
        self.assert_ring_goes_on(began, time.monotonic())
        h1.signal(signal.SIGTERM)
        self.assertEqual(h1.wait(5), 0)
        # In start-up's words: the file, its line and the reader's reason.
        self.assertIn(b'reload refused: ' + os.path.join(h1.dir, "Pulsefold.cfg").encode() +
                      b', line 6: the value "Port" cannot be read: "p" is no digit', h1.stderr)
        self.assertIn(b"; the node goes on with what it had\n", h1.stderr)

    def test_a_new_port_is_bound_in_place_and_one_in_use_changes_nothing(self):
        h1 = self.nodes[0]
        self.write_config(h1, config_text(self.ring, h1.address, port=5001, **TIMINGS))
        h1.signal(signal.SIGHUP)
        self.assertIsNotNone(h1.wait_line(r"reloaded ", 2))
        self.assertTrue(self.lab.udp_bound(1, 5001))
        self.assertFalse(self.lab.udp_bound(1, 5000))
        taken = self.lab.udp(1, 5002, address="")
        self.addCleanup(taken.close)
        self.write_config(h1, config_text(self.ring, h1.address, port=5002, **TIMINGS))
        h1.signal(signal.SIGHUP)
        time.sleep(0.5)
        self.assertTrue(self.lab.udp_bound(1, 5001))
        h1.signal(signal.SIGTERM)
        self.assertEqual(h1.wait(5), 0)
        self.assertIn(b"reload refused: ", h1.stderr)
        self.assertIn(b"cannot bind UDP port 5002", h1.stderr)


if __name__ == "__main__":
    unittest.main()

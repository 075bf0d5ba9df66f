"""Keyed rings: a Pulsefold.key beside Pulsefold.cfg, the same on every member. Only datagrams
sealed with the key count; forgeries, replays and nodes with another key or none change nothing.

Run by tests/netns/run (as root), which sets PULSEFOLD_NODE and PULSEFOLD_NETNS_PREFIX.
"""

import base64
import glob
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time
import unittest

from netlab import RING_PORT, Listener
from test_ring import SLACK, LabTest, beat_master, is_beat, receive

REPORT = r"^(\S+ )?Ignoring {}: "
TRAILER = 28
EXCHANGE_VERSION = 2


def new_key():
    return base64.b64encode(os.urandom(32)).decode() + "\n"


def quoted(address):
    return address.replace(".", r"\.")


def is_exchange(data):
    """A challenge or answer: a trailer of the exchange's version."""
    return (len(data) >= TRAILER and data[-TRAILER:-TRAILER + 3] == b"\xa5PF" and
            data[-TRAILER + 3] == EXCHANGE_VERSION)


LIBFAKETIME = next(iter(glob.glob("/usr/lib/*/faketime/libfaketime.so.1")), "")


def with_wall_clock(node, offset):
    """The node's next start with its wall clock `offset` (libfaketime, e.g. "-1d"): only the
    wall clock, the monotonic clock that the ring's timers follow stays as it is. (Preloaded
    directly: the faketime command would run the node as a child of its own.)"""
    node.env = ({"LD_PRELOAD": LIBFAKETIME, "FAKETIME": offset, "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
                if offset else {})


def cpu_seconds(node):
    with open(f"/proc/{node.process.pid}/schedstat") as f:
        return int(f.read().split()[0]) / 1e9


class UdpSniffer(Listener):
    """Every UDP datagram to or from the ring port on host `index`'s eth0, as the wire has it
    (a raw capture: the host's kernel goes on as without it): `got` holds (source address,
    payload)."""

    def __init__(self, lab, index):
        # Every protocol: only such a socket sees the frames the host sends, too.
        sock = lab.socket(index, socket.SOCK_RAW, socket.AF_PACKET, socket.htons(0x0003))
        sock.bind(("eth0", 0))
        super().__init__(sock)

    def _run(self):
        while self.running:
            try:
                frame = self.sock.recv(70000)
            except socket.timeout:
                continue
            except OSError:
                break
            ip = frame[14:]
            if frame[12:14] != b"\x08\x00" or len(ip) < 28 or ip[9] != 17:  # UDP over IPv4
                continue
            header = (ip[0] & 0x0F) * 4
            sport, dport = struct.unpack("!HH", ip[header:header + 4])
            if RING_PORT in (sport, dport) and len(self.got) < 10000:
                with self.changed:
                    self.got.append((socket.inet_ntoa(ip[12:16]), ip[header + 8:]))


class KeyedLab(LabTest):
    def start_keyed(self, index, ring, key, args=(), **config):
        """A node with `key` in its Pulsefold.key (None: no key file)."""
        node = self.lab.node(index, self.node_binary(), args, ring=ring,
                             own_ip=self.lab.address(index), **config)
        path = os.path.join(node.dir, "Pulsefold.key")
        if key is not None:
            with open(path, "w") as f:
                f.write(key)
            os.chmod(path, 0o600)
        elif os.path.exists(path):
            os.remove(path)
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


class KeyedRingOfThree(KeyedLab):
    """h1..h3 share a key and run with TIMING; h4 listens to everything on the ring port."""

    hosts = 4
    TIMING = dict(heartbeat=200, receive_timeout=300, retry=2)

    def setUp(self):
        super().setUp()
        self.ring = self.ring_of(3)
        self.key = new_key()
        self.beats = self.listener(4)
        self.nodes = [self.start_keyed(i, self.ring, self.key, **self.TIMING) for i in (1, 2, 3)]
        self.last_ones_turn(self.beats, 3)


class KeyedRing(KeyedRingOfThree):
    """Two attempts per hand-over."""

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
        # From the senders' own addresses, to every other member: h3, which has started since,
        # as well (ReplayAtStart replays to a node the moment it has started).
        for data, (ip, _) in ((notice[1], notice[2]), (beat[1], beat[2])):
            sender = int(ip.rsplit(".", 1)[1])
            for target in (1, 2, 3):
                if target != sender:
                    self.peer(sender).sendto(data, (self.lab.address(target), RING_PORT))
        self.assert_goes_round(self.beats, since, self.ring, 2.0)
        for node in self.nodes:
            self.assertEqual([text for t, text in node.matching(r"Broken|Connected|Reanimate")
                              if t >= started], [], node.address)


class ClockSteps(KeyedRingOfThree):
    """One attempt per hand-over (RetryCount 1, the default); h3 restarts with its wall clock
    stepped."""

    TIMING = dict(heartbeat=200, receive_timeout=300, retry=1)
    ROUND = 3 * 0.2 + 0.3  # every member's turn, and one failed attempt

    def restart_third(self, offset, keep_floor):
        """h3 goes, is reported, and comes back with its clock `offset`; returns the time its
        start-up was done."""
        third, others = self.nodes[2], self.nodes[:2]
        marks = [len(n.lines) for n in others]
        third.kill()
        for node, mark in zip(others, marks):
            self.assertIsNotNone(node.wait_line(r"Broken : .* to 10\.77\.0\.3$", 10, mark))
        if not keep_floor:  # as after a reinstall: nothing kept of the run before
            shutil.rmtree(third.state_dir, ignore_errors=True)
        with_wall_clock(third, offset)
        third.start()
        self.assertTrue(third.started(), "h3 did not start")
        return time.monotonic(), [len(n.lines) for n in others]

    def assert_back_and_not_bypassed(self, ready, marks, what):
        others = self.nodes[:2]
        for node, mark in zip(others, marks):
            got = node.wait_line(r"Connected : .* to 10\.77\.0\.3$", 10, mark)
            self.assertIsNotNone(got, f"{node.address} never saw h3 back ({what})")
            self.assertLess(got[0] - ready, self.ROUND + 2 + SLACK, f"{node.address}: {what}")
        time.sleep(3)  # some rounds
        since = len(self.beats.got)
        time.sleep(1)
        masters = self.masters_since(self.beats, since, set(self.ring.split(",")))
        self.assertIn("10.77.0.3", masters, f"h3 is no master in the beats ({what})")
        for node in self.nodes:
            upset = [text for t, text in node.matching(r"Broken|Reanimate|^offline: .")
                     if t > ready + self.ROUND + 2 + SLACK]
            self.assertEqual(upset, [], f"{node.address}: {what}: {node.lines[-40:]}")

    def test_a_member_restarted_with_its_clock_stepped_is_back_within_a_round(self):
        out = subprocess.run(["date", "+%s"], capture_output=True, text=True, check=True,
                             timeout=10, env=dict(os.environ, LD_PRELOAD=LIBFAKETIME,
                                                  FAKETIME="-1d")).stdout
        self.assertLess(int(out), time.time() - 86000, "libfaketime does not step the clock")
        steps = [("a day behind, nothing kept", "-1d", False),
                 ("a day ahead", "+1d", True),
                 ("then corrected, the floor kept", "", True),
                 ("a day ahead again", "+1d", True),
                 ("then corrected, nothing kept", "", False)]
        for what, offset, keep in steps:
            ready, marks = self.restart_third(offset, keep)
            self.assert_back_and_not_bypassed(ready, marks, what)


class ReplayAtStart(KeyedLab):
    """h1..h3 share a key; h4 listens. What h3 is sent while it is down is captured and
    replayed to it the moment it has bound its port again."""

    hosts = 4
    TIMING = dict(heartbeat=200, receive_timeout=300, retry=1)

    def test_captured_notice_token_and_beat_replayed_at_the_start_change_nothing(self):
        ring = self.ring_of(3)
        key = new_key()
        beats = self.listener(4)
        nodes = [self.start_keyed(i, ring, key, **self.TIMING) for i in (1, 2, 3)]
        self.last_ones_turn(beats, 3)
        third = nodes[2]
        third.kill()
        capture = self.lab.udp(3, RING_PORT, address="")  # in h3's place while it is down
        capture.settimeout(0.1)
        token = notice = beat = None
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not (token and notice and beat):
            got = receive(capture, 0.2)
            if not got:
                continue
            data, (ip, _) = got
            if data.startswith(b"XX - 10.77.0.3"):
                notice = notice or (data, ip)
            elif data.startswith(b"B"):
                beat = beat or (data, ip)
            elif data[:1].isdigit() and ip != "10.77.0.3":
                token = token or (data, ip)
        capture.close()
        self.assertTrue(token and notice and beat, (token, notice, beat))
        senders = {ip: self.peer(int(ip.rsplit(".", 1)[1])) for _, ip in (token, notice, beat)}

        third.start()
        # Replayed every few milliseconds from their senders' addresses until a moment after
        # the start-up, so that the first reaches the port as soon as it is bound.
        started = None
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            for data, ip in (notice, beat, token):
                senders[ip].sendto(data, ("10.77.0.3", RING_PORT))
            if started is None and third.matching(r"^panel1: "):
                started = time.monotonic()
            if started is not None and time.monotonic() > started + 0.3:
                break
            time.sleep(0.003)
        self.assertIsNotNone(started, "h3 did not start")
        # Nothing was answered "OK"; what came back to the replaying sockets were challenges.
        for sock in senders.values():
            while True:
                got = receive(sock, 0.1)
                if got is None:
                    break
                self.assertTrue(is_exchange(got[0]), got)
        # The ring takes h3 back as ever; it never lists anybody offline.
        for node in nodes[:2]:
            self.assertIsNotNone(node.wait_line(r"Connected : .* to 10\.77\.0\.3$", 15))
        genuine = [t for t, d, _ in beats.got if is_beat(d) and t >= started - 1]
        first_master = third.wait_line(r"^master: ", 5)
        self.assertIsNotNone(first_master)
        self.assertGreaterEqual(first_master[0], genuine[0] - 0.05, "a replayed beat was taken")
        self.assertEqual(third.matching(r"Broken|OFFLINE|^offline: ."), [])


class RestartUnderFlood(KeyedRingOfThree):
    """h3 restarts while somebody floods it with h1's and h2's recorded beats, sent from their
    addresses at other ports: the exchange must still reach the real peers."""

    TIMING = dict(heartbeat=300, receive_timeout=300, retry=1)
    ROUND = 3 * 0.3 + 0.3  # every member's turn, and one failed attempt

    def flood(self, recorded, rate, stop):
        senders = {ip: self.peer(int(ip.rsplit(".", 1)[1])) for ip in recorded}
        deadline = time.monotonic() + 20  # bounded, whatever happens to `stop`
        while not stop.is_set() and time.monotonic() < deadline:
            for ip, beats in recorded.items():
                for data in beats[:max(1, rate // 100)]:
                    senders[ip].sendto(data, ("10.77.0.3", RING_PORT))
                beats.append(beats.pop(0))
            time.sleep(0.01)
        for sock in senders.values():
            sock.close()

    def test_a_member_restarted_under_a_replay_flood_is_master_again_within_a_round(self):
        time.sleep(1.0)
        recorded = {}
        for _, data, (ip, _) in self.beats.got:
            if is_beat(data) and ip in ("10.77.0.1", "10.77.0.2"):
                recorded.setdefault(ip, []).append(data)
        self.assertEqual(len(recorded), 2, "no beats recorded")
        third, others = self.nodes[2], self.nodes[:2]
        for rate in (20, 1000):
            marks = [len(n.lines) for n in others]
            third.kill()
            for node, mark in zip(others, marks):
                self.assertIsNotNone(node.wait_line(r"Broken : .* to 10\.77\.0\.3$", 10, mark))
            stop = threading.Event()
            flooder = threading.Thread(target=self.flood, args=(recorded, rate, stop))
            flooder.start()
            try:
                time.sleep(0.5)
                since = len(self.beats.got)
                third.start()
                self.assertTrue(third.started(), "h3 did not start")
                ready = time.monotonic()
                time.sleep(self.ROUND + 2 * SLACK + 1.0)
            finally:
                stop.set()
                flooder.join()
            own = [t for t, d, (ip, _) in self.beats.got[since:]
                   if is_beat(d) and ip == "10.77.0.3" and beat_master(d) == "10.77.0.3"]
            self.assertTrue(own, f"h3 never master again under {rate}/s")
            self.assertLess(own[0] - ready, self.ROUND + SLACK, f"{rate}/s")
            self.assertEqual(third.matching(r"Reanimate|^offline: ."), [], f"{rate}/s")
            for node in others:
                late = [text for t, text in node.matching(r"Broken|Reanimate")
                        if t > ready + self.ROUND + SLACK]
                self.assertEqual(late, [], f"{node.address} under {rate}/s")


class ExchangeFlood(KeyedLab):
    """h1..h3 share a key; h4 listens. Challenges and answers captured on the wire, and forged
    ones, flood the members from members' addresses."""

    hosts = 4
    TIMING = dict(heartbeat=200, receive_timeout=300, retry=1)
    RATE = 50000  # datagrams a second, all flooders together
    SECONDS = 5

    def test_a_flood_of_replayed_and_forged_exchange_datagrams_changes_nothing(self):
        ring = self.ring_of(3)
        key = new_key()
        beats = self.listener(4)
        nodes = [self.start_keyed(i, ring, key, **self.TIMING) for i in (1, 2, 3)]
        self.last_ones_turn(beats, 3)
        # h2 restarts with nothing kept: its peers and it prove each other live; h1's wire
        # shows the challenges and answers.
        sniffer = UdpSniffer(self.lab, 1)
        nodes[1].kill()
        shutil.rmtree(nodes[1].state_dir, ignore_errors=True)
        with_wall_clock(nodes[1], "-1d")
        restarted = len(beats.got)
        nodes[1].start()
        self.assertTrue(nodes[1].started())
        # Back in the ring (a restart that quick may pass unseen: no bypass, no "Connected").
        self.assertIsNotNone(beats.wait_for(
            lambda d, s: is_beat(d) and beat_master(d) == "10.77.0.2", 10, restarted))
        time.sleep(0.5)
        sniffer.close()
        captured = [(ip, d) for ip, d in sniffer.got if is_exchange(d)]
        self.assertTrue(any(ip == "10.77.0.2" for ip, _ in captured), "no challenge of h2's")
        self.assertTrue(any(ip == "10.77.0.1" for ip, _ in captured), "no answer of h1's")
        rng = random.Random(17)
        forged = [d[:-16] + rng.randbytes(16) for _, d in captured]
        flooders = {ip: self.peer(int(ip.rsplit(".", 1)[1])) for ip, _ in captured}
        junk = captured + [("10.77.0.2", d) for d in forged]
        # (h3 may show up too: an exchange of its own with h1 at h2's restart)
        targets = {"10.77.0.1": ["10.77.0.2", "10.77.0.3"],
                   "10.77.0.2": ["10.77.0.1", "10.77.0.3"],
                   "10.77.0.3": ["10.77.0.1", "10.77.0.2"]}

        time.sleep(1)
        cpu0 = [cpu_seconds(n) for n in nodes]
        since, started = len(beats.got), time.monotonic()
        sent = 0
        while time.monotonic() - started < self.SECONDS:
            due = (time.monotonic() - started) * self.RATE
            while sent < due:
                ip, data = junk[sent % len(junk)]
                to = targets[ip][sent % 2]
                try:
                    flooders[ip].sendto(data, (to, RING_PORT))
                except OSError:
                    pass
                sent += 1
            time.sleep(0.001)
        flooded = time.monotonic() - started
        cpu = [(cpu_seconds(n) - c) / flooded for n, c in zip(nodes, cpu0)]
        time.sleep(0.5)
        members = set(ring.split(","))
        during = [beat_master(d) for t, d, (ip, _) in beats.got[since:]
                  if is_beat(d) and ip in members]
        print(f"\n  exchange flood: {sent / flooded:.0f}/s for {flooded:.1f} s; CPU per node "
              f"{', '.join(f'{c * 100:.0f}%' for c in cpu)}; {len(during)} beats")
        self.assertGreater(len(during), flooded / 0.2 * 0.7, "the beats came late")
        order = ring.split(",")
        for a, b in zip(during, during[1:]):
            self.assertEqual(order.index(b), (order.index(a) + 1) % 3, during)
        for node, share in zip(nodes, cpu):
            self.assertLess(share, 0.9, f"{node.address} was busy")
            upset = [text for t, text in node.matching(r"Broken|Reanimate|^offline: .|retry: shown")
                     if t >= started]
            self.assertEqual(upset, [], node.address)


class DropReports(KeyedLab):
    """h1, h2 share a key (h3 is the third member); h2 goes through a forgery of its address,
    another key and no key."""

    hosts = 3
    TIMING = dict(heartbeat=200, receive_timeout=300, retry=1)

    def test_each_change_of_a_senders_state_is_reported_once(self):
        ring = self.ring_of(3)
        key = new_key()
        nodes = [self.start_keyed(i, ring, key, **self.TIMING) for i in (1, 2, 3)]
        first = nodes[0]
        report = REPORT.format(r"10\.77\.0\.2")
        # The ring runs: h2 is heard authentic between the changes below.
        self.assertIsNotNone(first.wait_line(r"^master: 10\.77\.0\.2$", 10))
        # A forgery without a trailer from the healthy h2's address, more than once.
        forger = self.peer(2)
        for _ in range(3):
            forger.sendto(b"XX - 10.77.0.3", (first.address, RING_PORT))
        self.assertIsNotNone(first.wait_line(report + r".*no authentication", 5))
        forged_at = time.monotonic()
        time.sleep(1)  # h2 goes on, authentic
        # h2 with another key: said once, however much it sends.
        nodes[1].kill()
        nodes[1] = self.start_keyed(2, ring, new_key(), **self.TIMING)
        other = first.wait_line(report + r".*another key", 10)
        self.assertIsNotNone(other)
        time.sleep(max(0.0, forged_at + 10.5 - time.monotonic()))
        # h2 with no key: no trailer again, said again: h2 was heard authentic since.
        nodes[1].kill()
        nodes[1] = self.start_keyed(2, ring, None, **self.TIMING)
        self.assertIsNotNone(first.wait_line(report + r".*no authentication", 10, other[2] + 1))
        time.sleep(2)
        lines = [text for _, text in first.matching(report)]
        self.assertEqual(len(lines), 3, lines)
        self.assertIn("no authentication", lines[0])
        self.assertIn("another key", lines[1])
        self.assertIn("no authentication", lines[2])


class KeyRotation(KeyedLab):
    """h1..h5 share a key and rotate it member by member with SIGHUP, in three steps: OLD and
    NEW (OLD seals), then NEW and OLD, then NEW alone. h6 listens to the broadcasts."""

    hosts = 6
    TIMING = dict(heartbeat=200, receive_timeout=300, retry=2)
    BOUND = 0.2 + 2 * 0.3  # the longest a beat may be due after another
    RECORD = ("sh -c 'echo \"$PULSEFOLD_EVENT $PULSEFOLD_ADDRESS\" >> \"$0\"' {}")

    def write_key(self, node, text):
        fd = os.open(os.path.join(node.dir, "Pulsefold.key"), os.O_WRONLY | os.O_TRUNC)
        with os.fdopen(fd, "w") as f:
            f.write(text)

    def reload(self, node, text):
        mark = len(node.lines)
        self.write_key(node, text)
        node.signal(signal.SIGHUP)
        self.assertIsNotNone(node.wait_line(r"reloaded ", 3, mark), node.address)

    def test_a_key_rotated_member_by_member_raises_no_alarm_and_the_old_key_is_shut_out(self):
        ring = self.ring_of(5)
        old, new = new_key(), new_key()
        beats = self.listener(6)
        events = os.path.join(self.lab.workdir, "events")
        nodes = [self.start_keyed(i, ring, old, ["--on-event", self.RECORD.format(events)],
                                  **self.TIMING) for i in range(1, 6)]
        self.last_ones_turn(beats, 5)
        time.sleep(1.0)
        # What the wire carries before the rotation, sealed with the old key: tokens, "OK"s,
        # beats, to be replayed after it.
        sniffer = UdpSniffer(self.lab, 1)
        time.sleep(1.5)
        sniffer.close()
        members = set(ring.split(","))
        recorded = [(ip, d) for ip, d in sniffer.got if ip in members]
        self.assertTrue(any(d[:1].isdigit() for _, d in recorded), "no token recorded")

        began, since = time.monotonic(), len(beats.got)
        with open(events, "a"):
            pass
        told_before = os.path.getsize(events)
        for text in (old + new, new + old, new):
            for node in nodes:
                self.reload(node, text)
                time.sleep(0.6)  # hand-overs between members in different steps
        time.sleep(2 * self.BOUND)
        ended = time.monotonic()

        during = [t for t, d, (ip, _) in beats.got[since:] if is_beat(d) and ip in members]
        gaps = [b - a for a, b in zip([began] + during, during)]
        print(f"\n  rotation of 5 members, 3 steps each, in {ended - began:.1f} s: "
              f"{len(during)} beats, largest gap {max(gaps) * 1000:.0f} ms "
              f"(H 200 ms, R 2 x T 300 ms)")
        self.assertLess(max(gaps), self.BOUND + SLACK)
        self.assertEqual([d for _, d, _ in beats.got[since:] if d[:1] in (b"X", b"A")], [],
                         "a bypass or retry notice during the rotation")
        for node in nodes:
            self.assertEqual([text for t, text in node.matching(
                r"Broken|Connected|Reanimate|^notice: |Ignoring|key") if t >= began], [],
                node.address)
        with open(events) as f:
            f.seek(told_before)
            self.assertEqual(f.read(), "", "an event during the rotation")

        # Replayed from the senders' addresses to every other member: nothing changes.
        since, started = len(beats.got), time.monotonic()
        for ip, data in recorded:
            sender = self.peer(int(ip.rsplit(".", 1)[1]))
            for target in members - {ip}:
                sender.sendto(data, (target, RING_PORT))
        self.assert_goes_round(beats, since, ring, 2.0)
        for node in nodes:
            self.assertEqual([text for t, text in node.matching(r"Broken|Connected|Reanimate")
                              if t >= started], [], node.address)

        # A member left with only the old key is ignored by the others.
        self.reload(nodes[4], old)
        for node in nodes[:4]:
            self.assertIsNotNone(node.wait_line(REPORT.format(quoted(nodes[4].address)) +
                                                r".*another key", 5), node.address)


class CredentialKey(KeyedLab):
    """h1 runs as the service does: a user of its own that cannot read the root's key file
    beside Pulsefold.cfg, with the key as its credential, which systemd hands over at a start
    only. A reload after the file changed must not pass for having taken it; one that finds
    the file handed over in its runtime folder (as the unit's reload does) takes that."""

    hosts = 2
    UID = 61998  # stands in for systemd's DynamicUser

    def test_a_key_file_changed_under_a_credential_is_said_at_the_reload(self):
        ring = self.ring_of(2)
        key = new_key()
        # A checkout may sit in a folder only root can enter: the user runs a copy.
        binary = os.path.join(self.lab.workdir, "pulsefold-node")
        shutil.copy(os.environ["PULSEFOLD_NODE"], binary)
        os.chmod(binary, 0o755)
        node = self.lab.node(1, "setpriv", [f"--reuid={self.UID}", f"--regid={self.UID}",
                                            "--clear-groups", binary, "--verbose"],
                             ring=ring, own_ip=self.lab.address(1))
        for d in (self.lab.workdir, node.dir):
            os.chmod(d, 0o755)
        os.makedirs(node.state_dir, exist_ok=True)
        os.chown(node.state_dir, self.UID, self.UID)
        path = os.path.join(node.dir, "Pulsefold.key")
        with open(path, "w") as f:
            f.write(key)
        os.chmod(path, 0o600)  # root's: the node's user cannot open it
        credentials = os.path.join(self.lab.workdir, "credentials")
        os.mkdir(credentials)
        with open(os.path.join(credentials, "Pulsefold.key"), "w") as f:
            f.write(key)
        for p, mode in ((os.path.join(credentials, "Pulsefold.key"), 0o400), (credentials, 0o500)):
            os.chown(p, self.UID, self.UID)
            os.chmod(p, mode)
        runtime = os.path.join(self.lab.workdir, "runtime")
        os.mkdir(runtime)
        os.chown(runtime, self.UID, self.UID)
        node.env = {"CREDENTIALS_DIRECTORY": credentials, "RUNTIME_DIRECTORY": runtime}
        node.start()
        self.assertTrue(node.started(), "the node did not start")

        node.signal(signal.SIGHUP)  # nothing changed: nothing to say
        self.assertIsNotNone(node.wait_line(r"reloaded ", 3))
        with open(path + ".next", "w") as f:
            f.write(key + new_key())
        os.chmod(path + ".next", 0o600)
        os.rename(path + ".next", path)
        mark = len(node.lines)
        node.signal(signal.SIGHUP)
        self.assertIsNotNone(node.wait_line(r"reloaded ", 3, mark))
        # The unit's reload: the file copied, as root, private to the node's user.
        handed = os.path.join(runtime, "key")
        os.mkdir(handed, 0o700)
        shutil.copy(path, handed)
        for p in (handed, os.path.join(handed, "Pulsefold.key")):
            os.chown(p, self.UID, self.UID)
        mark = len(node.lines)
        node.signal(signal.SIGHUP)
        self.assertIsNotNone(node.wait_line(r"reloaded ", 3, mark))
        node.signal(signal.SIGTERM)
        self.assertEqual(node.wait(5), 0)
        said = node.stderr.decode()
        self.assertEqual(said.count("has changed since the start"), 1, said)
        self.assertNotIn("key not taken", said)
        self.assertIn(f"pulsefold-node: the key file {path} has changed since the start, but "
                      "systemd hands it to the service as its credential only at a start", said)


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

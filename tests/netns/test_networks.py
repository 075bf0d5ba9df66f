"""Rings beyond one plain LAN: a host whose default route leads elsewhere, two subnets joined by
a router that forwards no broadcast (--unicast), and lists too long for one IP fragment.

Run by tests/netns/run (as root). Every topology is the lab's (segments, hosts, routers), so
the lab checks it and removes it.
"""

import os
import re
import socket
import subprocess
import time
import unittest

from netlab import RING_PORT, Lab, Listener, Node

IP_MTU_DISCOVER, IP_PMTUDISC_DONT = 10, 0  # Linux's values; Python names neither

# The ring tests read the status-display lines, which the node prints with --verbose.
NODE = (os.path.join(os.path.dirname(os.path.abspath(__file__)), "verbose-node")
        if os.environ.get("PULSEFOLD_NODE") else "")
PREFIX = os.environ.get("PULSEFOLD_NETNS_PREFIX", f"pfnt{os.getpid()}")


def in_netns(netns, *command, stdin=None):
    subprocess.run(["ip", "netns", "exec", netns, *command], input=stdin, text=True,
                   check=True, capture_output=True, timeout=30)


def quoted(address):
    return re.escape(address)


def routed_lab(hosts, split, narrow_mtu=None):
    """Hosts 1..split (h1, h2, ...) at 10.77.0.N on one bridge, the others at 10.77.1.N on a
    second; router `rt` (.254 in both) forwards unicast between them, never a broadcast, so a
    broadcast stays in its subnet. With `narrow_mtu` the router is two, `rt` and `ru`, joined
    by a bridge of that MTU (a tunnel, say), each fragmenting onto it."""
    lab = Lab(PREFIX, subnet="10.77.0.0/24")
    lab.segment("far", "10.77.1.0/24")
    for i in range(1, hosts + 1):
        side = side_of(i, split)
        lab.host(f"h{i}", ["br" if side == 0 else "far"], [f"10.77.{side}.{i}"])
    if narrow_mtu:
        lab.segment("narrow", "10.77.9.0/30", mtu=narrow_mtu)
        lab.router("rt", ["br", "narrow"], ["10.77.0.254", "10.77.9.1"])
        lab.router("ru", ["far", "narrow"], ["10.77.1.254", "10.77.9.2"])
    else:
        lab.router("rt", ["br", "far"], ["10.77.0.254", "10.77.1.254"])
    return lab


def side_of(index, split):
    return 0 if index <= split else 1


class NetworkTest(unittest.TestCase):
    def use(self, lab):
        self.lab = lab
        lab.up()
        self.addCleanup(lab.down)
        return lab

    def start_node(self, index, ring, own="", args=(), **config):
        """One node (see start_nodes)."""
        return self.start_nodes([(index, ring, own, args)], **config)[0]

    def start_nodes(self, wanted, **config):
        """Nodes (index, ring, own address, options), all started at once, so that none
        misses the first round because it was still starting."""
        nodes = [Node(self.lab, index, NODE, dict(ring=ring, own_ip=own, **config), args)
                 for index, ring, own, args in wanted]
        self.lab.nodes.extend(nodes)
        for node in nodes:
            node.start()
        for node in nodes:
            self.assertTrue(node.started(), f"node {node.index} did not finish its start-up")
        return nodes


class SecondInterface(NetworkTest):
    """h1 has a second interface on another bridge (as a second NIC or a full-tunnel VPN gives
    it) and its default route leads there; the ring is on the other one."""

    def setUp(self):
        lab = Lab(PREFIX)
        lab.segment("vpn", "10.78.0.0/16")
        # The lab's default route is eth0's: here eth0 is the VPN, the ring's address eth1's.
        lab.host("h1", ["vpn", "br"], ["10.78.0.1", "10.77.0.1"])
        lab.host("h2")
        lab.host("h3")
        self.use(lab)

    def test_beats_and_notices_leave_by_the_interface_of_the_own_address(self):
        # h3 is a member that runs no node: h1 bypasses it, and h2 hears of that only from
        # h1's bypass notice; h2 sees h1 as master only through h1's beat.
        ring = "10.77.0.1,10.77.0.3,10.77.0.2"
        for own in ("10.77.0.1", ""):  # configured, and found
            with self.subTest(own=own or "found"):
                nodes = self.start_nodes([(1, ring, own, ()), (2, ring, "10.77.0.2", ())])
                plain = nodes[1]
                self.assertIsNotNone(plain.wait_line(r"^log: .* - Broken : .* to 10\.77\.0\.3$",
                                                     10), "h1's bypass notice missed h2")
                self.assertIsNotNone(plain.wait_line(r"^master: 10\.77\.0\.1$", 10),
                                     "h1's beat missed h2")
                for node in nodes:
                    node.kill()
                self.assertNotIn(b"no interface", nodes[0].stderr)
                self.lab.nodes = []

    def test_an_own_address_on_no_interface_is_reported_once(self):
        # The kernel lets the node bind to an address no interface holds only on request.
        in_netns(self.lab.ns(1), "sysctl", "-qw", "net.ipv4.ip_nonlocal_bind=1")
        node = self.start_node(1, "10.77.0.9,10.77.0.2", "10.77.0.9")
        time.sleep(2)  # the node restarts the ring meanwhile and broadcasts
        node.kill()
        message = b"the own address 10.77.0.9 is on no interface of this host"
        self.assertEqual(node.stderr.count(message), 1, node.stderr)


class TwoSubnets(NetworkTest):
    """Five nodes, three in one subnet and two in the other, with --unicast."""

    def setUp(self):
        lab = self.use(routed_lab(5, split=3))
        self.addresses = [lab.address(i) for i in range(1, 6)]
        self.ring = ",".join(self.addresses)

    def start_ring(self, plain=()):
        """Every node with --unicast except those in `plain`, all started at once; waits until
        each has seen every master whose beats reach it. Returns each node's line count."""
        self.nodes = self.start_nodes([(i, self.ring, self.lab.address(i),
                                        () if i in plain else ("--unicast",))
                                       for i in range(1, 6)])
        for node in self.nodes:
            for other in self.nodes:
                if self.hears_beats_of(node, other, plain):
                    self.assertIsNotNone(
                        node.wait_line(rf"^master: {quoted(other.address)}$", 15),
                        f"h{node.index} never saw {other.address} as master")
        return {node.index: len(node.lines) for node in self.nodes}

    def hears_beats_of(self, node, other, plain):
        # A broadcast beat stays in its sender's subnet.
        return other.index not in plain or side_of(node.index, 3) == side_of(other.index, 3)

    def masters_in_order(self, node, start, count, timeout):
        """The next `count` master changes at `node` from line `start`: whether each one is
        the previous one's successor in the ring (one token going round)."""
        seen = []
        while len(seen) < count:
            got = node.wait_line(r"^master: ", timeout, start)
            if got is None:
                return False, seen
            seen.append(got[1].split(" ", 1)[1])
            start = got[2] + 1
        order = self.addresses
        return all(order[(order.index(a) + 1) % len(order)] == b
                   for a, b in zip(seen, seen[1:])), seen

    def test_the_token_goes_round_and_a_killed_member_is_reported_by_all_and_welcomed_back(self):
        mark = self.start_ring()
        victim = self.nodes[3]  # 10.77.1.4, across the router from three of the others
        victim.kill()
        broken = rf"^log: .* - Broken : .* to {quoted(victim.address)}$"
        welcome = rf"^log: .* - Connected : .* to {quoted(victim.address)}$"
        others = [node for node in self.nodes if node is not victim]
        for node in others:
            self.assertIsNotNone(node.wait_line(broken, 10, mark[node.index]),
                                 f"h{node.index} did not report the victim")
        victim.start()
        self.assertTrue(victim.started())
        for node in others:
            self.assertIsNotNone(node.wait_line(welcome, 15, mark[node.index]),
                                 f"h{node.index} did not welcome the victim back")

    def test_a_member_without_unicast_takes_part_and_sees_every_beat(self):
        plain = (2,)
        mark = self.start_ring(plain)
        # Another round: every beat reaches the node without --unicast, and its own beats
        # reach its subnet; nobody is bypassed.
        for node in self.nodes:
            for other in self.nodes:
                if self.hears_beats_of(node, other, plain) and other is not node:
                    self.assertIsNotNone(
                        node.wait_line(rf"^master: {quoted(other.address)}$", 10,
                                       mark[node.index]),
                        f"h{node.index} missed {other.address}'s beat")
        for node in self.nodes:
            since = [text for _, text in node.lines[mark[node.index]:]]
            self.assertEqual([t for t in since if re.search(r"Broken|Reanimate", t)], [],
                             f"h{node.index}")

    def test_a_partition_heals_to_one_token(self):
        mark = self.start_ring()
        # Nothing crosses the router: side 1..3 loses its link to it.
        self.lab.partition([1, 2, 3], ["rt"])
        # Each side bypasses the other and keeps (or restarts) a token of its own.
        for node, other in ((self.nodes[0], self.addresses[4]),
                            (self.nodes[4], self.addresses[0])):
            self.assertIsNotNone(
                node.wait_line(rf"^log: .* - Broken : .* to {quoted(other)}$", 15,
                               mark[node.index]), f"h{node.index} did not lose the other side")
        for node in self.nodes:
            self.assertIsNotNone(node.wait_line(r"^master: ", 10, len(node.lines)),
                                 f"h{node.index}'s side has no token")
        self.lab.heal()
        time.sleep(5)  # the tokens meet; all but one are dropped
        for node in (self.nodes[0], self.nodes[4]):
            ok, seen = self.masters_in_order(node, len(node.lines), 12, 10)
            self.assertTrue(ok, f"h{node.index} saw masters {seen}")


class UnroutedMember(NetworkTest):
    """--unicast with a member that no route leads to (its subnet is gone, say): the fan-out
    fails for it alone, first in its order, and the ring goes on without it."""

    def setUp(self):
        lab = Lab(PREFIX)
        for i in (1, 2):
            lab.host(f"h{i}", default_route=False)
        self.use(lab)

    def test_the_others_still_get_every_beat_and_notice(self):
        ring = "10.77.0.1,10.50.0.1,10.77.0.2"
        nodes = self.start_nodes([(i, ring, self.lab.address(i), ("--unicast",))
                                  for i in (1, 2)])
        for node in nodes:
            self.assertIsNotNone(
                node.wait_line(r"^log: .* - Broken : .* to 10\.50\.0\.1$", 10),
                f"h{node.index} missed the bypass notice")
            for master in ("10.77.0.1", "10.77.0.2"):
                self.assertIsNotNone(node.wait_line(rf"^master: {quoted(master)}$", 10),
                                     f"h{node.index} missed {master}'s beat")


class NarrowLink(NetworkTest):
    """A node in one subnet, a peer in the other, and a 1,280-byte link between them."""

    def setUp(self):
        self.use(routed_lab(2, split=1, narrow_mtu=1280))

    def test_a_beat_longer_than_the_paths_mtu_arrives_at_the_first_try(self):
        ring = "10.77.0.1,10.77.1.2"
        self.start_node(1, ring, "10.77.0.1", ("--unicast",), heartbeat=60000,
                        receive_timeout=30000)
        hears = Listener(self.lab.udp(2, RING_PORT, address=""))
        self.addCleanup(hears.close)
        peer = self.lab.udp(2, 0)
        self.addCleanup(peer.close)
        peer.setsockopt(socket.IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DONT)
        # Members that run no node make it long (the node takes only lists of addresses):
        # longer than the narrow link takes, short enough for the first one.
        token = ",".join(["10.77.0.1", "10.77.1.2"] +
                         [f"10.77.5.{k}" for k in range(1, 125)]).encode()
        self.assertTrue(1280 - 28 < len(token) + 1 <= 1500 - 28, len(token))
        peer.sendto(token, ("10.77.0.1", RING_PORT))
        got = hears.wait_for(lambda data, _sender: data.startswith(b"B"), 3)
        self.assertIsNotNone(got, "the beat was lost before the narrow link")
        self.assertEqual(got[1], b"B" + token)


class LongList(NetworkTest):
    """A ring list of 300 members: tokens and beats of about 3.6 KB, which IP fragments."""

    def setUp(self):
        lab = Lab(PREFIX, 3)
        # 297 members on h4, where no node runs: its kernel refuses their tokens at once.
        self.spare = [f"10.77.{2 + k // 250}.{k % 250 + 1}" for k in range(297)]
        lab.host("h4", more=self.spare)
        self.use(lab)
        self.ring = ",".join([lab.address(1), lab.address(2), lab.address(3)] + self.spare)

    def test_a_300_member_list_goes_through_real_hand_overs_broadcast_and_unicast(self):
        self.assertGreater(len(self.ring), 3000)
        # h2 beats to every member by unicast, h1 and h3 broadcast.
        nodes = self.start_nodes([(i, self.ring, self.lab.address(i),
                                   ("--unicast",) if i == 2 else ()) for i in (1, 2, 3)])
        for node in nodes:
            for master in ("10.77.0.2", "10.77.0.3"):
                self.assertIsNotNone(node.wait_line(rf"^master: {quoted(master)}$", 15),
                                     f"h{node.index} never saw {master} as master")
        # h1 and h2 handed the token on, h3 bypasses h4's members one by one.
        for node in nodes[:2]:
            self.assertIsNotNone(node.wait_line(r"^panel0: OK$", 5))
        self.assertIsNotNone(nodes[2].wait_line(r"^next: 10\.77\.2\.2$", 10))


if __name__ == "__main__":
    unittest.main()

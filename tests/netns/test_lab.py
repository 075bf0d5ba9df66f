"""The test network itself: its safety check refuses what is not closed, removal leaves nothing,
faults and routers do what the ring tests will count on.

Run by tests/netns/run (as root), which puts tests/lab on the module path.
"""

import os
import subprocess
import sys
import time
import unittest

import netlab
from netlab import Lab, Listener, UnsafeLab

PREFIX = os.environ.get("PULSEFOLD_NETNS_PREFIX", f"pfnt{os.getpid()}") + "lab"
PORT = 5099


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, timeout=30)


def arrived(listener, payload, timeout):
    return listener.wait_for(lambda d, s: d == payload, timeout) is not None


class LabCase(unittest.TestCase):
    def make(self, lab):
        lab.up()
        self.addCleanup(lab.down)
        return lab

    def listen(self, lab, key, port=PORT):
        listener = Listener(lab.udp(key, port, address=""))
        self.addCleanup(listener.close)
        return listener

    def sender(self, lab, key):
        sock = lab.udp(key, 0, broadcast=True)
        self.addCleanup(sock.close)
        return sock


class SafetyCheck(LabCase):
    def test_a_lab_as_made_passes_and_is_closed(self):
        lab = self.make(Lab(PREFIX, hosts=2))
        lab.check()
        for key in (1, 2):
            links = subprocess.run(["ip", "-n", lab.ns(key), "-o", "link", "show"],
                                   capture_output=True, text=True, check=True).stdout
            self.assertEqual([line.split(":")[1].strip().split("@")[0]
                              for line in links.splitlines()], ["lo", "eth0"])
        routes = subprocess.run(["ip", "-n", lab.ns(1), "route", "show", "default"],
                                capture_output=True, text=True, check=True).stdout
        self.assertEqual(routes.split(), ["default", "dev", "eth0", "scope", "link"])

    def test_each_damage_is_refused(self):
        def stray_port(lab):
            stray = lab.prefix + "stray"  # the lab's prefix: its removal takes this along
            ip("netns", "add", stray)
            ip("-n", lab.bridge, "link", "add", "vh9", "type", "veth", "peer", "name", "eth0",
               "netns", stray)
            ip("-n", lab.bridge, "link", "set", "vh9", "master", "br0")

        def forwarding(lab):
            netlab._write_sysctls(lab.ns(1), {"net.ipv4.conf.all.forwarding": 1})

        cases = [
            ("a second link in a host", lambda lab: ip("-n", lab.ns(2), "link", "add", "eth1",
                                                       "type", "bridge"),
             "eth1 (bridge) is not a veth"),
            ("a second bridge in the bridge's namespace",
             lambda lab: ip("-n", lab.bridge, "link", "add", "br1", "type", "bridge"),
             "br1 (bridge) is not one of the lab's"),
            ("a bridge port whose other end is outside the lab", stray_port,
             "vh9 (veth) is not one of the lab's"),
            ("an address in the bridge's namespace",
             lambda lab: ip("-n", lab.bridge, "addr", "add", "10.77.0.99/16", "dev", "br0"),
             "the bridge's namespace has addresses"),
            ("no default route", lambda lab: ip("-n", lab.ns(1), "route", "del", "default"),
             "not just `default dev eth0`"),
            ("a second default route", lambda lab: ip("-n", lab.ns(1), "route", "add", "default",
                                                      "dev", "eth0", "table", "7"),
             "not just `default dev eth0`"),
            ("forwarding in a plain host", forwarding, "IPv4 forwarding is 1"),
        ]
        for what, damage, complaint in cases:
            with self.subTest(what):
                with Lab(PREFIX, hosts=2) as lab:
                    damage(lab)
                    with self.assertRaises(UnsafeLab) as refused:
                        lab.check()
                    self.assertIn(complaint, str(refused.exception))

    def test_up_refuses_a_bad_set_up_and_removes_it(self):
        lab = Lab(PREFIX, hosts=2)
        build = lab._build

        def build_and_spoil():
            build()
            ip("-n", lab.ns(1), "link", "add", "eth1", "type", "bridge")

        lab._build = build_and_spoil
        with self.assertRaises(UnsafeLab):
            lab.up()
        self.assertEqual(netlab.lab_namespaces(lab.prefix), [])

    def test_the_machines_own_namespace_is_refused(self):
        with self.assertRaises(UnsafeLab):
            netlab.check_private(["/proc/self/ns/net"])


class Removal(LabCase):
    def test_down_leaves_no_namespace_process_or_folder(self):
        lab = Lab(PREFIX, hosts=2)
        lab.up()
        sleeper = subprocess.Popen(["ip", "netns", "exec", lab.ns(2), "sleep", "60"])
        self.addCleanup(sleeper.kill)
        workdir = lab.workdir
        self.assertTrue(netlab.lab_namespaces(lab.prefix))
        lab.down()
        self.assertEqual(netlab.lab_namespaces(lab.prefix), [])
        self.assertIsNotNone(sleeper.wait(5), "a process in the lab outlived it")
        self.assertFalse(os.path.exists(workdir))
        lab.down()  # twice is harmless

    def test_command_line_up_and_down(self):
        prefix = PREFIX + "cli-"
        tool = os.path.abspath(netlab.__file__)
        up = subprocess.run([sys.executable, tool, "up", "--prefix", prefix, "--subnet",
                             "10.77.9.0/24", "--hosts", "a=10.77.9.7,b"],
                            capture_output=True, text=True, timeout=60)
        self.addCleanup(netlab.remove_namespaces, prefix)
        self.assertEqual(up.returncode, 0, up.stderr)
        self.assertEqual(up.stdout.splitlines(), [f"a {prefix}a 10.77.9.7",
                                                  f"b {prefix}b 10.77.9.1"])
        again = subprocess.run([sys.executable, tool, "up", "--prefix", prefix, "--hosts", "1"],
                               capture_output=True, text=True, timeout=60)
        self.assertNotEqual(again.returncode, 0, "a second lab under a taken prefix")
        down = subprocess.run([sys.executable, tool, "down", "--prefix", prefix],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(down.returncode, 0, down.stderr)
        self.assertEqual(netlab.lab_namespaces(prefix), [])
        for bad in ("", "p", "a b*"):
            with self.subTest(prefix=bad):
                refused = subprocess.run([sys.executable, tool, "down", "--prefix", bad],
                                         capture_output=True, text=True, timeout=60)
                self.assertNotEqual(refused.returncode, 0)


class Faults(LabCase):
    def test_partition_cuts_named_hosts_only_and_heals(self):
        lab = self.make(Lab(PREFIX, hosts=3))
        at2, at3 = self.listen(lab, 2), self.listen(lab, 3)
        out = self.sender(lab, 1)
        lab.partition([1], [2])
        for n, target in enumerate(("255.255.255.255", lab.address(2))):
            payload = f"cut{n}".encode()
            out.sendto(payload, (target, PORT))
            if target.startswith("255"):
                self.assertTrue(arrived(at3, payload, 3), "h3 is not in the partition")
            self.assertFalse(arrived(at2, payload, 0.5), f"{target} crossed the partition")
        lab.heal()
        out.sendto(b"healed", ("255.255.255.255", PORT))
        self.assertTrue(arrived(at2, b"healed", 3))

    def test_loss_drops_about_the_share_asked_for(self):
        lab = self.make(Lab(PREFIX, hosts=2))
        at2 = self.listen(lab, 2)
        out = self.sender(lab, 1)
        out.sendto(b"warm", (lab.address(2), PORT))  # resolves the neighbour before the loss
        self.assertTrue(arrived(at2, b"warm", 3))
        lab.loss(50, source=1, target=2)
        sent = 400
        for n in range(sent):
            out.sendto(b"n%d" % n, (lab.address(2), PORT))
        time.sleep(0.5)
        got = sum(1 for g in at2.got if g[1].startswith(b"n"))
        self.assertTrue(sent * 0.25 < got < sent * 0.75, f"{got} of {sent} arrived at 50% loss")
        lab.heal()
        lab.loss(100, source=1)
        out.sendto(b"lost", (lab.address(2), PORT))
        self.assertFalse(arrived(at2, b"lost", 0.5))


class Routing(LabCase):
    """Two subnets joined by a router; a host with one interface on each."""

    def test_router_forwards_unicast_but_no_broadcast(self):
        lab = Lab(PREFIX, subnet="10.77.1.0/24")
        lab.segment("b", "10.77.2.0/24")
        lab.host("x")
        lab.host("y", ["b"])
        lab.host("m", ["br", "b"])
        lab.router("r", ["br", "b"])
        self.make(lab)
        self.assertEqual([lab.address("m", "br"), lab.address("m", "b"), lab.address("r", "b")],
                         ["10.77.1.2", "10.77.2.2", "10.77.2.3"])
        at_y, at_m = self.listen(lab, "y"), self.listen(lab, "m")
        from_x = self.sender(lab, "x")
        from_x.sendto(b"unicast", (lab.address("y"), PORT))
        got = at_y.wait_for(lambda d, s: d == b"unicast", 3)
        self.assertIsNotNone(got, "the router did not forward unicast")
        self.assertEqual(got[2][0], lab.address("x"))
        for target in ("255.255.255.255", "10.77.2.255"):
            from_x.sendto(b"bc " + target.encode(), (target, PORT))
        from_x.sendto(b"after", (lab.address("y"), PORT))
        self.assertTrue(arrived(at_y, b"after", 3))
        self.assertFalse(any(g[1].startswith(b"bc") for g in at_y.got),
                         [g[1] for g in at_y.got])
        self.assertTrue(arrived(at_m, b"bc 255.255.255.255", 3), "m shares x's bridge")
        from_y = self.sender(lab, "y")
        from_y.sendto(b"to m", (lab.address("m", "b"), PORT))
        self.assertTrue(arrived(at_m, b"to m", 3))

    def test_routes_cross_two_routers_and_a_narrow_segment_has_its_mtu(self):
        lab = Lab(PREFIX, subnet="10.77.1.0/24")
        lab.segment("far", "10.77.2.0/24")
        lab.segment("mid", "10.77.9.0/30", mtu=1280)
        lab.host("x")
        lab.host("y", ["far"])
        lab.router("r", ["br", "mid"])
        lab.router("s", ["mid", "far"])
        self.make(lab)
        for key, dev, mtu in (("r", "eth1", 1280), ("s", "eth0", 1280), ("r", "eth0", 1500)):
            link = subprocess.run(["ip", "-n", lab.ns(key), "-o", "link", "show", dev],
                                  capture_output=True, text=True, check=True).stdout
            self.assertIn(f" mtu {mtu} ", link, f"{key} {dev}")
        at_y, at_x = self.listen(lab, "y"), self.listen(lab, "x")
        self.sender(lab, "x").sendto(b"there", (lab.address("y"), PORT))
        self.assertTrue(arrived(at_y, b"there", 3), "x does not reach y through r and s")
        self.sender(lab, "y").sendto(b"back", (lab.address("x"), PORT))
        self.assertTrue(arrived(at_x, b"back", 3), "y does not reach x through s and r")


class HostOptions(LabCase):
    def test_no_default_route_and_further_addresses_are_kept_and_checked(self):
        lab = Lab(PREFIX)
        lab.host("h1", default_route=False)
        lab.host("h2", more=["10.77.5.1", "10.77.5.2"])
        self.make(lab)
        routes = subprocess.run(["ip", "-n", lab.ns(1), "route", "show", "default"],
                                capture_output=True, text=True, check=True).stdout
        self.assertEqual(routes, "")
        at2 = self.listen(lab, 2)
        self.sender(lab, 1).sendto(b"to more", ("10.77.5.2", PORT))
        self.assertTrue(arrived(at2, b"to more", 3))
        for what, damage, complaint in [
                ("a default route where none belongs",
                 lambda: ip("-n", lab.ns(1), "route", "add", "default", "dev", "eth0"),
                 "not none"),
                ("an address beyond those asked for",
                 lambda: ip("-n", lab.ns(2), "addr", "add", "10.77.5.3/16", "dev", "eth0"),
                 "eth0 has addresses")]:
            with self.subTest(what):
                damage()
                with self.assertRaises(UnsafeLab) as refused:
                    lab.check()
                self.assertIn(complaint, str(refused.exception))

    def test_further_addresses_outside_the_subnet_or_taken_are_refused(self):
        for more in (["10.78.0.1"], ["10.77.0.1"], ["10.77.5.1", "10.77.5.1"]):
            with self.subTest(more=more):
                lab = Lab(PREFIX, hosts=1)
                with self.assertRaises(ValueError):
                    lab.host("h2", more=more)


if __name__ == "__main__":
    unittest.main()

"""The README's firewall rules on a member whose input chain accepts what it does not drop
(Debian's default) and on one whose input policy is drop with nothing else: the ring runs
without a bypass either way, and nothing else reaches a dropping host.

Run by tests/netns/run (as root). The rules are the README's own block, run up to its `tee`.
"""

import os
import re
import subprocess
import time
import unittest

from netlab import Lab, Node

NODE = (os.path.join(os.path.dirname(os.path.abspath(__file__)), "verbose-node")
        if os.environ.get("PULSEFOLD_NODE") else "")
PREFIX = os.environ.get("PULSEFOLD_NETNS_PREFIX", f"pfnt{os.getpid()}")
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
PORT = 47111  # the README's


def readme_rules():
    """The file the README's firewall block writes to /etc/nftables.d/pulsefold.nft."""
    with open(README) as f:
        text = f.read()
    block = re.search(r"^```sh admin\n(sudo install -d /etc/nftables\.d\n.*?)^```", text,
                      re.M | re.S).group(1)
    printf = block[block.index("printf "):block.index("|\n  sudo tee /etc/nftables.d/")]
    return subprocess.run(["bash", "-c", printf], capture_output=True, text=True,
                          check=True).stdout


# The host's own input chain, as /etc/nftables.conf holds it before the README's file.
CHAINS = {
    "accept": "",
    "drop": "policy drop;",
}


class Firewall(unittest.TestCase):
    def setUp(self):
        self.lab = Lab(PREFIX, subnet="192.168.10.0/24")
        self.lab.segment("far", "10.99.0.0/24")
        for i in (1, 2, 3):
            self.lab.host(f"h{i}", addresses=[f"192.168.10.{i}"])
        self.lab.router("gw", ["br", "far"], addresses=["192.168.10.254", "10.99.0.254"])
        self.lab.host("out", ["far"], addresses=["10.99.0.5"])
        self.lab.up()
        self.addCleanup(self.lab.down)

    def nft(self, key, text):
        subprocess.run(["ip", "netns", "exec", self.lab.ns(key), "nft", "-f", "-"], input=text,
                       text=True, check=True, capture_output=True, timeout=30)

    def test_the_ring_runs_under_either_input_policy_with_the_readmes_rules(self):
        rules = readme_rules()
        ring = "192.168.10.1,192.168.10.2,192.168.10.3"
        for policy, chain in CHAINS.items():
            with self.subTest(policy=policy):
                for key in ("h1", "h2", "h3"):
                    self.nft(key, "flush ruleset\ntable inet filter {\n  chain input {\n"
                             f"    type filter hook input priority filter; {chain}\n  }}\n}}\n"
                             + rules)
                nodes = [Node(self.lab, f"h{i}", NODE, dict(
                    ring=ring, own_ip=f"192.168.10.{i}", port=PORT, heartbeat=200,
                    receive_timeout=300)) for i in (1, 2, 3)]
                self.lab.nodes.extend(nodes)
                self.addCleanup(lambda nodes=nodes: [n.kill() for n in nodes])
                for n in nodes:
                    n.start()
                for n in nodes:
                    self.assertTrue(n.started(), f"{n.address} did not start")
                # Each member takes the token several times in 4 s (3 members, 200 ms each).
                time.sleep(4)
                for n in nodes:
                    self.assertGreaterEqual(len(n.matching(r"^panel0: OK$")), 2,
                                            f"{n.address}: no answer came through")
                    self.assertEqual(n.matching(r"Broken|OFFLINE"), [],
                                     f"{n.address}: a false alarm")
                if policy == "drop":
                    # Nothing else comes in: neither an outsider's datagram nor a member's to
                    # another port.
                    got = self.lab.udp("h1", PORT + 1)
                    got.settimeout(1)
                    for key in ("out", "h2"):
                        sock = self.lab.udp(key, 0)
                        sock.sendto(b"x", ("192.168.10.1", PORT + 1))
                        sock.close()
                    with self.assertRaises(OSError):
                        got.recvfrom(100)
                    got.close()
                for n in nodes:
                    n.kill()
                self.lab.nodes = []


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The private test network: network namespaces, and pulsefold-node processes on it.

This module is the only code that makes or removes namespaces, veths, bridges, addresses and
routes. The safety rule lives here: every host is a namespace whose only links besides lo are
veths (eth0, eth1, ...) onto bridges; every bridge lives in a namespace of its own that holds
nothing but the bridge and the lab's veth ends, attached to no real interface; inside each host
the route `default dev eth0` leads onto its first bridge (or, for a host made without one, no
default route at all). Nothing is made in the machine's own namespace. `Lab.up` checks all of
that after the set-up and refuses to go on otherwise.

Besides plain hosts there are hosts on two bridges, routers (hosts that forward unicast between
their bridges, never a broadcast) and faults between hosts (loss, partitions), which are
nftables rules in the bridge's namespace.

Sockets for test peers are made inside a host by a short-lived thread that enters the
namespace, so the peers run in this process.

Command line, for shell scripts (as root):
  netlab.py up --prefix P [--subnet CIDR] --hosts N|NAME[=ADDRESS],...
      makes the hosts on one bridge; prints "NAME NAMESPACE ADDRESS" for each
  netlab.py down --prefix P
      ends every process in, and removes, each namespace whose name starts with P
"""

import argparse
import ctypes
import ipaddress
import json
import os
import re
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

CLONE_NEWNET = 0x40000000
NETNS_DIR = "/var/run/netns"
RING_PORT = 5000
DEFAULT_SUBNET = "10.77.0.0/16"
BRIDGE = "br0"
FAULT_TABLE = "pulsefold_faults"

_PREFIX_RE = re.compile(r"^[A-Za-z][A-Za-z0-9_.-]{3,40}$")
_NAME_RE = re.compile(r"^[a-z][a-z0-9]{0,11}$")  # "v" + name must fit an interface name

_libc = ctypes.CDLL(None, use_errno=True)


class UnsafeLab(RuntimeError):
    """The network is not the closed test network it must be."""


def _ip_batch(commands, netns=None, options=()):
    """Runs `ip -batch` with the given lines (in `netns` when given); returns its output."""
    if not commands:
        return ""
    args = ["ip", *options] + (["-n", netns] if netns else []) + ["-batch", "-"]
    result = subprocess.run(args, input="\n".join(commands) + "\n", text=True,
                            capture_output=True, timeout=60)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed: {result.stderr.strip()}")
    return result.stdout


def _ip_json(commands, netns=None):
    """The JSON answers of `ip -j -d` to each command, in order."""
    text = _ip_batch(commands, netns, options=("-j", "-d"))
    decoder, answers, pos = json.JSONDecoder(), [], 0
    while True:
        while pos < len(text) and text[pos].isspace():
            pos += 1
        if pos == len(text):
            return answers
        value, pos = decoder.raw_decode(text, pos)
        answers.append(value)


def in_namespace(netns, work):
    """Runs work() on a short-lived thread inside `netns` and returns what it returns."""
    done = {}

    def run():
        fd = os.open(f"{NETNS_DIR}/{netns}", os.O_RDONLY)
        try:
            if _libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), f"setns into {netns} failed")
            done["value"] = work()
        except BaseException as error:  # handed to the caller's thread
            done["error"] = error
        finally:
            os.close(fd)

    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
    if "error" in done:
        raise done["error"]
    return done["value"]


def _sysctl_path(key):
    return "/proc/sys/" + key.replace(".", "/")


def _write_sysctls(netns, values):
    def work():
        for key, value in values.items():
            with open(_sysctl_path(key), "w") as f:
                f.write(str(value))
    in_namespace(netns, work)


def _read_sysctls(netns, keys):
    def work():
        found = {}
        for key in keys:
            with open(_sysctl_path(key)) as f:
                found[key] = f.read().strip()
        return found
    return in_namespace(netns, work)


def host_address(index, subnet=DEFAULT_SUBNET):
    """Address of the `index`-th host (1-based) of `subnet`: .1 to .250 of its first /24, then
    of the next one; 10.77.0.1, 10.77.0.2, ... for the default subnet."""
    net = ipaddress.ip_network(subnet)
    address = net.network_address + (index - 1) // 250 * 256 + (index - 1) % 250 + 1
    if address not in net or address in (net.network_address, net.broadcast_address):
        raise ValueError(f"{subnet} has no room for host {index}")
    return str(address)


def _check_prefix(prefix):
    if not _PREFIX_RE.match(prefix):
        raise ValueError(f"namespace prefix {prefix!r}: 4 to 41 letters, digits, '_.-', "
                         "beginning with a letter")


def lab_namespaces(prefix):
    _check_prefix(prefix)
    if not os.path.isdir(NETNS_DIR):
        return []
    return sorted(n for n in os.listdir(NETNS_DIR) if n.startswith(prefix))


def remove_namespaces(prefix):
    """Kills every process in, and deletes, each namespace whose name starts with `prefix`."""
    names = lab_namespaces(prefix)
    for name in names:
        pids = subprocess.run(["ip", "netns", "pids", name], capture_output=True, text=True,
                              timeout=30).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
    # -force: a name another run removed meanwhile must not stop the rest.
    if names:
        subprocess.run(["ip", "-force", "-batch", "-"], input="".join(f"netns del {n}\n"
                                                                     for n in names),
                       text=True, capture_output=True, timeout=60)


def check_private(paths):
    """Refuses any namespace file that is the machine's own network namespace or this
    process's: whatever the lab would do there would reach the real network."""
    own = set()
    for path in ("/proc/1/ns/net", "/proc/self/ns/net"):
        try:
            st = os.stat(path)
        except PermissionError:  # pid 1 out of reach (another user namespace): ours stands
            continue
        own.add((st.st_dev, st.st_ino))
    bad = []
    for path in paths:
        st = os.stat(path)
        if (st.st_dev, st.st_ino) in own:
            bad.append(path)
    if bad:
        raise UnsafeLab(f"not a namespace of its own: {', '.join(bad)}")


class Segment:
    """One bridge, in a namespace of its own, and its subnet; `mtu` (None: the kernel's) on
    every veth onto it, both ends."""

    def __init__(self, name, ns, subnet, mtu=None):
        self.name, self.ns = name, ns
        self.subnet = ipaddress.ip_network(subnet)
        self.mtu = mtu
        self.auto = 0  # hosts given an address here without naming one


class Interface:
    def __init__(self, dev, segment, address, port):
        self.dev, self.segment, self.address = dev, segment, address
        self.port = port  # the veth end on the bridge


class Host:
    def __init__(self, name, ns, router, default_route=True):
        self.name, self.ns, self.router = name, ns, router
        self.default_route = default_route
        self.more = []  # further addresses on eth0
        self.interfaces = []
        self.routes = []  # (subnet, gateway, dev)

    def on(self, segment):
        return next((i for i in self.interfaces if i.segment is segment), None)

    def addresses(self):
        return [i.address for i in self.interfaces] + self.more


class Lab:
    """Hosts on private bridges. Use as a context manager; removal is idempotent.

    Lab(prefix, hosts=K) is K hosts h1..hK on one bridge in `subnet`; segment(), host() and
    router() add more before up(). With unique=True (the default) the prefix gets a lab number
    of this process, so that labs made one after the other never share a name."""

    _count = 0

    def __init__(self, prefix, hosts=0, subnet=DEFAULT_SUBNET, unique=True):
        _check_prefix(prefix)
        if unique:
            Lab._count += 1
            prefix = f"{prefix}l{Lab._count}-"  # the dash: lab 1's names are not lab 10's
        self.prefix = prefix
        self.segments = {}
        self.host_table = {}
        self.nodes = []
        self._workdir = None
        self._output = None
        self._faults = {}  # segment name -> nft rules
        self._up = False
        self.main = self.segment("br", subnet)
        self.bridge = self.main.ns
        for i in range(1, hosts + 1):
            self.host(f"h{i}")

    # --- the plan ------------------------------------------------------------------------

    def _new_name(self, name):
        if not _NAME_RE.match(name):
            raise ValueError(f"lab name {name!r}: 1 to 12 small letters and digits")
        if name in self.segments or name in self.host_table:
            raise ValueError(f"lab name {name!r} is taken")
        if self._up:
            raise RuntimeError("the lab is up already")
        return self.prefix + name

    def segment(self, name, subnet, mtu=None):
        """A bridge of its own for `subnet`; with `mtu`, every link onto it has that MTU (a
        narrow tunnel between two routers, say)."""
        if mtu is not None and not 576 <= mtu <= 65535:
            raise ValueError(f"segment {name}: MTU {mtu}")
        seg = Segment(name, self._new_name(name), subnet, mtu)
        self.segments[name] = seg
        return seg

    def host(self, name, segments=None, addresses=None, router=False, default_route=True,
             more=()):
        """A host with one interface on each of `segments` (names; default: the first
        bridge), eth0 on the first. Addresses not given are handed out in order. Without
        `default_route` the host reaches only its bridges' subnets and the lab's routes; `more`
        are further addresses of eth0's subnet on eth0 (members of a ring that run no node)."""
        ns = self._new_name(name)
        segs = [self.segments[s] for s in (segments or [self.main.name])]
        addresses = list(addresses or [])
        if len(set(segs)) != len(segs):
            raise ValueError(f"host {name}: one interface per bridge")
        host = Host(name, ns, router, default_route)
        for k, seg in enumerate(segs):
            taken = {a for h in self.host_table.values() for a in h.addresses()}
            taken |= {i.address for i in host.interfaces}
            if k < len(addresses) and addresses[k]:
                address = str(ipaddress.ip_address(addresses[k]))
            else:
                address = None
                while address is None or address in taken:
                    seg.auto += 1
                    address = host_address(seg.auto, str(seg.subnet))
            net = seg.subnet
            if (ipaddress.ip_address(address) not in net
                    or address in (str(net.network_address), str(net.broadcast_address))):
                raise ValueError(f"host {name}: {address} is no host address of {net}")
            if address in taken:
                raise ValueError(f"host {name}: {address} is taken")
            host.interfaces.append(Interface(f"eth{k}", seg, address, f"v{name}"))
        taken = {a for h in self.host_table.values() for a in h.addresses()}
        taken |= set(host.addresses())
        for address in more:
            address = str(ipaddress.ip_address(address))
            net = segs[0].subnet
            if (ipaddress.ip_address(address) not in net
                    or address in (str(net.network_address), str(net.broadcast_address))):
                raise ValueError(f"host {name}: {address} is no host address of {net}")
            if address in taken:
                raise ValueError(f"host {name}: {address} is taken")
            taken.add(address)
            host.more.append(address)
        self.host_table[name] = host
        return host

    def router(self, name, segments, addresses=None):
        """A host on two or more bridges that forwards unicast between them and drops every
        broadcast and multicast it would forward. The other hosts of those bridges route the
        far subnets through it."""
        if len(segments) < 2:
            raise ValueError(f"router {name} joins two bridges at least")
        return self.host(name, segments, addresses, router=True)

    def _plan_routes(self):
        """Each host routes every subnet a router of its bridges reaches (on its own bridges or
        through further routers) through that router; in rounds, so that the fewest hops win."""
        for host in self.host_table.values():
            host.routes = []
        for _ in range(len(self.segments)):
            reach = {h.name: {i.segment.subnet for i in h.interfaces} | {r[0] for r in h.routes}
                     for h in self.host_table.values()}
            grew = False
            for host in self.host_table.values():
                for router in self.host_table.values():
                    if not router.router or router is host:
                        continue
                    for near in router.interfaces:
                        here = host.on(near.segment)
                        if here is None:
                            continue
                        for net in sorted(reach[router.name], key=str):
                            known = {i.segment.subnet for i in host.interfaces}
                            known |= {r[0] for r in host.routes}
                            if net not in known:
                                host.routes.append((net, near.address, here.dev))
                                grew = True
            if not grew:
                break

    # --- names ---------------------------------------------------------------------------

    def _host(self, key):
        return self.host_table[f"h{key}" if isinstance(key, int) else key]

    def ns(self, key):
        """The namespace of host `key` (an index for h1, h2, ... or a name)."""
        return self._host(key).ns

    def address(self, key, segment=None):
        """The address of host `key` (on `segment`; default: its eth0)."""
        host = self._host(key)
        if segment is None:
            return host.interfaces[0].address
        return host.on(self.segments[segment]).address

    @property
    def hosts(self):
        return len(self.host_table)

    @property
    def workdir(self):
        if self._workdir is None:
            self._workdir = tempfile.mkdtemp(prefix="pulsefold-netns-")
        return self._workdir

    @property
    def output(self):
        if self._output is None:
            self._output = OutputReader()
        return self._output

    # --- up and down ---------------------------------------------------------------------

    def __enter__(self):
        self.up()
        return self

    def __exit__(self, *exc):
        self.down()

    def up(self):
        if not self.host_table:
            raise ValueError("a lab without hosts")
        self._plan_routes()
        self._up = True
        try:
            self._build()
            self.check()
        except BaseException:
            self.down()
            raise

    def _build(self):
        names = [s.ns for s in self.segments.values()] + [h.ns for h in self.host_table.values()]
        _ip_batch([f"netns add {n}" for n in names])
        check_private([f"{NETNS_DIR}/{n}" for n in names])
        # Nothing here speaks IPv6: no link-local chatter, and no second family to check.
        if os.path.isdir("/proc/sys/net/ipv6"):  # absent when the kernel runs without it
            no_v6 = {"net.ipv6.conf.all.disable_ipv6": 1,
                     "net.ipv6.conf.default.disable_ipv6": 1}
            for n in names:
                _write_sysctls(n, no_v6)
        for seg in self.segments.values():
            # Made inside the bridge's namespace, the veth's other end goes straight to its
            # host: neither end ever exists in the machine's own namespace.
            lines = [f"link add {BRIDGE} type bridge", f"link set {BRIDGE} up"]
            for host in self.host_table.values():
                i = host.on(seg)
                if i:
                    mtu = f" mtu {seg.mtu}" if seg.mtu else ""
                    lines += [f"link add {i.port}{mtu} type veth peer name {i.dev} netns "
                              f"{host.ns}{mtu}",
                              f"link set {i.port} master {BRIDGE}", f"link set {i.port} up"]
            _ip_batch(lines, seg.ns)
        for host in self.host_table.values():
            forward = 1 if host.router else 0
            # A namespace may inherit forwarding from the machine; only routers forward.
            _write_sysctls(host.ns, {"net.ipv4.conf.all.forwarding": forward,
                                     "net.ipv4.conf.default.forwarding": forward,
                                     "net.ipv4.conf.all.bc_forwarding": 0})
            lines = ["link set lo up"]
            for i in host.interfaces:
                lines += [f"addr add {i.address}/{i.segment.subnet.prefixlen} dev {i.dev}",
                          f"link set {i.dev} up"]
            lines += [f"addr add {a}/{host.interfaces[0].segment.subnet.prefixlen} dev "
                      f"{host.interfaces[0].dev}" for a in host.more]
            if host.default_route:
                lines.append(f"route add default dev {host.interfaces[0].dev}")
            lines += [f"route add {net} via {gw} dev {dev} onlink" for net, gw, dev in host.routes]
            _ip_batch(lines, host.ns)
            if host.router:
                self._nft(host.ns, "inet", "pulsefold_router", "forward", [
                    "meta pkttype { broadcast, multicast } drop",
                    "fib daddr type { broadcast, multicast } drop"])

    def down(self):
        for node in self.nodes:
            node.kill()
        self.nodes = []
        if self._up:
            remove_namespaces(self.prefix)
            self._faults = {}
            self._up = False
        if self._output is not None:
            self._output.close()
            self._output = None
        if self._workdir is not None:
            shutil.rmtree(self._workdir, ignore_errors=True)
            self._workdir = None

    # --- the safety check ----------------------------------------------------------------

    def check(self):
        """Raises UnsafeLab unless the lab is exactly the closed network it must be."""
        problems = []
        names = [s.ns for s in self.segments.values()] + [h.ns for h in self.host_table.values()]
        check_private([f"{NETNS_DIR}/{n}" for n in names])
        ports = {}  # (segment ns, port name) -> ifindex
        for seg in self.segments.values():
            links, _, nsids = _ip_json(["addr show", "route show table all", "netns list-id"],
                                       seg.ns)
            ids = {e["nsid"]: e.get("name") for e in nsids}
            expected = {i.port: h for h in self.host_table.values() for i in h.interfaces
                        if i.segment is seg}
            seen = set()
            for link in links:
                name, kind = link["ifname"], link.get("linkinfo", {}).get("info_kind")
                addrs = [a["local"] for a in link.get("addr_info", [])]
                if name == "lo":
                    pass
                elif name == BRIDGE and kind == "bridge" and "master" not in link:
                    pass
                elif (name in expected and kind == "veth" and link.get("master") == BRIDGE
                      and ids.get(link.get("link_netnsid")) == expected[name].ns):
                    seen.add(name)
                    ports[(seg.ns, name)] = link["ifindex"]
                else:
                    problems.append(f"{seg.ns}: {name} ({kind or 'no kind'}) is not one of "
                                    "the lab's bridge or veth ends")
                if name != "lo" and addrs:
                    problems.append(f"{seg.ns}: the bridge's namespace has addresses {addrs}")
            for name in sorted(set(expected) - seen):
                problems.append(f"{seg.ns}: no port {name}")
        for host in self.host_table.values():
            links, routes, nsids = _ip_json(
                ["addr show", "route show table all", "netns list-id"], host.ns)
            ids = {e["nsid"]: e.get("name") for e in nsids}
            want = {i.dev: i for i in host.interfaces}
            seen = set()
            for link in links:
                name, kind = link["ifname"], link.get("linkinfo", {}).get("info_kind")
                if name == "lo":
                    continue
                i = want.get(name)
                peer = ids.get(link.get("link_netnsid"))
                if (i is None or kind != "veth" or peer != i.segment.ns
                        or ports.get((peer, i.port)) != link.get("link_index")):
                    problems.append(f"{host.ns}: {name} ({kind or 'no kind'}) is not a veth onto "
                                    "the lab's bridge")
                    continue
                seen.add(name)
                v4 = [f"{a['local']}/{a['prefixlen']}" for a in link.get("addr_info", [])
                      if a["family"] == "inet"]
                mine = [i.address] + (host.more if i is host.interfaces[0] else [])
                if sorted(v4) != sorted(f"{a}/{i.segment.subnet.prefixlen}" for a in mine):
                    problems.append(f"{host.ns}: {name} has addresses {v4}")
                if any(a["family"] != "inet" for a in link.get("addr_info", [])):
                    problems.append(f"{host.ns}: {name} has addresses other than IPv4")
            for name in sorted(set(want) - seen):
                problems.append(f"{host.ns}: no {name}")
            first = host.interfaces[0].dev
            defaults = [r for r in routes if r["dst"] == "default"]
            if ([(r.get("dev"), r.get("gateway"), r.get("table")) for r in defaults]
                    != ([(first, None, "main")] if host.default_route else [])):
                problems.append(f"{host.ns}: the default routes are "
                                f"{[(r.get('dev'), r.get('gateway')) for r in defaults]}, "
                                + (f"not just `default dev {first}`" if host.default_route
                                   else "not none"))
            for r in routes:
                if r.get("dev") not in set(want) | {"lo"}:
                    problems.append(f"{host.ns}: a route to {r['dst']} through {r.get('dev')}")
            got = _read_sysctls(host.ns, ["net.ipv4.conf.all.forwarding",
                                          "net.ipv4.conf.all.bc_forwarding"])
            if got["net.ipv4.conf.all.forwarding"] != ("1" if host.router else "0"):
                problems.append(f"{host.ns}: IPv4 forwarding is "
                                f"{got['net.ipv4.conf.all.forwarding']}")
            if got["net.ipv4.conf.all.bc_forwarding"] != "0":
                problems.append(f"{host.ns}: broadcast forwarding is on")
        # Nothing in the machine's own namespace may be tied to the lab.
        links, nsids = _ip_json(["link show", "netns list-id"])
        ids = {e["nsid"]: e.get("name") for e in nsids}
        for link in links:
            peer = ids.get(link.get("link_netnsid"))
            if peer in names:
                problems.append(f"the machine's namespace holds {link['ifname']}, tied to {peer}")
        if problems:
            raise UnsafeLab("unsafe test network, refused:\n  " + "\n  ".join(problems))

    # --- faults --------------------------------------------------------------------------

    def partition(self, group_a, group_b):
        """Drops every frame between a host of `group_a` and one of `group_b` (names or
        indexes), both ways, on every bridge they share. Broadcasts too: the bridge filters
        each copy it floods to a port."""
        for seg in self.segments.values():
            a = [self._host(k).on(seg) for k in group_a]
            b = [self._host(k).on(seg) for k in group_b]
            rules = [f'iifname "{x.port}" oifname "{y.port}" drop' for x in a if x for y in b if y]
            rules += [f'iifname "{y.port}" oifname "{x.port}" drop' for x in a if x for y in b if y]
            self._add_faults(seg, rules)

    def loss(self, percent, source=None, target=None):
        """Drops `percent` % of the frames from `source` to `target` (None: any host), each
        frame and each receiver's copy on its own draw."""
        share = round(percent * 100)
        if not 0 <= share <= 10000:
            raise ValueError(f"loss {percent}%")
        for seg in self.segments.values():
            match = []
            for key, side in ((source, "iifname"), (target, "oifname")):
                if key is not None:
                    i = self._host(key).on(seg)
                    if i is None:
                        break
                    match.append(f'{side} "{i.port}"')
            else:
                if share < 10000:
                    match.append(f"numgen random mod 10000 < {share}")
                if share > 0:
                    self._add_faults(seg, [" ".join(match + ["drop"])])

    def drop_address(self, key):
        """Takes host `key`'s address off its first interface (a lease lost, a link renamed
        under a running program); restore_address puts it back with the host's routes."""
        host = self._host(key)
        i = host.interfaces[0]
        _ip_batch([f"addr del {i.address}/{i.segment.subnet.prefixlen} dev {i.dev}"], host.ns)

    def restore_address(self, key):
        host = self._host(key)
        i = host.interfaces[0]
        lines = [f"addr add {i.address}/{i.segment.subnet.prefixlen} dev {i.dev}"]
        if host.default_route:
            lines.append(f"route replace default dev {i.dev}")
        lines += [f"route replace {net} via {gw} dev {dev} onlink" for net, gw, dev in host.routes]
        _ip_batch(lines, host.ns)

    def heal(self):
        """Removes every fault."""
        for seg in self.segments.values():
            if self._faults.pop(seg.name, None):
                self._nft(seg.ns, "bridge", FAULT_TABLE, "forward", [])

    def _add_faults(self, seg, rules):
        if rules:
            self._faults.setdefault(seg.name, []).extend(rules)
            self._nft(seg.ns, "bridge", FAULT_TABLE, "forward", self._faults[seg.name])

    @staticmethod
    def _nft(netns, family, table, hook, rules):
        """Replaces `table` in `netns` by one chain on `hook` holding `rules`, at once."""
        body = "\n".join(f"    {r}" for r in rules)
        script = (f"add table {family} {table}\ndelete table {family} {table}\n"
                  f"table {family} {table} {{\n  chain {hook} {{\n"
                  f"    type filter hook {hook} priority 0; policy accept;\n{body}\n  }}\n}}\n")
        result = subprocess.run(["ip", "netns", "exec", netns, "nft", "-f", "-"], input=script,
                                text=True, capture_output=True, timeout=30)
        if result.returncode != 0:
            raise RuntimeError(f"nft in {netns} failed: {result.stderr.strip()}")

    # --- inside the hosts ----------------------------------------------------------------

    def spread_receive_work(self, hosts=True):
        """Receive Packet Steering on the bridges' ports (and on every host's interfaces).
        Without it the sender's send call carries the bridge's flooding of a broadcast to every
        host and their receive processing, all on the sender's CPU; on a LAN of separate
        machines the switch and the receivers do that work."""
        mask = format((1 << min(os.cpu_count() or 1, 32)) - 1, "x")

        # sysfs shows the namespace it was mounted in, hence a shell under `ip netns exec`.
        for seg in self.segments.values():
            subprocess.run(["ip", "netns", "exec", seg.ns, "sh", "-c",
                            f"for f in /sys/class/net/v*/queues/rx-0/rps_cpus; do echo {mask} > "
                            "$f; done"], check=True, timeout=60)
        if hosts:
            for host in self.host_table.values():
                subprocess.run(["ip", "netns", "exec", host.ns, "sh", "-c",
                                " ".join(f"echo {mask} > /sys/class/net/{i.dev}/queues/rx-0/"
                                         f"rps_cpus;" for i in host.interfaces)],
                               check=True, timeout=30)

    def socket(self, key, kind=socket.SOCK_DGRAM, family=socket.AF_INET, proto=0):
        """A socket made inside host `key`."""
        return in_namespace(self.ns(key), lambda: socket.socket(family, kind, proto))

    def udp(self, key, port=0, broadcast=False, address=None):
        """A UDP socket in host `key`, bound to `address` (the host's, or all) and `port`."""
        s = self.socket(key)
        if broadcast:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.bind((self.address(key) if address is None else address, port))
        return s

    def udp_bound(self, key, port):
        """Whether a UDP socket in host `key` is bound to `port`, on any address."""
        def table():
            with open("/proc/thread-self/net/udp") as f:  # the thread's namespace
                return f.read().splitlines()[1:]
        wanted = f":{port:04X}"
        return any(line.split()[1].endswith(wanted) for line in in_namespace(self.ns(key), table))

    def node(self, key, node_binary, args=(), **config):
        """A node in host `key`, started with the command-line options `args`."""
        node = Node(self, key, node_binary, config, args)
        self.nodes.append(node)
        return node


def config_text(ring, own_ip, port=RING_PORT, heartbeat=200, receive_timeout=300,
                show_message="N", message_time=3000, net_name="Lab", retry=2):
    lines = ["#Serverlist", ring, "#IP", own_ip if own_ip else " ", "#Port", str(port),
             "#Heartbeat Intervall", str(heartbeat), "#Receive Timeout", str(receive_timeout),
             "#Show Message", show_message, "#Message Time", str(message_time), "#Net Name",
             net_name, "#Retry", str(retry)]
    return "\n".join(lines) + "\n"


class Node:
    """One pulsefold-node in a host, started with the command-line options `args`, with its
    stdout lines time-stamped as they come."""

    def __init__(self, lab, index, binary, config, args=()):
        self.lab = lab
        self.index = index
        self.address = lab.address(index)
        self.binary = binary
        self.args = list(args)
        self.dir = os.path.join(lab.workdir, lab._host(index).name)
        os.makedirs(self.dir, exist_ok=True)
        with open(os.path.join(self.dir, "Pulsefold.cfg"), "w") as f:
            f.write(config_text(**config))
        # A port line the node rejects leaves it on a port of the system's choice.
        port = config.get("port", RING_PORT)
        self.port = port if isinstance(port, int) else None
        self.lines = []  # (monotonic time, text)
        self.changed = threading.Condition()
        self.process = None
        self.eof = False
        self.stderr = b""
        # What the node keeps across restarts stays in its own folder of the lab.
        self.state_dir = os.path.join(self.dir, "state")
        self.env = {}  # further environment for the next start

    def start(self):
        self.lines = []
        self.eof = False
        env = dict(os.environ, STATE_DIRECTORY=self.state_dir, **self.env)
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", self.lab.ns(self.index), self.binary, *self.args],
            cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=env)
        self.lab.output.watch(self)
        return self

    def _received(self, stamp, lines):
        with self.changed:
            self.lines.extend((stamp, line) for line in lines)
            self.changed.notify_all()

    def _ended(self):
        with self.changed:
            self.eof = True
            self.changed.notify_all()

    def wait_line(self, pattern, timeout, start=0):
        """First line from index `start` on matching `pattern`: (time, text, index) or None."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for i in range(start, len(self.lines)):
                    if regex.search(self.lines[i][1]):
                        return self.lines[i][0], self.lines[i][1], i
                start = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0 or self.eof:
                    return None
                self.changed.wait(min(left, 0.2))

    def matching(self, pattern):
        regex = re.compile(pattern)
        with self.changed:
            return [(t, text) for t, text in self.lines if regex.search(text)]

    def started(self, timeout=5):
        """Waits for the end of the start-up: panel 1 shows the own address, and the ring's
        port is bound (the panel is set just before the bind, and a datagram sent in between
        would be refused)."""
        deadline = time.monotonic() + timeout
        if self.wait_line(r"^panel1: ", timeout) is None:
            return False
        while self.port is not None and not self.lab.udp_bound(self.index, self.port):
            if self.eof or time.monotonic() > deadline:
                return False
            time.sleep(0.01)
        return True

    def signal(self, sig):
        if self.process and self.process.poll() is None:
            self.process.send_signal(sig)

    def wait(self, timeout):
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        self._release()
        return code

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)
        if self.process:
            self._release()

    def _release(self):
        with self.changed:
            self.changed.wait_for(lambda: self.eof, 5)
        if not self.process.stderr.closed:
            self.stderr = self.process.stderr.read()
            self.process.stderr.close()
        self.process.stdout.close()


class OutputReader:
    """One thread that reads the standard output of every node of a lab, so that each line is
    time-stamped as soon as it is written, however many nodes run."""

    def __init__(self):
        self.selector = selectors.EpollSelector()
        self.partial = {}
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def watch(self, node):
        fd = node.process.stdout.fileno()
        os.set_blocking(fd, False)
        self.partial[fd] = b""
        self.selector.register(fd, selectors.EVENT_READ, node)

    def _run(self):
        while self.running:
            for key, _ in self.selector.select(0.1):
                stamp = time.monotonic()
                try:
                    chunk = os.read(key.fd, 65536)
                except BlockingIOError:
                    continue
                except OSError:
                    chunk = b""
                if not chunk:
                    self.selector.unregister(key.fd)
                    key.data._ended()
                    continue
                lines = (self.partial[key.fd] + chunk).split(b"\n")
                self.partial[key.fd] = lines.pop()
                key.data._received(stamp, [line.decode("latin-1") for line in lines])

    def close(self):
        self.running = False
        self.thread.join(2)
        self.selector.close()


class Listener:
    """Collects the datagrams that reach a socket, time-stamped, on a thread of its own."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(0.1)
        self.got = []  # (monotonic time, payload bytes, (ip, port))
        self.changed = threading.Condition()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                data, sender = self.sock.recvfrom(70000)
            except socket.timeout:
                continue
            except OSError:
                break
            with self.changed:
                self.got.append((time.monotonic(), data, sender))
                self.changed.notify_all()

    def wait_for(self, predicate, timeout, start=0):
        """First datagram from index `start` on for which predicate(data, sender) holds."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for i in range(start, len(self.got)):
                    if predicate(self.got[i][1], self.got[i][2]):
                        return self.got[i] + (i,)
                start = len(self.got)
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.changed.wait(min(left, 0.2))

    def close(self):
        self.running = False
        self.thread.join(2)
        self.sock.close()


# --- command line ----------------------------------------------------------------------------

def _parse_hosts(text):
    """"3" -> h1..h3; "a,b=10.77.9.2" -> a (next free address), b (that address)."""
    if text.isdigit():
        return [(f"h{i}", None) for i in range(1, int(text) + 1)]
    hosts = []
    for item in text.split(","):
        name, _, address = item.partition("=")
        hosts.append((name, address or None))
    return hosts


def main(argv=None):
    parser = argparse.ArgumentParser(description="The private test network (as root).")
    commands = parser.add_subparsers(dest="command", required=True)
    up = commands.add_parser("up", help="make hosts on one private bridge and check them")
    up.add_argument("--prefix", required=True, help="starts every namespace name")
    up.add_argument("--subnet", default=DEFAULT_SUBNET)
    up.add_argument("--hosts", required=True, help="N (h1..hN) or NAME[=ADDRESS],...")
    down = commands.add_parser("down", help="end the processes in and remove the namespaces")
    down.add_argument("--prefix", required=True)
    args = parser.parse_args(argv)
    if os.geteuid() != 0:
        print("netlab: needs root to make network namespaces", file=sys.stderr)
        return 2
    try:
        if args.command == "down":
            remove_namespaces(args.prefix)
            return 0
        lab = Lab(args.prefix, subnet=args.subnet, unique=False)
        if lab_namespaces(lab.prefix):
            raise ValueError(f"namespaces named {lab.prefix}* exist already")
        for name, address in _parse_hosts(args.hosts):
            lab.host(name, addresses=[address])
        lab.up()
    except (ValueError, RuntimeError, OSError) as error:
        print(f"netlab: {error}", file=sys.stderr)
        return 1
    for host in lab.host_table.values():
        print(host.name, host.ns, host.interfaces[0].address)
    return 0


if __name__ == "__main__":
    sys.exit(main())

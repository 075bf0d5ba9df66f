"""Rings of headless nodes in network namespaces: hand-over overhead, failure detection, and
each node's CPU share and resident memory. Run by bench/netns/run (as root)."""

import argparse
import base64
import glob
import os
import re
import shutil
import signal
import socket
import statistics
import struct
import threading
import time

from netlab import RING_PORT, Lab, Listener, Node  # tests/lab, on the path through run


SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)  # Linux; not exported by Python 3.11


def is_beat(data, _sender=None):
    return data.startswith(b"B")


def beat_master(data):
    return data[1:].split(b",")[0].decode("latin-1")


class KernelStampedListener(Listener):
    """A listener whose times are the kernel's receive times (wall clock, seconds)."""

    def __init__(self, sock):
        sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        super().__init__(sock)

    def _run(self):
        while self.running:
            try:
                data, ancillary, _, sender = self.sock.recvmsg(70000, 256)
            except socket.timeout:
                continue
            except OSError:
                break
            stamp = kernel_stamp(ancillary, time.time())
            with self.changed:
                self.got.append((stamp, data, sender))
                self.changed.notify_all()


def kernel_stamp(ancillary, fallback):
    for level, kind, value in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
            seconds, nanoseconds = struct.unpack("qq", value[:16])
            return seconds + nanoseconds / 1e9
    return fallback


class TokenSniffer:
    """Watches a host's eth0 for the first token sent to it from `source` (a raw capture: the
    host's kernel still answers, or not, as it would without it). Kernel receive times."""

    def __init__(self, lab, index, source):
        self.target = socket.inet_aton(lab.address(index))
        self.sock = lab.socket(index, socket.SOCK_RAW, socket.AF_PACKET, socket.htons(0x0800))
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.bind(("eth0", 0))
        self.sock.settimeout(0.1)
        self.source = socket.inet_aton(source)
        self.first = None
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running and self.first is None:
            try:
                frame, ancillary, _, _ = self.sock.recvmsg(70000, 256)
            except socket.timeout:
                continue
            except OSError:
                break
            ip = frame[14:]
            # Unicast from the predecessor to this host: its beats are broadcasts.
            if (len(ip) < 28 or ip[9] != 17 or ip[12:16] != self.source
                    or ip[16:20] != self.target):
                continue
            udp = ip[(ip[0] & 15) * 4:]
            # Not a challenge or an answer of a keyed ring: a trailer of version 2.
            payload = udp[8:]
            if len(payload) >= 28 and payload[-28:-25] == b"\xa5PF" and payload[-25] == 2:
                continue
            if struct.unpack("!H", udp[2:4])[0] == RING_PORT:
                self.first = kernel_stamp(ancillary, time.time())

    def close(self):
        self.running = False
        self.thread.join(2)
        self.sock.close()


def cpu_ns(pid):
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def summary(values, unit="ms", scale=1.0):
    if not values:
        return "no samples"
    v = sorted(x * scale for x in values)
    p99 = v[min(len(v) - 1, int(len(v) * 0.99))]
    return (f"mean {statistics.mean(v):7.3f}  median {statistics.median(v):7.3f}  "
            f"p99 {p99:7.3f}  max {v[-1]:7.3f} {unit}  (n={len(v)})")


def broadcast_cost(lab, sender, receivers, rounds=50):
    """How long one broadcast send takes in this lab with `receivers` bound hosts: the bridge
    hands the frame to every host inside the sender's send call."""
    socks = [lab.udp(i, RING_PORT + 1, address="") for i in receivers]
    out = lab.udp(sender, 0, broadcast=True)
    costs = []
    for _ in range(rounds):
        t = time.perf_counter()
        out.sendto(b"B" + b"x" * 40, ("255.255.255.255", RING_PORT + 1))
        costs.append((time.perf_counter() - t) * 1000)
        time.sleep(0.005)
    for sock in socks + [out]:
        sock.close()
    return costs


def master_stamps(node, start):
    """The times of `node`'s master changes from line `start` on (its own output, read as it
    comes: the same measure in both modes, coarser than the kernel's)."""
    return [t for t, text in node.lines[start:] if text.startswith("master: ")]


def run_ring(args, prefix, size):
    mode = "unicast" if args.unicast else "broadcast"
    print(f"\n=== {'keyed ' if args.key else ''}ring of {size} nodes, {mode} "
          f"(HeartbeatInterval {args.heartbeat} ms, "
          f"ReceiveTimeout {args.receive_timeout} ms, RetryCount {args.retry})", flush=True)
    observer = size + 1
    offset = time.time() - time.monotonic()  # node lines are stamped on the monotonic clock
    with Lab(prefix, size + 1) as lab:
        if args.rps:
            lab.spread_receive_work()
        fanout = broadcast_cost(lab, observer, range(1, size + 1))
        print(f"lab: one broadcast send to {size} hosts takes {summary(fanout)}"
              f"{' (RPS on)' if args.rps else ''}")
        ring = ",".join(lab.address(i) for i in range(1, size + 1))
        beats = KernelStampedListener(lab.udp(observer, RING_PORT, address=""))
        config = dict(ring=ring, own_ip="", heartbeat=args.heartbeat,
                      receive_timeout=args.receive_timeout, retry=args.retry)
        nodes = []
        for i in range(1, size + 1):
            config["own_ip"] = lab.address(i)
            nodes.append(Node(lab, i, args.node, dict(config),
                              ("--unicast",) if args.unicast else ()))
        lab.nodes.extend(nodes)
        if args.key:  # a keyed ring: the same Pulsefold.key beside every node's configuration
            key = base64.b64encode(os.urandom(32)).decode() + "\n"
            for n in nodes:
                path = os.path.join(n.dir, "Pulsefold.key")
                with open(path, "w") as f:
                    f.write(key)
                os.chmod(path, 0o600)
        for n in nodes:
            n.start()
        for n in nodes:
            if not n.started(30):
                raise RuntimeError(f"{n.address} did not start")
        # Every node is up: from here on no member is bypassed for being late. (In unicast
        # mode the observer hears no beat: node 1's own lines tell.)
        lead = nodes[0]
        first = lead.wait_line(r"^master: ", 30, len(lead.lines))
        if first is None:
            raise RuntimeError("the ring did not start")
        # One full round first: it fills every host's neighbour table (with --unicast each
        # master's first beat waits for an address resolution per member).
        own = re.escape(lead.address)
        if lead.wait_line(rf"^master: {own}$", 10 + size * args.heartbeat / 1000 * 5,
                          first[2] + 1) is None:
            raise RuntimeError("the token did not come round")

        # Hand-over overhead, CPU and memory over the same window.
        start = len(beats.got)
        lead_start = len(lead.lines)
        cpu0 = {n.index: cpu_ns(n.process.pid) for n in nodes}
        t0 = time.monotonic()
        deadline = t0 + args.hops * args.heartbeat / 1000 * 2 + 10
        while time.monotonic() < deadline and len(master_stamps(lead, lead_start)) <= args.hops:
            time.sleep(0.2)
        window = time.monotonic() - t0
        cpu = [(cpu_ns(n.process.pid) - cpu0[n.index]) / 1e9 / window * 100 for n in nodes]
        rss = [rss_kib(n.process.pid) / 1024 for n in nodes]
        stamps = [g[0] for g in beats.got[start:] if is_beat(g[1])]
        bypassed = [g for g in beats.got[start:] if g[1].startswith(b"X")]
        overhead = [(b - a) * 1000 - args.heartbeat for a, b in zip(stamps, stamps[1:])]
        if not args.unicast:
            print(f"hand-over overhead per hop (beat to beat minus HeartbeatInterval, kernel "
                  f"receive times): {summary(overhead)}")
        lead_stamps = master_stamps(lead, lead_start)
        print(f"hand-over overhead per hop (master change to master change at node 1, minus "
              f"HeartbeatInterval): "
              f"{summary([(b - a) * 1000 - args.heartbeat for a, b in zip(lead_stamps, lead_stamps[1:])])}")
        if bypassed:
            print(f"  note: {len(bypassed)} bypass notices in the window")
        print(f"CPU per node over {window:.0f} s of a running ring, % of one core: "
              f"{summary(cpu, unit='%')}")
        print(f"resident memory per node: {summary(rss, unit='MiB')}")

        if args.unicast:
            print("detection: measured in broadcast mode only (the observer hears no beat)")
            for n in nodes:
                n.kill()
            beats.close()
            return
        bound = args.retry * args.receive_timeout
        used = set()
        for label, how in (("killed node (kill -9: its host refuses the port)",
                            lambda n: n.kill()),
                           ("stopped node (SIGSTOP: its host stays silent)",
                            lambda n: n.signal(signal.SIGSTOP))):
            seen = beats.wait_for(is_beat, 5, len(beats.got))
            octets = beat_master(seen[1]).split(".")
            pick = int(octets[2]) * 250 + int(octets[3])
            # Two places after the master, passing over nodes failed before.
            while True:
                predecessor = nodes[pick % size]
                victim = nodes[(pick + 1) % size]
                if predecessor.index not in used and victim.index not in used:
                    break
                pick += 1
            sniffer = TokenSniffer(lab, victim.index, predecessor.address)
            failed_at = time.time()
            how(victim)
            used.add(victim.index)
            notice = ("XX - " + victim.address).encode()
            on_wire = beats.wait_for(lambda d, s: d.startswith(notice), 10 + size * args.heartbeat / 1000,
                                     len(beats.got))
            pattern = rf"^log: .* - Broken : .* to {victim.address.replace('.', '[.]')}$"
            reported = []
            for n in nodes:
                if n.index in used:
                    continue
                got = n.wait_line(pattern, 5)
                if got is None:
                    print(f"  {n.address} did not report {victim.address}")
                    continue
                reported.append(got[0] + offset)
            sniffer.close()
            print(f"detection of a {label}; bound RetryCount x ReceiveTimeout = {bound} ms")
            if sniffer.first is None or on_wire is None or not reported:
                print("  not measured: the first attempt or the bypass notice was not seen")
                continue
            attempt = sniffer.first
            print(f"  from the predecessor's first attempt: bypass notice on the wire "
                  f"{(on_wire[0] - attempt) * 1000:.1f} ms; line printed at each of "
                  f"{len(reported)} survivors {summary([t - attempt for t in reported], scale=1000)}")
            print(f"  from the failure: line printed at each survivor "
                  f"{summary([t - failed_at for t in reported], scale=1000)}")
            print(f"  latest survivor against the bound: "
                  f"{(max(reported) - attempt) * 1000 - bound:+.1f} ms")
        measure_restarts(args, lab, nodes, beats, offset, used)
        for n in nodes:
            n.kill()
        beats.close()


LIBFAKETIME = next(iter(glob.glob("/usr/lib/*/faketime/libfaketime.so.1")), "")


def measure_restarts(args, lab, nodes, beats, offset, used):
    """Members killed and restarted, each once its bypass is on the wire: how long from its
    start-up to the first hand-over it takes, how long that hand-over takes (the token on the
    wire to its beat), and the bypass notices after its start-up."""
    if not args.restarts:
        return
    clock = args.restart_clock
    label = (f"restart{' with the clock ' + clock if clock else ''}"
             f"{', state folder emptied' if args.restart_fresh else ''}")
    ready_to_beat, hand_over, bypasses = [], [], 0
    size = len(nodes)
    alive = [n for n in nodes if n.index not in used]
    for r in range(args.restarts):
        victim = alive[(r * 3 + 1) % len(alive)]
        predecessor = alive[(alive.index(victim) - 1) % len(alive)]
        if nodes.index(predecessor) != (nodes.index(victim) - 1) % size:
            continue  # a member failed before lies between them
        victim.kill()
        notice = ("XX - " + victim.address).encode()
        if beats.wait_for(lambda d, s: d.startswith(notice), 10 + size * args.heartbeat / 1000,
                          len(beats.got)) is None:
            print(f"  {victim.address} was not bypassed")
            continue
        if args.restart_fresh:
            shutil.rmtree(victim.state_dir, ignore_errors=True)
        victim.env = ({"LD_PRELOAD": LIBFAKETIME, "FAKETIME": clock,
                       "FAKETIME_DONT_FAKE_MONOTONIC": "1"} if clock else {})
        victim.start()
        if not victim.started(30):
            print(f"  {victim.address} did not start")
            continue
        ready = time.time()
        sniffer = TokenSniffer(lab, victim.index, predecessor.address)
        since = len(beats.got)
        own = victim.address.encode()
        beat = beats.wait_for(lambda d, s: is_beat(d) and d[1:].split(b",")[0] == own,
                              10 + size * args.heartbeat / 1000 * 3, since)
        sniffer.close()
        if beat is None or sniffer.first is None:
            print(f"  {victim.address}: no hand-over seen after the restart")
            continue
        ready_to_beat.append(beat[0] - ready)
        hand_over.append(beat[0] - sniffer.first)
        time.sleep(size * args.heartbeat / 1000 * 2)  # two rounds after its return
        bypasses += sum(1 for g in beats.got[since:] if g[1].startswith(notice))
    print(f"{label} (RetryCount {args.retry}), {len(hand_over)} times:")
    print("  from its start-up to the first hand-over it takes: "
          f"{summary(ready_to_beat, scale=1000)}")
    print(f"  that hand-over, its token on the wire to its beat: {summary(hand_over, scale=1000)}")
    print(f"  bypass notices of it in the two rounds after its start-up: {bypasses}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--node", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--sizes", default="10,50,200")
    parser.add_argument("--heartbeat", type=int, default=1000)
    parser.add_argument("--receive-timeout", type=int, default=1000)
    parser.add_argument("--retry", type=int, default=3)
    parser.add_argument("--hops", type=int, default=60)
    parser.add_argument("--key", action="store_true", help="a keyed ring")
    parser.add_argument("--restarts", type=int, default=0,
                        help="members to kill and restart after the detection, one by one")
    parser.add_argument("--restart-clock", default="",
                        help="their wall clock when they restart, as libfaketime's FAKETIME "
                             "(e.g. -1d); the monotonic clock stays as it is")
    parser.add_argument("--restart-fresh", action="store_true",
                        help="empty their state folder first (the floor of their numbers)")
    parser.add_argument("--unicast", action="store_true",
                        help="run the nodes with --unicast: beats and notices to each member")
    parser.add_argument("--no-rps", dest="rps", action="store_false",
                        help="leave all receive work of a broadcast on the sender's CPU")
    args = parser.parse_args()
    print(f"pulsefold-node: {args.node}  cores: {os.cpu_count()}")
    for size in (int(s) for s in args.sizes.split(",")):
        run_ring(args, args.prefix, size)


if __name__ == "__main__":
    main()

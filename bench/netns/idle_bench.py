"""An idle ring's cost at rest, per node: wake-ups (all threads' context switches), system
calls and CPU per second, against the ring's own datagrams and against a minimal C player of
the same protocol (floor_node.c, the datagram-only floor); and the ARP frames each node sends
in a settled ring. Run by bench/netns/idle (as root), inside network namespaces it makes."""

import argparse
import glob
import os
import socket
import subprocess
import time

from netlab import RING_PORT, Lab, Listener, Node  # tests/lab, on the path through the wrapper

ETH_P_ALL = 0x0003
ETH_P_ARP = 0x0806
PACKET_OUTGOING = 4


def task_totals(pid):
    """(context switches, CPU ns) over all threads of `pid`."""
    switches = cpu = 0
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            with open(f"{task}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
            with open(f"{task}/schedstat") as f:
                cpu += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return switches, cpu


def udp_datagrams(pid):
    """(received, sent) UDP datagrams of the namespace `pid` runs in."""
    with open(f"/proc/{pid}/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    values = dict(zip(rows[0][1:], rows[1][1:]))
    return int(values["InDatagrams"]), int(values["OutDatagrams"])


def count_syscalls(pids, seconds):
    """System calls each of `pids` makes in `seconds` (perf's raw_syscalls tracepoint)."""
    runs = {pid: subprocess.Popen(
        ["perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-p", str(pid), "--",
         "sleep", str(seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        for pid in pids}
    counts = {}
    for pid, run in runs.items():
        _, err = run.communicate(timeout=seconds + 30)
        counts[pid] = next((int(line.split(",")[0]) for line in err.splitlines()
                            if "raw_syscalls" in line and line.split(",")[0].isdigit()), None)
    return counts


class ArpCounter(Listener):
    """The ARP frames host `index` sends on eth0 (a raw capture: the kernel answers as it
    would without it). Only a socket for every protocol sees what the host sends."""

    def __init__(self, lab, index):
        sock = lab.socket(index, socket.SOCK_RAW, socket.AF_PACKET, socket.htons(ETH_P_ALL))
        sock.bind(("eth0", ETH_P_ALL))
        super().__init__(sock)

    @property
    def sent(self):
        return sum(1 for _, frame, address in list(self.got) if address[2] == PACKET_OUTGOING
                   and frame[12:14] == ETH_P_ARP.to_bytes(2, "big"))


class FloorNode:
    """floor_node in host `index`, with the node's values from the command line."""

    def __init__(self, lab, index, binary, ring, args):
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", lab.ns(index), binary, lab.address(index), ring,
             str(RING_PORT), str(args.heartbeat), str(args.receive_timeout)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)


def measure(args, prefix, size, floor):
    with Lab(prefix, size) as lab:
        ring = ",".join(lab.address(i) for i in range(1, size + 1))
        players = []
        try:
            for i in range(1, size + 1):
                if floor:
                    players.append(FloorNode(lab, i, args.floor, ring, args))
                else:
                    n = Node(lab, i, args.node, dict(
                        ring=ring, own_ip=lab.address(i), heartbeat=args.heartbeat,
                        receive_timeout=args.receive_timeout, retry=args.retry),
                        ("--unicast",) if args.unicast else ())
                    lab.nodes.append(n)
                    players.append(n.start())
            deadline = time.monotonic() + 30
            for i in range(1, size + 1):
                while not lab.udp_bound(i, RING_PORT):
                    if time.monotonic() > deadline:
                        raise RuntimeError(f"host {i} did not bind the ring port")
                    time.sleep(0.05)
            # The first start after one watchdog period, then a full round and some: every
            # neighbour entry has been resolved and the ring is at rest.
            time.sleep(5 * args.receive_timeout / 1000 + size * args.heartbeat / 1000 + args.settle)
            pids = [p.process.pid for p in players]
            arp = [ArpCounter(lab, i) for i in range(1, size + 1)]
            before = {pid: (task_totals(pid), udp_datagrams(pid)) for pid in pids}
            t0 = time.monotonic()
            time.sleep(args.seconds)
            window = time.monotonic() - t0
            after = {pid: (task_totals(pid), udp_datagrams(pid)) for pid in pids}
            for a in arp:
                a.close()
            syscalls = count_syscalls(pids, args.syscall_seconds)
        finally:
            for p in players:
                p.kill()
    rows = []
    for pid, a in zip(pids, arp):
        (s0, c0), (i0, o0) = before[pid]
        (s1, c1), (i1, o1) = after[pid]
        calls = syscalls.get(pid)
        rows.append(dict(wakeups=(s1 - s0) / window, cpu=(c1 - c0) / 1e9 / window * 100,
                         received=(i1 - i0) / window, sent=(o1 - o0) / window,
                         syscalls=None if calls is None else calls / args.syscall_seconds,
                         arp=a.sent / window * 60))
    return window, rows


def mean(rows, key):
    values = [r[key] for r in rows if r[key] is not None]
    return sum(values) / len(values) if values else float("nan")


def report(label, window, rows, floor_rows=None):
    datagrams = mean(rows, "received") + mean(rows, "sent")
    print(f"  {label}, per node over {window:.0f} s:")
    print(f"    datagrams       {mean(rows, 'received'):6.2f} received + {mean(rows, 'sent'):.2f}"
          f" sent a second")
    for key, name, unit in (("wakeups", "wake-ups", "/s"), ("syscalls", "system calls", "/s"),
                            ("cpu", "CPU", " % of a core")):
        value = mean(rows, key)
        line = (f"    {name:15} {value:8.4f}{unit}   per datagram {value / datagrams:.4f}")
        if floor_rows is not None:
            line += f"   x floor {value / mean(floor_rows, key):.2f}"
        print(line + (f"   (max node {max(r[key] for r in rows):.4f})" if key == "wakeups" else ""))
    print(f"    ARP frames sent {mean(rows, 'arp'):6.2f} a minute (all nodes: "
          f"{sum(r['arp'] for r in rows) * window / 60:.0f} in {window:.0f} s)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--node", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--sizes", default="3,10")
    parser.add_argument("--heartbeat", type=int, default=1000)
    parser.add_argument("--receive-timeout", type=int, default=1000)
    parser.add_argument("--retry", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=80, help="the measuring window")
    parser.add_argument("--settle", type=float, default=30,
                        help="seconds to wait after the first round before measuring")
    parser.add_argument("--syscall-seconds", type=float, default=20,
                        help="the window of the system-call count, after it")
    parser.add_argument("--broadcast", dest="unicast", action="store_false",
                        help="the nodes without --unicast (the floor always sends to each)")
    args = parser.parse_args()
    print(f"pulsefold-node: {args.node}  cores: {os.cpu_count()}  HeartbeatInterval "
          f"{args.heartbeat} ms, ReceiveTimeout {args.receive_timeout} ms, "
          f"{'unicast' if args.unicast else 'broadcast'}")
    for size in (int(s) for s in args.sizes.split(",")):
        print(f"\n=== idle ring of {size}")
        floor_window, floor_rows = measure(args, args.prefix, size, True)
        window, rows = measure(args, args.prefix, size, False)
        report("floor_node (the datagrams alone)", floor_window, floor_rows)
        report("pulsefold-node", window, rows, floor_rows)


if __name__ == "__main__":
    main()

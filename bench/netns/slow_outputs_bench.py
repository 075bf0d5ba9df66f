"""How much slow outputs delay the ring's hand-overs: a ring of two nodes and a member that
never answers (so that every round has a retry and a bypass, and the first one is an offline
event), run once without the output and once with it:
  --slow commands: ten `sleep 10` event commands for every event;
  --slow files: --metrics-file and --status-json on a file system where every write takes
    50 ms longer (an injected delay, bench/netns/slow_write.c, preloaded into the node).
Prints the intervals between the first node's beats after the offline event (runs alternate
between the two, so that a busy machine weighs on both alike), and the differences.
Run by bench/netns/event_commands and bench/netns/slow_files (as root), inside network
namespaces it makes itself."""

import argparse
import os
import shlex
import statistics
import time

from netlab import RING_PORT, Lab, Listener

HEARTBEAT = 200
RECEIVE_TIMEOUT = 100


def wrapper(lab, node, slow, on):
    """A script that starts the node with the slow output (`on`) or without it."""
    path = os.path.join(lab.workdir, f"node-{slow}-{int(on)}.sh")
    args = ["--verbose"]
    env = ""
    if on and slow == "commands":
        args += ["--on-event", "sleep 10"] * 10
    elif on and slow == "files":
        args += ["--metrics-file", "pulsefold.prom", "--status-json", "status.json"]
        env = "LD_PRELOAD=" + shlex.quote(os.environ["SLOW_WRITE_LIB"]) + " "
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + env + "exec " + shlex.join([node] + args) + ' "$@"\n')
    os.chmod(path, 0o755)
    return path


def run(lab, node, slow, on, seconds):
    ring = ",".join([lab.address(1), lab.address(2), "10.77.1.1"])
    start = wrapper(lab, node, slow, on)
    beats = Listener(lab.udp(3, RING_PORT, address=""))
    nodes = [lab.node(i, start, ring=ring, own_ip=lab.address(i), heartbeat=HEARTBEAT,
                      receive_timeout=RECEIVE_TIMEOUT, retry=1).start() for i in (1, 2)]
    try:
        offline = nodes[0].wait_line(r"OFFLINE", 30)
        assert offline, "no offline event"
        time.sleep(seconds)
        own = lab.address(1).encode()
        stamps = [t for t, d, _ in list(beats.got)
                  if t >= offline[0] and d.startswith(b"B") and d[1:].split(b",")[0] == own]
        return [(b - a) * 1000 for a, b in zip(stamps, stamps[1:])]
    finally:
        for n in nodes:
            n.kill()
        lab.nodes.clear()
        beats.close()


def percentile(values, p):
    return sorted(values)[max(0, int(len(values) * p + 0.5) - 1)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--node", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--slow", choices=["commands", "files"], default="commands")
    parser.add_argument("--seconds", type=float, default=8)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    label = {False: "without", True: "with"}
    results = {False: [], True: []}
    firsts = {False: [], True: []}
    for _ in range(args.repeat):
        for on in (False, True):
            with Lab(args.prefix, 3) as lab:
                gaps = run(lab, args.node, args.slow, on, args.seconds)
            results[on] += gaps
            firsts[on].append(gaps[0])

    for on, gaps in results.items():
        print(f"{label[on]:7s} slow {args.slow}: {len(gaps)} rounds of the first node, interval "
              f"median {statistics.median(gaps):.2f} ms, p95 {percentile(gaps, 0.95):.2f} ms, "
              f"p99 {percentile(gaps, 0.99):.2f} ms, max {max(gaps):.2f} ms, first round after "
              f"the event (median) {statistics.median(firsts[on]):.2f} ms "
              f"({', '.join(f'{v:.1f}' for v in firsts[on])})")
    print(f"delay by the slow {args.slow}: median "
          f"{statistics.median(results[True]) - statistics.median(results[False]):+.2f} ms, p99 "
          f"{percentile(results[True], 0.99) - percentile(results[False], 0.99):+.2f} ms, "
          f"first round {statistics.median(firsts[True]) - statistics.median(firsts[False]):+.2f} ms")


if __name__ == "__main__":
    main()

"""How much event commands delay the ring's hand-overs: a ring of two nodes and a member that
never answers (so that every round has a bypass and the first one is an offline event), run
once without event commands and once with ten `sleep 10` commands for that event. Prints the
intervals between the first node's beats after the offline event (runs alternate between the
two, so that a busy machine weighs on both alike), and the differences.
Run by bench/netns/event_commands (as root), inside network namespaces it makes itself."""

import argparse
import os
import statistics
import time

from netlab import RING_PORT, Lab, Listener

HEARTBEAT = 200
RECEIVE_TIMEOUT = 100


def run(lab, node, commands, seconds):
    ring = ",".join([lab.address(1), lab.address(2), "10.77.1.1"])
    args_file = os.path.join(lab.workdir, f"node-{commands}.sh")
    with open(args_file, "w") as f:
        f.write("#!/bin/sh\nexec " + node + " --verbose" + " --on-event 'sleep 10'" * commands +
                ' "$@"\n')
    os.chmod(args_file, 0o755)
    beats = Listener(lab.udp(3, RING_PORT, address=""))
    nodes = [lab.node(i, args_file, ring=ring, own_ip=lab.address(i), heartbeat=HEARTBEAT,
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--node", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--seconds", type=float, default=8)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    results = {0: [], 10: []}
    firsts = {0: [], 10: []}
    for _ in range(args.repeat):
        for commands in (0, 10):
            with Lab(args.prefix, 3) as lab:
                gaps = run(lab, args.node, commands, args.seconds)
            results[commands] += gaps
            firsts[commands].append(gaps[0])

    def p95(values):
        return sorted(values)[max(0, int(len(values) * 0.95) - 1)]

    for commands, gaps in results.items():
        print(f"{commands:2d} slow commands: {len(gaps)} rounds of the first node, interval "
              f"median {statistics.median(gaps):.2f} ms, p95 {p95(gaps):.2f} ms, max "
              f"{max(gaps):.2f} ms, first round after the event (median) "
              f"{statistics.median(firsts[commands]):.2f} ms "
              f"({', '.join(f'{v:.1f}' for v in firsts[commands])})")
    print(f"delay by ten slow commands: median "
          f"{statistics.median(results[10]) - statistics.median(results[0]):+.2f} ms, p95 "
          f"{p95(results[10]) - p95(results[0]):+.2f} ms, first round "
          f"{statistics.median(firsts[10]) - statistics.median(firsts[0]):+.2f} ms")


if __name__ == "__main__":
    main()

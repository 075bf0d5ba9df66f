"""Start to bound port of a headless node, rounds of 12 restarts in turn on a ring of three
(H 300 ms), and the stop time of a node that holds the token. Run by bench/netns/restarts (as
root)."""

import argparse
import ctypes
import os
import signal
import statistics
import threading
import time

from netlab import NETNS_DIR, Lab, Listener, RING_PORT
from test_ring import NODE, beat_master, is_beat

TIMING = dict(heartbeat=300, receive_timeout=400, retry=2)
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def time_to_bound(lab, node, port=RING_PORT, limit=5.0):
    """Seconds from the start of `node` to its ring port bound, polled from a thread that stays
    in the node's namespace."""
    found = {}

    def poll(started):
        fd = os.open(f"{NETNS_DIR}/{lab.ns(node.index)}", os.O_RDONLY)
        _libc.setns(fd, CLONE_NEWNET)
        os.close(fd)
        wanted = f":{port:04X}"
        while time.monotonic() - started < limit:
            with open("/proc/thread-self/net/udp") as f:
                if any(line.split()[1].endswith(wanted) for line in f.read().splitlines()[1:]):
                    found["at"] = time.monotonic()
                    return
            time.sleep(0.0005)

    started = time.monotonic()
    node.start()
    poller = threading.Thread(target=poll, args=(started,))
    poller.start()
    poller.join()
    return found.get("at", float("inf")) - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--starts", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    lab = Lab(args.prefix, 4)
    lab.up()
    try:
        ring = ",".join(lab.address(i) for i in range(1, 4))
        nodes = [lab.node(i, NODE, ring=ring, own_ip=lab.address(i), **TIMING)
                 for i in range(1, 4)]
        times = []
        for _ in range(args.starts):
            times.append(time_to_bound(lab, nodes[0]))
            nodes[0].signal(signal.SIGTERM)
            nodes[0].wait(10)
        ms = sorted(t * 1000 for t in times)
        print(f"start to bound port, {len(ms)} starts: min {ms[0]:.1f} ms, median "
              f"{statistics.median(ms):.1f} ms, max {ms[-1]:.1f} ms "
              f"(target 100 ms: max/target {ms[-1] / 100:.2f})")

        beats = Listener(lab.udp(4, RING_PORT, address=""))
        for node in nodes:
            node.start()
        for node in nodes:
            node.started()
        last = lab.address(3)
        if beats.wait_for(lambda d, s: is_beat(d) and beat_master(d) == last, 15) is None:
            raise SystemExit("the ring did not start")
        for round_ in range(args.rounds):
            seen = 0
            began = time.monotonic()
            for turn in range(12):
                node = nodes[turn % 3]
                heard = len(beats.got)
                node.signal(signal.SIGTERM)
                node.wait(10)
                node.start()
                node.started()
                back = beats.wait_for(lambda d, s: is_beat(d) and beat_master(d) == node.address,
                                      10, heard)
                end = back[3] if back else len(beats.got)
                seen += any(d == f"XX - {node.address}".encode()
                            for _, d, _ in beats.got[heard:end])
            reanimated = sum(1 for n in nodes for t, text in n.matching("Reanimate Heartbeat !")
                             if t >= began)
            print(f"round {round_ + 1}: 12 restarts in turn, {seen} followed by a bypass "
                  f"(target at most 1), {reanimated} Reanimate Heartbeat ! (target 0)")

        # The stop of a holder, with its successor answering and with its successor silent.
        bound = TIMING["retry"] * TIMING["receive_timeout"] / 1000 + 0.05
        for silent in (False, True):
            took = []
            for _ in range(5):
                beats.wait_for(lambda d, s: is_beat(d) and beat_master(d) == nodes[0].address,
                               10, len(beats.got))
                if silent:
                    nodes[1].signal(signal.SIGSTOP)
                started = time.monotonic()
                nodes[0].signal(signal.SIGTERM)
                nodes[0].wait(10)
                took.append(time.monotonic() - started)
                if silent:
                    nodes[1].signal(signal.SIGCONT)
                nodes[0].start()
                nodes[0].started()
            print(f"stop of the holder, successor {'silent' if silent else 'answering'}: "
                  f"max {max(took) * 1000:.1f} ms (bound Retry x ReceiveTimeout + 50 ms = "
                  f"{bound * 1000:.0f} ms: max/bound {max(took) / bound:.2f})")
        beats.close()
    finally:
        for node in lab.nodes:
            node.kill()
        lab.down()


if __name__ == "__main__":
    main()

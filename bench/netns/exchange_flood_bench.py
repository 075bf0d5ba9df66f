"""A keyed ring of three and a listener; a member restarts with its clock a day behind and
nothing kept, so that the members prove each other live, and h1's wire gives challenges and
answers. Then, from members' addresses, floods of the same rate, one after the other: datagrams
with a trailer of the ring's version and a wrong tag, and the captured challenges and answers,
replayed and with their tags changed. Prints each node's CPU share (% of one core) and the beats
per second during each. Run by bench/netns/exchange_flood (as root)."""

import argparse
import os
import random
import shutil
import time

from netlab import RING_PORT, Lab, Listener
from test_keys import UdpSniffer, cpu_seconds, is_exchange, new_key, with_wall_clock
from test_ring import NODE, beat_master, is_beat

TIMING = dict(heartbeat=200, receive_timeout=300, retry=1)


def flood(junk, socks, targets, rate, seconds):
    started, sent = time.monotonic(), 0
    while time.monotonic() - started < seconds:
        due = (time.monotonic() - started) * rate
        while sent < due:
            ip, data = junk[sent % len(junk)]
            try:
                socks[ip].sendto(data, (targets[ip][sent % 2], RING_PORT))
            except OSError:
                pass
            sent += 1
        time.sleep(0.001)
    return sent, time.monotonic() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--rate", type=int, default=50000)
    parser.add_argument("--seconds", type=float, default=20)
    args = parser.parse_args()
    with Lab(args.prefix, 4) as lab:
        ring = ",".join(lab.address(i) for i in (1, 2, 3))
        key = new_key()
        beats = Listener(lab.udp(4, RING_PORT, address=""))
        nodes = []
        for i in (1, 2, 3):
            node = lab.node(i, NODE, ring=ring, own_ip=lab.address(i), **TIMING)
            path = os.path.join(node.dir, "Pulsefold.key")
            with open(path, "w") as f:
                f.write(key)
            os.chmod(path, 0o600)
            nodes.append(node.start())
        for node in nodes:
            assert node.started(), node.address
        time.sleep(4)
        sniffer = UdpSniffer(lab, 1)
        nodes[1].kill()
        shutil.rmtree(nodes[1].state_dir, ignore_errors=True)
        with_wall_clock(nodes[1], "-1d")
        nodes[1].start()
        assert nodes[1].started()
        assert nodes[0].wait_line(r"Connected : .* to 10\.77\.0\.2$", 10)
        time.sleep(0.5)
        sniffer.close()
        captured = [(ip, d) for ip, d in sniffer.got if is_exchange(d)]
        rng = random.Random(5)
        exchange = captured + [("10.77.0.2", d[:-16] + rng.randbytes(16)) for _, d in captured]
        wrong_tag = [("10.77.0.2", d[:-25] + b"\x01" + d[-24:-16] + rng.randbytes(16))
                     for _, d in captured]
        socks = {}
        for ip in ("10.77.0.1", "10.77.0.2"):
            socks[ip] = lab.udp(int(ip.rsplit(".", 1)[1]), 0)
        targets = {"10.77.0.1": ["10.77.0.2", "10.77.0.3"],
                   "10.77.0.2": ["10.77.0.1", "10.77.0.3"]}
        print(f"pulsefold-node: {os.environ.get('PULSEFOLD_NODE')}  cores: {os.cpu_count()}")
        print(f"captured {len(captured)} challenges and answers; {args.rate}/s for "
              f"{args.seconds:.0f} s each, to h1 and h3 (and h2)")
        for label, junk in (("wrong tag", wrong_tag), ("exchange", exchange)):
            time.sleep(2)
            cpu0 = [cpu_seconds(n) for n in nodes]
            since, started = len(beats.got), time.monotonic()
            sent, took = flood(junk, socks, targets, args.rate, args.seconds)
            cpu = [(cpu_seconds(n) - c) / took * 100 for n, c in zip(nodes, cpu0)]
            got = [beat_master(d) for _, d, (ip, _) in beats.got[since:] if is_beat(d)]
            upset = sum(len([t for t, _ in n.matching(r"Broken|Reanimate|retry: shown")
                             if t >= started]) for n in nodes)
            print(f"{label:9}: {sent / took:8.0f}/s; CPU h1 {cpu[0]:5.1f}%  h2 {cpu[1]:5.1f}%  "
                  f"h3 {cpu[2]:5.1f}%; beats {len(got) / took:4.1f}/s (one each 200 ms: 5/s); "
                  f"Broken, Reanimate or retry lines meanwhile: {upset}")
        beats.close()


if __name__ == "__main__":
    main()

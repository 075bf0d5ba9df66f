#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets into seeds/fuzz_<name>/.

Each target's input format is described at the top of its source (fuzz_node.cpp, fuzz_lan.cpp,
fuzz_startup.cpp, fuzz_auth.cpp; fuzz_config takes a file as it is). Run this again after changing one; the
files it writes are checked in, and it removes the old ones.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# fuzz_node ops
DATAGRAM, LONG, LOOP_BACK, CLIENT, NEXT_EVENT, CLIENT_ERROR, FAILURES, ADVANCE, CLOCK = range(9)
OWN, LOOPBACK, STRANGER = 4, 5, 6


def settings(heartbeat, timeout, retry, flags=0, aliases=()):
    """The bytes of DecodeSettings (fuzz_support.h): small values as they are."""
    out = bytes([heartbeat, timeout, retry + 2, flags, len(aliases)])
    for key, value in aliases:
        out += bytes([key, value])
    return out


# DecodeSettings: alias keys 0-5 name a member (index mod the member count), 6 a stranger,
# 7 "Server"; values 0-5 are "Server", "SERVER", "server", "", "Printer", "a=b", 6-7 a member.
CASE_ALIASES = ((0, 0), (1, 1), (2, 6), (7, 7))
PORT_ZERO = 2  # flags: the port line reads 0
EDGE_MAX = 254  # Timing: 2147483647 ms
RETRY_MAX = 252 - 2  # Retries: 2147483647 attempts (the encoder adds 2)


def header(retry, heartbeat, timeout, members, own, shape=0, flags=0, aliases=()):
    """own: a member's index; members: blank found as the last member; members + 1: blank,
    nothing found; members + 2: 10.0.0.99; members + 3: 127.0.0.1."""
    return bytes([(members - 1) | own << 3, shape]) + settings(heartbeat, timeout, retry, flags,
                                                              aliases)


def member(i):
    return bytes([i << 3])


def datagram(source, data):
    data = data.encode("latin-1")
    return bytes([DATAGRAM]) + source + struct.pack("<H", len(data)) + data


def long_datagram(source, prefix, length, unit):
    code = 240 + length - 8184 if length >= 8184 else length // 4
    return bytes([LONG]) + source + bytes([prefix, code, len(unit) - 1]) + unit.encode()


def advance(ms):
    return bytes([ADVANCE, (ms + 3) // 4])  # at least `ms`


def failures(ok=0, fail=0, sends=0, opens=0):
    return bytes([FAILURES, ok | fail << 2 | sends << 5 | opens << 7])


def client(choice):
    return bytes([CLIENT, choice])


def ring(*hosts):
    return ",".join("10.0.0.%d" % h for h in hosts)


NODE_SEEDS = {
    # This node (10.0.0.2) takes a token, hears its own beat, hands on with "OK", follows the
    # next beat, then sees a bypass and a later return of the bypassed host.
    "token_beat_bypass": header(2, 10, 5, 3, 1, aliases=CASE_ALIASES) +
    datagram(member(0), ring(2, 3, 1)) + bytes([LOOP_BACK]) + advance(10) + client(0) +
    datagram(member(2), "B" + ring(3, 1, 2)) + advance(30) +
    datagram(member(0), "XX - 10.0.0.3") + datagram(member(0), "A") +
    datagram(member(0), "B" + ring(3, 1, 2)) + bytes([LOOP_BACK]) * 4,
    # No answers: retries, timeouts, the bypass and the own-address skip in a two-member ring.
    "silent_peer": header(3, 5, 3, 2, 0) + datagram(member(1), ring(1, 2)) + advance(5) +
    bytes([NEXT_EVENT]) * 6 + bytes([LOOP_BACK]) * 6 + advance(100) + advance(100),
    # A list of 8191 characters in a beat, and a token of 8192 bytes without a comma.
    "long_lists": header(1, 20, 10, 4, 0) +
    long_datagram(member(1), 1, 8192, "10.0.0.1,") + bytes([LOOP_BACK]) +
    long_datagram(member(1), 0, 8192, "1") + bytes([LOOP_BACK]) + advance(40),
    # Failing sends and client errors during hand-overs.
    "failures": header(2, 5, 5, 3, 0) + datagram(member(1), ring(1, 2, 3)) +
    failures(fail=7) + advance(5) + bytes([CLIENT_ERROR, 0]) + failures(sends=2) +
    advance(10) + failures(opens=1) + advance(10) + failures(ok=1, fail=1) + advance(10) +
    bytes([CLIENT_ERROR, 4, 3]) + b"a#b",
    # Stop and reset, from a member, a stranger and this host; an own address left empty and
    # not found, a list with a trailing comma.
    "stop_reset": header(1, 10, 5, 3, 4, shape=1) + datagram(bytes([STRANGER]), "Z") +
    datagram(member(2), "Z") + bytes([LOOP_BACK]) + datagram(bytes([LOOPBACK]), "R") +
    datagram(bytes([OWN]), ",10.0.0.1") + advance(200),
    # Hosts going offline and coming back across month ends, more than the log holds.
    "log_turnover": header(1, 50, 20, 5, 4, aliases=CASE_ALIASES) + b"".join(
        bytes([CLOCK]) + struct.pack("<h", 24 * 11 * i) +
        datagram(member(0), "XX - host%d" % i) + datagram(member(0), "B" + "host%d," % i + ring(1))
        for i in range(32)),
    # Edges of the configuration: the own address found as the last member, a repeated and an
    # empty entry, port 0, a period that never ends, and attempts without end while no "OK"
    # comes (bounded by the harness's budget).
    "config_edges": header(RETRY_MAX, 3, 2, 3, 3, shape=6, flags=PORT_ZERO) +
    datagram(member(1), ring(3, 1, 2)) + advance(3) + bytes([NEXT_EVENT]) * 8 + advance(400),
    "never_hands_on": header(1, EDGE_MAX, 4, 2, 0) + datagram(member(1), ring(1, 2)) +
    advance(1000) + datagram(member(1), "B" + ring(2, 1)) + advance(1000),
}

# fuzz_lan
RUN, STEPS, INJECT, KILL, RESTART, PARTITION, LINK_LOSS, LATENCY, CUT, LAN_LOSS = range(10)
TOKEN, BEAT, BYPASS, RETRY_NOTICE, RESET, STOP, RAW = range(7)
BROADCAST = 3


def lan(hosts, extra=False, refuse=False, own_line=0, reversed_last=False, start=3,
        latency=10, jitter=0, seed=1, delay=10, shape=0, heartbeat=20, timeout=10, retry=2,
        flags=0, aliases=()):
    b = (hosts - 2) | extra << 1 | refuse << 2 | own_line << 3 | reversed_last << 5 | start << 6
    return bytes([b, latency, jitter, seed, delay, shape]) + settings(heartbeat, timeout, retry,
                                                                      flags, aliases)


def run(ms):
    out = b""
    while ms > 0:
        out += bytes([RUN, min(255, (ms + 7) // 8)])
        ms -= 255 * 8
    return out


def inject(source, to, kind, arg=b""):
    return bytes([INJECT, source, to, kind]) + arg


LAN_SEEDS = {
    # Three nodes start together, elect the first member and hand the token round.
    "three_ring": lan(3) + run(1500),
    # A member is killed (its host refuses), bypassed, then restarted and taken back.
    "kill_restart": lan(3, own_line=1) + run(500) + bytes([KILL, 0x81]) + run(600) +
    bytes([RESTART, 1]) + run(800),
    # A partition makes two tokens; healing lets them meet.
    "partition_heal": lan(3, start=1) + run(400) + bytes([PARTITION, 0x14]) + run(700) +
    bytes([PARTITION, 0]) + run(700),
    # A listed member no host holds, loss on a link, and datagrams from outside the ring.
    "loss_and_inject": lan(2, extra=True, retry=3, jitter=50) + run(300) +
    bytes([LINK_LOSS, 0, 1, 2]) + run(300) + inject(6, 0, TOKEN, b"\x01") +
    inject(0, BROADCAST, BEAT, b"\x01") + inject(1, 0, BYPASS, b"\x00") +
    inject(0, BROADCAST, RETRY_NOTICE) + run(200) + inject(1, 1, STOP, b"\x00") + run(200) +
    inject(0, 0, RAW, b"\x03B,,") + run(400),
    # The last host lists the ring in the other order; a cut link and a slow one.
    "reversed_lists": lan(3, reversed_last=True, aliases=((0, 0), (1, 1))) +
    run(400) + bytes([CUT, 0, 1]) + bytes([LATENCY, 1, 2, 200]) + run(500) +
    bytes([CUT, 0x80, 1]) + run(500),
    # Hosts started one by one, all but the last; LAN-wide loss.
    "late_start": lan(3, start=2, retry=1) + run(500) + bytes([RESTART, 2]) +
    bytes([LAN_LOSS, 40]) + run(600) + bytes([LAN_LOSS, 0]) + run(400),
}

CONFIG_SEEDS = {
    "complete": "#ring configuration\n#Serverlist\n192.168.10.1,192.168.10.2,192.168.10.3\n"
    "#IP: one blank means find the address\n \n#Port\n5000\n#Heartbeat Intervall\n1000\n"
    "#Receive Timeout\n1000\n#Show Message Y or N\nY\n3000\n#Net Name\nOffice\n3\n"
    "#Alias address=alias\n192.168.10.1=Server\n192.168.10.2=Backup\n192.168.10.3=Printer\n",
    "crlf_hex": "10.0.0.1,10.0.0.2\r\n10.0.0.1  \r\n  $1388\r\n0x3E8\r\n+200\r\ny\r\n"
    "-0X0\r\nRing\r\n$FFFFFFFF\r\n#x\r\n=empty\r\nb==c\r\n#a=b\r\nend\r\nd=e\r\n",
    "fails_at_port": "#only two values\n10.0.0.1\n10.0.0.1\n\n1000\n",
    "out_of_range": "a\nb\n65536\n-1\n429496730\nY\n2147483648\nN\n5\x1a6\n",
    "ctrl_z_cr": "a,b\x1a,c\nb\r\r\n1\n2\n3\nY\n4\nn\n0\nx=y",
}


# fuzz_startup: file kinds, open results, address lookups
FILE, EMPTY, FOLDER, MISSING, NO_RIGHTS, FAILING_READ, CUT_READ = range(7)


def startup(kind, config, open_error=0, address=1, cut=0, steps=b""):
    config = config.encode("latin-1")
    return bytes([kind, open_error, address]) + struct.pack("<H", len(config)) + config + \
        bytes([cut]) + steps


SMALL_RING = "10.0.0.1,10.0.0.2\n \n5000\n20\n10\nY\n3000\nLab\n2\n10.0.0.1=One\n"
# token from the member after this one, time, the beat, time
RUNNING = bytes([1, 1, 0, 0, 20, 1, 0, 1, 0, 60, 1, 0, 2])


def write(target, name, data):
    folder = os.path.join(HERE, "seeds", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("latin-1"))


STARTUP_SEEDS = {
    "runs": startup(FILE, SMALL_RING, steps=RUNNING),
    "empty_file": startup(EMPTY, "", steps=bytes([0, 200])),
    "folder": startup(FOLDER, SMALL_RING, steps=bytes([0, 200])),
    "missing": startup(MISSING, SMALL_RING, address=2),
    "no_rights": startup(NO_RIGHTS, SMALL_RING, steps=RUNNING),
    "failing_read": startup(FAILING_READ, SMALL_RING),
    "cut_read": startup(CUT_READ, SMALL_RING, cut=5, steps=RUNNING),
    "port_in_use": startup(FILE, SMALL_RING, open_error=1, address=3, steps=RUNNING),
    "no_socket": startup(FILE, SMALL_RING, open_error=2, address=0),
}


# fuzz_auth ops
A_RAW, A_SEND, A_KEEP, A_DELIVER, A_CHANGED, A_CLOCK, A_EXCHANGES, A_REPLAY = range(8)
WRONG_KEY, STRANGER_SOURCE, CLIENT_SIDE = 3, 4, 0x80
RESTART, MONOTONIC = 1, 2


def sealed(op, sender, payload):
    return bytes([op, sender, len(payload)]) + payload


def clock(sender, step_ms, flags):
    return bytes([A_CLOCK, sender, step_ms & 0xFF, flags])


def later(seconds):
    """The monotonic clock moves on by about `seconds` (sender 0's clock with it)."""
    return b"".join(clock(0, 125, MONOTONIC) for _ in range(int(seconds * 8)))


AUTH_SEEDS = {
    "first_contact": (sealed(A_SEND, 0, b"B10.0.0.2,10.0.0.1") + sealed(A_SEND, 0, b"A") +
                      bytes([A_DELIVER, 0]) + sealed(A_SEND, 1, b"10.0.0.1,10.0.0.3") +
                      bytes([A_DELIVER, 0x82, A_REPLAY, 0, 0, A_REPLAY, 1, 0])),
    "restart_behind": (sealed(A_SEND, 0, b"B10.0.0.2,10.0.0.1") + later(1) +
                       clock(0, -100, RESTART) + sealed(A_SEND, 0, b"XX - 10.0.0.3") +
                       sealed(A_SEND, 0, b"A") + bytes([A_DELIVER, 0, A_DELIVER, 1])),
    "replays_at_start": (sealed(A_KEEP, 0, b"XX - 10.0.0.3") + sealed(A_KEEP, 1, b"Z") +
                         sealed(A_KEEP, 2, b"10.0.0.1,10.0.0.4") + later(4) +
                         bytes([A_DELIVER, 0, A_DELIVER, 1, A_DELIVER, 0x82, A_EXCHANGES]) +
                         sealed(A_SEND, 0, b"B10.0.0.2,10.0.0.1") +
                         bytes([A_REPLAY, 0, 0, A_REPLAY, 1, 0, A_REPLAY, 2, 0x80])),
    "mutations_and_strays": (sealed(A_KEEP, 0, b"B10.0.0.2,10.0.0.1") +
                             sealed(A_KEEP, WRONG_KEY, b"Z") +
                             bytes([A_CHANGED, 0, 0, 3, 1, A_CHANGED, 0, 3, 0, 1,
                                    A_CHANGED, 0, 4, 1, 0, A_DELIVER, 1, A_DELIVER, 0]) +
                             bytes([A_RAW, STRANGER_SOURCE, 2]) + b"OK" +
                             bytes([A_RAW, 0, 3]) + b"\xa5PF"),
}


def main():
    seeds = {"fuzz_node": NODE_SEEDS, "fuzz_lan": LAN_SEEDS, "fuzz_config": CONFIG_SEEDS,
             "fuzz_startup": STARTUP_SEEDS, "fuzz_auth": AUTH_SEEDS}
    # Every configuration seed is a file for the start-up too.
    for name, data in CONFIG_SEEDS.items():
        STARTUP_SEEDS["config_" + name] = startup(FILE, data, steps=RUNNING)
    for target, table in seeds.items():
        folder = os.path.join(HERE, "seeds", target)
        if os.path.isdir(folder):
            for old in os.listdir(folder):
                os.remove(os.path.join(folder, old))
        for name, data in table.items():
            write(target, name, data)


if __name__ == "__main__":
    main()

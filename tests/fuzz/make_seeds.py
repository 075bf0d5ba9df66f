#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets into seeds/fuzz_<name>/.

The step encoding of fuzz_node is described at the top of fuzz_node.cpp. Run this again after
changing it; the files it writes are checked in.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# fuzz_node ops
DATAGRAM, LONG, LOOP_BACK, CLIENT, NEXT_EVENT, CLIENT_ERROR, FAILURES, ADVANCE, CLOCK = range(9)
OWN, LOOPBACK, STRANGER = 4, 5, 6


def header(retry, heartbeat, timeout, members, own, flags=0):
    return bytes([retry + 1, heartbeat, timeout, (members - 1) | own << 3, flags])


def member(i):
    return bytes([i << 3])


def datagram(source, data):
    data = data.encode("latin-1")
    return bytes([DATAGRAM]) + source + struct.pack("<H", len(data)) + data


def long_datagram(source, prefix, length, unit):
    return (bytes([LONG]) + source + bytes([prefix]) + struct.pack("<H", length) +
            bytes([len(unit) - 1]) + unit.encode())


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
    "token_beat_bypass": header(2, 10, 5, 3, 1, flags=8) +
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
    # Stop and reset, from a member, a stranger and this host; an own address left empty.
    "stop_reset": header(1, 10, 5, 3, 3, flags=1) + datagram(bytes([STRANGER]), "Z") +
    datagram(member(2), "Z") + bytes([LOOP_BACK]) + datagram(bytes([LOOPBACK]), "R") +
    datagram(bytes([OWN]), ",10.0.0.1") + advance(200),
    # Hosts going offline and coming back across month ends, more than the log holds.
    "log_turnover": header(1, 50, 20, 5, 4, flags=8) + b"".join(
        bytes([CLOCK]) + struct.pack("<h", 24 * 11 * i) +
        datagram(member(0), "XX - host%d" % i) + datagram(member(0), "B" + "host%d," % i + ring(1))
        for i in range(32)),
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


def write(target, name, data):
    folder = os.path.join(HERE, "seeds", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("latin-1"))


def main():
    for name, data in NODE_SEEDS.items():
        write("fuzz_node", name, data)
    for name, data in CONFIG_SEEDS.items():
        write("fuzz_config", name, data)


if __name__ == "__main__":
    main()

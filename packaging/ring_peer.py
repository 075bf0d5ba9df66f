#!/usr/bin/env python3
"""A stand-in ring member for the package test: takes one token from the node under test and
answers it, then hands a token back and waits for the node's answer and its beat.

Runs inside a test network namespace only (it broadcasts the beat, as a member does)."""

import argparse
import socket
import sys
import time

KINDS = "BXRAZ"  # a payload that starts with none of these is a token


def fail(msg):
    print("ring_peer: FAILED: " + msg, flush=True)
    sys.exit(1)


def rotate(ring):
    first, sep, rest = ring.partition(",")
    return rest + "," + first if sep else ring


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--own", required=True)
    ap.add_argument("--node", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--receive-timeout-ms", type=int, required=True)
    ap.add_argument("--wait", type=float, default=20.0, help="seconds to wait for the token")
    a = ap.parse_args()
    rt = a.receive_timeout_ms / 1000.0

    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    server.bind(("", a.port))

    def receive_until(sock, deadline, want):
        """Datagrams from the node until `want(payload)` holds or the deadline passes."""
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            sock.settimeout(left)
            try:
                data, (ip, port) = sock.recvfrom(8192)
            except socket.timeout:
                return None
            if ip != a.node:
                continue
            text = data.decode("latin-1")
            print(f"ring_peer: from {ip}:{port}: {text!r}", flush=True)
            if want(text):
                return text, (ip, port)

    # 1. The node restarts the silent ring and hands the token to us.
    got = receive_until(server, time.monotonic() + a.wait, lambda t: t and t[0] not in KINDS)
    if got is None:
        fail(f"no token from {a.node} within {a.wait:.0f} s")
    token, source = got
    if a.own not in token.split(","):
        fail(f"token {token!r} does not name {a.own}")
    server.sendto(b"OK", source)
    server.sendto(("B" + token).encode("latin-1"), ("255.255.255.255", a.port))
    print(f"ring_peer: token {token!r} answered OK", flush=True)

    # 2. The node took the answer: no retry notice and no bypass of us follows.
    complaint = receive_until(
        server, time.monotonic() + 3 * rt, lambda t: t == "A" or t == "XX - " + a.own)
    if complaint is not None:
        fail(f"the node did not take the answer: it sent {complaint[0]!r}")

    # 3. We hand the token on to the node: it answers OK and announces the beat.
    ours = rotate(token)
    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    client.bind((a.own, 0))
    client.sendto(ours.encode("latin-1"), (a.node, a.port))
    reply = receive_until(client, time.monotonic() + 4 * rt, lambda t: True)
    if reply is None or reply[0] != "OK":
        fail(f"the node did not answer our token {ours!r} with OK (got {reply!r})")
    beat = receive_until(server, time.monotonic() + 4 * rt, lambda t: t == "B" + ours)
    if beat is None:
        fail(f"the node did not announce the beat B{ours}")
    print("ring_peer: ok: token answered both ways, beat announced", flush=True)


if __name__ == "__main__":
    main()

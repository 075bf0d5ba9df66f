"""pulsefold-node as a service, in network namespaces: journal priorities, the notify socket,
exit status 78, event commands and the metrics file.

Run by tests/netns/run (as root), which sets PULSEFOLD_NODE and PULSEFOLD_NETNS_PREFIX. Where
systemd is not the init system the test plays its part: a notify socket and JOURNAL_STREAM.
"""

import json
import math
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, HTTPServer

from netlab import RING_PORT, Lab, Listener

NODE = os.environ.get("PULSEFOLD_NODE", "")
PREFIX = os.environ.get("PULSEFOLD_NETNS_PREFIX", f"pfns{os.getpid()}")
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                        "examples")

# Writes the event's environment as one JSON line per run into the file given.
RECORD = ("sh -c 'printf \"%s|%s|%s|%s|%s|%s\\n\" \"$PULSEFOLD_EVENT\" \"$PULSEFOLD_HOST\" "
          "\"$PULSEFOLD_ADDRESS\" \"$PULSEFOLD_NET\" \"$PULSEFOLD_TIME\" \"$PULSEFOLD_TEXT\" "
          ">> \"$0\"' {}")


def notify_lines(data):
    return data.decode("utf-8", "replace").split("\n")


class NotifySocket(Listener):
    """The service manager's end of sd_notify: a Unix datagram socket that keeps what it gets."""

    def __init__(self, path):
        self.path = path
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(path)
        super().__init__(sock)

    @property
    def lines(self):
        """Every message so far, one per line of the datagrams."""
        with self.changed:
            return [line for _, data, _ in self.got for line in notify_lines(data)]

    def wait_for_line(self, pattern, timeout):
        regex = re.compile(pattern)
        return self.wait_for(lambda data, _: any(regex.search(m) for m in notify_lines(data)),
                             timeout) is not None


METRIC_NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL = r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"'
SAMPLE = re.compile(rf"^({METRIC_NAME})(?:\{{((?:{LABEL})(?:,{LABEL})*)?\}})? (\S+)$")


def parse_metrics(text):
    """Prometheus' text format, strictly: every family has HELP and TYPE before its samples
    and is not split, counters end in _total, no series twice, values are numbers.
    Returns {(name, ((label, value), ...)): value}."""
    assert text.endswith("\n"), "the file ends in a line feed"
    series, types, done, current = {}, {}, set(), None
    for line in text[:-1].split("\n"):
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            name = line.split(" ")[2]
            assert re.fullmatch(METRIC_NAME, name), line
            if line.startswith("# TYPE "):
                kind = line.split(" ")[3]
                assert kind in ("counter", "gauge", "untyped", "summary", "histogram"), line
                assert name not in types, f"second TYPE for {name}"
                types[name] = kind
                if kind == "counter":
                    assert name.endswith("_total"), f"counter {name} without _total"
            if current != name:
                assert name not in done, f"family {name} split"
                if current:
                    done.add(current)
                current = name
            continue
        assert not line.startswith("#") and line, f"unexpected line {line!r}"
        m = SAMPLE.match(line)
        assert m, f"not a sample: {line!r}"
        name = m.group(1)
        assert name == current and name in types, f"{name} outside its family"
        labels = tuple(re.findall(LABEL, m.group(2) or ""))
        assert len({k for k, _ in labels}) == len(labels), f"label twice in {line!r}"
        key = (name, labels)
        assert key not in series, f"series twice: {line!r}"
        value = m.group(m.lastindex)
        assert value in ("NaN", "+Inf", "-Inf") or re.fullmatch(
            r"[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?", value), line
        series[key] = float(value)
    if shutil.which("promtool"):
        check = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                               capture_output=True, timeout=30)
        assert check.returncode == 0, check.stdout + check.stderr
    return series


def host_up(series, address):
    return [v for (name, labels), v in series.items()
            if name == "pulsefold_host_up" and ("address", address) in labels]


class ServiceTest(unittest.TestCase):
    hosts = 3

    def setUp(self):
        self.lab = Lab(PREFIX, self.hosts)
        self.lab.up()
        self.addCleanup(self.lab.down)
        self.scratch = tempfile.mkdtemp(prefix="pulsefold-service-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def node(self, index, args=(), journal=False, notify=None, watchdog_us=None, **config):
        """A node whose command line is `args`, started through a small script that sets up
        what systemd would: JOURNAL_STREAM naming its standard output, NOTIFY_SOCKET."""
        script = os.path.join(self.scratch, f"node{index}-{len(self.lab.nodes)}.sh")
        lines = ["#!/bin/sh"]
        if journal:
            # One stream only (standard output, or "stderr"): the other is one of its own here.
            fd = 2 if journal == "stderr" else 1
            lines.append(f'JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/{fd}); '
                         'export JOURNAL_STREAM')
        if notify:
            lines.append(f"NOTIFY_SOCKET={shlex.quote(notify)}; export NOTIFY_SOCKET")
        if watchdog_us:
            lines.append(f"WATCHDOG_USEC={watchdog_us}; WATCHDOG_PID=$$; "
                         "export WATCHDOG_USEC WATCHDOG_PID")
        lines.append("exec " + " ".join(shlex.quote(a) for a in [NODE, *args]))
        with open(script, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.chmod(script, 0o755)
        config.setdefault("ring", ",".join(self.lab.address(i) for i in range(1, self.hosts + 1)))
        config.setdefault("own_ip", self.lab.address(index))
        return self.lab.node(index, script, **config)

    def notify_socket(self):
        sock = NotifySocket(os.path.join(self.scratch, f"notify{len(self.lab.nodes)}"))
        self.addCleanup(sock.close)
        return sock

    def read(self, path):
        try:
            with open(path) as f:
                return f.read()
        except FileNotFoundError:
            return ""


class ConfigErrors(ServiceTest):
    hosts = 2

    def test_each_configuration_error_exits_78_with_the_file_and_value_named(self):
        events = os.path.join(self.scratch, "events")
        cases = [  # (what, how the config is spoilt, value named, text in the message)
            # the reader's reason, as the settings window gives it
            ("failing value", "port", "Port", 'line 6: the value "Port" cannot be read: "x" is no digit'),
            ("missing file", "remove", "", "cannot read "),
            ("missing folder", "dir", "", "cannot use --config-dir"),
        ]
        for what, spoil, value, message in cases:
            with self.subTest(what):
                args = ["--on-event", RECORD.format(shlex.quote(events))]
                if spoil == "dir":
                    args += ["--config-dir", "/nonexistent/pulsefold"]
                notify = self.notify_socket()
                node = self.node(1, args, journal=True, notify=notify.path,
                                 port="47411x" if spoil == "port" else RING_PORT)
                path = os.path.join(node.dir, "Pulsefold.cfg")
                if spoil == "remove":
                    os.remove(path)
                node.start()
                self.assertEqual(node.wait(10), 78, what)
                err = node.stderr.decode()
                self.assertTrue(err.startswith("pulsefold-node: "), err)  # not the journal
                self.assertIn(message, err)
                if spoil != "dir":
                    self.assertIn(path, err)
                # The status line says it too, and no "; exiting" follows a full stop.
                self.assertTrue(notify.wait_for_line("^STATUS=configuration error: .*" +
                                                     re.escape(message), 5), notify.lines)
                self.assertNotIn(".;", err)
                self.assertEqual([t for _, t in node.lines],
                                 [f"<3>notice: yellow Config Error [{value}] !"])
                recorded = self.read(events).splitlines()[-1].split("|")
                self.assertEqual((recorded[0], recorded[5]),
                                 ("config-error", f"Config Error [{value}] !"))

    def test_keep_going_runs_on_with_the_defaults(self):
        node = self.node(1, ["--keep-going", "--verbose"], port="47411x")
        node.start()
        self.assertIsNotNone(node.wait_line(r"^notice: yellow Config Error \[Port\] !$", 5))
        self.assertTrue(node.started())
        self.assertIsNone(node.wait(1), "the node runs on")
        node.kill()
        self.assertIn(b"running with the defaults (--keep-going)", node.stderr)


class ReloadUnderTheManager(ServiceTest):
    """SIGHUP as systemctl reload sends it: the reload's begin and end for the manager, and a
    refusal said at error priority and in the status line."""

    hosts = 2

    def test_a_reload_tells_the_manager_and_a_refused_one_says_why_in_the_status(self):
        notify = self.notify_socket()
        node = self.node(1, journal="stderr", notify=notify.path)
        node.start()
        self.assertTrue(notify.wait_for_line(r"^READY=1$", 5))
        path = os.path.join(node.dir, "Pulsefold.cfg")
        with open(path) as f:
            good = f.read()
        for what, text in (("broken", good.replace(f"\n{RING_PORT}\n", "\nport\n")),
                           ("mended", good)):
            with self.subTest(what):
                with open(path, "w") as f:
                    f.write(text)
                mark = len(notify.got)
                node.signal(signal.SIGHUP)
                self.assertIsNotNone(notify.wait_for(
                    lambda d, _: "READY=1" in notify_lines(d), 5, mark), what)
                told = [line for _, d, _ in list(notify.got)[mark:] for line in notify_lines(d)]
                # The ring's own status may change just before the signal lands.
                self.assertIn("RELOADING=1", told)
                begun = told.index("RELOADING=1")
                self.assertTrue(all(t.startswith("STATUS=") for t in told[:begun]), told)
                told = told[begun:]
                self.assertRegex(told[1], r"^MONOTONIC_USEC=\d+$")
                refused = [t for t in told if t.startswith("STATUS=reload refused: ")]
                if what == "broken":
                    self.assertEqual(len(refused), 1, told)
                    self.assertIn(f'{path}, line 6: the value "Port" cannot be read', refused[0])
                else:  # the status line is the ring's again
                    self.assertEqual(refused, [], told)
                    self.assertTrue(any(t.startswith("STATUS=") for t in told), told)
        self.assertIsNone(node.process.poll(), "the node exited")
        node.signal(signal.SIGTERM)
        self.assertEqual(node.wait(5), 0)
        self.assertIn(f'<3>pulsefold-node: reload refused: {path}, line 6: the value "Port" '
                      "cannot be read", node.stderr.decode())


class StartupProblems(ServiceTest):
    """h2 and h3 are the ring; h1's node has a blank IP line, and none of its addresses is a
    member."""

    def test_an_own_address_not_in_the_ring_is_an_error_line_and_the_node_only_watches(self):
        ring = f"{self.lab.address(2)},{self.lab.address(3)}"
        watcher = self.node(1, ["--verbose"], journal="stderr", ring=ring, own_ip="").start()
        members = [self.node(i, ring=ring).start() for i in (2, 3)]
        self.assertIsNotNone(watcher.wait_line(rf"^master: {re.escape(self.lab.address(2))}$",
                                               15), "the watcher never saw the ring's beats")
        self.assertIsNotNone(watcher.wait_line(rf"^master: {re.escape(self.lab.address(3))}$",
                                               10))
        self.assertIsNone(watcher.process.poll())
        # A second node on h1 finds the port taken: its one line is an error in the journal.
        second = self.node(1, journal="stderr", ring=ring, own_ip="").start()
        self.assertEqual(second.wait(10), 1)
        self.assertEqual(second.stderr.decode(),
                         f"<3>pulsefold-node: cannot bind UDP port {RING_PORT}: Address already in "
                         "use (another Pulsefold node or program on this host has it); exiting "
                         "with status 1\n")
        watcher.kill()
        self.assertEqual(watcher.matching(r"Reanimate"), [])
        self.assertEqual(
            watcher.stderr.decode(),
            "<3>pulsefold-node: no address of this host is in the ring list (Serverlist), so a "
            f"blank IP finds none; this node only watches the ring, as {self.lab.address(1)}, "
            "which is not a member, and never takes the token\n")
        for member in members:
            self.assertEqual(member.matching(r"Broken"), [], "a member was bypassed")


class BypassAndReturn(ServiceTest):
    """h1 and h2 run nodes, h3 is silent at first (bypassed), then starts and comes back."""

    def test_journal_notify_events_and_metrics_follow_a_bypass_and_a_return(self):
        events = {i: os.path.join(self.scratch, f"events{i}") for i in (1, 2)}
        metrics = os.path.join(self.scratch, "ring.prom")
        status = os.path.join(self.scratch, "ring.json")
        notify = self.notify_socket()
        first = self.node(1, ["--on-event", RECORD.format(shlex.quote(events[1])),
                              "--metrics-file", metrics, "--status-json", status],
                          journal=True, notify=notify.path, watchdog_us=400000).start()
        second = self.node(2, ["--verbose", "--on-event", RECORD.format(shlex.quote(events[2]))],
                           journal=True).start()
        self.assertTrue(notify.wait_for_line(r"^READY=1$", 10), notify.lines)
        self.assertIsNotNone(second.wait_line(r"^<7>panel1: ", 10), "h2 did not start")
        address3 = self.lab.address(3)

        # The silent member is bypassed: warnings, and the command at both nodes.
        for node in (first, second):
            self.assertIsNotNone(
                node.wait_line(rf"^<4>log: .* - Broken : .* to {re.escape(address3)}$", 15))
            self.assertIsNotNone(node.wait_line(rf"^<4>notice: red {re.escape(address3)} "
                                                "OFFLINE$", 5))
        for i in (1, 2):
            deadline = time.monotonic() + 10
            while "offline|" not in self.read(events[i]) and time.monotonic() < deadline:
                time.sleep(0.05)
            offline = [line for line in self.read(events[i]).splitlines()
                       if line.startswith("offline|")]
            kind, host, address, net, stamp, text = offline[0].split("|")
            self.assertEqual((kind, host, address, net, text),
                             ("offline", address3, address3, "Lab", f"{address3} OFFLINE"))
            self.assertRegex(stamp, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d([+-]\d\d:\d\d|Z)$")
        offline_status = rf"^STATUS=master .*offline: {re.escape(address3)}$"
        self.assertTrue(notify.wait_for_line(offline_status, 5), notify.lines)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            series = parse_metrics(self.read(metrics) or "\n")
            if host_up(series, address3) == [0.0]:
                break
            time.sleep(0.1)
        self.assertEqual(host_up(series, address3), [0.0])
        self.assertEqual(host_up(series, self.lab.address(1)), [1.0])
        self.assertGreaterEqual(series[("pulsefold_bypasses_total", ())] +
                                series[("pulsefold_beats_total", ())], 1)
        state = json.loads(self.read(status))
        self.assertIn({"host": address3, "address": address3, "up": False}, state["hosts"])

        # It comes back: notices, and the metrics show it up.
        third = self.lab.node(3, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                              "verbose-node"),
                              ring=",".join(self.lab.address(i) for i in (1, 2, 3)),
                              own_ip=address3).start()
        self.assertTrue(third.started())
        self.assertIsNotNone(first.wait_line(rf"^<5>log: .* - Connected : .* to "
                                             rf"{re.escape(address3)}$", 20))
        self.assertIsNotNone(first.wait_line(rf"^<5>notice: lime {re.escape(address3)} ONLINE$",
                                             5))
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and host_up(parse_metrics(self.read(metrics)),
                                                      address3) != [1.0]:
            time.sleep(0.1)
        self.assertEqual(host_up(parse_metrics(self.read(metrics)), address3), [1.0])
        # The command runs on a thread of its own: it may end after the files are written.
        deadline = time.monotonic() + 10
        while "online|" not in self.read(events[1]) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(any(line.startswith("online|") for line in
                            self.read(events[1]).splitlines()))

        # Priorities: status lines only with --verbose, as debug; no prefix off the journal.
        restarted = first.matching(r"Reanimate") + second.matching(r"Reanimate")
        self.assertTrue(restarted)
        self.assertTrue(all(re.match(r"^<5>(log: .* - |notice: yellow )Reanimate Heartbeat !$", t)
                            for _, t in restarted), restarted)
        self.assertEqual(first.matching(r"master:|next:|panel"), [])
        self.assertTrue(second.matching(r"^<7>master: "))
        self.assertTrue(all(re.match(r"^<[3-7]>", t) for _, t in first.lines + second.lines))
        self.assertTrue(third.matching(r"^master: "))
        self.assertEqual(third.matching(r"^<"), [])

        # On the way out: STOPPING last, after READY, STATUS and the watchdog's keep-alives,
        # with an empty status, so that a stopped unit shows no ring.
        first.signal(15)
        self.assertEqual(first.wait(10), 0)
        self.assertTrue(notify.wait_for_line(r"^STOPPING=1$", 5))
        # (BARRIER=1: the node waits until the message is taken)
        got = [m for m in notify.lines if m and m != "BARRIER=1"]
        self.assertEqual(got[-2:], ["STOPPING=1", "STATUS="])
        got = [m.split("=")[0] for m in got]
        ready = got.index("READY")
        self.assertIn("STATUS", got[ready:])
        self.assertGreaterEqual(got[ready:].count("WATCHDOG"), 3, got)
        self.assertNotIn("READY", got[ready + 1:])


class RingStopped(ServiceTest):
    """h1 and h2 run nodes; a stray program on h2, a member's host, sends the stop "Z" to h1."""

    hosts = 3

    def test_a_stop_is_told_in_the_journal_the_event_the_metrics_and_the_status(self):
        events = {i: os.path.join(self.scratch, f"events{i}") for i in (1, 2)}
        metrics = {i: os.path.join(self.scratch, f"ring{i}.prom") for i in (1, 2)}
        status = os.path.join(self.scratch, "ring1.json")
        notify = self.notify_socket()
        ring = f"{self.lab.address(1)},{self.lab.address(2)}"
        nodes = {}
        for i in (1, 2):
            args = ["--on-event", RECORD.format(shlex.quote(events[i])),
                    "--metrics-file", metrics[i]]
            if i == 1:
                args += ["--status-json", status]
            nodes[i] = self.node(i, args, journal=True, notify=notify.path if i == 1 else None,
                                 ring=ring, heartbeat=300, receive_timeout=300, retry=2).start()
        self.assertIsNotNone(nodes[1].wait_line(r"Reanimate Heartbeat !$", 15))
        self.assertTrue(notify.wait_for_line(r"^READY=1$", 10), notify.lines)
        time.sleep(1)
        self.assertEqual(parse_metrics(self.read(metrics[1]))[("pulsefold_ring_stopped", ())],
                         0.0)
        # Right after h1 took the token, so that no hand-over is under way: h2 sends nothing
        # h1 could take after the stop. h3 (no member) hears the beats.
        beats = self.lab.udp(3, RING_PORT, address="")
        beats.settimeout(5)
        stray = self.lab.udp(2, 0)
        stray.settimeout(5)
        beat_of_h1 = b"B" + self.lab.address(1).encode() + b","
        while not beats.recvfrom(9000)[0].startswith(beat_of_h1):
            pass
        stray.sendto(b"Z", (self.lab.address(1), RING_PORT))
        self.assertEqual(stray.recvfrom(100)[0], b"OK",
                         "the stop is taken as a token, as it always was")
        stray.close()
        beats.close()

        # Who the stop came from: h2's stray at h1, which took it; h1, whose beat carried it, at
        # h2.
        came_from = {1: self.lab.address(2), 2: self.lab.address(1)}
        for i in (1, 2):
            line = nodes[i].wait_line(r"^<4>ring stopped: ", 10)
            self.assertIsNotNone(line, f"h{i} said nothing of the stop")
            self.assertEqual(line[1], '<4>ring stopped: a stop ("Z") came from '
                             f"{came_from[i]}; no member holds the token")
            deadline = time.monotonic() + 10
            while "stopped|" not in self.read(events[i]) and time.monotonic() < deadline:
                time.sleep(0.05)
            stopped = [line.split("|") for line in self.read(events[i]).splitlines()
                       if line.startswith("stopped|")]
            self.assertEqual([(r[0], r[1], r[2]) for r in stopped],
                             [("stopped", came_from[i], came_from[i])])
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                series = parse_metrics(self.read(metrics[i]) or "\n")
                if series.get(("pulsefold_ring_stopped", ())) == 1.0:
                    break
                time.sleep(0.1)
            self.assertEqual(series.get(("pulsefold_ring_stopped", ())), 1.0)
            self.assertEqual(host_up(series, self.lab.address(2 if i == 1 else 1)), [1.0])
        state = json.loads(self.read(status))
        self.assertEqual((state["ring_stopped"], state["stopped_by"]),
                         (True, self.lab.address(2)))
        self.assertTrue(notify.wait_for_line(
            r"^STATUS=ring stopped \(the stop came from " + re.escape(self.lab.address(2)) +
            r"\); master ", 5), notify.lines)
        # Said once: the ring stays stopped, and nobody says it again.
        time.sleep(2)
        for i in (1, 2):
            self.assertEqual(len(nodes[i].matching(r"ring stopped: ")), 1)


class EventCommands(ServiceTest):
    """h1 runs a quiet node, h2 is a member played by the test."""

    hosts = 2
    QUIET = dict(heartbeat=60000, receive_timeout=30000)
    FAKE = [f"10.77.1.{k}" for k in range(1, 101)]

    def start(self, args):
        ring = ",".join([self.lab.address(1), self.lab.address(2)] + self.FAKE)
        notify = self.notify_socket()
        node = self.node(1, args, notify=notify.path, ring=ring, **self.QUIET).start()
        self.assertTrue(notify.wait_for_line(r"^READY=1$", 10), "the node did not get ready")
        peer = self.lab.udp(2, 0, broadcast=True)
        self.addCleanup(peer.close)
        return node, peer

    def bypass(self, peer, addresses):
        for address in addresses:
            peer.sendto(f"XX - {address}".encode(), ("255.255.255.255", RING_PORT))

    def test_a_burst_of_events_runs_in_order_within_the_bounds(self):
        node, peer = self.start(["--verbose", "--on-event", "sleep 1"])
        self.bypass(peer, self.FAKE)
        self.assertIsNotNone(node.wait_line(r"dropped while too many waited", 40), node.lines[-20:])
        started = [t.rsplit(" ", 1)[1] for _, t in node.matching(r"^event offline: sleep: "
                                                                  r"started for ")]
        self.assertEqual(started, self.FAKE[:len(started)], "in the order of the events")
        self.assertEqual(len(started), 4 + 64)
        self.assertEqual(len(node.matching(r"dropping events until they have run")), 1)
        self.assertIsNotNone(node.wait_line(rf"^event commands: {100 - len(started)} dropped", 1))

    def test_a_command_that_prints_a_megabyte_passes_its_head_and_one_line_more(self):
        node, peer = self.start(["--on-event", "sh -c 'yes 0123456789abcdef | head -c 1048576'"])
        self.bypass(peer, self.FAKE[:1])
        self.assertIsNotNone(
            node.wait_line(r"^event offline: sh: 1044480 more bytes of output dropped \(the first "
                           r"4096 are kept\)$", 10), node.lines[-5:])
        time.sleep(0.3)
        head = [t for _, t in node.matching(r"^event offline: sh: ")
                if "dropped" not in t and "started for" not in t]
        kept = sum(len(t) - len("event offline: sh: ") + 1 for t in head)
        self.assertLessEqual(kept, 4096 + 1)
        self.assertGreater(kept, 4000)
        self.assertTrue(all("0123456789abcdef".startswith(t.split(": ", 2)[2]) for t in head), head)
        self.assertEqual(len(node.matching(r"more bytes of output dropped")), 1)

    def test_a_command_that_cannot_start_is_one_error_line(self):
        node, peer = self.start(["--on-event", "/nonexistent/pulsefold-hook --x"])
        self.bypass(peer, self.FAKE[:1])
        self.assertIsNotNone(node.wait_line(r"OFFLINE", 5))
        self.assertIsNotNone(node.wait_line(r"cannot start", 5))
        time.sleep(0.5)
        self.assertEqual(len(node.matching(r"pulsefold-hook")), 1, node.lines)
        self.assertIsNone(node.wait(0.2), "the node runs on")

    def test_the_example_webhook_posts_the_event(self):
        got = []

        class Hook(BaseHTTPRequestHandler):
            def do_POST(self):
                got.append(json.loads(self.rfile.read(int(self.headers["Content-Length"]))))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        sock = self.lab.socket(2, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((self.lab.address(2), 0))
        sock.listen(5)
        self.addCleanup(sock.close)
        server = HTTPServer((self.lab.address(2), 0), Hook, bind_and_activate=False)
        server.socket.close()  # the one made in this namespace serves instead
        server.socket = sock
        server.server_address = sock.getsockname()
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        url = f"http://{self.lab.address(2)}:{sock.getsockname()[1]}/hook"
        hook = os.path.abspath(os.path.join(EXAMPLES, "pulsefold-webhook"))
        node, peer = self.start(["--on-event", f"{hook} {url}"])
        self.bypass(peer, self.FAKE[:1])
        deadline = time.monotonic() + 10
        while not got and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(got), 1, node.lines)
        self.assertEqual((got[0]["event"], got[0]["address"], got[0]["net"]),
                         ("offline", self.FAKE[0], "Lab"))
        self.assertEqual(got[0]["text"], f"{self.FAKE[0]} OFFLINE")


class SlowCommands(ServiceTest):
    """A two-node ring whose third member is silent: each bypass starts slow commands."""

    def test_slow_commands_do_not_hold_up_the_hand_over(self):
        heartbeat = 200
        args = []
        for _ in range(10):
            args += ["--on-event", "sleep 10"]
        first = self.node(1, args, heartbeat=heartbeat).start()
        second = self.node(2, ["--verbose"], heartbeat=heartbeat).start()
        self.assertTrue(second.started())
        beats = Listener(self.lab.udp(3, RING_PORT, address=""))
        self.addCleanup(beats.close)
        offline = first.wait_line(r"OFFLINE", 15)
        self.assertIsNotNone(offline)
        time.sleep(3)  # the ten commands still run (four at a time)
        masters = [(t, d) for t, d, _ in beats.got if d.startswith(b"B") and t > offline[0]]
        own = [t for t, d in masters if d[1:].split(b",")[0] == self.lab.address(1).encode()]
        self.assertGreaterEqual(len(own), 3, "h1 keeps taking the token")
        gaps = [b - a for a, b in zip(own, own[1:])]
        # One round: two members, a bypass of the third (retries) and a heartbeat each.
        self.assertLess(max(gaps), 4 * (heartbeat + 300 * 2) / 1000 + 1.0, gaps)
        self.assertIsNone(first.wait(0.1))


if __name__ == "__main__":
    unittest.main()

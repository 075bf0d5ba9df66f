"""A private test network of network namespaces, and pulsefold-node processes on it.

Every host is a namespace with one veth end, eth0 (10.77.x.y/16), and the route
`default dev eth0`; the other ends hang on a bridge inside a namespace of its own that is
attached to no real interface. Broadcasts from a host reach only the other hosts of the lab.
Sockets for test peers are made inside a host by a short-lived thread that enters the
namespace, so the peers run in this process.
"""

import ctypes
import os
import re
import selectors
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

CLONE_NEWNET = 0x40000000
NETNS_DIR = "/var/run/netns"
RING_PORT = 5000

_libc = ctypes.CDLL(None, use_errno=True)


def _ip_batch(commands, netns=None):
    """Runs `ip -batch` with the given lines (in `netns` when given)."""
    if not commands:
        return
    args = ["ip"] + (["-n", netns] if netns else []) + ["-batch", "-"]
    result = subprocess.run(args, input="\n".join(commands) + "\n", text=True,
                            capture_output=True, timeout=60)
    if result.returncode != 0:
        raise RuntimeError(f"ip {' '.join(args[1:])} failed: {result.stderr.strip()}")


def host_address(index):
    """Address of host `index` (1-based): 10.77.0.1, 10.77.0.2, ..."""
    return f"10.77.{(index - 1) // 250}.{(index - 1) % 250 + 1}"


def remove_namespaces(prefix):
    """Kills every process in, and deletes, each namespace whose name starts with `prefix`."""
    if not os.path.isdir(NETNS_DIR):
        return
    names = [n for n in os.listdir(NETNS_DIR) if n.startswith(prefix)]
    for name in names:
        pids = subprocess.run(["ip", "netns", "pids", name], capture_output=True, text=True,
                              timeout=30).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
    _ip_batch([f"netns del {n}" for n in names])


class Lab:
    """K hosts on one private bridge. Use as a context manager; removal is idempotent."""

    _count = 0

    def __init__(self, prefix, hosts):
        Lab._count += 1
        self.prefix = f"{prefix}l{Lab._count}"
        self.hosts = hosts
        self.bridge = f"{self.prefix}br"
        self.nodes = []
        self.workdir = tempfile.mkdtemp(prefix="pulsefold-netns-")
        self.output = None
        self._up = False

    def ns(self, index):
        return f"{self.prefix}h{index}"

    def address(self, index):
        return host_address(index)

    def __enter__(self):
        self.up()
        return self

    def __exit__(self, *exc):
        self.down()

    def up(self):
        self._up = True
        self.output = OutputReader()
        try:
            names = [self.bridge] + [self.ns(i) for i in range(1, self.hosts + 1)]
            _ip_batch([f"netns add {n}" for n in names])
            # Each pair is made directly inside its two namespaces.
            _ip_batch([f"link add v{i} netns {self.bridge} type veth peer name eth0 "
                       f"netns {self.ns(i)}" for i in range(1, self.hosts + 1)])
            bridge = ["link add br0 type bridge", "link set br0 up"]
            for i in range(1, self.hosts + 1):
                bridge += [f"link set v{i} master br0", f"link set v{i} up"]
            _ip_batch(bridge, self.bridge)
            for i in range(1, self.hosts + 1):
                _ip_batch(["link set lo up", "link set eth0 addrgenmode none",
                           f"addr add {self.address(i)}/16 dev eth0", "link set eth0 up",
                           "route add default dev eth0"], self.ns(i))
        except BaseException:
            self.down()
            raise

    def down(self):
        for node in self.nodes:
            node.kill()
        self.nodes = []
        if self._up:
            remove_namespaces(self.prefix)
            self.output.close()
            shutil.rmtree(self.workdir, ignore_errors=True)
            self._up = False

    def spread_receive_work(self, hosts=True):
        """Receive Packet Steering on the bridge's ports (and on every host's eth0). Without it
        the sender's send call carries the bridge's flooding of a broadcast to every host and
        their receive processing, all on the sender's CPU; on a LAN of separate machines the
        switch and the receivers do that work."""
        mask = format((1 << min(os.cpu_count() or 1, 32)) - 1, "x")
        subprocess.run(["ip", "netns", "exec", self.bridge, "sh", "-c",
                        f"for f in /sys/class/net/v*/queues/rx-0/rps_cpus; do echo {mask} > $f; "
                        "done"], check=True, timeout=60)
        for i in range(1, self.hosts + 1 if hosts else 1):
            subprocess.run(["ip", "netns", "exec", self.ns(i), "sh", "-c",
                            f"echo {mask} > /sys/class/net/eth0/queues/rx-0/rps_cpus"],
                           check=True, timeout=30)

    def socket(self, index, kind=socket.SOCK_DGRAM, family=socket.AF_INET, proto=0):
        """A socket made inside host `index`."""
        made = {}

        def work():
            fd = os.open(f"{NETNS_DIR}/{self.ns(index)}", os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns failed")
                made["socket"] = socket.socket(family, kind, proto)
            except BaseException as error:  # handed to the caller's thread
                made["error"] = error
            finally:
                os.close(fd)

        worker = threading.Thread(target=work)
        worker.start()
        worker.join()
        if "error" in made:
            raise made["error"]
        return made["socket"]

    def udp(self, index, port=0, broadcast=False, address=None):
        """A UDP socket in host `index`, bound to `address` (the host's, or all) and `port`."""
        s = self.socket(index)
        if broadcast:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.bind((self.address(index) if address is None else address, port))
        return s

    def node(self, index, node_binary, **config):
        node = Node(self, index, node_binary, config)
        self.nodes.append(node)
        return node


def config_text(ring, own_ip, port=RING_PORT, heartbeat=200, receive_timeout=300,
                show_message="N", message_time=3000, net_name="Lab", retry=2):
    lines = ["#Serverlist", ring, "#IP", own_ip if own_ip else " ", "#Port", str(port),
             "#Heartbeat Intervall", str(heartbeat), "#Receive Timeout", str(receive_timeout),
             "#Show Message", show_message, "#Message Time", str(message_time), "#Net Name",
             net_name, "#Retry", str(retry)]
    return "\n".join(lines) + "\n"


class Node:
    """One pulsefold-node in a host, with its stdout lines time-stamped as they come."""

    def __init__(self, lab, index, binary, config):
        self.lab = lab
        self.index = index
        self.address = lab.address(index)
        self.binary = binary
        self.dir = os.path.join(lab.workdir, f"h{index}")
        os.makedirs(self.dir, exist_ok=True)
        with open(os.path.join(self.dir, "Pulsefold.cfg"), "w") as f:
            f.write(config_text(**config))
        self.lines = []  # (monotonic time, text)
        self.changed = threading.Condition()
        self.process = None
        self.eof = False
        self.stderr = b""

    def start(self):
        self.lines = []
        self.eof = False
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", self.lab.ns(self.index), self.binary], cwd=self.dir,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lab.output.watch(self)
        return self

    def _received(self, stamp, lines):
        with self.changed:
            self.lines.extend((stamp, line) for line in lines)
            self.changed.notify_all()

    def _ended(self):
        with self.changed:
            self.eof = True
            self.changed.notify_all()

    def wait_line(self, pattern, timeout, start=0):
        """First line from index `start` on matching `pattern`: (time, text, index) or None."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for i in range(start, len(self.lines)):
                    if regex.search(self.lines[i][1]):
                        return self.lines[i][0], self.lines[i][1], i
                start = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0 or self.eof:
                    return None
                self.changed.wait(min(left, 0.2))

    def matching(self, pattern):
        regex = re.compile(pattern)
        with self.changed:
            return [(t, text) for t, text in self.lines if regex.search(text)]

    def started(self, timeout=5):
        """Waits for the end of the start-up (panel 1 shows the own address)."""
        return self.wait_line(r"^panel1: ", timeout) is not None

    def signal(self, sig):
        if self.process and self.process.poll() is None:
            self.process.send_signal(sig)

    def wait(self, timeout):
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        self._release()
        return code

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)
        if self.process:
            self._release()

    def _release(self):
        with self.changed:
            self.changed.wait_for(lambda: self.eof, 5)
        if not self.process.stderr.closed:
            self.stderr = self.process.stderr.read()
            self.process.stderr.close()
        self.process.stdout.close()


class OutputReader:
    """One thread that reads the standard output of every node of a lab, so that each line is
    time-stamped as soon as it is written, however many nodes run."""

    def __init__(self):
        self.selector = selectors.EpollSelector()
        self.partial = {}
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def watch(self, node):
        fd = node.process.stdout.fileno()
        os.set_blocking(fd, False)
        self.partial[fd] = b""
        self.selector.register(fd, selectors.EVENT_READ, node)

    def _run(self):
        while self.running:
            for key, _ in self.selector.select(0.1):
                stamp = time.monotonic()
                try:
                    chunk = os.read(key.fd, 65536)
                except BlockingIOError:
                    continue
                except OSError:
                    chunk = b""
                if not chunk:
                    self.selector.unregister(key.fd)
                    key.data._ended()
                    continue
                lines = (self.partial[key.fd] + chunk).split(b"\n")
                self.partial[key.fd] = lines.pop()
                key.data._received(stamp, [line.decode("latin-1") for line in lines])

    def close(self):
        self.running = False
        self.thread.join(2)
        self.selector.close()


class Listener:
    """Collects the datagrams that reach a socket, time-stamped, on a thread of its own."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(0.1)
        self.got = []  # (monotonic time, payload bytes, (ip, port))
        self.changed = threading.Condition()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                data, sender = self.sock.recvfrom(70000)
            except socket.timeout:
                continue
            except OSError:
                break
            with self.changed:
                self.got.append((time.monotonic(), data, sender))
                self.changed.notify_all()

    def wait_for(self, predicate, timeout, start=0):
        """First datagram from index `start` on for which predicate(data, sender) holds."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for i in range(start, len(self.got)):
                    if predicate(self.got[i][1], self.got[i][2]):
                        return self.got[i] + (i,)
                start = len(self.got)
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.changed.wait(min(left, 0.2))

    def close(self):
        self.running = False
        self.thread.join(2)
        self.sock.close()

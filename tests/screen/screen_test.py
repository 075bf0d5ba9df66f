#!/usr/bin/env python3
"""The desktop program on a real X display.

Xvfb is the display and trayer the notification area. pulsefold runs in a network namespace of
its own, joined by a private bridge to a second namespace where a small peer sends it ring
datagrams. Screenshots are taken with xwd and read back through ImageMagick.

It begins with the first run: no Pulsefold.cfg anywhere, the window that says so, the settings
window typed into, and after the save the program's node started in place in a ring of two
pulsefold-node peers; a second save is taken in place with no alarm on the peers, and so is a
keyed ring's new key. It ends with --desktop-notices against a stand-in notification service
on a private session bus.

Usage: screen_test.py BUILD_DIR PREFIX   (as root; PREFIX names every namespace made here)
"""

import os
import re
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import netlab  # tests/lab, on the path through tests/screen/run

BUILD = os.path.abspath(sys.argv[1])
PREFIX = sys.argv[2]
PROGRAM = os.path.join(BUILD, "src", "app", "pulsefold")
SETTINGS = os.path.join(BUILD, "src", "app", "pulsefold-settings")
NODE = os.path.join(BUILD, "src", "app", "pulsefold-node")
NOTIFICATIONS = os.path.join(BUILD, "tests", "app", "notification_double")
EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                       "Pulsefold.cfg.example")
OUT = os.path.join(BUILD, "screenshots")
SCREEN_W, SCREEN_H = 1024, 768
DESK_IP, PEER_IP, GONE_IP = "10.77.60.1", "10.77.60.2", "10.77.60.3"
PORT = 5000
# The first run's ring: this desktop and two pulsefold-node peers, on a port of its own.
RING_IPS = ("10.77.60.4", "10.77.60.5")
FIRST_RUN_PORT = 5100

LIME, RED, YELLOW = (0, 255, 0), (255, 0, 0), (255, 255, 0)

# Offsets in the main window's client area (the window has no frame without a window manager).
HEART_CENTRE = (4 + 52 + 50, 4 + 32 + 14)
BYPASS_LABEL = (4 + 16 + 4, 252 + 20 + 80, 165, 16)
INFO_TIP_SPOT = (4 + 16 + 166, 252 + 20 + 90)  # Panel1, right of "Bypass"


class Failed(Exception):
    pass


passed = 0
failed = 0


def check(what, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print(f"ok     {what}")
    else:
        failed += 1
        print(f"FAILED {what} {detail}")
    return ok


def run(*args, timeout=20, check_rc=True, **kw):
    r = subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kw)
    if check_rc and r.returncode != 0:
        raise Failed(f"{' '.join(args)}: {r.stderr.strip()}")
    return r


def wait_for(what, predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise Failed(f"timed out after {seconds}s waiting for {what}")


def image_magick():
    for c in ("/usr/bin/convert-im6.q16", "/usr/bin/convert", shutil.which("magick") or ""):
        if c and os.access(c, os.X_OK):
            r = subprocess.run([c, "-version"], capture_output=True, text=True)
            if "ImageMagick" in r.stdout:
                return c
    raise Failed("ImageMagick's convert is missing")


# --- the network: the desktop's host and the peer's on a private bridge (tests/lab) -----------

def make_lab():
    lab = netlab.Lab(PREFIX, subnet="10.77.60.0/24", unique=False)
    lab.host("desk", addresses=[DESK_IP])
    lab.host("peer", addresses=[PEER_IP])
    lab.host("ring2", addresses=[RING_IPS[0]])
    lab.host("ring3", addresses=[RING_IPS[1]])
    return lab


PEER_CODE = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 0))
for line in sys.stdin:
    s.sendto(bytes.fromhex(line.strip()), (sys.argv[2], int(sys.argv[3])))
    print("sent", flush=True)
"""


class Peer:
    """A ring member that sends what it is told, one datagram a line."""

    def __init__(self, lab):
        self.p = subprocess.Popen(
            ["ip", "netns", "exec", lab.ns("peer"), "python3", "-u", "-c", PEER_CODE, PEER_IP,
             DESK_IP, str(PORT)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def send(self, payload):
        self.p.stdin.write(payload.encode("latin-1").hex() + "\n")
        self.p.stdin.flush()
        if self.p.stdout.readline().strip() != "sent":
            raise Failed("the peer did not send")

    def stop(self):
        if self.p.poll() is None:
            self.p.stdin.close()
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


# --- the display -------------------------------------------------------------------------

class Display:
    def __init__(self, tmp):
        self.tmp = tmp
        self.procs = []
        self.im = image_magick()
        for n in range(140, 200):
            if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
                self.name = f":{n}"
                break
        else:
            raise Failed("no free display number")
        self.env = dict(os.environ, DISPLAY=self.name)
        self.env.pop("WAYLAND_DISPLAY", None)

    def start(self):
        log = open(os.path.join(self.tmp, "xvfb.log"), "w")
        self.procs.append(subprocess.Popen(
            ["Xvfb", self.name, "-screen", "0", f"{SCREEN_W}x{SCREEN_H}x24", "-nolisten", "tcp",
             "-noreset"], stdout=log, stderr=log))
        wait_for("Xvfb", lambda: self.x("getdisplaygeometry", check_rc=False).returncode == 0, 15)

    def start_tray_host(self):
        log = open(os.path.join(self.tmp, "trayer.log"), "w")
        self.procs.append(subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height",
             "32", "--SetDockType", "true", "--transparent", "false"], env=self.env,
            stdout=log, stderr=log))
        return wait_for("trayer's panel", lambda: self.windows(name="^panel$"), 10)[0]

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.procs = []

    def x(self, *args, check_rc=True):
        return run("xdotool", *args, env=self.env, check_rc=check_rc)

    def windows(self, name=None, cls=None):
        """Visible windows as (id, x, y, w, h)."""
        query = ["--name", name] if name else ["--class", cls]
        r = self.x("search", "--onlyvisible", *query, check_rc=False)
        found = []
        for wid in r.stdout.split():
            g = self.x("getwindowgeometry", "--shell", wid, check_rc=False)
            if g.returncode != 0:
                continue
            v = dict(line.split("=", 1) for line in g.stdout.split())
            found.append((wid, int(v["X"]), int(v["Y"]), int(v["WIDTH"]), int(v["HEIGHT"])))
        return found

    def capture(self, window=None):
        """The whole screen, or one window by its id (its own coordinates then).

        Under Xvfb a window mapped over another one of the program reads back black from the
        root window although it is drawn: such windows are taken by their id."""
        target = ["-id", window] if window else ["-root"]
        # GetImage now and then answers BadMatch while a window of the program is unmapped or
        # moved; a moment later it reads.
        for attempt in range(5):
            got = subprocess.run(["xwd", *target, "-silent"], env=self.env, capture_output=True,
                                 timeout=20)
            if got.returncode == 0:
                break
            print(f"note: xwd {' '.join(target)}: {got.stderr.decode(errors='replace').strip()}")
            time.sleep(0.2)
        else:
            raise Failed(f"xwd {' '.join(target)} failed 5 times")
        raw = got.stdout
        ppm = subprocess.run([self.im, "xwd:-", "ppm:-"], input=raw, capture_output=True,
                             timeout=30).stdout
        return Shot(raw, ppm, self.im)


class Shot:
    def __init__(self, xwd, ppm, im):
        self.xwd, self.im = xwd, im
        # P6 header: magic, width, height, maxval, with "#" comments between them.
        fields, pos = [], 0
        while len(fields) < 4:
            while ppm[pos:pos + 1].isspace():
                pos += 1
            if ppm[pos:pos + 1] == b"#":
                pos = ppm.index(b"\n", pos)
                continue
            start = pos
            while not ppm[pos:pos + 1].isspace():
                pos += 1
            fields.append(ppm[start:pos])
        self.w, self.h = int(fields[1]), int(fields[2])
        self.data = ppm[pos + 1:]

    def pixel(self, x, y):
        i = (y * self.w + x) * 3
        return tuple(self.data[i:i + 3])

    def count(self, rect, colour, slack=40):
        x0, y0, w, h = rect
        n = 0
        for y in range(y0, y0 + h):
            for x in range(x0, x0 + w):
                if all(abs(a - b) <= slack for a, b in zip(self.pixel(x, y), colour)):
                    n += 1
        return n

    def save(self, name, rect):
        x, y, w, h = rect
        os.makedirs(OUT, exist_ok=True)
        subprocess.run([self.im, "xwd:-", "-crop", f"{w}x{h}+{x}+{y}", "+repage",
                        os.path.join(OUT, name)], input=self.xwd, timeout=30, check=True)


# --- the program -------------------------------------------------------------------------

CONFIG = f"""#Serverlist
{DESK_IP},{PEER_IP},{GONE_IP}
#IP
{DESK_IP}
#Port
{PORT}
#Heartbeat Intervall
1000
#Receive Timeout
30000
#Show Message
Y
#Message Time
3000
#Net Name
Screen test
#Retry
1
#Alias
{PEER_IP}=Peer
{GONE_IP}=Printer
"""


class Program:
    def __init__(self, lab, display, workdir, tag, args=(), env=None, binary=PROGRAM):
        run = dict(display.env, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=workdir)
        run.pop("DBUS_SESSION_BUS_ADDRESS", None)  # the tray icon goes through XEmbed
        run.update(env or {})
        self.log = open(os.path.join(workdir, f"pulsefold-{tag}.log"), "w")
        self.p = subprocess.Popen(["ip", "netns", "exec", lab.ns("desk"), binary, *args],
                                  cwd=workdir, env=run, stdout=self.log, stderr=self.log)

    def stop(self):
        """SIGTERM, as a session ends it; returns the exit status."""
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
                return None
        return self.p.returncode


def main_window(display):
    found = [w for w in display.windows(name="^Pulsefold$") if (w[3], w[4]) == (557, 415)]
    return found[0] if found else None


def tray_icon(display, panel):
    _, px, py, pw, ph = panel
    for w in display.windows(cls="pulsefold"):
        _, x, y, ww, hh = w
        if ww <= 64 and hh <= 64 and px <= x < px + max(pw, 64) and py <= y < py + ph:
            return w
    return None


def centre(w):
    return w[1] + w[3] // 2, w[2] + w[4] // 2


def flash_shot(display, peer, payloads, colour, at):
    """Sends each payload until a screenshot taken at once shows `colour` at `at`."""
    shot = None
    for payload in payloads:
        peer.send(payload)
        shot = display.capture()
        if shot.pixel(*at) == colour:
            return shot, True
        time.sleep(0.6)
    return shot, False


def read_text(path):
    with open(path, errors="replace") as f:
        return f.read()


def ring_socket(pid, port):
    """The inode of the process's UDP socket bound to `port`: a node started again has another."""
    with open(f"/proc/{pid}/net/udp") as f:  # the process's namespace
        rows = [line.split() for line in f.readlines()[1:]]
    inodes = {r[9] for r in rows if int(r[1].split(":")[1], 16) == port}
    mine = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            mine.add(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            pass
    return {i for i in inodes if f"socket:[{i}]" in mine}


def end_process(pid):
    """Kills a process this test had started through the program under test."""
    if pid:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def keys(display, window, *steps):
    """Focuses `window`, then for each step types a text or presses keys ("key:alt+a")."""
    display.x("windowfocus", "--sync", window)
    for step in steps:
        if step.startswith("key:"):
            display.x("key", *step[4:].split())
        else:
            display.x("type", "--delay", "20", step)
        time.sleep(0.15)


def values_of(path):
    """The nine values and the alias lines of a configuration file, comments left out."""
    with open(path) as f:
        return [line.rstrip("\n") for line in f if not line.startswith("#")]


def settings_shots(lab, display, tmp):
    """The settings window on the annotated example, and on a file the reader stops in."""
    for name, mend in (("settings.png", None), ("settings-reader-stops.png", "47111 ")):
        home = tempfile.mkdtemp(dir=tmp)
        folder = os.path.join(home, ".config", "pulsefold")
        os.makedirs(folder)
        with open(EXAMPLE) as f:
            # The example's ring, with this desktop (10.77.60.1) as its first member.
            text = f.read().replace("192.168.10.", "10.77.60.")
        if mend:
            text = text.replace("\n47111\n", f"\n{mend}\n")
        with open(os.path.join(folder, "Pulsefold.cfg"), "w") as f:
            f.write(text)
        prog = Program(lab, display, home, name, args=["--config-dir", folder], binary=SETTINGS,
                       env={"HOME": home})
        try:
            w = wait_for("the settings window", lambda: display.windows(name="Pulsefold Settings$"),
                         10)[0]
            time.sleep(0.5)
            display.capture(w[0]).save(name, (0, 0, w[3], w[4]))
        finally:
            prog.stop()


def plain_settings(lab, display, tmp):
    """`pulsefold-settings` with no option, in a home folder with no configuration."""
    home = tempfile.mkdtemp(dir=tmp)
    prog = Program(lab, display, home, "plain-settings", binary=SETTINGS, env={"HOME": home})
    try:
        w = wait_for("the settings window", lambda: display.windows(name="Pulsefold Settings$"),
                     10)[0]
        time.sleep(0.3)
        check("the settings window names its file in the title",
              display.x("getwindowname", w[0]).stdout.strip()
              == "~/.config/pulsefold/Pulsefold.cfg - Pulsefold Settings",
              display.x("getwindowname", w[0]).stdout.strip())
        check("it fits an 800 x 600 screen with a title bar and a panel", w[4] <= 520, w)
        second = Program(lab, display, home, "plain-settings-2", binary=SETTINGS,
                         env={"HOME": home})
        try:
            second.p.wait(10)
        except subprocess.TimeoutExpired:
            pass
        check("a second start on the same file ends, raising the first",
              second.p.returncode == 0
              and len(display.windows(name="Pulsefold Settings$")) == 1,
              (second.p.returncode, display.windows(name="Pulsefold Settings$")))
        second.stop()
        keys(display, w[0], "key:alt+n", "Office", "key:alt+s")
        config = os.path.join(home, ".config", "pulsefold", "Pulsefold.cfg")
        wait_for("Pulsefold.cfg", lambda: os.path.exists(config), 5)
        check("plain pulsefold-settings writes ~/.config/pulsefold/Pulsefold.cfg",
              values_of(config)[2:] == ["47111", "1000", "1000", "Y", "3000", "Office", "3"],
              values_of(config))
    finally:
        prog.stop()


def settings_menu(lab, display, tmp, panel):
    """--settings-menu: "Settings" in the tray menu, and a save there taken in place, with the new
    port."""
    folder = tempfile.mkdtemp(dir=tmp)
    with open(os.path.join(folder, "Pulsefold.cfg"), "w") as f:
        f.write(CONFIG)
    prog = Program(lab, display, folder, "settings-menu", args=["--settings-menu"],
                   env={"HOME": folder, "XDG_STATE_HOME": os.path.join(folder, "state")})
    settings_pid = None

    try:
        icon = wait_for("the tray icon", lambda: tray_icon(display, panel), 10)
        wait_for("the ring port", lambda: lab.udp_bound("desk", PORT), 5)
        before = {w[0] for w in display.windows(cls="pulsefold")}
        ix, iy = centre(icon)
        display.x("mousemove", str(ix), str(iy), "click", "3")
        wait_for("the tray menu", lambda: [w for w in display.windows(cls="pulsefold")
                                           if w[0] not in before], 5)
        time.sleep(0.3)
        display.x("key", "Down", "Down", "Down", "Return")  # Show, Info, Settings
        sw = wait_for("the settings window", lambda: display.windows(name="Pulsefold Settings$"),
                      10)[0]
        check('"Settings" in the tray menu opens the settings window', True)
        settings_pid = int(display.x("getwindowpid", sw[0]).stdout.strip())
        time.sleep(1.0)
        keys(display, sw[0], "key:alt+o ctrl+a", str(PORT + 1), "key:alt+s")
        config = os.path.join(folder, "Pulsefold.cfg")
        wait_for("the new port in Pulsefold.cfg", lambda: str(PORT + 1) in values_of(config), 5)
        check("after the save the program opens the new port in place",
              wait_for("the new port", lambda: lab.udp_bound("desk", PORT + 1), 10)
              and not lab.udp_bound("desk", PORT))
        check("it runs on, with the same tray icon",
              prog.p.poll() is None and tray_icon(display, panel) == icon,
              (icon, tray_icon(display, panel)))
        # "Make a key" on a ring without one: the node starts again with it, in the same
        # process (its threads stay) and on the same port.
        threads = set(os.listdir(f"/proc/{prog.p.pid}/task")) - {str(prog.p.pid)}
        socket = ring_socket(prog.p.pid, PORT + 1)
        key = run(NODE, "--generate-key").stdout
        with open(os.open(os.path.join(folder, "Pulsefold.key"), os.O_WRONLY | os.O_CREAT, 0o600),
                  "w") as f:
            f.write(key)
        wait_for("the start with the key", lambda: "starting the node again" in read_text(
            prog.log.name), 5)
        check("a key that comes starts the node again in place",
              wait_for("the new socket",
                       lambda: ring_socket(prog.p.pid, PORT + 1) not in (set(), socket), 5)
              and threads & set(os.listdir(f"/proc/{prog.p.pid}/task"))
              and tray_icon(display, panel) == icon, read_text(prog.log.name))
    finally:
        end_process(settings_pid)
        prog.stop()


def first_run(lab, display, tmp):
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    ring = ",".join((DESK_IP,) + RING_IPS)
    peers = [lab.node(name, NODE, args=["--verbose"], ring=ring, own_ip=address,
                      port=FIRST_RUN_PORT, heartbeat=1000, receive_timeout=500,
                      net_name="First run").start()
             for name, address in zip(("ring2", "ring3"), RING_IPS)]
    # No Pulsefold.cfg in the folder it starts in (the home folder, as from the menu), nor in
    # ~/.config/pulsefold.
    prog = Program(lab, display, home, "first-run", env={"HOME": home})
    settings_pid = None
    try:
        w = wait_for("the first-run window",
                     lambda: display.windows(name="^Pulsefold: first start$"), 10)[0]
        check("with no Pulsefold.cfg a window says so", True)
        time.sleep(0.5)
        display.capture(w[0]).save("first-run.png", (0, 0, w[3], w[4]))
        main = main_window(display)
        check("the main window is there as before", main is not None)
        popup = wait_for("the configuration notice", lambda: display.windows(
            name="^Pulsefold Message$"), 5)[0]
        time.sleep(1.0)  # slid up
        shot = display.capture()
        _, px, py, pw, ph = popup
        check('"Config Error [] !" still comes, yellow',
              shot.pixel(px + 120, py + 34) == YELLOW, shot.pixel(px + 120, py + 34))

        keys(display, w[0], "key:Return")  # "Open Settings" has the focus
        sw = wait_for("the settings window", lambda: display.windows(name="Pulsefold Settings$"),
                      10)[0]
        check('"Open Settings" opens the settings window', True)
        settings_pid = int(display.x("getwindowpid", sw[0]).stdout.strip())
        time.sleep(0.5)
        keys(display, sw[0], "key:alt+a", RING_IPS[0], "key:Return", "key:alt+a", RING_IPS[1],
             "key:Return", "key:alt+o ctrl+a", str(FIRST_RUN_PORT), "key:alt+e ctrl+a", "500",
             "key:alt+n", "First run")
        time.sleep(0.3)
        sw = display.windows(name="Pulsefold Settings$")[0]
        display.capture(sw[0]).save("settings-first-run.png", (0, 0, sw[3], sw[4]))
        threads = set(os.listdir(f"/proc/{prog.p.pid}/task")) - {str(prog.p.pid)}
        keys(display, sw[0], "key:alt+s")
        config = os.path.join(home, ".config", "pulsefold", "Pulsefold.cfg")
        wait_for("the settings window to write Pulsefold.cfg", lambda: os.path.exists(config), 5)
        check("Save writes ~/.config/pulsefold/Pulsefold.cfg, read as typed",
              values_of(config) == [ring, " ", str(FIRST_RUN_PORT), "1000", "500", "Y", "3000",
                                    "First run", "3"], values_of(config))

        # The same process and windows start the node in place, and it joins the ring: a peer
        # sees it as master.
        got = peers[0].wait_line(rf"^master: {re.escape(DESK_IP)}$", 30)
        check("after the save the node starts in place and takes its turn in the ring",
              got is not None, [t for _, t in peers[0].lines[-5:]])
        m = wait_for("the main window", lambda: main_window(display), 10)
        # A program started again (exec keeps the process id) has threads of its own.
        check("in the same process and window, not started again",
              m[0] == main[0] and prog.p.poll() is None
              and threads & set(os.listdir(f"/proc/{prog.p.pid}/task")), (main, m, threads))
        display.x("windowraise", m[0])  # the settings window stays open over it
        heart = (m[1] + HEART_CENTRE[0], m[2] + HEART_CENTRE[1])
        lime = False
        end = time.monotonic() + 10
        while not lime and time.monotonic() < end:
            shot = display.capture()
            lime = shot.pixel(*heart) == LIME
            time.sleep(0.05)
        check("its main window flashes with the ring's beats", lime)
        if lime:
            shot.save("first-run-ring.png", (m[1], m[2], m[3], m[4]))
        # ip netns exec runs it in its own process; ps, pgrep and ss read this name.
        with open(f"/proc/{prog.p.pid}/comm") as f:
            comm = f.read().strip()
        check("it keeps its name", comm == "pulsefold", comm)

        # A second save (a new net name and a longer receive timeout) is taken in place: the
        # same socket, and not a line on the peers.
        socket = ring_socket(prog.p.pid, FIRST_RUN_PORT)
        saved = time.monotonic()
        keys(display, sw[0], "key:alt+e ctrl+a", "600", "key:alt+n ctrl+a", "Second name",
             "key:alt+s")
        wait_for("the new net name in Pulsefold.cfg", lambda: "Second name" in values_of(config), 5)
        check("a later save is read again in place",
              wait_for("the reload", lambda: "reloaded " in read_text(prog.log.name), 5)
              and socket and ring_socket(prog.p.pid, FIRST_RUN_PORT) == socket
              and main_window(display)[0] == main[0],
              (socket, ring_socket(prog.p.pid, FIRST_RUN_PORT)))
        # An alias for this desktop, typed into the file: the status bar's own-address panel
        # shows it at once.
        def status_bar():
            display.x("windowraise", main[0])
            time.sleep(0.3)
            shot = display.capture(main[0])
            return [shot.pixel(x, y) for y in range(main[4] - 18, main[4] - 4)
                    for x in range(main[3] // 3, main[3] - 20)]
        bar = status_bar()
        with open(config) as f:
            text = f.read()
        with open(config, "w") as f:
            f.write(text.rstrip("\n") + f"\n{DESK_IP}=Front desk\n")
        wait_for("the second reload", lambda: read_text(prog.log.name).count("reloaded ") == 2, 5)
        check("a new alias shows at once, in the same window",
              status_bar() != bar and main_window(display)[0] == main[0])

        # A file the reader stops in (an editor's slip) changes nothing and says why.
        with open(config, "w") as f:
            f.write(text.replace(f"\n{FIRST_RUN_PORT}\n", "\nport\n", 1))
        refusal = re.compile(r'Not taken: .*Pulsefold[.]cfg, line \d+: the value "Port" cannot be '
                             r"read: .*; running on as before")
        end = time.monotonic() + 5
        while time.monotonic() < end and not refusal.search(read_text(prog.log.name)):
            time.sleep(0.1)
        check("a file the reader stops in is not taken, and the System Log says why",
              refusal.search(read_text(prog.log.name))
              and ring_socket(prog.p.pid, FIRST_RUN_PORT) == socket, read_text(prog.log.name))
        for peer_node in peers:  # two rounds at least
            peer_node.wait_line(rf"^master: {re.escape(peer_node.address)}$", 10,
                                start=len(peer_node.lines))
        told = [text for peer_node in peers for t, text in peer_node.matching(r"^(notice|log): ")
                if t >= saved]
        check("the peers see no bypass, no notice and no restart of the ring", told == [], told)
        # Started by the program, which takes its stop signals in its event loop: SIGTERM
        # still ends the settings window, as at the end of a session.
        os.kill(settings_pid, signal.SIGTERM)
        settings_pid = None
        check("SIGTERM ends the settings window pulsefold started",
              wait_for("the settings window to go",
                       lambda: not display.windows(name="Pulsefold Settings$"), 5))
    finally:
        end_process(settings_pid)
        prog.stop()
        for peer_node in peers:
            peer_node.kill()


def token_holder_dies(lab, display, tmp):
    """A ring of three loses the member that holds the token, the one before this desktop: the
    desktop restarts the heartbeat (yellow) and, while that notice is up, hears of the bypass of
    the dead member, which then has a showing of its own: red, for MessageTime."""
    port = FIRST_RUN_PORT + 100
    three = (DESK_IP,) + RING_IPS
    folder = tempfile.mkdtemp(dir=tmp)
    with open(os.path.join(folder, "Pulsefold.cfg"), "w") as f:
        f.write(netlab.config_text(",".join(three), DESK_IP, port=port, heartbeat=1000,
                                   receive_timeout=500, show_message="Y", message_time=3000,
                                   net_name="Three", retry=1) + f"#Alias\n{RING_IPS[1]}=Gone\n")
    peers = [lab.node(name, NODE, args=["--verbose"], ring=",".join(three), own_ip=address,
                      port=port, heartbeat=1000, receive_timeout=500, net_name="Three", retry=1)
             .start() for name, address in zip(("ring2", "ring3"), RING_IPS)]
    prog = Program(lab, display, folder, "token-holder")
    try:
        wait_for("the ring to run", lambda: peers[1].matching(rf"^master: {re.escape(RING_IPS[1])}$"),
                 20)
        wait_for("the start-up's notices to go",
                 lambda: not display.windows(name="^Pulsefold Message$"), 15)
        seen = len(peers[1].lines)
        got = peers[1].wait_line(rf"^master: {re.escape(RING_IPS[1])}$", 10, start=seen)
        if got is None:
            raise Failed("the third member never took the token")
        peers[1].kill()  # while it holds the token
        killed = time.monotonic()

        # (seconds after the kill, colour) of the pop-up while it is fully up.
        looks = []
        shots = {}
        end = time.monotonic() + 16
        while time.monotonic() < end:
            found = display.windows(name="^Pulsefold Message$")
            if found and found[0][2] + found[0][4] == SCREEN_H:
                _, px, py, pw, ph = found[0]
                shot = display.capture()
                colour = shot.pixel(px + 120, py + 34)
                looks.append((time.monotonic() - killed, colour))
                shots.setdefault(colour, (shot, (px - 60, py - 40, pw + 60, ph + 40)))
                if colour == RED:
                    shots[RED + (0,)] = (shot, (px, py, pw, ph))
            elif looks and looks[-1][1] == RED:
                break  # the red showing is over
            time.sleep(0.1)
        colours = [c for _, c in looks]
        check("the restarted heartbeat is shown in yellow", YELLOW in colours, colours)
        reds = [t for t, c in looks if c == RED]
        check("the dead member's OFFLINE follows it in red",
              YELLOW in colours and reds and colours.index(YELLOW) < colours.index(RED), colours)
        check("and stays up for its own time (MessageTime 3 s)",
              reds and reds[-1] - reds[0] >= 2.3, reds and (reds[0], reds[-1]))
        if RED + (0,) in shots:
            shot, (px, py, pw, ph) = shots[RED + (0,)]
            # The crossed-out computer at the left of the title line covers the red there.
            icon = (px + 6, py + 5, 32, 32)
            check("with its icon", shot.count(icon, RED) < 32 * 32 - 100, shot.count(icon, RED))
        for colour, name in ((YELLOW, "popup-reanimate.png"), (RED, "popup-offline.png")):
            if colour in shots:
                shots[colour][0].save(name, shots[colour][1])
    finally:
        prog.stop()
        for peer_node in peers:
            peer_node.kill()


def key_rotation(lab, display, tmp):
    """A keyed ring of this desktop and two pulsefold-node peers takes a new key in the three
    steps of "Replace the key...": each key file written, the peers reloaded, the desktop
    taking it by itself, in place; no alarm anywhere."""
    port = FIRST_RUN_PORT + 200
    three = (DESK_IP,) + RING_IPS
    old, new = (run(NODE, "--generate-key").stdout.strip() for _ in range(2))
    folder = tempfile.mkdtemp(dir=tmp)

    def write_key(where, text):
        path = os.path.join(where, "Pulsefold.key")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(text)

    with open(os.path.join(folder, "Pulsefold.cfg"), "w") as f:
        f.write(netlab.config_text(",".join(three), DESK_IP, port=port, heartbeat=500,
                                   receive_timeout=500, show_message="Y", net_name="Keyed"))
    write_key(folder, old + "\n")
    peers = [lab.node(name, NODE, args=["--verbose"], ring=",".join(three), own_ip=address,
                      port=port, heartbeat=500, receive_timeout=500, net_name="Keyed")
             for name, address in zip(("ring2", "ring3"), RING_IPS)]
    for peer_node in peers:
        write_key(peer_node.dir, old + "\n")
        peer_node.start()
    prog = Program(lab, display, folder, "keyed",
                   env={"HOME": folder, "XDG_STATE_HOME": os.path.join(folder, "state")})
    try:
        if peers[0].wait_line(rf"^master: {re.escape(DESK_IP)}$", 20) is None:
            raise Failed("the keyed desktop never took its turn")
        socket = ring_socket(prog.p.pid, port)
        began = time.monotonic()
        for step, text in enumerate((old + "\n" + new, new + "\n" + old, new), 1):
            for where in [folder] + [peer_node.dir for peer_node in peers]:
                write_key(where, text + "\n")
            for peer_node in peers:
                peer_node.signal(signal.SIGHUP)
            wait_for(f"the desktop's reload at step {step}",
                     lambda: read_text(prog.log.name).count("reloaded ") == step, 5)
            for peer_node in peers:  # a round with the new file everywhere
                peer_node.wait_line(rf"^master: {re.escape(peer_node.address)}$", 10,
                                    start=len(peer_node.lines))
        check("the desktop takes each step of a key's replacement in place",
              socket and ring_socket(prog.p.pid, port) == socket, read_text(prog.log.name))
        told = [text for peer_node in peers for t, text in peer_node.matching(r"^(notice|log): ")
                if t >= began]
        check("and no member sees a bypass, a notice or a restart of the ring", told == [], told)
    finally:
        prog.stop()
        for peer_node in peers:
            peer_node.kill()


def read_line(process, seconds):
    """The next line of a process's output, or None after `seconds`."""
    sel = selectors.DefaultSelector()
    sel.register(process.stdout, selectors.EVENT_READ)
    try:
        if not sel.select(seconds):
            return None
        return process.stdout.readline().rstrip("\n")
    finally:
        sel.close()


def desktop_notices(lab, display, workdir):
    """--desktop-notices on X11: the notices go to the notification service, not the pop-up."""
    bus_dir = tempfile.mkdtemp(dir=workdir)
    address = f"unix:path={bus_dir}/bus"  # a path: reachable from the namespace too
    # The tests' bus configuration: no installed notification daemon is started on demand.
    bus_conf = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app",
                            "private-bus.conf")
    bus = subprocess.Popen(["dbus-daemon", f"--config-file={bus_conf}", "--nofork", f"--address={address}",
                            "--print-address=1"], stdout=subprocess.PIPE, text=True,
                           stderr=open(os.path.join(workdir, "dbus-daemon.log"), "w"))
    service = prog = None
    try:
        if read_line(bus, 5) is None:
            raise Failed("the private session bus did not start")
        env = dict(display.env, DBUS_SESSION_BUS_ADDRESS=address)
        service = subprocess.Popen([NOTIFICATIONS], env=env, stdout=subprocess.PIPE, text=True)
        if read_line(service, 5) != "ready":
            raise Failed("the stand-in notification service did not start")
        prog = Program(lab, display, workdir, "notices", args=["--desktop-notices"],
                       env={"DBUS_SESSION_BUS_ADDRESS": address})
        wait_for("the main window", lambda: main_window(display), 10)
        time.sleep(2.0)  # the start-up is done
        peer.send(f"XX - {GONE_IP}")
        line = read_line(service, 10) or ""
        check("an offline host goes to the notification service, critical",
              line == "notice urgency=2 timeout=3000 summary=Pulsefold [Screen test] "
                      "body=Printer OFFLINE", line)
        time.sleep(0.5)
        check("and the pop-up stays away", not display.windows(name="^Pulsefold Message$"))
        peer.send(f"B{GONE_IP},{DESK_IP},{PEER_IP}")
        line = read_line(service, 10) or ""
        check("its return goes there too, normal",
              line == "notice urgency=1 timeout=3000 summary=Pulsefold [Screen test] "
                      "body=Printer ONLINE", line)
    finally:
        if prog:
            prog.stop()
        for p in (service, bus):
            if p and p.poll() is None:
                p.terminate()
                p.wait(5)


def scenario(lab, display, workdir):
    settings_shots(lab, display, workdir)
    plain_settings(lab, display, workdir)
    first_run(lab, display, workdir)
    token_holder_dies(lab, display, workdir)
    key_rotation(lab, display, workdir)
    with open(os.path.join(workdir, "Pulsefold.cfg"), "w") as f:
        f.write(CONFIG)

    # Without a notification area the main window must stay in sight after the start-up.
    prog = Program(lab, display, workdir, "no-tray")
    wait_for("the main window", lambda: main_window(display), 10)
    time.sleep(2.5)
    m = main_window(display)
    check("without a notification area the window stays shown after start-up", m is not None)
    if m:
        display.capture().save("no-tray.png", (m[1], m[2], m[3], m[4]))
    check("SIGTERM ends the program cleanly", prog.stop() == 0)

    panel = display.start_tray_host()
    prog = Program(lab, display, workdir, "tray")
    try:
        wait_for("the main window", lambda: main_window(display), 10)
        wait_for("the main window to hide into the tray", lambda: not main_window(display), 8)
        check("with a notification area the start-up hides the window", True)
        icon = wait_for("the tray icon", lambda: tray_icon(display, panel), 10)

        # A second copy cannot bind the ring port: the error box, and its window stays.
        second = Program(lab, display, workdir, "second")
        box = wait_for("the error box", lambda: [w for w in display.windows(name="^Pulsefold$")
                                                 if (w[3], w[4]) != (557, 415)], 10)[0]
        time.sleep(0.3)
        check("the second copy's window stays beside its error box", main_window(display))
        display.capture(box[0]).save("open-error.png", (0, 0, box[3], box[4]))
        second.stop()
        wait_for("the second copy's windows to go", lambda: not main_window(display), 5)

        ix, iy = centre(icon)
        display.x("mousemove", str(ix), str(iy), "click", "--repeat", "2", "--delay", "100", "1")
        m = wait_for("the main window after a double click on the icon",
                     lambda: main_window(display), 5)
        check("a double click on the tray icon shows the main window", True)
        mx, my = m[1], m[2]
        heart = (mx + HEART_CENTRE[0], my + HEART_CENTRE[1])
        bypass = (mx + BYPASS_LABEL[0], my + BYPASS_LABEL[1], BYPASS_LABEL[2], BYPASS_LABEL[3])
        rect = (mx, my, m[3], m[4])
        display.x("mousemove", str(SCREEN_W - 5), str(SCREEN_H // 2))

        beats = [f"B{PEER_IP},{GONE_IP},{DESK_IP}", f"B{DESK_IP},{PEER_IP},{GONE_IP}",
                 f"B{PEER_IP},{GONE_IP},{DESK_IP}"]
        shot, lime = flash_shot(display, peer, beats, LIME, heart)
        check("the heartbeat panel is lime right after a beat", lime, shot.pixel(*heart))
        shot.save("main-beat.png", rect)
        time.sleep(0.6)
        idle = display.capture().pixel(*heart)
        check("the panel is back to the button face after the flash", idle not in (LIME, RED), idle)

        bypasses = [f"XX - {GONE_IP}", f"XX -  {GONE_IP}", f"XX - {GONE_IP} "]
        shot, red = flash_shot(display, peer, bypasses, RED, heart)
        check("the heartbeat panel is red right after a bypass", red, shot.pixel(*heart))
        check('"Bypass" is drawn in red', shot.count(bypass, RED) >= 10, shot.count(bypass, RED))
        time.sleep(1.0)
        shot = display.capture()
        shot.save("main-bypass.png", rect)
        check("the panel is idle again a second later", shot.pixel(*heart) not in (LIME, RED))
        tip = shot.pixel(mx + INFO_TIP_SPOT[0], my + INFO_TIP_SPOT[1])
        check('"Bypass" stays red until the next beat', shot.count(bypass, RED) >= 10)

        def popup_up():
            found = display.windows(name="^Pulsefold Message$")
            return found if found and found[0][2] + found[0][4] == SCREEN_H else None

        try:  # up within a second or two, and for MessageTime (3 s)
            popup = wait_for("the pop-up to be up", popup_up, 2.5)
        except Failed:
            popup = display.windows(name="^Pulsefold Message$")
        check("the pop-up is up", len(popup) == 1, popup)
        if popup:
            _, px, py, pw, ph = popup[0]
            check("the pop-up's bottom edge lies on the screen's bottom edge",
                  py + ph == SCREEN_H and px + pw == SCREEN_W, popup[0])
            shot = display.capture()
            check("the pop-up is red for a host gone offline",
                  shot.pixel(px + 120, py + 34) == RED, shot.pixel(px + 120, py + 34))
            shot.save("popup.png", (SCREEN_W - 300, SCREEN_H - 120, 300, 120))

        before = {w[0] for w in display.windows(cls="pulsefold")}
        display.x("mousemove", str(ix), str(iy), "click", "3")
        menu = wait_for("the tray menu", lambda: [w for w in display.windows(cls="pulsefold")
                                                  if w[0] not in before], 5)[0]
        time.sleep(0.3)
        check("a right click on the tray icon opens the menu", True)
        display.capture().save("tray-menu.png", (0, 0, menu[1] + menu[3] + 20,
                                                 menu[2] + menu[4] + 20))
        display.x("key", "Down", "Down", "Return")
        info = wait_for("the about window", lambda: display.windows(name="^Info$"), 5)[0]
        time.sleep(0.3)
        shot = display.capture(info[0])
        shot.save("about.png", (0, 0, info[3], info[4]))
        check("the about window is 422 x 372", (info[3], info[4]) == (422, 372), info)
        check("the about window has the info-tip background of the master/next panel",
              shot.pixel(3, 3) == tip and tip != idle, (shot.pixel(3, 3), tip, idle))
        check('"Pulsefold" on the about window is blue',
              shot.count((160, 12, 170, 40), (0, 0, 255), slack=30) >= 20)
        display.x("mousemove", str(info[1] + 172 + 37), str(info[2] + 336 + 12), "click", "1")
        wait_for("the about window to close", lambda: not display.windows(name="^Info$"), 5)
        check('"OK" closes the about window', True)

        peer.send(f"B{GONE_IP},{DESK_IP},{PEER_IP}")
        time.sleep(0.6)
        shot = display.capture()
        check('the next beat hides "Bypass"', shot.count(bypass, RED) == 0, shot.count(bypass, RED))

        display.x("mousemove", str(ix), str(iy), "click", "3")
        wait_for("the tray menu", lambda: [w for w in display.windows(cls="pulsefold")
                                           if w[0] not in before], 5)
        time.sleep(0.2)
        display.x("key", "Down", "Down", "Down", "Return")
        try:
            prog.p.wait(5)
        except subprocess.TimeoutExpired:
            pass
        check('"Exit" ends the program', prog.p.returncode == 0, prog.p.returncode)
        check("the tray icon is gone after Exit", tray_icon(display, panel) is None)
    finally:
        prog.stop()
    settings_menu(lab, display, workdir, panel)
    desktop_notices(lab, display, workdir)


def main():
    global peer
    # A stop from outside (the time bound, the caller) still runs the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    tmp = tempfile.mkdtemp(prefix="pulsefold-screen-")
    lab = make_lab()
    display = None
    peer = None
    try:
        if os.path.isdir(OUT):
            shutil.rmtree(OUT)
        lab.up()
        display = Display(tmp)
        display.start()
        peer = Peer(lab)
        scenario(lab, display, tmp)
    except Exception as e:  # any failure still ends in the summary, after the clean-up
        check("the screen run", False, f"{type(e).__name__}: {e}")
    finally:
        if peer:
            peer.stop()
        if display:
            display.stop()
        lab.down()
        for name in sorted(os.listdir(tmp)):
            if name.endswith(".log"):
                with open(os.path.join(tmp, name)) as f:
                    text = f.read().strip()
                if text and failed:
                    print(f"--- {name}\n{text}")
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"screenshots in {OUT}")
    print(f"screen: {passed} passed, {failed} failed")
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())

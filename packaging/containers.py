#!/usr/bin/env python3
"""The administrator's path under a real systemd: three Debian 12 containers booted with
systemd-nspawn on the test lab's bridge (tests/lab/netlab.py: each container runs in a lab
host's network namespace, attached to nothing else), the built pulsefold-node installed in
them, and the README's and pulsefold-node(1)'s commands run there as written.

The containers are the README's ring: 192.168.10.1 Server (follows the README, makes the key),
192.168.10.2 Backup (follows the manual page) and 192.168.10.3 Printer (follows the README; its
firewall's input policy is drop; it keeps metrics and posts events to chat.example, a lab host
at 192.168.10.9). The root is made once by mmdebstrap from the apt sources this machine uses,
and kept in CACHE_DIR (default /var/cache/pulsefold-test); each container gets an overlay of
its own over it. `sudo`, `sudoedit`, the editor and `ssh` between the hosts are stand-ins; a
`journalctl -f` follows for two seconds.

Every step prints ok:, FAILED: or note: lines and its time; where this machine cannot boot a
container, the whole test says "skipped:" with the reason and exits with status 77, as it does
after passing without the upgrade (no previous version's package).

Usage: containers.py --debs DIR [--previous DIR] [--cache DIR]
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import random
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "tests" / "lab"))
sys.path.insert(0, str(HERE))
from netlab import Lab  # noqa: E402
import admin_path  # noqa: E402
from admin_path import Block, marked, markdown_blocks, ring_config, scdoc_blocks  # noqa: E402

SKIP = 77
# The root's packages besides the node's Depends and Recommends: systemd to boot, the README's
# firewall and node_exporter, and what the steps look with.
BASE_PACKAGES = ["systemd", "systemd-sysv", "dbus", "iproute2", "nftables", "curl",
                 "ca-certificates", "prometheus-node-exporter", "procps"]
HOSTS = {"server": "192.168.10.1", "backup": "192.168.10.2", "printer": "192.168.10.3"}
NAMES = {"server": "Server", "backup": "Backup", "printer": "Printer"}
UNIT = "pulsefold-node"
TOOLS = "/opt/pulsefold-test/bin"
PATH = f"{TOOLS}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

failures = []
skipped = []  # parts that could not run here


def check(what, ok, detail=""):
    print(("ok: " if ok else "FAILED: ") + what + (f" ({detail})" if detail and not ok else ""),
          flush=True)
    if not ok:
        failures.append(what)
    return ok


def note(text):
    print("note: " + text, flush=True)


class Step:
    times = []

    def __init__(self, name):
        self.name = name

    def __enter__(self):
        print(f"--- {self.name}", flush=True)
        self.start = time.monotonic()

    def __exit__(self, *exc):
        took = time.monotonic() - self.start
        Step.times.append((self.name, took))
        print(f"    ({self.name}: {took:.1f} s)", flush=True)


def skip(reason):
    print(f"skipped: the containers: {reason}", flush=True)
    sys.exit(SKIP)


# --- the root --------------------------------------------------------------------------------
def deb_field_names(deb, field):
    text = subprocess.run(["dpkg-deb", "-f", str(deb), field], capture_output=True,
                          text=True).stdout
    return [re.split(r"[\s(|]", alt.strip())[0] for alt in text.split(",") if alt.strip()]


def apt_sources():
    """This machine's apt sources for Debian 12, as mmdebstrap takes them (files)."""
    found = []
    for p in sorted(Path("/etc/apt/sources.list.d").glob("*")) + [Path("/etc/apt/sources.list")]:
        if p.suffix in (".list", ".sources") and p.is_file() and "bookworm" in p.read_text():
            found.append(str(p))
    return found


def debian_root(cache, packages):
    """The cached root for `packages`, made by mmdebstrap when it is not there yet."""
    key = hashlib.sha256(" ".join(sorted(set(packages))).encode()).hexdigest()[:12]
    root = cache / f"bookworm-{key}"
    if (root / "etc" / "os-release").exists():
        note(f"the root is cached: {root}")
        return root
    if not shutil.which("mmdebstrap"):
        skip("no mmdebstrap (scripts/deps test installs it)")
    sources = apt_sources()
    if not sources:
        skip("this machine's apt has no source for Debian 12 (bookworm)")
    cache.mkdir(parents=True, exist_ok=True)
    for old in cache.glob("bookworm-*"):  # roots for other package lists
        shutil.rmtree(old, ignore_errors=True)
    work = Path(tempfile.mkdtemp(prefix="root.", dir=cache))
    # Timers that would reach for the network and a first-boot wizard stay off.
    hook = ("chroot \"$1\" systemctl mask apt-daily.timer apt-daily-upgrade.timer "
            "systemd-firstboot.service e2scrub_all.timer fstrim.timer >/dev/null 2>&1 || true; "
            "echo pulsefold-test >\"$1/etc/hostname\"")
    start = time.monotonic()
    r = subprocess.run(["mmdebstrap", "--variant=minbase", "--mode=root", "--format=directory",
                        "--include=" + ",".join(sorted(set(packages))),
                        f"--customize-hook={hook}", "bookworm", str(work / "root")] + sources,
                       capture_output=True, text=True, timeout=1800)
    if r.returncode != 0:
        shutil.rmtree(work, ignore_errors=True)
        print(r.stderr[-2000:])
        skip(f"mmdebstrap could not make a Debian 12 root (status {r.returncode})")
    (work / "root").rename(root)
    shutil.rmtree(work, ignore_errors=True)
    note(f"mmdebstrap made the root in {time.monotonic() - start:.0f} s: {root}")
    return root


# --- the containers ---------------------------------------------------------------------------
class Container:
    def __init__(self, name, lower, scratch, netns, binds):
        self.name = name
        self.address = HOSTS[name]
        self.netns = netns
        self.binds = binds
        self.dir = scratch / name
        for sub in ("upper", "work", "merged"):
            (self.dir / sub).mkdir(parents=True)
        subprocess.run(["mount", "-t", "overlay", f"pf-{name}", "-o",
                        f"lowerdir={lower},upperdir={self.dir}/upper,workdir={self.dir}/work",
                        str(self.dir / "merged")], check=True)
        self.root = self.dir / "merged"
        self.process = None
        self.leader = None
        self.boots = 0

    def write(self, path, text, mode=0o644):
        p = self.root / path.lstrip("/")
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
        p.chmod(mode)

    def boot(self, timeout=90):
        """Boots the container and waits until its systemd has started everything."""
        self.boots += 1
        log = open(self.dir / f"console{self.boots}.log", "w")
        argv = ["systemd-nspawn", "--quiet", "-D", str(self.root), "-b",
                f"--machine=pf{self.name}", f"--network-namespace-path=/run/netns/{self.netns}",
                "--capability=CAP_NET_ADMIN", "--resolv-conf=delete", "--timezone=off",
                "--console=pipe"]
        argv += [f"--bind-ro={src}:{dst}" for src, dst in self.binds]
        if not Path("/run/systemd/system").exists():  # this machine's init is not systemd
            argv += ["--register=no", "--keep-unit"]
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        self.leader = None
        end = time.monotonic() + timeout
        while self.leader is None and time.monotonic() < end and self.process.poll() is None:
            self.leader = self._find_leader()
            time.sleep(0.1)
        if self.leader is None:
            return "no init came up: " + self.console()[-600:]
        while True:  # the manager's bus comes a moment after its process
            r = self.sh(f"timeout {int(max(1, end - time.monotonic()))} systemctl "
                        "is-system-running --wait", check=False)
            if "Failed to connect to bus" not in r.stderr or time.monotonic() > end:
                break
            time.sleep(0.2)
        state = r.stdout.strip()
        if state not in ("running", "degraded"):
            return f"systemd says {state or 'nothing'}: {r.stderr.strip()[-300:]}"
        if state == "degraded":
            failed = self.sh("systemctl --failed --plain --no-legend", check=False).stdout
            note(f"{self.name}: degraded: {' '.join(failed.split())}")
        return None

    def _find_leader(self):
        """The container's PID 1: a descendant of systemd-nspawn that is 1 in its namespace."""
        parents, nspid = {}, {}
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                status = Path(f"/proc/{d}/status").read_text()
            except OSError:
                continue
            m = re.search(r"^PPid:\s+(\d+)$", status, re.M)
            n = re.search(r"^NSpid:\s+(.*)$", status, re.M)
            if m and n:
                parents[int(d)] = int(m.group(1))
                nspid[int(d)] = n.group(1).split()
        for pid, ids in nspid.items():
            if len(ids) >= 2 and ids[-1] == "1":
                p = pid
                for _ in range(10):
                    p = parents.get(p, 0)
                    if p == self.process.pid:
                        return pid
        return None

    def console(self):
        return (self.dir / f"console{self.boots}.log").read_text(errors="replace")

    def sh(self, script, timeout=120, check=True, input=None, env=None):
        """Runs `script` with bash as root in the container (all its namespaces)."""
        e = {"PATH": PATH, "LANG": "C.UTF-8", "HOME": "/root", "TERM": "dumb",
             "DEBIAN_FRONTEND": "noninteractive", "SYSTEMD_PAGER": "", "SYSTEMD_COLORS": "0",
             "SUDO_EDITOR": f"{TOOLS}/editor", "EDITOR": f"{TOOLS}/editor"}
        e.update(env or {})
        argv = ["nsenter", "-t", str(self.leader), "-a", "--", "/usr/bin/env", "-i"] + [
            f"{k}={v}" for k, v in e.items()] + ["/bin/bash", "-euo", "pipefail", "-c",
                                                  "cd /root\n" + script]
        try:
            r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, input=input)
        except subprocess.TimeoutExpired as t:
            r = subprocess.CompletedProcess(argv, 124, t.stdout or "", (t.stderr or "") +
                                            f"\n(timed out after {timeout} s)")
            if isinstance(r.stdout, bytes):
                r.stdout = r.stdout.decode(errors="replace")
            if isinstance(r.stderr, bytes):
                r.stderr = r.stderr.decode(errors="replace")
        if check and r.returncode != 0:
            print(f"  | {self.name}: status {r.returncode}: {(r.stdout + r.stderr).strip()[-600:]}")
        return r

    def wait_exit(self, timeout):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.process and self.process.poll() is None:
            self.sh("systemctl poweroff", check=False, timeout=10)
            if self.wait_exit(30) is None:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(10)

    def close(self):
        self.stop()
        subprocess.run(["umount", "-l", str(self.root)], check=False)


def run_block(c, block, shown=None):
    """A document's block, run as written in container c."""
    print(f"  {c.name}: {shown or block.where}: {block.first()}")
    r = c.sh(block.text, check=False, timeout=180)
    out = (r.stdout + r.stderr).strip()
    for line in out.splitlines()[-8:]:
        print("    | " + line)
    return check(f"{c.name}: {block.where} runs as written", r.returncode == 0,
                 f"status {r.returncode}")


def in_parallel(items, work):
    with concurrent.futures.ThreadPoolExecutor(len(items)) as pool:
        return list(pool.map(work, items))


def journal(c, since=None, priority=None, grep=None):
    args = ["journalctl", "-u", UNIT, "-o", "cat", "--no-pager", "-q"]
    if since:
        args.append(f"--since=@{since:.3f}")
    if priority:
        args.append(f"-p{priority}")
    text = c.sh(shlex.join(args), check=False).stdout
    lines = text.splitlines()
    return [line for line in lines if re.search(grep, line)] if grep else lines


def show(c, *props):
    out = c.sh(f"systemctl show {UNIT} " + " ".join(f"-p {p}" for p in props), check=False).stdout
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


def s_text(c):
    return show(c, "StatusText").get("StatusText", "")


def wait_for(predicate, seconds, step=0.5):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def ring_formed(cs):
    """Every node's status line names a master and none lists a host offline."""
    names = "|".join(NAMES.values())
    for c in cs:
        text = show(c, "StatusText").get("StatusText", "")
        if not re.match(rf"master ({names}), next ({names}); no host offline$", text):
            return False
    return True


def alarms(cs, since):
    """The lines on each host since `since` that tell of a host offline or a restarted ring."""
    return {c.name: journal(c, since, grep=r"Broken : |OFFLINE|Reanimate") for c in cs}


def counted(found):
    return ", ".join(f"{k}: {len(v)}" for k, v in found.items())


def stamped(c, since):
    """The node's journal lines since `since`, each with its time (s since the epoch)."""
    text = c.sh(shlex.join(["journalctl", "-u", UNIT, "-o", "json", "--no-pager", "-q",
                            f"--since=@{since:.3f}", "--output-fields=MESSAGE"]),
                check=False).stdout
    entries = [json.loads(line) for line in text.splitlines() if line.strip()]
    return [(int(e["__REALTIME_TIMESTAMP"]) / 1e6, e.get("MESSAGE", "")) for e in entries
            if isinstance(e.get("MESSAGE"), str)]


def stop_took(c):
    """The last stop by systemd's clock: from SIGTERM to the node's end, in s."""
    t = show(c, "ActiveExitTimestampMonotonic", "InactiveEnterTimestampMonotonic")
    return (int(t["InactiveEnterTimestampMonotonic"]) -
            int(t["ActiveExitTimestampMonotonic"])) / 1e6


def restart_took(c):
    """After a restart: (the node's start to its READY=1, the old one's SIGTERM to it, in s;
    that SIGTERM's time in s since the epoch). The containers share this machine's monotonic
    clock."""
    t = show(c, "ActiveExitTimestampMonotonic", "ExecMainStartTimestampMonotonic",
             "ActiveEnterTimestampMonotonic")
    ready, exit_ = int(t["ActiveEnterTimestampMonotonic"]), int(t["ActiveExitTimestampMonotonic"])
    return ((ready - int(t["ExecMainStartTimestampMonotonic"])) / 1e6, (ready - exit_) / 1e6,
            time.time() - time.monotonic() + exit_ / 1e6)


# --- the path ---------------------------------------------------------------------------------
def tools(c, config_text, dropin_text):
    """The stand-ins: sudo (root already), sudoedit, the editor (the test ring's
    configuration), the drop-in editor for `systemctl edit`, and a bounded journalctl -f."""
    c.write(f"{TOOLS}/sudo", '#!/bin/sh\n# Root already.\nexec "$@"\n', 0o755)
    c.write(f"{TOOLS}/sudoedit", '#!/bin/sh\nfor f; do "$SUDO_EDITOR" "$f" || exit 1; done\n',
            0o755)
    c.write(f"{TOOLS}/editor", "#!/bin/sh\ncat >\"$1\" <<'EOF'\n" + config_text + "EOF\n", 0o755)
    c.write(f"{TOOLS}/dropin-editor", "#!/bin/sh\ncat >\"$1\" <<'EOF'\n" + dropin_text +
            "\nEOF\n", 0o755)
    c.write(f"{TOOLS}/journalctl", '#!/bin/sh\n# A journalctl -f follows for two seconds.\n'
            'for a; do case $a in -f|--follow) timeout 2 /usr/bin/journalctl --no-pager "$@"; '
            's=$?; [ $s -eq 124 ] && exit 0; exit $s;; esac; done\n'
            'exec /usr/bin/journalctl --no-pager "$@"\n', 0o755)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--debs", required=True)
    parser.add_argument("--previous", help="folder with the previous version's pulsefold-node")
    parser.add_argument("--cache", default=os.environ.get("PULSEFOLD_TEST_CACHE",
                                                          "/var/cache/pulsefold-test"))
    args = parser.parse_args()
    debs = Path(args.debs).resolve()
    version = subprocess.run(["dpkg-parsechangelog", "-l", str(ROOT / "debian" / "changelog"),
                              "-S", "Version"], capture_output=True, text=True).stdout.strip()
    node_deb = next(iter(sorted(debs.glob(f"pulsefold-node_{version}_*.deb"))), None)
    if node_deb is None:
        print(f"FAILED: no pulsefold-node {version} package in {debs}")
        return 1
    prev_deb = None
    if args.previous:
        prev_deb = next(iter(sorted(Path(args.previous).glob("pulsefold-node_*.deb"))), None)

    if os.geteuid() != 0:
        skip("needs root")
    if not shutil.which("systemd-nspawn"):
        skip("no systemd-nspawn (package systemd-container; scripts/deps test installs it)")

    packages = BASE_PACKAGES + deb_field_names(node_deb, "Depends") + deb_field_names(
        node_deb, "Recommends")
    packages = [p for p in packages if not p.startswith("${")]
    with Step("the Debian 12 root (mmdebstrap, cached)"):
        lower = debian_root(Path(args.cache), packages)

    readme = markdown_blocks(ROOT / "README.md")
    man = [b for p in sorted((ROOT / "docs" / "man").glob("*.scd")) for b in scdoc_blocks(p)]
    metrics_dropin = next(b for b in marked(readme, "admin-dropin") if "--metrics-file" in b.text)

    scratch = Path(tempfile.mkdtemp(prefix="pulsefold-containers."))
    scratch.chmod(0o755)
    tag = f"pfct{os.getpid()}"
    lab = Lab(tag, subnet="192.168.10.0/24")
    cs, procs = [], []
    try:
        for name, address in HOSTS.items():
            lab.host(name, addresses=[address])
        lab.host("hook", addresses=["192.168.10.9"])
        lab.up()

        # chat.example: the README's webhook, a TLS receiver the containers trust.
        cert, key, posts = scratch / "hook.pem", scratch / "hook.key", scratch / "posts"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(key), "-out",
                        str(cert), "-days", "2", "-subj", "/CN=chat.example", "-addext",
                        "subjectAltName=DNS:chat.example"], check=True, capture_output=True)
        procs.append(subprocess.Popen(["ip", "netns", "exec", lab.ns("hook"), "python3", "-c",
                                       admin_path.HOOK, str(cert), str(key), str(posts)]))

        binds = [(str(debs), "/root/out")]
        if prev_deb:
            binds.append((str(prev_deb.parent), "/root/previous"))
        for name in HOSTS:
            c = Container(name, lower, scratch, lab.ns(name), binds)
            cs.append(c)
            tools(c, ring_config(c.address), metrics_dropin.text)
            # the administrator's "yes" to apt's question before a removal
            c.write("/etc/apt/apt.conf.d/99pulsefold-test", 'APT::Get::Assume-Yes "true";\n')
            c.write("/etc/hosts", f"127.0.0.1 localhost\n{c.address} pf{name}\n"
                    "192.168.10.9 chat.example\n")
            bundle = c.root / "etc/ssl/certs/ca-certificates.crt"
            if bundle.exists():
                c.write("/etc/ssl/certs/ca-certificates.crt", bundle.read_text() +
                        cert.read_text())
        server, backup, printer = cs

        with Step("boot three containers (systemd-nspawn -b)"):
            problems = in_parallel(cs, lambda c: c.boot())
            if any(problems):
                skip("; ".join(f"{c.name}: {p}" for c, p in zip(cs, problems) if p))
            version_line = server.sh("systemctl --version | head -1", check=False).stdout.strip()
            check(f"the three containers run systemd ({version_line})", True)

        run_path(cs, readme, man, node_deb, prev_deb, version, posts, metrics_dropin)
    finally:
        for c in cs:
            try:
                c.close()
            except Exception as e:  # the others are closed all the same
                print(f"note: {c.name}: {e}")
        for p in procs:
            p.terminate()
            p.wait(10)
        lab.down()
        shutil.rmtree(scratch, ignore_errors=True)
    print("step times: " + ", ".join(f"{n} {t:.0f} s" for n, t in Step.times))
    print(f"containers: {len(failures)} failed, {len(skipped)} skipped")
    return 1 if failures else SKIP if skipped else 0


def run_path(cs, readme, man, node_deb, prev_deb, version, posts, metrics_dropin):
    server, backup, printer = cs
    install_line = next(line for b in marked(readme, "admin") for line in b.text.splitlines()
                        if "pulsefold-node_" in line and "apt install" in line)
    # A server's lines of a block: the desktop's package is not installed there.
    server_only = lambda b: Block(b.source, b.line, b.lang, b.marks, "\n".join(  # noqa: E731
        x for x in b.text.splitlines() if not x.rstrip().endswith("# on a desktop")))
    first_deb = f"./previous/{prev_deb.name}" if prev_deb else None
    # Server and Printer get the previous version first, for the upgrade below; Backup follows
    # the manual page of this version, which reloads.
    upgraded = [server, printer] if first_deb else []

    with Step("install: nothing starts"):
        for c in cs:
            if c in upgraded:
                r = c.sh(f"apt-get install -y -q {first_deb}", check=False, timeout=180)
                check(f"{c.name}: the previous version installs", r.returncode == 0,
                      r.stderr[-300:])
            else:
                r = c.sh(install_line, check=False, timeout=180)
                check(f"{c.name}: `{install_line.split('#')[0].strip()}` runs as written",
                      r.returncode == 0, (r.stdout + r.stderr)[-300:])
            s = show(c, "UnitFileState", "ActiveState")
            check(f"{c.name}: installed, the unit is neither enabled nor started ({s})",
                  s == {"UnitFileState": "disabled", "ActiveState": "inactive"})
            check(f"{c.name}: /etc/pulsefold is there and empty",
                  c.sh("test -d /etc/pulsefold && test -z \"$(ls -A /etc/pulsefold)\"",
                       check=False).returncode == 0)
        if not first_deb:
            print("skipped: the upgrade: no previous version's package (--previous)")
            skipped.append("the upgrade")

    with Step("enable without a configuration: the Assert names the file"):
        r = printer.sh(f"systemctl enable --now {UNIT}", check=False)
        check("printer: `systemctl enable --now` without a configuration fails",
              r.returncode != 0)
        status = printer.sh(f"systemctl status {UNIT}", check=False).stdout
        lines = [x.strip() for x in status.splitlines() if "ssert" in x][:2]
        print("".join(f"    | {x}\n" for x in lines), end="")
        check("printer: systemctl status names the missing file (AssertPathExists)",
              "AssertPathExists=/etc/pulsefold/Pulsefold.cfg was not met" in status,
              status[-400:])
        check("printer: and the node never ran", "Main PID" not in status, status[-300:])
        printer.sh(f"systemctl disable {UNIT}", check=False)

    with Step("the configuration, the keyed ring through the credential, the firewall"):
        config = marked(readme, "admin")
        cfg_block = next(b for b in config if "sudoedit" in b.text)
        key_block = next(b for b in config if "--generate-key" in b.text)
        fw_block = next(b for b in config if "nftables.d" in b.text)
        man_block = next(b for b in marked(man, "admin") if "--generate-key" in b.text)
        # Server keeps Debian's input chain (policy accept). Printer's drops what it does not
        # allow, as hardened hosts do (loopback and conntrack's replies allowed); Backup's
        # drops all else, replies too: only the README's rules let the ring in.
        for c, extra in ((printer, "\\n\\1iif lo accept\\n\\1ct state established,related accept"),
                         (backup, "\\n\\1iif lo accept")):
            c.sh("sed -i 's/^\\(\\s*\\)type filter hook input priority filter;/&\\n"
                 f"\\1policy drop;{extra}/' /etc/nftables.conf && "
                 "grep -q 'policy drop' /etc/nftables.conf")
        run_block(server, cfg_block)
        run_block(printer, cfg_block)
        run_block(backup, man_block)  # pulsefold-node(1): install, editor, a key of its own
        run_block(server, key_block)
        # The README's other-hosts block: the same key to the members, never loosened.
        the_key = server.sh("sudo cat /etc/pulsefold/Pulsefold.key").stdout
        for c in (backup, printer):
            c.sh("umask 077 && cat >/etc/pulsefold/Pulsefold.key", input=the_key)
        for c in cs:
            run_block(c, fw_block)
            c.sh("systemctl enable -q nftables")  # the README's admin-live line
            st = c.sh("stat -c '%U %a' /etc/pulsefold/Pulsefold.key").stdout.strip()
            check(f"{c.name}: the key is root's with mode 600 ({st})", st == "root 600")
        for c in cs:
            chain = c.sh("nft list chain inet filter input", check=False).stdout
            policy = re.search(r"policy (\w+)", chain)
            rules = [x.strip() for x in chain.splitlines() if "accept" in x]
            print(f"    | {c.name}: policy {policy.group(1) if policy else '?'}: " +
                  "; ".join(rules))
            check(f"{c.name}: the README's rules are loaded", "Pulsefold answers" in chain, chain)
        check("the input policies: accept on server, drop on backup and printer",
              [re.search(r"policy (\w+)", c.sh("nft list chain inet filter input",
                                                check=False).stdout).group(1) for c in cs]
              == ["accept", "drop", "drop"])

    live = marked(readme, "admin-live")
    service_block = next(b for b in live if "enable --now" in b.text)
    man_live = next(b for b in marked(man, "admin-live") if "enable --now" in b.text)
    with Step("start: the README's and the manual's service blocks, all three at once"):
        t0 = time.time()
        in_parallel([(server, service_block), (backup, man_live), (printer, service_block)],
                    lambda cb: run_block(*cb))
        check("the ring forms on all three (each status line names a master, no host offline)",
              wait_for(lambda: ring_formed(cs), 20),
              "; ".join(show(c, "StatusText")["StatusText"] for c in cs))
        for c in cs:
            s = show(c, "ActiveState", "Type", "User", "StatusText", "MainPID")
            print(f"    | {c.name}: {s}")
            check(f"{c.name}: active, Type=notify", s.get("ActiveState") == "active"
                  and s.get("Type") == "notify")
            uid = c.sh(f"stat -c %u /proc/{s.get('MainPID', '0')}", check=False).stdout.strip()
            check(f"{c.name}: the node runs as a dynamic user of systemd's (uid {uid})",
                  uid.isdigit() and 61184 <= int(uid) <= 65519)
            ignoring = journal(c, t0, grep="Ignoring|key error|without a key")
            check(f"{c.name}: the keyed ring drops nothing of a member's", not ignoring,
                  " | ".join(ignoring[:3]))
        time.sleep(3)
        quiet = time.time()
        time.sleep(5)
        found = alarms(cs, quiet)
        check(f"a running ring raises no alarm in 5 s ({counted(found)})",
              not any(found.values()), str(found))
        idle = {c.name: journal(c, quiet) for c in cs}
        check(f"and prints nothing while nothing happens ({counted(idle)} lines)",
              not any(idle.values()), str(idle))
        for c in cs:
            t = show(c, "ExecMainStartTimestampMonotonic", "ActiveEnterTimestampMonotonic")
            ready = (int(t.get("ActiveEnterTimestampMonotonic", 0)) -
                     int(t.get("ExecMainStartTimestampMonotonic", 0))) / 1e6
            note(f"{c.name}: READY {ready:.2f} s after the node started (Type=notify)")
        status = server.sh(f"systemctl status {UNIT}", check=False).stdout
        print("".join(f"    | {x}\n" for x in status.splitlines()[:8]), end="")

    if prev_deb:
        with Step(f"upgrade from {prev_deb.name} with the ring running"):
            t0 = time.time()
            for c in upgraded:
                before = show(c, "MainPID")["MainPID"]
                r = c.sh(install_line, check=False, timeout=180)
                check(f"{c.name}: `{install_line.split('#')[0].strip()}` upgrades",
                      r.returncode == 0, (r.stdout + r.stderr)[-400:])
                s = show(c, "ActiveState", "MainPID")
                got = c.sh("pulsefold-node --version", check=False).stdout.strip()
                check(f"{c.name}: {got}, restarted and active",
                      got.endswith(version) and s["ActiveState"] == "active"
                      and s["MainPID"] != before, str(s))
                check(f"{c.name}: the configuration and the key are kept",
                      c.sh("test -s /etc/pulsefold/Pulsefold.cfg && "
                           "test -s /etc/pulsefold/Pulsefold.key", check=False).returncode == 0)
                time.sleep(2)
            check("the ring is formed after the upgrade", wait_for(lambda: ring_formed(cs), 15))
            # The previous version's node ends at once on SIGTERM, the token with it when it
            # holds it: what its stop does is that version's.
            found = alarms(cs, t0)
            note(f"alarms during the restarts that stop the previous version: {counted(found)}"
                 + "".join(f"\n    | {k}: {x}" for k, v in found.items() for x in v))

    # The next upgrade: this version's stop and start, restarted by the same postinst.
    with Step("an upgrade from this version (apt reinstall) with the ring running"):
        t0 = time.time()
        for c in cs:
            before = show(c, "MainPID")["MainPID"]
            line = f"apt-get install -q --reinstall ./out/{node_deb.name}"
            r = c.sh(line, check=False, timeout=180)
            s = show(c, "ActiveState", "MainPID")
            check(f"{c.name}: `{line}`: restarted and active", r.returncode == 0 and
                  s["ActiveState"] == "active" and s["MainPID"] != before,
                  f"{(r.stdout + r.stderr)[-300:]} {s}")
            time.sleep(1)
        check("the ring is formed after the upgrade", wait_for(lambda: ring_formed(cs), 15))
        time.sleep(2)  # a lost token would show as a Reanimate by now
        found = alarms(cs, t0)
        check(f"the upgrade's restarts raised no alarm ({counted(found)})",
              not any(found.values()), str(found))

    with Step("stop and start: the token handed on"):
        # Backup is stopped while it is master (it holds the token or hands it on).
        held = wait_for(lambda: show(backup, "StatusText").get("StatusText", "").startswith(
            "master Backup,"), 5, 0.02)
        t0 = time.time()
        r = backup.sh(f"systemctl stop {UNIT}", check=False)
        check("backup: systemctl stop", r.returncode == 0)
        status = backup.sh(f"systemctl status {UNIT}", check=False).stdout
        check("backup: a stopped unit shows no Status: line (no ring)",
              "Status:" not in status and "inactive (dead)" in status, status[-500:])
        st = show(backup, "StatusText")
        check("backup: and its StatusText is empty", st.get("StatusText", "") == "", str(st))
        took = stop_took(backup)
        # The hand-over's bound is Retry x Receive Timeout (250 ms here); systemd's own
        # handling comes on top.
        check(f"backup: stopped {'as master ' if held else ''}in {took * 1000:.0f} ms by "
              "systemd's clock (under 2 s)", 0 <= took < 2)
        # A stopped member is gone, so its peers list it offline: that is true, not a false
        # alarm. What a stop must not do is lose the token (a Reanimate) or make a peer name a
        # healthy host.
        time.sleep(4)
        found = alarms([server, printer], t0)
        print("".join(f"    | {k}: {x}\n" for k, v in found.items() for x in v), end="")
        lost = [x for v in found.values() for x in v if "Reanimate" in x]
        check("no Reanimate on the peers after the stop: the token was handed on", not lost,
              " | ".join(lost))
        others = [x for v in found.values() for x in v if "Reanimate" not in x and
                  not re.search(r"(to Backup|Backup OFFLINE)$", x)]
        check("the peers name Backup only (the host that is gone)", not others,
              " | ".join(others))
        check("the peers' ring goes on with Backup offline", wait_for(lambda: all(
            re.match(r"master (Server|Printer), next (Server|Printer); offline: Backup$",
                     show(c, "StatusText").get("StatusText", "")) for c in (server, printer)),
            5), "; ".join(show(c, "StatusText").get("StatusText", "") for c in cs))
        t1 = time.time()
        check("backup: systemctl start", backup.sh(f"systemctl start {UNIT}").returncode == 0)
        check("backup: back in the ring", wait_for(lambda: ring_formed(cs), 15))
        connected = {c.name: journal(c, t1, grep="Connected : ") for c in (server, printer)}
        note(f"'Connected' lines on the peers after the start: {counted(connected)}")

    with Step("6 restarts of a member (systemctl restart)"):
        marks, took = [], []
        for _ in range(6):
            time.sleep(1.5 + random.random())  # another moment of the round each time
            # (systemd allows 5 starts in 10 s; reset-failed forgets them, as these are not
            # a restart loop)
            backup.sh(f"systemctl reset-failed {UNIT}", check=False)
            marks.append(time.time())
            r = backup.sh(f"systemctl restart {UNIT}", check=False)
            check("backup: systemctl restart", r.returncode == 0, r.stderr[-300:])
            took.append(restart_took(backup))
        check("the ring is formed after the restarts", wait_for(lambda: ring_formed(cs), 15))
        time.sleep(3)  # a lost token would show as a Reanimate by now
        lines = [x for c in (server, printer) for x in stamped(c, marks[0])]
        bypassed = sum(1 for i, m in enumerate(marks) if any(
            m <= t < (marks[i + 1] if i + 1 < len(marks) else float("inf")) and
            x.startswith("log: ") and "Broken : " in x for t, x in lines))
        reanimated = [x for _, x in lines if "Reanimate" in x and x.startswith("log: ")]
        # When the peers' lines came, from the SIGTERM of the restart before them.
        for t, x in sorted(lines):
            if x.startswith("log: ") and ("Broken : " in x or "Connected : " in x):
                i = max(j for j, m in enumerate(marks) if m <= t)
                print(f"    | restart {i + 1}: at +{(t - took[i][2]) * 1000:.0f} ms (ready "
                      f"again at +{took[i][1] * 1000:.0f} ms): {x.split(' - ')[-1]}")
        # A member stopped when its turn is next takes the token and hands it on first, so the
        # port a restart leaves closed for a moment is never handed the token; at most one
        # bypass leaves a loaded machine its slack.
        check(f"at most one of the 6 restarts was followed by a bypass on a peer ({bypassed})",
              bypassed <= 1)
        check(f"no Reanimate on the peers after 6 restarts ({len(reanimated)})",
              not reanimated, " | ".join(reanimated))
        starts = sorted(t[0] for t in took)
        print("    | start to ready (listening): " + ", ".join(f"{t[0] * 1000:.0f}" for t in took)
              + " ms; stop begun to ready again: " +
              ", ".join(f"{t[1] * 1000:.0f}" for t in took) + " ms")
        # Ready comes once both endpoints are open. The target is 100 ms; the bound leaves a
        # loaded machine its slack but not the desktop's one-second start-up timer.
        check(f"backup: ready within 500 ms of each start (median {starts[2] * 1000:.0f} ms)",
              starts[-1] < 0.5)

    with Step("systemctl reload: the changed file taken in place"):
        t0 = time.time()
        pid = show(backup, "MainPID")["MainPID"]
        good = backup.sh("cat /etc/pulsefold/Pulsefold.cfg").stdout
        changed = re.sub(r"(#Heartbeat Intervall\n)\d+", r"\g<1>500", good.replace(
            "192.168.10.3=Printer", "192.168.10.3=Printer-B"))
        bad = re.sub(r"(#Port\n)(\d+)\n", r"\1\2 \n", good)
        for text, what in ((changed, "a changed alias and heartbeat"), (bad, "a broken file"),
                           (good, "the file as before")):
            backup.sh("cat >/etc/pulsefold/Pulsefold.cfg", input=text)
            t = time.time()
            r = backup.sh(f"systemctl reload {UNIT}", check=False)
            s = show(backup, "MainPID", "ActiveState")
            check(f"backup: {what}: systemctl reload exits 0, the same process goes on",
                  r.returncode == 0 and s == {"MainPID": pid, "ActiveState": "active"},
                  f"status {r.returncode}: {(r.stdout + r.stderr).strip()[-200:]} {s}")
            # (ExecReload's kill returns at once: systemctl reload may return before the node
            # has read the file)
            if text is changed:
                note("backup: the reload was "
                     f"{'' if 'Printer-B' in s_text(backup) else 'not yet '}taken when "
                     "systemctl reload returned")
                check("backup: the new alias is in its status line", wait_for(
                    lambda: "next Printer-B;" in s_text(backup), 5),
                    show(backup, "StatusText")["StatusText"])
                check("backup: the journal says it reloaded", wait_for(
                    lambda: journal(backup, t, grep="reloaded /etc/pulsefold/Pulsefold.cfg"), 5))
            elif text is bad:
                reason = "a blank follows the digits"
                check("backup: the broken file is refused with the reason at error priority",
                      wait_for(lambda: any(reason in e and "reload refused" in e
                                           for e in journal(backup, t, priority="err")), 5),
                      " | ".join(journal(backup, t)))
                st = show(backup, "StatusText")["StatusText"]
                print(f"    | status line: {st}")
        check("the ring is formed with the file as before", wait_for(lambda: ring_formed(cs), 5))
        time.sleep(2)
        found = alarms(cs, t0)
        check(f"the reloads raised no alarm ({counted(found)})", not any(found.values()),
              str(found))

    with Step("the README's key change, each step followed by systemctl reload"):
        keys = marked(readme, "admin")
        new_block = next(b for b in keys if "Pulsefold.key.new" in b.text and
                         "--generate-key" in b.text)
        steps = [next(b for b in keys if f"# step {n}:" in b.text) for n in (1, 2, 3)]
        t0 = time.time()
        old_key = server.sh("cat /etc/pulsefold/Pulsefold.key").stdout
        run_block(server, new_block)
        new_key = server.sh("cat /etc/pulsefold/Pulsefold.key.new").stdout
        for c in (backup, printer):  # the README's other-hosts copy
            c.sh("umask 077 && cat >/etc/pulsefold/Pulsefold.key.new", input=new_key)
        for n, block in enumerate(steps, 1):
            for c in cs:
                run_block(c, block)
                t = time.time()
                r = c.sh(f"systemctl reload {UNIT}", check=False)
                check(f"{c.name}: step {n}: systemctl reload", r.returncode == 0,
                      (r.stdout + r.stderr)[-300:])
                check(f"{c.name}: step {n}: the node reloaded", wait_for(
                    lambda: journal(c, t, grep="pulsefold-node: reloaded "), 5))
            time.sleep(1)  # the token goes round under this step's keys
        handed = "/run/pulsefold-node/key/Pulsefold.key"
        for c in cs:
            st = c.sh("stat -c '%U %a' /etc/pulsefold/Pulsefold.key").stdout.strip()
            check(f"{c.name}: the key file holds the new key alone, root's with mode 600 ({st})",
                  c.sh("cat /etc/pulsefold/Pulsefold.key").stdout == new_key != old_key and
                  st == "root 600")
            same = c.sh(f"cmp -s /etc/pulsefold/Pulsefold.key {handed}", check=False)
            check(f"{c.name}: the reload handed it to the node ({handed})", same.returncode == 0)
            errors = journal(c, t0, priority="err")
            check(f"{c.name}: no error in the journal during the change", not errors,
                  " | ".join(errors[:3]))
        check("the ring is formed under the new key", wait_for(lambda: ring_formed(cs), 5))
        time.sleep(2)
        found = alarms(cs, t0)
        check(f"the key change raised no alarm ({counted(found)})", not any(found.values()),
              str(found))
        ignoring = {c.name: journal(c, t0, grep="Ignoring ") for c in cs}
        check(f"and no node ignored a member ({counted(ignoring)})",
              not any(ignoring.values()), str(ignoring))

    with Step("a configuration error: the reason in the journal and the status"):
        good = backup.sh("cat /etc/pulsefold/Pulsefold.cfg").stdout
        bad = re.sub(r"(#Port\n)(\d+)\n", r"\1\2 \n", good)
        backup.sh("cat >/etc/pulsefold/Pulsefold.cfg", input=bad)
        t0 = time.time()
        backup.sh(f"systemctl restart {UNIT}", check=False)
        wait_for(lambda: show(backup, "ActiveState")["ActiveState"] == "failed", 10)
        s = show(backup, "ActiveState", "ExecMainStatus", "StatusText", "NRestarts")
        print(f"    | {s}")
        reason = "a blank follows the digits"
        check("backup: the unit failed with status 78, not restarted",
              s["ActiveState"] == "failed" and s["ExecMainStatus"] == "78")
        check("backup: the status line gives the reason", reason in s["StatusText"], str(s))
        errs = journal(backup, t0, priority="err")
        check("backup: the journal has the reason at error priority",
              any(reason in e for e in errs), " | ".join(errs))
        backup.sh("cat >/etc/pulsefold/Pulsefold.cfg", input=good)
        backup.sh(f"systemctl reset-failed {UNIT}; systemctl start {UNIT}")
        check("the ring is formed again", wait_for(lambda: ring_formed(cs), 15))

    with Step("a key file others may read: refused, once, with the remedy"):
        backup.sh("chmod 644 /etc/pulsefold/Pulsefold.key")
        t0 = time.time()
        backup.sh(f"systemctl restart {UNIT}", check=False)
        wait_for(lambda: show(backup, "ActiveState")["ActiveState"] == "failed", 10)
        s = show(backup, "ActiveState", "ExecMainStatus", "NRestarts")
        errs = journal(backup, t0, priority="err")
        print("".join(f"    | {x}\n" for x in errs[:2]), end="")
        check("backup: status 78, not restarted, the remedy at error priority",
              s["ExecMainStatus"] == "78" and s["NRestarts"] == "0" and any(
                  '"chmod 600 /etc/pulsefold/Pulsefold.key"; exiting with status 78' in e
                  for e in errs), f"{s} {errs}")
        backup.sh("chmod 600 /etc/pulsefold/Pulsefold.key")
        backup.sh(f"systemctl reset-failed {UNIT}; systemctl start {UNIT}")
        check("the ring is formed again", wait_for(lambda: ring_formed(cs), 15))

    with Step("the watchdog: a stopped node is killed and restarted"):
        # A drop-in shortens the unit's 30 s, to keep the test short; the node takes the time
        # systemd gives it (WATCHDOG_USEC) and keeps alive at half of it.
        dropin = "/etc/systemd/system/pulsefold-node.service.d/test-watchdog.conf"
        server.write(dropin, "[Service]\nWatchdogSec=4s\n")
        server.sh(f"systemctl daemon-reload && systemctl restart {UNIT}")
        check("the ring is formed with the shorter watchdog", wait_for(lambda: ring_formed(cs), 15))
        s = show(server, "MainPID", "NRestarts", "WatchdogUSec")
        server.sh(f"kill -STOP {s['MainPID']}")
        t0 = time.monotonic()
        ok = wait_for(lambda: show(server, "MainPID")["MainPID"] not in ("0", s["MainPID"]) and
                      show(server, "ActiveState")["ActiveState"] == "active", 60, 1)
        after = show(server, "MainPID", "NRestarts", "ActiveState")
        check(f"server: SIGSTOP: killed by the watchdog ({s['WatchdogUSec']}) and restarted "
              f"after {time.monotonic() - t0:.0f} s ({after})",
              ok and int(after["NRestarts"]) > int(s["NRestarts"]))
        lines = server.sh(f"journalctl -u {UNIT} --no-pager -q -o cat | grep -i watchdog",
                          check=False).stdout.strip()
        print(f"    | {lines.splitlines()[-1] if lines else ''}")
        check("server: the journal tells of the watchdog", "atchdog" in lines)
        check("the ring is formed again", wait_for(lambda: ring_formed(cs), 15))
        server.sh(f"rm {dropin} && systemctl daemon-reload && systemctl restart {UNIT}")
        w = show(server, "WatchdogUSec")["WatchdogUSec"]
        check(f"server: the unit's own watchdog again ({w})", w == "30s")
        check("the ring is formed again", wait_for(lambda: ring_formed(cs), 15))

    with Step("metrics through node_exporter's textfile collector; the webhook"):
        # (systemctl edit wants a terminal: script(1) gives it one)
        r = printer.sh(f"SYSTEMD_EDITOR={TOOLS}/dropin-editor script -qec "
                       f"'sudo systemctl edit {UNIT}' /dev/null", check=False)
        check("printer: `sudo systemctl edit pulsefold-node` takes the README's drop-in",
              r.returncode == 0, r.stderr[-300:])
        printer.sh(f"systemctl restart {UNIT}")
        link = next(b for b in marked(readme, "admin") if "node-exporter" in b.text)
        run_block(printer, link)
        scrape = lambda: printer.sh("curl -s http://127.0.0.1:9100/metrics",  # noqa: E731
                                    check=False).stdout
        check("printer: node_exporter serves the node's metrics",
              wait_for(lambda: "pulsefold_up 1" in scrape() and
                       "node_textfile_scrape_error 0" in scrape(), 20), scrape()[-300:])
        text = scrape()
        for line in text.splitlines():
            if line.startswith(("pulsefold_up", "pulsefold_host_up", "pulsefold_handovers")):
                print(f"    | {line}")
        check("printer: every member up in the metrics", len(re.findall(
            r'^pulsefold_host_up\{.*\} 1$', text, re.M)) == 3, text[-500:])
        # The files the drop-in names hold what the README shows: every metric and no other,
        # and the status file's keys.
        wanted = {n for b in marked(readme, "admin-metrics")
                  for n in re.findall(r"^(pulsefold_\w+)", b.text, re.M)}
        written = set(re.findall(r"^(pulsefold_\w+)[{ ]", text, re.M))
        check(f"printer: the metrics are the {len(wanted)} the README shows, no more, no less",
              bool(wanted) and written == wanted,
              f"missing: {sorted(wanted - written)}, not shown: {sorted(written - wanted)}")
        status_path = re.search(r"--status-json\s+(\S+)", metrics_dropin.text).group(1)
        example = marked(readme, "admin-status")
        got = printer.sh(f"cat {status_path}", check=False).stdout
        try:
            keys = admin_path.json_keys(json.loads(got))
        except ValueError:
            keys = None
        check("printer: the status file has the keys the README shows", len(example) == 1 and
              keys == admin_path.json_keys(json.loads(example[0].text)), f"file: {keys}")
        # The webhook: Backup stops, and Printer posts its offline event to chat.example.
        backup.sh(f"systemctl stop {UNIT}")
        check("printer: the README's webhook posted Backup's offline event to chat.example",
              wait_for(lambda: posts.exists() and b'"offline"' in posts.read_bytes(), 20),
              posts.read_text() if posts.exists() else "nothing posted")
        backup.sh(f"systemctl start {UNIT}")
        printer.sh(f"systemctl stop {UNIT}")
        text = scrape()
        check("printer: stopped, node_exporter serves no pulsefold metric and "
              "node_textfile_scrape_error 1", "node_textfile_scrape_error 1" in text and
              not re.search(r"^pulsefold_", text, re.M), text[-300:])
        printer.sh(f"systemctl start {UNIT}")
        check("the ring is formed again", wait_for(lambda: ring_formed(cs), 15))

    with Step("reboot all three: the ring is back"):
        for c in cs:
            c.sh("systemctl reboot", check=False, timeout=10)
        codes = [c.wait_exit(60) for c in cs]
        check(f"the containers went down for a reboot (systemd-nspawn: {codes})",
              all(code == 133 for code in codes))
        problems = in_parallel(cs, lambda c: c.boot())
        check("the three booted again", not any(problems), str(problems))
        check("the enabled service started at boot and the ring is back",
              wait_for(lambda: ring_formed(cs), 30),
              "; ".join(show(c, "StatusText").get("StatusText", "") for c in cs))
        rules = backup.sh("nft list ruleset", check=False).stdout
        check("backup: nftables loaded its rules and the README's at boot",
              "Pulsefold ring" in rules and "policy drop" in rules)
        time.sleep(3)  # the first node to start restarts the heartbeat: that is no alarm
        quiet = time.time()
        time.sleep(5)
        found = alarms(cs, quiet)
        check(f"after the reboot, no alarm in 5 s ({counted(found)})", not any(found.values()),
              str(found))

    with Step("journalctl -p warning"):
        for c in cs:
            lines = c.sh(f"journalctl -p warning -u {UNIT} --no-pager -q -o cat -b",
                         check=False).stdout.splitlines()
            print(f"    | {c.name}: {len(lines)} lines since the boot" +
                  "".join(f"\n    |   {x}" for x in lines[:6]))
            check(f"{c.name}: nothing at warning priority since the boot", not lines)

    with Step("systemd-analyze security"):
        out = server.sh(f"systemd-analyze security --no-pager {UNIT}", check=False).stdout
        m = re.search(r"Overall exposure level for \S+: (\d+\.\d+) (\S+)", out)
        print(f"    | {m.group(0) if m else out[-200:]}")
        check("the running unit's exposure is 2.0 or below", m and float(m.group(1)) <= 2.0)

    with Step("uninstall: the README's commands, then nothing is left"):
        uninstall = marked(readme, "admin-uninstall")
        state = server.sh("ls /var/lib/private/pulsefold", check=False).stdout.split()
        check(f"server: the state folder was in use ({' '.join(state)})", bool(state))
        for c in cs:
            for b in uninstall:
                run_block(c, server_only(b))
            left = c.sh("for p in /etc/pulsefold /var/lib/pulsefold /var/lib/private/pulsefold "
                        "/run/pulsefold-node /etc/systemd/system/pulsefold-node.service.d "
                        "/var/lib/prometheus/node-exporter/pulsefold.prom "
                        "/etc/nftables.d/pulsefold.nft /lib/systemd/system/pulsefold-node.service "
                        "/etc/systemd/system/multi-user.target.wants/pulsefold-node.service; do "
                        "if [ -e $p ] || [ -L $p ]; then echo $p; fi; done", check=False).stdout
            check(f"{c.name}: nothing is left", not left.split(), " ".join(left.split()))
            known = c.sh("dpkg-query -W -f '${db:Status-Abbrev}${Package}\\n' 'pulsefold*' "
                         "2>/dev/null | grep -v '^un' || true", check=False).stdout.strip()
            check(f"{c.name}: dpkg knows no pulsefold package", not known, known)
            check(f"{c.name}: systemd knows no pulsefold-node unit",
                  show(c, "LoadState").get("LoadState") == "not-found")
        r = printer.sh(install_line, check=False, timeout=180)
        s = show(printer, "UnitFileState", "ActiveState")
        check(f"printer: installed again, nothing starts and nothing of before is back ({s})",
              r.returncode == 0 and s == {"UnitFileState": "disabled", "ActiveState": "inactive"}
              and printer.sh("test -z \"$(ls -A /etc/pulsefold)\" && "
                             "test ! -e /var/lib/private/pulsefold", check=False).returncode == 0)


if __name__ == "__main__":
    sys.exit(main())

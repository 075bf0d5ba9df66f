#!/usr/bin/env python3
"""The administrator's path as README.md and pulsefold-node(1) give it, run for real.

The shell blocks an administrator types are marked in the documents themselves:

  README.md            ```sh admin                 run here, in order
                       ```sh admin-live REASON     not run here (REASON: systemd, network, ...)
                       ```sh admin-uninstall       run last, after the checks: nothing may be left
                       ```ini admin-dropin         a drop-in for pulsefold-node.service
                       ```prom admin-metrics       every metric the node's file holds, and no other
                       ```json admin-status        the keys of the status file (--status-json)
                       ```yaml admin-rules         Prometheus rules: packaging/alerts.test.yml
  docs/man/*.scd       "; admin" or "; admin-live REASON" on the line before a ``` block

A marked block is picked up as it stands: adding one to a document adds it to this test.

Everything runs as root on the lab's test network (tests/lab/netlab.py): the ring's hosts are
192.168.10.1 (Server, a member that sends to the firewall) and 192.168.10.3 (Printer, the host
the administrator works on), and an outsider at 10.99.0.5 behind a router. The administrator's host is a
sandbox: its own mount namespace in which /etc, /usr, /var and /run are overlays on this
machine's, so `apt install`, the key, the firewall files and the drop-ins land there and
nowhere else. `sudo` and `sudoedit` are stand-ins (this runs as root; the editor writes the
test ring's configuration). No systemd runs here: packaging/containers.py runs the service
under a real one. Here `systemd-analyze verify` checks each drop-in with the unit, and
systemd's part (the user of its own, the credentials, the working and runtime folders, the
environment) is played only for what a real run cannot show: the metrics the node writes as it
stops, which systemd removes with its runtime folder at once.

Usage: admin_path.py --debs DIR (the folder with the two .deb files)
"""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "tests" / "lab"))
from netlab import Lab  # noqa: E402

RING_PORT = 47111
SERVICE_UID = 61999  # stands in for systemd's DynamicUser
OVERLAYS = ("/etc", "/usr", "/var", "/run")
# Blocks that use one of these must say whether they run here (admin) or not (admin-live).
ADMIN_WORDS = re.compile(r"\b(systemctl|journalctl|nft|ufw|firewall-cmd|sudoedit)\b|"
                         r"\bapt(-get)? (install|remove|purge)|--generate-key|/etc/pulsefold")

failures = []


def check(what, ok, detail=""):
    print(("ok: " if ok else "FAILED: ") + what + (f" ({detail})" if detail and not ok else ""))
    if not ok:
        failures.append(what)
    return ok


# --- the blocks ------------------------------------------------------------------------------
class Block:
    def __init__(self, source, line, lang, marks, text):
        self.source, self.line, self.lang, self.marks, self.text = source, line, lang, marks, text

    @property
    def where(self):
        return f"{self.source}:{self.line}"

    def first(self, n=60):
        return self.text.strip().splitlines()[0][:n]


def markdown_blocks(path):
    blocks, lines = [], path.read_text().splitlines()
    i = 0
    while i < len(lines):
        m = re.match(r"^```(\S*)\s*(.*)$", lines[i])
        if not m:
            i += 1
            continue
        start, body = i + 1, []
        i += 1
        while i < len(lines) and not lines[i].startswith("```"):
            body.append(lines[i])
            i += 1
        blocks.append(Block(path.name, start, m.group(1), m.group(2).split(), "\n".join(body)))
        i += 1
    return blocks


def scdoc_blocks(path):
    blocks, lines = [], path.read_text().splitlines()
    for i, line in enumerate(lines):
        if line != "```" or i == 0:
            continue
        m = re.match(r"^;\s*(admin\S*)(.*)$", lines[i - 1])
        if not m:
            continue
        body = []
        for line2 in lines[i + 1:]:
            if line2 == "```":
                break
            body.append(line2)
        blocks.append(Block(path.name, i + 1, "sh", [m.group(1)] + m.group(2).split(),
                            "\n".join(body)))
    return blocks


def marked(blocks, mark):
    return [b for b in blocks if b.marks[:1] == [mark]]


# --- the test network and the sandbox -------------------------------------------------------
class Sandbox:
    """The administrator's host: overlays over this machine's /etc, /usr, /var and /run, kept
    in a tmpfs of its own, entered anew (with the host's network namespace) for each command."""

    def __init__(self, scratch, name, netns):
        self.dir = scratch / name
        self.dir.mkdir()
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", f"pf-{name}", str(self.dir)],
                       check=True)
        try:
            for top in OVERLAYS:
                for sub in ("upper", "work"):
                    (self.dir / sub / top.strip("/")).mkdir(parents=True)
            self.netns = netns
            self.work = self.dir / "cwd"  # the administrator's working folder
            self.work.mkdir()
        except BaseException:
            self.close()
            raise

    def close(self):
        subprocess.run(["umount", "-l", str(self.dir)], check=False)

    def command(self, argv):
        mounts = " && ".join(
            f"mount -t overlay pf-sandbox -o lowerdir={t},upperdir={self.dir}/upper{t},"
            f"workdir={self.dir}/work{t} {t}" for t in OVERLAYS)
        return ["unshare", "--mount", "--propagation", "private", "nsenter",
                f"--net=/run/netns/{self.netns}", "sh", "-c", mounts + ' && exec "$@"', "sandbox"
                ] + list(argv)

    def run(self, argv, env=None, timeout=120, **kw):
        return subprocess.run(self.command(argv), env=env, timeout=timeout, text=True,
                              capture_output=True, **kw)

    def path(self, p):
        """Where a file the sandbox wrote lies in this machine's view (the upper layer)."""
        return self.dir / "upper" / p.lstrip("/")


def shims(scratch, editor_text):
    """sudo and sudoedit for root, and the editor that writes the test ring's configuration."""
    d = scratch / "shims"
    d.mkdir()
    (d / "sudo").write_text('#!/bin/sh\n# This runs as root already.\nexec "$@"\n')
    (d / "sudoedit").write_text('#!/bin/sh\nfor f; do "$SUDO_EDITOR" "$f" || exit 1; done\n')
    (d / "editor").write_text("#!/bin/sh\ncat >\"$1\" <<'EOF'\n" + editor_text + "EOF\n")
    for f in d.iterdir():
        f.chmod(0o755)
    return d


def ring_config(own_ip, interval=400, timeout=250):
    return "\n".join([
        "#Serverlist", "192.168.10.1,192.168.10.2,192.168.10.3", "#IP", own_ip, "#Port",
        str(RING_PORT), "#Heartbeat Intervall", str(interval), "#Receive Timeout", str(timeout),
        "#Show Message", "Y", "#Message Time", "3000", "#Net Name", "Office", "#Retry", "1",
        "#Aliases", "192.168.10.1=Server", "192.168.10.2=Backup", "192.168.10.3=Printer"]) + "\n"


def run_blocks(box, blocks, env, after=None):
    """Runs the blocks in order; `after(block)` follows each one."""
    ok = True
    for b in blocks:
        print(f"--- {b.where}: {b.first()}")
        r = box.run(["bash", "-euo", "pipefail", "-c", b.text], env=env, cwd=str(box.work))
        out = (r.stdout + r.stderr).strip()
        if out:
            print("\n".join("  | " + line for line in out.splitlines()[-15:]))
        ok &= check(f"{b.where} runs as written", r.returncode == 0, f"status {r.returncode}")
        if after:
            after(b)
    return ok


KEY_LINE = re.compile(r"[A-Za-z0-9+/]{43}=")


def key_file_state(path):
    """The key file as a node would find it: (its lines, mode, owner), or None."""
    if not path.exists():
        return None
    st = path.stat()
    return tuple(path.read_text().splitlines()), st.st_mode & 0o777, st.st_uid


def check_rotation(states):
    """The key file over the README's blocks, each change once: one key A, then A and B, B and
    A, B alone; every one of them root's, mode 600, of key lines only."""
    lines = [s[0] for s in states]
    check("the README's key change goes OLD, OLD+NEW, NEW+OLD, NEW in the key file",
          len(lines) == 4 and len(lines[0]) == 1 and lines[0][0] != lines[3][0] and
          lines[1:] == [lines[0] + lines[3], lines[3] + lines[0], lines[3]],
          " -> ".join(str(len(x)) + " lines" for x in lines))
    check("the key file is root's, mode 600, key lines only, after every step",
          all(mode == 0o600 and uid == 0 and all(KEY_LINE.fullmatch(x) for x in text)
              for text, mode, uid in states),
          ", ".join(f"{oct(m)} uid {u}" for _, m, u in states))


# --- systemd's part -------------------------------------------------------------------------
def unit_settings(texts):
    """The [Service] settings of a unit and its drop-ins in order; an empty assignment resets a
    list, as systemd does. Values keep their order; line continuations are joined."""
    settings = {}
    for text in texts:
        section = ""
        for line in re.sub(r"\\\n\s*", " ", text).splitlines():
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
                continue
            key, _, value = line.partition("=")
            values = settings.setdefault((section, key.strip()), [])
            if value.strip() == "":
                values.clear()
            else:
                values.append(value.strip())
    return settings


def start_service(box, unit_texts, log, env_extra=None):
    """Starts pulsefold-node as pulsefold-node.service would: as a user of its own, in its working
    folder, with its credentials, runtime folder and environment. Returns the process."""
    s = unit_settings(unit_texts)
    get = lambda key: s.get(("[Service]", key), [])  # noqa: E731
    workdir = get("WorkingDirectory")[-1]
    creds = box.dir / "credentials"
    shutil.rmtree(creds, ignore_errors=True)
    creds.mkdir()
    fallback = dict(v.split(":", 1) for v in get("SetCredential"))
    for v in get("LoadCredential"):
        name, source = v.split(":", 1)
        got = box.run(["cat", source])
        data = got.stdout if got.returncode == 0 else fallback.get(name)
        assert data is not None, f"systemd would fail the start: no credential {name}"
        (creds / name).write_text(data)
        (creds / name).chmod(0o400)
        os.chown(creds / name, SERVICE_UID, SERVICE_UID)
    os.chown(creds, SERVICE_UID, SERVICE_UID)
    creds.chmod(0o500)
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8",
           "CREDENTIALS_DIRECTORY": str(creds)}
    prepare = []
    for name in get("RuntimeDirectory"):
        mode = (get("RuntimeDirectoryMode") or ["0755"])[-1]
        prepare.append(f"install -d -m {mode} -o {SERVICE_UID} -g {SERVICE_UID} /run/{name}")
        env["RUNTIME_DIRECTORY"] = f"/run/{name}"
    for v in get("Environment"):
        for word in shlex.split(v):
            k, _, val = word.partition("=")
            env[k] = val
    env.update(env_extra or {})
    argv = [re.sub(r"\$\{(\w+)\}", lambda m: env.get(m.group(1), ""), w)
            for w in shlex.split(get("ExecStart")[-1])]
    script = " && ".join(prepare + [f"cd {shlex.quote(workdir)}", 'exec "$@"']) if prepare else \
        f'cd {shlex.quote(workdir)} && exec "$@"'
    cmd = box.command(["sh", "-c", script, "service", "setpriv", f"--reuid={SERVICE_UID}",
                       f"--regid={SERVICE_UID}", "--clear-groups", "--no-new-privs",
                       "env", "-i"] + [f"{k}={v}" for k, v in env.items()] + argv)
    return subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT)


def json_keys(value):
    """The keys of a JSON value, nested: objects by key, a list by its first element."""
    if isinstance(value, dict):
        return {k: json_keys(v) for k, v in value.items()}
    if isinstance(value, list):
        return [json_keys(value[0])] if value else []
    return None


def check_rules(scratch, blocks):
    """The README's alerting rules: valid for promtool, and firing as packaging/alerts.test.yml
    expects for a node that is down, one that hears no beat and a member offline."""
    if not check("the README gives one block of alerting rules (admin-rules)", len(blocks) == 1):
        return
    promtool = shutil.which("promtool")
    if not check("promtool is there (scripts/deps unpacks it)", bool(promtool)):
        return
    d = scratch / "rules"
    d.mkdir()
    (d / "pulsefold.rules.yml").write_text(blocks[0].text + "\n")
    shutil.copy(HERE / "alerts.test.yml", d)
    for what, argv in (("are valid", ["check", "rules", "pulsefold.rules.yml"]),
                       ("fire as packaging/alerts.test.yml expects",
                        ["test", "rules", "alerts.test.yml"])):
        r = subprocess.run([promtool] + argv, cwd=d, capture_output=True, text=True, timeout=60)
        check(f"the README's alerting rules {what} (promtool {argv[0]} rules)",
              r.returncode == 0, (r.stdout + r.stderr).strip()[-1500:])


def wait_for(what, predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.2)
    return False


# --- the firewall ---------------------------------------------------------------------------
LISTEN = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("", int(sys.argv[1])))
s.settimeout(0.2)
got = set()
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    try:
        data, _ = s.recvfrom(100)
        got.add(data.decode())
    except socket.timeout:
        pass
print(" ".join(sorted(got)))
"""


def datagrams_through(lab, box, port, senders):
    """Which of the senders' datagrams (one word each) reach `port` on the sandbox's host."""
    listener = subprocess.Popen(box.command(["python3", "-c", LISTEN, str(port), "3"]),
                                stdout=subprocess.PIPE, text=True)
    time.sleep(0.8)
    for host, word in senders:
        sock = lab.udp(host, 0)
        for _ in range(3):
            sock.sendto(word.encode(), ("192.168.10.3", port))
            time.sleep(0.05)
        sock.close()
    out, _ = listener.communicate(timeout=20)
    return set(out.split())


# --- the webhook ----------------------------------------------------------------------------
HOOK = r"""
import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(sys.argv[3], "ab") as f:
            f.write(self.path.encode() + b" " + body + b"\n")
        self.send_response(204)
        self.end_headers()
    def log_message(self, *a):
        pass
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
srv = http.server.HTTPServer(("", 443), H)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--debs", required=True)
    args = parser.parse_args()
    debs = Path(args.debs).resolve()

    readme = markdown_blocks(ROOT / "README.md")
    man = [b for p in sorted((ROOT / "docs" / "man").glob("*.scd")) for b in scdoc_blocks(p)]

    # Every block an administrator types says whether it runs here.
    unmarked = [b for b in readme if b.lang == "sh" and not b.marks[:1] in (
        ["admin"], ["admin-live"], ["admin-uninstall"]) and ADMIN_WORDS.search(b.text)]
    check("every README shell block with administrator commands is marked admin or admin-live",
          not unmarked, ", ".join(f"{b.where} ({b.first(30)})" for b in unmarked))
    live = marked(readme, "admin-live") + marked(man, "admin-live")
    print("--- not run here (admin-live), with the reason the document gives:")
    for b in live:
        print(f"  {b.where} [{' '.join(b.marks[1:]) or 'no reason given'}]: {b.first()}")
    check("every admin-live block names its reason", all(len(b.marks) > 1 for b in live))

    scratch = Path(tempfile.mkdtemp(prefix="pulsefold-admin."))
    scratch.chmod(0o755)  # the service's user reaches its credentials below it
    check_rules(scratch, marked(readme, "admin-rules"))
    tag = f"pfadm{os.getpid()}"
    boxes, procs = [], []
    lab = Lab(tag, subnet="192.168.10.0/24")
    try:
        lab.segment("far", "10.99.0.0/24")
        lab.host("srv", addresses=["192.168.10.3"])
        lab.host("b", addresses=["192.168.10.1"])
        lab.router("gw", ["br", "far"], addresses=["192.168.10.254", "10.99.0.254"])
        lab.host("out", ["far"], addresses=["10.99.0.5"])
        lab.up()
        srv_ns = lab.ns("srv")

        editor = shims(scratch, ring_config(" "))
        env = {"PATH": f"{editor}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "SUDO_EDITOR": str(editor / "editor"), "EDITOR": str(editor / "editor"),
               "HOME": str(scratch / "home"), "LANG": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive"}
        (scratch / "home").mkdir()

        box = Sandbox(scratch, "readme", srv_ns)
        boxes.append(box)
        (box.work / "out").mkdir()
        for deb in debs.glob("*.deb"):
            shutil.copy(deb, box.work / "out")
        # What the administrator's host has besides: apt without recommends (its network
        # namespace reaches no mirror anyway),
        # and a firewall that drops what it does not allow (Debian's /etc/nftables.conf with a
        # drop policy and the usual two accepts).
        fixture = (
            "printf 'APT::Install-Recommends \"false\";\\n' "
            ">/etc/apt/apt.conf.d/99pulsefold-test\n"
            # the administrator's "yes" to apt's question before a removal
            "printf 'APT::Get::Assume-Yes \"true\";\\n' >>/etc/apt/apt.conf.d/99pulsefold-test\n"
            "sed -i 's/^\\(\\s*\\)type filter hook input priority filter;/&\\n\\1policy drop;\\n"
            "\\1iif lo accept\\n\\1ct state established,related accept/' /etc/nftables.conf\n"
            "grep -q 'policy drop' /etc/nftables.conf\n"
            "rm -rf /etc/pulsefold /etc/systemd/system/pulsefold-node.service.d\n"
            # node_exporter's textfile folder, as its package makes it (scripts/deps unpacks
            # the program only, so that no service runs on the test machine)
            "mkdir -p /var/lib/prometheus/node-exporter\n")
        r = box.run(["sh", "-ec", fixture])
        if not check("the sandbox is set up", r.returncode == 0, r.stderr.strip()):
            return 1

        # --- the README's blocks, in order ------------------------------------------------
        key = box.path("/etc/pulsefold/Pulsefold.key")
        states = []

        def key_changed(_block):
            state = key_file_state(key)
            if state is not None and (not states or states[-1] != state):
                states.append(state)

        run_blocks(box, marked(readme, "admin"), env, key_changed)
        check_rotation(states)
        check("no copy of a key is left beside it (Pulsefold.key.new, .next)",
              not [p.name for p in key.parent.glob("Pulsefold.key?*")] if key.parent.exists()
              else False)

        st = key.stat() if key.exists() else None
        check("the key file is root's with mode 600", st is not None and st.st_uid == 0
              and (st.st_mode & 0o777) == 0o600, oct(st.st_mode) if st else "missing")
        check("the key file holds one line of base64 for 32 bytes",
              key.exists() and re.fullmatch(r"[A-Za-z0-9+/]{43}=\n", key.read_text()) is not None)
        check("the configuration is in place for everybody to read (mode 644)",
              (box.path("/etc/pulsefold/Pulsefold.cfg").stat().st_mode & 0o777) == 0o644
              if box.path("/etc/pulsefold/Pulsefold.cfg").exists() else False)

        # The firewall: the ring's hosts reach the port, nobody else does, also after a restart
        # of the firewall (the nftables service loads /etc/nftables.conf at boot).
        for when in ("as set", "after the ruleset is loaded again from /etc/nftables.conf"):
            if when != "as set":
                box.run(["sh", "-c", "nft flush ruleset && nft -f /etc/nftables.conf"])
            got = datagrams_through(lab, box, RING_PORT, [("b", "member"), ("out", "outsider")])
            check(f"firewall {when}: a member's datagram reaches the ring port", "member" in got)
            check(f"firewall {when}: an outsider's datagram does not", "outsider" not in got)
        got = datagrams_through(lab, box, RING_PORT + 1, [("b", "other-port")])
        check("firewall: other ports stay closed to the members", "other-port" not in got)

        # --- the service: the unit with each drop-in the README shows -------------------
        unit_path = "/lib/systemd/system/pulsefold-node.service"
        unit = box.run(["cat", unit_path]).stdout
        check("the unit is installed", "ExecStart=" in unit)
        dropins = marked(readme, "admin-dropin")
        check("the README shows a drop-in", bool(dropins))
        for b in [None] + dropins:
            box.run(["rm", "-rf", "/etc/systemd/system/pulsefold-node.service.d"])
            if b:
                box.run(["sh", "-c", "mkdir -p /etc/systemd/system/pulsefold-node.service.d && "
                         "cat >/etc/systemd/system/pulsefold-node.service.d/override.conf"],
                        input=b.text + "\n")
            r = box.run(["systemd-analyze", "verify", unit_path])
            out = (r.stdout + r.stderr).strip()
            check(f"systemd-analyze verify: the unit{' with ' + b.where if b else ''} is clean",
                  r.returncode == 0 and not out, out)

        # systemd's part played (packaging/containers.py runs the service under a real
        # systemd): only what a real run cannot show, the file the node writes as it stops,
        # which systemd removes with the runtime folder at once.
        last = next((b for b in dropins if "--metrics-file" in b.text), None)
        m = re.search(r"--metrics-file\s+(\S+)", last.text) if last else None
        if check("the README's drop-ins keep metrics (--metrics-file)", m is not None):
            prom = box.path(m.group(1))
            with open(scratch / "service.log", "w") as service_log:
                service = start_service(box, [unit, last.text], service_log)
                procs.append(service)
                check("the played service writes its metrics file",
                      wait_for("metrics", lambda: prom.exists() and "pulsefold_up 1" in
                               prom.read_text(), 15))
                service.terminate()
                service.wait(timeout=10)
            check("the service ends on SIGTERM with status 0", service.returncode == 0)
            text = prom.read_text() if prom.exists() else ""
            stamp = re.search(r"^pulsefold_last_update_timestamp_seconds (\S+)$", text, re.M)
            check("the metrics written as the node stopped say so (pulsefold_up 0, the time of "
                  "that write)", re.search(r"^pulsefold_up 0$", text, re.M) is not None
                  and stamp is not None and abs(float(stamp.group(1)) - time.time()) < 10,
                  text[:400])

        # --- the README's uninstall blocks: nothing of the packages or of the README is left
        # What systemd makes for the unit's StateDirectory= under DynamicUser= (no systemd runs
        # here): the folder in /var/lib/private and the link to it.
        box.run(["sh", "-c", "mkdir -p /var/lib/private/pulsefold && echo 1 >"
                 "/var/lib/private/pulsefold/sequence-192.168.10.3 && "
                 "ln -s private/pulsefold /var/lib/pulsefold"])
        run_blocks(box, marked(readme, "admin-uninstall"), env)
        left = box.run(["sh", "-c", "for p in /etc/pulsefold /var/lib/pulsefold "
                        "/var/lib/private/pulsefold /etc/systemd/system/pulsefold-node.service.d "
                        "/var/lib/prometheus/node-exporter/pulsefold.prom /etc/nftables.d "
                        "/lib/systemd/system/pulsefold-node.service /usr/bin/pulsefold-node; do "
                        "if [ -e $p ] || [ -L $p ]; then echo $p; fi; done"]).stdout.split()
        check("the uninstall blocks leave nothing of the packages and the README behind",
              not left, " ".join(left))
        known = box.run(["sh", "-c", "dpkg-query -W -f '${db:Status-Abbrev}${Package}\\n' "
                         "'pulsefold*' 2>/dev/null | grep -v '^un'"]).stdout.strip()
        check("dpkg knows neither package any more (no 'rc' left)", not known, known)
        check("/etc/nftables.conf no longer includes /etc/nftables.d",
              "nftables.d" not in box.run(["cat", "/etc/nftables.conf"]).stdout)
        check("/etc/nftables.conf still loads", box.run(
            ["nft", "-c", "-f", "/etc/nftables.conf"]).returncode == 0)
        r = box.run(["sh", "-c", "apt-get install -qq ./out/pulsefold-node_*.deb && "
                     "test -d /etc/pulsefold && test -z \"$(ls -A /etc/pulsefold)\" && "
                     "test ! -e /var/lib/pulsefold"], env=env, cwd=str(box.work))
        check("a reinstall takes up nothing of before (/etc/pulsefold empty, no state)",
              r.returncode == 0, (r.stdout + r.stderr).strip()[-300:])

        # --- the manual page's blocks, on a host where the package is installed -------
        mbox = Sandbox(scratch, "man", srv_ns)
        boxes.append(mbox)
        r = mbox.run(["sh", "-c", "rm -rf /etc/pulsefold && dpkg -i --force-depends "
                      f"{debs}/pulsefold-node_*.deb"])
        check("pulsefold-node installs for the manual's path", r.returncode == 0, r.stderr[-300:])
        check("the package made /etc/pulsefold, with nothing in it",
              mbox.run(["sh", "-c", "test -d /etc/pulsefold && test -z \"$(ls -A /etc/pulsefold)\""]
                       ).returncode == 0)
        run_blocks(mbox, marked(man, "admin"), env)
        mkey = mbox.path("/etc/pulsefold/Pulsefold.key")
        check("pulsefold-node(1): the key file is root's with mode 600",
              mkey.exists() and (mkey.stat().st_mode & 0o777) == 0o600 and mkey.stat().st_uid == 0)
        check("pulsefold-node(1): the configuration is in place",
              mbox.path("/etc/pulsefold/Pulsefold.cfg").exists())
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
        lab.down()
        for b in boxes:
            b.close()
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"administrator's path: {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

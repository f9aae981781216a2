"""What `cmake --install` puts on a blade: the programs, the manual pages, the example
configurations and the systemd units. The tree is installed once into a temporary prefix; the
pages must render without a warning, systemd must accept the units, and the examples, copied
into the prefix's configuration directory as an operator would, must run a daemon pair on two
simulated blades, started the way the instance unit starts them."""

import os
import re
import secrets
import shlex
import shutil
import signal
import subprocess
import time

import pytest

import bladesim_fixture
from bladesim_fixture import Blade
from conftest import BUILD_DIR, Netns, pid_alive, wait_for
from robustness_rig import CLONE_NEWNET, FASTCLOCK, sanitized
from robustness_rig import _libc as libc

INSTALLED = {
    "sbin/korvid",
    "bin/korvid-cli",
    "bin/bladesim",
    "share/man/man1/korvid-cli.1",
    "share/man/man1/bladesim.1",
    "share/man/man5/korvid.conf.5",
    "share/man/man8/korvid.8",
    "share/doc/korvid/examples/control-plane.conf",
    "share/doc/korvid/examples/fast-path.conf",
    "share/doc/korvid/examples/korvid-metrics.service",
    "share/doc/korvid/examples/korvid-metrics.timer",
    "share/doc/korvid/examples/peer.keys",
    "lib/systemd/system/korvid.service",
    "lib/systemd/system/korvid@.service",
}
PAGES = [("korvid", "8"), ("korvid.conf", "5"), ("korvid-cli", "1"), ("bladesim", "1")]
UNITDIR = "lib/systemd/system"


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    root = tmp_path_factory.mktemp("prefix")
    r = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", str(root)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    return root


def unit(prefix, name):
    """The [Section] key=value pairs of an installed unit."""
    sections, section = {}, None
    for line in (prefix / UNITDIR / name).read_text().splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            section = sections.setdefault(line.strip("[]"), {})
        else:
            key, value = line.split("=", 1)
            section[key] = value
    return sections


def test_every_file_is_installed_and_nothing_else(prefix):
    found = {str(p.relative_to(prefix)) for p in prefix.rglob("*") if not p.is_dir()}
    assert found == INSTALLED
    for program in ("sbin/korvid", "bin/korvid-cli", "bin/bladesim"):
        assert os.access(prefix / program, os.X_OK), program
    # The example key file is ready to be copied with its mode: the daemon takes no other.
    assert (prefix / "share/doc/korvid/examples/peer.keys").stat().st_mode & 0o777 == 0o600


@pytest.mark.parametrize("page,section", PAGES)
def test_manual_page_renders_without_warnings(prefix, page, section):
    path = prefix / "share" / "man" / f"man{section}" / f"{page}.{section}"
    r = subprocess.run(["groff", "-man", "-Tutf8", "-wall", "-z", str(path)],
                       capture_output=True, text=True)
    assert (r.returncode, r.stderr) == (0, "")
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MANPAGER="cat", PAGER="cat")
    r = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", str(path)],
                       capture_output=True, text=True, env=env)
    assert (r.returncode, r.stderr) == (0, "")
    assert re.search(r"^NAME\n\s+" + re.escape(page) + r"\s", r.stdout, re.M), r.stdout[:300]
    # Found by name, as `man 8 korvid` finds it on a blade.
    r = subprocess.run(["man", "-M", str(prefix / "share" / "man"), "-w", section, page],
                       capture_output=True, text=True)
    assert r.stdout.strip() == str(path)


@pytest.mark.parametrize("name", ["korvid.service", "korvid@server.service",
                                  "korvid@client.service"])
def test_systemd_accepts_the_units(prefix, name):
    # verify also looks up the units' Documentation= pages: let it find the installed ones.
    env = dict(os.environ, MANPATH=str(prefix / "share" / "man"))
    r = subprocess.run(["systemd-analyze", "verify", "./" + name], cwd=prefix / UNITDIR,
                       capture_output=True, text=True, env=env, timeout=60)
    assert (r.returncode, r.stderr) == (0, "")


def test_systemd_accepts_the_metrics_timer(prefix):
    examples = prefix / "share" / "doc" / "korvid" / "examples"
    env = dict(os.environ, MANPATH=str(prefix / "share" / "man"))
    r = subprocess.run(["systemd-analyze", "verify", "./korvid-metrics.timer",
                        "./korvid-metrics.service"], cwd=examples,
                       capture_output=True, text=True, env=env, timeout=60)
    assert (r.returncode, r.stderr) == (0, "")


@pytest.mark.parametrize("name", ["korvid.service", "korvid@.service"])
def test_units_supervise_the_daemon(prefix, name):
    u = unit(prefix, name)
    assert "network-online.target" in u["Unit"]["After"].split()
    assert "network-online.target" in u["Unit"]["Wants"].split()
    service = u["Service"]
    # In the foreground, so that systemd watches the process that re-executes itself; with -f,
    # which starts over the pid file of a killed daemon; logging notices, as korvid(8) says.
    argv = shlex.split(service["ExecStart"].lstrip("@"))
    assert argv[0] == str(prefix / "sbin" / "korvid")
    assert "-F" in argv and "-f" in argv
    assert argv[argv.index("-D") + 1] == "ifd_loglevel=notice"
    # Started means started: the daemon says so, and SIGHUP reloads it.
    assert service["Type"] == "notify"
    assert service["ExecReload"] == "/bin/kill -HUP $MAINPID"
    # The console socket must stay where korvid-cli looks.
    assert "PrivateTmp" not in service
    assert service["RestrictAddressFamilies"].split() == ["AF_UNIX", "AF_INET", "AF_INET6",
                                                          "AF_NETLINK"]
    conf = argv[argv.index("-c") + 1]
    assert conf.startswith(str(prefix / "etc" / "korvid") + "/")
    assert service["Restart"] == "on-failure"
    # ...but not for ever: a daemon that cannot start exits 1 too.
    assert (u["Unit"]["StartLimitIntervalSec"], u["Unit"]["StartLimitBurst"]) == ("60", "5")
    # SIGTERM would leave the pid file and skip the orderly stop.
    assert service["KillSignal"] == "SIGINT"
    # The journal files stderr under SyslogIdentifier, by default the executable's name: an
    # instance's messages from before syslog is open must go with its syslog lines.
    if name == "korvid@.service":
        assert service["SyslogIdentifier"] == argv[1] == "korvid-%i"
    else:
        assert "SyslogIdentifier" not in service and os.path.basename(argv[0]) == "korvid"


# ---- the examples, run through the instance unit's command lines ------------------------------

def enter_netns(name):
    def enter():
        fd = os.open(f"/var/run/netns/{name}", os.O_RDONLY)
        if libc.setns(fd, CLONE_NEWNET) != 0:
            os._exit(126)
        os.close(fd)
    return enter


class Instance:
    """korvid@NAME as systemd runs it: its runtime directory made, then ExecStart with its
    own argv[0], in the blade's namespace, from the root directory."""

    def __init__(self, prefix, runtime, name, netns, blade, env):
        self.name = name
        self.program = "korvid-" + name
        self.socket = "/tmp/." + self.program
        self.netns = netns
        self.log_path = runtime / (self.program + ".log")
        service = unit(prefix, "korvid@.service")["Service"]

        def expand(text):
            return text.replace("%i", name).replace("%t", str(runtime))

        self.workdir = "/"
        os.makedirs(runtime / expand(service["RuntimeDirectory"]))
        start = shlex.split(expand(service["ExecStart"]))
        assert start[0].startswith("@"), "the instance runs under a program name of its own"
        self.argv = start[1:]
        self.executable = start[0][1:]
        self.pidfile = self.argv[self.argv.index("-p") + 1]
        self.env = dict(blade.env(), **env)
        self.proc = None
        self.start()

    def start(self):
        with open(self.log_path, "a") as log:
            self.proc = subprocess.Popen(self.argv, executable=self.executable, cwd=self.workdir,
                                         env=self.env, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=log, preexec_fn=enter_netns(self.netns.name))
        wait_for(lambda: self.cli("show", "daemon", "pid").returncode == 0 or
                 self.proc.poll() is not None, what=f"console of {self.program}")
        assert self.proc.poll() is None, self.log()

    def cli(self, *words):
        return subprocess.run([CLI, "-s", self.socket, *words], capture_output=True, text=True,
                              timeout=30)

    def port_cli(self, *words):
        return subprocess.run(self.netns.cmd(CLI, "-p", "7001", *words), capture_output=True,
                              text=True, timeout=30)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        try:
            os.unlink(self.socket)
        except FileNotFoundError:
            pass


CLI = None  # the installed korvid-cli, set by the fixture below


@pytest.fixture
def two_blades(prefix, tmp_path, monkeypatch):
    """Two namespaces joined by a veth pair, as the example addresses have them: the control
    plane at 192.168.10.1, the fast path at 192.168.10.2; a simulated blade for each."""
    global CLI
    CLI = str(prefix / "bin" / "korvid-cli")
    monkeypatch.setattr(bladesim_fixture, "BLADESIM", str(prefix / "bin" / "bladesim"))
    cp_ns, fp_ns = Netns(), Netns()
    blades, instances = [], []
    try:
        veth = "kv" + secrets.token_hex(4)
        subprocess.run(["ip", "link", "add", veth + "a", "netns", cp_ns.name, "type", "veth",
                        "peer", "name", veth + "b", "netns", fp_ns.name], check=True)
        for ns, dev, addr in ((cp_ns, veth + "a", "192.168.10.1/24"),
                              (fp_ns, veth + "b", "192.168.10.2/24")):
            subprocess.run(["ip", "-n", ns.name, "addr", "add", addr, "dev", dev], check=True)
            subprocess.run(["ip", "-n", ns.name, "link", "set", dev, "up"], check=True)
        blades = [Blade("cp"), Blade("fp")]
        yield cp_ns, fp_ns, blades[0], blades[1], instances
    finally:
        for inst in instances:
            inst.stop()
        for b in blades:
            b.stop()
            shutil.rmtree(b.dir, ignore_errors=True)
        cp_ns.delete()
        fp_ns.delete()


def test_examples_run_a_daemon_pair_as_unit_instances(prefix, tmp_path, two_blades):
    cp_ns, fp_ns, cp, fp, instances = two_blades
    for name in ("eth1", "eth2", "mgmt0"):
        fp.ctl("link", "add", name, "up")
    cp.ctl("link", "add", "mgmt0", "up")

    # The examples as shipped, under instance names of the test's own.
    confdir = prefix / "etc" / "korvid"
    confdir.mkdir(parents=True, exist_ok=True)
    server_name, client_name = "s" + secrets.token_hex(2), "c" + secrets.token_hex(2)
    examples = prefix / "share" / "doc" / "korvid" / "examples"
    shutil.copy(examples / "control-plane.conf", confdir / f"{server_name}.conf")
    shutil.copy(examples / "fast-path.conf", confdir / f"{client_name}.conf")

    # The daemon's wall clock runs 60 times fast, so that the server may re-execute itself
    # after a second instead of a minute.
    env = {"LD_PRELOAD": FASTCLOCK}
    if sanitized():  # the preloaded shim comes before the sanitizer's runtime
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    runtime = tmp_path / "run"
    started = time.monotonic()
    server = Instance(prefix, runtime, server_name, cp_ns, cp, env)
    instances.append(server)
    client = Instance(prefix, runtime, client_name, fp_ns, fp, {})
    instances.append(client)

    def remote_ports():
        out = server.cli("show", "daemon", "ports").stdout
        remote = out.split("Local port list:")[0]
        return sorted(re.findall(r"^  \* (\S+):", remote, re.M))

    # The fast-path ports reach the control plane over the fabric addresses; the management
    # port, which both examples ignore, stays on its blade.
    wait_for(lambda: remote_ports() == ["eth1", "eth2"], what="eth1 and eth2 on the server")
    wait_for(lambda: {"eth1", "eth2"} <= set(cp.show()), what="the zelvo interfaces")
    assert "mgmt0" not in server.cli("show", "daemon", "ports").stdout
    assert "mgmt0" not in client.cli("show", "daemon", "ports").stdout
    # The port console: cp_port + 1 on the blade's loopback.
    r = server.port_cli("show", "pid")
    assert r.returncode == 0 and str(server.proc.pid) in r.stdout, r.stdout + r.stderr

    # A lost netlink sync re-executes the server in place, once its image has run a minute
    # (of its fast clock): argv[0] is the instance's program name, which resolves in the
    # unit's working directory. The new image dumps the links again (twice: once to learn the
    # kernel's attribute numbering).
    wait_for(lambda: time.monotonic() - started > 1.5, what="a minute of the server's clock")
    dumps = cp.stats()["dumps"]
    cp.ctl("fault", "enobufs")
    wait_for(lambda: cp.stats()["dumps"] == dumps + 2 or server.proc.poll() is not None,
             timeout=20, what="the server to re-execute")
    assert server.proc.poll() is None, "the re-execution failed"
    wait_for(lambda: server.cli("show", "daemon", "pid").returncode == 0, what="its console")
    with open(f"/proc/{server.proc.pid}/cmdline", "rb") as f:
        assert f.read().split(b"\0") == [a.encode() for a in server.argv] + [b""]
    wait_for(lambda: remote_ports() == ["eth1", "eth2"], what="the ports after the re-execution")

    # The unit's stop signal: an orderly end that removes the pid file and leaves the remote
    # ports in the kernel for the next start.
    server.proc.send_signal(signal.SIGINT)
    assert server.proc.wait(timeout=30) == 0
    assert not os.path.exists(server.pidfile)
    assert {"eth1", "eth2"} <= set(cp.show())
    assert pid_alive(client.proc.pid)



def test_the_example_key_file_signs_the_example_pair(prefix, two_blades):
    """The examples with their peer_key_file line uncommented and the example key file
    installed as shipped (on the fast path, its line for the control plane uncommented):
    the ports flow over a signed connection."""
    cp_ns, fp_ns, cp, fp, instances = two_blades
    fp.ctl("link", "add", "eth1", "up")
    confdir = prefix / "etc" / "korvid"
    confdir.mkdir(parents=True, exist_ok=True)
    examples = prefix / "share" / "doc" / "korvid" / "examples"
    names = {}
    for role, conf, uncomment in (("s", "control-plane.conf", None),
                                  ("c", "fast-path.conf", "#192.168.10.1 ")):
        name = role + secrets.token_hex(2)
        keys = confdir / f"{name}.keys"
        subprocess.run(["install", "-m", "600", str(examples / "peer.keys"), str(keys)],
                       check=True)
        if uncomment:
            keys.write_text(keys.read_text().replace(uncomment, uncomment[1:]))
        text = (examples / conf).read_text()
        assert "#peer_key_file /etc/korvid/peer.keys\n" in text
        (confdir / f"{name}.conf").write_text(
            text.replace("#peer_key_file /etc/korvid/peer.keys", f"peer_key_file {keys}"))
        names[role] = name

    runtime = prefix / "run-keys"
    server = Instance(prefix, runtime, names["s"], cp_ns, cp, {})
    instances.append(server)
    client = Instance(prefix, runtime, names["c"], fp_ns, fp, {})
    instances.append(client)
    wait_for(lambda: "eth1" in server.cli("show", "daemon", "ports").stdout.split(
        "Local port list:")[0], what="eth1 on the server")
    out = subprocess.run(cp_ns.cmd("ss", "-Htni", "state", "established"), capture_output=True,
                         text=True, check=True).stdout
    assert "md5keys:" in out, out
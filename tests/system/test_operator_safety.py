"""Operator safety: one instance per pid file, a daemon that finds itself to re-execute, an
image age that a wall-clock step does not move, SIGHUP that reloads, loud start-up failures,
and `-n` that checks a configuration without starting anything."""

import json
import os
import signal
import socket
import struct
import subprocess
import time

import pytest

from conftest import KORVID_CLI, pid_alive, wait_for
from robustness_rig import FASTCLOCK, RobustRig, sanitized

LO = ["lo", "type", "loopback", "mac", "none", "noarp", "up"]


@pytest.fixture
def rig(kit):
    r = RobustRig(kit)
    yield r
    r.close()


def fast_clock_env(rig, **extra):
    env = {"LD_PRELOAD": FASTCLOCK, **extra}
    if sanitized():  # the preloaded shim comes before the sanitizer's runtime
        env["ASAN_OPTIONS"] = rig.sanitizer_env()["ASAN_OPTIONS"] + ":verify_asan_link_order=0"
    return env


# ---- one instance per pid file --------------------------------------------------------------

@pytest.mark.parametrize("force", [[], ["-f"]])
def test_second_start_leaves_the_running_daemon_alone(kit, force):
    first = kit.start(["-c", kit.server_conf()])
    assert first.start_status == 0
    pidfile_before = open(first.pidfile).read()
    # Same name (console socket), same pid file and port: everything the first one holds.
    second = kit.start([*force, "-c", kit.server_conf()], name=first.name,
                       pidfile=first.pidfile, wait=False)
    assert second.start_status == 1
    assert f"{first.name}: already running (pid {first.pid})\n" in second.stderr()
    assert open(first.pidfile).read() == pidfile_before == f"{first.pid}\n"
    assert first.cli("show", "daemon", "pid").stdout.startswith(f"Daemon pid: {first.pid}.")
    first.signal(signal.SIGINT)
    first.wait_gone()
    assert not os.path.exists(first.pidfile)


def test_failed_start_removes_only_its_own_pid_file(kit):
    # The port is taken: start-up fails after the pid file was written, and the file goes.
    first = kit.start(["-c", kit.server_conf()])
    pidfile = kit.dir / "other.pid"
    second = kit.start(["-c", kit.server_conf()], pidfile=str(pidfile), wait=False)
    assert second.start_status == 1
    assert "cannot init connection" in second.stderr()
    assert not pidfile.exists()
    assert open(first.pidfile).read() == f"{first.pid}\n"
    first.signal(signal.SIGINT)
    first.wait_gone()


def overflow_after_a_minute(server, blade):
    """Waits 1.1 s (66 s of a fast image clock), overflows the link monitor and waits for
    the re-executed image: same pid, started once more, not refused."""
    pid = server.pid
    images = server.log().count("daemon started")
    started = time.monotonic()
    wait_for(lambda: time.monotonic() - started >= 1.1, what="a minute of the image's clock")
    blade.ctl("fault", "enobufs")
    wait_for(lambda: server.log().count("daemon started") == images + 1,
             what="the re-execution")
    assert "restarted too recently" not in server.log()
    assert server.pid == pid and server.alive()


# ---- re-execution ----------------------------------------------------------------------------

def test_daemon_started_through_path_survives_an_overflow(rig):
    """argv[0] without a slash: the re-execution goes through /proc/self/exe, argv[0] kept."""
    cp = rig.blade(LO)
    fp = rig.blade(["eth1", "up"], LO)
    kit = rig.kit
    # Its program name is a symlink in the test's directory, found through PATH; it runs from
    # another directory, where that name resolves to nothing.
    server = rig.node(cp, "mode server\ncp_address 127.0.0.1\ncp_port 7000\nblade_id 1\n",
                      env=fast_clock_env(rig), via_path=True,
                      wrap=["env", "-C", "/", f"PATH={kit.dir}:/usr/sbin:/usr/bin:/sbin:/bin"])
    rig.client(fp)
    wait_for(lambda: "eth1" in server.ports().remote(), what="eth1 bound")
    overflow_after_a_minute(server, cp)
    assert "execve" not in server.log()
    # Same program name: same console socket and prompt, and the same name for ps.
    assert open(f"/proc/{server.pid}/comm").read() == server.name[:15] + "\n"
    assert server.cli_run("show", "daemon", "pid").stdout.startswith(f"Daemon pid: {server.pid}")
    wait_for(lambda: "eth1" in server.ports().remote(), what="eth1 bound again")
    assert cp.zelvo() == [] or all(not z.startswith("del") for z in cp.zelvo())


@pytest.mark.parametrize("step", [-3600, 3600])
def test_wall_clock_step_does_not_move_the_image_age(rig, step):
    """A step back used to make every overflow of the next hour "too recent"; a step forward
    let a young image re-execute. The age now runs on a clock that is never stepped."""
    cp = rig.blade(LO)
    step_file = rig.kit.dir / "clock-step"
    step_file.write_text("0\n")
    server = rig.server(cp, env=fast_clock_env(rig, KORVID_FASTCLOCK_STEP_FILE=str(step_file)))
    step_file.write_text(f"{step}\n")
    if step > 0:
        # A young image (a few seconds of its clock) stays young after the step.
        cp.ctl("fault", "enobufs")
        assert server.proc.wait(timeout=20) == 1
        assert "was restarted too recently, exit" in server.log()
        return
    # An image older than a minute re-executes, however far the wall clock went back.
    overflow_after_a_minute(server, cp)


@pytest.mark.parametrize("step", [-3600, 3600])
def test_wall_clock_step_does_not_move_the_uptime(rig, step):
    """The uptime of `show daemon summary` runs on the image's clock; the start time of the
    metrics stays a wall-clock timestamp."""
    cp = rig.blade(LO)
    step_file = rig.kit.dir / "clock-step"
    step_file.write_text("0\n")
    before = time.time()
    server = rig.server(cp, env=fast_clock_env(rig, KORVID_FASTCLOCK_FACTOR="1",
                                               KORVID_FASTCLOCK_STEP_FILE=str(step_file)))
    step_file.write_text(f"{step}\n")
    summary = json.loads(server.cli_run("show", "daemon", "summary", "json").stdout)
    assert 0 <= summary["uptime_s"] < 60
    table = server.cli_run("show", "daemon", "summary").stdout
    assert ", up 00:00:" in table.splitlines()[0]
    metrics = server.cli_run("show", "daemon", "metrics").stdout
    start = [line for line in metrics.splitlines()
             if line.startswith("korvid_start_time_seconds ")]
    assert len(start) == 1 and before - 1 <= float(start[0].split()[1]) <= time.time()


# ---- korvid -n ------------------------------------------------------------------------------

SERVER = "mode server\ncp_port 7000\nblade_id 1\npeer_allow 127.0.0.1\n"
CLIENT = "mode client\ncp_port 7000\nblade_id 2\ncp_address 127.0.0.1\n"


# (configuration text, extra options, expected stderr lines with {f} the file and {n} the
# program name, status)
CHECKS = [
    # The operator's file: a misspelt keyword, a mode keyword in capitals, units on a number.
    ("Mode server\npeer_alow 127.0.0.1\nlocal_grace_time 30s\ncp_port 7000\nblade_id 1\n", [],
     ["{f}:1: {n}: <Mode> No such command.",
      "{f}:2: {n}: <peer_alow> No such command.",
      "{f}:3: {n}: 30s: trailing characters ignored, taken as 30",
      "{n}: Mode is required"], 1),
    ("mode server\ncp_port 7000\nblade_id 1\ncp_address 10.0.0.999\npeer_allow 10.0.0.0/8\n",
     [], ["{f}:4: wrong ip address 10.0.0.999"], 1),
    ("mode bogus\n", ["-B", "1"],
     ["{f}:1: {n}: invalid mode bogus. expecting server or client",
      "{f}:1: {n}: Command mode returned an error",
      "{n}: port is required", "{n}: Mode is required"], 1),
    (CLIENT + "interface ge1\nsecondary_interface sfp1\n", [],
     ["{f}:6: {n}:conf_secondary_interface() error: use_secondary_interfaces option must be set",
      "{f}:6: {n}: Command secondary_interface returned an error"], 1),
    (SERVER + "peer_allow 10.0.0.1/33\n", [],
     ['{f}:5: {n}: peer_allow: invalid address "10.0.0.1/33" (expecting a numeric IPv4 or IPv6 '
      "address, optionally followed by /PREFIXLEN)",
      "{f}:5: {n}: Command peer_allow returned an error"], 1),
    ("mode client\ncp_port 7000\nblade_id 2\n", [],
     ["{f}:1: client mode needs the server address (cp_address)"], 1),
    (SERVER, ["-D", "ifd_loglevel=loud"], ["option -D: invalid debug level: loud"], 1),
    # A warning alone passes, unless -n is given twice.
    ("mode server\ncp_port 7000\nblade_id 1\n", [],
     ["{f}:1: warning: no peer_allow configured: any host that reaches port 7000 may connect"], 0),
    ("mode server\ncp_port 7000\nblade_id 1\n", ["-n"],
     ["{f}:1: warning: no peer_allow configured: any host that reaches port 7000 may connect"], 1),
    (SERVER, ["-B", "4"],
     ["{f}:3: BELMOR: Warning, a different blade ID was already specified to 4. Using new "
      "value 1."], 0),
    # The keywords of the port limits and of the consoles: a typo must not pass.
    (SERVER + "peer_max_ports 0\nconsole_idle_timeout 10m\n", [],
     ["{f}:5: {n}: Command peer_max_ports returned an error",
      '{f}:6: {n}: console_idle_timeout: invalid number of seconds "10m" (expecting 0 to '
      "2147483647, 0 for none)",
      "{f}:6: {n}: Command console_idle_timeout returned an error"], 1),
    (SERVER + "kernel_numbering linux\n", [],
     ["{f}:5: {n}: invalid kernel_numbering linux. expecting auto, router or stock",
      "{f}:5: {n}: Command kernel_numbering returned an error"], 1),
    (CLIENT, [], [], 0),
]


@pytest.mark.parametrize("text, options, expected, status", CHECKS)
def test_check_reports_each_problem_where_it_is(kit, text, options, expected, status):
    name = kit.name()
    conf = kit.conf(text)
    pidfile = kit.dir / "check.pid"
    # -n first or last: the same report.
    r = kit.run(name, [*options, "-p", str(pidfile), "-c", conf, "-n"])
    assert r.stderr.splitlines() == [e.format(f=conf, n=name) for e in expected]
    r = kit.run(name, ["-n", *options, "-p", str(pidfile), "-c", conf])
    assert r.stderr.splitlines() == [e.format(f=conf, n=name) for e in expected]
    assert r.returncode == status
    assert r.stdout == ("configuration OK\n" if status == 0 else "")
    # Nothing started: no pid file, no console socket, no port console.
    assert not pidfile.exists()
    assert not os.path.exists("/tmp/." + name)


@pytest.mark.parametrize("base, mode, keys, expected", [
    # A secret others can read: the daemon would refuse to start on it.
    (SERVER, 0o644, "127.0.0.1 k1\n",
     ["{k}: mode 0644 lets group or others read or write it (expecting 0600)"]),
    (SERVER, 0o600, "127.0.0.1 k1\n10.0.0.0/33 k2\n",
     ["{k}:2: invalid address (expecting a numeric IPv4 or IPv6 address, optionally followed "
      "by /PREFIXLEN)"]),
    # A client whose file has no key for its server could never connect.
    (CLIENT, 0o600, "10.9.9.9 k1\n", ["{k}: no line covers cp_address 127.0.0.1"]),
    (CLIENT, 0o600, "127.0.0.1 k1\n", []),
])
def test_check_reads_the_key_file_as_a_start_would(kit, base, mode, keys, expected):
    keyfile = kit.dir / "peer.keys"
    keyfile.write_text(keys)
    keyfile.chmod(mode)
    conf = kit.conf(base + f"peer_key_file {keyfile}\n")
    r = kit.run(kit.name(), ["-n", "-c", conf])
    assert r.stderr.splitlines() == [e.format(k=keyfile) for e in expected]
    assert r.returncode == (1 if expected else 0)


def test_check_missing_file_and_verbose_view(kit):
    name = kit.name()
    r = kit.run(name, ["--check", "-c", str(kit.dir / "absent.conf")])
    assert r.returncode == 1
    assert r.stderr.startswith(f'option -c: {name}: fopen "{kit.dir}/absent.conf": No such file')

    conf = kit.conf(SERVER + "infrastructure bp*\nfpib bp*\nalways_up bp*\n"
                    "use_secondary_interfaces\ninterface ge1\nsecondary_interface sfp1\n")
    r = kit.run(name, ["-n", "-v", "-p", "/run/x.pid", "-c", conf])
    assert (r.returncode, r.stderr) == (0, "")
    rows = {line.split()[0]: line.split()[1:] for line in r.stdout.splitlines() if line.strip()}
    assert rows["mode"] == ["server", f"{conf}:1"]
    assert rows["pidfile"] == ["/run/x.pid", "option", "-p"]
    assert rows["local_grace_time"] == ["30", "default"]
    assert rows["peer_allow"] == ["127.0.0.1", f"{conf}:4"]
    assert rows["bp*"] == ["infrastructure", "fpib", "UP"]
    assert rows["ge1"] == ["-", "-", "/", "sfp1"]
    assert r.stdout.endswith("configuration OK\n")


def test_show_daemon_config(kit):
    conf = kit.conf(SERVER + "cp_address 127.0.0.1\nignore_interface mgmt0\nmax_ports 1000\n")
    d = kit.start(["-D", "ifd_loglevel=notice", "-c", conf])
    view = json.loads(d.cli("show", "daemon", "config", "json").stdout)
    settings = {s["name"]: (s["value"], s["source"]) for s in view["settings"]}
    assert settings["mode"] == ("server", f"{conf}:1")
    assert settings["cp_port"] == (7000, f"{conf}:2")
    assert settings["ifd_loglevel"] == ("notice", "option -D")
    assert settings["multiblade_grace_time"] == (30, "default")
    assert settings["peer_allow"] == (["127.0.0.1"], f"{conf}:4")
    assert settings["peer_max_ports"] == (4096, "default")
    assert settings["max_ports"] == (1000, f"{conf}:7")
    assert settings["console_idle_timeout"] == (600, "default")
    assert settings["peer_key_file"] == (None, "default")
    assert settings["kernel_numbering"] == ("auto", "default")
    assert view["interfaces"] == [{"name": "mgmt0", "bits": ["ignore"], "static_flags": "0x0000",
                                   "static_flags_mask": "0x0000", "static_flags_names": [],
                                   "secondary": None}]
    d.cli("set", "daemon", "log", "err")
    text = d.cli("show", "daemon", "config").stdout
    assert any(line.split() == ["ifd_loglevel", "error", "console"] for line in
               text.splitlines())
    assert d.cli("show", "daemon", "config", "yaml").stdout.startswith("Error: invalid argument")
    d.signal(signal.SIGINT)
    d.wait_gone()


# ---- loud start-up ----------------------------------------------------------------------------

BAD_ADDRESS = "mode client\ncp_port 7000\nblade_id 2\ncp_address 10.0.0.999\n"


def test_start_failure_is_said_in_the_foreground(kit):
    name = kit.name()
    r = kit.run(name, ["-F", "-p", str(kit.dir / "f.pid"), "-c", kit.conf(BAD_ADDRESS)])
    assert r.returncode == 1
    assert "korvid_tcp_init: korvid_tcp_init: wrong ip address 10.0.0.999" in r.stderr
    assert f"main: cannot init {name}" in r.stderr
    assert not (kit.dir / "f.pid").exists()


def test_detached_launcher_waits_for_the_outcome(kit):
    name = kit.name()
    r = kit.run(name, ["-p", str(kit.dir / "d.pid"), "-c", kit.conf(BAD_ADDRESS)])
    assert r.returncode == 1
    assert "wrong ip address 10.0.0.999" in r.stderr
    assert not (kit.dir / "d.pid").exists()
    # A good start: the launcher returns 0 once the daemon has started, console open. (The
    # daemon keeps the standard descriptors: a file, not a pipe that would stay open. A client:
    # a server on this stock kernel cannot give the loopback blade information, and says so.)
    with open(kit.dir / "d.err", "w") as err:
        status = subprocess.run(kit.netns.cmd(str(kit.dir / name), "-p", str(kit.dir / "d.pid"),
                                              "-c", kit.conf(CLIENT)),
                                stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                                timeout=30).returncode
    assert (status, (kit.dir / "d.err").read_text()) == (0, "")
    pid = int((kit.dir / "d.pid").read_text())
    kit.pids.append(pid)
    answer = subprocess.run([KORVID_CLI, "-s", "/tmp/." + name, "show", "daemon", "pid"],
                            capture_output=True, text=True)
    assert answer.stdout.startswith(f"Daemon pid: {pid}.")
    os.kill(pid, signal.SIGINT)
    wait_for(lambda: not pid_alive(pid), what="the daemon to end")


# ---- SIGHUP reload -------------------------------------------------------------------------------

def test_sighup_with_a_clean_configuration_reexecutes(rig):
    cp = rig.blade(LO)
    fp = rig.blade(["eth1", "up"], ["eth2", "up"], LO)
    server = rig.server(cp)
    client = rig.client(fp)
    wait_for(lambda: set(server.ports().remote()) == {"eth1", "eth2"}, what="both ports bound")
    pid = client.pid
    with open(client.conf, "a") as f:
        f.write("ignore_interface eth2\n")
    client.proc.send_signal(signal.SIGHUP)
    client.wait_log("korvid_reload: configuration checked: re-executing")
    wait_for(lambda: client.log().count("daemon started") == 2, what="the new image")
    assert client.pid == pid and client.alive()
    # The new image no longer advertises eth2; the server keeps it under grace.
    wait_for(lambda: set(server.ports().remote()) == {"eth1"}, timeout=15,
             what="eth1 alone bound again")
    assert "eth2" in server.ports().local
    assert server.alive()


def test_sighup_with_a_broken_configuration_runs_on(rig):
    cp = rig.blade(LO)
    fp = rig.blade(["eth1", "up"], LO)
    server = rig.server(cp)
    client = rig.client(fp)
    wait_for(lambda: "eth1" in server.ports().remote(), what="eth1 bound")
    with open(client.conf, "a") as f:
        f.write("Mode client\ncp_address 10.0.0.999\n")
    lines = len(open(client.conf).read().splitlines())
    client.proc.send_signal(signal.SIGHUP)
    client.wait_log("reload refused (check status 1): running on unchanged")
    log = client.log()
    assert f"korvid_reload: {client.conf}:{lines - 1}: {client.name}: <Mode> No such command." \
        in log
    assert f"korvid_reload: {client.conf}:{lines}: wrong ip address 10.0.0.999" in log
    assert log.count("daemon started") == 1
    assert client.alive() and "eth1" in server.ports().remote()
    # Signals closer together than a second make one check a second.
    for _ in range(5):
        client.proc.send_signal(signal.SIGHUP)
        time.sleep(0.05)
    wait_for(lambda: client.log().count("reload refused") >= 2, what="the next check")
    time.sleep(2.5)
    assert 2 <= client.log().count("reload refused") <= 3
    assert client.alive()



def start_hanging_check(server):
    """Makes the configuration file (kept as FILE.saved) a FIFO, on which the reload's check
    child waits for a writer, and sends SIGHUP; returns the check child's pid."""
    os.rename(server.conf, server.conf + ".saved")
    os.mkfifo(server.conf)
    server.proc.send_signal(signal.SIGHUP)
    children = f"/proc/{server.pid}/task/{server.pid}/children"
    wait_for(lambda: open(children).read().split(), what="the check child")
    return int(open(children).read().split()[0])


def end_stray(pid):
    """A check child that a failing test left behind (it would wait on its FIFO for ever)."""
    if pid_alive(pid):
        os.kill(pid, signal.SIGKILL)


def test_sighup_with_a_check_that_hangs_runs_on(rig):
    """The check child opens a configuration file that became a FIFO, and waits there for a
    writer. The daemon keeps serving its console meanwhile, kills the child at the deadline
    and runs on; the next reload works again."""
    cp = rig.blade(LO)
    server = rig.server(cp)
    pid = server.pid
    check = start_hanging_check(server)
    try:
        for _ in range(3):
            assert server.cli_run("show", "daemon", "pid").stdout.startswith(
                f"Daemon pid: {pid}.")
            assert pid_alive(check)
            time.sleep(0.5)
        server.wait_log(f"korvid_reload: configuration check (pid {check}) still running "
                        "after 10 s: killed", timeout=20)
        server.wait_log("reload refused (check status -1): running on unchanged")
        wait_for(lambda: not os.path.exists(f"/proc/{check}"), what="the check child reaped")
    finally:
        end_stray(check)
    assert server.alive() and server.log().count("daemon started") == 1

    os.unlink(server.conf)
    os.rename(server.conf + ".saved", server.conf)
    server.proc.send_signal(signal.SIGHUP)
    wait_for(lambda: server.log().count("daemon started") == 2, what="the new image")
    assert server.pid == pid and server.alive()


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_daemon_that_stops_during_a_check_ends_its_check_child(rig, sig):
    cp = rig.blade(LO)
    server = rig.server(cp)
    check = start_hanging_check(server)
    try:
        server.proc.send_signal(sig)
        assert server.proc.wait(timeout=10) == 0
        wait_for(lambda: not pid_alive(check), what="the check child to end")
    finally:
        end_stray(check)


# ---- the service manager -----------------------------------------------------------------------

class NotifySocket:
    """The service manager's end of NOTIFY_SOCKET: a datagram socket that records every
    message with the pid of its sender."""

    def __init__(self, path):
        self.path = str(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self.sock.settimeout(0.2)
        self.messages = []  # (pid, {field: value})

    def poll(self):
        while True:
            try:
                data, anc, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(12))
            except socket.timeout:
                return self.messages
            pid = None
            for level, kind, payload in anc:
                if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                    pid = struct.unpack("iII", payload[:12])[0]
            fields = dict(line.split("=", 1) for line in data.decode().splitlines() if line)
            self.messages.append((pid, fields))

    def seen(self, field, value=None):
        return [(pid, f) for pid, f in self.poll()
                if field in f and (value is None or f[field] == value)]

    def statuses(self):
        return [f["STATUS"] for _, f in self.poll() if "STATUS" in f]

    def close(self):
        self.sock.close()


def test_service_manager_hears_ready_status_and_reloads(rig):
    cp = rig.blade(LO)
    fp = rig.blade(["eth1", "up"], ["eth2", "up"], LO)
    notify = NotifySocket(rig.kit.dir / "notify")
    try:
        server = rig.server(cp, env={"NOTIFY_SOCKET": notify.path})
        wait_for(lambda: notify.seen("READY", "1"), what="READY=1")
        assert notify.seen("STATUS")[0][1]["STATUS"] == "0 peers, 0 ports, 0 in grace"
        client = rig.client(fp)
        wait_for(lambda: notify.seen("STATUS", "1 peer, 2 ports, 0 in grace"), timeout=15,
                 what="the status with the client's ports")
        # A reload keeps the pid: RELOADING=1, then READY=1 from the new image.
        pid = server.pid
        server.proc.send_signal(signal.SIGHUP)
        wait_for(lambda: len(notify.seen("READY", "1")) == 2, timeout=20, what="READY=1 again")
        reloading = notify.seen("RELOADING", "1")
        assert len(reloading) == 1 and "MONOTONIC_USEC" in reloading[0][1]
        assert {p for p, _ in notify.seen("READY")} == {pid}
        # Under grace after the re-execution, then owned again once the client rebinds.
        wait_for(lambda: notify.statuses()[-1] == "1 peer, 2 ports, 0 in grace", timeout=20,
                 what="the ports owned again")
        after = notify.statuses()[notify.statuses().index("1 peer, 2 ports, 0 in grace") + 1:]
        # (A second's tick may also catch the client between its two creates.)
        assert after[0] == "0 peers, 0 ports, 2 in grace" and len(after) in (2, 3)
    finally:
        notify.close()

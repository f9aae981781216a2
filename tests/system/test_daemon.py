"""The daemon as a process: command line, configuration file, pid file, signals, consoles."""
import json
import os
import re
import signal
import socket
import subprocess
import time

import pytest

from conftest import KORVID_CLI, pid_alive, wait_for

USAGE_TAIL = (
    "\n   -h           help\n   -v           verbose: output on console\n"
    "   -F           foreground\n   -C           use console (in foreground mode only)\n"
    "   -f           force daemon start even if pidfile exists\n"
    "   -c CONF      set configuration file\n   -p PIDFILE   set pid file path\n"
    "   -D ifd_loglevel=level   maximum level of log messages sent to syslog\n")


def usage(name):
    return f"{name} [-hvFf] [-c conffile] [-p pidfile] [-D debugoption=level]\n" + USAGE_TAIL


# ---- command line and required settings ----------------------------------------------------

def test_usage_text_and_bad_option(kit):
    assert len(USAGE_TAIL.encode()) == 349
    name = kit.name()
    r = kit.run(name, ["-h"])
    assert r.returncode == 0
    assert r.stderr == usage(name)
    r = kit.run(name, ["-x"])
    assert r.returncode == 1
    assert r.stderr.endswith(usage(name))
    assert "invalid option" in r.stderr


@pytest.mark.parametrize("conf, args, expected", [
    (None, [], ["{n}: port is required\n"]),
    ("cp_port 7000\nblade_id 1\n", [], ["{n}: Mode is required\n"]),
    ("cp_port 7000\nmode client\n", [], ["{n}: Blade ID is required\n"]),
    ("mode server\nblade_id 1\n", [], ["{n}: port is required\n"]),
    ("mode server\ncp_port 0\n", ["-B", "2"],
     ["{n}: Command cp_port returned an error\n", "{n}: port is required\n"]),
])
def test_missing_required_settings(kit, conf, args, expected):
    name = kit.name()
    if conf is not None:
        args = args + ["-c", kit.conf(conf)]
    r = kit.run(name, args)
    assert r.returncode == 1
    for line in expected:
        assert line.format(n=name) in r.stderr
    assert not os.path.exists("/tmp/." + name)


WARN = "BELMOR: Warning, a different blade ID was already specified to {}. Using new value {}.\n"


def test_blade_id_precedence_and_warning(kit):
    # Without a mode the program stops after its options: only its messages show. A final
    # -B repeating the winning value warns nothing, one with another value names the winner.
    name = kit.name()
    f = kit.conf("cp_port 7000\nblade_id 4\n")
    cases = [
        (["-B", "3", "-c", f, "-B", "4"], [WARN.format(3, 4)]),
        (["-c", f, "-B", "3", "-B", "3"], [WARN.format(4, 3)]),
        (["-B", "3", "-c", f, "-B", "9"], [WARN.format(3, 4), WARN.format(4, 9)]),
        (["-B", "0x1ff", "-B", "255"], []),
        (["-B", "7", "-B", "7"], []),
    ]
    for args, warnings in cases:
        r = kit.run(name, args)
        assert r.returncode == 1
        got = [line + "\n" for line in r.stderr.splitlines() if line.startswith("BELMOR")]
        assert got == warnings, args


def test_ignored_options_and_operands(kit):
    name = kit.name()
    r = kit.run(name, ["-Z", "1", "-i", "x", "-A", "y", "operand", "-c", kit.conf("cp_port 1\n")])
    assert r.returncode == 1
    for letter in "ZiA":
        assert f"{name}: Ignoring -{letter} option\n" in r.stderr
    assert f"{name}: Mode is required\n" in r.stderr


def test_configuration_file_messages(kit):
    name = kit.name()
    first = kit.conf(
        "  mode server   # comment\n"
        "\n   # only a comment\n"
        "Mode client\n"
        "mode Server\n"
        "mode\n"
        "cp_port 0x1b58 trailing ignored\n"
        "blade_id 1\n"
        "secondary_interface eth1\n"
        "ignore_interface\n"
        "interface eth0\n"
        "peer_allow 10.0.0.0/33\n"
        "peer_allow not-an-address\n"
        "peer_allow 127.0.0.1\n")
    second = kit.conf("fpib\n")
    missing = str(kit.dir / "absent.conf")
    d = kit.start(["-c", first, "-c", second, "-c", missing, "-D", "ifd_loglevel=loud"],
                  name=name)
    err = d.stderr()
    expected = [
        f"{name}: <Mode> No such command.\n",
        f"{name}: invalid mode Server. expecting server or client\n",
        f"{name}: Command mode returned an error\n",
        f"{name}:conf_secondary_interface() error: use_secondary_interfaces option must be set\n",
        f"{name}: Command secondary_interface returned an error\n",
        f"{name}: Command ignore_interface returned an error\n",
        f"{name}: Command peer_allow returned an error\n",
        # The selection of the first file is gone in the second.
        f"{name}: Command fpib returned an error\n",
        f'{name}: fopen "{missing}": No such file or directory\n',
        "invalid debug level: loud\n",
    ]
    for line in expected:
        assert line in err
    assert err.count("returned an error") == 7
    assert err.count('peer_allow: invalid address "') == 2
    # mode server, port 7000 and blade 1 survive the bad lines: the daemon runs.
    assert d.start_status == 0, err
    assert "daemon started" in err
    d.signal(signal.SIGINT)
    d.wait_gone()


# ---- log level from -D and from the console ------------------------------------------------

@pytest.mark.parametrize("option, shown, message", [
    ("ifd_loglevel=warning", "warning", None),
    ("ifd_log:4", "warning", None),
    ("=4", "warning", None),
    ("i=0", "emergency", None),
    ("ifd_loglevel=12", "invalid", None),
    ("loglevel=4", "debug", None),
    ("ifd_loglevels=4", "debug", None),
    ("ifd_loglevel", "debug", None),
    ("ifd_loglevel=loud", "debug", "invalid debug level: loud\n"),
    ("ifd_loglevel=-1", "debug", "invalid debug level: -1\n"),
])
def test_log_level_option(kit, option, shown, message):
    d = kit.start(["-c", kit.server_conf(), "-D", option])
    assert d.start_status == 0, d.stderr()
    assert d.cli("show", "daemon", "log").stdout == f"Daemon log level: {shown}.\n"
    if message:
        assert message in d.stderr()
    else:
        assert "invalid debug level" not in d.stderr()
    d.signal(signal.SIGINT)
    d.wait_gone()


# A server in a fresh namespace of this stock kernel sees one link of its own, the loopback,
# and no peer. It cannot give the loopback its blade information (only the router kernel has
# that attribute), so the link ends there, unrecorded.
LOOPBACK_ONLY_PORTS = "Remote port list:\nLocal port list:\n"


def matches(text, answer):
    if isinstance(answer, re.Pattern):
        return answer.fullmatch(text) is not None
    return text == answer


def test_console_commands(kit):
    d = kit.start(["-c", kit.server_conf(port=7100)])
    steps = [
        (("show", "daemon", "pid"), f"Daemon pid: {d.pid}.\n"),
        (("show", "daemon", "log"), "Daemon log level: debug.\n"),
        (("set", "daemon", "log", "WARNING"), "Set daemon log level to WARNING.\n"),
        (("show", "daemon", "log"), "Daemon log level: warning.\n"),
        (("set", "daemon", "log", "0"), "Set daemon log level to 0.\n"),
        (("show", "daemon", "log"), "Daemon log level: emergency.\n"),
        (("set", "daemon", "log", "alert"), "Set daemon log level to alert.\n"),
        (("show", "daemon", "log"), "Daemon log level: alert.\n"),
        (("set", "daemon", "log", "12"), "Set daemon log level to 12.\n"),
        (("show", "daemon", "log"), "Daemon log level: invalid.\n"),
        (("set", "daemon", "log", "-1"), "Error: invalid log level -1.\n"),
        (("set", "daemon", "log", "loud"), "Error: invalid log level loud.\n"),
        (("set", "daemon", "log"), "Error: invalid log level .\n"),
        (("show", "daemon", "log"), "Daemon log level: invalid.\n"),
        (("show", "daemon", "stats"), ""),
        (("show", "daemon", "ports"), LOOPBACK_ONLY_PORTS),
    ]
    for words, answer in steps:
        assert matches(d.cli(*words).stdout, answer), words

    port = [
        (("show", "pid"), f"Daemon pid: {d.pid}.\n"),
        (("set",), "Set.\n"),
        (("set", "anything", "at all"), "Set.\n"),
        (("show", "ports"), LOOPBACK_ONLY_PORTS),
    ]
    for words, answer in port:
        assert matches(d.cli(*words, port=7101).stdout, answer), words

    # Help and one-line errors.
    out = d.cli("?").stdout
    assert "show" in out and "show statistics" in out and "set parameters" in out
    assert "show daemon pid" in d.cli("show", "daemon", "help").stdout
    for words in (("bogus",), ("show",), ("show", "daemon", "nothing")):
        out = d.cli(*words).stdout
        assert out.startswith("Error: ") and out.count("\n") == 1, (words, out)
    assert "link attributes: stock kernel numbering" in d.stderr()
    assert "lo: failed to set bladeinfo to (1,1)" in d.stderr()

    d.signal(signal.SIGINT)
    d.wait_gone()


def test_port_console_is_loopback_only(kit, netns):
    d = kit.start(["-c", kit.server_conf(port=7200)])
    r = subprocess.run(netns.cmd("ss", "-Htln", "sport = :7201"), capture_output=True,
                       text=True, check=True)
    assert "127.0.0.1:7201" in r.stdout
    d.signal(signal.SIGINT)
    d.wait_gone()


def test_cli_without_console(kit):
    r = subprocess.run([KORVID_CLI, "-s", str(kit.dir / "nothing"), "show", "daemon", "pid"],
                       capture_output=True, text=True)
    assert r.returncode == 1
    assert "no console answers" in r.stderr


# ---- pid file and signals ------------------------------------------------------------------

def test_pid_file_exists_without_force(kit):
    name = kit.name()
    pidfile = kit.dir / "busy.pid"
    pidfile.write_text("12345\n")
    d = kit.start(["-c", kit.server_conf()], name=name, pidfile=str(pidfile))
    assert d.start_status == 1
    assert pidfile.read_text() == "12345\n"
    err = d.stderr()
    assert "korvid_init: pid file already exists (is daemon running ?)" in err
    assert f"main: cannot init {name}" in err
    assert not os.path.exists("/tmp/." + name)


def test_pid_file_exists_with_force(kit):
    pidfile = kit.dir / "stale.pid"
    pidfile.write_text("12345\n")
    d = kit.start(["-f", "-c", kit.server_conf()], pidfile=str(pidfile))
    assert d.start_status == 0
    assert "pid file already exists (deleting it)" in d.stderr()
    assert pidfile.read_text() == f"{d.pid}\n"
    d.signal(signal.SIGINT)
    d.wait_gone()


def test_unwritable_pid_file(kit):
    pidfile = str(kit.dir / "no-such-dir" / "x.pid")
    d = kit.start(["-c", kit.server_conf()], pidfile=pidfile)
    assert d.start_status == 0
    assert "korvid_init: korvid_init: cannot write pid file: No such file or directory" in \
        d.stderr()
    assert d.cli("show", "daemon", "pid").returncode == 0
    d.signal(signal.SIGINT)
    d.wait_gone()


@pytest.mark.parametrize("sig, pidfile_stays", [
    (signal.SIGINT, False), (signal.SIGPIPE, False), (signal.SIGTERM, True)])
def test_signals(kit, sig, pidfile_stays):
    d = kit.start(["-c", kit.server_conf()])
    assert open(d.pidfile).read() == f"{d.pid}\n"
    d.signal(sig)
    d.wait_gone()
    assert os.path.exists(d.pidfile) == pidfile_stays
    err = d.stderr()
    assert f"korvid_signal_handle: korvid_signal_handle: received signal {int(sig)}" in err
    assert ("korvid_close: daemon closed" in err) != pidfile_stays


@pytest.mark.parametrize("console_opt, prompt_of, commands, answers", [
    ([], "{n}> ", b"show daemon pid\nset daemon log err\nshow daemon log\n",
     ["Daemon pid: {p}.\n", "Set daemon log level to err.\n", "Daemon log level: error.\n"]),
    # -F with -C: the port console takes standard input.
    (["-C"], "kor-vid> ", b"show pid\nset x\n", ["Daemon pid: {p}.\n", "Set.\n"]),
])
def test_foreground_console_on_stdin(kit, console_opt, prompt_of, commands, answers):
    d = kit.start_foreground(["-v", "-p", str(kit.dir / "fg.pid"), *console_opt, "-c",
                              kit.server_conf()])
    prompt = prompt_of.format(n=d.name)
    expected = prompt + "".join(a.format(p=d.pid) + prompt for a in answers)
    d.proc.stdin.write(commands)
    d.proc.stdin.close()  # end of input closes that console, not the daemon
    os.set_blocking(d.proc.stdout.fileno(), False)
    got = b""

    def answered():
        nonlocal got
        try:
            got += os.read(d.proc.stdout.fileno(), 65536)
        except BlockingIOError:
            pass
        return got.decode() == expected

    wait_for(answered, what="answers on standard output")
    assert d.proc.poll() is None
    wait_for(lambda: os.path.exists(d.socket), what="daemon console")
    d.signal(signal.SIGINT)
    assert d.proc.wait(timeout=30) == 0
    assert not os.path.exists(kit.dir / "fg.pid")


@pytest.mark.parametrize("stdin", ["/dev/null", "file"])
def test_foreground_without_a_terminal(kit, stdin):
    """As a supervisor runs it: standard input that cannot be polled gets no console, and
    nothing is said about it; the socket console works."""
    name = kit.name()
    if stdin == "file":
        stdin = str(kit.dir / "input")
        with open(stdin, "w") as f:
            f.write("show daemon pid\n")
    err_path = kit.dir / (name + ".stderr")
    with open(stdin) as inp, open(err_path, "w") as err:
        proc = subprocess.Popen(kit.netns.cmd(str(kit.dir / name), "-F", "-v", "-p",
                                              str(kit.dir / "fg.pid"), "-c", kit.server_conf()),
                                cwd=kit.dir, stdin=inp, stdout=subprocess.PIPE, stderr=err)
    kit.procs.append(proc)
    wait_for(lambda: "daemon started" in err_path.read_text(), what="daemon started")
    r = subprocess.run([KORVID_CLI, "-s", "/tmp/." + name, "show", "daemon", "pid"],
                       capture_output=True, text=True, timeout=30)
    assert r.stdout == f"Daemon pid: {proc.pid}.\n"
    proc.send_signal(signal.SIGINT)
    assert proc.wait(timeout=30) == 0
    assert proc.stdout.read() == b""
    assert "libevent" not in err_path.read_text()


# ---- console sockets -----------------------------------------------------------------------

def test_stale_socket_replaced_live_one_kept(kit):
    name = kit.name()
    first = kit.start(["-c", kit.server_conf()], name=name)
    assert os.stat(first.socket).st_mode & 0o777 == 0o600
    # A killed daemon leaves its socket behind; the next start replaces it.
    first.signal(signal.SIGKILL)
    first.wait_gone()
    assert os.path.exists(first.socket)
    os.unlink(first.pidfile)
    second = kit.start(["-c", kit.server_conf()], name=name)
    assert second.start_status == 0
    assert second.pid != first.pid
    # A third with the same name must not steal the live console.
    # It fails after detaching, so its message is the sign.
    third = kit.start(["-c", kit.server_conf()], name=name,
                      pidfile=str(kit.dir / "third.pid"), wait=False)
    wait_for(lambda: f"main: cannot init {name}" in third.stderr(), what="third to fail")
    assert "korvid_init: korvid_init: unable to open user interface" in third.stderr()
    assert not os.path.exists(kit.dir / "third.pid")
    assert second.cli("show", "daemon", "pid").stdout == f"Daemon pid: {second.pid}.\n"
    second.signal(signal.SIGINT)
    second.wait_gone()


def test_hostile_console_input(kit):
    d = kit.start(["-c", kit.server_conf()])

    def session(payload):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(d.socket)  # blocking: waits while the backlog is full
        s.settimeout(10)
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        return data

    prompt = f"{d.name}> ".encode()
    pid_line = f"Daemon pid: {d.pid}.\n".encode()

    # An over-long line is refused in one line; the connection goes on.
    out = session(b"x" * 100000 + b"\nshow daemon pid\n")
    assert out.count(b"Error: line too long") == 1
    assert pid_line in out

    # Binary bytes, NULs and bare carriage returns: errors, never a crash.
    out = session(bytes(range(256)) * 64 + b"\nshow daemon pid\r\n")
    assert pid_line in out

    # Many connections at once, more than the console keeps.
    socks = []
    for _ in range(80):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(d.socket)
        socks.append(s)
    for s in socks:
        s.close()
    # A client that sends a flood of commands and never reads.
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(d.socket)
    s.setblocking(False)
    try:
        for _ in range(2000):
            s.send(b"show daemon pid\n" * 64)
    except BlockingIOError:
        pass
    s.close()

    assert session(b"show daemon pid\n") == prompt + pid_line + prompt
    assert pid_alive(d.pid)
    d.signal(signal.SIGINT)
    d.wait_gone()


# Run in the daemon's namespace (its port console is on that loopback): sessions to a console
# that an operator keeps or that sit idle. Commands on standard input, one a line:
#   open unix|port N      N idle sessions, each once it has its prompt
#   type unix|port        one more session, that types a command and prints the answer
#   again                 the typing sessions type again, their answers printed
#   closed                per console, how many idle sessions were closed, and what they were told
SESSIONS = r"""
import json, socket, sys
path, port = sys.argv[1], int(sys.argv[2])
PROMPT = {"unix": sys.argv[3].encode(), "port": b"kor-vid> "}
COMMAND = {"unix": b"show daemon pid\n", "port": b"show pid\n"}
idle = {"unix": [], "port": []}
typing = []

def connect(kind):
    if kind == "unix":
        s = socket.socket(socket.AF_UNIX)
        s.connect(path)
    else:
        s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(20)
    return s

def read_until(s, end):
    data = b""
    while not data.endswith(end):
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    return data

def ask(kind, s):
    s.sendall(COMMAND[kind])
    return read_until(s, PROMPT[kind]).decode()

for line in sys.stdin:
    word = line.split()
    if word[0] == "open":
        for _ in range(int(word[2])):
            s = connect(word[1])
            read_until(s, PROMPT[word[1]])
            idle[word[1]].append(s)
        print("opened", flush=True)
    elif word[0] == "type":
        s = connect(word[1])
        read_until(s, PROMPT[word[1]])
        typing.append((word[1], s))
        print(json.dumps(ask(word[1], s)), flush=True)
    elif word[0] == "again":
        print(json.dumps([ask(kind, s) for kind, s in typing]), flush=True)
    elif word[0] == "closed":
        told = {}
        for kind, socks in idle.items():
            for s in socks:
                s.setblocking(False)
                try:
                    data = s.recv(4096)
                except BlockingIOError:
                    continue  # still open
                told.setdefault(kind, []).append(data.decode())
        print(json.dumps(told), flush=True)
"""


class Sessions:
    """The SESSIONS script, run in the daemon's namespace."""

    def __init__(self, d, port):
        self.proc = subprocess.Popen(
            d.kit.netns.cmd("python3", "-c", SESSIONS, d.socket, str(port), d.name + "> "),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def do(self, *words):
        self.proc.stdin.write(" ".join(map(str, words)) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, "the sessions script ended"
        return json.loads(line) if words[0] != "open" else line

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(30)


EVICTED = ("Error: session closed for a new one: the console is full and this session was idle "
           "the longest.\n")


def test_idle_sessions_cannot_lock_the_consoles(kit):
    """40 idle sessions on each console: an operator still gets in on both, and one who was
    typing keeps the session; idle ones, oldest first, make room."""
    d = kit.start(["-c", kit.server_conf(port=7500)])
    s = Sessions(d, 7501)
    try:
        pid_line = f"Daemon pid: {d.pid}.\n"
        assert s.do("type", "unix") == pid_line + d.name + "> "
        s.do("open", "unix", 40)
        s.do("open", "port", 40)
        assert d.cli("show", "daemon", "pid").stdout == pid_line
        assert d.cli("show", "pid", port=7501).stdout == pid_line
        assert s.do("again") == [pid_line + d.name + "> "]
        # Unix: operator + 40 idle + korvid-cli through 32 places; port: 40 idle + korvid-cli.
        told = s.do("closed")
        assert told == {"unix": [EVICTED] * 10, "port": [EVICTED] * 9}
    finally:
        s.close()
    log = d.stderr()
    assert f"command_accept: command_accept: {d.socket} full (32 sessions): closed the " \
           "session idle for 0 seconds for a new one" in log
    assert "command_accept: command_accept: port 7501 full (32 sessions)" in log
    d.signal(signal.SIGINT)
    d.wait_gone()


def test_console_idle_timeout(kit):
    """Idle sessions of both consoles are closed after console_idle_timeout; one that keeps
    typing stays."""
    d = kit.start(["-c", kit.server_conf(port=7600, extra="console_idle_timeout 2\n")])
    timed_out = "Error: session closed after 2 seconds without input.\n"
    s = Sessions(d, 7601)
    try:
        s.do("open", "unix", 3)
        s.do("open", "port", 3)
        s.do("type", "port")

        def all_closed():
            # Typing every poll, far more often than the timeout.
            assert s.do("again") == [f"Daemon pid: {d.pid}.\nkor-vid> "]
            told = s.do("closed")
            assert all(m == timed_out for msgs in told.values() for m in msgs), told
            return told == {"unix": [timed_out] * 3, "port": [timed_out] * 3}

        wait_for(all_closed, timeout=30, interval=0.2, what="the idle sessions to be closed")
    finally:
        s.close()
    log = d.stderr()
    assert log.count(f"command_idle: command_idle: console session on {d.socket} closed after 2 "
                     "seconds without input") == 3
    assert log.count("command_idle: command_idle: console session on port 7601 closed after 2 "
                     "seconds without input") == 3
    d.signal(signal.SIGINT)
    d.wait_gone()


def test_long_program_name_and_port_console_on_port_zero(kit):
    # 16 characters: the prompt buffer keeps 15 of "NAME> ", so neither ">" nor " " remains.
    name = "kvtlong" + kit.name()[3:11] + "x"
    assert len(name) == 16
    os.symlink(os.path.realpath(kit.dir / kit.name()), kit.dir / name)
    kit.sockets.append("/tmp/." + name)
    d = kit.start(["-c", kit.server_conf(port=65535)], name=name)
    assert f"{name}: no console available\n" in d.stderr()
    assert d.cli("show", "daemon", "log").stdout == "Daemon log level: debug.\n"
    out = subprocess.run([KORVID_CLI, "-s", d.socket], input="show daemon stats\n",
                         capture_output=True, text=True, timeout=30).stdout
    assert out == name[:15] * 2
    d.signal(signal.SIGINT)
    d.wait_gone()

"""korvid-cli: its exit status (did a console answer?), its usage errors, piped sessions, and
sessions on a pseudo-terminal with completion of command words from the console's own help.

The daemon runs on a simulated blade in a private network namespace; the peers that are not a
working console (absent, silent, a stranger, ...) are small fakes on sockets in the test's
directory or on a loopback port."""

import contextlib
import fcntl
import os
import re
import select
import signal
import socket
import struct
import subprocess
import termios
import threading
import time

import pytest

from bladesim_fixture import Blade
from conftest import KORVID_CLI, Kit, Netns

USAGE = "usage: korvid-cli [-s SOCKET | -p PORT] [WORD...]\n"
CP_PORT = 7300  # the daemon's port console is CP_PORT + 1, inside its namespace


def run_cli(*args, stdin=None, env=None, netns=None):
    argv = [KORVID_CLI, *args]
    if netns is not None:
        argv = netns.cmd(*argv)
    return subprocess.run(argv, input=stdin, capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, **(env or {})))


def start_server(kit, blade):
    """A detached server on the blade, once its console answers."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("KORVID_SIMULATOR", blade.path)
        d = kit.start(["-c", kit.server_conf(port=CP_PORT)])
    assert d.start_status == 0, d.stderr()
    d.prompt = d.name + "> "
    return d


@pytest.fixture(scope="module")
def daemon(tmp_path_factory):
    """One server daemon for the tests that only talk to it."""
    ns, blade = Netns(), Blade()
    kit = Kit(ns, tmp_path_factory.mktemp("cli"))
    try:
        yield start_server(kit, blade)
    finally:
        kit.cleanup()
        blade.stop()
        ns.delete()


@pytest.fixture
def own_daemon(kit):
    """A daemon of this test alone, for the tests that stop it."""
    blade = Blade()
    try:
        yield start_server(kit, blade)
    finally:
        kit.cleanup()
        blade.stop()


# ---- fake peers --------------------------------------------------------------------------------

class Peer:
    """A listener that is not a working console; serve(conn) runs for each connection."""

    def __init__(self, sock, serve=None):
        self.sock = sock
        self.conns = []
        self.closed = threading.Event()
        if serve is not None:
            threading.Thread(target=self._accept, args=(serve,), daemon=True).start()

    def _accept(self, serve):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    def close(self):
        self.closed.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        for c in self.conns:
            c.close()


def says(text):
    def serve(conn):
        conn.sendall(text)
        with contextlib.suppress(OSError):
            conn.recv(4096)
        conn.close()
    return serve


def resets(conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def unix_peer(path, serve=None, listen=True):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    if not listen:
        s.close()  # the file stays, nothing answers: refused
        return None
    s.listen(8)
    return Peer(s, serve)


# name: (how to make it, unix socket or loopback port, what stderr says after "on WHERE: ")
PEERS = {
    "absent": (lambda path: None, "unix", "No such file or directory"),
    "refused": (lambda path: unix_peer(path, listen=False), "unix", "Connection refused"),
    # Accepts in the backlog and never says a word.
    "silent": (lambda path: unix_peer(path), "unix", "no answer within 1 s"),
    "closes at once": (lambda path: unix_peer(path, lambda c: c.close()), "unix", ""),
    "stranger": (lambda path: unix_peer(path, says(b"hello there\r\nhow are you\r\n")), "unix",
                 'not a console: "hello there?"'),
    "console full": (lambda path: unix_peer(path, says(b"Error: too many console connections.\n")),
                     "unix", 'not a console: "Error: too many console connections."'),
    "no newline": (lambda path: unix_peer(path, says(b"abc")), "unix", 'not a console: "abc"'),
    "resets": (None, "port", ""),
}


@contextlib.contextmanager
def peer(name, tmp_path):
    make, kind, _ = PEERS[name]
    if kind == "port":
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        s.listen(8)
        p = Peer(s, resets)
        try:
            yield ["-p", str(s.getsockname()[1])], f"127.0.0.1 port {s.getsockname()[1]}"
        finally:
            p.close()
        return
    path = str(tmp_path / "console")
    p = make(path)
    try:
        yield ["-s", path], path
    finally:
        if p is not None:
            p.close()


# ---- exit status -----------------------------------------------------------------------------

@pytest.mark.parametrize("name, mode", [
    ("absent", "words"), ("absent", "pipe"), ("absent", "terminal"),
    ("refused", "words"), ("refused", "pipe"),
    ("silent", "words"), ("silent", "pipe"), ("silent", "terminal"),
    ("closes at once", "words"), ("closes at once", "pipe"),
    ("stranger", "words"), ("stranger", "pipe"), ("stranger", "terminal"),
    ("console full", "words"), ("console full", "pipe"),
    ("resets", "words"), ("resets", "pipe"),
    # Text without a newline is an answer only as PROMPT PROMPT, or the prompt alone on quit.
    ("no newline", "words"),
])
def test_no_console_answers(tmp_path, terminal, name, mode):
    _, _, why = PEERS[name]
    env = {"KORVID_CLI_TIMEOUT_MS": "1000"}
    with peer(name, tmp_path) as (args, where):
        if mode == "words":
            r = run_cli(*args, "show", "daemon", "pid", env=env)
            status, out, err = r.returncode, r.stdout, r.stderr
        elif mode == "pipe":
            r = run_cli(*args, stdin="show daemon pid\n", env=env)
            status, out, err = r.returncode, r.stdout, r.stderr
        else:
            t = terminal(*args, env=env)
            status, out, err = t.wait(), "", t.text
    assert status == 1, (out, err)
    assert out == ""
    assert f"korvid-cli: no console answers on {where}: {why}" in err


def test_answers_count_as_answered(daemon):
    pid = f"Daemon pid: {daemon.pid}.\n"
    level = run_cli("-s", daemon.socket, "show", "daemon", "log").stdout
    cases = [
        (("show", "daemon", "pid"), pid),
        (("sh", "da", "pi"), pid),
        (("bogus",), 'Error: unknown command "bogus", type ? for help.\n'),
        (("show",), 'Error: incomplete command, type "show ?" for help.\n'),
        (("show", "daemon", "?"), "".join(f"  {w:<12} show daemon {w}{more}\n" for w, more in (
            ("stats", ""), ("ports", ""), ("pid", ""), ("log", ""), ("config", " [json]"), ("peers", " [json]"),
            ("port", " NAME [json]"), ("summary", " [json]"),
            ("metrics", " (Prometheus text)")))),
        (("show", "daemon", "pid", "?"), "  pid  show daemon pid\n"),
        # The console closes on quit, after its first prompt: an empty answer.
        (("quit",), ""),
        # Newlines in the words do not make a second command.
        (("show daemon pid\nset daemon log 0",), pid),
    ]
    for words, answer in cases:
        r = run_cli("-s", daemon.socket, *words)
        # An Error: answer is an answer, with a status of its own.
        status = 3 if answer.startswith("Error:") else 0
        assert (r.returncode, r.stdout, r.stderr) == (status, answer, ""), words
    assert run_cli("-s", daemon.socket, "show", "daemon", "log").stdout == level


def test_port_console(daemon):
    ns = daemon.kit.netns
    r = run_cli("-p", str(CP_PORT + 1), "show", "pid", netns=ns)
    assert (r.returncode, r.stdout) == (0, f"Daemon pid: {daemon.pid}.\n")
    r = run_cli("-p", str(CP_PORT + 9), "show", "pid", netns=ns)
    assert r.returncode == 1
    assert r.stderr == (f"korvid-cli: no console answers on 127.0.0.1 port {CP_PORT + 9}: "
                        "Connection refused\n")


@pytest.mark.parametrize("args, message", [
    (["-x"], "unknown option -x"),
    (["-s"], "option -s needs an argument"),
    (["-p"], "option -p needs an argument"),
    (["-p", "0"], "invalid port 0"),
    (["-p", "65536"], "invalid port 65536"),
    (["-p", "70x"], "invalid port 70x"),
    (["-p", ""], "invalid port "),
    (["-s", "/tmp/.x", "-p", "7001"], "-s and -p exclude each other"),
    (["-p", "7001", "-s", "/tmp/.x", "show"], "-s and -p exclude each other"),
])
def test_usage_errors(args, message):
    r = run_cli(*args)
    assert (r.returncode, r.stdout, r.stderr) == (2, "", f"korvid-cli: {message}\n{USAGE}")


def test_help():
    r = run_cli("-h")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout.startswith(USAGE) and "-s SOCKET" in r.stdout and "-p PORT" in r.stdout
    # Words after the first one belong to the command, options included.
    r = run_cli("-s", "/nonexistent/.korvid", "show", "-h")
    assert r.returncode == 1 and "no console answers" in r.stderr


# ---- piped sessions ---------------------------------------------------------------------------

def test_piped_session(daemon):
    p, pid = daemon.prompt, f"Daemon pid: {daemon.pid}.\n"
    level = run_cli("-s", daemon.socket, "show", "daemon", "log").stdout
    cases = [
        ("", p),
        ("show daemon pid\nbogus\n",
         p + pid + p + 'Error: unknown command "bogus", type ? for help.\n' + p),
        # The last line needs no newline; it gets no prompt after it.
        ("show daemon pid\n\nsh da pid", p + pid + p + p + pid),
        # quit ends the session; what follows it is never run.
        ("show daemon pid\nquit\nset daemon log 0\n", p + pid + p),
        ("  exit \nset daemon log 0\n", p),
    ]
    for text, out in cases:
        r = run_cli("-s", daemon.socket, stdin=text)
        assert (r.returncode, r.stdout, r.stderr) == (0, out, ""), text
    assert run_cli("-s", daemon.socket, "show", "daemon", "log").stdout == level


def test_piped_session_broken_by_the_daemon_ending(own_daemon):
    d = own_daemon
    proc = subprocess.Popen([KORVID_CLI, "-s", d.socket], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        proc.stdin.write(b"show daemon pid\n")
        proc.stdin.flush()
        want = f"{d.prompt}Daemon pid: {d.pid}.\n{d.prompt}".encode()
        got = b""
        while len(got) < len(want):
            chunk = proc.stdout.read1(4096)
            assert chunk, got
            got += chunk
        assert got == want
        d.signal(signal.SIGINT)
        d.wait_gone()
        assert proc.wait(timeout=30) == 1
        assert proc.stderr.read().decode() == \
            f"korvid-cli: lost the console on {d.socket}: connection closed\n"
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()


# ---- sessions on a terminal -------------------------------------------------------------------

ESCAPES = re.compile(r"\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b[()][0-9A-Za-z]|\x1b[=>]|[\r\x07]")


class Terminal:
    """korvid-cli on a pseudo-terminal: keys go in, what it shows comes out as text, with the
    terminal's escape sequences, carriage returns and bells left out."""

    def __init__(self, *args, env=None):
        master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        self.proc = subprocess.Popen([KORVID_CLI, *args], stdin=slave, stdout=slave,
                                     stderr=slave, start_new_session=True,
                                     env=dict(os.environ, TERM="xterm", **(env or {})))
        os.close(slave)
        self.fd = master
        self.raw = b""
        self.seen = 0  # the text before this was matched already

    @property
    def text(self):
        return ESCAPES.sub("", self.raw.decode(errors="replace"))

    def _read(self, timeout):
        if select.select([self.fd], [], [], timeout)[0]:
            try:
                data = os.read(self.fd, 4096)
            except OSError:  # EIO: the program ended, the terminal is closed
                data = b""
            self.raw += data
            return bool(data)
        return True

    def type(self, keys):
        os.write(self.fd, keys.encode())

    def expect(self, pattern, timeout=15):
        """Waits until the text not matched yet holds pattern; returns the text up to its end."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.text
            m = re.search(pattern, text[self.seen:])
            if m:
                got = text[self.seen:self.seen + m.end()]
                self.seen += m.end()
                return got
            if time.monotonic() > deadline or not self._read(0.1):
                pytest.fail(f"{pattern!r} not shown; the terminal shows {text[self.seen:]!r}")

    def wait(self, timeout=30):
        """Reads to the end of the program; its exit status."""
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None and time.monotonic() < deadline:
            self._read(0.1)
        while self._read(0):
            if not select.select([self.fd], [], [], 0)[0]:
                break
        return self.proc.wait(timeout=1)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        os.close(self.fd)


@pytest.fixture
def terminal():
    made = []

    def start(*args, env=None):
        t = Terminal(*args, env=env)
        made.append(t)
        return t

    yield start
    for t in made:
        t.close()


def test_completion_of_command_words(daemon, terminal):
    p = re.escape(daemon.prompt)
    level = run_cli("-s", daemon.socket, "show", "daemon", "log").stdout
    t = terminal("-s", daemon.socket)
    t.expect(p)

    # One candidate: completed, with a space after it; at every depth.
    t.type("sh\t")
    t.expect("^show $")
    t.type("da\t")
    t.expect("^daemon $")
    # Several: the common part, then on a second TAB the list.
    t.type("p\t\t")
    listing = t.expect(p + "show daemon p$")
    assert re.search(r"\npeers +pid +port +ports *\n", listing), listing
    t.type("i\t")
    t.expect("^id $")
    # After a word that takes arguments: nothing. The marker shows where the TAB ended.
    t.type("\tZ")
    assert t.expect("Z") == "Z"
    t.type("\x7f\n")
    t.expect(f"^\nDaemon pid: {daemon.pid}\\.\n{p}$")

    # On an empty line (the common part "s" first), and after abbreviated words; the line
    # goes to the console as typed.
    t.type("\t\t")
    listing = t.expect(p + "s$")
    assert re.search(r"\nset +show *\n", listing), listing
    t.type("h d\t")
    t.expect("^h daemon $")
    t.type("lo\t\n")
    t.expect(f"^log \n{re.escape(level)}{p}$")

    # Unknown words and words past a command's arguments have no candidates, and asking never
    # runs the command: "set daemon log 3 ?" would set the level.
    for line in ("bogus ", "show daemon pid x ", "set daemon log 3 "):
        t.type(line + "\tZ")
        assert t.expect("Z$") == line + "Z", line
        t.type("\x15")  # the line is dropped, unsent
    assert run_cli("-s", daemon.socket, "show", "daemon", "log").stdout == level

    # History: the previous line comes back with the up arrow.
    t.type("\x1b[A")
    t.expect("sh daemon log *$")
    t.type("\x15quit\n")
    assert t.wait() == 0


def test_terminal_session_endings(own_daemon, terminal):
    d = own_daemon
    p = re.escape(d.prompt)
    # End of input (^D on an empty line) is a normal end.
    t = terminal("-s", d.socket)
    t.expect(p)
    t.type("\x04")
    assert t.wait() == 0
    # The daemon going away breaks the session.
    t = terminal("-s", d.socket)
    t.expect(p)
    t.type("show daemon pid\n")
    t.expect(f"Daemon pid: {d.pid}.\n{p}$")
    d.signal(signal.SIGINT)
    d.wait_gone()
    assert t.wait() == 1
    assert t.text.endswith(f"korvid-cli: lost the console on {d.socket}: connection closed\n")


# ---- a fake console, for what a real one never does -------------------------------------------

class FakeConsole:
    """Speaks the console protocol over a small tree on its first connection (the session);
    `helper` says how it answers the others (completion's questions): "tree", "error" or
    "silent". `session` is "tree", "closes" (after the first line) or "silent" (after its
    prompt)."""

    PROMPT = "fake> "
    TREE = {"show": {"daemon": {"pid": None, "ports": None}}, "set": None}

    def __init__(self, path, session="tree", helper="tree"):
        self.session, self.helper = session, helper
        self.questions = []  # lines from the helper connections
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(path)
        sock.listen(8)
        self.peer = Peer(sock, self.serve)

    def answer(self, words):
        node = self.TREE
        for i, w in enumerate(words):
            if w == "?":
                if isinstance(node, dict):
                    return "".join(f"  {k:<12} help\n" for k in node)
                return f"  {words[i - 1]}  help\n"
            if not isinstance(node, dict):
                return "ran\n"
            match = [k for k in node if k == w] or [k for k in node if k.startswith(w)]
            if len(match) != 1:
                return f'Error: unknown command "{w}", type ? for help.\n'
            node = node[match[0]]
        return "ran\n"

    def serve(self, conn):
        session = conn is self.peer.conns[0]
        role = self.session if session else self.helper
        conn.sendall(self.PROMPT.encode())
        buf = b""
        while True:
            data = conn.recv(4096)
            if not data:
                break
            buf += data
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                words = line.decode().split()
                if not session:
                    self.questions.append(line.decode())
                if role == "silent":
                    continue
                if role == "closes" or words in (["quit"], ["exit"]):
                    conn.close()
                    return
                text = "Error: no help here.\n" if role == "error" else \
                    self.answer(words) if words else ""
                conn.sendall((text + self.PROMPT).encode())
        if role == "silent":
            self.peer.closed.wait()  # holds the connection open, saying nothing
        conn.close()


@pytest.mark.parametrize("helper, asked", [
    # No answer in time: nothing to remember, the next TAB asks again.
    ("silent", ["?", "?"]),
    # An error is the console's answer, remembered for the session.
    ("error", ["?"]),
])
def test_no_candidates_when_the_console_cannot_tell(tmp_path, terminal, helper, asked):
    path = str(tmp_path / "console")
    fake = FakeConsole(path, helper=helper)
    try:
        t = terminal("-s", path)
        t.expect("fake> ")
        t.type("sh\tZ")
        assert t.expect("Z$") == "shZ"
        assert fake.questions == ["?"]
        t.type("\x15sh\tZ")
        t.expect("shZ$")
        assert fake.questions == asked
        t.type("\x15quit\n")
        assert t.wait() == 0
    finally:
        fake.peer.close()


def test_candidates_are_asked_once_per_prefix(tmp_path, terminal):
    path = str(tmp_path / "console")
    fake = FakeConsole(path)
    try:
        t = terminal("-s", path)
        t.expect("fake> ")
        for keys, shown in (("sh\t", "show "), ("\x15show d\t", "show daemon "),
                            ("\x15sh d\t", "sh daemon "),
                            ("\x15sho daemon p\t\t", "fake> sho daemon p")):
            t.type(keys)
            t.expect(re.escape(shown) + "$")
        assert fake.questions == ["?", "show ?", "show daemon ?"]
        t.type("\x15set \tZ")
        t.expect("set Z$")
        assert fake.questions[3:] == ["set ?"]
        t.type("\x15quit\n")
        assert t.wait() == 0
    finally:
        fake.peer.close()


@pytest.mark.parametrize("session, mode, status, says", [
    ("closes", "terminal", 1, "lost the console on {path}: connection closed"),
    ("silent", "terminal", 1, "lost the console on {path}: no answer within 1 s"),
    ("silent", "pipe", 1, "lost the console on {path}: no answer within 1 s"),
])
def test_session_broken_by_the_console(tmp_path, terminal, session, mode, status, says):
    path = str(tmp_path / "console")
    fake = FakeConsole(path, session=session)
    env = {"KORVID_CLI_TIMEOUT_MS": "1000"}
    try:
        if mode == "pipe":
            r = run_cli("-s", path, stdin="show\n", env=env)
            got, err = r.returncode, r.stderr
            assert r.stdout == "fake> "
        else:
            t = terminal("-s", path, env=env)
            t.expect("fake> ")
            t.type("show\n")
            got, err = t.wait(), t.text
        assert got == status
        assert err.endswith("korvid-cli: " + says.format(path=path) + "\n")
    finally:
        fake.peer.close()

"""Fixtures for system tests: private network namespaces and korvid daemons run inside them.

Every daemon of a test runs in a network namespace that the test creates and deletes, under a
program name of its own (a symlink), so that its console socket /tmp/.NAME, its syslog
identity and its pid file are its own. Daemons are ended by pid, never by name.
"""
import os
import secrets
import signal
import subprocess
import time

import pytest

# Absolute: daemons run in the test's directory, and a relative path handed to one (a preloaded
# library, say) would name nothing there.
BUILD_DIR = os.path.abspath(os.environ.get("KORVID_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build"))
KORVID = os.path.join(BUILD_DIR, "kor-vid", "korvid")
KORVID_CLI = os.path.join(BUILD_DIR, "libconsole", "korvid-cli")


# A skipped test is no pass. Under CI (CI=true) it fails the run; elsewhere the file ends with
# status 77, which CTest reports as skipped, and the skipped tests are listed loudly.
SKIPPED_STATUS = 77
IN_CI = os.environ.get("CI") == "true"


def _skipped(config):
    reporter = config.pluginmanager.get_plugin("terminalreporter")
    return reporter.stats.get("skipped", []) if reporter is not None else []


def pytest_terminal_summary(terminalreporter, exitstatus, config):
    skipped = _skipped(config)
    if not skipped:
        return
    verdict = "FAILS THE RUN (CI=true)" if IN_CI else "NOT A PASS"
    terminalreporter.write_line(f"*** {len(skipped)} SKIPPED TEST(S): {verdict}", red=True,
                                bold=True)
    for report in skipped:
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else report.longrepr
        terminalreporter.write_line(f"***   {report.nodeid}: {reason}", red=True)


def pytest_sessionfinish(session, exitstatus):
    if exitstatus == 0 and _skipped(session.config):
        session.exitstatus = 1 if IN_CI else SKIPPED_STATUS


def wait_for(predicate, timeout=10.0, interval=0.05, what="condition"):
    """Polls predicate until it returns a true value; fails the test at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(interval)


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie child of ours is gone for our purposes.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


class Netns:
    """A private network namespace with its loopback up."""

    def __init__(self):
        self.name = "kvt-" + secrets.token_hex(4)
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        subprocess.run(["ip", "-n", self.name, "link", "set", "lo", "up"], check=True)

    def cmd(self, *argv):
        return ["ip", "netns", "exec", self.name, *argv]

    def delete(self):
        subprocess.run(["ip", "netns", "del", self.name], check=False)


@pytest.fixture
def netns():
    ns = Netns()
    try:
        yield ns
    finally:
        ns.delete()


class Daemon:
    """One korvid started in a namespace; holds its pid once known."""

    def __init__(self, kit, name, args, stderr_path, foreground):
        self.kit = kit
        self.name = name
        self.args = args
        self.stderr_path = stderr_path
        self.socket = "/tmp/." + name
        self.proc = None
        self.pid = None
        self.foreground = foreground

    def stderr(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def cli(self, *words, port=None, check=True):
        """Runs korvid-cli against this daemon's unix socket, or its port console."""
        if port is None:
            argv = [KORVID_CLI, "-s", self.socket, *words]
        else:
            argv = self.kit.netns.cmd(KORVID_CLI, "-p", str(port), *words)
        r = subprocess.run(argv, capture_output=True, text=True, timeout=30)
        if check:
            # An Error: answer is an answer too, with korvid-cli's status 3.
            assert r.returncode == (3 if r.stdout.startswith("Error:") else 0), r.stderr
        return r

    def wait_console(self):
        wait_for(lambda: self.cli("show", "daemon", "pid", check=False).returncode == 0,
                 what=f"console {self.socket}")
        out = self.cli("show", "daemon", "pid").stdout
        self.pid = int(out.split()[2].rstrip("."))
        self.kit.pids.append(self.pid)
        return self.pid

    def signal(self, sig):
        os.kill(self.pid, sig)

    def wait_gone(self, timeout=10.0):
        wait_for(lambda: not pid_alive(self.pid), timeout=timeout, what=f"pid {self.pid} to end")


class Kit:
    """Makes configuration files, names and daemons for one test, and ends them after it."""

    def __init__(self, netns, tmp_path):
        self.netns = netns
        self.dir = tmp_path
        self.pids = []
        self.procs = []
        self.sockets = []

    def name(self):
        # Short enough for the 16-byte prompt ("%s> ").
        name = "kvt" + secrets.token_hex(4)
        link = self.dir / name
        if not link.exists():
            os.symlink(os.path.abspath(KORVID), link)
        self.sockets.append("/tmp/." + name)
        return name

    def conf(self, text, filename=None):
        path = self.dir / (filename or ("c" + secrets.token_hex(3) + ".conf"))
        path.write_text(text)
        return str(path)

    def server_conf(self, port=7000, extra=""):
        return self.conf(f"mode server\ncp_port {port}\nblade_id 1\n{extra}")

    def run(self, name, args, stdin=subprocess.DEVNULL, timeout=30):
        """Runs the program to its end (or to its detach) and returns the CompletedProcess."""
        r = subprocess.run(self.netns.cmd(str(self.dir / name), *args), cwd=self.dir,
                           stdin=stdin, capture_output=True, text=True, timeout=timeout)
        return r

    def start(self, args, name=None, pidfile=None, wait=True):
        """Starts a detached daemon with -v; returns it once its console answers (wait)."""
        name = name or self.name()
        pidfile = pidfile or str(self.dir / (name + ".pid"))
        stderr_path = self.dir / (name + ".stderr")
        with open(stderr_path, "w") as err:
            r = subprocess.run(self.netns.cmd(str(self.dir / name), "-v", "-p", pidfile, *args),
                               cwd=self.dir, stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                               timeout=30)
        d = Daemon(self, name, args, stderr_path, foreground=False)
        d.pidfile = pidfile
        d.start_status = r.returncode
        if r.returncode == 0 and wait:
            d.wait_console()
        return d

    def start_foreground(self, args, name=None):
        """Starts korvid -F with its standard input and output on pipes."""
        name = name or self.name()
        stderr_path = self.dir / (name + ".stderr")
        err = open(stderr_path, "w")
        proc = subprocess.Popen(self.netns.cmd(str(self.dir / name), "-F", *args),
                                cwd=self.dir, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=err)
        err.close()
        self.procs.append(proc)
        d = Daemon(self, name, args, stderr_path, foreground=True)
        d.proc = proc
        d.pid = proc.pid  # ip netns exec replaces itself with the program
        return d

    def cleanup(self):
        for pid in self.pids:
            if pid_alive(pid):
                os.kill(pid, signal.SIGKILL)
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        for pid in self.pids:
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass
        for path in self.sockets:
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass


@pytest.fixture
def kit(netns, tmp_path):
    k = Kit(netns, tmp_path)
    try:
        yield k
    finally:
        k.cleanup()


@pytest.fixture
def rig(kit):
    """Simulated blades and the daemons on them (ports_flow_rig.Rig), closed after the test. A
    test file with a rig of its own (RobustRig) defines its own fixture."""
    from ports_flow_rig import Rig  # imported here: it builds on this module's helpers

    r = Rig(kit)
    yield r
    r.close()

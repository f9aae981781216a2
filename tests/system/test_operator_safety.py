"""Operator safety: one instance per pid file, a daemon that finds itself to re-execute, an
image age that a wall-clock step does not move, SIGHUP that reloads, loud start-up failures,
and `-n` that checks a configuration without starting anything."""

import os
import signal
import subprocess
import time

import pytest

from conftest import wait_for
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
    # Same program name: same console socket and prompt.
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

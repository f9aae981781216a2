"""The real korvid on a simulated blade: its start-up dump, its link monitor, and its
restart when the monitor overflows. Each daemon runs in a private network namespace (for its
TCP side) and reaches its kernel through KORVID_SIMULATOR."""

import os
import time

import pytest

from bladesim_fixture import Blade
from conftest import pid_alive, wait_for
from robustness_rig import FASTCLOCK, sanitized


@pytest.fixture
def blade(monkeypatch):
    b = Blade()
    monkeypatch.setenv("KORVID_SIMULATOR", b.path)
    yield b
    assert b.stop() == 0


# Each start dumps the links twice: once to learn the kernel's attribute numbering, once to
# hand every link to the callbacks.
DUMPS_PER_START = 2


def started(d, times=1):
    return d.stderr().count("daemon started") >= times


def cmdline(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return f.read()


def test_startup_dump_reaches_the_callbacks_and_changes_reach_the_monitor(kit, blade):
    blade.ctl("link", "add", "eth0", "up")
    blade.ctl("link", "add", "eth1", "bladeinfo", "2,1")
    blade.ctl("link", "add", "ng0", "mac", "none", "noarp", "kind", "ng_eiface")
    blade.ctl("link", "add", "bare0", "mac", "none")  # no address and IFF_NOARP clear
    d = kit.start(["-c", kit.server_conf()])
    assert d.start_status == 0
    wait_for(lambda: started(d), what="daemon started")
    err = d.stderr()
    # The server gives a link without blade information its own, so a link may be reported
    # again after the dump; the dump itself reports each accepted link once.
    for name in ("eth0", "eth1", "ng0", "bare0"):
        assert err.count(f"filter in interface {name}\n") >= 1, name
    assert "RTM_NEWLINK no IFLA_ADDRESS attribute for bare0\n" in err
    assert "no IFLA_ADDRESS attribute for ng0" not in err
    st = blade.stats()
    assert (st["dumps"], st["monitors"]) == (DUMPS_PER_START, 1)

    seen = {name: d.stderr().count(f"filter in interface {name}\n") for name in ("eth1", "ng0")}
    blade.ctl("link", "set", "eth1", "mtu", "9000")
    wait_for(lambda: d.stderr().count("filter in interface eth1\n") > seen["eth1"],
             what="the change to reach the monitor")
    blade.ctl("link", "del", "ng0")
    wait_for(lambda: d.stderr().count("filter in interface ng0\n") > seen["ng0"],
             what="the deletion to reach the monitor")


def test_overflow_soon_after_start_exits_with_status_1(kit, blade):
    blade.ctl("link", "add", "eth0", "up")
    d = kit.start_foreground(["-v", "-p", str(kit.dir / "fg.pid"), "-c", kit.server_conf()])
    wait_for(lambda: started(d), what="daemon started")
    blade.ctl("fault", "enobufs")
    assert d.proc.wait(30) == 1
    err = d.stderr()
    assert "we lost netlink synchronization" in err
    assert f"korvid_restart: {d.name} was restarted too recently, exit\n" in err


def test_overflow_after_a_minute_reexecutes_with_the_original_arguments(kit, blade, monkeypatch):
    """After its first minute an image replaces itself on an overflow, with the same arguments
    and pid, and takes its pid file's lock along, with or without -f (an earlier image without
    -f stopped at its own pid file). The daemons' clocks run 60 times fast, so their minute
    passes in a second."""
    monkeypatch.setenv("LD_PRELOAD", os.path.abspath(FASTCLOCK))
    if sanitized():  # the preloaded shim comes before the sanitizer's runtime
        monkeypatch.setenv("ASAN_OPTIONS",
                           os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
    blade.ctl("link", "add", "eth0", "up")
    forced = kit.start_foreground(["-v", "-f", "-p", str(kit.dir / "forced.pid"),
                                   "-c", kit.server_conf(port=7000)])
    plain = kit.start_foreground(["-v", "-p", str(kit.dir / "plain.pid"),
                                  "-c", kit.server_conf(port=7100)])
    for d in (forced, plain):
        wait_for(lambda: started(d), what="daemon started")
    t0 = time.monotonic()
    before = {d.name: cmdline(d.pid) for d in (forced, plain)}
    assert blade.stats()["dumps"] == 2 * DUMPS_PER_START
    # The image must have run a full minute (of its fast clock) before it may replace itself.
    wait_for(lambda: time.monotonic() - t0 > 61 / 60 + 0.5, timeout=5, interval=0.1,
             what="a minute of run time")

    blade.ctl("fault", "enobufs")
    for d, pidfile in ((forced, "forced.pid"), (plain, "plain.pid")):
        wait_for(lambda: started(d, 2), what=f"{d.name} to start again")
        assert pid_alive(d.pid) and d.proc.poll() is None
        assert cmdline(d.pid) == before[d.name]
        assert "pid file already exists" not in d.stderr()
        # The fresh dump of the new image hands the link to the callbacks again.
        after_restart = d.stderr().split("korvid_restart: korvid_restart()")[-1]
        assert "filter in interface eth0\n" in after_restart
        with open(kit.dir / pidfile) as f:
            assert int(f.read()) == d.pid
    assert blade.stats()["dumps"] == 4 * DUMPS_PER_START
